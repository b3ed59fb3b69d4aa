/*
 * Turns thrust into actuator values and works out how much lift the battery voltage leaves.
 * update_lift_max_from_batt_voltage refreshes the filtered ratio and lift_max, the state that both
 * the gain and the curve read. The mixers multiply by the gain and the curve by lift_max, which
 * cancel, so the voltage loss is made up once, by the final division by the ratio.
 */
#include "control/motors/thrust_linearization.h"

#include <math.h>

#include "control/motors/motors.h"
#include "control/motors/motors_links.h"
#include "core/math/math_util.h"
#include "sensors/battery/battery_monitor.h"

namespace {

constexpr float BATTERY_FILTER_CUTOFF_HZ = 0.5f;
// MOT_BAT_VOLT_MIN is held at least this share of MOT_BAT_VOLT_MAX.
constexpr float MIN_VOLTAGE_SHARE = 0.6f;
// A voltage below this share of MOT_BAT_VOLT_MIN means no battery is measured.
constexpr float ABSENT_VOLTAGE_SHARE = 0.25f;
// Air density ratios trusted, and the range they are used within.
constexpr float DENSITY_RATIO_TRUSTED_LOW = 0.3f;
constexpr float DENSITY_RATIO_TRUSTED_HIGH = 1.5f;
constexpr float DENSITY_RATIO_MIN = 0.5f;
constexpr float DENSITY_RATIO_MAX = 1.25f;
// MOT_OPTIONS bit 0: the raw voltage, unfiltered, rather than the resting estimate.
constexpr int16_t OPTION_USE_RAW_VOLTAGE = 1;

}  // namespace

Thrust_Linearization::Thrust_Linearization(NV_Motors &motors_in) : motors(motors_in)
{
    batt_voltage_filt.set_cutoff_frequency(BATTERY_FILTER_CUTOFF_HZ);
    batt_voltage_filt.reset(1.0f);
}

float Thrust_Linearization::thrust_expo() const
{
    return constrain_float(curve_expo.get(), -1.0f, 1.0f);
}

float Thrust_Linearization::apply_thrust_curve_and_volt_scaling(float thrust) const
{
    const float filtered = batt_voltage_filt.get();
    const float battery_scale = is_positive(filtered) ? 1.0f / filtered : 1.0f;
    const float expo = thrust_expo();
    // The curve below divides by the expo, so a linear motor needs its own path.
    if (is_zero(expo)) {
        return thrust * lift_max * battery_scale;
    }
    // Solves (1 - expo) * x + expo * x * x = lift_max * thrust for x: expo 0.5, lift_max 1 and
    // thrust 0.5 give 0.618.
    const float ratio =
        ((expo - 1.0f) + safe_sqrt((1.0f - expo) * (1.0f - expo) + 4.0f * expo * lift_max * thrust)) / (2.0f * expo);
    return constrain_float(ratio * battery_scale, 0.0f, 1.0f);
}

float Thrust_Linearization::thrust_to_actuator(float thrust) const
{
    const float curve = apply_thrust_curve_and_volt_scaling(constrain_float(thrust, 0.0f, 1.0f));
    // Zero thrust gives spin_min, not 0; stopping a motor is left to the spool states.
    return spin_min.get() + (spin_max.get() - spin_min.get()) * curve;
}

void Thrust_Linearization::update_lift_max_from_batt_voltage()
{
    const NV_BattMonitor *battery = NV::battery();
    const bool raw = (motors.get_options() & OPTION_USE_RAW_VOLTAGE) != 0;
    const uint8_t index = uint8_t(batt_idx.get());
    float voltage = 0.0f;
    if (battery != nullptr) {
        voltage = raw ? battery->voltage(index) : battery->voltage_resting_estimate(index);
    }
    const float v_max = batt_voltage_max.get();
    if (!is_positive(v_max) || v_max <= batt_voltage_min.get() || voltage < ABSENT_VOLTAGE_SHARE * batt_voltage_min.get()) {
        // Reset together with lift_max, so neither scaling acts while compensation is off.
        batt_voltage_filt.reset(1.0f);
        lift_max = 1.0f;
        return;
    }
    // Raises the parameter's own value: with a maximum of 16.8, a minimum of 9 becomes 10.08. The
    // ratio below then cannot fall under 0.6.
    if (batt_voltage_min.get() < MIN_VOLTAGE_SHARE * v_max) {
        batt_voltage_min.set(MIN_VOLTAGE_SHARE * v_max);
    }
    const float ratio = constrain_float(voltage, batt_voltage_min.get(), v_max) / v_max;
    if (raw) {
        // The curve reads the filter in either mode, so the raw ratio is placed there without
        // smoothing.
        batt_voltage_filt.reset(ratio);
    } else {
        batt_voltage_filt.apply(ratio, motors.get_dt());
    }
    const float expo = thrust_expo();
    const float f = batt_voltage_filt.get();
    // The thrust curve taken at the voltage ratio: 0.8 with expo 0.5 gives 0.4 + 0.32 = 0.72, a
    // gain of about 1.39.
    lift_max = f * (1.0f - expo) + expo * f * f;
}

float Thrust_Linearization::get_compensation_gain() const
{
    if (!is_positive(lift_max)) {
        return 1.0f;
    }
    float gain = 1.0f / lift_max;
    const float density_ratio = NV_Motors::links().air_density_ratio();
    // A ratio outside the trusted span is ignored, while one inside is clamped: 0.4 counts as 0.5
    // and doubles the gain.
    if (density_ratio > DENSITY_RATIO_TRUSTED_LOW && density_ratio < DENSITY_RATIO_TRUSTED_HIGH) {
        gain /= constrain_float(density_ratio, DENSITY_RATIO_MIN, DENSITY_RATIO_MAX);
    }
    return gain;
}
