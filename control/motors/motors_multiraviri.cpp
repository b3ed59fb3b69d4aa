/*
 * Carries a multi-motor frame from throttle demand to pulse widths, leaving the mixing itself to
 * virtual methods that a frame class supplies. Each output() pass filters the throttle, moves the
 * spool state machine on, then runs the mixer, the motor outputs and the auxiliary outputs. The
 * state machine hands the later steps a spin-up ratio, for the climb from standstill to minimum
 * spin, and a thrust ceiling, for the climb from there to full thrust. It also resets the limit
 * flags, which the constrain helpers then raise during mixing, so it has to run before them.
 * Battery current lowers the ceiling, though never below hover throttle.
 */
#include "control/motors/motors_multiraviri.h"

#include <stddef.h>

#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "control/motors/motors_log_structure.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "io/srv_channel/srv_channels.h"
#include "sensors/battery/battery_monitor.h"

namespace {

using F = SRV_Channel::Aux_servo_function_t;

// The shortest spool-up time used.
constexpr float SPOOL_TIME_MIN = 0.05f;
// Longest slew time used, s.
constexpr float SLEW_TIME_MAX = 0.5f;
// MOT_THST_HOVER is used within this range.
constexpr float THROTTLE_HOVER_MIN = 0.125f;
constexpr float THROTTLE_HOVER_MAX = 0.6875f;
// The smallest share of the throttle room above hover that the current limit leaves. With a hover
// throttle of 0.35 the ceiling stays at 0.35 + 0.65 * 0.2 = 0.48 or more.
constexpr float THROTTLE_LIMIT_MIN = 0.2f;
// Time constant of hover learning, s.
constexpr float HOVER_LEARN_TC = 10.0f;
constexpr int8_t HOVER_LEARN_AND_SAVE = 2;
// Arming is refused when SPIN_MIN is above this.
constexpr float SPIN_MIN_HIGHEST = 0.3f;
// The pulse range of digital and range outputs.
constexpr int16_t DIGITAL_PWM_MIN = 1000;
constexpr int16_t DIGITAL_PWM_MAX = 2000;
// Scaled outputs of the auxiliary functions.
constexpr float BOOST_RANGE = 1000.0f;
// Roll, pitch and yaw of -1..1 become -4500..4500.
constexpr float RPYT_ANGLE = 4500.0f;
constexpr float RPYT_THROTTLE_RANGE = 1000.0f;
// The functions of the mixer's roll, pitch, throttle and yaw outputs.
constexpr F FUNCTION_ROLL_OUT = F(124);
constexpr F FUNCTION_PITCH_OUT = F(125);
constexpr F FUNCTION_THROTTLE_OUT = F(126);
constexpr F FUNCTION_YAW_OUT = F(127);
// Frame flag of the parameters that only the tri frame lists.
constexpr uint8_t FRAME_TRI = 0x10;

}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_MotorsMultiraviri::var_info[] = {
    // Yaw authority kept in reserve, thousandths.
    PARAM_ROW("YAW_HEADROOM", 6, NV_MotorsMultiraviri, _yaw_headroom, 200),
    // Thrust curve exponent (used within -1..1).
    PARAM_ROW("THST_EXPO", 8, NV_MotorsMultiraviri, thr_lin.curve_expo, 0.65f),
    // Actuator value at full thrust.
    PARAM_ROW("SPIN_MAX", 9, NV_MotorsMultiraviri, thr_lin.spin_max, 0.95f),
    // Battery voltage of full lift; 0 turns voltage compensation off.
    PARAM_ROW("BAT_VOLT_MAX", 10, NV_MotorsMultiraviri, thr_lin.batt_voltage_max, 0),
    PARAM_ROW("BAT_VOLT_MIN", 11, NV_MotorsMultiraviri, thr_lin.batt_voltage_min, 0),
    // Battery current limit, A; 0 turns it off.
    PARAM_ROW("BAT_CURR_MAX", 12, NV_MotorsMultiraviri, _batt_current_max, 0),
    // Output protocol: 0 PWM, 1 OneShot, 2 OneShot125, 3 brushed, 4-7 DShot150-1200,
    // 8 range values.
    PARAM_ROW("PWM_TYPE", 15, NV_MotorsMultiraviri, _pwm_type, 0),
    // Pulse widths (us) of actuator values 0 and 1.
    PARAM_ROW("PWM_MIN", 16, NV_MotorsMultiraviri, _pwm_min, 1000),
    PARAM_ROW("PWM_MAX", 17, NV_MotorsMultiraviri, _pwm_max, 2000),
    // Actuator value at zero thrust in flight.
    PARAM_ROW("SPIN_MIN", 18, NV_MotorsMultiraviri, thr_lin.spin_min, 0.15f),
    // Actuator value at ground idle.
    PARAM_ROW("SPIN_ARM", 19, NV_MotorsMultiraviri, _spin_arm, 0.1f),
    // Time constant of the current limit, s.
    PARAM_ROW("BAT_CURR_TC", 20, NV_MotorsMultiraviri, _batt_current_time_constant, 5),
    // Hover throttle, learnt in flight.
    PARAM_ROW("THST_HOVER", 21, NV_MotorsMultiraviri, _throttle_hover, 0.35f),
    // 0 off, 1 learn, 2 learn and save on disarm.
    PARAM_ROW("HOVER_LEARN", 22, NV_MotorsMultiraviri, _throttle_hover_learn, 2),
    // Non-zero: no pulses at all while disarmed.
    PARAM_ROW("SAFE_DISARM", 23, NV_MotorsMultiraviri, _disarm_disable_pwm, 0),
    // Tail servo travel of the tri frame, degrees.
    PARAM_ROW_FLAGS("YAW_SV_ANGLE", 35, NV_MotorsMultiraviri, _yaw_servo_angle_max_deg, 30,
                    NV_Param::frame_mask(FRAME_TRI)),
    // Spool-up time, s.
    PARAM_ROW("SPOOL_TIME", 36, NV_MotorsMultiraviri, _spool_up_time, 0.5f),
    // Scale of the boost-throttle output; 0 off.
    PARAM_ROW("BOOST_SCALE", 37, NV_MotorsMultiraviri, _boost_scale, 0),
    // Battery instance used.
    PARAM_ROW("BAT_IDX", 39, NV_MotorsMultiraviri, thr_lin.batt_idx, 0),
    // Shortest times for an actuator to rise from 0 to 1 and to fall back, s; 0 off.
    PARAM_ROW("SLEW_UP_TIME", 40, NV_MotorsMultiraviri, _slew_up_time, 0),
    PARAM_ROW("SLEW_DN_TIME", 41, NV_MotorsMultiraviri, _slew_dn_time, 0),
    // Time after arming before the motors leave shut-down, s.
    PARAM_ROW("SAFE_TIME", 42, NV_MotorsMultiraviri, _safe_time, 1),
    // Bit 0: the raw battery voltage, unfiltered.
    PARAM_ROW("OPTIONS", 43, NV_MotorsMultiraviri, _options, 0),
    // Spool-down time, s; 0.05 or less uses SPOOL_TIME.
    PARAM_ROW("SPOOL_TIM_DN", 44, NV_MotorsMultiraviri, _spool_down_time, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_MotorsMultiraviri::NV_MotorsMultiraviri(uint16_t speed_hz) : NV_Motors(speed_hz), thr_lin(*this)
{
    // Runs in the constructor body, when thr_lin already exists, because several rows of the table
    // refer to its members.
    NV_Param::setup_object_defaults(this, var_info);
}

// --- Checks ------------------------------------------------------------------------------

bool NV_MotorsMultiraviri::arming_checks(size_t buflen, char *buffer) const
{
    // The base checks come first, and the first check to fail ends the method, so the buffer holds
    // one reason only.
    if (!NV_Motors::arming_checks(buflen, buffer)) {
        return false;
    }
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        // Only enabled motors need an output function. The message counts motors from 1, the index
        // from 0.
        if (motor_enabled[i] && !SRV_Channels::function_assigned(motor_function(i))) {
            hal.util->snprintf(buffer, buflen, "no SERVOx_FUNCTION set to Motor%u", unsigned(i + 1));
            return false;
        }
    }
    const char *prefix = "MOT_";
    if (thr_lin.get_spin_min() > SPIN_MIN_HIGHEST) {
        hal.util->snprintf(buffer, buflen, "%sSPIN_MIN too high %.2f > %.1f", prefix, double(thr_lin.get_spin_min()),
                           double(SPIN_MIN_HIGHEST));
        return false;
    }
    // Ground idle is reached at the ratio SPIN_ARM / SPIN_MIN, which must not exceed 1 because the
    // spin-up ratio ends there. Equal values pass.
    if (thr_lin.get_spin_min() < _spin_arm.get()) {
        hal.util->snprintf(buffer, buflen, "%sSPIN_ARM > %sSPIN_MIN", prefix, prefix);
        return false;
    }
    if (!check_mot_pwm_params()) {
        hal.util->snprintf(buffer, buflen, "Check %sPWM_MIN and %sPWM_MAX", prefix, prefix);
        return false;
    }
    return true;
}

bool NV_MotorsMultiraviri::check_mot_pwm_params() const
{
    // Keeps the pulse range positive, so that a higher actuator value gives a longer pulse. Equal
    // limits fail.
    return _pwm_min.get() > 0 && _pwm_max.get() > _pwm_min.get();
}

float NV_MotorsMultiraviri::get_throttle_hover() const
{
    // The parameter may hold a value outside the range, so code that needs the hover throttle
    // should call this and not read the parameter. The current limit relies on the result lying
    // well inside 0..1.
    return constrain_float(_throttle_hover.get(), THROTTLE_HOVER_MIN, THROTTLE_HOVER_MAX);
}

uint32_t NV_MotorsMultiraviri::get_motor_mask()
{
    // Covers only the boost-throttle channels. The method is virtual, so update_throttle_range()
    // works with the mask of the frame class.
    return SRV_Channels::get_output_channel_mask(F::k_boost_throttle);
}

// --- The output step ---------------------------------------------------------------------

void NV_MotorsMultiraviri::output()
{
    // The order matters: the spool logic compares its ceiling with the throttle, the mixer needs
    // the ceiling and the cleared limit flags, and the motor output needs the mixed thrusts. All
    // steps run while disarmed too, with the spool state held at shut-down.
    update_throttle_filter();
    thr_lin.update_lift_max_from_batt_voltage();
    output_logic();
    output_armed_stabilizing();
    thrust_compensation();
    output_to_motors();
    output_boost_throttle();
    output_rpyt();
}

void NV_MotorsMultiraviri::output_min()
{
    set_desired_spool_state(DesiredSpoolState::SHUT_DOWN);
    // Setting the state as well as the wish skips the spool-down: the pass that follows already
    // outputs the shut-down values.
    _spool_state = SpoolState::SHUT_DOWN;
    output();
}

void NV_MotorsMultiraviri::update_throttle_filter()
{
    const float previous = _throttle_filter.get();
    if (_armed) {
        _throttle_filter.apply(_throttle_in, _dt);
        if (_throttle_filter.get() < 0.0f) {
            // Resetting the filter, and not just clipping the value read, keeps the overshoot from
            // lingering in its memory.
            _throttle_filter.reset(0.0f);
        } else if (_throttle_filter.get() > 1.0f) {
            _throttle_filter.reset(1.0f);
        }
    } else {
        // Each arming thus starts from zero throttle, whatever the stick did before.
        _throttle_filter.reset(0.0f);
    }
    const float now = _throttle_filter.get();
    // The slope estimate takes a new sample only when the filtered throttle has moved.
    if (now != previous) {
        _throttle_slew.update(now, NV_HAL::micros());
    }
    // Samples are timed in microseconds, so the slope is multiplied by a million to give throttle
    // change per second. The sign is dropped: fast cuts count like fast rises.
    _throttle_slew_rate = _throttle_slew_filter.apply(fabsf(_throttle_slew.slope() * 1.0e6f), _dt);
}

// --- Spool states ------------------------------------------------------------------------

void NV_MotorsMultiraviri::set_all_limits(bool value)
{
    limit = {value, value, value, value, value};
}

float NV_MotorsMultiraviri::constrain_throttle_thrust(float &throttle_thrust, float gain)
{
    // Clips the caller's throttle in place. Both tests include equality, so with a ceiling of 0
    // the throttle becomes 0 and both flags are raised.
    if (throttle_thrust <= 0.0f) {
        throttle_thrust = 0.0f;
        limit.throttle_lower = true;
    }
    if (throttle_thrust >= _thrust_ceiling) {
        throttle_thrust = _thrust_ceiling;
        limit.throttle_upper = true;
    }
    // Returns the average throttle allowed to the mixer, at least the clipped throttle and at most
    // the ceiling. With _throttle_avg_max 0.5, gain 1, throttle 0.3 and ceiling 0.8 it is 0.5;
    // with throttle 0.6 it is 0.6.
    return constrain_float(_throttle_avg_max * gain, throttle_thrust, _thrust_ceiling);
}

void NV_MotorsMultiraviri::constrain_yaw_thrust(float &yaw_thrust, float allowed)
{
    // The allowed yaw is a magnitude and must not be negative. A demand of -0.3 with 0.2 allowed
    // becomes -0.2 and raises the flag; the flag is never cleared here.
    if (fabsf(yaw_thrust) > allowed) {
        yaw_thrust = constrain_float(yaw_thrust, -allowed, allowed);
        limit.yaw = true;
    }
}

void NV_MotorsMultiraviri::spool_rates(float &up, float &down)
{
    // Corrects the parameter itself, which also keeps the division below from meeting zero.
    if (_spool_up_time.get() < SPOOL_TIME_MIN) {
        _spool_up_time.set(SPOOL_TIME_MIN);
    }
    // The rates are steps per pass. At _dt 0.0025 s and 0.5 s spool time, up is 0.005, so a full
    // climb from 0 to 1 takes about 200 passes.
    up = _dt / _spool_up_time.get();
    down = _spool_down_time.get() > SPOOL_TIME_MIN ? _dt / _spool_down_time.get() : up;
}

void NV_MotorsMultiraviri::spool_logic_ground_idle(float up, float down)
{
    switch (_spool_desired) {
    case DesiredSpoolState::SHUT_DOWN:
        _spin_up_ratio -= down;
        if (_spin_up_ratio <= 0.0f) {
            _spin_up_ratio = 0.0f;
            _spool_state = SpoolState::SHUT_DOWN;
        }
        break;
    case DesiredSpoolState::GROUND_IDLE: {
        const float spin_min = thr_lin.get_spin_min();
        // The ratio is a share of SPIN_MIN: 0.1 / 0.15 is about 0.67. A SPIN_MIN of zero gives 0
        // and avoids the division.
        const float idle = is_positive(spin_min) ? _spin_arm.get() / spin_min : 0.0f;
        // Approaches idle from either side, by at most one step per pass, and lands on it exactly.
        _spin_up_ratio += constrain_float(idle - _spin_up_ratio, -down, up);
        break;
    }
    case DesiredSpoolState::THROTTLE_UNLIMITED:
        _spin_up_ratio += up;
        if (_spin_up_ratio >= 1.0f) {
            _spin_up_ratio = 1.0f;
            // While blocked, the motors wait at full spin-up ratio in ground idle, and the climb
            // goes on in the first pass after the block is lifted.
            if (!_spool_up_blocked) {
                _spool_state = SpoolState::SPOOLING_UP;
            }
        }
        break;
    }
    // No thrust is allowed until spool-up begins, so the ceiling starts its climb from 0.
    _thrust_ceiling = 0.0f;
    _thrust_boost = false;
    _thrust_boost_ratio = 0.0f;
}

void NV_MotorsMultiraviri::output_logic()
{
    if (_armed) {
        // The wait after arming applies only when SAFE_DISARM is non-zero. Otherwise the elapsed
        // time jumps straight to SAFE_TIME and the shut-down state can be left in the same pass.
        if (_disarm_disable_pwm.get() != 0 && _disarm_safe_elapsed < _safe_time.get()) {
            _disarm_safe_elapsed += _dt;
        } else {
            _disarm_safe_elapsed = _safe_time.get();
        }
    } else {
        _disarm_safe_elapsed = 0.0f;
    }
    // Disarming or losing the interlock stops the motors at once, from any state and without
    // spooling down. Overwriting the wish too means it has to be set again before the motors can
    // restart.
    if (!_armed || !_interlock) {
        _spool_desired = DesiredSpoolState::SHUT_DOWN;
        _spool_state = SpoolState::SHUT_DOWN;
    }

    float up;
    float down;
    spool_rates(up, down);

    // A case that changes state and breaks early leaves the ratio and the ceiling as they were;
    // the new state's own steps begin with the next pass.
    switch (_spool_state) {
    case SpoolState::SHUT_DOWN:
        // With no thrust to give, every axis is reported as limited. The flying states clear the
        // flags instead, and the mixer raises those that apply.
        set_all_limits(true);
        if (_spool_desired != DesiredSpoolState::SHUT_DOWN && _disarm_safe_elapsed >= _safe_time.get()) {
            _spool_state = SpoolState::GROUND_IDLE;
            break;
        }
        _spin_up_ratio = 0.0f;
        _thrust_ceiling = 0.0f;
        _thrust_boost = false;
        _thrust_boost_ratio = 0.0f;
        break;

    case SpoolState::GROUND_IDLE:
        set_all_limits(true);
        spool_logic_ground_idle(up, down);
        break;

    case SpoolState::SPOOLING_UP:
        set_all_limits(false);
        if (_spool_desired != DesiredSpoolState::THROTTLE_UNLIMITED) {
            _spool_state = SpoolState::SPOOLING_DOWN;
            break;
        }
        _spin_up_ratio = 1.0f;
        _thrust_ceiling += up;
        // The ramp need only reach the throttle in use. With throttle 0.35 and steps of 0.005 that
        // takes about 70 passes; the ceiling then jumps to the current limit without changing the
        // thrust asked for.
        if (_thrust_ceiling >= fminf(get_throttle(), get_current_limit_max_throttle())) {
            _thrust_ceiling = get_current_limit_max_throttle();
            _spool_state = SpoolState::THROTTLE_UNLIMITED;
        } else if (_thrust_ceiling < 0.0f) {
            _thrust_ceiling = 0.0f;
        }
        _thrust_boost = false;
        _thrust_boost_ratio = fmaxf(_thrust_boost_ratio - up, 0.0f);
        break;

    case SpoolState::THROTTLE_UNLIMITED:
        set_all_limits(false);
        if (_spool_desired != DesiredSpoolState::THROTTLE_UNLIMITED) {
            _spool_state = SpoolState::SPOOLING_DOWN;
            break;
        }
        _spin_up_ratio = 1.0f;
        _thrust_ceiling = get_current_limit_max_throttle();
        // Boost fades in only while it is requested and the thrust is out of balance. It fades out
        // by the same step, so the mix never jumps.
        if (_thrust_boost && !_thrust_balanced) {
            _thrust_boost_ratio = fminf(_thrust_boost_ratio + up, 1.0f);
        } else {
            _thrust_boost_ratio = fmaxf(_thrust_boost_ratio - up, 0.0f);
        }
        break;

    case SpoolState::SPOOLING_DOWN:
        set_all_limits(false);
        if (_spool_desired == DesiredSpoolState::THROTTLE_UNLIMITED) {
            _spool_state = SpoolState::SPOOLING_UP;
            break;
        }
        _spin_up_ratio = 1.0f;
        _thrust_ceiling = fmaxf(_thrust_ceiling - down, 0.0f);
        // The current limit may have dropped below the ramp, so the lower of the two wins. The
        // limit is never below the smallest hover throttle, so a ceiling of 0 always gets to the
        // second test.
        if (_thrust_ceiling >= get_current_limit_max_throttle()) {
            _thrust_ceiling = get_current_limit_max_throttle();
        } else if (is_zero(_thrust_ceiling)) {
            _spool_state = SpoolState::GROUND_IDLE;
        }
        // Only the ratio fades here. The boost request itself stays set until ground idle or a new
        // spool-up clears it.
        _thrust_boost_ratio = fmaxf(_thrust_boost_ratio - down, 0.0f);
        break;
    }
}

// --- Battery current limit ---------------------------------------------------------------

float NV_MotorsMultiraviri::get_current_limit_max_throttle()
{
    // Not a plain getter: with the limit active, each call moves _throttle_limit one filter step.
    const NV_BattMonitor *battery = NV::battery();
    const uint8_t index = uint8_t(thr_lin.get_battery_index());
    float current = 0.0f;
    // Without a limit, a battery reading or a resistance to divide by, the throttle is unlimited
    // and the filter returns to 1. The null test must stay ahead of the calls on the battery.
    if (!is_positive(_batt_current_max.get()) || !_armed || battery == nullptr ||
        !battery->current_amps(current, index) || is_zero(battery->get_resistance(index))) {
        _throttle_limit = 1.0f;
        return 1.0f;
    }
    const float resistance = battery->get_resistance(index);
    const float voltage = battery->voltage(index);
    // The allowed current is also capped where the sagging voltage would reach BAT_VOLT_MIN. At 20
    // A, 15 V, a minimum of 14 V and 0.05 ohm, that is 20 + 1 / 0.05 = 40 A.
    const float current_max =
        fminf(_batt_current_max.get(), current + (voltage - thr_lin.batt_voltage_min.get()) / resistance);
    const float alpha = _dt / (_dt + _batt_current_time_constant.get());
    // A pack already below its lowest voltage by more than its sag allows no current at
    // all: fully limited, the limit falls as fast as for twice the allowed current.
    const float excess = is_positive(current_max) ? 1.0f - current / current_max : -1.0f;
    // Integrates the relative excess: 50 A against 40 A allowed gives -0.25, so the limit falls
    // slowly, and it recovers while the current is below the allowance.
    _throttle_limit = constrain_float(_throttle_limit + alpha * excess, THROTTLE_LIMIT_MIN, 1.0f);
    const float hover = get_throttle_hover();
    // Scales only the room above hover, so the limit can slow a climb but still leaves hover
    // throttle.
    return hover + (1.0f - hover) * _throttle_limit;
}

// --- Actuators ---------------------------------------------------------------------------

int16_t NV_MotorsMultiraviri::output_to_pwm(float actuator) const
{
    if (_spool_state == SpoolState::SHUT_DOWN) {
        // A pulse width of 0 is used only when disarmed with SAFE_DISARM set. An armed vehicle in
        // shut-down gets PWM_MIN.
        return (_disarm_disable_pwm.get() != 0 && !_armed) ? 0 : _pwm_min.get();
    }
    // An actuator value of 0.15 on a 1000..2000 range gives 1150.
    return int16_t(float(_pwm_min.get()) + float(_pwm_max.get() - _pwm_min.get()) * actuator);
}

void NV_MotorsMultiraviri::set_actuator_with_slew(float &actuator, float input) const
{
    // The bounds are measured from the previous actuator value, so the caller must keep that
    // variable from pass to pass. A slew time of zero leaves its side at the plain 0..1 bound.
    float upper = 1.0f;
    float lower = 0.0f;
    if (is_positive(_slew_up_time.get())) {
        // Times above 0.5 s act as 0.5 s. At _dt 0.0025 s the value can then rise by 0.005 in a
        // pass.
        upper = constrain_float(actuator + _dt / constrain_float(_slew_up_time.get(), 0.0f, SLEW_TIME_MAX), 0.0f, 1.0f);
    }
    if (is_positive(_slew_dn_time.get())) {
        lower = constrain_float(actuator - _dt / constrain_float(_slew_dn_time.get(), 0.0f, SLEW_TIME_MAX), 0.0f, 1.0f);
    }
    actuator = constrain_float(input, lower, upper);
}

float NV_MotorsMultiraviri::actuator_spin_up_to_ground_idle() const
{
    // A ratio of 1 gives SPIN_MIN; the ground idle ratio, SPIN_ARM / SPIN_MIN, gives SPIN_ARM.
    return constrain_float(_spin_up_ratio, 0.0f, 1.0f) * thr_lin.get_spin_min();
}

void NV_MotorsMultiraviri::output_motor_mask(float thrust, uint32_t mask, float rudder_dt)
{
    const int16_t pwm_min = _pwm_min.get();
    const int16_t pwm_range = int16_t(_pwm_max.get() - pwm_min);
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (!motor_enabled[i]) {
            continue;
        }
        if ((mask & (1U << i)) != 0 && _armed && _interlock) {
            // Drives the chosen motors directly, past the mixer and the spool states. The roll
            // factor makes the two sides differ: with factors of 0.5 and -0.5, a rudder_dt of 0.2
            // adds 0.05 on one side and takes 0.05 off the other. The slew step also keeps the sum
            // within 0..1.
            set_actuator_with_slew(_actuator[i], thrust + get_roll_factor(i) * rudder_dt * 0.5f);
            rc_write(i, uint16_t(float(pwm_min) + float(pwm_range) * _actuator[i]));
        } else {
            // Enabled motors outside the mask still get the minimum pulse in each call, as do all
            // enabled motors while disarmed or without interlock.
            rc_write(i, uint16_t(pwm_min));
        }
    }
}

