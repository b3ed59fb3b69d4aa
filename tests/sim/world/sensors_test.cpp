/*
 * Checks what the sensors report against the simulated truth: IMU, GPS, barometer, compass,
 * battery and range beam, and finally the options a world refuses. Each test sets the errors it
 * does not study to zero, or compares two readings that share them, so the difference left shows a
 * single effect. Faults are switched on in a running world and change its later readings. For the
 * IMU, the truth call gives the ideal value at the sensor's place, and the plain call adds the
 * sensor's own errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/sim/world/world_test_util.h"

namespace sim::world {
namespace {

TEST(WorldSensors, AccelerometerTruthAtRestIsMinusGravityOnBodyZ) {
  auto w = make_world();
  w->run_for(1.0);
  for (int i = 0; i < w->imu_count(); ++i) {
    const ImuSample s = w->imu_truth(i);
    // At rest an accelerometer feels the ground pushing up, and body z points down, hence the
    // minus sign.
    EXPECT_DOUBLE_EQ(s.accel.z, -9.80665);
    EXPECT_NEAR(s.accel.x, 0.0, 1e-12);
    EXPECT_NEAR(s.accel.y, 0.0, 1e-12);
    EXPECT_EQ(s.gyro, Vec3{});
  }
}

TEST(WorldSensors, ImuSeesTheLeverArmAndItsOwnErrors) {
  WorldOptions o;
  o.vehicle = steady_quad();
  // Without drag or thrust the centre of mass feels nothing, so the whole reading comes from the
  // sensor's 0.1 m offset.
  o.vehicle->aero = AeroParams{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0};
  ImuParams imu;
  imu.position = {0.1, 0.0, 0.0};
  imu.vibration_accel = 0.0;
  imu.vibration_gyro = 0.0;
  imu.accel_noise = 0.0;
  imu.gyro_noise = 0.0;
  imu.accel_bias = {0.2, 0.0, 0.0};
  imu.gyro_scale_error = {0.0, 0.0, 0.01};
  o.imus = {imu};
  auto w = make_world(o);
  w->place_in_air({0, 0, -100}, {}, Quat{}, {0, 0, 2.0});  // spinning, falling
  w->step();
  // Centripetal pull toward the spin axis: -w^2 r.
  EXPECT_NEAR(w->imu_truth(0).accel.x, -4.0 * 0.1, 1e-9);
  const ImuSample s = w->imu(0, w->time_us());
  // The bias is added to the true value: -0.4 + 0.2 = -0.2. The gyro error is a scale instead: 2.0
  // rad/s reads 2.02.
  EXPECT_NEAR(s.accel.x, -0.4 + 0.2, 1e-9);
  EXPECT_NEAR(s.gyro.z, 2.0 * 1.01, 1e-9);

  w->faults().imu_stuck[0] = true;
  w->run_for(0.5);
  const ImuSample stuck = w->imu(0, w->time_us());
  // Half a second later the stuck IMU must still return the reading taken before the fault, byte
  // for byte.
  EXPECT_EQ(std::memcmp(&stuck, &s, sizeof s), 0);
}

TEST(WorldSensors, ImuNoiseAndVibrationScaleWithFaultAndRotorSpeed) {
  auto w = make_world();
  auto spread = [&](int n) {
    double sum = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; ++i) {
      w->step();
      const double a = w->imu(0, w->time_us()).accel.x;
      sum += a;
      sum2 += a * a;
    }
    // The standard deviation over n steps; subtracting the squared mean keeps a constant bias out
    // of it.
    return std::sqrt(sum2 / n - (sum / n) * (sum / n));
  };
  const double quiet = spread(2000);
  // With the rotors stopped there is no vibration, so the spread is the sensor noise alone.
  EXPECT_NEAR(quiet, w->options().imus[0].accel_noise, 0.01);
  w->faults().imu_noise_scale[0] = 10.0;
  EXPECT_NEAR(spread(2000), 10.0 * quiet, 2.0 * quiet);
  // Back to normal noise, so that the rise measured below is due to the turning rotors.
  w->faults().imu_noise_scale[0] = 1.0;
  set_all_throttles(*w, 0.3);  // spinning on the ground, below take-off
  w->run_for(0.5);
  EXPECT_GT(spread(2000), 3.0 * quiet);
}

// The vertical shake moves only the accelerometers' z axis, about its truth, and only
// while the rotors turn.
TEST(WorldSensors, VerticalShakeShakesTheAccelerometersAlongBodyZ) {
  WorldOptions o;
  ImuParams imu;
  // With ordinary vibration and noise off, a spread along z can be put down to the shake.
  imu.vibration_accel = 0.0;
  imu.vibration_gyro = 0.0;
  imu.accel_noise = 0.0;
  imu.gyro_noise = 0.0;
  o.imus = {imu};
  auto w = make_world(o);
  w->faults().vertical_shake_mps2 = 100.0;
  struct Spread {
    double mean_z, spread_z, largest_x, largest_gyro;
  };
  auto measure = [&](int n) {
    double sum = 0.0, sum2 = 0.0, x = 0.0, g = 0.0;
    for (int i = 0; i < n; ++i) {
      w->step();
      const ImuSample s = w->imu(0, w->time_us());
      const ImuSample t = w->imu_truth(0);
      // Taking the truth away removes the vehicle's real motion and leaves the sensor's deviation.
      const double dz = s.accel.z - t.accel.z;
      sum += dz;
      sum2 += dz * dz;
      // The worst single sample is kept rather than a mean, so one stray shake on another axis
      // would show.
      x = std::fmax(x, std::fabs(s.accel.x - t.accel.x));
      g = std::fmax(g, (s.gyro - t.gyro).norm());
    }
    return Spread{sum / n, std::sqrt(sum2 / n - (sum / n) * (sum / n)), x, g};
  };
  const Spread still = measure(500);
  EXPECT_NEAR(still.spread_z, 0.0, 0.05) << "rotors stopped";
  set_all_throttles(*w, 0.3);
  w->run_for(0.5);
  const Spread shaking = measure(4000);
  EXPECT_GT(shaking.spread_z, 1.0);
  // The stationary mean is subtracted to remove any fixed offset; the shake itself must average
  // out near zero.
  EXPECT_LT(std::fabs(shaking.mean_z - still.mean_z), 0.1 * shaking.spread_z) << "about the truth";
  EXPECT_LT(shaking.largest_x, 0.2);
  EXPECT_LT(shaking.largest_gyro, 0.01);
}

TEST(WorldSensors, GpsReportsWithLatencyAndObeysFaults) {
  WorldOptions o;
  o.vehicle = steady_quad();
  o.vehicle->aero = AeroParams{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0};
  o.gps.horizontal_error_m = 0.0;
  o.gps.vertical_error_m = 0.0;
  o.gps.velocity_noise_mps = 0.0;
  o.gps.antenna = {};
  auto w = make_world(o);
  w->place_in_air({0, 0, -20}, {10, 0, 0}, Quat{});  // 10 m/s north, level
  set_all_throttles(*w, throttle_for_thrust(*w, weight_n(*w) / 4));
  // Placed a second time: the first placement gave the throttle calculation its air, this one
  // restores height and speed with the rotors already turning.
  w->place_in_air({0, 0, -20}, {10, 0, 0}, Quat{});
  w->run_for(5.0);
  const GpsFix fix = w->gps(w->time_us());
  ASSERT_TRUE(fix.has_fix);
  EXPECT_EQ(fix.measured_us, w->time_us() - 120000);
  const Vec3 reported = geodetic_to_ned(o.home, fix.position);
  // The fix is 0.12 s old, so at 10 m/s it lies 1.2 m behind the vehicle.
  EXPECT_NEAR(reported.x, w->state().position_ned.x - 10.0 * 0.12, 1e-3);
  EXPECT_NEAR(fix.velocity_ned.x, 10.0, 1e-9);
  EXPECT_NEAR(fix.position.alt_m, o.home.alt_m + 20.0, 1e-3);

  w->faults().gps_glitch_ned = {30, 0, 0};
  // No time passes between setting the glitch and reading, so it acts at once, without the
  // latency.
  EXPECT_NEAR(geodetic_to_ned(o.home, w->gps(w->time_us()).position).x, reported.x + 30.0, 1e-3);
  w->faults().gps_lost = true;
  EXPECT_FALSE(w->gps(w->time_us()).has_fix);
}

TEST(WorldSensors, GpsErrorWandersWithinItsSpread) {
  auto w = make_world();
  double worst = 0.0;
  for (int i = 0; i < 60; ++i) {
    w->run_for(5.0);
    // The vehicle stands still, so latency adds nothing and the difference from the antenna's
    // place is the error itself.
    const Vec3 e = geodetic_to_ned(w->options().home, w->gps(w->time_us()).position) -
                   (w->state().position_ned + w->options().gps.antenna);
    worst = std::max(worst, std::hypot(e.x, e.y));
  }
  // Both limits matter: an error stuck at zero fails the first, one that runs away fails the
  // second.
  EXPECT_GT(worst, 0.05);
  EXPECT_LT(worst, 6.0 * w->options().gps.horizontal_error_m);
}

TEST(WorldSensors, BarometerFollowsAltitudeAndDriftFault) {
  WorldOptions o;
  o.baros = {BaroParams{{}, 0.0, 0.0, 0.0}};
  auto w = make_world(o);
  const double ground = w->baro(0).pressure_pa;
  // z points down, so altitude is home altitude minus z.
  EXPECT_NEAR(ground, isa_air(o.home.alt_m - w->state().position_ned.z).pressure_pa, 1e-9);
  w->faults().baro_drift_pa_per_s[0] = 2.0;
  w->run_for(10.0);
  // 2 Pa/s for 10 s adds 20 Pa.
  EXPECT_NEAR(w->baro(0).pressure_pa - ground, 20.0, 1e-6);
  w->faults().baro_drift_pa_per_s[0] = 0.0;
  // Stopping the drift keeps the 20 Pa gathered so far; the baseline is taken with it included, so
  // it cancels in the climb below.
  const double drifted = w->baro(0).pressure_pa;
  w->place_in_air({0, 0, -100}, {}, Quat{});
  // About 11 Pa per metre of climb near the ground.
  EXPECT_NEAR(drifted - w->baro(0).pressure_pa, 100 * w->air().density_kg_m3 * 9.80665, 5.0);
  // The board warms from ambient.
  EXPECT_GT(w->baro(0).temperature_c, isa_air(o.home.alt_m).temperature_k - 273.15 + 0.3);
}

TEST(WorldSensors, AWarmBarometerReadsLowByItsWarmError) {
  WorldOptions o;
  o.temperature_offset_k = 5.0;  // 20 C ambient at sea level
  o.board_warmup_k = 20.0;
  o.board_warmup_time_s = 10.0;
  o.baros = {BaroParams{{}, 0.0, 0.0, 0.0}, BaroParams{{}, 0.0, 0.0, 0.0}};
  // The two barometers differ only in this exponent, so subtracting their readings isolates the
  // warm error.
  o.baros[1].warm_error_exponent = 1.2;
  auto w = make_world(o);
  // Below 25 C there is no error; above it the error grows as the board warms.
  EXPECT_DOUBLE_EQ(w->baro(1).pressure_pa, w->baro(0).pressure_pa);
  // The runs add up: the checks fall at 10 s and at 40 s.
  for (double seconds : {10.0, 30.0}) {
    w->run_for(seconds);
    const double warm = w->board_temperature_c() - 25.0;
    // The power below is only defined for a positive excess; a negative base with exponent 1.2
    // gives NaN. Ten degrees over would mean an error of 15.8 Pa.
    ASSERT_GT(warm, 0.0);
    EXPECT_NEAR(w->baro(0).pressure_pa - w->baro(1).pressure_pa, std::pow(warm, 1.2), 1e-6);
  }
}

TEST(WorldSensors, CompassFailureAndMotorInterference) {
  WorldOptions o;
  o.compasses = {CompassParams{{}, 0.0, {0.0, 0.0, 500.0}}};
  auto w = make_world(o);
  Vec3 idle, loaded;
  ASSERT_TRUE(w->compass(0, idle));
  set_all_throttles(*w, 0.45);
  w->run_for(1.0);
  ASSERT_TRUE(w->compass(0, loaded));
  EXPECT_GT(w->battery().current_a(), 5.0);
  // 500 nT per ampere along z, counted from 0.4 A of battery current: 10 A would shift the reading
  // by 4800 nT.
  EXPECT_NEAR(loaded.z - idle.z, 500.0 * (w->battery().current_a() - 0.4), 1.0);
  w->faults().compass_failed[0] = true;
  EXPECT_FALSE(w->compass(0, loaded));
}

// The soft iron turns and scales the earth's field only; each rotor's interference
// follows that rotor's own current, and the rotors' currents add up to the motors'.
TEST(WorldSensors, CompassSoftIronAndPerRotorInterference) {
  WorldOptions o;
  CompassParams c{{100.0, 0.0, 0.0}, 0.0, {}};
  c.soft_iron = Mat3::diagonal(1.05, 0.95, 1.0);
  c.soft_iron.m[0][1] = c.soft_iron.m[1][0] = 0.02;
  // Only rotors 0 and 1 have entries.
  c.interference_nt_per_rotor_a = {{0.0, 0.0, 300.0}, {-200.0, 0.0, 0.0}};
  o.compasses = {c};
  auto w = make_world(o);
  // The stand keeps the attitude fixed against uneven thrust, so the earth's field in body axes is
  // the same in both readings and their difference is pure interference. The tilt brings all three
  // axes into play.
  w->hold(Quat::from_euler(0.4, -0.2, 1.0));
  const Vec3 body = w->state().attitude.rotate_inverse(w->earth_field().ned_nt);
  Vec3 idle;
  ASSERT_TRUE(w->compass(0, idle));
  // The fixed offset is added after the soft iron and is not scaled by it: 100, not 105.
  EXPECT_NEAR(idle.x, 1.05 * body.x + 0.02 * body.y + 100.0, 1e-6);
  EXPECT_NEAR(idle.y, 0.02 * body.x + 0.95 * body.y, 1e-6);
  EXPECT_NEAR(idle.z, body.z, 1e-6);
  EXPECT_EQ(w->rotor_current_a(0), 0.0);

  set_throttle(*w, 0, 0.7);
  set_throttle(*w, 2, 0.7);
  w->run_for(1.0);
  Vec3 loaded;
  ASSERT_TRUE(w->compass(0, loaded));
  const double amps = w->rotor_current_a(0);
  EXPECT_GT(amps, 3.0);
  // An idle rotor draws exactly nothing, so its -200 entry must leave x unchanged.
  EXPECT_EQ(w->rotor_current_a(1), 0.0);
  EXPECT_NEAR(amps + w->rotor_current_a(2), w->motor_current_a(), 1e-6);
  EXPECT_NEAR(loaded.z - idle.z, 300.0 * amps, 1e-6);
  EXPECT_NEAR(loaded.x - idle.x, 0.0, 1e-6) << "rotor 1 stands still; rotor 2 has no entry";
}

TEST(WorldSensors, BatterySagsUnderLoadThroughItsResistance) {
  auto w = make_world();
  const double resting = w->battery().voltage();
  EXPECT_NEAR(resting, 16.8, 0.05);
  // Just under the weight, so the pack is loaded for a minute while the vehicle stays on the
  // ground.
  set_all_throttles(*w, throttle_for_thrust(*w, 0.95 * weight_n(*w) / 4));
  w->run_for(60.0);
  const Battery& b = w->battery();
  // A 1.5 kg quad near hover draws 10-20 A from a 4S pack.
  EXPECT_GT(b.current_a(), 10.0);
  EXPECT_LT(b.current_a(), 20.0);
  // At 15 A the 0.025 ohm costs 0.375 V.
  EXPECT_NEAR(b.voltage(), b.open_circuit_voltage() - b.current_a() * 0.025, 1e-4);
  // Ampere-seconds divided by 3.6 give mAh: 15 A for 60 s is 250 mAh. The 5 % covers the current
  // changing as the pack drains.
  EXPECT_NEAR(b.consumed_mah(), b.current_a() * 60.0 / 3.6, 0.05 * b.consumed_mah());
}

TEST(WorldSensors, RangeToGroundAlongTheBeam) {
  auto w = make_world();
  w->place_in_air({0, 0, -10}, {}, Quat::from_euler(deg_to_rad(30), 0, 0));
  // The beam is fixed to the body, so a 30 degree roll lengthens the 10 m to 11.55 m.
  EXPECT_NEAR(w->range_to_ground({}, {0, 0, 1}), 10.0 / std::cos(deg_to_rad(30)), 1e-9);
  // A beam pointing away from the ground reports infinity, not a failure value such as zero.
  EXPECT_TRUE(std::isinf(w->range_to_ground({}, {0, 0, -1})));
}

TEST(World, RejectsOptionsItCannotBuild) {
  std::string error;
  WorldOptions o;
  o.frame = "quad-q";
  EXPECT_EQ(World::create(o, &error), nullptr);
  EXPECT_NE(error.find("quad-q"), std::string::npos);
  EXPECT_NE(error.find("(frames: quad-plus, quad-x, "), std::string::npos) << error;
  EXPECT_NE(error.find("hexa-x"), std::string::npos) << "every name is listed";
  // The options are reset before each case, so every refusal has a single cause.
  o = WorldOptions{};
  o.step_us = 2000;  // below 1 kHz
  EXPECT_EQ(World::create(o, &error), nullptr);
  o = WorldOptions{};
  o.magnetic_model_path = "/nonexistent.cof";
  EXPECT_EQ(World::create(o, &error), nullptr);
  o = WorldOptions{};
  o.imus.resize(5);
  EXPECT_EQ(World::create(o, &error), nullptr);
}

}  // namespace
}  // namespace sim::world
