#pragma once

#include "platform/mavlink/mavlink.h"

// What the CAN manager does for the link: forwarding of bus frames to a ground station
// (MAV_CMD_CAN_FORWARD), frames a ground station sends onto the bus (CAN_FRAME,
// CANFD_FRAME) and the forwarding filter (CAN_FILTER_MODIFY).
class GCS_CAN {
public:
    // True when the request was taken.
    virtual bool handle_can_forward(mavlink_channel_t chan, const mavlink_command_int_t &packet,
                                    const mavlink_message_t &msg) = 0;
    virtual void handle_can_frame(const mavlink_message_t &msg) = 0;
    virtual void handle_can_filter_modify(const mavlink_message_t &msg) = 0;

protected:
    ~GCS_CAN() = default;
};