// --- Settings the vehicle drives ---------------------------------------------------------

void NV_MotorsMultiraviri::update_throttle_range()
{
    const uint32_t mask = get_motor_mask();
    // One digital output in the mask, or the range type, is enough to fix the pulse range for all
    // motors. The scaling is passed on afterwards so that it matches the final values.
    if (SRV_Channels::have_digital_outputs(mask) || _pwm_type.get() == PWM_TYPE_PWM_RANGE) {
        _pwm_min.set_and_default(DIGITAL_PWM_MIN);
        _pwm_max.set_and_default(DIGITAL_PWM_MAX);
    }
    hal.rcout->set_esc_scaling(uint16_t(_pwm_min.get()), uint16_t(_pwm_max.get()));
}

void NV_MotorsMultiraviri::update_throttle_hover(float dt)
{
    if (_throttle_hover_learn.get() == 0) {
        return;
    }
    const float hover = _throttle_hover.get();
    // A slow low-pass towards the current throttle: at dt 0.01 s, a throttle 0.1 above the stored
    // hover raises it by about 0.0001. Nothing here tests for a hover, so the caller must call it
    // only in steady flight.
    _throttle_hover.set(
        constrain_float(hover + (dt / (dt + HOVER_LEARN_TC)) * (get_throttle() - hover), THROTTLE_HOVER_MIN,
                        THROTTLE_HOVER_MAX));
}

