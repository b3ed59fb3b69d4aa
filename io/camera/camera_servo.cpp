/*
 * Drives the camera's servo outputs as timed pulses. trigger_pic and configure write the on pulse
 * and load a countdown; update runs the trigger and ISO countdowns separately and writes the off
 * pulse once each is spent. Aperture, shutter speed and shooting mode have no countdown, so their
 * outputs are not reset here.
 */
#include "io/camera/camera_servo.h"

#include "core/math/math_util.h"
#include "io/srv_channel/srv_channels.h"

namespace {

uint16_t constrain_pulse(float value)
{
    // Converting a float outside the range of uint16_t is undefined, so the value is limited
    // first.
    return uint16_t(constrain_float(value, 0.0f, 65535.0f));
}

}  // namespace

void NV_Camera_Servo::update()
{
    if (trigger_counter > 0) {
        trigger_counter--;
    } else {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_trigger, uint16_t(_params.servo_off_pwm.get()));
    }
    if (iso_counter > 0) {
        iso_counter--;
    } else {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_iso, uint16_t(_params.servo_off_pwm.get()));
    }
    NV_Camera_Backend::update();
}

bool NV_Camera_Servo::trigger_pic()
{
    if (trigger_counter > 0) {
        return false;
    }
    SRV_Channels::set_output_pwm(SRV_Channel::k_cam_trigger, uint16_t(_params.servo_on_pwm.get()));
    trigger_counter = duration_in_updates();
    return true;
}

void NV_Camera_Servo::configure(float shooting_mode, float shutter_speed, float aperture, float ISO, int32_t,
                                int32_t, float)
{
    // Only the sign of ISO matters: a positive value sends the on pulse, and a repeat restarts its
    // countdown.
    if (ISO > 0.0f) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_iso, uint16_t(_params.servo_on_pwm.get()));
        iso_counter = duration_in_updates();
    }
    // The other settings are the pulse widths themselves.
    if (aperture > 0.0f) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_aperture, constrain_pulse(aperture));
    }
    if (shutter_speed > 0.0f) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_shutter_speed, constrain_pulse(shutter_speed));
    }
    if (shooting_mode > 0.0f) {
        SRV_Channels::set_output_pwm(SRV_Channel::k_cam_focus, constrain_pulse(shooting_mode));
    }
}
