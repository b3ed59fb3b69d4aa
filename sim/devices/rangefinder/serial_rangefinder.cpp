#include "sim/devices/rangefinder/serial_rangefinder.h"

#include <math.h>

#include <limits>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace sim::devices {

namespace {

// What a port that takes whole bytes has not read, kept at most.
constexpr size_t kKeptBytes = 64 * 1024;

LineFormat line_at(uint32_t baud)
{
    LineFormat format;
    format.baud = baud;
    return format;
}

}  // namespace

SerialRangefinder::SerialRangefinder(uint32_t baud, double max_range_m, uint32_t period_us)
    : ReceiverEndpoint(line_at(baud)), max_range_m_(max_range_m)
{
    set_period_us(period_us);
}

SerialRangefinder::RangeSource SerialRangefinder::world_range(const RangefinderMount &mount)
{
    return [mount] {
        board::advance_world(kernel::now_us());
        const world::World *world = board::active_world();
        return world == nullptr ? std::numeric_limits<double>::infinity()
                                : world->range_to_ground(mount.position, mount.direction);
    };
}

void SerialRangefinder::set_range(double metres)
{
    range_source_ = [metres] { return metres; };
}

double SerialRangefinder::range_m(bool &in_range)
{
    const double metres = range_source_ ? range_source_() : std::numeric_limits<double>::infinity();
    in_range = metres <= max_range_m_;
    return metres;
}

void SerialRangefinder::set_period_us(uint32_t period_us)
{
    if (period_us == 0) {
        stop();
        return;
    }
    stream([this] { return outgoing(frame()); }, period_us);
}

void SerialRangefinder::set_baud(uint32_t baud)
{
    set_format(line_at(baud));
}

SerialRangefinder::Bytes SerialRangefinder::outgoing(Bytes bytes)
{
    if (silent_ || bytes.empty()) {
        return {};
    }
    if (corrupt_frames_ > 0) {
        corrupt_frames_--;
        corrupt(bytes);
    }
    frames_sent_++;
    keep_for_take(bytes);
    return bytes;
}

void SerialRangefinder::keep_for_take(const Bytes &bytes)
{
    if (!board_at_our_speed()) {
        return;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    while (bytes_.size() > kKeptBytes) {
        bytes_.pop_front();
    }
}

void SerialRangefinder::reply(Bytes frame)
{
    send(outgoing(std::move(frame)), kernel::host::clock().now() + kResponseUs);
}

void SerialRangefinder::inject_garbage(size_t count)
{
    Bytes noise(count);
    for (uint8_t &b : noise) {
        b = uint8_t(random_.next());
    }
    if (!silent_) {
        keep_for_take(noise);
        send(noise);
    }
}

size_t SerialRangefinder::take(uint8_t *data, size_t n)
{
    size_t count = 0;
    while (count < n && !bytes_.empty()) {
        data[count++] = bytes_.front();
        bytes_.pop_front();
    }
    return count;
}

void SerialRangefinder::board_setting(const LineFormat &setting)
{
    ReceiverEndpoint::board_setting(setting);
    board_baud_ = setting.baud;
}

void SerialRangefinder::write(const uint8_t *data, size_t n)
{
    if (!board_at_our_speed()) {
        // At another speed the bytes arrive as framing errors and noise.
        garbled_heard_ += uint32_t(n);
        return;
    }
    ReceiverEndpoint::write(data, n);
    for (size_t i = 0; i < n; i++) {
        heard(data[i]);
    }
}

void put_be16(std::vector<uint8_t> &frame, uint16_t value)
{
    frame.push_back(uint8_t(value >> 8));
    frame.push_back(uint8_t(value & 0xFF));
}

void put_le16(std::vector<uint8_t> &frame, uint16_t value)
{
    frame.push_back(uint8_t(value & 0xFF));
    frame.push_back(uint8_t(value >> 8));
}

uint32_t to_units(double metres, double unit_m, uint32_t max)
{
    if (!(metres > 0.0)) {
        return 0;
    }
    const double units = std::llround(metres / unit_m);
    return units >= max ? max : uint32_t(units);
}

}  // namespace sim::devices
