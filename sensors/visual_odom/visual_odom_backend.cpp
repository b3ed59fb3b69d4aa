/*
 * Holds what the backends share: the health timeout, the tracking of position resets, the error
 * limits, the log records and the whole path of body-frame increments. An increment message is
 * decoded, turned by the mounting orientation, handed to the estimator and then logged. Poses and
 * speeds are handled by the derived backends, which call the helpers here and must set the update
 * time and flag themselves, or they count as unhealthy.
 */
#include "sensors/visual_odom/visual_odom_backend.h"

#include "board/hal/system.h"
#include "core/logger/logger.h"
#include "core/math/math_util.h"
#include "sensors/visual_odom/visual_odom_log_structure.h"

namespace {

// Metres.
constexpr float POS_ERR_MAX = 100.0f;
// Radians, about 86 degrees.
constexpr float ANG_ERR_MAX = 1.5f;

}  // namespace

bool NV_VisualOdom_Backend::healthy() const
{
    // The flag is needed because the time starts at 0: without it a backend with no data would
    // look healthy for the first 300 ms after boot. The unsigned difference also survives the wrap
    // of the millisecond clock.
    return _updated && NV_HAL::millis() - _last_update_ms < NV_VisualOdom::HEALTH_TIMEOUT_MS;
}

uint32_t NV_VisualOdom_Backend::get_reset_timestamp_ms(uint8_t reset_counter)
{
    // The stored counter starts at 0, so a sensor whose first counter is 0 reports no reset and
    // the time stays 0, while any other first value counts as a reset now.
    if (reset_counter != _last_reset_counter) {
        _last_reset_counter = reset_counter;
        _reset_timestamp_ms = NV_HAL::millis();
    }
    return _reset_timestamp_ms;
}

float NV_VisualOdom_Backend::pos_error(float posErr) const
{
    // With the noise parameter at 0.2, a claimed error of 0.05 m becomes 0.2 and one of 500 m
    // becomes 100.
    return constrain_float(posErr, _frontend.get_pos_noise(), POS_ERR_MAX);
}

float NV_VisualOdom_Backend::ang_error(float angErr) const
{
    return constrain_float(angErr, _frontend.get_yaw_noise(), ANG_ERR_MAX);
}

void NV_VisualOdom_Backend::handle_vision_position_delta_msg(const mavlink_message_t &msg)
{
    mavlink_vision_position_delta_t packet;
    mavlink_msg_vision_position_delta_decode(&msg, &packet);
    Vector3f angle_delta(packet.angle_delta[0], packet.angle_delta[1], packet.angle_delta[2]);
    Vector3f position_delta(packet.position_delta[0], packet.position_delta[1], packet.position_delta[2]);
    // Both increments come in the sensor's axes and need the same turn to reach the body frame.
    angle_delta.rotate(_frontend.get_orientation());
    position_delta.rotate(_frontend.get_orientation());
    const uint32_t now_ms = NV_HAL::millis();
    // Increments alone keep the backend healthy; their confidence is passed on, not tested here.
    _last_update_ms = now_ms;
    _updated = true;
    const float time_delta_s = float(packet.time_delta_usec) * 1.0e-6f;
    NV_VisualOdom::links().writeBodyFrameOdom(packet.confidence, position_delta, angle_delta, time_delta_s, now_ms,
                                              _frontend.get_delay_ms(), _frontend.get_pos_offset());
    NV_Logger *logger = NV::logger();
    // Logging comes last, so a missing logger costs the record but not the estimator's data.
    if (logger == nullptr) {
        return;
    }
    const log_VisualOdom pkt{
        LOG_PACKET_HEADER_INIT(LOG_VISUALODOM_MSG),
        NV_HAL::micros64(),
        time_delta_s,
        angle_delta.x,
        angle_delta.y,
        angle_delta.z,
        position_delta.x,
        position_delta.y,
        position_delta.z,
        packet.confidence,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_VisualOdom_Backend::Write_VisualPosition(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &pos,
                                                 const Quaternion &attitude, float pos_err, float ang_err,
                                                 uint8_t reset_counter, bool ignored, int8_t quality) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    float roll, pitch, yaw;
    attitude.to_euler(roll, pitch, yaw);
    // The initialisers are positional and must keep the order of the record's fields. Yaw is
    // logged from 0 to 360: -90 degrees appears as 270.
    const log_VisualPosition pkt{
        LOG_PACKET_HEADER_INIT(LOG_VISUALPOS_MSG),
        NV_HAL::micros64(),
        remote_time_us,
        time_ms,
        pos.x,
        pos.y,
        pos.z,
        degrees(roll),
        degrees(pitch),
        wrap_360(degrees(yaw)),
        pos_err,
        ang_err,
        reset_counter,
        uint8_t(ignored),
        quality,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}

void NV_VisualOdom_Backend::Write_VisualVelocity(uint64_t remote_time_us, uint32_t time_ms, const Vector3f &vel,
                                                 uint8_t reset_counter, bool ignored, int8_t quality) const
{
    NV_Logger *logger = NV::logger();
    if (logger == nullptr) {
        return;
    }
    // The error logged is the velocity noise parameter, since speed estimates arrive here without
    // an error of their own.
    const log_VisualVelocity pkt{
        LOG_PACKET_HEADER_INIT(LOG_VISUALVEL_MSG),
        NV_HAL::micros64(),
        remote_time_us,
        time_ms,
        vel.x,
        vel.y,
        vel.z,
        _frontend.get_vel_noise(),
        reset_counter,
        uint8_t(ignored),
        quality,
    };
    logger->WriteBlock(&pkt, sizeof(pkt));
}