void NV_MotorsMultiraviri::save_params_on_disarm()
{
    // With a setting of 1 the learnt value is used but not saved here.
    if (_throttle_hover_learn.get() == HOVER_LEARN_AND_SAVE) {
        _throttle_hover.set_and_save(_throttle_hover.get());
    }
}

void NV_MotorsMultiraviri::set_throttle_passthrough_for_esc_calibration(float throttle)
{
    // Works only while armed. The throttle goes straight to the pulse range, without spool state,
    // slew limit or thrust curve.
    if (!_armed) {
        return;
    }
    const uint16_t pwm =
        uint16_t(float(_pwm_min.get()) + float(_pwm_max.get() - _pwm_min.get()) * constrain_float(throttle, 0.0f, 1.0f));
    for (uint8_t i = 0; i < MAX_NUM_MOTORS; i++) {
        if (motor_enabled[i]) {
            rc_write(i, pwm);
        }
    }
    SRV_Channels::set_output_pwm(F::k_throttleRight, pwm);
    SRV_Channels::set_output_pwm(F::k_throttleLeft, pwm);
}

void NV_MotorsMultiraviri::convert_pwm_min_max_param(int16_t radio_min, int16_t radio_max)
{
    // If either limit has been configured, neither is converted, so an old value is never paired
    // with a new one.
    if (_pwm_min.configured() || _pwm_max.configured()) {
        return;
    }
    _pwm_min.set_and_save(radio_min);
    _pwm_max.set_and_save(radio_max);
}

