/*
 * Puts a simulated vehicle in a known state, runs it, and compares the motion with results worked
 * out by hand: free fall, hover, torques, drag, ground contact, crashes and wind. The order of
 * set-up matters: a throttle for a given thrust is computed from the air where the vehicle is now,
 * and placing it in the air after the throttles are set starts the rotors at their speed instead
 * of spinning up. Axes are north, east, down, so height is negative z and upward forces are
 * negative. The last tests check that runs repeat exactly for a seed and do not depend on how time
 * is advanced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/sim/world/world_test_util.h"

namespace sim::world {
namespace {

TEST(WorldPhysics, FallsFreelyAtStandardGravity) {
  VehicleParams v = steady_quad();
  // All drag terms at zero leave gravity alone to act, as no throttle is set.
  v.aero = AeroParams{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0};
  auto w = make_world(options_with(v));
  w->place_in_air({0, 0, -200}, {}, Quat{});
  w->run_for(2.0);
  // Two seconds of fall cover 19.6 m. The 1e-9 bound needs a position update that is exact for
  // constant acceleration; a semi-implicit Euler step would be off by g t dt / 2, about 0.01 m at
  // a 1 ms step.
  EXPECT_NEAR(w->state().position_ned.z, -200.0 + 0.5 * kStandardGravity * 4.0, 1e-9);
  EXPECT_NEAR(w->state().velocity_ned.z, 2.0 * kStandardGravity, 1e-9);
  // A falling accelerometer feels nothing.
  EXPECT_NEAR(w->imu_truth(0).accel.norm(), 0.0, 1e-9);
}

// A throw from the ground: three times the weight upward for 0.3 s lifts the resting
// vehicle at two g, which its accelerometer feels as three; then it falls freely.
TEST(WorldPhysics, PushThrowsTheVehicleAndItsImuFeelsIt) {
  VehicleParams v = steady_quad();
  v.aero = AeroParams{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0};
  auto w = make_world(options_with(v));
  w->run_for(1.0);
  ASSERT_TRUE(w->resting());
  const double start_z = w->state().position_ned.z;
  // Three weights up less one of gravity is a net two g, while the accelerometer, blind to
  // gravity, reads the push alone: three g.
  w->push({0, 0, -3.0 * weight_n(*w)}, 0.3);
  w->run_for(0.1);
  EXPECT_FALSE(w->on_ground());
  EXPECT_NEAR(w->imu_truth(0).accel.norm(), 3.0 * kStandardGravity, 1e-6);
  w->run_for(0.2);
  // 2 g x 0.3 s is 5.9 m/s upward at the end of the push.
  EXPECT_NEAR(w->state().velocity_ned.z, -2.0 * kStandardGravity * 0.3, 0.05);
  // Runs on past the end of the push, so the next reading is taken in free flight.
  w->run_for(0.1);
  EXPECT_NEAR(w->imu_truth(0).accel.norm(), 0.0, 1e-9);
  EXPECT_LT(w->state().position_ned.z, start_z - 0.8);
}

TEST(WorldPhysics, ThrustEqualToWeightHoldsHeight) {
  auto w = make_world(options_with(steady_quad()));
  w->place_in_air({0, 0, -10}, {}, Quat{});  // thrust depends on the air there
  set_all_throttles(*w, throttle_for_thrust(*w, weight_n(*w) / 4));
  w->place_in_air({0, 0, -10}, {}, Quat{});  // rotors at that speed from the start
  // Over ten seconds an unbalanced acceleration of only some 2e-8 m/s2 would already move it by
  // 1e-6 m.
  w->run_for(10.0);
  EXPECT_NEAR(w->state().position_ned.z, -10.0, 1e-6);
  EXPECT_NEAR(w->state().velocity_ned.norm(), 0.0, 1e-6);
  EXPECT_NEAR(w->state().attitude.tilt(), 0.0, 1e-9);
  EXPECT_NEAR(w->state().rates_body.norm(), 0.0, 1e-9);
}

TEST(WorldPhysics, DefaultQuadHoversNearFortyPercentThrustWithThrustToWeightAboutTwo) {
  auto w = make_world();
  double full = 0.0;
  for (int i = 0; i < w->rotor_count(); ++i) full += w->vehicle().motor.max_thrust_n;
  // The rated thrust is for sea-level density, so it is scaled to the air at the vehicle's place
  // before it is compared with the weight.
  full *= w->air().density_kg_m3 / kSeaLevelDensity;
  EXPECT_NEAR(full / weight_n(*w), 2.2, 0.15);
  // The reciprocal view of the same figure: 1 / 2.2 is 0.45 of full thrust to hover.
  EXPECT_NEAR(weight_n(*w) / full, 0.45, 0.05);
  EXPECT_DOUBLE_EQ(w->vehicle().mass_kg, 1.5);
  EXPECT_NEAR(std::hypot(w->vehicle().frame.rotors[0].position.x,
                         w->vehicle().frame.rotors[0].position.y),
              0.225, 1e-12);
}

// Yaw torque from one rotor alone: its reaction against the propeller's drag.
double yaw_torque_of_rotor(const char* frame, int rotor) {
  auto w = make_world(options_with(steady_quad(frame)));
  set_throttle(*w, rotor, 0.6);
  w->place_in_air({0, 0, -50}, {}, Quat{});
  w->step();
  // The body starts without rotation, so there is no gyroscopic coupling and inertia times angular
  // acceleration gives back the applied torque.
  return (w->vehicle().inertia * w->state().angular_accel_body).z;
}

TEST(WorldPhysics, ReactionTorqueTurnsTheBodyAgainstEachRotor) {
  for (const FrameGeometry& f : all_frames()) {
    for (size_t i = 0; i < f.rotors.size(); ++i) {
      const RotorGeometry& r = f.rotors[i];
      if (!(r.axis == Vec3{0, 0, -1})) continue;  // tilted rotors also yaw by their thrust
      SCOPED_TRACE(f.name + " rotor " + std::to_string(i));
      // Body z points down, so a positive torque yaws to the right.
      const double torque = yaw_torque_of_rotor(f.name.c_str(), static_cast<int>(i));
      // Seen from above, a counter-clockwise rotor turns the airframe clockwise (yaw right).
      if (r.spin == Spin::CounterClockwise) EXPECT_GT(torque, 0.01);
      else EXPECT_LT(torque, -0.01);
    }
  }
}

TEST(WorldPhysics, DifferentialSpinYawsTheQuad) {
  auto w = make_world(options_with(steady_quad()));
  const double hover = throttle_for_thrust(*w, weight_n(*w) / 4);
  set_all_throttles(*w, hover);
  // Quad X rotors 0 and 1 turn counter-clockwise, 2 and 3 clockwise.
  set_throttle(*w, 0, hover + 0.05);
  // Rotors 0 and 1 sit at opposite corners, as do 2 and 3, so the changes in thrust cancel in roll
  // and pitch and only the reaction torques add up.
  set_throttle(*w, 1, hover + 0.05);
  set_throttle(*w, 2, hover - 0.05);
  set_throttle(*w, 3, hover - 0.05);
  w->place_in_air({0, 0, -20}, {}, Quat{});
  w->run_for(0.5);
  EXPECT_GT(w->state().rates_body.z, 0.2);
  EXPECT_NEAR(w->state().attitude.roll(), 0.0, 1e-6);
  EXPECT_NEAR(w->state().attitude.pitch(), 0.0, 1e-6);
}

TEST(WorldPhysics, StepInOneMotorGivesTheRollAndPitchAccelerationOfItsArm) {
  VehicleParams v = steady_quad();
  auto w = make_world(options_with(v));
  w->place_in_air({0, 0, -20}, {}, Quat{});  // thrust depends on the air there
  const double hover_thrust = weight_n(*w) / 4;
  const double extra = 1.0;  // N on the front-right rotor
  set_all_throttles(*w, throttle_for_thrust(*w, hover_thrust));
  set_throttle(*w, 0, throttle_for_thrust(*w, hover_thrust + extra));
  // Placed again so that the rotors already turn at their new speeds; otherwise the single step
  // below would see them still spinning up.
  w->place_in_air({0, 0, -20}, {}, Quat{});
  w->step();

  // Front right at 45 degrees on a 225 mm arm: lifting it rolls left and pitches up.
  const double arm = 0.225 * std::sqrt(0.5);
  // Position cross thrust, with the rotor at (arm, arm) and 1 N along -z: arm is 0.159 m, so roll
  // gets -0.159 Nm and pitch +0.159 Nm. The other rotors' hover thrusts cancel.
  const Vec3 torque{-arm * extra, arm * extra, v.motor.torque_per_thrust_m * extra};
  const Vec3 expected = v.inertia.inverse() * torque;
  const Vec3 got = w->state().angular_accel_body;
  EXPECT_NEAR(got.x, expected.x, 1e-6 * std::fabs(expected.x));
  EXPECT_NEAR(got.y, expected.y, 1e-6 * std::fabs(expected.y));
  EXPECT_NEAR(got.z, expected.z, 1e-6 * std::fabs(expected.z));
  // Keeps the relative tolerances above meaningful: the expected roll acceleration must not be
  // close to zero.
  EXPECT_LT(expected.x, -1.0);

  w->run_for(0.2);
  EXPECT_LT(w->state().attitude.roll(), -0.01);
  EXPECT_GT(w->state().attitude.pitch(), 0.01);
}

TEST(WorldPhysics, FallingBodyReachesTheDragModelsTerminalVelocity) {
  auto w = make_world(options_with(steady_quad()));
  // High enough never to reach the ground: 60 s at the 30 m/s upper bound is 1800 m.
  w->place_in_air({0, 0, -3000}, {}, Quat{});
  w->run_for(60.0);
  const AeroParams& a = w->vehicle().aero;
  const double rho = w->air().density_kg_m3;
  // 0.5 rho CdA v^2 + k v = m g
  const double qa = 0.5 * rho * a.drag_area.z, qb = a.linear_drag.z, qc = -weight_n(*w);
  const double terminal = (-qb + std::sqrt(qb * qb - 4 * qa * qc)) / (2 * qa);
  // The density is that of the final height. The air thickens on the way down, so the speed trails
  // this value slightly, within the 0.2 %.
  EXPECT_NEAR(w->state().velocity_ned.z, terminal, 0.002 * terminal);
  EXPECT_GT(terminal, 15.0);
  EXPECT_LT(terminal, 30.0);
}

TEST(WorldPhysics, RestsOnTheGroundUntilThrustExceedsWeight) {
  auto w = make_world(options_with(steady_quad()));
  const BodyState start = w->state();
  EXPECT_TRUE(w->resting());
  w->run_for(5.0);  // no ESC signal at all
  // Compared byte for byte: a resting vehicle must not drift even in the last bit.
  EXPECT_EQ(std::memcmp(&start, &w->state(), sizeof start), 0);

  set_all_throttles(*w, throttle_for_thrust(*w, 0.98 * weight_n(*w) / 4));
  w->run_for(3.0);
  EXPECT_TRUE(w->resting());
  EXPECT_EQ(w->state().position_ned.z, start.position_ned.z);
  // The rotors carry 98 % of the weight and the ground the rest, so the accelerometer still reads
  // exactly one g.
  EXPECT_DOUBLE_EQ(w->imu_truth(0).accel.z, -kStandardGravity);

  // A surplus of 5 % is 0.49 m/s2, or about 2.2 m in 3 s before spin-up and drag, which leaves
  // room over the 1 m asked for below.
  set_all_throttles(*w, throttle_for_thrust(*w, 1.05 * weight_n(*w) / 4));
  w->run_for(3.0);
  EXPECT_FALSE(w->on_ground());
  EXPECT_LT(w->state().position_ned.z, start.position_ned.z - 1.0);
  EXPECT_FALSE(w->crash().crashed());
}

TEST(WorldPhysics, GentleTouchDownComesBackToRest) {
  auto w = make_world();
  const double rest_z = w->state().position_ned.z;
  // A drop of 0.1 m arrives at about 1.4 m/s, which must count as a landing.
  w->place_in_air({0, 0, rest_z - 0.1}, {}, Quat{});
  w->run_for(3.0);
  EXPECT_TRUE(w->resting());
  EXPECT_FALSE(w->crash().crashed());
  // Exact equality: touching down returns to the very same rest height, not one near it.
  EXPECT_EQ(w->state().position_ned.z, rest_z);
}

TEST(WorldPhysics, HardLandingIsACrash) {
  auto w = make_world();
  w->place_in_air({0, 0, -10}, {}, Quat{});
  w->run_for(3.0);
  ASSERT_TRUE(w->crash().crashed());
  EXPECT_EQ(w->crash().cause, CrashReport::Cause::HardLanding);
  // Below the drag-free speed of a 9.85 m fall, well above a landing.
  EXPECT_LT(w->crash().impact_speed_mps, std::sqrt(2 * kStandardGravity * 9.85));
  EXPECT_GT(w->crash().impact_speed_mps, 10.0);
  // Falling 9.85 m takes at least 1.4 s, so a crash reported in the first second would belong to
  // the placement, not the impact.
  EXPECT_GT(w->crash().time_us, 1000000u);
}

TEST(WorldPhysics, LiftingOneSideOnTheGroundTipsTheVehicleOver) {
  // What a mixer with its sides swapped would do at take-off.
  auto w = make_world();
  set_throttle(*w, 1, 0.9);  // rear left
  set_throttle(*w, 2, 0.9);  // front left
  w->run_for(3.0);
  ASSERT_TRUE(w->crash().crashed());
  EXPECT_EQ(w->crash().cause, CrashReport::Cause::TippedOver);
}

TEST(WorldPhysics, DeadMotorInHoverUpsetsTheVehicle) {
  auto w = make_world(options_with(steady_quad()));
  set_all_throttles(*w, throttle_for_thrust(*w, weight_n(*w) / 4));
  w->place_in_air({0, 0, -50}, {}, Quat{});
  // Failed after the placement, so the rotor is lost from an established hover.
  w->set_motor_health(0, 0.0);
  // Kept short: once the vehicle tumbles, roll and pitch wrap and their signs no longer tell which
  // corner dropped.
  w->run_for(0.15);
  EXPECT_EQ(w->rotor_thrust_n(0), 0.0);
  // The front-right corner drops: roll right, nose down.
  EXPECT_GT(w->state().attitude.roll(), deg_to_rad(10));
  EXPECT_LT(w->state().attitude.pitch(), deg_to_rad(-10));
}

TEST(WorldPhysics, SteadyWindCarriesAHoveringVehicleDownwind) {
  auto w = make_world(options_with(steady_quad()));
  set_all_throttles(*w, throttle_for_thrust(*w, weight_n(*w) / 4));
  w->place_in_air({0, 0, -30}, {}, Quat{});
  w->set_wind(WindSettings::from(5.0, 0.0));  // from the north
  // The pull of the wind fades as the vehicle nears its speed, hence the long run and the 0.3 m/s
  // tolerance.
  w->run_for(30.0);
  EXPECT_NEAR(w->state().velocity_ned.x, -5.0, 0.3);
  EXPECT_NEAR(w->state().velocity_ned.y, 0.0, 1e-6);
}

// Flies 2000 rounds of 2.5 ms, 5 s in all, through turbulence and gusts, and returns the final
// state with the last IMU and GPS readings. The commands depend only on the round and the rotor,
// so any difference between two flights comes from the seed.
BodyState fly_gusty(uint64_t seed, ImuSample& last_imu, GpsFix& last_fix) {
  WorldOptions o;
  o.seed = seed;
  auto w = make_world(o);
  WindSettings wind = WindSettings::from(4.0, 250.0);
  wind.turbulence_mps = 1.5;
  wind.gust_mps = 4.0;
  wind.gust_rate_hz = 0.5;
  w->set_wind(wind);
  // The 15 % over weight makes it climb, which the caller checks so that it does not compare
  // vehicles standing on the ground.
  const double hover = throttle_for_thrust(*w, 1.15 * weight_n(*w) / 4);
  for (int i = 0; i < 2000; ++i) {
    // Some slowly varying commands, sampled like a flight controller would.
    for (int m = 0; m < w->rotor_count(); ++m)
      set_throttle(*w, m, hover + 0.02 * std::sin(0.01 * i + m));
    w->advance_to(w->time_us() + 2500);
    last_imu = w->imu(0, w->time_us() + 300);
    last_fix = w->gps(w->time_us());
  }
  return w->state();
}

TEST(WorldPhysics, SameSeedRepeatsBitForBitAndAnotherSeedDoesNot) {
  ImuSample imu_a, imu_b, imu_c;
  GpsFix fix_a, fix_b, fix_c;
  const BodyState a = fly_gusty(7, imu_a, fix_a);
  const BodyState b = fly_gusty(7, imu_b, fix_b);
  const BodyState c = fly_gusty(8, imu_c, fix_c);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&imu_a, &imu_b, sizeof imu_a), 0);
  // The fix is compared by its fields, the state and IMU sample as raw bytes.
  EXPECT_EQ(fix_a.position.lat_deg, fix_b.position.lat_deg);
  EXPECT_EQ(fix_a.velocity_ned, fix_b.velocity_ned);
  EXPECT_NE(a.position_ned, c.position_ned);
  EXPECT_LT(a.position_ned.z, -1.0);  // it did fly
}

TEST(WorldPhysics, AdvanceToStepsAtTheFixedRateWhateverTheCallPattern) {
  auto a = make_world();
  auto b = make_world();
  set_all_throttles(*a, 0.7);
  set_all_throttles(*b, 0.7);
  a->advance_to(2000000);
  // Calls that fall between steps must neither step early nor lose the time left over. The last
  // one lands on 1999985, so the call after the loop is needed to reach the end.
  for (uint64_t t = 0; t <= 2000000; t += 377) b->advance_to(t);
  b->advance_to(2000000);
  EXPECT_EQ(a->time_us(), 2000000u);
  EXPECT_EQ(b->time_us(), 2000000u);
  EXPECT_EQ(std::memcmp(&a->state(), &b->state(), sizeof(BodyState)), 0);
}

}  // namespace
}  // namespace sim::world
