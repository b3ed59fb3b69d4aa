// The world state file: the vehicle's motion at the instant the board reset, kept in
// the data folder while the program re-executes itself, so that the vehicle goes on
// where it was (in the air, if it was flying) while the firmware starts afresh.
//
// Layout (host byte order): magic, version, payload length, the fingerprint of the
// world it belongs to (frame, rotor and servo counts, home, physics step), the
// payload, and a CRC-32 of everything before it. The file is consumed when it is
// restored: it only ever describes the last reset.
#pragma once

#include <string>

#include "sim/world/world.h"

namespace sim::board {

class WorldStateFile {
public:
    static constexpr const char *kFileName = "world-state.bin";
    static constexpr uint32_t kVersion = 1;

    explicit WorldStateFile(const std::string &folder);
    const std::string &path() const { return file_path; }

    // Writes the world's motion under a temporary name and renames it. False with the
    // reason in `error`.
    bool save(const world::World &world, std::string *error) const;

    enum class Restored { nothing, restored, refused };
    // Puts the saved motion into `world` (made with the options of the saving run) and
    // removes the file. Nothing when there is no file. A damaged file, or one of
    // another world, is refused and left as it is, with a reason in `error` that names
    // --wipe, and the world is unchanged.
    Restored restore(world::World &world, std::string *error) const;

    // Removes the file, as a clean start does. False with the reason in `error`.
    bool remove(std::string *error) const;

private:
    std::string file_path;
};

}  // namespace sim::board
