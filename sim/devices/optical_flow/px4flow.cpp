/*
 * Serves the flow summed since the last frame read. Reading the frame's first byte integrates up
 * to now and builds the whole frame; later bytes come from that copy, so one access sees one
 * consistent set. end_of_access() then starts a new sum.
 */
#include "sim/devices/optical_flow/px4flow.h"

#include <math.h>

#include "platform/kernel/kernel.h"

namespace sim::devices {

namespace {

int16_t to_integral(double rad)
{
    // In units of 0.1 mrad: 0.5 rad becomes 5000, and sums beyond the int16 range saturate instead
    // of wrapping.
    const double units = std::round(rad * 1.0e4);
    return int16_t(units > 32767.0 ? 32767.0 : units < -32768.0 ? -32768.0 : units);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v & 0xFF);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v & 0xFFFF));
    put16(p + 2, uint16_t(v >> 16));
}

}  // namespace

Px4flowChip::Px4flowChip(uint8_t controller, uint8_t address_offset)
    : port_(*this, controller, uint8_t(BASE_ADDRESS + address_offset))
{
}

void Px4flowChip::integrate()
{
    const uint64_t now = kernel::now_us();
    const FlowSample s = sample();
    // The first call has no earlier time to integrate from, so it only records the sample and the
    // time.
    if (started_ && now > last_integrate_us_) {
        integral_.add(s, double(now - last_integrate_us_) * 1.0e-6);
    }
    integral_.last = s;
    started_ = true;
    last_integrate_us_ = now;
}

void Px4flowChip::build_frame()
{
    integrate();
    // The zero-integration setting alters only the reported time; the sums in the frame stay.
    const uint32_t integration_us = zero_integration_ ? 0 : uint32_t(std::llround(integral_.seconds * 1.0e6));
    put16(frame_ + 0, frame_count_++);
    put16(frame_ + 2, uint16_t(to_integral(integral_.flow_x)));
    put16(frame_ + 4, uint16_t(to_integral(integral_.flow_y)));
    put16(frame_ + 6, uint16_t(to_integral(integral_.rate_x)));
    put16(frame_ + 8, uint16_t(to_integral(integral_.rate_y)));
    put16(frame_ + 10, uint16_t(to_integral(integral_.rate_z)));
    put32(frame_ + 12, integration_us);
    put32(frame_ + 16, uint32_t(last_integrate_us_));
    const double range_mm = integral_.last.range_m * 1000.0;
    put16(frame_ + 20, uint16_t(range_mm > 65535.0 ? 65535.0 : range_mm));
    put16(frame_ + 22, 2500);
    frame_[24] = integral_.last.ground_in_view ? quality_ : 0;
    last_frame_ = integral_;
    frame_taken_ = true;
}

uint8_t Px4flowChip::bus_read_at(uint8_t first, uint32_t offset)
{
    if (first != REG_INTEGRAL_FRAME) {
        return RegisterFile::bus_read_at(first, offset);
    }
    if (offset == 0) {
        build_frame();
    }
    return offset < FRAME_SIZE ? frame_[offset] : 0;
}

void Px4flowChip::end_of_access()
{
    if (!frame_taken_) {
        // Accesses that did not build a frame must leave the running sum alone.
        return;
    }
    frame_taken_ = false;
    frames_read_++;
    integral_.clear();
    // clear() wipes the latest sample too, so it is put back from the copy.
    integral_.last = last_frame_.last;
}

}  // namespace sim::devices
