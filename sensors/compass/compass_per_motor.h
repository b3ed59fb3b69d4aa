#pragma once

#include <stdint.h>

#include "core/math/vector3.h"
#include "core/param/param.h"

class Compass;

// The compensation of the magnetic interference of each of the first four motors on
// compass slot 0, in proportion to each motor's output (scaled by the battery voltage and
// raised to COMPASS_PMOT_EXP). COMPASS_PMOTm is motor m's field per unit of that output,
// measured by the calibration the vehicle's compass-motor test drives: the motors run one
// at a time while the field is averaged against the field with all motors off.
class Compass_PerMotor {
public:
    static constexpr uint8_t NUM_MOTORS = 4;

    explicit Compass_PerMotor(Compass &compass);
    Compass_PerMotor(const Compass_PerMotor &) = delete;
    Compass_PerMotor &operator=(const Compass_PerMotor &) = delete;

    static const NV_Param::GroupInfo var_info[];

    bool enabled() const { return _enable.get() != 0; }
    // The battery voltage the outputs are scaled by; the vehicle keeps it smoothed.
    void set_voltage(float volts) { _voltage = volts; }
    float get_voltage() const { return _voltage; }

    // The field the motors add at their present outputs, taken away: the offset to add
    // to the measured field (zero while calibrating). From the driver's bus thread.
    void compensate(Vector3f &offset);

    // The calibration (main thread): start with the motors off, update every loop while
    // the motors run one at a time, end to save each measured motor's vector.
    void calibration_start();
    void calibration_update();
    void calibration_end();

private:
    // Motor m's output 0..1 scaled by the voltage, to the exponent; 0 while the four motor
    // outputs are not all assigned.
    float scaled_output(uint8_t motor);

    Compass &_compass;
    NV_Int8 _enable;
    NV_Float _expo;
    NV_Vector3f _compensation[NUM_MOTORS];

    float _voltage = 0.0f;
    bool _have_motor_map = false;
    uint8_t _motor_map[NUM_MOTORS] = {};
    bool _calibrating = false;
    Vector3f _base_field;
    Vector3f _field_sum[NUM_MOTORS];
    float _output_sum[NUM_MOTORS] = {};
    uint16_t _count[NUM_MOTORS] = {};
    uint32_t _start_ms[NUM_MOTORS] = {};
};
