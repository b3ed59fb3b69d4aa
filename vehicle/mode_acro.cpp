/*
 * Turns stick positions into body rate targets and passes them, with the throttle, to the attitude
 * controller. The run pass reads the sticks and has get_pilot_desired_angle_rates shape them; with
 * the trainer on, that method mixes in a levelling rate worked out from the attitude target. Entry
 * and exit also switch the vehicle's air mode when its option bit is set, and a flag raised by
 * air_mode_aux_changed decides whether exit undoes that.
 */
#include "vehicle/mode_acro.h"

#include <math.h>

#include "control/shaping/control_shaping.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The trainer levels up to this lean (cd) and its angle limit pulls back with the acro
// rate over this.
constexpr float LEVEL_MAX_ANGLE_CD = 3000.0f;
constexpr float LEVEL_MAX_OVERSHOOT = 1000.0f;

// The trainer's pull back inside +-angle_max for one axis (cd/s).
float angle_limit_rate(float angle_cd, float angle_max_cd, float p, float accel_max, float dt)
{
    // Past a limit the error has the opposite sign to the lean, so the rate points back inside:
    // 5000 cd against a limit of 4500 gives an error of -500 and a negative rate.
    if (angle_cd > angle_max_cd) {
        return sqrt_controller(angle_max_cd - angle_cd, p, accel_max, dt);
    }
    if (angle_cd < -angle_max_cd) {
        return sqrt_controller(-angle_max_cd - angle_cd, p, accel_max, dt);
    }
    return 0.0f;
}

// Levelling added to a request without reversing the rate through inverted flight.
float mix_levelling(float request, float level)
{
    // The size of the result is held to the difference of the two sizes. With a centred stick the
    // levelling passes whole; a request of 500 with a level of -800 gives -300; 3000 with 1000 is
    // cut from 4000 to 2000.
    const float limit = fabsf(fabsf(request) - fabsf(level));
    return constrain_float(request + level, -limit, limit);
}

}  // namespace

bool ModeAcro::option_set(int8_t option) const
{
    return (g2.acro_options.get() & option) != 0;
}

float ModeAcro::throttle_hover() const
{
    // Zero or a negative parameter counts as not set.
    if (g2.acro_thr_mid.get() > 0.0f) {
        return g2.acro_thr_mid.get();
    }
    return Mode::throttle_hover();
}

bool ModeAcro::init(bool ignore_checks)
{
    (void)ignore_checks;
    if (option_set(OPTION_AIR_MODE)) {
        // Cleared on entry so that a switch move noted earlier does not count at the next exit.
        air_mode_switch_changed = false;
        raviri.air_mode = AirMode::ENABLED;
    }
    return true;
}

void ModeAcro::exit()
{
    // Air mode is turned off only if the option is still set and the switch was not moved; the
    // flag is cleared in either case.
    if (!air_mode_switch_changed && option_set(OPTION_AIR_MODE)) {
        raviri.air_mode = AirMode::DISABLED;
    }
    air_mode_switch_changed = false;
}

void ModeAcro::run()
{
    float target_roll;
    float target_pitch;
    float target_yaw;
    get_pilot_desired_angle_rates(raviri.channel_roll->norm_input_dz(), raviri.channel_pitch->norm_input_dz(),
                                  raviri.channel_yaw->norm_input_dz(), target_roll, target_pitch, target_yaw);
    float throttle = get_pilot_desired_throttle();
    if (manual_spool_state(true, true)) {
        throttle = 0.0f;
    }
    if (option_set(OPTION_RATE_LOOP_ONLY)) {
        attitude_control->input_rate_bf_roll_pitch_yaw_2(target_roll, target_pitch, target_yaw);
    } else {
        attitude_control->input_rate_bf_roll_pitch_yaw(target_roll, target_pitch, target_yaw);
    }
    attitude_control->set_throttle_out(throttle, false, g.throttle_filt.get());
}

void ModeAcro::get_pilot_desired_angle_rates(float roll_in, float pitch_in, float yaw_in, float &roll_out,
                                             float &pitch_out, float &yaw_out)
{
    // A diagonal stick asks for no more than a full single stick.
    const float length = sqrtf(roll_in * roll_in + pitch_in * pitch_in);
    // Scaling both axes keeps the stick's direction: (1, 1) has length 1.41 and becomes about
    // (0.71, 0.71).
    if (length > 1.0f) {
        roll_in /= length;
        pitch_in /= length;
    }
    const SK_CommandModel &rp = g2.command_model_acro_rp;
    const SK_CommandModel &y = g2.command_model_acro_y;
    Vector3f request(rp.get_rate() * 100.0f * input_expo(roll_in, rp.get_expo()),
                     rp.get_rate() * 100.0f * input_expo(pitch_in, rp.get_expo()),
                     y.get_rate() * 100.0f * input_expo(yaw_in, y.get_expo()));
    // Any value other than OFF and LIMITED takes the levelling path below.
    const Trainer trainer = Trainer(g.acro_trainer.get());
    if (trainer != Trainer::OFF) {
        const Vector3f target_cd = attitude_control->get_att_target_euler_cd();
        // Wrapping to +-18000 makes the levelling take the short way: 35000 becomes -1000.
        const float roll_angle = wrap_180_cd(target_cd.x);
        const float pitch_angle = wrap_180_cd(target_cd.y);
        // An earth-frame rate against the lean, in proportion up to the cap: with a balance of 1,
        // a roll of 4500 cd gives -3000 cd/s.
        Vector3f level_ef(-constrain_float(roll_angle, -LEVEL_MAX_ANGLE_CD, LEVEL_MAX_ANGLE_CD) *
                              g.acro_balance_roll.get(),
                          -constrain_float(pitch_angle, -LEVEL_MAX_ANGLE_CD, LEVEL_MAX_ANGLE_CD) *
                              g.acro_balance_pitch.get(),
                          0.0f);
        if (trainer == Trainer::LIMITED) {
            const float angle_max = float(raviri.aparm.angle_max.get());
            // The gain reaches the full acro rate at 1000 cd beyond the limit: a rate of 200 deg/s
            // gives 20000 / 1000 = 20 per second.
            const float p = rp.get_rate() * 100.0f / LEVEL_MAX_OVERSHOOT;
            const float dt = raviri.loop_dt();
            level_ef.x += angle_limit_rate(roll_angle, angle_max, p, attitude_control->get_accel_roll_max_cdss(), dt);
            level_ef.y +=
                angle_limit_rate(pitch_angle, angle_max, p, attitude_control->get_accel_pitch_max_cdss(), dt);
        }
        Vector3f level_bf =
            SK_AttitudeControl::euler_rate_to_ang_vel(attitude_control->get_att_target_euler_rad(), level_ef);
        if (trainer == Trainer::LIMITED) {
            // Added in full whatever the stick does, so the pull back at the angle limit still
            // works against a held stick.
            request += level_bf;
        } else {
            // The furthest stick, yaw included, fades the levelling: 0.25 leaves three quarters of
            // it and full stick none. The cosine fades it further as the nose nears vertical.
            const float stick = fmaxf(fmaxf(fabsf(roll_in), fabsf(pitch_in)), fabsf(yaw_in));
            level_bf *= constrain_float(1.0f - stick, 0.0f, 1.0f) * ahrs.cos_pitch();
            request = Vector3f(mix_levelling(request.x, level_bf.x), mix_levelling(request.y, level_bf.y),
                               mix_levelling(request.z, level_bf.z));
        }
    }
    roll_out = request.x;
    pitch_out = request.y;
    yaw_out = request.z;
}
