/*
 * Corrects barometer 0's pressure for temperature and, in learning mode, searches for the exponent
 * that does it best. Each update runs from the barometer's temperature through
 * calculate_correction to set_pressure_correction. Learning sorts pressures into slots by
 * temperature above a starting point, and once the warm-up has covered enough range it tries the
 * neighbouring exponents on those slots and saves the better one. The saved temperature range in
 * turn decides how far a later warm-up must go before the exponent may move again.
 */
#include "sensors/baro/temp_calibration.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <new>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/math/math_util.h"
#include "sensors/baro/baro.h"
#include "sensors/inertial_sensor/inertial_sensor.h"

namespace {

// TCAL_ENABLED values.
constexpr int8_t TC_ENABLE_USE = 1;
constexpr int8_t TC_ENABLE_LEARN = 2;

constexpr float TEMP_ZERO_C = 25.0f;
constexpr float EXPONENT_MAX = 2.0f;
constexpr float EXPONENT_MIN = 0.0f;
constexpr float EXPONENT_STEP = 0.01f;
// The temperature range learned before the exponent moves.
constexpr float LEARN_RANGE_MIN_C = 7.0f;
constexpr uint32_t LEARN_STEP_INTERVAL_MS = 100;
// At 0.25 C a slot this covers 50 C above the starting temperature; warmer readings are dropped.
constexpr uint16_t LEARN_SLOTS = 200;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_TempCalibration::var_info[] = {
    PARAM_ROW("_ENABLED", 1, NV_TempCalibration, enabled, 0),
    PARAM_ROW("_TEMP_MIN", 2, NV_TempCalibration, temp_min, 0),
    PARAM_ROW("_TEMP_MAX", 4, NV_TempCalibration, temp_max, 0),
    PARAM_ROW("_BARO_EXP", 5, NV_TempCalibration, baro_exponent, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_TempCalibration::NV_TempCalibration()
{
    NV_Param::setup_object_defaults(this, var_info);
}

NV_TempCalibration::~NV_TempCalibration()
{
    delete[] learn_values;
}

void NV_TempCalibration::update()
{
    switch (enabled.get()) {
    case TC_ENABLE_LEARN:
        // Learning goes first so that an exponent it moves is already used by the correction
        // below.
        learn_calibration();
        apply_calibration();
        break;
    case TC_ENABLE_USE:
        apply_calibration();
        break;
    default:
        break;
    }
}

float NV_TempCalibration::calculate_correction(float temperature_c, float exponent)
{
    // This also keeps a negative base out of powf, which gives NaN for a fractional exponent. At
    // 35 C with exponent 1.5 the result is 10^1.5, about 31.6 Pa.
    if (temperature_c <= TEMP_ZERO_C) {
        return 0.0f;
    }
    return powf(temperature_c - TEMP_ZERO_C, exponent);
}

void NV_TempCalibration::apply_calibration()
{
    NV_Baro *baro = NV::baro();
    if (baro != nullptr && baro->healthy(0)) {
        baro->set_pressure_correction(0, calculate_correction(baro->get_temperature(0), baro_exponent.get()));
    }
}

// Starts learning again from barometer 0's present temperature; false when the array
// cannot be had.
bool NV_TempCalibration::setup_learning()
{
    learn_temp_start = NV::baro()->get_temperature(0);
    learn_temp_step = 0.25f;
    learn_count = LEARN_SLOTS;
    learn_i = 0;
    if (learn_values == nullptr) {
        // If this fails the pointer stays null, so the next learning call tries again.
        learn_values = new (std::nothrow) float[LEARN_SLOTS]();
        return learn_values != nullptr;
    }
    memset(learn_values, 0, sizeof(float) * LEARN_SLOTS);
    return true;
}

void NV_TempCalibration::learn_calibration()
{
    NV_Baro *baro = NV::baro();
    if (baro == nullptr || !baro->healthy(0) || hal.util->get_soft_armed() ||
        baro->get_temperature(0) < TEMP_ZERO_C) {
        return;
    }
    const NV_InertialSensor *ins = NV::ins();
    // Any movement throws the slots away and restarts from the present temperature, because a
    // change of height would look like a thermal drift. Without an inertial sensor, stillness is
    // not checked.
    if ((learn_values == nullptr || (ins != nullptr && !ins->is_still())) && !setup_learning()) {
        return;
    }
    const float temperature = baro->get_temperature(0);
    // Below the start there is no slot; the board may cool a little after a restart.
    if (temperature < learn_temp_start) {
        return;
    }
    // Starting at 30.0 C, a reading at 32.6 C gives 2.6 / 0.25 = 10.4, so slot 10.
    const uint16_t slot = uint16_t((temperature - learn_temp_start) / learn_temp_step);
    if (slot >= learn_count) {
        return;
    }
    const float pressure = baro->get_pressure(0);
    float &value = learn_values[slot];
    // Zero marks an empty slot, which takes its first pressure whole; later ones are smoothed in,
    // so 100000 followed by 100010 becomes 100001.
    value = fabsf(value) < FLT_EPSILON ? pressure : 0.9f * value + 0.1f * pressure;
    if (slot > learn_i) {
        learn_i = slot;
    }

    const uint32_t now = NV_HAL::millis();
    // The exponent moves only from slot 29 on (7.25 C), and only when this warm-up spans more than
    // the saved range, so a short one cannot replace the result of a longer one.
    if (now - last_learn_ms >= LEARN_STEP_INTERVAL_MS && float(slot) * learn_temp_step > LEARN_RANGE_MIN_C &&
        temperature - learn_temp_start > float(temp_max.get() - temp_min.get())) {
        last_learn_ms = now;
        calculate_calibration();
    }
}

// The mean square spread of the corrected pressures about the first slot's.
float NV_TempCalibration::calculate_p_range(float exponent) const
{
    const float p0 = learn_values[0];
    const float c0 = calculate_correction(learn_temp_start, exponent);
    float sum = 0.0f;
    for (uint16_t i = 0; i < learn_i; i++) {
        if (is_zero(learn_values[i])) {
            // An unvisited slot would otherwise count as an error of a whole atmosphere.
            continue;
        }
        const float c = calculate_correction(learn_temp_start + float(i) * learn_temp_step, exponent);
        // With a start at 25 C and 100000 Pa, a slot at 35 C holding 99990 Pa has no error at
        // exponent 1, as the correction adds the missing 10 Pa.
        const float error = c + learn_values[i] - (p0 + c0);
        sum += error * error;
    }
    // learn_calibration calls in only after learn_i has reached 29, so this does not divide by
    // zero. Skipped slots stay in the divisor, which is the same for each exponent compared.
    return sum / float(learn_i);
}

void NV_TempCalibration::calculate_calibration()
{
    const float current = baro_exponent.get();
    const float current_error = calculate_p_range(current);
    float candidate = current + EXPONENT_STEP;
    float candidate_error = calculate_p_range(candidate);
    // Upwards is tried first and downwards only if that is no better: from 1.50, first 1.51, then
    // 1.49. A tie counts as no better, so the exponent rests at a minimum.
    if (candidate_error >= current_error) {
        candidate = current - EXPONENT_STEP;
        candidate_error = calculate_p_range(candidate);
    }
    if (candidate > EXPONENT_MAX || candidate < EXPONENT_MIN || candidate_error >= current_error) {
        return;
    }
    baro_exponent.set_and_save_ifchanged(candidate);
    // The cast drops the fraction: a start of 30.7 C is saved as 30, and 40 slots above it, 40.7
    // C, as 40.
    temp_min.set_and_save_ifchanged(int8_t(learn_temp_start));
    temp_max.set_and_save_ifchanged(int8_t(float(learn_i) * learn_temp_step + learn_temp_start));
}
