/*
 * Connects a rangefinder model to the board's serial line. Frames leave either periodically, from
 * frame(), or as a reply(), and both pass through outgoing(), which applies the silent and
 * corruption faults and keeps a copy for take(). In the other direction, write() hands the board's
 * bytes to heard() one at a time, provided both ends run at the same speed.
 */
#include "sim/devices/rangefinder/serial_rangefinder.h"

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"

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
    : ReceiverEndpoint(line_at(baud)), RangeMeasure(max_range_m)
{
    set_period_us(period_us);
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
    // Each damaged frame uses up one of the requested corruptions. This happens before the copy is
    // kept, so take() and the line carry the same bytes.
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
    // A board set to another speed gets nothing through take().
    if (!board_at_our_speed()) {
        return;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    // The oldest bytes go first when the board does not keep up with reading.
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
    // Noise bypasses outgoing(), so it is not counted as a sent frame and uses up no pending
    // corruption.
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
    // The base class gets the whole write before the model interprets any of it.
    ReceiverEndpoint::write(data, n);
    for (size_t i = 0; i < n; i++) {
        heard(data[i]);
    }
}

}  // namespace sim::devices
