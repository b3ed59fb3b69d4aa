#pragma once

#include <cstdint>

namespace NV_HAL {

// One analog input as a driver sees it: the average since the last read, or the
// latest value, in ADC counts or volts.
class AnalogSource {
public:
    virtual float read_average() = 0;
    virtual float read_latest() = 0;
    // Selects the pin; false for a pin that is not an analog input (the old pin stays).
    virtual bool set_pin(uint8_t p) = 0;
    virtual float voltage_average() = 0;
    virtual float voltage_latest() = 0;
    // The average scaled as if the board's 5 V rail were exactly 5 V.
    virtual float voltage_average_ratiometric() = 0;
    virtual ~AnalogSource() = default;
};

class AnalogIn {
public:
    virtual void init() = 0;
    // A new source on `pin`; null when none is left.
    virtual AnalogSource *channel(int16_t pin) = 0;
    // The board's 5 V rail.
    virtual float board_voltage() = 0;
    virtual float servorail_voltage() { return 0.0f; }
    virtual uint16_t power_status_flags() { return 0; }
    virtual uint16_t accumulated_power_status_flags() const { return 0; }

protected:
    ~AnalogIn() = default;
};

}  // namespace NV_HAL
