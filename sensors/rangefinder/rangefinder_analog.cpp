/*
 * Reads a voltage each update and converts it to a distance with the curve chosen by FUNCTION. The
 * constructor obtains the analog source, update() selects the pin and samples it, and
 * distance_of() does the conversion.
 */
#include "sensors/rangefinder/rangefinder_analog.h"

#include "board/hal/hal.h"
#include "board/hal/system.h"

namespace {

// The source starts on no input; every update selects PIN.
constexpr int16_t NO_PIN = 255;

}  // namespace

NV_RangeFinder_analog::NV_RangeFinder_analog(RangeFinder::RangeFinder_State &state_, NV_RangeFinder_Params &params_)
    : NV_RangeFinder_Backend(state_, params_)
{
    source = hal.analogin != nullptr ? hal.analogin->channel(NO_PIN) : nullptr;
    set_status(source != nullptr ? RangeFinder::Status::NO_DATA : RangeFinder::Status::NOT_CONNECTED);
}

void NV_RangeFinder_analog::update()
{
    // Selecting the pin every time lets a changed PIN take effect without a restart; the sign is
    // tested before the cast to unsigned.
    if (source == nullptr || params.pin < 0 || !source->set_pin(uint8_t(params.pin.get()))) {
        state.voltage_mv = 0;
        set_status(RangeFinder::Status::NOT_CONNECTED);
        return;
    }
    const float volts = params.ratiometric != 0 ? source->voltage_average_ratiometric() : source->voltage_average();
    state.voltage_mv = uint16_t(volts * 1000.0f);
    const float distance_m = distance_of(volts);
    // Voltages on the wrong side of OFFSET give negative distances, which become 0.
    state.distance_m = distance_m > 0.0f ? distance_m : 0.0f;
    state.last_reading_ms = NV_HAL::millis();
    update_status();
}

float NV_RangeFinder_analog::distance_of(float volts) const
{
    const float offset = params.offset;
    const float scaling = params.scaling;
    switch (Function(params.function.get())) {
    // With OFFSET 0.5 and SCALING 3, 1.5 V gives 3 m.
    case Function::LINEAR:
        return (volts - offset) * scaling;
    case Function::INVERTED:
        return (offset - volts) * scaling;
    case Function::HYPERBOLA: {
        // Keeps the divisor below positive.
        if (volts <= offset) {
            return 0.0f;
        }
        const float max_m = params.max_distance_cm / 100.0f;
        const float distance_m = scaling / (volts - offset);
        return distance_m < max_m ? distance_m : max_m;
    }
    }
    return 0.0f;
}
