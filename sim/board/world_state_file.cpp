/*
 * Saves the world's motion to disk and restores it into a matching world. A save builds header,
 * payload and a CRC over both in memory, writes them under a temporary name and renames that over
 * the old file. A restore checks the file's form, the fingerprint, the payload and the part counts
 * in turn, then removes the file before it changes the world. put_motion() and get_motion() must
 * name the same fields in the same order.
 */
#include "sim/board/world_state_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "core/crc/crc.h"

namespace sim::board {

namespace {

constexpr char kMagic[8] = {'R', 'V', 'W', 'O', 'R', 'L', 'D', '\n'};
constexpr size_t kHeaderSize = sizeof(kMagic) + 4 + 4 + 8;  // magic, version, length, fingerprint
constexpr size_t kCrcSize = 4;
// Far more than any frame has: a count beyond it is damage, not a vehicle.
constexpr uint32_t kMaxParts = 64;

std::string wipe_hint(const std::string &path, const char *what)
{
    return path + " " + what + " (start with --wipe to drop it)";
}

std::string system_error(const char *what, const std::string &path)
{
    return std::string(what) + " " + path + ": " + strerror(errno);
}

class Writer {
public:
    // Copies the value's bytes as they lie in memory, so the file has the host's byte order and T
    // must be a plain type; vectors and quaternions go to the overloads below.
    template <typename T> void put(const T &value)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
    void put(const world::Vec3 &v)
    {
        put(v.x), put(v.y), put(v.z);
    }
    void put(const world::Quat &q)
    {
        put(q.w), put(q.x), put(q.y), put(q.z);
    }
    void put(const std::vector<double> &values)
    {
        put(uint32_t(values.size()));
        for (double v : values) {
            put(v);
        }
    }
    std::vector<uint8_t> bytes;
};

// Reads what Writer wrote; any read past the end, a count beyond reason or a number
// that is not finite marks the whole read bad.
class Reader {
public:
    Reader(const uint8_t *data, size_t length) : at(data), end(data + length) {}

