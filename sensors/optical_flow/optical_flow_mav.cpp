#include "sensors/optical_flow/optical_flow_mav.h"

#include "board/hal/system.h"

void NV_OpticalFlow_MAV::handle_msg(const mavlink_message_t &msg)
{
    if (msg.msgid != MAVLINK_MSG_ID_OPTICAL_FLOW) {
        return;
    }
    mavlink_optical_flow_t packet;
    mavlink_msg_optical_flow_decode(&msg, &packet);
    if (_count == UINT16_MAX) {
        return;
    }
    _sum_x += packet.flow_x;
    _sum_y += packet.flow_y;
    _sum_quality += packet.quality;
    _count++;
    _latest_us = NV_HAL::micros64();
}

void NV_OpticalFlow_MAV::update()
{
    _gyro.add();
    if (_count == 0) {
        return;
    }
    const float count = float(_count);
    NV_OpticalFlow::OpticalFlow_state state = {};
    state.surface_quality = uint8_t(_sum_quality / _count);
    const float dt = float(_latest_us - _prev_latest_us) * 1.0e-6f;
    _prev_latest_us = _latest_us;
    if (dt > 0.0f && dt < MAX_DT_S) {
        // The pixel counts are multiplied by the interval, not divided by it: peers that
        // send this message tune their output to that, so it is kept as it is.
        state.flowRate = scaled_flow(float(_sum_x) / count, float(_sum_y) / count, dt);
        _applyYaw(state.flowRate);
        state.bodyRate = _gyro.average();
    }
    _update_frontend(state);
    _sum_x = 0;
    _sum_y = 0;
    _sum_quality = 0;
    _count = 0;
    _gyro.clear();
}
