#pragma once

// What the auxiliary switch functions act on. Each target is reached through an accessor
// of RC_AuxTargets that answers null while the library holding it is absent; the vehicle
// installs its accessors with RC_Channels::set_aux_targets. A function whose target is
// absent does nothing.

#include <stdint.h>

#include "core/math/vector2.h"

namespace RC_Aux {

// Arming and disarming on a switch.
class Arming {
public:
    // The method an auxiliary switch arms and disarms with.
    static constexpr uint8_t METHOD_AUXSWITCH = 2;
    virtual bool arm(uint8_t method, bool do_arming_checks) = 0;
    virtual bool disarm(uint8_t method, bool do_disarm_checks) = 0;

protected:
    ~Arming() = default;
};

// Every camera of the camera library.
class Camera {
public:
    enum class ZoomType : uint8_t { RATE = 1, PCT = 2 };
    enum class FocusType : uint8_t { RATE = 1, PCT = 2, AUTO = 4 };
    enum class SetFocusResult : uint8_t { ACCEPTED = 0, UNSUPPORTED = 3, FAILED = 4 };
    enum class TrackingType : uint8_t { NONE = 0, POINT = 1, RECTANGLE = 2 };

    virtual bool take_picture() = 0;
    virtual void cam_mode_toggle() = 0;
    virtual bool record_video(bool start_recording) = 0;
    virtual bool set_zoom(ZoomType type, float value) = 0;
    virtual SetFocusResult set_focus(FocusType type, float value) = 0;
    // Points in image fractions, (0, 0) top left.
    virtual bool set_tracking(TrackingType type, const Vector2f &p1, const Vector2f &p2) = 0;

protected:
    ~Camera() = default;
};

class Fence {
public:
    virtual void enable(bool on) = 0;

protected:
    ~Fence() = default;
};

class Mission {
public:
    // Back to the first command.
    virtual void reset() = 0;
    // Empties the mission; false while it runs armed.
    virtual bool clear() = 0;

protected:
    ~Mission() = default;
};

class Relays {
public:
    // `relay` 0-based; state 0 off, 1 on.
    virtual bool do_set_relay(uint8_t relay, uint8_t state) = 0;

protected:
    ~Relays() = default;
};

class LandingGear {
public:
    enum class LandingGearCommand : uint8_t { Retract = 0, Deploy = 1 };
    virtual void set_position(LandingGearCommand command) = 0;

protected:
    ~LandingGear() = default;
};

// The motor and servo outputs.
class Outputs {
public:
    virtual void set_emergency_stop(bool state) = 0;

protected:
    ~Outputs() = default;
};

class Avoidance {
public:
    virtual void set_proximity_avoidance(bool enabled) = 0;

protected:
    ~Avoidance() = default;
};

// The attitude and position estimator.
class Estimator {
public:
    // Source set 0, 1 or 2 for position, velocity and yaw.
    virtual void set_posvelyaw_source_set(uint8_t index) = 0;
    virtual void check_lane_switch() = 0;
    virtual void request_yaw_reset() = 0;

protected:
    ~Estimator() = default;
};

// The compasses' calibration.
class Compass {
public:
    virtual bool start_calibration_all(bool retry, bool autosave, float delay_s, bool autoreboot) = 0;
    virtual void cancel_calibration_all() = 0;

protected:
    ~Compass() = default;
};

class Gps {
public:
    virtual void force_disable(bool disable) = 0;
    virtual void force_disable_yaw(bool disable) = 0;

protected:
    ~Gps() = default;
};

class Airspeed {
public:
    virtual void force_disable_use(bool disable) = 0;

protected:
    ~Airspeed() = default;
};

// The battery monitors' MPPT backends.
class Batteries {
public:
    virtual void MPPT_set_powered_state_to_all(bool power_on) = 0;

protected:
    ~Batteries() = default;
};

class VisualOdom {
public:
    virtual void request_align_yaw_to_ahrs() = 0;

protected:
    ~VisualOdom() = default;
};

class OpticalFlow {
public:
    // Whether a flow sensor is configured.
    virtual bool enabled() const = 0;
    virtual void start_calibration() = 0;
    virtual void stop_calibration() = 0;

protected:
    ~OpticalFlow() = default;
};

class VideoTX {
public:
    // A power level chosen by a 6-position switch position (0-5).
    virtual void change_power(int8_t position) = 0;

protected:
    ~VideoTX() = default;
};

}  // namespace RC_Aux

class RC_AuxTargets {
public:
    virtual RC_Aux::Arming *arming() { return nullptr; }
    virtual RC_Aux::Camera *camera() { return nullptr; }
    virtual RC_Aux::Fence *fence() { return nullptr; }
    virtual RC_Aux::Mission *mission() { return nullptr; }
    virtual RC_Aux::Relays *relays() { return nullptr; }
    virtual RC_Aux::LandingGear *landing_gear() { return nullptr; }
    virtual RC_Aux::Outputs *outputs() { return nullptr; }
    virtual RC_Aux::Avoidance *avoidance() { return nullptr; }
    virtual RC_Aux::Estimator *estimator() { return nullptr; }
    virtual RC_Aux::Compass *compass() { return nullptr; }
    virtual RC_Aux::Gps *gps() { return nullptr; }
    virtual RC_Aux::Airspeed *airspeed() { return nullptr; }
    virtual RC_Aux::Batteries *batteries() { return nullptr; }
    virtual RC_Aux::VisualOdom *visual_odom() { return nullptr; }
    virtual RC_Aux::OpticalFlow *optical_flow() { return nullptr; }
    virtual RC_Aux::VideoTX *vtx() { return nullptr; }

protected:
    ~RC_AuxTargets() = default;
};
