// The cost of one filter lane on the flight controller, from exact floating-point operation
// counts: each fusion of a lane alone (at the full state limit), and the lane's own tally
// over the filter steps of the nominal flight (boot on GPS, compasses and barometer, then
// legs, climbs and turns at 10 m). At 4 cycles per operation on the 168 MHz board the
// averages are set against the 2,500 us main-loop pass, and the first lane's worst step
// against the 0.825 ms within which the second lane must start so as not to be held back.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>

#include "core/math/math_util.h"
#include "estimation/ekf3/ekf3_flow_air_model.h"
#include "estimation/ekf3/ekf3_mag_model.h"
#include "estimation/ekf3/ekf3_prediction_model.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/estimation/support/ekf3_world_lane.h"

namespace {

using namespace ekf3_lane_rig;
using ekf3_mag_model::scalar_update_flops;

constexpr uint8_t LIMIT = 23;
constexpr double CYCLES_PER_FLOP = 4.0;
constexpr double CPU_HZ = 168e6;
constexpr double PASS_US = 2500.0;
constexpr double SECOND_LANE_WINDOW_US = 825.0;
constexpr uint32_t SAMPLES_PER_S = 400;

void each_fusion()
{
    namespace fa = ekf3_flow_air_model;
    printf("ekf3 lane: operations of each step and fusion at state limit %u\n", unsigned(LIMIT));
    printf("  covariance prediction       %6u\n", unsigned(ekf3_model::propagate_flops(LIMIT)));
    printf("  magnetometer sample (3 axes) %5u\n",
           unsigned(3 * scalar_update_flops(8, LIMIT) + ekf3_mag_model::mag_model_flops()));
    printf("  declination                 %6u\n", unsigned(scalar_update_flops(2, LIMIT) +
                                                         ekf3_mag_model::declination_jacobian_flops()));
    printf("  Euler yaw                   %6u\n", unsigned(scalar_update_flops(4, LIMIT) +
                                                         ekf3_mag_model::euler_yaw_jacobian_flops()));
    printf("  GPS step (6 observations)   %6u\n", unsigned(6 * scalar_update_flops(1, LIMIT)));
    printf("  baro or range height        %6u\n", unsigned(scalar_update_flops(1, LIMIT)));
    printf("  optical flow (2 axes)       %6u\n", unsigned(2 * (scalar_update_flops(7, LIMIT) + fa::flow_model_flops())));
    printf("  terrain from flow (2 axes)  %6u\n", unsigned(fa::terrain_flow_model_flops() + 90));
    printf("  true airspeed               %6u\n", unsigned(scalar_update_flops(5, LIMIT) + fa::airspeed_model_flops()));
    printf("  sideslip                    %6u\n", unsigned(scalar_update_flops(9, LIMIT) + fa::sideslip_model_flops()));
}

// The nominal flight's legs: north, east, south-west, climbs and turns between them.
void flight_targets(truth_pilot::TruthPilot &pilot, double t)
{
    struct Leg {
        double until_s, north, east, height, yaw_deg;
    };
    static const Leg legs[] = {
        {8, 0, 0, 10, 0},      {18, 5, 0, 10, 0},     {26, 0, 0, 15, 90}, {36, 0, 4, 15, 90},
        {44, -3, -3, 10, 200}, {52, 0, 0, 10, 300}, {60, 2, -4, 12, 300}, {1e9, 0, 0, 10, 300},
    };
    for (const Leg &leg : legs) {
        if (t < leg.until_s) {
            pilot.targets.north_mps = leg.north;
            pilot.targets.east_mps = leg.east;
            pilot.targets.height_m = leg.height;
            pilot.targets.yaw_rad = radians(float(leg.yaw_deg));
            return;
        }
    }
}

uint64_t flops_of(Lane &lane)
{
    uint64_t sum = 0;
    for (uint8_t i = 0; i < lane.ekf.activeCores(); i++) {
        sum += lane.core(i).costTally().flops;
    }
    return sum;
}

// The lane rig's boot runs in a fresh process under the test framework.
TEST(Ekf3LaneCost, NominalFlight)
{
    on_board([](Lane &lane) {
        WorldLane w(lane, WorldLane::Options{});
        if (!w.start()) {
            printf("  the filter did not start\n");
            return;
        }
        for (uint32_t i = 0; i < 40 && count_text("6 EKF3 IMU0 is using GPS") == 0; i++) {
            w.fly(SAMPLES_PER_S);
        }
        w.arm(true);
        const NavEKF3_core::CostTally start = lane.core(0).costTally();
        const uint64_t start_all = flops_of(lane);
        uint64_t worst_pass = 0, last = start_all;
        const uint32_t passes = 75 * SAMPLES_PER_S;
        for (uint32_t i = 0; i < passes; i++) {
            flight_targets(*w.pilot, double(i) / SAMPLES_PER_S);
            w.fly(1);
            const uint64_t now = flops_of(lane);
            worst_pass = std::max(worst_pass, now - last);
            last = now;
        }
        const NavEKF3_core::CostTally &end = lane.core(0).costTally();
        const uint32_t steps = end.steps - start.steps;
        const double per_step = double(end.flops - start.flops) / std::max<uint32_t>(steps, 1);
        const double per_pass_cycles = double(last - start_all) / passes * CYCLES_PER_FLOP;
        const double pass_cycles = PASS_US * 1e-6 * CPU_HZ;
        const double worst_step_us = end.worstStep * CYCLES_PER_FLOP / CPU_HZ * 1e6;
        printf("ekf3 lanes in the nominal flight (75 s, %u lanes, %u filter steps of lane 0)\n",
               unsigned(lane.ekf.activeCores()), unsigned(steps));
        printf("  lane 0: %.0f flops per average step (target <= 9000), worst step %u flops (%.0f us)\n", per_step,
               unsigned(end.worstStep), worst_step_us);
        printf("  both lanes: %.0f cycles per average pass, %.1f %% of the %.0f-cycle pass (target < 10 %%)\n",
               per_pass_cycles, 100.0 * per_pass_cycles / pass_cycles, pass_cycles);
        printf("  worst pass %llu flops (%.0f us); lane 0's worst step leaves the second lane %s the %.0f us window\n",
               (unsigned long long)worst_pass, double(worst_pass) * CYCLES_PER_FLOP / CPU_HZ * 1e6,
               worst_step_us < SECOND_LANE_WINDOW_US ? "inside" : "OUTSIDE", SECOND_LANE_WINDOW_US);
    });
}

}  // namespace

int main(int argc, char **argv)
{
    each_fusion();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
