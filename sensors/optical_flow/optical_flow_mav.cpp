#include "sensors/optical_flow/optical_flow_mav.h"

#include "board/hal/system.h"

void NV_OpticalFlow_MAV::handle_msg(const mavlink_message_t &msg)
{
    if (msg.msgid != MAVLINK_MSG_ID_OPTICAL_FLOW) {
        return;
    }
    mavlink_optical_flow_t packet;
    mavlink_msg_optical_flow_decode(&msg, &packet);
    _messages.add(packet.flow_x, packet.flow_y, packet.quality);
    _latest_us = NV_HAL::micros64();
}

void NV_OpticalFlow_MAV::update()
{
    _gyro.add();
    if (_messages.count() == 0) {
        return;
    }
    const float dt = float(_latest_us - _prev_latest_us) * 1.0e-6f;
    _prev_latest_us = _latest_us;
    // The pixel counts are multiplied by the interval, not divided by it: peers that send
    // this message tune their output to that, so it is kept as it is.
    publish_with_gyro(uint8_t(_messages.mean_quality()), dt > 0.0f && dt < MAX_DT_S, _messages.mean(), dt, _gyro);
    _messages.clear();
}
