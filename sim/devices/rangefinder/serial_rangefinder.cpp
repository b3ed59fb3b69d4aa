#include "sim/devices/rangefinder/serial_rangefinder.h"

#include <math.h>

#include <limits>

#include "platform/kernel/host/simulation.h"
#include "platform/kernel/kernel.h"
#include "sim/board/world_driver.h"
#include "sim/world/world.h"

namespace sim::devices {

SerialRangefinder::SerialRangefinder(uint32_t baud, double max_range_m, uint64_t period_us)
    : baud_(baud), max_range_m_(max_range_m)
{
    set_period_us(period_us);
}

SerialRangefinder::~SerialRangefinder()
{
    if (!kernel::host::running()) {
        return;
    }
    EventQueue &events = kernel::host::clock().events();
    events.cancel(tick_event_);
    for (Reply &r : replies_) {
        events.cancel(r.event);
    }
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

void SerialRangefinder::set_period_us(uint64_t period_us)
{
    period_us_ = period_us;
    if (tick_event_ == kNoEvent && period_us_ != 0) {
        schedule_tick();
    }
}

void SerialRangefinder::schedule_tick()
{
    Clock &clock = kernel::host::clock();
    tick_event_ = clock.events().post(clock.now() + period_us_, on_tick, this);
}

void SerialRangefinder::on_tick(void *self)
{
    SerialRangefinder *model = static_cast<SerialRangefinder *>(self);
    model->tick_event_ = kNoEvent;
    model->tick();
    if (model->period_us_ != 0) {
        model->schedule_tick();
    }
}

bool SerialRangefinder::line_matches() const
{
    return !line_speed_ || line_speed_() == baud_;
}

void SerialRangefinder::deliver(const std::vector<uint8_t> &bytes)
{
    if (silent_ || !line_matches()) {
        return;
    }
    output_.insert(output_.end(), bytes.begin(), bytes.end());
    input_ready();
}

void SerialRangefinder::send_frame(std::vector<uint8_t> frame)
{
    if (frame.empty()) {
        return;
    }
    if (corrupt_frames_ > 0) {
        corrupt_frames_--;
        corrupt(frame);
    }
    frames_sent_++;
    deliver(frame);
}

void SerialRangefinder::reply(std::vector<uint8_t> frame)
{
    Clock &clock = kernel::host::clock();
    replies_.push_back(Reply{this, kNoEvent, std::move(frame)});
    Reply &r = replies_.back();
    r.event = clock.events().post(clock.now() + kResponseUs, on_reply, &r);
}

void SerialRangefinder::on_reply(void *p)
{
    Reply *r = static_cast<Reply *>(p);
    SerialRangefinder *model = r->owner;
    // Replies are due in the order they were posted: this is the oldest.
    std::vector<uint8_t> bytes = std::move(model->replies_.front().bytes);
    model->replies_.pop_front();
    model->send_frame(std::move(bytes));
}

void SerialRangefinder::inject_garbage(size_t count)
{
    std::vector<uint8_t> noise(count);
    for (uint8_t &b : noise) {
        b = uint8_t(random_.next());
    }
    deliver(noise);
}

void SerialRangefinder::clear_received()
{
    received_.clear();
    received_times_.clear();
}

size_t SerialRangefinder::read(uint8_t *data, size_t n)
{
    size_t count = 0;
    while (count < n && !output_.empty()) {
        data[count++] = output_.front();
        output_.pop_front();
    }
    return count;
}

void SerialRangefinder::write(const uint8_t *data, size_t n)
{
    if (!line_matches()) {
        return;
    }
    const uint64_t now = kernel::host::clock().now();
    for (size_t i = 0; i < n; i++) {
        received_.push_back(data[i]);
        received_times_.push_back(now);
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
