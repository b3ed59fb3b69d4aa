#include "vehicle/mode_drift.h"

#include <math.h>

#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// The yaw rate falls with forward speed: at this speed (cm/s) to its floor, from this.
constexpr float YAW_SPEED_LIMIT_CMS = 2000.0f;
constexpr float YAW_SPEED_SCALE_CMS = 5000.0f;
// Speeds above this (cm/s) lean no harder.
constexpr float SPEED_LIMIT_CMS = 560.0f;
// Lean (cd) per cm/s of sideways speed.
constexpr float SPEED_GAIN = 8.0f;
constexpr float LEAN_MAX_CD = 4500.0f;
// The brake builds up by this per pass to its maximum.
constexpr float BRAKE_RATE = 0.03f;
constexpr float BRAKE_MAX = 8.0f;
// The throttle assist works between these throttles, by this gain (per cm/s), up to this.
constexpr float ASSIST_THROTTLE_LOW = 0.213f;
constexpr float ASSIST_THROTTLE_HIGH = 0.787f;
constexpr float ASSIST_GAIN = -0.0018f;
constexpr float ASSIST_MAX = 0.3f;

}  // namespace

void ModeDrift::run()
{
    const float angle_max = float(raviri.aparm.angle_max.get());
    float target_roll;
    float target_pitch;
    get_pilot_desired_lean_angles(target_roll, target_pitch, angle_max, angle_max);

    const Vector3f &vel = inertial_nav.get_velocity_neu_cms();
    const float c = ahrs.cos_yaw();
    const float s = ahrs.sin_yaw();
    float forward = vel.x * c + vel.y * s;
    float sideways = vel.y * c - vel.x * s;

    const float yaw_scale = 1.0f - fminf(fabsf(forward), YAW_SPEED_LIMIT_CMS) / YAW_SPEED_SCALE_CMS;
    const float target_yaw_rate = yaw_scale * target_roll * g2.command_model_acro_y.get_rate() / 45.0f;

    forward = constrain_float(forward, -SPEED_LIMIT_CMS, SPEED_LIMIT_CMS);
    sideways = constrain_float(sideways, -SPEED_LIMIT_CMS, SPEED_LIMIT_CMS);

    // The yaw stick asks for sideways motion; the vehicle leans against the rest.
    roll_input = roll_input * 0.96f + float(raviri.channel_yaw->get_control_in()) * 0.04f;
    target_roll = constrain_float((sideways - roll_input / SPEED_GAIN) * -SPEED_GAIN, -LEAN_MAX_CD, LEAN_MAX_CD);

    if (is_zero(target_pitch)) {
        braker = fminf(braker + BRAKE_RATE, BRAKE_MAX);
        target_pitch = braker * forward;
    } else {
        braker = 0.0f;
    }

    manual_spool_state(false, false);
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(target_roll, target_pitch, target_yaw_rate);
    attitude_control->set_throttle_out(get_throttle_assist(vel.z, get_pilot_desired_throttle()), true,
                                       g.throttle_filt.get());
}

float ModeDrift::get_throttle_assist(float vel_z_cms, float pilot_throttle)
{
    float assist = 0.0f;
    if (pilot_throttle > ASSIST_THROTTLE_LOW && pilot_throttle < ASSIST_THROTTLE_HIGH) {
        assist = constrain_float(1.2f - fabsf(pilot_throttle - 0.5f) / 0.24f, 0.0f, 1.0f) * ASSIST_GAIN * vel_z_cms;
        assist = constrain_float(assist, -ASSIST_MAX, ASSIST_MAX);
    }
    return constrain_float(pilot_throttle + assist, 0.0f, 1.0f);
}