// --- Auxiliary outputs and log -----------------------------------------------------------

void NV_MotorsMultiraviri::output_boost_throttle()
{
    float boost = 0.0f;
    if (_boost_scale.get() > 0.0f) {
        boost = constrain_float(get_throttle() * _boost_scale.get(), 0.0f, 1.0f) * BOOST_RANGE;
    }
    // Written even when the scale is off, so the output falls to 0 and does not hold its last
    // value. With a scale of 1.5, half throttle gives 750.
    SRV_Channels::set_output_scaled(F::k_boost_throttle, boost);
}

void NV_MotorsMultiraviri::output_rpyt()
{
    // Passes the demands on as they came in, before mixing: a roll of 0.5 gives 2250, and half
    // throttle gives 500.
    SRV_Channels::set_output_scaled(FUNCTION_ROLL_OUT, _roll_in_ff * RPYT_ANGLE);
    SRV_Channels::set_output_scaled(FUNCTION_PITCH_OUT, _pitch_in_ff * RPYT_ANGLE);
    SRV_Channels::set_output_scaled(FUNCTION_YAW_OUT, _yaw_in_ff * RPYT_ANGLE);
    SRV_Channels::set_output_scaled(FUNCTION_THROTTLE_OUT, get_throttle() * RPYT_THROTTLE_RANGE);
}

void NV_MotorsMultiraviri::Log_Write()
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // The initialisers follow the field order of log_MotBatt, so a change there must be repeated
    // here. The last byte packs two flags: 1 for boost requested, 2 for balanced thrust, 3 for
    // both.
    const log_MotBatt pkt{
        LOG_PACKET_HEADER_INIT(LOG_MOTBATT_MSG),
        NV_HAL::micros64(),
        thr_lin.get_lift_max(),
        thr_lin.get_battery_voltage_ratio(),
        _throttle_limit,
        _throttle_avg_max,
        _throttle_out,
        uint8_t((_thrust_boost ? 1U : 0U) | (_thrust_balanced ? 2U : 0U)),
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}
