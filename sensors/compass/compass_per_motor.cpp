/*
 * Learns how much magnetic field each of four motors adds, and works out the offset that takes it
 * away again. calibration_start, repeated calls of calibration_update and then calibration_end
 * turn summed fields and outputs into one saved vector per motor. compensate later multiplies
 * those vectors by the present outputs. Both sides go through scaled_output, so a vector fits only
 * the exponent it was measured with.
 */
#include "sensors/compass/compass_per_motor.h"

#include <math.h>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/compass/compass.h"

namespace {

// A motor's output counts once it has run this long.
constexpr uint32_t SETTLE_MS = 500;
// The field with the motors off: published after this many reads.
constexpr uint8_t BASE_READS = 4;
constexpr uint16_t BASE_READ_INTERVAL_MS = 50;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo Compass_PerMotor::var_info[] = {
    PARAM_ROW_FLAGS("_EN", 1, Compass_PerMotor, _enable, 0, NV_Param::FLAG_ENABLE),
    PARAM_ROW("_EXP", 2, Compass_PerMotor, _expo, 0.65),
    PARAM_ROW("1", 3, Compass_PerMotor, _compensation[0], 0),
    PARAM_ROW("2", 4, Compass_PerMotor, _compensation[1], 0),
    PARAM_ROW("3", 5, Compass_PerMotor, _compensation[2], 0),
    PARAM_ROW("4", 6, Compass_PerMotor, _compensation[3], 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

Compass_PerMotor::Compass_PerMotor(Compass &compass) : _compass(compass) {}

float Compass_PerMotor::scaled_output(uint8_t motor)
{
    // The channels are looked up until all four resolve, then kept; a failed lookup is tried again
    // on the next call.
    if (!_have_motor_map) {
        for (uint8_t m = 0; m < NUM_MOTORS; m++) {
            if (!Compass::links().motor_output_channel(m, _motor_map[m])) {
                return 0.0f;
            }
        }
        _have_motor_map = true;
    }
    // Without an ESC range (no motors set one) there is no output to scale.
    uint16_t pwm_min, pwm_max;
    if (!hal.rcout->get_esc_scaling(pwm_min, pwm_max) || pwm_max <= pwm_min) {
        return 0.0f;
    }
    const uint16_t pwm = hal.rcout->read(_motor_map[motor]);
    const float output = (hal.rcout->scale_esc_to_unity(pwm) + 1.0f) * 0.5f;
    // Written as a negation so that a NaN ends here too, and no negative base comes from the
    // output. At half output and 12 V the result is 6 to the power 0.65, about 3.2.
    if (!(output > 0.0f)) {
        return 0.0f;
    }
    return powf(output * _voltage, _expo.get());
}

void Compass_PerMotor::compensate(Vector3f &offset)
{
    offset.zero();
    // Calibration has to average the field without this correction in it.
    if (_calibrating) {
        return;
    }
    // Each vector is the field its motor adds per unit of output: taking it away.
    for (uint8_t m = 0; m < NUM_MOTORS; m++) {
        offset -= _compensation[m].get() * scaled_output(m);
    }
}

void Compass_PerMotor::calibration_start()
{
    for (uint8_t m = 0; m < NUM_MOTORS; m++) {
        _field_sum[m].zero();
        _output_sum[m] = 0.0f;
        _count[m] = 0;
        _start_ms[m] = 0;
    }
    for (uint8_t i = 0; i < BASE_READS; i++) {
        hal.scheduler->delay(BASE_READ_INTERVAL_MS);
        _compass.read();
    }
    _base_field = _compass.get_field(0);
    _calibrating = true;
}

void Compass_PerMotor::calibration_update()
{
    const uint32_t now = NV_HAL::millis();
    const Vector3f &field = _compass.get_field(0);
    for (uint8_t m = 0; m < NUM_MOTORS; m++) {
        const float output = scaled_output(m);
        // A motor that stops keeps its sums but must run the full settling time again before it
        // counts.
        if (output <= 0.0f) {
            _start_ms[m] = 0;
            continue;
        }
        if (_start_ms[m] == 0) {
            _start_ms[m] = now;
        }
        // A sum that cannot count further keeps its mean.
        if (now - _start_ms[m] < SETTLE_MS || _count[m] == UINT16_MAX) {
            continue;
        }
        _field_sum[m] += field;
        _output_sum[m] += output;
        _count[m]++;
    }
}

void Compass_PerMotor::calibration_end()
{
    for (uint8_t m = 0; m < NUM_MOTORS; m++) {
        // A motor that was never counted keeps its earlier vector.
        if (_count[m] == 0) {
            continue;
        }
        const float mean_output = _output_sum[m] / _count[m];
        if (mean_output <= 0.0f) {
            continue;
        }
        const Vector3f mean_field = _field_sum[m] / float(_count[m]);
        // With 100 at rest, a mean of 130 and a mean output of 3, the vector's component becomes
        // 10.
        _compensation[m].set_and_save((mean_field - _base_field) / mean_output);
    }
    _enable.set_and_save(1);
    _calibrating = false;
}
