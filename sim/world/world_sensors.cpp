// The world's sensor truth: what each device model measures, with its errors.

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/world/world.h"

namespace sim::world {
namespace {

constexpr uint64_t kGpsSnapshotUs = 10000;
constexpr double kFieldRefreshDistanceM = 500.0;
constexpr double kReferenceTemperatureC = 25.0;

// The braces fix the order of the draws as x, y, z, which a repeatable run depends on. Three
// numbers are drawn even when sigma is zero, so turning noise off leaves the generator's sequence
// in step.
Vec3 gaussian3(Random& r, double sigma) {
  return Vec3{r.gaussian(), r.gaussian(), r.gaussian()} * sigma;
}

Vec3 with_scale(const Vec3& v, const Vec3& scale_error) {
  return v + v.scaled(scale_error);
}

}  // namespace

// The antenna sits off the centre of mass, so turning adds rates x arm to its velocity: 2 rad/s of
// yaw with a 0.1 m forward arm gives 0.2 m/s sideways.
World::GpsSnapshot World::gps_snapshot(const Vec3& velocity_error) const {
  const Vec3& antenna = options_.gps.antenna;
  return {time_us_, state_.position_ned + state_.attitude.rotate(antenna),
          state_.velocity_ned + state_.attitude.rotate(state_.rates_body.cross(antenna)),
          gps_error_ned_, velocity_error};
}

void World::update_sensor_processes(double dt) {
  const double ambient_c =
      isa_air(options_.home.alt_m, options_.temperature_offset_k).temperature_k - 273.15;
  // The exact solution of a first-order lag, so the warm-up does not depend on the step size. With
  // the default 12 K and 180 s, a board starting at ambient has gained about 7.6 K after 180 s.
  if (dt > 0.0 && options_.board_warmup_time_s > 0.0) {
    board_temperature_c_ += (ambient_c + options_.board_warmup_k - board_temperature_c_) *
                            (1.0 - std::exp(-dt / options_.board_warmup_time_s));
  }

  for (size_t i = 0; i < motors_.size(); ++i) {
    rotor_phase_[i] += 2.0 * kPi * motors_[i].rpm() / 60.0 * dt;
    if (rotor_phase_[i] > 2.0 * kPi) rotor_phase_[i] = std::fmod(rotor_phase_[i], 2.0 * kPi);
  }
  for (size_t i = 0; i < baro_drift_pa_.size(); ++i)
    baro_drift_pa_[i] += faults_.baro_drift_pa_per_s[i] * dt;
  if ((state_.position_ned - field_origin_ned_).norm() > kFieldRefreshDistanceM) refresh_field();

  if (time_us_ < gps_next_snapshot_us_) return;
  const GpsParams& gps = options_.gps;
  const double period = kGpsSnapshotUs * 1e-6;
  const double decay = gps.error_time_s > 0.0 ? std::exp(-period / gps.error_time_s) : 0.0;
  // Keeps the wandering error at its set spread: decay^2 + drive^2 = 1, so the variance neither
  // grows nor dies out. An error time of zero gives decay 0 and drive 1, an independent error at
  // each snapshot.
  const double drive = std::sqrt(1.0 - decay * decay);
  gps_error_ned_ = gps_error_ned_ * decay +
                   Vec3{gps.horizontal_error_m * gps_random_.gaussian(),
                        gps.horizontal_error_m * gps_random_.gaussian(),
                        gps.vertical_error_m * gps_random_.gaussian()} *
                       drive;
  gps_history_[gps_next_] = gps_snapshot(gaussian3(gps_random_, gps.velocity_noise_mps));
  // After this gps_next_ points at the oldest entry, the next to be overwritten; gps() relies on
  // that for its search.
  gps_next_ = (gps_next_ + 1) % gps_history_.size();
  while (gps_next_snapshot_us_ <= time_us_) gps_next_snapshot_us_ += kGpsSnapshotUs;
}

namespace {
// The earth's rotation rate, rad/s.
constexpr double kEarthRateRadS = 7.2921e-5;
}  // namespace

ImuSample World::imu_truth(int index) const {
  if (index < 0 || index >= imu_count()) return {};
  const Vec3& r = options_.imus[index].position;
  const Vec3& w = state_.rates_body;
  ImuSample s;
  // Specific force is acceleration less gravity, so a level body at rest reads about -9.81 on z
  // (down). The cross products move it from the centre of mass to the IMU: spinning at 10 rad/s
  // about z with a 0.02 m arm on x adds -2 m/s^2 on x.
  s.accel = state_.attitude.rotate_inverse(state_.accel_ned - Vec3{0.0, 0.0, kStandardGravity}) +
            state_.angular_accel_body.cross(r) + w.cross(w.cross(r));
  // The gyros also measure the earth's rotation, seen from the body.
  const double lat = options_.home.lat_deg * kPi / 180.0;
  // The earth's axis seen from home's latitude: due north at the equator, straight up at the north
  // pole.
  const Vec3 earth_rate_ned{kEarthRateRadS * std::cos(lat), 0.0, -kEarthRateRadS * std::sin(lat)};
  s.gyro = options_.earth_rotation ? w + state_.attitude.rotate_inverse(earth_rate_ned) : w;
  s.temperature_c = board_temperature_c_;
  return s;
}

// Runs each phase forward without storing it, so samples taken between steps follow one continuous
// wave. The strength goes with the square of speed: a rotor at half speed shakes a quarter as
// much.
Vec3 World::vibration(double seconds_ahead) const {
  Vec3 v;
  for (size_t i = 0; i < motors_.size(); ++i) {
    const double speed = motors_[i].speed();
    if (speed <= 0.0) continue;
    const double omega = 2.0 * kPi * motors_[i].rpm() / 60.0;
    v += rotor_shake_[i] * (speed * speed * std::sin(rotor_phase_[i] + omega * seconds_ahead));
  }
  return v;
}

double World::vertical_shake(double seconds_ahead) const {
  if (faults_.vertical_shake_mps2 == 0.0) return 0.0;
  double a = 0.0;
  for (size_t i = 0; i < motors_.size(); ++i) {
    const double speed = motors_[i].speed();
    if (speed <= 0.0) continue;
    // Two blades pass each arm per turn.
    const double omega = 2.0 * kPi * motors_[i].rpm() / 60.0;
    a += speed * speed * std::sin(2.0 * (rotor_phase_[i] + omega * seconds_ahead));
  }
  return a * faults_.vertical_shake_mps2;
}

// A sample draws its noise from this IMU's own generator, so the number of calls matters to a
// repeatable run, but one IMU's calls do not disturb another's noise.
ImuSample World::imu(int index, uint64_t time_us) {
  if (index < 0 || index >= imu_count()) return {};
  // A stuck IMU returns before any noise is drawn, and its temperature is frozen too.
  if (faults_.imu_stuck[index]) return imu_last_[index];
  const ImuParams& p = options_.imus[index];
  const ImuSample truth = imu_truth(index);
  // The test guards the unsigned subtraction, which would wrap for a time before the last step.
  const double ahead = time_us > time_us_ ? (time_us - time_us_) * 1e-6 : 0.0;
  const double warm = board_temperature_c_ - kReferenceTemperatureC;
  const double noise = faults_.imu_noise_scale[index];
  Random& rnd = imu_random_[index];
  const Vec3 shake = vibration(ahead) * faults_.vibration_scale;
  ImuSample s;
  s.accel = with_scale(truth.accel, p.accel_scale_error) + p.accel_bias + p.accel_bias_per_k * warm +
            shake * p.vibration_accel + gaussian3(rnd, p.accel_noise * noise);
  s.gyro = with_scale(truth.gyro, p.gyro_scale_error) + p.gyro_bias + p.gyro_bias_per_k * warm +
           shake * p.vibration_gyro + gaussian3(rnd, p.gyro_noise * noise);
  s.accel.z += vertical_shake(ahead);
  s.accel += faults_.imu_accel_bias_step[index];
  s.gyro += faults_.imu_gyro_bias_step[index];
  s.temperature_c = truth.temperature_c;
  imu_last_[index] = s;
  return s;
}

BaroSample World::baro(int index) {
  if (index < 0 || index >= baro_count()) return {};
  const BaroParams& p = options_.baros[index];
  Random& rnd = baro_random_[index];
  const double z = state_.position_ned.z + state_.attitude.rotate(p.position).z;
  // z points down, so height is home altitude minus z: 10 m above a home at 100 m, z is -10 and
  // the height 110 m.
  const AirState a = isa_air(options_.home.alt_m - z, options_.temperature_offset_k);
  BaroSample s;
  // Clamped at zero because pow() of a negative base with a fractional exponent gives NaN.
  const double warm_k = std::max(board_temperature_c_ - kReferenceTemperatureC, 0.0);
  // An exponent of zero turns the error off, where pow() alone would give 1 Pa. With exponent 1 a
  // board at 35 C reads 10 Pa low.
  const double warm_error = p.warm_error_exponent > 0.0 ? std::pow(warm_k, p.warm_error_exponent) : 0.0;
  s.pressure_pa =
      a.pressure_pa + p.offset_pa + baro_drift_pa_[index] - warm_error + p.noise_pa * rnd.gaussian();
  s.temperature_c = board_temperature_c_ + p.temperature_noise_k * rnd.gaussian();
  return s;
}

Vec3 World::compass_truth(int index) const {
  if (index < 0 || index >= compass_count()) return {};
  const CompassParams& p = options_.compasses[index];
  // Soft iron acts on the earth's field alone, once that is turned into body axes. The offset and
  // the current terms are fixed to the body, so they do not change with heading.
  Vec3 field = p.soft_iron * state_.attitude.rotate_inverse(field_.ned_nt) + p.offset_nt +
               p.interference_nt_per_a * motor_current_a();
  const size_t rotors = std::min(p.interference_nt_per_rotor_a.size(), motors_.size());
  for (size_t i = 0; i < rotors; ++i)
    field += p.interference_nt_per_rotor_a[i] * rotor_current_a(static_cast<int>(i));
  return field;
}

bool World::compass(int index, Vec3& field_nt) {
  if (index < 0 || index >= compass_count() || faults_.compass_failed[index]) return false;
  const Vec3 measured = compass_truth(index) + faults_.compass_error_nt[index];
  const double turn = faults_.compass_yaw_error_rad[index];
  const double c = std::cos(turn);
  const double s = std::sin(turn);
  // A positive turn carries x towards y: at 90 degrees a field of (100, 0) is measured as (0,
  // 100). The noise is added after the turn.
  field_nt = Vec3{c * measured.x - s * measured.y, s * measured.x + c * measured.y, measured.z} +
             gaussian3(compass_random_[index], options_.compasses[index].noise_nt);
  return true;
}

GpsFix World::gps(uint64_t time_us) const {
  GpsFix fix;
  if (faults_.gps_lost) return fix;
  const GpsParams& p = options_.gps;
  const uint64_t latency = static_cast<uint64_t>(std::llround(p.latency_s * 1e6));
  const uint64_t wanted = time_us > latency ? time_us - latency : 0;
  const size_t n = gps_history_.size();
  const GpsSnapshot* chosen = &gps_history_[gps_next_];  // the oldest
  // Walks back from the newest entry; adding n first keeps the unsigned index from wrapping. With
  // snapshots every 10 ms, a wanted time of 993 ms picks the one at 990 ms.
  for (size_t k = 1; k <= n; ++k) {
    const GpsSnapshot& s = gps_history_[(gps_next_ + n - k) % n];
    if (s.time_us <= wanted) {
      chosen = &s;
      break;
    }
  }
  fix.has_fix = true;
  fix.satellites = p.satellites;
  fix.hdop = p.hdop;
  // The glitch is added at reading time, so it shows at once and not after the latency.
  fix.position = ned_to_geodetic(options_.home, chosen->antenna_ned + chosen->error_ned + faults_.gps_glitch_ned);
  fix.velocity_ned = chosen->velocity_ned + chosen->velocity_error_ned;
  fix.horizontal_accuracy_m = p.horizontal_accuracy_m;
  fix.vertical_accuracy_m = p.vertical_accuracy_m;
  fix.speed_accuracy_mps = p.speed_accuracy_mps;
  fix.measured_us = chosen->time_us;
  return fix;
}

double World::range_to_ground(const Vec3& position_body, const Vec3& direction_body) const {
  const Vec3 origin = state_.position_ned + state_.attitude.rotate(position_body);
  const Vec3 dir = state_.attitude.rotate(direction_body).normalized();
  // A start at or under the ground gives 0 whatever the direction, so this test comes before the
  // one on dir.z.
  if (origin.z >= 0.0) return 0.0;
  if (dir.z <= 1e-9) return std::numeric_limits<double>::infinity();
  // dir has unit length, so this is the distance along the ray: from 10 m up, 60 degrees off the
  // vertical, 10 / 0.5 = 20 m.
  return -origin.z / dir.z;
}

}  // namespace sim::world