    template <typename T> void get(T &value)
    {
        // Compares the bytes left, so the pointer never passes the end. After a short read the
        // value is zeroed and the caller may go on reading, as ok() reports the failure
        // afterwards.
        if (size_t(end - at) < sizeof(T)) {
            bad = true;
            value = T{};
            return;
        }
        memcpy(&value, at, sizeof(T));
        at += sizeof(T);
    }
    void get(double &value)
    {
        // The explicit template argument picks the raw read; a plain get(value) would choose this
        // overload again and never return.
        get<double>(value);
        bad = bad || !std::isfinite(value);
    }
    void get(bool &value)
    {
        // Read as a byte because copying a value other than 0 or 1 into a bool is undefined; 2 or
        // more marks the read bad.
        uint8_t byte = 0;
        get(byte);
        bad = bad || byte > 1;
        value = byte != 0;
    }
    void get(world::Vec3 &v)
    {
        get(v.x), get(v.y), get(v.z);
    }
    void get(world::Quat &q)
    {
        get(q.w), get(q.x), get(q.y), get(q.z);
    }
    void get(std::vector<double> &values)
    {
        uint32_t count = 0;
        get(count);
        // Checked before resize(), so a damaged count such as 4000000000 cannot ask for 32 GB.
        if (count > kMaxParts) {
            bad = true;
            return;
        }
        values.resize(count);
        for (double &v : values) {
            get(v);
        }
    }
    bool ok() const { return !bad && at == end; }

private:
    const uint8_t *at;
    const uint8_t *end;
    bool bad = false;
};

// A change to the fields, their types or their order needs the same change in get_motion() and a
// new kVersion, since an old payload of equal length would otherwise be read into the wrong
// fields.
void put_motion(Writer &w, const world::WorldMotion &m)
{
    w.put(m.time_us);
    w.put(m.body.position_ned), w.put(m.body.velocity_ned), w.put(m.body.attitude);
    w.put(m.body.rates_body), w.put(m.body.accel_ned), w.put(m.body.angular_accel_body);
    w.put(uint8_t(m.resting ? 1 : 0)), w.put(int32_t(m.settle_steps)), w.put(int32_t(m.ground_points));
    w.put(uint8_t(m.crash.cause)), w.put(m.crash.time_us), w.put(m.crash.impact_speed_mps), w.put(m.crash.tilt_deg);
    w.put(m.rotor_speed), w.put(m.rotor_health), w.put(m.servo_position);
    w.put(m.battery_charge), w.put(m.battery_consumed_mah), w.put(m.battery_voltage), w.put(m.battery_current_a);
    w.put(m.board_temperature_c);
}

bool get_motion(Reader &r, world::WorldMotion &m)
{
    r.get(m.time_us);
    r.get(m.body.position_ned), r.get(m.body.velocity_ned), r.get(m.body.attitude);
    r.get(m.body.rates_body), r.get(m.body.accel_ned), r.get(m.body.angular_accel_body);
    int32_t settle = 0, points = 0;
    r.get(m.resting), r.get(settle), r.get(points);
    m.settle_steps = settle;
    m.ground_points = points;
    uint8_t cause = 0;
    r.get(cause), r.get(m.crash.time_us), r.get(m.crash.impact_speed_mps), r.get(m.crash.tilt_deg);
    // The cast comes before the range check: the return below refuses a cause past the last one,
    // so m may be used only when this returns true.
    m.crash.cause = world::CrashReport::Cause(cause);
    r.get(m.rotor_speed), r.get(m.rotor_health), r.get(m.servo_position);
    r.get(m.battery_charge), r.get(m.battery_consumed_mah), r.get(m.battery_voltage), r.get(m.battery_current_a);
    r.get(m.board_temperature_c);
    return r.ok() && cause <= uint8_t(world::CrashReport::Cause::TippedOver) && settle >= 0 && points >= 0 &&
           uint32_t(points) <= kMaxParts;
}

// What makes one world's motion meaningless in another: the vehicle's layout, the
// home its positions are measured from, and the physics step its time counts in.
uint64_t fingerprint(const world::World &world)
{
    const world::WorldMotion m = world.motion();
    Writer w;
    const std::string &frame = world.vehicle().frame.name;
    w.bytes.assign(frame.begin(), frame.end());
    w.put(uint32_t(m.rotor_speed.size())), w.put(uint32_t(m.servo_position.size()));
    const world::Home &home = world.options().home;
    w.put(home.lat_deg), w.put(home.lon_deg), w.put(home.alt_m), w.put(home.heading_deg);
    w.put(world.step_us()), w.put(world.vehicle().mass_kg);
    // The starting value is part of the format: with another one, files already saved would no
    // longer match their own world.
    uint64_t hash = 0xCBF29CE484222325ULL;
    hash_fnv_1a(w.bytes.size(), w.bytes.data(), hash);
    return hash;
}

uint32_t crc_of(const uint8_t *data, size_t length)
{
    return ~crc_crc32(0xFFFFFFFFu, data, length);
}

bool read_file(const std::string &path, std::vector<uint8_t> &bytes, std::string *error)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        *error = system_error("cannot open", path);
        return false;
    }
    uint8_t buffer[4096];
    size_t n = 0;
    // Stops at 1 MiB, 256 full buffers, so a huge file cannot fill memory; the cut content is left
    // for well_formed() to judge.
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0 && bytes.size() < (1u << 20)) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    // fread() returns 0 both at the end and on an error; ferror() tells them apart and needs the
    // file still open.
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        *error = system_error("cannot read", path);
    }
    return !failed;
}

