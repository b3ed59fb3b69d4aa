#pragma once

#include <stdint.h>

#include "board/hal/analog_in.h"
#include "sensors/rangefinder/rangefinder_backend.h"

// A sensor giving its distance as a voltage on an analog input (type 1, input PIN): the
// distance follows the voltage by FUNCTION, OFFSET and SCALING.
class NV_RangeFinder_analog : public NV_RangeFinder_Backend {
public:
    enum class Function : int8_t { LINEAR = 0, INVERTED = 1, HYPERBOLA = 2 };

    NV_RangeFinder_analog(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params);

    // Whether the instance names its input.
    static bool detect(const NV_RangeFinder_Params &params) { return params.pin != -1; }

    void update() override;

protected:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_UNKNOWN; }

private:
    // The distance in metres of `volts`.
    float distance_of(float volts) const;

    NV_HAL::AnalogSource *source = nullptr;
};
