// The test stand: the vehicle held at an attitude or turned at set rates, its truth that
// of the held motion, whatever its rotors do.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/sim/world/world_test_util.h"

namespace sim::world {
namespace {

void expect_near(const Vec3& actual, const Vec3& expected, double tolerance, const char* what) {
  EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
  EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// The angle of the rotation that takes one attitude to the other.
double angle_between(const Quat& a, const Quat& b) {
  const Quat d = a.conjugate() * b;
  return 2.0 * std::acos(std::fmin(1.0, std::fabs(d.w)));
}

TEST(WorldHeld, HeldStillAtAnAttitudeMeasuresGravityInThatAttitude) {
  const double g = kStandardGravity;
  struct Case {
    const char* name;
    Quat attitude;
    Vec3 specific_force;  // body axes
  };
  const Case cases[] = {
      {"level", Quat{}, {0, 0, -g}},
      {"right side down", Quat::from_euler(kPi / 2, 0, 0), {0, -g, 0}},
      {"left side down", Quat::from_euler(-kPi / 2, 0, 0), {0, g, 0}},
      {"nose up", Quat::from_euler(0, kPi / 2 - 1e-9, 0), {g, 0, 0}},
      {"on its back, heading east", Quat::from_euler(kPi, 0, kPi / 2), {0, 0, g}},
  };
  for (const Case& c : cases) {
    auto w = make_world();
    set_all_throttles(*w, 1.0);  // the stand holds against full thrust
    w->run_for(0.2);
    const Vec3 place = w->state().position_ned;
    w->hold(c.attitude);
    w->run_for(2.0);
    EXPECT_TRUE(w->held()) << c.name;
    EXPECT_LT(angle_between(w->state().attitude, c.attitude), 1e-9) << c.name;
    expect_near(w->state().position_ned, place, 1e-12, c.name);
    EXPECT_EQ(w->state().velocity_ned, Vec3{}) << c.name;
    EXPECT_FALSE(w->on_ground()) << c.name;
    EXPECT_FALSE(w->crash().crashed()) << c.name;
    for (int i = 0; i < w->imu_count(); ++i) {
      expect_near(w->imu_truth(i).accel, c.specific_force, 1e-6, c.name);
      EXPECT_EQ(w->imu_truth(i).gyro, Vec3{}) << c.name;
    }
  }
}

// Turning about the centre of mass at constant body rates: the attitude is the start
// turned by rates x time, the gyros read the rates, and an IMU off the centre feels the
// pull toward the axis.
TEST(WorldHeld, TurnedAtSetRatesTheTruthFollowsTheTurn) {
  WorldOptions o;
  ImuParams imu;
  imu.position = {0.1, 0.0, 0.0};
  o.imus = {imu};
  auto w = make_world(o);
  const Quat start = Quat::from_euler(0.3, -0.2, 1.0);
  const Vec3 rates{0.0, 0.0, 2.0};
  w->hold(start, rates);
  w->run_for(1.5);
  const Quat expected = start * Quat::from_rotation_vector(rates * 1.5);
  EXPECT_LT(angle_between(w->state().attitude, expected), 1e-9);
  EXPECT_EQ(w->imu_truth(0).gyro, rates);
  const Vec3 gravity = w->state().attitude.rotate_inverse(Vec3{0, 0, -kStandardGravity});
  expect_near(w->imu_truth(0).accel, gravity + Vec3{-4.0 * 0.1, 0, 0}, 1e-9, "centripetal");

  // New rates turn on from where the vehicle is.
  const Quat reached = w->state().attitude;
  w->hold_rates({0.5, 0.0, 0.0});
  w->run_for(1.0);
  EXPECT_LT(angle_between(w->state().attitude, reached * Quat::from_rotation_vector({0.5, 0, 0})), 1e-9);
}

TEST(WorldHeld, ReleasedItSettlesOnItsFeetAgain) {
  auto w = make_world();
  w->hold(w->state().attitude, {0, 0, 0.5});
  w->run_for(1.0);
  w->hold_rates({});
  w->release();
  EXPECT_FALSE(w->held());
  w->run_for(2.0);
  EXPECT_TRUE(w->resting());
  EXPECT_FALSE(w->crash().crashed());
  expect_near(w->imu_truth(0).accel, {0, 0, -kStandardGravity}, 1e-9, "at rest");
}

}  // namespace
}  // namespace sim::world
