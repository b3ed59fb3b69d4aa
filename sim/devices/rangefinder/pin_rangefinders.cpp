/*
 * Turns distances into voltages and pulses on simulated pads. The analog model renews its voltage
 * through an event that posts itself again, the PWM model builds a train whenever its generator
 * asks for one, and the sonar waits for level changes on its trigger pad before it plays an echo.
 * All three take their distance from range_m() and differ in what they show when the target is out
 * of reach.
 */
#include "sim/devices/rangefinder/pin_rangefinders.h"

#include "platform/kernel/host/simulation.h"
#include "platform/mcu/host/gpio_model.h"

namespace sim::devices {

namespace {

constexpr double US_PER_CM = 58.0;
constexpr double HC_SR04_RANGE_M = 4.0;

uint64_t now_us()
{
    return kernel::host::clock().now();
}

double within_converter(double volts)
{
    // The negated comparison also sends NaN to 0 V, which a plain "volts <= 0" would let through.
    if (!(volts > 0.0)) {
        return 0.0;
    }
    return volts < double(mcu::host::kSupplyVolts) ? volts : double(mcu::host::kSupplyVolts);
}

}  // namespace

AnalogRangefinder::AnalogRangefinder(mcu::Line line, Curve curve, double scale, double offset_volts,
                                     double max_range_m)
    : RangeMeasure(max_range_m), line_(line), curve_(curve), scale_(scale), offset_(offset_volts)
{
    // This first call sets the voltage and starts the chain of refresh events.
    refresh(this);
}

AnalogRangefinder::~AnalogRangefinder()
{
    // The pending event holds a raw pointer to this object, so it has to be cancelled before the
    // object goes.
    if (event_ != kNoEvent && kernel::host::running()) {
        kernel::host::clock().events().cancel(event_);
    }
    mcu::host::pin_release(line_);
}

double AnalogRangefinder::volts_at(double metres) const
{
    // With scale 10, offset 0.5 and 5 m, the curves give 1.0 V linear, 0.0 V inverted and 2.5 V
    // hyperbolic. The result is not limited here; refresh() does that.
    switch (curve_) {
    case Curve::linear:
        return metres / scale_ + offset_;
    case Curve::inverted:
        return offset_ - metres / scale_;
    case Curve::hyperbolic:
        return scale_ / metres + offset_;
    }
    return 0.0;
}

void AnalogRangefinder::refresh(void *self)
{
    AnalogRangefinder &m = *static_cast<AnalogRangefinder *>(self);
    double volts;
    if (m.held_) {
        volts = *m.held_;
    } else {
        bool in_range;
        const double metres = m.range_m(in_range);
        volts = m.volts_at(in_range ? metres : m.max_range_m());
    }
    mcu::host::pin_set_voltage(m.line_, float(within_converter(volts)));
    m.event_ = kernel::host::clock().post_in(kRefreshUs, refresh, self);
}

PwmRangefinder::PwmRangefinder(mcu::Line output, mcu::Line power, double max_range_m)
    : RangeMeasure(max_range_m), power_(power), generator_(output)
{
    generator_.play([this] { return frame(); });
}

bool PwmRangefinder::powered() const
{
    return power_ == mcu::kNoLine || mcu::host::pin_voltage(power_) > mcu::host::kSupplyVolts / 2;
}

pins::Train PwmRangefinder::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    if (!powered() || !in_range) {
        return {{0, kPeriodUs}};
    }
    // The cap of half a period leaves a low part in every frame. 2.5 m gives 2500 us high and
    // 17500 us low.
    const uint32_t width_us = to_units(metres, 0.001, kPeriodUs / 2);
    return {{1, width_us}, {0, kPeriodUs - width_us}};
}

HcSr04Sonar::HcSr04Sonar(mcu::Line trigger, mcu::Line echo)
    : RangeMeasure(HC_SR04_RANGE_M), trigger_(trigger), echo_(echo)
{
    echo_.play({{0, 1}});
    mcu::host::add_level_listener(level_changed, this);
}

HcSr04Sonar::~HcSr04Sonar()
{
    mcu::host::remove_level_listener(level_changed, this);
}

void HcSr04Sonar::level_changed(mcu::Line line, uint8_t level, void *self)
{
    HcSr04Sonar &s = *static_cast<HcSr04Sonar *>(self);
    if (line != s.trigger_) {
        return;
    }
    if (level != 0) {
        s.rise_us_ = now_us();
        s.high_ = true;
        return;
    }
    // A falling edge without a rise seen before it has no width to measure.
    if (!s.high_) {
        return;
    }
    s.high_ = false;
    const uint32_t width_us = uint32_t(now_us() - s.rise_us_);
    // Recorded before the checks below, so triggers that are too short or come during a ping are
    // listed too.
    s.triggers_.push_back({s.rise_us_, width_us});
    if (width_us >= kMinTriggerUs && now_us() >= s.busy_until_us_) {
        s.ping();
    }
}

void HcSr04Sonar::ping()
{
    if (silent_) {
        return;
    }
    bool in_range;
    const double metres = range_m(in_range);
    // At 2 m this is 200 cm times 58, or 11600 us. With the 250 us delay the sonar is busy for
    // 11850 us after the trigger's fall.
    const uint32_t echo_us = in_range ? uint32_t(metres * 100.0 * US_PER_CM + 0.5) : kNoEchoUs;
    busy_until_us_ = now_us() + kEchoDelayUs + echo_us;
    echoes_++;
    echo_.play({{0, kEchoDelayUs}, {1, echo_us}, {0, 1}});
}

}  // namespace sim::devices
