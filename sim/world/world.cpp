/*
 * Simulates one vehicle in fixed time steps. Options are checked before a world is built from
 * them; after that each step updates wind, motors and servos, sums the loads, moves the body, and
 * finally advances battery, clock and sensors. The body is held (turned at given rates), resting
 * (left alone while the ground can carry the load) or free (integrated with contact forces). The
 * motion can be saved and restored, which also restarts the sensor memories.
 */
#include "sim/world/world.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::world {
namespace {

// Counted in steps, not time: 20 ms at a 1000 us step but 1 ms at 50 us.
constexpr int kSettleSteps = 20;
constexpr size_t kGpsHistory = 200;  // 2 s of 10 ms snapshots: covers any receiver latency

// Share of the remaining gap closed in dt, which can't overshoot: dt 0.001 and tau 0.02 give about
// 0.049.
double first_order(double dt, double tau) { return 1.0 - std::exp(-dt / tau); }

Quat heading_only(const Quat& q) { return Quat::from_euler(0.0, 0.0, q.yaw()); }

std::string frame_names() {
  std::string names;
  for (const FrameGeometry& f : all_frames()) names += (names.empty() ? "" : ", ") + f.name;
  return names;
}

// Returns an empty string when the options are usable, and fills model as a side effect. A given
// vehicle overrides the frame name, mass and thrust options, so those are checked only without
// one. The negated comparisons reject NaN as well.
std::string check_options(const WorldOptions& o, MagneticModel& model) {
  if (!o.vehicle && !find_frame(o.frame))
    return "unknown frame '" + o.frame + "' (frames: " + frame_names() + ")";
  const VehicleParams* v = o.vehicle ? &*o.vehicle : nullptr;
  if (v && (v->frame.rotors.empty() || !(v->mass_kg > 0.0))) return "vehicle without rotors or mass";
  if (!v && (!(o.mass_kg > 0.0) || !(o.thrust_to_weight > 0.0))) return "mass and thrust must be positive";
  if (o.step_us < 50 || o.step_us > 1000) return "step must be 50..1000 us";
  if (o.imus.size() > Faults::kMaxSensors || o.baros.size() > Faults::kMaxSensors ||
      o.compasses.size() > Faults::kMaxSensors)
    return "too many sensors of one kind";
  if (o.magnetic_model_path.empty()) {
    model = MagneticModel::builtin();
  } else if (!model.load_file(o.magnetic_model_path)) {
    return "cannot read magnetic model '" + o.magnetic_model_path + "'";
  }
  return "";
}

// Needs options that passed check_options(), since the result of find_frame() is dereferenced
// without a test.
VehicleParams vehicle_of(const WorldOptions& o) {
  if (o.vehicle) return *o.vehicle;
  return make_vehicle(*find_frame(o.frame), o.mass_kg, o.thrust_to_weight);
}

}  // namespace

