// The pilot's input: the four control channels, the radio failsafe, the zero-throttle
// flag, the pass-through to the motors, simple mode's rotation of the sticks, and trim.
#include <math.h>

#include "board/hal/system.h"
#include "core/math/math_util.h"
#include "vehicle/raviri.h"

namespace {

// Roll, pitch and yaw run over +-4500, the throttle over 0..1000.
constexpr uint16_t ROLL_PITCH_YAW_INPUT_MAX = 4500;
constexpr uint16_t THROTTLE_INPUT_MAX = 1000;
// Default dead zones of the control channels.
constexpr int16_t DEAD_ZONE_ROLL_PITCH_YAW = 20;
constexpr int16_t DEAD_ZONE_THROTTLE = 30;
// Channel 6 carries the tuning knob: no dead zone.
constexpr uint8_t TUNING_CHANNEL = 6;

// The radio failsafe starts after this many frames below FS_THR_VALUE in a row.
constexpr uint8_t FAILSAFE_RADIO_COUNT = 3;
// A receiver is silent after RC_FS_TIMEOUT, never taken below this (ms).
constexpr uint32_t MIN_RADIO_TIMEOUT_MS = 100;
// The throttle counts as zero once it has been this long at zero (ms).
constexpr uint32_t THROTTLE_ZERO_DEBOUNCE_MS = 400;

// The error record of a silent receiver.
constexpr uint8_t ERROR_SUBSYSTEM_RADIO = 2;
constexpr uint8_t ERROR_CODE_RADIO_LATE_FRAME = 2;

// Auto trim moves the trim by the stick's centidegrees over this per step.
constexpr float AUTO_TRIM_DIVISOR = 4000.0f;

// The channel numbered `number` (1-based), else the one numbered `fallback`: a channel
// map outside 1..16 must not leave a control without its channel.
RC_Channel *mapped_channel(uint8_t number, uint8_t fallback)
{
    RC_Channel *c = rc().channel(uint8_t(number - 1));
    return c != nullptr ? c : rc().channel(uint8_t(fallback - 1));
}

}  // namespace

void Raviri::init_rc_in()
{
    channel_roll = mapped_channel(rcmap.roll(), 1);
    channel_pitch = mapped_channel(rcmap.pitch(), 2);
    channel_throttle = mapped_channel(rcmap.throttle(), 3);
    channel_yaw = mapped_channel(rcmap.yaw(), 4);
    channel_roll->set_angle(ROLL_PITCH_YAW_INPUT_MAX);
    channel_pitch->set_angle(ROLL_PITCH_YAW_INPUT_MAX);
    channel_yaw->set_angle(ROLL_PITCH_YAW_INPUT_MAX);
    channel_throttle->set_range(THROTTLE_INPUT_MAX);
    default_dead_zones();
    ap.throttle_zero = true;
}

void Raviri::default_dead_zones()
{
    channel_roll->set_default_dead_zone(DEAD_ZONE_ROLL_PITCH_YAW);
    channel_pitch->set_default_dead_zone(DEAD_ZONE_ROLL_PITCH_YAW);
    channel_throttle->set_default_dead_zone(DEAD_ZONE_THROTTLE);
    channel_yaw->set_default_dead_zone(DEAD_ZONE_ROLL_PITCH_YAW);
    rc().channel(TUNING_CHANNEL - 1)->set_default_dead_zone(0);
}

void Raviri::read_radio()
{
    const uint32_t now_ms = NV_HAL::millis();
    if (rc().read_input()) {
        ap.radio_frame_pending = true;
        set_throttle_and_failsafe(channel_throttle->get_radio_in());
        set_throttle_zero_flag(channel_throttle->get_control_in());
        ap.receiver_seen = true;
        radio_passthrough_to_motors();
        const float dt = float(now_ms - last_radio_update_ms) * 0.001f;
        pilot_throttle_filter.apply(float(channel_throttle->get_control_in()), dt);
        last_radio_update_ms = now_ms;
        return;
    }
    if (failsafe.radio) {
        return;
    }
    const uint32_t timeout_ms = rc().fs_timeout_ms() > MIN_RADIO_TIMEOUT_MS ? rc().fs_timeout_ms()
                                                                             : MIN_RADIO_TIMEOUT_MS;
    if (now_ms - last_radio_update_ms < timeout_ms || g.failsafe_throttle.get() == 0) {
        return;
    }
    if (!ap.receiver_seen && !motors->armed()) {
        return;
    }
    logger.Write_Error(ERROR_SUBSYSTEM_RADIO, ERROR_CODE_RADIO_LATE_FRAME);
    set_failsafe_radio(true);
}

