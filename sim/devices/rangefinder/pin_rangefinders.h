// Rangefinder models wired to the board's pads (sim/pins drives their pulses):
//
//   AnalogRangefinder  a voltage on an analog input by the sensor's curve, renewed every
//                      millisecond: linear V = d / scale + offset, inverted V = offset -
//                      d / scale, hyperbolic V = scale / d + offset (d in m, V within the
//                      converter's 0-3.3 V); beyond its reach the voltage of its reach. A
//                      test may hold the pad at a voltage of its own instead.
//   PwmRangefinder     a pulse of 1 us per mm of distance every 20 ms on its output pad,
//                      while its power pad is driven high (a sensor without one is always
//                      on); none beyond its reach.
//   HcSr04Sonar        a ping for every pulse of at least 10 us on its trigger pad, answered
//                      0.25 ms after the pulse ends with an echo pulse of 58 us per cm (38 ms,
//                      its own time-out, with nothing in its 4 m); triggers while it pings
//                      are ignored. It records the trigger pulses it saw. Fault: no echo.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "platform/mcu/gpio.h"
#include "sim/clock/event_queue.h"
#include "sim/devices/rangefinder/range_measure.h"
#include "sim/pins/pulse_generator.h"

namespace sim::devices {

class AnalogRangefinder : public RangeMeasure {
public:
    enum class Curve { linear, inverted, hyperbolic };
    static constexpr uint64_t kRefreshUs = 1000;

    AnalogRangefinder(mcu::Line line, Curve curve, double scale, double offset_volts, double max_range_m = 7.0);
    ~AnalogRangefinder();
    AnalogRangefinder(const AnalogRangefinder &) = delete;
    AnalogRangefinder &operator=(const AnalogRangefinder &) = delete;

    // The pad at `volts` whatever the distance; nullopt returns to the curve.
    void hold_volts(std::optional<double> volts) { held_ = volts; }
    // The voltage the curve gives for `metres`.
    double volts_at(double metres) const;

private:
    static void refresh(void *self);

    const mcu::Line line_;
    const Curve curve_;
    const double scale_;
    const double offset_;
    std::optional<double> held_;
    EventId event_ = kNoEvent;
};

class PwmRangefinder : public RangeMeasure {
public:
    static constexpr uint32_t kPeriodUs = 20000;

    // `power` kNoLine: always powered.
    PwmRangefinder(mcu::Line output, mcu::Line power = mcu::kNoLine, double max_range_m = 40.0);

    bool powered() const;
    uint64_t pulses() const { return generator_.edges() / 2; }

private:
    pins::Train frame();

    const mcu::Line power_;
    pins::PulseGenerator generator_;
};

class HcSr04Sonar : public RangeMeasure {
public:
    static constexpr uint32_t kMinTriggerUs = 10;
    static constexpr uint32_t kEchoDelayUs = 250;
    static constexpr uint32_t kNoEchoUs = 38000;
    struct Trigger {
        uint64_t time_us;  // of its rising edge
        uint32_t width_us;
    };

    HcSr04Sonar(mcu::Line trigger, mcu::Line echo);
    ~HcSr04Sonar();
    HcSr04Sonar(const HcSr04Sonar &) = delete;
    HcSr04Sonar &operator=(const HcSr04Sonar &) = delete;

    void set_silent(bool silent) { silent_ = silent; }
    const std::vector<Trigger> &triggers() const { return triggers_; }
    uint32_t echoes() const { return echoes_; }

private:
    static void level_changed(mcu::Line line, uint8_t level, void *self);
    void ping();

    const mcu::Line trigger_;
    pins::PulseGenerator echo_;
    bool silent_ = false;
    uint64_t rise_us_ = 0;
    bool high_ = false;
    uint64_t busy_until_us_ = 0;
    std::vector<Trigger> triggers_;
    uint32_t echoes_ = 0;
};

}  // namespace sim::devices