std::unique_ptr<World> World::create(const WorldOptions& options, std::string* error) {
  MagneticModel model;
  const std::string problem = check_options(options, model);
  if (!problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  return std::unique_ptr<World>(new World(options, &model));
}

World::World(const WorldOptions& options, const MagneticModel* model)
    : options_(options),
      vehicle_(vehicle_of(options)),
      magnetic_model_(model ? *model : MagneticModel::builtin()),
      ground_(vehicle_.ground),
      inertia_inverse_(vehicle_.inertia.inverse()),
      step_us_(options.step_us),
      wind_(options.seed),
      battery_(vehicle_.battery),
      gps_random_(Random::stream(options.seed, 0x475053)) {
  const std::vector<RotorGeometry>& rotors = vehicle_.frame.rotors;
  // One stream serves all rotors in order, so the same seed repeats their phases and shake
  // directions.
  Random shake = Random::stream(options.seed, 0x564942);
  for (size_t i = 0; i < rotors.size(); ++i) {
    motors_.emplace_back(vehicle_.motor);
    rotor_phase_.push_back(shake.uniform(0.0, 2.0 * kPi));
    rotor_shake_.push_back(
        Vec3{shake.gaussian(), shake.gaussian(), 0.3 * shake.gaussian()}.normalized());
    // Tilt servos come first in rotor order, then the vanes. motion() and restore() match servos
    // by index and rely on this order.
    if (rotors[i].tilt_output >= 0) servos_.push_back({rotors[i].tilt_output, 0.0});
  }
  for (const VaneGeometry& v : vehicle_.frame.vanes) servos_.push_back({v.output, 0.0});

  state_.attitude = Quat::from_euler(0.0, 0.0, deg_to_rad(options.home.heading_deg));
  state_.position_ned = {0.0, 0.0, ground_.rest_z(vehicle_.mass_kg * kStandardGravity)};
  ground_points_ = vehicle_.ground.feet;
  refresh_field();
  board_temperature_c_ = isa_air(options.home.alt_m, options.temperature_offset_k).temperature_k - 273.15;

  for (size_t i = 0; i < options.imus.size(); ++i) {
    // Each sensor has its own stream, so adding a second IMU leaves the noise of the first
    // unchanged.
    imu_random_.push_back(Random::stream(options.seed, 0x494D5500 + i));
    imu_last_.push_back(imu_truth(static_cast<int>(i)));
  }
  for (size_t i = 0; i < options.baros.size(); ++i)
    baro_random_.push_back(Random::stream(options.seed, 0x42415200 + i));
  baro_drift_pa_.assign(options.baros.size(), 0.0);
  for (size_t i = 0; i < options.compasses.size(); ++i)
    compass_random_.push_back(Random::stream(options.seed, 0x434F4D00 + i));
  const GpsParams& gps = options.gps;
  gps_error_ned_ = {gps.horizontal_error_m * gps_random_.gaussian(),
                    gps.horizontal_error_m * gps_random_.gaussian(),
                    gps.vertical_error_m * gps_random_.gaussian()};
  // Every slot starts with the initial state, so none is blank before the history has filled.
  gps_history_.assign(kGpsHistory, gps_snapshot({}));
  update_sensor_processes(0.0);
}

// Takes whole steps and never passes time_us: from 0 with 400 us steps, a target of 1000 stops at
// 800. A target already passed does nothing.
void World::advance_to(uint64_t time_us) {
  while (time_us_ + step_us_ <= time_us) step();
}

void World::run_for(double seconds) {
  if (!(seconds > 0.0)) return;
  advance_to(time_us_ + static_cast<uint64_t>(std::llround(seconds * 1e6)));
}

void World::step() {
  const double dt = step_us_ * 1e-6;
  // Air and battery are read before anything moves. The voltage drop caused by this step's power
  // therefore reaches the motors only in the next step.
  const AirState air_now = air();
  wind_.step(dt);

  const double supply = battery_.supply_ratio();
  const std::vector<RotorGeometry>& rotors = vehicle_.frame.rotors;
  for (size_t i = 0; i < motors_.size(); ++i)
    motors_[i].step(outputs_.esc_throttle(rotors[i].output), supply, dt);
  for (ServoState& s : servos_) {
    double target = 0.0;
    // A servo whose output reports no position stays where it is.
    if (outputs_.servo_position(s.output, target))
      s.position += (target - s.position) * first_order(dt, vehicle_.servo_tau_s);
  }

  Vec3 force_body, torque_body;
  double power_w = 0.0;
  compute_loads(air_now, force_body, torque_body, power_w);
  // Gravity is added after the rotation because it points down whatever the attitude.
  Vec3 force_ned =
      state_.attitude.rotate(force_body) + Vec3{0.0, 0.0, vehicle_.mass_kg * kStandardGravity};
  if (time_us_ < push_end_us_) force_ned += push_force_ned_;

  // check_crash() needs the values from before contact, since the ground forces may already have
  // slowed the fall by then.
  const int points_before = ground_points_;
  const double vz_before = state_.velocity_ned.z;
  if (held_) {
    turn_held(dt);
  } else if (resting_ && ground_.holds(force_ned, torque_body, state_.attitude)) {
    state_.accel_ned = {};
    state_.angular_accel_body = {};
  } else {
    resting_ = false;
    const ContactForces contact = ground_.forces(state_.position_ned, state_.velocity_ned,
                                                 state_.attitude, state_.rates_body);
    ground_points_ = contact.points;
    integrate(force_ned + contact.force_ned, torque_body + contact.torque_body, dt);
    // Gets the load without the contact forces, because it asks whether the ground could balance
    // that load.
    settle_check(contact.feet, force_ned, torque_body);
  }
  if (!held_) check_crash(points_before, vz_before);

  // Runs in every mode, so spinning motors drain the battery even while the vehicle is held or
  // resting.
  battery_.step(power_w, dt, faults_.battery_sag_v);
  time_us_ += step_us_;
  update_sensor_processes(dt);
}

Vec3 World::rotor_axis(int rotor) const {
  const RotorGeometry& r = vehicle_.frame.rotors[rotor];
  if (r.tilt_output < 0) return r.axis;
  const double angle = servo_position(r.tilt_output) * r.tilt_rad_per_unit;
  return Quat::from_rotation_vector(r.tilt_axis * angle).rotate(r.axis);
}

double World::servo_position(int output) const {
  for (const ServoState& s : servos_)
    if (s.output == output) return s.position;
  return 0.0;
}

double World::rotor_current_a(int rotor) const {
  // The negated test also catches a NaN voltage before the division.
  if (rotor < 0 || rotor >= rotor_count() || !(battery_.voltage() > 0.0)) return 0.0;
  return motors_[rotor].electrical_power_w(air().density_kg_m3) / battery_.voltage();
}

double World::rotor_thrust_n(int rotor) const {
  if (rotor < 0 || rotor >= rotor_count()) return 0.0;
  return motors_[rotor].thrust_n(air().density_kg_m3);
}

// Adds to its three outputs without clearing them, so they must come in as zero. Motors and servos
// have to be stepped first for the loads to match their new state.
void World::compute_loads(const AirState& air_now, Vec3& force_body, Vec3& torque_body,
                          double& power_w) {
  const double rho = air_now.density_kg_m3;
  const std::vector<RotorGeometry>& rotors = vehicle_.frame.rotors;
  for (size_t i = 0; i < rotors.size(); ++i) {
    const Vec3 axis = rotor_axis(static_cast<int>(i));
    const Vec3 thrust = axis * motors_[i].thrust_n(rho);
    force_body += thrust;
    torque_body += rotors[i].position.cross(thrust);
    // The propeller's drag turns the airframe against the rotor.
    const double drag_torque = motors_[i].torque_nm(rho);
    // With a thrust axis pointing up (negative z), a counterclockwise rotor yields a positive z
    // torque on the airframe.
    torque_body += axis * (rotors[i].spin == Spin::CounterClockwise ? -drag_torque : drag_torque);
    power_w += motors_[i].electrical_power_w(rho);
  }
  for (const VaneGeometry& v : vehicle_.frame.vanes) {
    // A vane works in its rotor's wash, so its force vanishes when that rotor stops.
    const double wash = motors_[v.rotor].thrust_n(rho);
    const Vec3 f = v.force_axis * (v.force_per_thrust * servo_position(v.output) * wash);
    force_body += f;
    torque_body += v.position.cross(f);
  }

  const AeroParams& aero = vehicle_.aero;
  // Drag depends on motion relative to the air: a level, north-facing vehicle standing still in a
  // 5 m/s north wind has an air velocity of +5 on x and is pushed south.
  const Vec3 air_velocity = state_.attitude.rotate_inverse(state_.velocity_ned - wind_ned());
  const double airspeed = air_velocity.norm();
  force_body -= aero.linear_drag.scaled(air_velocity);
  force_body -= aero.drag_area.scaled(air_velocity) * (0.5 * rho * airspeed);
  const Vec3& w = state_.rates_body;
  torque_body -= aero.rotational_damping.scaled(w);
  torque_body -= w * (aero.quadratic_rotational_damping * w.norm());
}

void World::integrate(const Vec3& force_ned, const Vec3& torque_body, double dt) {
  const Vec3& w = state_.rates_body;
  const Vec3 accel = force_ned / vehicle_.mass_kg;
  // Euler's equation: the cross product is the gyroscopic torque of a body whose angular momentum
  // isn't aligned with its rotation.
  const Vec3 alpha = inertia_inverse_ * (torque_body - w.cross(vehicle_.inertia * w));

  const Vec3 v1 = state_.velocity_ned + accel * dt;
  // Averaging the old and new velocity makes the position exact for constant acceleration.
  state_.position_ned += (state_.velocity_ned + v1) * (0.5 * dt);
  state_.velocity_ned = v1;
  const Vec3 w1 = w + alpha * dt;
  state_.attitude =
      (state_.attitude * Quat::from_rotation_vector((w + w1) * (0.5 * dt))).normalized();
  // w refers to this field, so the assignment must stay below the attitude update, which still
  // needs the old rate.
  state_.rates_body = w1;
  state_.accel_ned = accel;
  state_.angular_accel_body = alpha;
}

// Constant body rates about the held centre of mass: the attitude turns by exactly the
// rotation of one step, nothing translates and nothing accelerates but the turn itself.
void World::turn_held(double dt) {
  state_.attitude =
      (state_.attitude * Quat::from_rotation_vector(state_.rates_body * dt)).normalized();
  state_.velocity_ned = {};
  state_.accel_ned = {};
  state_.angular_accel_body = {};
}

// Keeps the position and ignores forces until push(), place_in_air() or restore() releases the
// vehicle. held_ must be set before hold_rates(), which does nothing otherwise.
void World::hold(const Quat& attitude, const Vec3& rates_body) {
  held_ = true;
  resting_ = false;
  settle_steps_ = 0;
  ground_points_ = 0;
  state_.attitude = attitude.normalized();
  hold_rates(rates_body);
}

void World::hold_rates(const Vec3& rates_body) {
  if (!held_) return;
  state_.rates_body = rates_body;
  state_.velocity_ned = {};
  state_.accel_ned = {};
  state_.angular_accel_body = {};
}

// A vehicle that has come to a stop standing on its feet goes back to rest.
void World::settle_check(int feet_down, const Vec3& force_ned, const Vec3& torque_body) {
  const bool still = feet_down == vehicle_.ground.feet && state_.velocity_ned.norm() < 0.05 &&
                     state_.rates_body.norm() < 0.1 && state_.attitude.tilt() < deg_to_rad(5.0);
  // The ground is tested with the level attitude because that is the one the vehicle gets on
  // coming to rest.
  const Quat level = heading_only(state_.attitude);
  if (!still || !ground_.holds(force_ned, torque_body, level)) {
    settle_steps_ = 0;
    return;
  }
  // The steps must be consecutive; one failed test above restarts the count.
  if (++settle_steps_ < kSettleSteps) return;
  resting_ = true;
  settle_steps_ = 0;
  state_.attitude = level;
  state_.position_ned.z = ground_.rest_z(vehicle_.mass_kg * kStandardGravity);
  state_.velocity_ned = {};
  state_.rates_body = {};
  state_.accel_ned = {};
  state_.angular_accel_body = {};
}

// Keeps only the first crash. A hard landing requires that no point touched before the step: with
// the default limit of 3, touching down at 3.5 m/s counts, and it takes precedence over tilt.
void World::check_crash(int points_before, double vz_before) {
  if (crash_.crashed() || ground_points_ == 0) return;
  const GroundParams& g = vehicle_.ground;
  const double tilt = rad_to_deg(state_.attitude.tilt());
  if (points_before == 0 && vz_before > g.crash_speed_mps) {
    // The clock advances after this check, so the end of the step is computed here.
    crash_ = {CrashReport::Cause::HardLanding, time_us_ + step_us_, vz_before, tilt};
  } else if (tilt > g.crash_tilt_deg) {
    crash_ = {CrashReport::Cause::TippedOver, time_us_ + step_us_, vz_before, tilt};
  }
}

// Replaces any push still running. It leaves resting_ alone, so a push the ground can hold doesn't
// move a resting vehicle.
void World::push(const Vec3& force_ned, double seconds) {
  held_ = false;
  push_force_ned_ = force_ned;
  push_end_us_ = time_us_ + static_cast<uint64_t>(std::llround(seconds * 1e6));
}

void World::set_motor_health(int rotor, double thrust_scale) {
  if (rotor < 0 || rotor >= rotor_count()) return;
  motors_[rotor].set_health(thrust_scale);
}

void World::place_in_air(const Vec3& position_ned, const Vec3& velocity_ned, const Quat& attitude,
                         const Vec3& rates_body) {
  held_ = false;
  resting_ = false;
  settle_steps_ = 0;
  state_ = BodyState{position_ned, velocity_ned, attitude.normalized(), rates_body, {}, {}};
  ground_points_ = 0;
  const double supply = battery_.supply_ratio();
  // Rotors start at the speed their current throttle calls for, so thrust needn't build up from
  // the earlier speed. Servos keep their positions.
  for (size_t i = 0; i < motors_.size(); ++i)
    motors_[i].settle(outputs_.esc_throttle(vehicle_.frame.rotors[i].output), supply);
}

// Wind and random streams aren't included, so a restored run starts from the same motion but may
// meet different wind.
WorldMotion World::motion() const {
  WorldMotion m;
  m.time_us = time_us_;
  m.body = state_;
  m.resting = resting_;
  m.settle_steps = settle_steps_;
  m.ground_points = ground_points_;
  m.crash = crash_;
  for (const Motor& motor : motors_) {
    m.rotor_speed.push_back(motor.speed());
    m.rotor_health.push_back(motor.health());
  }
  for (const ServoState& s : servos_) m.servo_position.push_back(s.position);
  m.battery_charge = battery_.charge();
  m.battery_consumed_mah = battery_.consumed_mah();
  m.battery_voltage = battery_.voltage();
  m.battery_current_a = battery_.current_a();
  m.board_temperature_c = board_temperature_c_;
  return m;
}

bool World::restore(const WorldMotion& m) {
  // Checked before anything is written, so a mismatch leaves the world unchanged.
  if (m.rotor_speed.size() != motors_.size() || m.rotor_health.size() != motors_.size() ||
      m.servo_position.size() != servos_.size()) {
    return false;
  }
  time_us_ = m.time_us;
  held_ = false;
  state_ = m.body;
  resting_ = m.resting;
  settle_steps_ = m.settle_steps;
  ground_points_ = m.ground_points;
  crash_ = m.crash;
  for (size_t i = 0; i < motors_.size(); ++i) motors_[i].restore(m.rotor_speed[i], m.rotor_health[i]);
  for (size_t i = 0; i < servos_.size(); ++i) servos_[i].position = m.servo_position[i];
  battery_.restore(m.battery_charge, m.battery_consumed_mah, m.battery_voltage, m.battery_current_a);
  board_temperature_c_ = m.board_temperature_c;

  // The sensors' memories start from the restored state, as at construction.
  refresh_field();
  for (size_t i = 0; i < imu_last_.size(); ++i) imu_last_[i] = imu_truth(static_cast<int>(i));
  gps_history_.assign(gps_history_.size(), gps_snapshot({}));
  gps_next_ = 0;
  // Snapshots continue from the restored time, which may be earlier than the current one.
  gps_next_snapshot_us_ = time_us_;
  update_sensor_processes(0.0);
  return true;
}

Geodetic World::location() const { return ned_to_geodetic(options_.home, state_.position_ned); }

AirState World::air() const {
  // z points down: at home altitude 100 m, a z of -50 means 150 m.
  return isa_air(options_.home.alt_m - state_.position_ned.z, options_.temperature_offset_k);
}

double World::year() const {
  const int64_t seconds = options_.start_unix_s + static_cast<int64_t>(time_us_ / 1000000);
  // decimal_year() gets whole seconds, so the leftover microseconds are added as a fraction of a
  // year.
  return decimal_year(seconds) + static_cast<double>(time_us_ % 1000000) * 1e-6 / (365.25 * 86400);
}

// Depends on position and clock, so both must be set before the call.
void World::refresh_field() {
  const Geodetic g = location();
  field_ = magnetic_model_.field(g.lat_deg, g.lon_deg, g.alt_m, year());
  field_origin_ned_ = state_.position_ned;
}

}  // namespace sim::world
