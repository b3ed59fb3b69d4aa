#pragma once

// Flow from a companion computer's OPTICAL_FLOW messages: every update averages the
// messages that arrived since the last one.

#include <stdint.h>

#include "sensors/optical_flow/optical_flow_backend.h"

class NV_OpticalFlow_MAV : public OpticalFlow_backend {
public:
    // Messages further apart than this give no rate.
    static constexpr float MAX_DT_S = 0.5f;

    explicit NV_OpticalFlow_MAV(NV_OpticalFlow &frontend)
        : OpticalFlow_backend(frontend), _gyro(FlowGyroSum::AtLimit::hold)
    {
    }

    void update() override;
    void handle_msg(const mavlink_message_t &msg) override;

private:
    FlowGyroSum _gyro;
    FlowCountSum _messages;
    uint64_t _latest_us = 0;
    uint64_t _prev_latest_us = 0;
};
