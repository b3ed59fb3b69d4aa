#pragma once
// Contact with flat ground at home level (earth z = 0). In motion every contact
// point that reaches below the ground is a spring-damper with Coulomb friction;
// a vehicle standing on its feet and not pushed hard enough to move is held still
// exactly, so it rests at home until thrust (or a tipping moment, or wind) moves it.

#include "sim/world/math3d.h"
#include "sim/world/vehicle_params.h"

namespace sim::world {

struct ContactForces {
  Vec3 force_ned;
  Vec3 torque_body;  // about the centre of mass
  int points = 0;    // contact points below the ground
  int feet = 0;      // of which landing-gear feet
};

class GroundContact {
 public:
  explicit GroundContact(const GroundParams& params);

  ContactForces forces(const Vec3& position_ned, const Vec3& velocity_ned, const Quat& attitude,
                       const Vec3& rates_body) const;

  // True when a vehicle standing level on its feet stays put under these other
  // forces (earth axes, gravity included) and torques (body, about the centre of mass).
  bool holds(const Vec3& force_ned, const Vec3& torque_body, const Quat& attitude) const;

  // Height of the centre of mass (earth z, negative up) when standing on the feet.
  double rest_z(double weight_n) const;

 private:
  GroundParams p_;
  double gear_depth_ = 0.0;  // feet below the centre of mass
  double min_x_ = 0.0, max_x_ = 0.0, min_y_ = 0.0, max_y_ = 0.0;  // support polygon
  double foot_radius_ = 0.0;  // mean distance of the feet from the centre, in plan
};

}  // namespace sim::world
