#pragma once

#include "control/precland/precland_backend.h"

// The target as a companion computer sees it, from LANDING_TARGET messages: either the
// angles off the camera's axis or, with a valid position, the target's position in the
// body frame.
class SK_PrecLand_Companion : public SK_PrecLand_Backend {
public:
    using SK_PrecLand_Backend::SK_PrecLand_Backend;

    void init() override;
    void update() override;
    bool get_los_body(Vector3f &dir_body) override;
    uint32_t los_meas_time_ms() override { return _los_meas_time_ms; }
    bool have_los_meas() override { return _have_los_meas; }
    float distance_to_target() override { return _distance_to_target; }
    void handle_msg(const mavlink_landing_target_t &packet, uint32_t timestamp_ms) override;

private:
    float _distance_to_target = 0.0f;
    Vector3f _los_meas_body;
    uint32_t _los_meas_time_ms = 0;
    bool _have_los_meas = false;
    bool _wrong_frame_msg_sent = false;
};
