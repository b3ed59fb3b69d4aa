/*
 * Turns the pilot's sticks into lean angles, a yaw rate and a throttle on each pass, and hands
 * them straight to the attitude controller without any position or height control.
 */
#include "vehicle/mode_stabilize.h"

#include "vehicle/raviri.h"

void ModeStabilize::run()
{
    update_simple_mode();
    const float angle_max = float(raviri.aparm.angle_max.get());
    float target_roll;
    float target_pitch;
    get_pilot_desired_lean_angles(target_roll, target_pitch, angle_max, angle_max);
    const float target_yaw_rate = get_pilot_desired_yaw_rate(raviri.channel_yaw->norm_input_dz());

    float throttle = get_pilot_desired_throttle();
    // The pilot's throttle is dropped whenever the spool handling returns true.
    if (manual_spool_state(false, true)) {
        throttle = 0.0f;
    }
    attitude_control->input_euler_angle_roll_pitch_euler_rate_yaw(target_roll, target_pitch, target_yaw_rate);
    attitude_control->set_throttle_out(throttle, true, g.throttle_filt.get());
}
