#pragma once

#include <stdint.h>

#include "control/pid/sk_pi_2d.h"
#include "core/filter/low_pass_filter.h"
#include "core/math/vector2.h"
#include "core/param/param.h"
#include "vehicle/mode.h"

// Holds position over the ground with the optical-flow sensor alone, without a position
// estimate: the flow, scaled by a height estimated from how the flow changes with the
// measured acceleration, leans the vehicle against its drift; after the sticks are
// released it brakes by its speed over the ground first. The height is held as in AltHold.
class ModeFlowHold : public Mode {
public:
    explicit ModeFlowHold(Raviri &vehicle);

    Number mode_number() const override { return Number::FLOWHOLD; }
    bool init(bool ignore_checks) override;
    void run() override;
    bool requires_GPS() const override { return false; }
    bool has_manual_throttle() const override { return false; }
    bool allows_arming(NV_Arming::Method) const override { return true; }
    bool is_autopilot() const override { return false; }
    bool has_user_takeoff(bool must_navigate) const override { return !must_navigate; }
    bool allows_flip() const override { return true; }
    const char *name() const override { return "FLOWHOLD"; }
    const char *name4() const override { return "FHLD"; }

    // The braking lean (cd) for a speed over the ground of `speed_ms` on one axis, with
    // FHLD_BRAKE_RATE `brake_rate_dps`: larger for larger speeds, with the speed's sign.
    static float brake_angle_cd(float speed_ms, int8_t brake_rate_dps);

    // The height above the ground the flow is scaled by, m.
    float height_estimate() const { return _last_ins_height + _height_offset; }

    static const NV_Param::GroupInfo var_info[];

private:
    // The lean angles (cd, body frame) that hold the vehicle over the ground.
    void flowhold_flow_to_angle(Vector2f &bf_angles, bool stick_input);
    void update_height_estimate();
    // The height correction of one flow sample (m), from the flow change and the velocity
    // change over the ground since the previous sample, each as a rate about the body axes.
    float height_correction(const Vector2f &flow_change, const Vector2f &velocity_change_rate,
                            float ins_height) const;
    void apply_height_correction(float correction, float ins_height);

    NV_Float _flow_max;
    SK_PI_2D _flow_pi_xy;
    NV_Float _flow_filter_hz;
    NV_Int8 _flow_min_quality;
    NV_Int8 _brake_rate_dps;

    LowPassFilter<Vector2f> _flow_filter;
    float _quality_filtered = 0.0f;
    uint8_t _log_counter = 0;
    bool _limited = false;
    Vector2f _xy_I;
    // Since the last flow sample, m/s north-east.
    Vector2f _delta_velocity_ne;
    Vector2f _last_flow_rate_rps;
    uint32_t _last_flow_ms = 0;
    float _last_ins_height = 0.0f;
    float _height_offset = 0.0f;
    bool _braking = false;
    uint32_t _last_stick_input_ms = 0;
};
