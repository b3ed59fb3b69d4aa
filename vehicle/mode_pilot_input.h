#pragma once

#include <stdint.h>

#include "control/motors/motors.h"
#include "core/math/vector2.h"

// The arithmetic the flight modes share for pilot input and the ground state, apart from
// the vehicle: the callers pass the control values, parameters and states they read.
namespace mode_pilot {

// Control values of the sticks: roll and pitch in +-4500, throttle in 0..1000.
constexpr float ANGLE_STICK_RANGE = 4500.0f;
constexpr int16_t THROTTLE_RANGE = 1000;

// The mid-stick value the throttle curve maps to half throttle: 500 when the channel
// reports none (below 1), and at most 999 so that the upper half never divides by zero.
int16_t throttle_curve_mid(int16_t throttle_mid);

// The pilot's throttle (0..1) for a throttle control value: linear halves around the
// mid-stick value, then an expo that puts the hover throttle at mid-stick.
float throttle_curve(int16_t throttle_control, int16_t throttle_mid, float throttle_hover);

// The expo of the throttle curve for a hover throttle: 1 (a pure cubic) at 0.125, limited
// to -0.5 from 0.6875 up.
float throttle_curve_expo(float throttle_hover);

// The horizontal velocity (north, east; the units of vel_max) for the roll and pitch
// control values and the vehicle's yaw: the square stick range maps onto a circle whose
// radius is vel_max, so that a full diagonal is as fast as a full single stick.
Vector2f velocity_from_sticks(float roll_control, float pitch_control, float cos_yaw, float sin_yaw, float vel_max);

// The vertical speed (cm/s) for a throttle control value: 0 within the dead zone around
// mid-stick, speed_dn below it, speed_up above it, both proportional to the distance
// from the dead zone's edge. The dead zone is taken within 0..400.
float climb_rate_from_throttle(float throttle_control, float throttle_mid, int16_t dead_zone, float speed_up,
                               float speed_dn);
int16_t climb_dead_zone(int16_t dead_zone);

// The state of the height-holding modes on the ground and in the air, with the spool
// state it asks the motors for.
enum class AltHoldState : uint8_t {
    MotorsStopped = 0,
    TakingOff = 1,
    LandedIdle = 2,
    LandedReady = 3,
    Flying = 4,
};

struct AltHoldInputs {
    bool armed;
    NV_Motors::SpoolState spool_state;
    bool taking_off;  // the pilot takeoff runs or this climb rate starts it
    bool auto_armed;
    bool land_complete;
    bool using_interlock;
    float target_climb_rate;
};

struct AltHoldDecision {
    AltHoldState state;
    bool set_spool;  // false: the spool request stays as it is
    NV_Motors::DesiredSpoolState desired_spool;
};

AltHoldDecision alt_hold_state(const AltHoldInputs &in);

}  // namespace mode_pilot