void Raviri::set_throttle_and_failsafe(uint16_t throttle_pwm)
{
    if (g.failsafe_throttle.get() == 0) {
        return;
    }
    if (throttle_pwm < uint16_t(g.failsafe_throttle_value.get())) {
        if (failsafe.radio || (!ap.receiver_seen && !motors->armed())) {
            return;
        }
        failsafe_radio_counter++;
        if (failsafe_radio_counter >= FAILSAFE_RADIO_COUNT) {
            failsafe_radio_counter = FAILSAFE_RADIO_COUNT;
            set_failsafe_radio(true);
        }
        return;
    }
    if (failsafe_radio_counter > 0) {
        failsafe_radio_counter--;
    }
    if (failsafe_radio_counter == 0 && failsafe.radio) {
        set_failsafe_radio(false);
    }
}

void Raviri::set_throttle_zero_flag(int16_t throttle_control)
{
    const uint32_t now_ms = NV_HAL::millis();
    const bool throttle_up = ap.using_interlock
                                 ? motors->get_interlock()
                                 : throttle_control > 0 && !SRV_Channels::get_emergency_stop();
    if (throttle_up || ap.armed_by_airmode_switch || air_mode == AirMode::ENABLED) {
        last_nonzero_throttle_ms = now_ms;
        ap.throttle_zero = false;
    } else if (now_ms - last_nonzero_throttle_ms > THROTTLE_ZERO_DEBOUNCE_MS) {
        ap.throttle_zero = true;
    }
}

void Raviri::radio_passthrough_to_motors()
{
    motors->set_radio_passthrough(channel_roll->norm_input(), channel_pitch->norm_input(),
                                  float(channel_throttle->get_control_in_zero_dz()) * 0.001f,
                                  channel_yaw->norm_input());
}

void Raviri::update_simple_mode()
{
    if (simple_mode == 0 || !ap.radio_frame_pending) {
        return;
    }
    ap.radio_frame_pending = false;
    const float roll = float(channel_roll->get_control_in());
    const float pitch = float(channel_pitch->get_control_in());
    const float c = simple_mode == 1 ? simple_cos_yaw : super_simple_cos_yaw;
    const float s = simple_mode == 1 ? simple_sin_yaw : super_simple_sin_yaw;
    // Into the frame of the stored heading, then back into the body frame at today's yaw.
    const float rollx = roll * c - pitch * s;
    const float pitchx = roll * s + pitch * c;
    channel_roll->set_control_in(int16_t(rollx * ahrs.cos_yaw() + pitchx * ahrs.sin_yaw()));
    channel_pitch->set_control_in(int16_t(-rollx * ahrs.sin_yaw() + pitchx * ahrs.cos_yaw()));
}

void Raviri::save_trim()
{
    const float roll_trim = radians(float(channel_roll->get_control_in()) * 0.01f);
    const float pitch_trim = radians(float(channel_pitch->get_control_in()) * 0.01f);
    ahrs.add_trim(roll_trim, pitch_trim);
    logger.Write_Event(uint8_t(LogEvent::SAVE_TRIM));
    _gcs.send_text(MAV_SEVERITY_INFO, "Trim saved");
}

void Raviri::auto_trim()
{
    if (auto_trim_counter == 0) {
        return;
    }
    if (flightmode != &mode_stabilize || !motors->armed()) {
        auto_trim_cancel();
        return;
    }
    NV_Notify::flags.trim_in_progress = true;
    if (ap.land_complete) {
        // Before the first flight it waits on the ground; a landing ends it.
        if (auto_trim_started) {
            auto_trim_cancel();
        }
        return;
    }
    auto_trim_started = true;
    auto_trim_counter--;
    const float roll_trim = radians(float(channel_roll->get_control_in()) / AUTO_TRIM_DIVISOR);
    const float pitch_trim = radians(float(channel_pitch->get_control_in()) / AUTO_TRIM_DIVISOR);
    ahrs.add_trim(roll_trim, pitch_trim, auto_trim_counter == 0);
    if (auto_trim_counter == 0) {
        NV_Notify::flags.trim_in_progress = false;
        _gcs.send_text(MAV_SEVERITY_INFO, "AutoTrim: Trims saved");
    }
}

void Raviri::auto_trim_cancel()
{
    auto_trim_counter = 0;
    NV_Notify::flags.trim_in_progress = false;
    _gcs.send_text(MAV_SEVERITY_INFO, "AutoTrim cancelled");
}
