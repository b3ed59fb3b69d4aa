#pragma once
// The simulated world: one multirotor in its environment, advanced in fixed steps
// so that two runs with the same inputs and seed are identical bit for bit.
// The host board drives it from its clock (advance_to), feeds it the output
// channels (outputs()) and lets its device models sample the truth; tests steer
// it through the same object: run_for, the transmitter, faults, wind and truth.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/world/actuator_inputs.h"
#include "sim/world/atmosphere.h"
#include "sim/world/ground_contact.h"
#include "sim/world/magnetic_model.h"
#include "sim/world/motor.h"
#include "sim/world/random.h"
#include "sim/world/transmitter.h"
#include "sim/world/wind.h"
#include "sim/world/world_options.h"

namespace sim::world {

struct BodyState {
  Vec3 position_ned;        // centre of mass from the home ground point, m
  Vec3 velocity_ned;        // m/s
  Quat attitude;            // body to earth
  Vec3 rates_body;          // rad/s
  Vec3 accel_ned;           // m/s^2, of the centre of mass (gravity not included)
  Vec3 angular_accel_body;  // rad/s^2
};

struct CrashReport {
  enum class Cause { None, HardLanding, TippedOver };
  Cause cause = Cause::None;
  uint64_t time_us = 0;
  double impact_speed_mps = 0.0;  // downward speed at touch-down
  double tilt_deg = 0.0;
  bool crashed() const { return cause != Cause::None; }
};

// What carries the vehicle across a board reset: the time, its motion and ground
// contact, the crash report, the rotors, the servos and the battery. The noise,
// wind and vibration processes start afresh from the seed.
struct WorldMotion {
  uint64_t time_us = 0;
  BodyState body;
  bool resting = true;
  int settle_steps = 0;
  int ground_points = 0;
  CrashReport crash;
  std::vector<double> rotor_speed;   // 0..1 of max rpm
  std::vector<double> rotor_health;  // thrust scale
  std::vector<double> servo_position;
  double battery_charge = 1.0;
  double battery_consumed_mah = 0.0;
  double battery_voltage = 0.0;
  double battery_current_a = 0.0;
  double board_temperature_c = 0.0;
};

// Injected faults; the device models read the flags and the truth functions
// below apply the ones that change what a sensor measures.
struct Faults {
  static constexpr int kMaxSensors = 4;
  bool gps_lost = false;
  Vec3 gps_glitch_ned;  // added to the reported position, m
  std::array<bool, kMaxSensors> compass_failed{};
  std::array<bool, kMaxSensors> imu_stuck{};        // keeps reporting its last sample
  std::array<double, kMaxSensors> imu_noise_scale{1.0, 1.0, 1.0, 1.0};
  // Added to what an IMU measures from now on: a step in its gyro bias (rad/s) and in
  // its accelerometer offset (m/s^2, body axes).
  std::array<Vec3, kMaxSensors> imu_gyro_bias_step{};
  std::array<Vec3, kMaxSensors> imu_accel_bias_step{};
  std::array<double, kMaxSensors> baro_drift_pa_per_s{};
  // Added to the field compass i measures, nT: a compass error such as a magnetised part
  // the calibration did not see.
  std::array<Vec3, kMaxSensors> compass_error_nt{};
  // Turns the field compass i measures about the body's z axis, rad: a compass turned on
  // its mount, or swung by a part moving near it.
  std::array<double, kMaxSensors> compass_yaw_error_rad{};
  // Scales the rotors' shaking that every IMU feels (1: the frame's own).
  double vibration_scale = 1.0;
  // Shakes every IMU along the body's z axis at the rotors' blade-passing frequency, as a
  // cracked blade or a loose board mount does: m/s^2 amplitude per rotor at full speed.
  // Once the troughs pass an accelerometer's range they clip, and the average it reports
  // lifts less than the truth: the vertical estimate sinks while the vehicle climbs.
  double vertical_shake_mps2 = 0.0;
  // The pack's terminal voltage falls this much further below what its charge and load
  // give (V): a tired or damaged pack.
  double battery_sag_v = 0.0;
  bool radio_lost = false;    // the RC receiver model stops sending frames
  bool card_removed = false;  // the SD card model reports no card
};

class World {
 public:
  // The default world: a quad X resting at the default home.
  World() : World(WorldOptions{}, nullptr) {}
  // nullptr, with the reason in error, when the options cannot make a world.
  static std::unique_ptr<World> create(const WorldOptions& options, std::string* error = nullptr);

  // Time.
  uint64_t time_us() const { return time_us_; }
  uint32_t step_us() const { return step_us_; }
  void step();
  // Steps while a whole step fits before time_us.
  void advance_to(uint64_t time_us);
  void run_for(double seconds);

  // Inputs.
  ActuatorInputs& outputs() { return outputs_; }
  Transmitter& transmitter() { return transmitter_; }
  Faults& faults() { return faults_; }
  void set_wind(const WindSettings& wind) { wind_.set(wind); }
  // Motor failure or damage of one rotor (1 healthy, 0 dead).
  void set_motor_health(int rotor, double thrust_scale);
  // Puts the vehicle in flight at a state (off any test stand), with each rotor already
  // turning at the speed its present command holds.
  void place_in_air(const Vec3& position_ned, const Vec3& velocity_ned, const Quat& attitude,
                    const Vec3& rates_body = {});
  void clear_crash() { crash_ = CrashReport{}; }
  // A test stand: from now the vehicle is held with its centre of mass where it is, at
  // `attitude`, turning at the body rates `rates_body` (zero: held still). Its rotors,
  // battery and sensors run on; the rotors' forces and the ground move it no more, and
  // its truth (attitude, rates, the accelerations at each IMU) is that of the held
  // motion. Bring the world up to the board's clock first. The world's motion (and so
  // its state file) does not keep the stand: a restored vehicle is free.
  void hold(const Quat& attitude, const Vec3& rates_body = {});
  // The held vehicle turns at new rates from the attitude it has reached.
  void hold_rates(const Vec3& rates_body);
  // Lets go: the vehicle moves under its forces again, from the held motion.
  void release() { held_ = false; }
  // A hand throwing the vehicle: an outside force (N, north-east-down) on its centre of
  // mass for `seconds` from now, which its IMUs feel like any other. A held vehicle is let
  // go first. The world's motion does not keep a push.
  void push(const Vec3& force_ned, double seconds);
  bool held() const { return held_; }

