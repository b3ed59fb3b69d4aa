// The vehicle's glue to its barometer and rangefinders: the barometric altitude, the
// rangefinder states with their surface offsets for the navigators, the landing gear's
// height, precision landing's height, the terrain database, the low-altitude avoidance
// and the standby state.
#include <math.h>

#include "board/hal/system.h"
#include "vehicle/raviri.h"

namespace {

// Precision landing runs with every pass of the main loop.
constexpr uint16_t PRECLAND_UPDATE_RATE_HZ = 400;

}  // namespace

void Raviri::init_rangefinder()
{
    // The rangefinder records go with the control-tuning records.
    rangefinder.set_log_rfnd_bit(log_bit::CTUN);
    // init has to run before has_orientation is asked below, since both present flags rest on
    // which sensors it found.
    rangefinder.init(ROTATION_PITCH_270);
    rangefinder_state.set_filter_cutoff(g2.rangefinder_filt.get());
    rangefinder_state.present = rangefinder.has_orientation(ROTATION_PITCH_270);
    rangefinder_up_state.set_filter_cutoff(g2.rangefinder_filt.get());
    rangefinder_up_state.present = rangefinder.has_orientation(ROTATION_PITCH_90);
}

// Both states are updated with the same tilt, time and inertial height, so their surface offsets
// refer to the same moment. The sensors are read first so the states see this pass's values.
void Raviri::read_rangefinder()
{
    rangefinder.update();
    const float tilt = RangefinderState::tilt_factor(ahrs.get_rotation_body_to_ned().c.z);
    const uint32_t now_ms = NV_HAL::millis();
    const float inav_height_cm = inertial_nav.get_position_z_up_cm();
    const struct {
        // A reference, so the loop updates the vehicle's own states and not copies.
        RangefinderState &state;
        Rotation orientation;
    } sensors[] = {{rangefinder_state, ROTATION_PITCH_270}, {rangefinder_up_state, ROTATION_PITCH_90}};
    for (const auto &sensor : sensors) {
        const bool good = rangefinder.status_orient(sensor.orientation) == RangeFinder::Status::GOOD;
        sensor.state.update(good, rangefinder.range_valid_count_orient(sensor.orientation),
                            float(rangefinder.distance_cm_orient(sensor.orientation)), tilt, inav_height_cm, now_ms);
    }
}

bool Raviri::rangefinder_alt_ok() const
{
    return rangefinder_state.present && rangefinder_state.healthy;
}

bool Raviri::rangefinder_up_ok() const
{
    return rangefinder_up_state.present && rangefinder_up_state.healthy;
}

// Carries the last filtered range forward by the height change since that reading. A range of 300
// cm taken at an inertial height of 1000 cm becomes 312 cm once the vehicle is at 1012 cm. On
// false, height_cm is not written.
bool Raviri::get_rangefinder_height_interpolated_cm(int32_t &height_cm) const
{
    if (!rangefinder_alt_ok()) {
        return false;
    }
    height_cm = int32_t(rangefinder_state.filtered_cm() +
                        (inertial_nav.get_position_z_up_cm() - rangefinder_state.inav_height_cm));
    return true;
}

void Raviri::update_rangefinder_terrain_offset()
{
    const float dt = loop_dt();
    // The share of the remaining difference to close in this pass. With dt 0.0025 s and a time
    // constant of 1 s it is 0.0025; a time constant shorter than dt gives 1, so k does not exceed
    // 1.
    const float k = dt / fmaxf(g2.surftrak_tc.get(), dt);
    rangefinder_state.track_offset(k);
    rangefinder_up_state.track_offset(k);
    const bool timed_out = NV_HAL::millis() - rangefinder_state.last_good_ms > RangefinderState::FILTER_TIMEOUT_MS;
    // During a short dropout the navigators keep what they were last given. Once the timeout has
    // passed, they are told that the reading is unhealthy.
    if (!rangefinder_state.healthy && !timed_out) {
        return;
    }
    wp_nav->set_rangefinder_terrain_offset(rangefinder_state.present, rangefinder_state.healthy,
                                           rangefinder_state.surface_offset_cm);
    // The circle navigator gets the rangefinder only when the waypoint navigator is using it, so
    // the two agree on their height source.
    circle_nav->set_rangefinder_terrain_offset(rangefinder_state.present && wp_nav->rangefinder_used(),
                                               rangefinder_state.healthy, rangefinder_state.surface_offset_cm);
}

void Raviri::init_precland()
{
    precland.init(PRECLAND_UPDATE_RATE_HZ);
}

void Raviri::update_precland()
{
    precland.update(rangefinder_state.accepted_range_cm, rangefinder_alt_ok());
}

void Raviri::read_barometer()
{
    barometer.update();
    // Metres to whole centimetres, with the fraction dropped: 12.347 m becomes 1234.
    baro_alt = int32_t(barometer.get_altitude() * 100.0f);
}

void Raviri::landinggear_update()
{
    if (!SRV_Channels::function_assigned(SRV_Channel::k_landing_gear_control)) {
        return;
    }
    // The mode's own estimate serves when the sensor's status is none of those below.
    float height_cm = flightmode->get_alt_above_ground_cm();
    switch (rangefinder.status_orient(ROTATION_PITCH_270)) {
    // The ground is closer than the sensor can measure, so the height is taken as zero.
    case RangeFinder::Status::OUT_OF_RANGE_LOW:
        height_cm = 0.0f;
        break;
    case RangeFinder::Status::OUT_OF_RANGE_HIGH:
    case RangeFinder::Status::GOOD:
        height_cm = rangefinder_state.filtered_cm();
        break;
    default:
        break;
    }
    landinggear.update(height_cm * 0.01f);
}

void Raviri::terrain_update()
{
    terrain.update();
    // The rangefinders that save power high above the ground read this height.
    float height_m;
    // Without a known terrain height the rangefinders keep the last estimate, as height_m is used
    // only on success.
    if (terrain.height_above_known_terrain(height_m)) {
        rangefinder.set_estimated_terrain_height(height_m);
    }
}

void Raviri::terrain_logging()
{
    // The terrain record goes with the position records.
    if (should_log(log_bit::GPS)) {
        terrain.log_terrain_data();
    }
}

void Raviri::low_alt_avoidance()
{
    int32_t height_cm;
    // The range check must come first, because height_cm has no value when it fails. Without a
    // healthy range the vehicle does not count as low and proximity avoidance stays enabled. With
    // a minimum of 2 m, a height of 180 cm disables it.
    const bool low = get_rangefinder_height_interpolated_cm(height_cm) && float(height_cm) < avoid.alt_min_m() * 100.0f;
    avoid.set_proximity_alt_enabled(!low);
}

// Has to run repeatedly while in standby: the resets keep the integrators from winding up and the
// targets from drifting away from the vehicle's actual state.
void Raviri::standby_update()
{
    if (!standby_active) {
        return;
    }
    attitude_control->reset_rate_controller_I_terms();
    attitude_control->reset_yaw_target_and_rate();
    pos_control->standby_xyz_reset();
}
