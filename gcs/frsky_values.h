// The vehicle's values as the FrSky forms send them: GPS state, a battery, the flight mode.
#pragma once

#include <stdint.h>

namespace frsky_values {

constexpr uint8_t FIX_3D = 3;

struct Gps {
    uint8_t num_sats;
    uint8_t fix_type;  // MAVLink fix types
    uint16_t hdop;     // hundredths
    int32_t alt_cm;    // above mean sea level
    bool enabled;
};
// The primary receiver's.
Gps gps();

struct Battery {
    float voltage;
    float current_a;       // 0 when not known
    uint8_t remaining_pct; // 0 when not known
    float consumed_mah;    // 0 when not known
    int32_t capacity_mah;
};
Battery battery(uint8_t instance);
uint8_t num_batteries();

// The vehicle's flight mode number.
uint32_t flight_mode();

}  // namespace frsky_values

namespace frsky_values {

// What the vehicle tells of itself: the distance (m) and bearing (degrees) to its
// waypoint, and the attitude its on-screen display shows (rad); false when it has none.
struct VehicleHooks {
    bool (*wp_distance_bearing)(float &distance_m, float &bearing_deg);
    bool (*osd_roll_pitch)(float &roll, float &pitch);
    // The throttle the ground station's display shows, 0..100 %.
    int16_t (*throttle_pct)();
};
void set_vehicle_hooks(const VehicleHooks &hooks);
bool wp_distance_bearing(float &distance_m, float &bearing_deg);
// The attitude reference's roll and pitch when the vehicle gives none.
void osd_roll_pitch(float &roll, float &pitch);
// 0 when the vehicle gives none.
int16_t throttle_pct();

}  // namespace frsky_values
