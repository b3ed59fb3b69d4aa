/*
 * Holds the steps an IMU model goes through for each output instant: timing it, turning the body
 * sample into chip axes, encoding readings as int16 counts and queueing the frame.
 */
#include "sim/devices/imu_sampling.h"

#include <cmath>

namespace sim::devices {

bool ChipAxes::sample(uint64_t clock_us, world::ImuSample &chip) const
{
    world::ImuSample body;
    if (!feed || !feed(clock_us, body)) {
        return false;
    }
    chip.gyro = mount.rotate_inverse(body.gyro);
    chip.accel = mount.rotate_inverse(body.accel);
    chip.temperature_c = body.temperature_c;
    return true;
}

void OutputTimer::start(uint64_t now_us, double rate_hz)
{
    running_ = rate_hz > 0.0;
    if (!running_) {
        return;
    }
    // Kept in nanoseconds so fractions do not add up: 6400 Hz is 156.25 µs.
    period_ns = uint64_t(std::llround(1e9 / rate_hz));
    next_ns = now_us * 1000 + period_ns;
}

void OutputTimer::skip_to(uint64_t clock_us)
{
    const uint64_t now_ns = clock_us * 1000;
    if (running_ && next_ns < now_ns) {
        // Rounds up to whole periods, keeping the phase. With the next instant at 1000 ns, a
        // period of 1000 and now at 3500, it moves to 4000.
        next_ns += (now_ns - next_ns + period_ns - 1) / period_ns * period_ns;
    }
}

bool FrameFifo::push(const uint8_t *frame, size_t length)
{
    if (!fits(length)) {
        return false;
    }
    data_.insert(data_.end(), frame, frame + length);
    lengths_.push_back(length);
    return true;
}

void FrameFifo::drop_oldest()
{
    if (lengths_.empty()) {
        return;
    }
    data_.erase(data_.begin(), data_.begin() + std::ptrdiff_t(lengths_.front()));
    lengths_.pop_front();
    cursor_ = 0;
}

void FrameFifo::clear()
{
    data_.clear();
    lengths_.clear();
    cursor_ = 0;
}

uint8_t FrameFifo::read_byte()
{
    return cursor_ < data_.size() ? data_[cursor_++] : empty_byte_;
}

void FrameFifo::end_of_burst()
{
    // Copied first, since drop_oldest resets cursor_. A burst of 20 bytes over two 16-byte frames
    // drops one and rewinds the other.
    size_t read = cursor_;
    cursor_ = 0;
    while (!lengths_.empty() && read >= lengths_.front()) {
        read -= lengths_.front();
        drop_oldest();
    }
}

int16_t to_counts(double value, double lsb)
{
    const double counts = std::round(value / lsb);
    // Written as a negation so that NaN also ends here instead of reaching the integer cast.
    if (!(counts > -32768.0)) {
        return -32768;
    }
    return counts < 32767.0 ? int16_t(counts) : int16_t(32767);
}

void put_axes(uint8_t *out, const world::Vec3 &value, double lsb, bool big_endian)
{
    const double axes[3] = {value.x, value.y, value.z};
    for (int i = 0; i < 3; i++) {
        const uint16_t counts = uint16_t(to_counts(axes[i], lsb));
        out[2 * i + (big_endian ? 1 : 0)] = uint8_t(counts);
        out[2 * i + (big_endian ? 0 : 1)] = uint8_t(counts >> 8);
    }
}

}  // namespace sim::devices