// Magic, version, the length the file has, and its CRC.
bool well_formed(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() < kHeaderSize + kCrcSize || memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
        return false;
    }
    uint32_t version = 0, length = 0, crc = 0;
    memcpy(&version, bytes.data() + sizeof(kMagic), 4);
    memcpy(&length, bytes.data() + sizeof(kMagic) + 4, 4);
    // A payload of 500 bytes needs a file of 24 + 500 + 4 = 528; this must hold before the CRC is
    // read at an offset taken from the length.
    if (version != WorldStateFile::kVersion || bytes.size() != kHeaderSize + size_t(length) + kCrcSize) {
        return false;
    }
    memcpy(&crc, bytes.data() + kHeaderSize + length, kCrcSize);
    return crc == crc_of(bytes.data(), kHeaderSize + length);
}

}  // namespace

WorldStateFile::WorldStateFile(const std::string &folder) : file_path(folder + "/" + kFileName) {}

bool WorldStateFile::save(const world::World &world, std::string *error) const
{
    Writer payload;
    put_motion(payload, world.motion());
    Writer file;
    file.bytes.assign(kMagic, kMagic + sizeof(kMagic));
    file.put(kVersion), file.put(uint32_t(payload.bytes.size())), file.put(fingerprint(world));
    file.bytes.insert(file.bytes.end(), payload.bytes.begin(), payload.bytes.end());
    // The CRC is computed before put() appends it, so it covers header and payload but not itself.
    file.put(crc_of(file.bytes.data(), file.bytes.size()));

    // In the same folder, so rename() stays on one file system and replaces the old file in one
    // step; a failed write leaves the old file as it was.
    const std::string temporary = file_path + ".new";
    FILE *f = fopen(temporary.c_str(), "wbe");
    if (f == nullptr) {
        *error = system_error("cannot create", temporary);
        return false;
    }
    const bool written = fwrite(file.bytes.data(), 1, file.bytes.size(), f) == file.bytes.size();
    // fclose() stands first so the file is closed even after a short write, and it can report
    // buffered data that could not be written; rename() runs only if both succeeded.
    if (fclose(f) != 0 || !written || rename(temporary.c_str(), file_path.c_str()) != 0) {
        *error = system_error("cannot store", file_path);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

WorldStateFile::Restored WorldStateFile::restore(world::World &world, std::string *error) const
{
    // Only a missing file counts as nothing saved; another failure goes on to read_file(), which
    // reports it.
    if (access(file_path.c_str(), F_OK) != 0 && errno == ENOENT) {
        return Restored::nothing;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(file_path, bytes, error)) {
        return Restored::refused;
    }
    if (!well_formed(bytes)) {
        *error = wipe_hint(file_path, "is not a world state file of this version, or is damaged");
        return Restored::refused;
    }
    uint64_t saved_fingerprint = 0;
    memcpy(&saved_fingerprint, bytes.data() + kHeaderSize - sizeof(saved_fingerprint), sizeof(saved_fingerprint));
    if (saved_fingerprint != fingerprint(world)) {
        *error = wipe_hint(file_path, "holds the world of another frame, home or physics step");
        return Restored::refused;
    }
    world::WorldMotion motion;
    Reader payload(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize - kCrcSize);
    const world::WorldMotion present = world.motion();
    if (!get_motion(payload, motion) || motion.rotor_speed.size() != present.rotor_speed.size() ||
        motion.rotor_health.size() != present.rotor_health.size() ||
        motion.servo_position.size() != present.servo_position.size()) {
        *error = wipe_hint(file_path, "holds a world state that does not fit this vehicle");
        return Restored::refused;
    }
    // Removed before the world changes: a saved state is used once, and if removal fails the world
    // is left as it was.
    if (!remove(error)) {
        return Restored::refused;
    }
    world.restore(motion);
    return Restored::restored;
}

bool WorldStateFile::remove(std::string *error) const
{
    // A file already gone counts as removed, so calling this without a saved state succeeds.
    if (unlink(file_path.c_str()) != 0 && errno != ENOENT) {
        *error = system_error("cannot remove", file_path);
        return false;
    }
    return true;
}

}  // namespace sim::board
