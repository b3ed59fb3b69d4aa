// The lanes flown over the world's flat ground with a downward optical-flow sensor and
// rangefinder: booted on flow and range alone, and switched in flight from GPS to flow
// before the GPS is lost. Horizontal velocity and the height above ground are measured
// against the truth.
#include <gtest/gtest.h>

#include <math.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "core/math/math_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/estimation/support/ekf3_world_lane.h"

namespace {

using namespace ekf3_lane_rig;

constexpr uint32_t SAMPLES_PER_S = 400;

size_t text_index(const std::string &text)
{
    for (size_t i = 0; i < texts.size(); i++) {
        if (texts[i] == text) {
            return i;
        }
    }
    return texts.size();
}

// A 10 m hover, then 3 m/s legs north, east, south-west and back to the hover.
void flow_targets(truth_pilot::TruthPilot &pilot, double t)
{
    struct Leg {
        double until_s, north, east;
    };
    static const Leg legs[] = {{10, 0, 0}, {22, 3, 0}, {34, 0, 3}, {46, -2.1, -2.1}, {1e9, 0, 0}};
    pilot.targets.height_m = 10.0;
    for (const Leg &leg : legs) {
        if (t < leg.until_s) {
            pilot.targets.north_mps = leg.north;
            pilot.targets.east_mps = leg.east;
            return;
        }
    }
}

struct Errors {
    float vel_h = 0.0f;  // worst horizontal velocity error, m/s
    float hagl = 0.0f;   // worst height-above-ground error, m
    bool hagl_valid = true;
};

// The world's range to the ground straight down.
float world_hagl(WorldLane &w)
{
    const sim::world::Vec3 down = w.world->state().attitude.rotate_inverse({0, 0, 1});
    return float(w.world->range_to_ground({0, 0, 0}, down));
}

// Flies the flow legs for `seconds`, measuring the primary lane after `settle_s`.
Errors fly_legs(Lane &lane, WorldLane &w, double seconds, double settle_s, double t0 = 0.0)
{
    Errors e;
    const uint32_t n = uint32_t(seconds * SAMPLES_PER_S);
    for (uint32_t i = 0; i < n; i++) {
        const double t = double(i) / SAMPLES_PER_S;
        flow_targets(*w.pilot, t0 + t);
        w.fly(1);
        if (t < settle_s) {
            continue;
        }
        Vector3f v;
        lane.ekf.getVelNED(v);
        const Vector3f dv = v - w.truth_velocity();
        e.vel_h = fmaxf(e.vel_h, Vector2f(dv.x, dv.y).length());
        float hagl = 0.0f;
        e.hagl_valid &= lane.ekf.getHAGL(hagl);
        e.hagl = fmaxf(e.hagl, fabsf(hagl - world_hagl(w)));
    }
    return e;
}

void set_params(std::initializer_list<std::pair<const char *, float>> values)
{
    for (const auto &v : values) {
        NV_Param::set_and_save_by_name(v.first, v.second);
    }
}

// Starts the lanes and waits on the ground until lane 0 uses GPS.
void boot_on_gps(WorldLane &w)
{
    ASSERT_TRUE(w.start());
    for (uint32_t i = 0; i < 40 && count_text("6 EKF3 IMU0 is using GPS") == 0; i++) {
        w.fly(SAMPLES_PER_S);
    }
    ASSERT_EQ(count_text("6 EKF3 IMU0 is using GPS"), 1u);
}

// Climbs to the 10 m hover, armed.
void take_off(WorldLane &w)
{
    w.arm(true);
    w.pilot->targets = truth_pilot::TruthPilot::Targets{};
    w.pilot->targets.height_m = 10.0;
    w.fly(12 * SAMPLES_PER_S);
}

TEST(Ekf3FlowFlight, BootsOnFlowAndRangeWithoutGpsAndHoldsVelocityAndHeightAboveGround)
{
    on_board([](Lane &lane) {
        set_params({{"EK3_SRC1_POSXY", 0}, {"EK3_SRC1_VELXY", 5}, {"EK3_SRC1_POSZ", 2}, {"EK3_SRC1_VELZ", 0}});
        WorldLane::Options options;
        options.gps = false;
        options.rangefinder = true;
        options.flow = true;
        WorldLane w(lane, options);
        ASSERT_TRUE(w.start());
        uint32_t flow_sample_before_fusion = 0;
        w.fly(20 * SAMPLES_PER_S, [&] {
            uint32_t ms;
            Vector2f a, b, c;
            if (!lane.core(0).flow_state().haveSample && lane.ekf.getOptFlowSample(ms, a, b, c)) {
                flow_sample_before_fusion++;
            }
        });
        EXPECT_EQ(flow_sample_before_fusion, 0u);
        ASSERT_EQ(count_text("6 EKF3 IMU0 started relative aiding"), 1u);
        take_off(w);
        ASSERT_FALSE(w.world->crash().crashed());
        // The flow is fused from the first sample on the ground (zero rates there), before
        // the lane has learned enough to take up relative aiding.
        EXPECT_EQ(count_text("6 EKF3 IMU0 fusing optical flow"), 1u);
        EXPECT_LT(text_index("6 EKF3 IMU0 fusing optical flow"), text_index("6 EKF3 IMU0 started relative aiding"));

        const Errors e = fly_legs(lane, w, 60.0, 0.0);
        printf("flow boot: worst horizontal velocity error %.3f m/s, worst HAGL error %.3f m\n", double(e.vel_h),
               double(e.hagl));
        EXPECT_LT(e.vel_h, 0.3f);
        EXPECT_LT(e.hagl, 0.2f);
        EXPECT_TRUE(e.hagl_valid);

        // What the log's flow and terrain record reports; the rangefinder as the height
        // source leaves the terrain estimator idle.
        const NavEKF3_core::FlowTerrainState &f = lane.core(0).flow_state();
        EXPECT_TRUE(f.terrainStateInhibited);
        EXPECT_EQ(f.innovRng, 0.0f);
        EXPECT_EQ(f.auxRngTestRatio, 0.0f);
        EXPECT_NE(f.flowInnov[0], 0.0f);
        EXPECT_GT(f.flowTestRatio[0] + f.flowTestRatio[1], 0.0f);
        uint32_t ms = 0;
        Vector2f rate, body, los;
        EXPECT_TRUE(lane.ekf.getOptFlowSample(ms, rate, body, los));
        EXPECT_GT(ms, 0u);
        // The height the controllers may climb to on flow: where the 40 m rangefinder
        // still sees the ground well, measured by the rangefinder itself.
        float limit = 0.0f;
        EXPECT_TRUE(lane.ekf.getHeightControlLimit(limit));
        EXPECT_FLOAT_EQ(limit, 0.007f * 4000 - 1);
    });
}

TEST(Ekf3FlowFlight, SwitchedInFlightFromGpsToFlowThenLosingGpsHoldsTheBounds)
{
    on_board([](Lane &lane) {
        // Set 1 (index 0): GPS; set 2 (index 1): flow velocity over the barometer's height.
        set_params({{"EK3_SRC2_POSXY", 0},
                    {"EK3_SRC2_VELXY", 5},
                    {"EK3_SRC2_POSZ", 1},
                    {"EK3_SRC2_VELZ", 0},
                    {"EK3_SRC2_YAW", 1}});
        WorldLane::Options options;
        options.rangefinder = true;
        options.flow = true;
        WorldLane w(lane, options);
        boot_on_gps(w);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        take_off(w);
        fly_legs(lane, w, 10.0, 10.0);
        // On GPS: no height limit, and the status report has no terrain variance.
        float limit = 0.0f;
        nav_ekf_status_report report{};
        EXPECT_FALSE(lane.ekf.getHeightControlLimit(limit));
        ASSERT_TRUE(lane.ekf.getStatusReport(report));
        EXPECT_EQ(report.terrain_alt_variance, 0.0f);
        lane.ekf.setPosVelYawSourceSet(1);
        fly_legs(lane, w, 5.0, 5.0, 10.0);
        w.gps_on = false;
        const Errors e = fly_legs(lane, w, 60.0, 0.0, 15.0);
        printf("GPS to flow: worst horizontal velocity error %.3f m/s, worst HAGL error %.3f m\n", double(e.vel_h),
               double(e.hagl));
        ASSERT_FALSE(w.world->crash().crashed());
        EXPECT_LT(e.vel_h, 0.3f);
        EXPECT_LT(e.hagl, 0.2f);
        EXPECT_TRUE(e.hagl_valid);
    });
}

TEST(Ekf3FlowFlight, TheRangefinderTakesTheHeightOverLowSlowAndOverStableTerrain)
{
    on_board([](Lane &lane) {
        // Below 0.7 of 70 % of the rangefinder's 40 m the range is the height source, above
        // 70 % the barometer again.
        NV_Param::set_and_save_by_name("EK3_RNG_USE_HGT", 70);
        WorldLane::Options options;
        options.rangefinder = true;
        WorldLane w(lane, options);
        boot_on_gps(w);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        take_off(w);
        constexpr uint8_t BARO = 1, RANGEFINDER = 2;
        const struct Phase {
            const char *name;
            double height_m, north_mps;
            bool terrain_stable;
            uint8_t source;
        } phases[] = {
            {"a 10 m hover", 10, 0, true, RANGEFINDER},
            {"climbed to 32 m, above the switch height", 32, 0, true, BARO},
            {"back at 10 m", 10, 0, true, RANGEFINDER},
            {"at 4 m/s, faster than EK3_RNG_USE_SPD", 10, 4, true, BARO},
            {"slow again", 10, 0, true, RANGEFINDER},
            {"over terrain the vehicle calls unstable", 10, 0, false, BARO},
        };
        for (const Phase &p : phases) {
            w.pilot->targets.height_m = p.height_m;
            w.pilot->targets.north_mps = p.north_mps;
            lane.ekf.setTerrainHgtStable(p.terrain_stable);
            float worst_hagl = 0.0f;
            w.fly(15 * SAMPLES_PER_S, [&] {
                float hagl = 0.0f;
                if (lane.core(0).activeHgtSource() == RANGEFINDER && lane.ekf.getHAGL(hagl)) {
                    worst_hagl = fmaxf(worst_hagl, fabsf(hagl - world_hagl(w)));
                }
            });
            EXPECT_EQ(lane.core(0).activeHgtSource(), p.source) << p.name;
            EXPECT_EQ(lane.core(1).activeHgtSource(), p.source) << p.name;
            EXPECT_LT(worst_hagl, 0.3f) << p.name;
            // The status report's terrain variance only while the range is the height.
            nav_ekf_status_report report{};
            ASSERT_TRUE(lane.ekf.getStatusReport(report));
            EXPECT_FLOAT_EQ(report.terrain_alt_variance,
                            p.source == RANGEFINDER ? sqrtf(lane.core(0).flow_state().auxRngTestRatio) : 0.0f)
                << p.name;
        }
        ASSERT_FALSE(w.world->crash().crashed());
    });
}

TEST(Ekf3FlowFlight, FlowUseTwoLearnsTheTerrainFromFlowAloneAtSpeedOverGps)
{
    on_board([](Lane &lane) {
        NV_Param::set_and_save_by_name("EK3_FLOW_USE", 2);
        WorldLane::Options options;
        options.flow = true;
        WorldLane w(lane, options);
        boot_on_gps(w);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        take_off(w);
        float hagl = 0.0f;
        EXPECT_FALSE(lane.ekf.getHAGL(hagl)) << "no terrain from flow in a hover";
        w.pilot->targets.north_mps = 6.0;
        w.fly(10 * SAMPLES_PER_S);
        float worst = 0.0f;
        bool valid = true;
        w.fly(10 * SAMPLES_PER_S, [&] {
            valid &= lane.ekf.getHAGL(hagl);
            worst = fmaxf(worst, fabsf(hagl - world_hagl(w)));
        });
        printf("flow use 2: worst HAGL error at 6 m/s %.3f m\n", double(worst));
        EXPECT_TRUE(valid);
        EXPECT_LT(worst, 1.0f);
        EXPECT_FALSE(lane.core(0).flowFusionActive_()) << "the main states never take the flow";
        EXPECT_EQ(count_text("6 EKF3 IMU0 fusing optical flow"), 0u);
    });
}

}  // namespace
