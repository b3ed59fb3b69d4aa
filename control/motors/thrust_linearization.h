#pragma once

#include <stdint.h>

#include "core/filter/low_pass_filter.h"
#include "core/param/param.h"

class NV_Motors;

// The thrust curve of the motors, their spin range, and the compensation of the lift that
// a sagging battery and thin air take away. Thrust 0..1 is what the mixers compute; the
// actuator value 0..1 is what the output pulse carries.
class Thrust_Linearization {
    friend class NV_MotorsMultiraviri;

public:
    explicit Thrust_Linearization(NV_Motors &motors);
    Thrust_Linearization(const Thrust_Linearization &) = delete;
    Thrust_Linearization &operator=(const Thrust_Linearization &) = delete;

    // The curve applied to thrust 0..1 and scaled for the battery voltage.
    float apply_thrust_curve_and_volt_scaling(float thrust) const;
    // The actuator value of a thrust: the curve placed within MOT_SPIN_MIN..MOT_SPIN_MAX.
    float thrust_to_actuator(float thrust) const;
    // Once per pass: the lift left by the battery voltage.
    void update_lift_max_from_batt_voltage();
    // What the mixers multiply their demands by: 1/lift_max, divided by the air density
    // ratio.
    float get_compensation_gain() const;

    float get_lift_max() const { return lift_max; }
    // The filtered voltage ratio (1 with compensation off).
    float get_battery_voltage_ratio() const { return batt_voltage_filt.get(); }
    float get_spin_min() const { return spin_min.get(); }
    float get_spin_max() const { return spin_max.get(); }
    int8_t get_battery_index() const { return batt_idx.get(); }

private:
    float thrust_expo() const;

    NV_Float curve_expo;
    NV_Float spin_min;
    NV_Float spin_max;
    NV_Int8 batt_idx;
    NV_Float batt_voltage_max;
    NV_Float batt_voltage_min;
    float lift_max = 1.0f;
    LowPassFilter<float> batt_voltage_filt;
    NV_Motors &motors;
};
