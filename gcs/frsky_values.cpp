/*
 * Gathers the vehicle's values for the telemetry encoders, reading the sensor and ground station
 * singletons afresh on each call. A missing singleton gives zeros instead of an error. Values that
 * depend on the vehicle type come through a shared table of function pointers, which
 * set_vehicle_hooks() fills; until then the fallbacks apply.
 */
#include "gcs/frsky_values.h"

#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "sensors/battery/battery_monitor.h"
#include "sensors/gps/gps.h"

namespace frsky_values {

Gps gps()
{
    Gps out{};
    const NV_GPS *gps = NV::gps();
    if (gps == nullptr) {
        return out;
    }
    const uint8_t primary = gps->primary_sensor();
    out.num_sats = gps->num_sats(primary);
    out.fix_type = uint8_t(gps->status(primary));
    out.hdop = gps->get_hdop(primary);
    out.alt_cm = gps->location(primary).alt;
    // Stays false from the zero initialisation when there is no GPS object at all.
    out.enabled = gps->status(primary) != NV_GPS::NO_GPS;
    return out;
}

Battery battery(uint8_t instance)
{
    Battery out{};
    const NV_BattMonitor *battery = NV::battery();
    if (battery == nullptr) {
        return out;
    }
    out.voltage = battery->voltage(instance);
    if (!battery->current_amps(out.current_a, instance)) {
        // A failed read is overwritten with 0, so nothing the call may have left in the field is
        // sent.
        out.current_a = 0.0f;
    }
    if (!battery->capacity_remaining_pct(out.remaining_pct, instance)) {
        out.remaining_pct = 0;
    }
    if (!battery->consumed_mah(out.consumed_mah, instance)) {
        out.consumed_mah = 0.0f;
    }
    out.capacity_mah = battery->pack_capacity_mah(instance);
    return out;
}

uint8_t num_batteries()
{
    const NV_BattMonitor *battery = NV::battery();
    return battery != nullptr ? battery->num_instances() : 0;
}

uint32_t flight_mode()
{
    const GCS *front = GCS::get_singleton();
    return front != nullptr ? front->custom_mode() : 0;
}

}  // namespace frsky_values

namespace frsky_values {

namespace {
VehicleHooks vehicle_hooks{};
}

void set_vehicle_hooks(const VehicleHooks &hooks)
{
    // Copies the whole table, so the caller's struct need not outlive the call, and a null member
    // brings back that value's fallback.
    vehicle_hooks = hooks;
}

bool wp_distance_bearing(float &distance_m, float &bearing_deg)
{
    // Without a hook this returns false and leaves both outputs untouched, so use them only on
    // true.
    return vehicle_hooks.wp_distance_bearing != nullptr && vehicle_hooks.wp_distance_bearing(distance_m, bearing_deg);
}

int16_t throttle_pct()
{
    return vehicle_hooks.throttle_pct != nullptr ? vehicle_hooks.throttle_pct() : 0;
}

void osd_roll_pitch(float &roll, float &pitch)
{
    // A hook that returns false falls through to the attitude reference, which overwrites both
    // angles.
    if (vehicle_hooks.osd_roll_pitch != nullptr && vehicle_hooks.osd_roll_pitch(roll, pitch)) {
        return;
    }
    const NV_AHRS *ahrs = NV::ahrs();
    roll = ahrs != nullptr ? ahrs->get_roll() : 0.0f;
    pitch = ahrs != nullptr ? ahrs->get_pitch() : 0.0f;
}

}  // namespace frsky_values
