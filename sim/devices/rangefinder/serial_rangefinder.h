// The base of the serial rangefinder models: an endpoint on a board's serial port that
// measures a distance (by default the world's range to the ground along the sensor's
// ray) and speaks its sensor's protocol, streaming on its own clock or answering what
// the board sends. Beyond the sensor's range it reports "no target" as its protocol
// does. Faults: silence, frames with a bad checksum, bursts of garbage, and (when told
// the speed of the board's port) a line at another speed, on which nothing crosses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock/event_queue.h"
#include "sim/endpoints/endpoint.h"
#include "sim/world/math3d.h"
#include "sim/world/random.h"

namespace sim::devices {

// Where a rangefinder sits on the vehicle and where it looks, in body axes.
struct RangefinderMount {
    world::Vec3 position;             // m, from the centre of mass
    world::Vec3 direction{0, 0, 1};   // facing down
};

class SerialRangefinder : public Endpoint {
public:
    // The distance to the target now, m; infinity when nothing is in the ray.
    using RangeSource = std::function<double()>;
    using LineSpeed = std::function<uint32_t()>;

    ~SerialRangefinder() override;
    SerialRangefinder(const SerialRangefinder &) = delete;
    SerialRangefinder &operator=(const SerialRangefinder &) = delete;

    // The world attached to the board (brought up to the clock first), seen from `mount`.
    static RangeSource world_range(const RangefinderMount &mount);
    void set_range_source(RangeSource source) { range_source_ = std::move(source); }
    // A fixed distance, for tests without a world.
    void set_range(double metres);
    double max_range_m() const { return max_range_m_; }
    void set_max_range_m(double metres) { max_range_m_ = metres; }

    // Faults.
    void set_silent(bool silent) { silent_ = silent; }
    void corrupt_next_frames(uint32_t count) { corrupt_frames_ = count; }
    void inject_garbage(size_t count);

    // The speed the board's port runs at; bytes cross only while it equals the model's.
    void set_line_speed(LineSpeed line_speed) { line_speed_ = std::move(line_speed); }
    uint32_t baud() const { return baud_; }

    // What the board sent, and the simulated time each byte arrived.
    const std::vector<uint8_t> &received() const { return received_; }
    const std::vector<uint64_t> &received_times() const { return received_times_; }
    std::string received_text() const { return std::string(received_.begin(), received_.end()); }
    void clear_received();
    uint32_t frames_sent() const { return frames_sent_; }

    size_t read(uint8_t *data, size_t n) override;
    size_t available() override { return output_.size(); }
    void write(const uint8_t *data, size_t n) override;

protected:
    // A model at `baud` seeing up to `max_range_m`; with a period, tick() runs that often.
    SerialRangefinder(uint32_t baud, double max_range_m, uint64_t period_us);

    // Periodic output.
    virtual void tick() {}
    // One byte the board sent, on a line at the right speed.
    virtual void heard(uint8_t byte) { (void)byte; }
    // Makes a frame's check fail; by default the last byte is one off.
    virtual void corrupt(std::vector<uint8_t> &frame) { frame.back()++; }

    // The distance now; `in_range` false beyond the sensor's range.
    double range_m(bool &in_range);
    // Sends one frame now (corrupted while that fault is pending).
    void send_frame(std::vector<uint8_t> frame);
    void send_text(const std::string &text) { send_frame(std::vector<uint8_t>(text.begin(), text.end())); }
    // Sends an answer after the sensor's response time.
    void reply(std::vector<uint8_t> frame);
    void set_baud(uint32_t baud) { baud_ = baud; }
    void set_period_us(uint64_t period_us);

private:
    static constexpr uint64_t kResponseUs = 500;

    struct Reply {
        SerialRangefinder *owner;
        EventId event;
        std::vector<uint8_t> bytes;
    };

    bool line_matches() const;
    void deliver(const std::vector<uint8_t> &bytes);
    void schedule_tick();
    static void on_tick(void *self);
    static void on_reply(void *reply);

    uint32_t baud_;
    double max_range_m_;
    uint64_t period_us_ = 0;
    RangeSource range_source_;
    LineSpeed line_speed_;
    bool silent_ = false;
    uint32_t corrupt_frames_ = 0;
    uint32_t frames_sent_ = 0;
    world::Random random_{20240};
    EventId tick_event_ = kNoEvent;
    std::deque<Reply> replies_;
    std::deque<uint8_t> output_;
    std::vector<uint8_t> received_;
    std::vector<uint64_t> received_times_;
};

// Big-endian and little-endian 16-bit values appended to a frame.
void put_be16(std::vector<uint8_t> &frame, uint16_t value);
void put_le16(std::vector<uint8_t> &frame, uint16_t value);
// A distance in whole units of `unit_m`, within 0..`max`.
uint32_t to_units(double metres, double unit_m, uint32_t max);

}  // namespace sim::devices
