#pragma once
// Everything physical about the simulated vehicle: frame, mass properties, motors,
// aerodynamics, landing gear and battery.

#include <vector>

#include "sim/world/battery.h"
#include "sim/world/frame_geometry.h"
#include "sim/world/math3d.h"
#include "sim/world/motor.h"

namespace sim::world {

struct AeroParams {
  Vec3 linear_drag{0.25, 0.25, 0.15};   // N per m/s of airspeed, body axes (rotor drag)
  Vec3 drag_area{0.03, 0.03, 0.06};     // drag coefficient times area, m^2, body axes
  Vec3 rotational_damping{0.01, 0.01, 0.01};   // N m per rad/s
  double quadratic_rotational_damping = 5e-4;  // N m per (rad/s)^2
};

struct GroundParams {
  std::vector<Vec3> contact_points;  // body axes; the first `feet` are the landing gear
  int feet = 4;
  double stiffness_n_m = 3000.0;     // per contact point
  double damping_n_s_m = 45.0;       // per contact point
  double friction = 0.6;
  double slip_speed_mps = 0.05;      // below this, friction grows linearly with slip
  double crash_speed_mps = 3.0;      // vertical touch-down speed of a hard landing
  double crash_tilt_deg = 60.0;      // tilt while touching the ground that counts as a crash
};

struct VehicleParams {
  FrameGeometry frame;
  double mass_kg = 1.5;
  Mat3 inertia;  // about the centre of mass, body axes, kg m^2
  MotorParams motor;
  AeroParams aero;
  GroundParams ground;
  BatteryParams battery;
  double servo_tau_s = 0.02;  // tilt and flap servos
};

// A vehicle of this frame and take-off mass whose rotors together give
// thrust_to_weight times its weight in sea-level air at full throttle.
VehicleParams make_vehicle(const FrameGeometry& frame, double mass_kg = 1.5,
                           double thrust_to_weight = 2.3);

}  // namespace sim::world
