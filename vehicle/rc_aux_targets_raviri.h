// What the RC library's switch functions act on in this vehicle: its arming, camera, relays,
// outputs, fence, mission, landing gear, avoidance, estimator, compasses, GPS, batteries,
// visual odometry, optical flow and video transmitter. The airspeed sensor carries no such
// controls here, so its functions do nothing.
#pragma once

#include "io/rc_channel/rc_aux_targets.h"

class Raviri;

// One object stands in for eleven of the interfaces by inheriting them. The bases after
// RC_AuxTargets are private, since that is the default for a class, so outside code can reach them
// through the accessors but cannot convert this object itself. If two bases declare a virtual
// function with the same signature, a single override here answers for both, which matters when an
// interface gains a method.
class RC_AuxTargets_Raviri : public RC_AuxTargets,
                             RC_Aux::Fence,
                             RC_Aux::Mission,
                             RC_Aux::LandingGear,
                             RC_Aux::Avoidance,
                             RC_Aux::Estimator,
                             RC_Aux::Compass,
                             RC_Aux::Gps,
                             RC_Aux::Batteries,
                             RC_Aux::VisualOdom,
                             RC_Aux::OpticalFlow,
                             RC_Aux::VideoTX {
public:
    explicit RC_AuxTargets_Raviri(Raviri &vehicle) : raviri(vehicle) {}

    // Arming, Camera, Relays and Outputs are not listed as bases, so these four cannot return this
    // as the accessors below do.
    RC_Aux::Arming *arming() override;
    RC_Aux::Camera *camera() override;
    RC_Aux::Relays *relays() override;
    RC_Aux::Outputs *outputs() override;
    // The conversion to a private base compiles because it is made inside the class. The pointer
    // refers to that base's part of this object and is valid only as long as the object lives.
    RC_Aux::Fence *fence() override { return this; }
    RC_Aux::Mission *mission() override { return this; }
    RC_Aux::LandingGear *landing_gear() override { return this; }
    RC_Aux::Avoidance *avoidance() override { return this; }
    RC_Aux::Estimator *estimator() override { return this; }
    RC_Aux::Compass *compass() override { return this; }
    RC_Aux::Gps *gps() override { return this; }
    RC_Aux::Batteries *batteries() override { return this; }
    RC_Aux::VisualOdom *visual_odom() override { return this; }
    RC_Aux::OpticalFlow *optical_flow() override { return this; }
    RC_Aux::VideoTX *vtx() override { return this; }

private:
    // These overrides are private, yet callers still reach them through the interface pointers,
    // because access is checked against the interface's declaration.
    void enable(bool on) override;
    void reset() override;
    bool clear() override;
    void set_position(LandingGearCommand command) override;
    void set_proximity_avoidance(bool enabled) override;
    void set_posvelyaw_source_set(uint8_t index) override;
    void check_lane_switch() override;
    void request_yaw_reset() override;
    bool start_calibration_all(bool retry, bool autosave, float delay_s, bool autoreboot) override;
    void cancel_calibration_all() override;
    void force_disable(bool disable) override;
    void force_disable_yaw(bool disable) override;
    void MPPT_set_powered_state_to_all(bool power_on) override;
    void request_align_yaw_to_ahrs() override;
    bool enabled() const override;
    void start_calibration() override;
    void stop_calibration() override;
    void change_power(int8_t position) override;

    // Bound once in the constructor and not owned, so the vehicle must outlive this object.
    Raviri &raviri;
};
