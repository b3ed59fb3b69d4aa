/*
 * Turns the vehicle's pose and motion into ground reaction forces, and decides separately whether
 * static friction and the feet's footprint can carry a given load without movement. The
 * constructor condenses the feet into a depth, a bounding rectangle and a mean radius, which the
 * standing test and the rest height use; the moving case works from the individual contact points.
 */
#include "sim/world/ground_contact.h"

#include <algorithm>
#include <cmath>

namespace sim::world {

GroundContact::GroundContact(const GroundParams& params) : p_(params) {
  // Feet are the first entries of contact_points, so the count is capped at the list's size. The
  // first foot seeds each extreme, which keeps the zero defaults out of the minima and maxima.
  const int feet = std::min<int>(p_.feet, static_cast<int>(p_.contact_points.size()));
  p_.feet = feet;
  for (int i = 0; i < feet; ++i) {
    const Vec3& f = p_.contact_points[i];
    gear_depth_ = i == 0 ? f.z : std::max(gear_depth_, f.z);
    min_x_ = i == 0 ? f.x : std::min(min_x_, f.x);
    max_x_ = i == 0 ? f.x : std::max(max_x_, f.x);
    min_y_ = i == 0 ? f.y : std::min(min_y_, f.y);
    max_y_ = i == 0 ? f.y : std::max(max_y_, f.y);
    foot_radius_ += std::hypot(f.x, f.y) / feet;
  }
}

ContactForces GroundContact::forces(const Vec3& position_ned, const Vec3& velocity_ned,
                                    const Quat& attitude, const Vec3& rates_body) const {
  ContactForces out;
  for (size_t i = 0; i < p_.contact_points.size(); ++i) {
    const Vec3& rb = p_.contact_points[i];
    const Vec3 arm = attitude.rotate(rb);
    const double depth = position_ned.z + arm.z;
    if (depth <= 0.0) continue;
    const Vec3 v = velocity_ned + attitude.rotate(rates_body.cross(rb));
    // Earth z points down, so a sinking point adds to the spring force and a rising one reduces
    // it.
    double normal = p_.stiffness_n_m * depth + p_.damping_n_s_m * v.z;
    if (normal <= 0.0) continue;  // the ground pushes, never pulls
    ++out.points;
    if (static_cast<int>(i) < p_.feet) ++out.feet;
    const double slip = std::hypot(v.x, v.y);
    // Above slip_speed_mps the friction force is friction times normal, against the motion. Below
    // it the force shrinks in proportion to speed, which avoids dividing by zero and a sudden
    // reversal around standstill.
    const double scale = p_.friction * normal / std::max(slip, p_.slip_speed_mps);
    const Vec3 f{-v.x * scale, -v.y * scale, -normal};
    out.force_ned += f;
    out.torque_body += rb.cross(attitude.rotate_inverse(f));
  }
  return out;
}

bool GroundContact::holds(const Vec3& force_ned, const Vec3& torque_body,
                          const Quat& attitude) const {
  if (p_.feet < 3) return false;
  const Vec3 f = attitude.rotate_inverse(force_ned);
  const double normal = f.z;
  if (normal <= 0.0) return false;  // lift at least balances weight
  if (std::hypot(f.x, f.y) > p_.friction * normal) return false;
  // Centre of pressure the feet would need; outside the feet, the vehicle tips.
  const double h = gear_depth_;
  // Both come from setting the roll and pitch moments of the ground reaction, applied at depth h,
  // against the load. With h 0.2, f.x 1, normal 10 and no torque, px is 0.02 m forward.
  const double px = (h * f.x - torque_body.y) / normal;
  const double py = (torque_body.x + h * f.y) / normal;
  if (px < min_x_ || px > max_x_ || py < min_y_ || py > max_y_) return false;
  // What remains about the vertical axis must be resisted by friction acting at the feet's mean
  // radius.
  const double yaw = torque_body.z - px * f.y + py * f.x;
  return std::fabs(yaw) <= p_.friction * normal * foot_radius_;
}

double GroundContact::rest_z(double weight_n) const {
  const double sink = p_.feet > 0 ? weight_n / (p_.stiffness_n_m * p_.feet) : 0.0;
  return sink - gear_depth_;
}

}  // namespace sim::world
