#pragma once

#include "platform/mavlink/mavlink.h"

// What the camera library does for the link: it takes the camera messages and commands a ground
// station sends and sends the camera's own messages when the link's scheduler asks for
// them (the caller has checked the channel's room).
class GCS_Camera {
public:
    virtual void handle_message(mavlink_channel_t chan, const mavlink_message_t &msg) = 0;
    // A camera command of the ground station.
    virtual MAV_RESULT handle_command(const mavlink_command_int_t &packet) = 0;
    virtual void send_feedback(mavlink_channel_t chan) = 0;
    virtual void send_camera_information(mavlink_channel_t chan) = 0;
    virtual void send_camera_settings(mavlink_channel_t chan) = 0;
    virtual void send_camera_capture_status(mavlink_channel_t chan) = 0;

protected:
    ~GCS_Camera() = default;
};
