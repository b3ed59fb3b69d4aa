/*
 * Turns each accepted LANDING_TARGET message into a line of sight stamped with the caller's time,
 * which the getters serve until update() expires it.
 */
#include "control/precland/precland_companion.h"

#include <math.h>

#include "board/hal/gcs_text.h"
#include "board/hal/system.h"

namespace {

// The only frame a target position may be given in: body, forward-right-down.
constexpr uint8_t FRAME_BODY_FRD = 12;

}  // namespace

void SK_PrecLand_Companion::init()
{
    _state.healthy = true;
}

void SK_PrecLand_Companion::update()
{
    // An expired sight stays expired until handle_msg() stores another, and unsigned subtraction
    // keeps the age right when millis() wraps.
    _have_los_meas = _have_los_meas && NV_HAL::millis() - _los_meas_time_ms <= MEASUREMENT_TIMEOUT_MS;
}

bool SK_PrecLand_Companion::get_los_body(Vector3f &dir_body)
{
    if (!_have_los_meas) {
        return false;
    }
    dir_body = _los_meas_body;
    return true;
}

void SK_PrecLand_Companion::handle_msg(const mavlink_landing_target_t &packet, uint32_t timestamp_ms)
{
    _distance_to_target = packet.distance;
    if (packet.position_valid == 1) {
        if (packet.frame != FRAME_BODY_FRD) {
            if (!_wrong_frame_msg_sent) {
                _wrong_frame_msg_sent = true;
                NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Plnd: Frame not supported ");
            }
            return;
        }
        // The distance is the divisor below; a message without a positive one leaves the previous
        // sight and its time in force.
        if (_distance_to_target <= 0.0f) {
            return;
        }
        _los_meas_body = Vector3f(packet.x, packet.y, packet.z) / _distance_to_target;
    } else {
        // With angle_x 0.1 rad and angle_y 0 this gives (0, 0.0998, 0.995), slightly right of
        // straight down.
        _los_meas_body = Vector3f(-tanf(packet.angle_y), tanf(packet.angle_x), 1.0f).normalized();
    }
    _los_meas_time_ms = timestamp_ms;
    _have_los_meas = true;
}