  // The world's motion now, and the same put back into a world made with the same
  // options (which then measures as if it had always been there). False, with the
  // world unchanged, when the rotor or servo count is not this vehicle's.
  WorldMotion motion() const;
  bool restore(const WorldMotion& motion);

  // Truth.
  const BodyState& state() const { return state_; }
  Geodetic location() const;
  bool resting() const { return resting_; }
  bool on_ground() const { return resting_ || ground_points_ > 0; }
  const CrashReport& crash() const { return crash_; }
  AirState air() const;
  Vec3 wind_ned() const { return wind_.velocity_ned(); }
  const MagneticField& earth_field() const { return field_; }
  const Battery& battery() const { return battery_; }
  double motor_current_a() const {
    return battery_.current_a() - vehicle_.battery.avionics_current_a;
  }
  // The share of the motor current that rotor `rotor` draws now, A.
  double rotor_current_a(int rotor) const;
  const Motor& motor(int rotor) const { return motors_[rotor]; }
  int rotor_count() const { return static_cast<int>(motors_.size()); }
  // Thrust (N, along its axis) and reaction torque (N m, body axes) of one rotor now.
  double rotor_thrust_n(int rotor) const;
  const VehicleParams& vehicle() const { return vehicle_; }
  const WorldOptions& options() const { return options_; }
  double board_temperature_c() const { return board_temperature_c_; }
  double year() const;  // decimal year of the present world time

  // What the device models measure, with each sensor's errors. Times are world
  // times at or after the last step (the chip's own sample instant).
  int imu_count() const { return static_cast<int>(options_.imus.size()); }
  ImuSample imu(int index, uint64_t time_us);
  // Exact specific force and rates at the IMU's place, without errors.
  ImuSample imu_truth(int index) const;
  int baro_count() const { return static_cast<int>(options_.baros.size()); }
  BaroSample baro(int index);
  int compass_count() const { return static_cast<int>(options_.compasses.size()); }
  // Field in body axes, nT; false while the compass has failed.
  bool compass(int index, Vec3& field_nt);
  // What compass `index` measures now without its noise, nT.
  Vec3 compass_truth(int index) const;
  GpsFix gps(uint64_t time_us) const;
  // Distance along a body-axes ray from a body point to the ground; infinity when
  // the ray does not meet it.
  double range_to_ground(const Vec3& position_body, const Vec3& direction_body) const;

 private:
  World(const WorldOptions& options, const MagneticModel* model);

  struct GpsSnapshot {
    uint64_t time_us;
    Vec3 antenna_ned;
    Vec3 velocity_ned;
    Vec3 error_ned;           // receiver position error
    Vec3 velocity_error_ned;  // receiver velocity noise
  };
  struct ServoState {
    int output;
    double position;
  };

  void compute_loads(const AirState& air, Vec3& force_body, Vec3& torque_body, double& power_w);
  void integrate(const Vec3& force_ned, const Vec3& torque_body, double dt);
  void turn_held(double dt);
  void check_crash(int points_before, double vz_before);
  void settle_check(int feet_down, const Vec3& force_ned, const Vec3& torque_body);
  void update_sensor_processes(double dt);
  Vec3 rotor_axis(int rotor) const;
  double servo_position(int output) const;
  // Shaking from the rotors' imbalance at full speed, per unit of a sensor's amplitude.
  Vec3 vibration(double seconds_ahead) const;
  // The vertical shake of the faults at seconds_ahead, m/s^2.
  double vertical_shake(double seconds_ahead) const;
  void refresh_field();
  GpsSnapshot gps_snapshot(const Vec3& velocity_error) const;

  WorldOptions options_;
  VehicleParams vehicle_;
  MagneticModel magnetic_model_;
  GroundContact ground_;
  Mat3 inertia_inverse_;
  uint32_t step_us_;
  uint64_t time_us_ = 0;

  BodyState state_;
  bool resting_ = true;
  bool held_ = false;
  int settle_steps_ = 0;
  Vec3 push_force_ned_;
  uint64_t push_end_us_ = 0;
  int ground_points_ = 0;
  CrashReport crash_;

  ActuatorInputs outputs_;
  Transmitter transmitter_;
  Faults faults_;
  Wind wind_;
  std::vector<Motor> motors_;
  std::vector<double> rotor_phase_;  // rad, for vibration
  std::vector<Vec3> rotor_shake_;    // per-rotor imbalance direction
  std::vector<ServoState> servos_;
  Battery battery_;

  MagneticField field_{};
  Vec3 field_origin_ned_;
  double board_temperature_c_ = 0.0;

  std::vector<Random> imu_random_;
  std::vector<ImuSample> imu_last_;
  std::vector<Random> baro_random_;
  std::vector<double> baro_drift_pa_;
  std::vector<Random> compass_random_;
  Random gps_random_;
  Vec3 gps_error_ned_;
  std::vector<GpsSnapshot> gps_history_;  // ring, one entry per 10 ms
  size_t gps_next_ = 0;
  uint64_t gps_next_snapshot_us_ = 0;
};

}  // namespace sim::world
