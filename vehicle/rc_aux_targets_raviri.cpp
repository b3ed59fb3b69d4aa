/*
 * Passes requests from RC auxiliary functions to the subsystems of the global raviri object. Some
 * methods hand out a pointer to a subsystem for the caller to work with; the rest forward a single
 * call and return its result where there is one. No state is kept here, so the effects and
 * failures are those of the subsystem reached.
 */
#include "vehicle/rc_aux_targets_raviri.h"

#include "vehicle/raviri.h"

RC_Aux::Arming *RC_AuxTargets_Raviri::arming()
{
    return &raviri.arming;
}

RC_Aux::Camera *RC_AuxTargets_Raviri::camera()
{
    return &raviri.camera;
}

RC_Aux::Relays *RC_AuxTargets_Raviri::relays()
{
    return &raviri.ServoRelayEvents;
}

RC_Aux::Outputs *RC_AuxTargets_Raviri::outputs()
{
    // Comes from the static servo-channel class, not from raviri like the other pointers.
    return &SRV_Channels::aux_outputs();
}

void RC_AuxTargets_Raviri::enable(bool on)
{
    // The plain name hides the target: this switches the fence, while enabled() below asks about
    // optical flow.
    raviri.fence.enable(on);
}

void RC_AuxTargets_Raviri::reset()
{
    raviri.mission.reset();
}

bool RC_AuxTargets_Raviri::clear()
{
    return raviri.mission.clear();
}

void RC_AuxTargets_Raviri::set_position(LandingGearCommand command)
{
    // Anything other than Deploy retracts the gear, so a command value added later would retract
    // it too.
    raviri.landinggear.set_position(command == LandingGearCommand::Deploy ? NV_LandingGear::LandingGear_Deploy
                                                                          : NV_LandingGear::LandingGear_Retract);
}

void RC_AuxTargets_Raviri::set_proximity_avoidance(bool enabled)
{
    raviri.avoid.set_proximity_enabled(enabled);
}

void RC_AuxTargets_Raviri::set_posvelyaw_source_set(uint8_t index)
{
    raviri.ahrs.set_posvelyaw_source_set(index);
}

void RC_AuxTargets_Raviri::check_lane_switch()
{
    raviri.ahrs.check_lane_switch();
}

void RC_AuxTargets_Raviri::request_yaw_reset()
{
    raviri.ahrs.request_yaw_reset();
}

bool RC_AuxTargets_Raviri::start_calibration_all(bool retry, bool autosave, float delay_s, bool autoreboot)
{
    // Compass calibration; start_calibration() and stop_calibration() further down belong to the
    // optical flow sensor.
    return raviri.compass.start_calibration_all(retry, autosave, delay_s, autoreboot);
}

void RC_AuxTargets_Raviri::cancel_calibration_all()
{
    raviri.compass.cancel_calibration_all();
}

void RC_AuxTargets_Raviri::force_disable(bool disable)
{
    raviri.gps.force_disable(disable);
}

void RC_AuxTargets_Raviri::force_disable_yaw(bool disable)
{
    raviri.gps.set_force_disable_yaw(disable);
}

void RC_AuxTargets_Raviri::MPPT_set_powered_state_to_all(bool power_on)
{
    raviri.battery.MPPT_set_powered_state_to_all(power_on);
}

void RC_AuxTargets_Raviri::request_align_yaw_to_ahrs()
{
    raviri.visual_odom.request_align_yaw_to_ahrs();
}

bool RC_AuxTargets_Raviri::enabled() const
{
    return raviri.optflow.enabled();
}

void RC_AuxTargets_Raviri::start_calibration()
{
    raviri.optflow.start_calibration();
}

void RC_AuxTargets_Raviri::stop_calibration()
{
    raviri.optflow.stop_calibration();
}

void RC_AuxTargets_Raviri::change_power(int8_t position)
{
    raviri.vtx.change_power(position);
}
