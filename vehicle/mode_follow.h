#pragma once

#include <stdint.h>

#include "vehicle/mode_guided.h"

// Follows another vehicle that reports its position (the follow library, FOLL_ENABLE):
// flies towards the offset point next to it at a speed proportional to the distance, plus
// the lead's own velocity, through Guided's velocity controller; the nose as FOLL_YAW_BEHAVE
// asks. Without reports from the lead it holds still.
class ModeFollow : public ModeGuided {
public:
    using ModeGuided::ModeGuided;

    Number mode_number() const override { return Number::FOLLOW; }
    bool init(bool ignore_checks) override;
    void exit() override;
    void run() override;
    bool requires_GPS() const override { return true; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return false; }
    bool is_autopilot() const override { return true; }
    const char *name() const override { return "FOLLOW"; }
    const char *name4() const override { return "FOLL"; }
    uint32_t wp_distance() const override;
    int32_t wp_bearing() const override;
    bool get_wp(Location &destination) const override;

private:
    // The velocity (cm/s north-east-up) towards the offset point `to_offset_point` (m
    // north-east-down), with the lead's velocity `lead_velocity` (m/s north-east-down).
    Vector3f desired_velocity(const Vector3f &to_offset_point, const Vector3f &lead_velocity) const;
    // The heading FOLL_YAW_BEHAVE asks for (cd); false for none.
    bool desired_yaw_cd(const Vector3f &to_lead, const Vector3f &velocity_cms, float &yaw_cd) const;

    uint32_t _last_log_ms = 0;
};
