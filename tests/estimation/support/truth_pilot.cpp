#include "tests/estimation/support/truth_pilot.h"

#include <algorithm>
#include <cmath>

#include "sim/world/atmosphere.h"

namespace truth_pilot {

using sim::world::Vec3;

namespace {

// Attitude: torque per rad of error and per rad/s of rate (N m).
constexpr double ATTITUDE_P = 2.0;
constexpr double ATTITUDE_D = 0.3;
// Yaw: rate per rad of heading error, at most 90 deg/s, and torque per rad/s of rate error.
constexpr double HEADING_P = 2.0;
constexpr double YAW_RATE_MAX = sim::world::kPi / 2;
constexpr double YAW_RATE_P = 0.2;
// Horizontal: acceleration per m/s of velocity error and per m of its integral (which
// takes up the drag), at most this (m/s^2).
constexpr double VELOCITY_P = 1.0;
constexpr double VELOCITY_I = 0.5;
constexpr double ACCEL_MAX = 2.5;
// Height: lift per metre of error and per m/s of climb (N).
constexpr double HEIGHT_P = 3.0;
constexpr double CLIMB_D = 2.0;

double wrap_pi(double angle)
{
    return std::remainder(angle, 2 * sim::world::kPi);
}

}  // namespace

double throttle_for(const sim::world::World &world, double thrust_n)
{
    const sim::world::MotorParams &m = world.vehicle().motor;
    const double share = thrust_n / (m.max_thrust_n * world.air().density_kg_m3 / sim::world::kSeaLevelDensity);
    const double e = m.expo;
    const double speed = share <= 0.0 ? 0.0 : (-(1 - e) + std::sqrt((1 - e) * (1 - e) + 4 * e * share)) / (2 * e);
    const double throttle = m.start_throttle + (1 - m.start_throttle) * speed / world.battery().supply_ratio();
    return std::clamp(throttle, 0.0, 1.0);
}

void mix(sim::world::World &world, double lift_n, const Vec3 &torque_body)
{
    const auto &rotors = world.vehicle().frame.rotors;
    const double n = double(rotors.size());
    double sxx = 0.0;
    double syy = 0.0;
    for (const sim::world::RotorGeometry &r : rotors) {
        sxx += r.position.x * r.position.x;
        syy += r.position.y * r.position.y;
    }
    const double k = world.vehicle().motor.torque_per_thrust_m;
    for (const sim::world::RotorGeometry &r : rotors) {
        const double spin = r.spin == sim::world::Spin::CounterClockwise ? 1.0 : -1.0;
        const double thrust = lift_n / n - torque_body.x * r.position.y / syy + torque_body.y * r.position.x / sxx +
                              torque_body.z * spin / (n * k);
        world.outputs().set_pulse_us(r.output, 1000.0 + 1000.0 * throttle_for(world, thrust));
    }
}

void TruthPilot::step()
{
    const sim::world::BodyState &s = world_.state();
    const double roll = s.attitude.roll();
    const double pitch = s.attitude.pitch();
    const double yaw = s.attitude.yaw();

    // The acceleration towards the target velocity, turned into the heading's frame,
    // gives the lean angles.
    const double dt = last_us_ == 0 ? 0.0 : double(world_.time_us() - last_us_) * 1e-6;
    last_us_ = world_.time_us();
    const double north_error = targets.north_mps - s.velocity_ned.x;
    const double east_error = targets.east_mps - s.velocity_ned.y;
    north_integral_ = std::clamp(north_integral_ + VELOCITY_I * north_error * dt, -ACCEL_MAX, ACCEL_MAX);
    east_integral_ = std::clamp(east_integral_ + VELOCITY_I * east_error * dt, -ACCEL_MAX, ACCEL_MAX);
    double north = VELOCITY_P * north_error + north_integral_;
    double east = VELOCITY_P * east_error + east_integral_;
    const double accel = std::hypot(north, east);
    if (accel > ACCEL_MAX) {
        north *= ACCEL_MAX / accel;
        east *= ACCEL_MAX / accel;
    }
    const double forward = north * std::cos(yaw) + east * std::sin(yaw);
    const double right = -north * std::sin(yaw) + east * std::cos(yaw);
    const double g = sim::world::kStandardGravity;
    const double pitch_target = -std::atan(forward / g);
    const double roll_target = std::atan(right * std::cos(pitch_target) / g);

    const double yaw_rate_target =
        std::clamp(HEADING_P * wrap_pi(targets.yaw_rad - yaw), -YAW_RATE_MAX, YAW_RATE_MAX);
    const Vec3 torque{ATTITUDE_P * (roll_target - roll) - ATTITUDE_D * s.rates_body.x,
                      ATTITUDE_P * (pitch_target - pitch) - ATTITUDE_D * s.rates_body.y,
                      YAW_RATE_P * (yaw_rate_target - s.rates_body.z)};

    const double weight = world_.vehicle().mass_kg * g;
    const double lift = (weight + HEIGHT_P * (s.position_ned.z + targets.height_m) + CLIMB_D * s.velocity_ned.z) /
                        std::max(std::cos(roll) * std::cos(pitch), 0.5);
    mix(world_, lift, torque);
}

}  // namespace truth_pilot
