// The board state file: what the host board keeps across resets and runs, as the real
// board keeps it in its flash and its backup domain. One file in the data folder,
// mapped into memory, so that every write lands in the file at once and survives the
// process ending in any way:
// - the 1 MB internal flash (12 sectors), erased to 0xFF when the file is created;
// - the chip's retained registers: RTC backup registers 0-19, the reset-cause flags,
//   the RTC clock selection, and the unique device id.
//
// Layout (little-endian): a header page (magic, version, sizes, retained registers)
// followed by the flash image at kFlashOffset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/mcu/host/system_model.h"

namespace sim::board {

class BoardStateFile {
public:
    static constexpr const char *kFileName = "board-state.bin";
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kFlashOffset = 4096;

    BoardStateFile() = default;
    ~BoardStateFile();
    BoardStateFile(const BoardStateFile &) = delete;
    BoardStateFile &operator=(const BoardStateFile &) = delete;

    // Opens the state file in `folder` (created when missing, with the file of a board
    // just powered on). `wipe` replaces an existing file by a fresh one. A file that is
    // not a state file of this version is refused and left as it is. False with the
    // reason in `error`.
    bool open(const std::string &folder, bool wipe, std::string *error);
    void close();
    bool is_open() const { return map != nullptr; }

    mcu::host::RetainedState &retained();
    uint8_t *flash();
    size_t flash_size() const;
    const std::string &path() const { return file_path; }

    // The unique id of a board whose state file is created.
    static const uint8_t kDefaultUniqueId[mcu::kUniqueIdLength];

private:
    struct Header;
    static size_t file_size();
    bool create(std::string *error);
    bool map_file(int fd, std::string *error);

    std::string file_path;
    uint8_t *map = nullptr;
};

}  // namespace sim::board
