#include "sim/world/vehicle_params.h"

#include "sim/world/atmosphere.h"

namespace sim::world {
namespace {

// Point mass m at r: its inertia about the origin.
Mat3 point_inertia(double m, const Vec3& r) {
  Mat3 i;
  i.m[0][0] = m * (r.y * r.y + r.z * r.z);
  i.m[1][1] = m * (r.x * r.x + r.z * r.z);
  i.m[2][2] = m * (r.x * r.x + r.y * r.y);
  i.m[0][1] = i.m[1][0] = -m * r.x * r.y;
  i.m[0][2] = i.m[2][0] = -m * r.x * r.z;
  i.m[1][2] = i.m[2][1] = -m * r.y * r.z;
  return i;
}

}  // namespace

VehicleParams make_vehicle(const FrameGeometry& frame, double mass_kg, double thrust_to_weight) {
  VehicleParams v;
  v.frame = frame;
  v.mass_kg = mass_kg;
  const int n = static_cast<int>(frame.rotors.size());

  // Each motor with its arm share; the rest (battery, electronics) a central box.
  double rotor_mass = 0.09;
  if (rotor_mass * n > 0.4 * mass_kg) rotor_mass = 0.4 * mass_kg / n;
  const double box_mass = mass_kg - rotor_mass * n;
  constexpr double kBoxWidth = 0.2, kBoxHeight = 0.08;
  const double side = box_mass / 12.0 * (kBoxWidth * kBoxWidth + kBoxHeight * kBoxHeight);
  v.inertia = Mat3::diagonal(side, side, box_mass / 12.0 * 2.0 * kBoxWidth * kBoxWidth);
  for (const RotorGeometry& r : frame.rotors) v.inertia = v.inertia + point_inertia(rotor_mass, r.position);

  v.motor.max_thrust_n = thrust_to_weight * mass_kg * kStandardGravity / n;

  // Four feet 15 cm below the centre of mass, then the rotors and the top of the
  // body, which touch the ground when the vehicle tips over.
  constexpr double kFoot = 0.12, kGearDepth = 0.15;
  v.ground.contact_points = {{kFoot, kFoot, kGearDepth},
                             {kFoot, -kFoot, kGearDepth},
                             {-kFoot, -kFoot, kGearDepth},
                             {-kFoot, kFoot, kGearDepth}};
  v.ground.feet = 4;
  for (const RotorGeometry& r : frame.rotors) v.ground.contact_points.push_back(r.position);
  v.ground.contact_points.push_back({0.0, 0.0, -0.10});
  return v;
}

}  // namespace sim::world
