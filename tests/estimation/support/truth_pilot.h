// A pilot that flies the world's multirotor from the world's own truth, in place of the
// controllers that do not exist yet: proportional-derivative loops on the true
// attitude, height and velocity set each rotor's ESC pulse on the world's outputs
// directly, so the board must leave its motor outputs alone. What it flies is the
// truth the estimators are measured against; it never reads an estimate.
#pragma once

#include <stdint.h>

#include "sim/world/world.h"

namespace truth_pilot {

// The ESC throttle (0..1) at which one of the world's rotors now gives `thrust_n`
// newtons, inverting the motor's curve for the air and the battery as they are.
double throttle_for(const sim::world::World &world, double thrust_n);

// Sets every rotor's pulse so that together they give `lift_n` along the body's up
// axis and the body torques `torque_body` (N m).
void mix(sim::world::World &world, double lift_n, const sim::world::Vec3 &torque_body);

// Holds a height, a horizontal velocity and a heading.
class TruthPilot {
public:
    struct Targets {
        double north_mps = 0.0;
        double east_mps = 0.0;
        double height_m = 0.0;  // above the home ground point
        double yaw_rad = 0.0;
    };

    explicit TruthPilot(sim::world::World &world) : world_(world) {}

    // One control step from the world as it is now; call it at the loop rate.
    void step();

    Targets targets;

private:
    sim::world::World &world_;
    uint64_t last_us_ = 0;
    // m/s^2 of acceleration the velocity error has built up.
    double north_integral_ = 0.0;
    double east_integral_ = 0.0;
};

}  // namespace truth_pilot
