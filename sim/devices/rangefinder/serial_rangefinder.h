// The base of the serial rangefinder models: a device on a board's serial port that
// measures a distance (by default the world's range to the ground along the sensor's
// ray) and speaks its sensor's protocol, streaming on its own clock or answering what
// the board sends. Beyond the sensor's range it reports "no target" as its protocol
// does. It drives the line at its own speed (sim/endpoints/receiver_endpoint.h): a UART
// set otherwise hears what the wire gives, and what such a UART sends it cannot make
// out. Faults: silence, frames with a bad checksum, bursts of garbage.
//
// A port model that takes whole bytes rather than sampling the line (the tests' ports in
// memory) reads what the model sends with `take` and tells its speed with
// `board_setting`; bytes sent while the speeds differ never reach it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/devices/rangefinder/range_measure.h"
#include "sim/endpoints/receiver_endpoint.h"
#include "sim/world/random.h"

namespace sim::devices {

class SerialRangefinder : public ReceiverEndpoint, public RangeMeasure {
public:
    using Bytes = std::vector<uint8_t>;

    // Faults.
    void set_silent(bool silent) { silent_ = silent; }
    void corrupt_next_frames(uint32_t count) { corrupt_frames_ = count; }
    void inject_garbage(size_t count);

    uint32_t baud() const { return format().baud; }
    // What the board sent and the model could make out.
    std::string received_text() const { return std::string(received().begin(), received().end()); }
    // Bytes the board sent at another speed.
    uint32_t garbled_heard() const { return garbled_heard_; }
    uint32_t frames_sent() const { return frames_sent_; }

    // For a port that takes whole bytes: what the model sent since the last take.
    size_t take(uint8_t *data, size_t n);
    size_t pending() const { return bytes_.size(); }

    void write(const uint8_t *data, size_t n) override;
    void board_setting(const LineFormat &setting) override;

protected:
    // A model at `baud` seeing up to `max_range_m`; with a period, frame() is sent that
    // often.
    SerialRangefinder(uint32_t baud, double max_range_m, uint32_t period_us);

    // The next periodic frame.
    virtual Bytes frame() { return {}; }
    // One byte the board sent, on a line at the right speed.
    virtual void heard(uint8_t byte) { (void)byte; }
    // Makes a frame's check fail; by default the last byte is one off.
    virtual void corrupt(Bytes &frame) { frame.back()++; }

    // Sends frame() every `period_us` from now on (0 stops).
    void set_period_us(uint32_t period_us);
    // Sends an answer after the sensor's response time.
    void reply(Bytes frame);
    void set_baud(uint32_t baud);

private:
    static constexpr uint64_t kResponseUs = 500;

    // The frame as it goes out (empty while silent), with the faults applied.
    Bytes outgoing(Bytes frame);
    bool board_at_our_speed() const { return board_baud_ == 0 || board_baud_ == baud(); }
    void keep_for_take(const Bytes &bytes);

    bool silent_ = false;
    uint32_t corrupt_frames_ = 0;
    uint32_t frames_sent_ = 0;
    uint32_t garbled_heard_ = 0;
    uint32_t board_baud_ = 0;
    world::Random random_{20240};
    std::deque<uint8_t> bytes_;
};

}  // namespace sim::devices
