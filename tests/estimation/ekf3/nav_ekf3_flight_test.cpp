// The filter's lanes flown against the world's truth through the replay seam: the world's
// IMUs, GPS receiver, barometer and compasses as data-layer frames, the truth pilot flying
// legs, climbs and turns.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/math/math_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/estimation/support/ekf3_log_rig.h"
#include "tests/estimation/support/ekf3_world_lane.h"

namespace {

using namespace ekf3_lane_rig;

constexpr uint32_t SAMPLES_PER_S = 400;

// Root mean square and peak of a series.
struct Stat {
    double sum_sq = 0.0;
    double peak = 0.0;
    uint32_t n = 0;
    void add(double v)
    {
        sum_sq += v * v;
        peak = std::max(peak, fabs(v));
        n++;
    }
    double rms() const { return n != 0 ? sqrt(sum_sq / n) : 0.0; }
};

uint32_t lane_ms(Lane &lane)
{
    return uint32_t(lane.ekf.imuSampleTimeUs() / 1000);
}

// The world's flight: a climb to 10 m, legs at up to 5 m/s with turns between them.
void flight_targets(truth_pilot::TruthPilot &pilot, double t)
{
    struct Leg {
        double until_s, north, east, yaw_deg;
    };
    static const Leg legs[] = {
        {8, 0, 0, 0},    {18, 5, 0, 0},     {26, 0, 0, 90},  {36, 0, 4, 90},
        {44, -3, -3, 200}, {52, 0, 0, 300}, {60, 2, -4, 300}, {1e9, 0, 0, 300},
    };
    pilot.targets.height_m = 10.0;
    for (const Leg &leg : legs) {
        if (t < leg.until_s) {
            pilot.targets.north_mps = leg.north;
            pilot.targets.east_mps = leg.east;
            pilot.targets.yaw_rad = radians(float(leg.yaw_deg));
            return;
        }
    }
}

// Boot on the ground until lane 0 uses GPS: when its tilt was aligned, its GPS passed its
// checks, its gyro bias was last found learned and it used GPS.
struct Boot {
    uint32_t tilt_ms = 0;
    uint32_t gps_good_ms = 0;
    uint32_t bias_learned_ms = 0;
    uint32_t using_gps_ms = 0;
};

Boot boot_on_ground(Lane &lane, WorldLane &w)
{
    Boot b;
    const uint32_t start_ms = lane_ms(lane);
    const auto mark = [&](uint32_t &at, bool now) {
        if (at == 0 && now) {
            at = lane_ms(lane) - start_ms;
        }
    };
    bool learned = false;
    NavEKF3_core &core = lane.core(0);
    for (uint32_t i = 0; i < 40 * SAMPLES_PER_S && b.using_gps_ms == 0; i++) {
        w.fly(1);
        mark(b.tilt_ms, core.have_aligned_tilt());
        mark(b.gps_good_ms, core.control_state().gpsGoodToAlign);
        // The last time the bias became learned: before the tilt is aligned its states are
        // not learned at all.
        if (core.gyroBiasLearned() && !learned) {
            b.bias_learned_ms = lane_ms(lane) - start_ms;
        }
        learned = core.gyroBiasLearned();
        mark(b.using_gps_ms, count_text("6 EKF3 IMU0 is using GPS") != 0);
    }
    return b;
}

size_t text_index(const std::string &text)
{
    const auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() ? texts.size() : size_t(it - texts.begin());
}

struct Accuracy {
    Stat tilt_deg, yaw_deg, vel_h, vel_d, pos_h;
    Stat hgt;  // beyond the barometer's own error
    uint32_t inside_3sigma = 0, samples = 0;
    float worst_ratio = 0.0f;
    float gyro_bias_err_degs = 0.0f;
};

// Flies the world's flight for `seconds` and measures lane 0 against the truth after
// `settle_s`.
Accuracy fly_and_measure(Lane &lane, WorldLane &w, double seconds, double settle_s)
{
    Accuracy a;
    const uint32_t n = uint32_t(seconds * SAMPLES_PER_S);
    for (uint32_t i = 0; i < n; i++) {
        const double t = double(i) / SAMPLES_PER_S;
        flight_targets(*w.pilot, t);
        w.fly(1);
        if (t < settle_s) {
            continue;
        }
        NavEKF3_core &core = lane.core(0);
        Quaternion q;
        core.getQuaternion(q);
        Vector3f est, truth;
        q.to_euler(est.x, est.y, est.z);
        w.truth_attitude().to_euler(truth.x, truth.y, truth.z);
        a.tilt_deg.add(degrees(fmaxf(fabsf(est.x - truth.x), fabsf(est.y - truth.y))));
        a.yaw_deg.add(degrees(wrap_PI(est.z - truth.z)));
        Vector3f v;
        core.getVelNED(v);
        const Vector3f dv = v - w.truth_velocity();
        a.vel_h.add(Vector2f(dv.x, dv.y).length());
        a.vel_d.add(dv.z);
        const Vector3f dp = w.lane_position(core) - w.truth_position();
        a.pos_h.add(Vector2f(dp.x, dp.y).length());
        // The height from the origin, which lies on the ground where the lane started.
        float pos_d = 0.0f;
        core.getPosD_local(pos_d);
        a.hgt.add(fabsf(pos_d - w.truth_position().z) - fabsf(w.baro_error));
        // The delayed states against the truth of their time are what P describes: the
        // errors of the present are measured against three of its standard deviations
        // with the output observer's lag allowed for in the velocity.
        const auto &P = core.covariance();
        const bool in = fabsf(dv.x) < 3.0f * sqrtf(P[4][4]) + 0.1f && fabsf(dv.y) < 3.0f * sqrtf(P[5][5]) + 0.1f &&
                        fabsf(dp.x) < 3.0f * sqrtf(P[7][7]) + 0.1f && fabsf(dp.y) < 3.0f * sqrtf(P[8][8]) + 0.1f;
        a.inside_3sigma += in ? 1 : 0;
        a.samples++;
        a.worst_ratio = fmaxf(a.worst_ratio, fmaxf(core.control_state().velTestRatio,
                                                   fmaxf(core.control_state().posTestRatio,
                                                         core.control_state().hgtTestRatio)));
    }
    Vector3f bias;
    lane.core(0).getGyroBias(bias);
    const sim::world::Vec3 &truth_bias = w.world->options().imus[0].gyro_bias;
    a.gyro_bias_err_degs = degrees((bias - Vector3f(float(truth_bias.x), float(truth_bias.y), float(truth_bias.z))).length());
    return a;
}

void report(const char *name, const Boot &b, const Accuracy &a)
{
    printf("%s: tilt aligned %u ms, GPS good %u ms, using GPS %u ms; tilt rms %.3f peak %.3f deg, "
           "yaw rms %.3f peak %.3f deg, vel h rms %.3f peak %.3f, vel d rms %.3f, pos h peak %.3f, "
           "hgt peak %.3f m, gyro bias err %.4f deg/s, in 3 sigma %.1f %%, worst ratio %.2f\n",
           name, unsigned(b.tilt_ms), unsigned(b.gps_good_ms), unsigned(b.using_gps_ms), a.tilt_deg.rms(),
           a.tilt_deg.peak, a.yaw_deg.rms(), a.yaw_deg.peak, a.vel_h.rms(), a.vel_h.peak, a.vel_d.rms(),
           a.pos_h.peak, a.hgt.peak, double(a.gyro_bias_err_degs),
           100.0 * a.inside_3sigma / std::max<uint32_t>(a.samples, 1),
           double(a.worst_ratio));
}

TEST(Ekf3Flight, BootsToGpsAndFollowsTheTruthThroughAFlight)
{
    struct Case {
        const char *name;
        bool sensor_errors;
        double tilt_deg, vel_h, vel_d, pos_h, hgt;
    } cases[] = {
        {"the world's default sensor errors", true, 1.5, 0.5, 0.45, 2.0, 0.5},
        {"no sensor errors: sign, frame and lag errors show", false, 0.2, 0.075, 0.05, 0.15, 0.15},
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            WorldLane::Options options;
            options.sensor_errors = c.sensor_errors;
            WorldLane w(lane, options);
            ASSERT_TRUE(w.start()) << c.name;
            const Boot b = boot_on_ground(lane, w);
            EXPECT_GT(b.tilt_ms, 0u) << c.name;
            EXPECT_LE(b.tilt_ms, 10000u) << c.name;
            ASSERT_GT(b.using_gps_ms, 0u) << c.name;
            // The GPS passes its checks 10 s after they start and the origin is set then; what
            // holds GPS use back is the yaw-axis gyro bias, which the compass yaw alone (0.5 rad
            // of noise, a sample at most every 50 ms) brings below 0.15 deg/s only some 30 s
            // after the tilt alignment; GPS is used with the next receiver report.
            EXPECT_LE(b.gps_good_ms, 10500u) << c.name;
            EXPECT_NEAR(b.using_gps_ms, b.bias_learned_ms, 250u) << c.name;
            EXPECT_LE(b.using_gps_ms, 33000u) << c.name;
            EXPECT_LT(text_index("6 EKF3 IMU0 tilt alignment complete"),
                      text_index("6 EKF3 IMU0 MAG0 initial yaw alignment complete"));
            EXPECT_LT(text_index("6 EKF starting GPS checks"), text_index("6 EKF3 IMU0 origin set"));
            EXPECT_LT(text_index("6 EKF3 IMU0 origin set"), text_index("6 EKF3 IMU0 is using GPS"));
            char reason[60] = {};
            EXPECT_TRUE(lane.ekf.pre_arm_check(true, reason, sizeof(reason))) << c.name << ": " << reason;

            w.arm(true);
            texts.clear();
            const Accuracy a = fly_and_measure(lane, w, 75.0, 15.0);
            EXPECT_EQ(count_text("6 EKF3 IMU0 MAG0 in-flight yaw alignment complete"), 1u) << c.name;
            report(c.name, b, a);
            ASSERT_FALSE(w.world->crash().crashed()) << c.name;
            EXPECT_LT(a.tilt_deg.peak, c.tilt_deg) << c.name;
            EXPECT_LT(a.vel_h.peak, c.vel_h) << c.name;
            EXPECT_LT(a.vel_d.peak, c.vel_d) << c.name;
            EXPECT_LT(a.pos_h.peak, c.pos_h) << c.name;
            EXPECT_LT(a.hgt.peak, c.hgt) << c.name;
            // Without errors the heading still differs by what the declination tables and the
            // world's field do.
            EXPECT_LT(a.yaw_deg.peak, c.sensor_errors ? 5.0 : 1.0) << c.name;
            EXPECT_LT(a.vel_h.rms(), c.sensor_errors ? 0.2 : 0.05) << c.name;
            if (c.sensor_errors) {
                EXPECT_LT(a.tilt_deg.rms(), 0.5) << c.name;
                EXPECT_LT(a.yaw_deg.rms(), 2.0) << c.name;
                EXPECT_LT(a.vel_d.rms(), 0.15) << c.name;
                EXPECT_LT(a.gyro_bias_err_degs, 0.1f) << c.name;
                EXPECT_GE(a.inside_3sigma, uint32_t(0.95 * a.samples)) << c.name;
                EXPECT_LT(a.worst_ratio, 1.0f) << c.name;
            }
        });
    }
}

// With the magnetometer learned always (EK3_MAG_CAL 4), the lanes whose bits are set in
// EK3_MAG_MASK never learn it: they keep the field states out and fuse the compass as a yaw.
TEST(Ekf3Flight, TheMagnetometerMaskKeepsTheFieldStatesOutOfItsLanesOnly)
{
    struct Case {
        int8_t mask;
        bool learns[2];
    } cases[] = {{0, {true, true}}, {2, {true, false}}, {1, {false, true}}};
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            NV_Param::set_and_save_by_name("EK3_MAG_CAL", 4);
            NV_Param::set_and_save_by_name("EK3_MAG_MASK", c.mask);
            WorldLane w(lane, WorldLane::Options{});
            ASSERT_TRUE(w.start());
            w.fly(15 * SAMPLES_PER_S);
            for (uint8_t i = 0; i < 2; i++) {
                NavEKF3_core &core = lane.core(i);
                ASSERT_TRUE(core.have_aligned_yaw()) << int(c.mask);
                EXPECT_EQ(!core.inhibits().mag, c.learns[i]) << "mask " << int(c.mask) << " lane " << int(i);
                EXPECT_EQ(core.stateIndexLim(), c.learns[i] ? 21 : 15) << "mask " << int(c.mask) << " lane " << int(i);
                // A learning lane fuses the three axes, the other one the compass heading.
                EXPECT_EQ(core.control_state().yawTestRatio > 0.0f, !c.learns[i])
                    << "mask " << int(c.mask) << " lane " << int(i);
            }
        });
    }
}

// --- Scenarios in a hover -------------------------------------------------------------------

// A lane that has booted, used GPS for 20 s and hovers armed at 10 m.
void hover_after_boot(Lane &lane, WorldLane &w)
{
    ASSERT_TRUE(w.start());
    ASSERT_GT(boot_on_ground(lane, w).using_gps_ms, 0u);
    w.arm(true);
    w.pilot->targets.height_m = 10.0;
    w.fly(20 * SAMPLES_PER_S);
    texts.clear();
}

nav_filter_status status_of(NavEKF3_core &core)
{
    nav_filter_status status;
    core.getFilterStatus(status);
    return status;
}

float horizontal_error(WorldLane &w, NavEKF3_core &core)
{
    const Vector3f d = w.lane_position(core) - w.truth_position();
    return Vector2f(d.x, d.y).length();
}

// XKF4's time-out bits (TS).
constexpr uint64_t TS_POSITION = 1, TS_VELOCITY = 2, TS_MAGNETOMETER = 8;

TEST(Ekf3Scenarios, GpsLostForThirtySecondsInAHover)
{
    on_logged_board([](Lane &lane, estimation_test::MemoryLog &mlog) {
        WorldLane w(lane, WorldLane::Options{});
        hover_after_boot(lane, w);
        NavEKF3_core &core = lane.core(0);
        w.gps_on = false;
        const uint32_t lost_ms = lane_ms(lane);
        uint32_t timeout_ms = 0, stopped_ms = 0;
        float worst_att_deg = 0.0f;
        w.fly(30 * SAMPLES_PER_S, [&] {
            if (timeout_ms == 0 && core.control_state().posTimeout) {
                timeout_ms = lane_ms(lane) - lost_ms;
            }
            if (stopped_ms == 0 && core.control_state().PV_AidingMode == NavEKF3_core::AID_NONE) {
                stopped_ms = lane_ms(lane) - lost_ms;
            }
            Quaternion q;
            core.getQuaternion(q);
            Vector3f est, truth;
            q.to_euler(est.x, est.y, est.z);
            w.truth_attitude().to_euler(truth.x, truth.y, truth.z);
            worst_att_deg = fmaxf(worst_att_deg, degrees(fmaxf(fabsf(est.x - truth.x), fabsf(est.y - truth.y))));
        });
        EXPECT_NEAR(timeout_ms, 7000, 400) << "no velocity aiding without GPS";
        EXPECT_NEAR(stopped_ms, 15000, 400);
        EXPECT_EQ(count_text("4 EKF3 IMU0 stopped aiding"), 1u);
        const nav_filter_status lost = status_of(core);
        EXPECT_TRUE(lost.flags.const_pos_mode);     // bit 7
        EXPECT_FALSE(lost.flags.horiz_pos_abs_ok);  // bit 4
        EXPECT_FALSE(lost.flags.using_gps);         // bit 13
        EXPECT_LT(worst_att_deg, 3.0f);
        const LaneRecords lost_records = lane_records(lane, mlog);
        // Without aiding the position is held at the last known one, which clears its time-out.
        EXPECT_EQ(lost_records.xkf4["TS"].u & (TS_POSITION | TS_VELOCITY), TS_VELOCITY);
        EXPECT_EQ(lost_records.xkf4["SS"].u, uint64_t(lost.value));
        EXPECT_EQ(lost_records.xkf4["SP"].i, 0) << "no position check without aiding";

        // Back: GPS in use again with one position reset, in bounds within 10 s.
        Vector2f jump;
        const uint32_t resets_before = core.getLastPosNorthEastReset(jump);
        w.gps_on = true;
        uint32_t resets = 0, last_reset = resets_before;
        w.fly(10 * SAMPLES_PER_S, [&] {
            const uint32_t r = core.getLastPosNorthEastReset(jump);
            resets += r != last_reset ? 1 : 0;
            last_reset = r;
        });
        EXPECT_EQ(count_text("6 EKF3 IMU0 is using GPS"), 1u);
        EXPECT_EQ(resets, 1u);
        EXPECT_TRUE(status_of(core).flags.using_gps);
        EXPECT_LT(horizontal_error(w, core), 2.0f);
        const LaneRecords back = lane_records(lane, mlog);
        EXPECT_EQ(back.xkf4["TS"].u & (TS_POSITION | TS_VELOCITY), 0u);
        EXPECT_LT(back.xkf4["SP"].i, 100) << "inside the gate";
        EXPECT_LT(back.xkf4["SV"].i, 100);
        EXPECT_LT(std::abs(back.xkf3["IPN"].i), 200) << "cm";
    });
}

TEST(Ekf3Scenarios, AFiftyMetreGlitchHeldTwentySeconds)
{
    struct Case {
        int8_t glitch_rad;
        bool rejected;
    } cases[] = {{25, true}, {0, false}};
    for (const Case &c : cases) {
        on_logged_board([&](Lane &lane, estimation_test::MemoryLog &mlog) {
            NV_Param::set_and_save_by_name("EK3_GLITCH_RAD", c.glitch_rad);
            WorldLane w(lane, WorldLane::Options{});
            hover_after_boot(lane, w);
            NavEKF3_core &core = lane.core(0);
            w.gps_glitch_ned = Vector3f(50, 0, 0);
            w.fly(2 * SAMPLES_PER_S);
            const float early = horizontal_error(w, core);
            const LaneRecords glitching = lane_records(lane, mlog);
            if (!c.rejected) {
                EXPECT_GT(early, 10.0f) << "fused at once";
                EXPECT_GT(glitching.xkf4["SP"].i, 100) << "outside the gate all the same";
                return;
            }
            EXPECT_LT(early, 2.0f) << "rejected";
            EXPECT_TRUE(status_of(core).flags.gps_glitching);  // bit 14
            // The innovation is the state less the glitched position: 50 m south.
            EXPECT_NEAR(glitching.xkf3["IPN"].i, -5000, 300) << "cm";
            EXPECT_GT(glitching.xkf4["SP"].i, 100) << "outside the gate";
            EXPECT_NE(glitching.xkf4["SS"].u & (1U << 14), 0u);
            // Still rejected until the position has had no pass for 10 s (GPS velocity
            // still aids): then a reset to the GPS with the glitch radius's variance.
            Vector2f jump;
            const uint32_t before = core.getLastPosNorthEastReset(jump);
            float var_at_reset = 0.0f;
            uint32_t reset_ms = 0;
            const uint32_t start_ms = lane_ms(lane);
            w.fly(18 * SAMPLES_PER_S, [&] {
                if (reset_ms == 0 && core.getLastPosNorthEastReset(jump) != before) {
                    reset_ms = lane_ms(lane) - start_ms;
                    var_at_reset = core.covariance()[7][7];
                }
            });
            EXPECT_NEAR(reset_ms, 8000, 600);
            EXPECT_NEAR(var_at_reset, 156.25f, 1.0f) << "(25 m / 2)^2";
            EXPECT_NEAR(jump.x, 50.0f, 3.0f);
            const LaneRecords after = lane_records(lane, mlog);
            EXPECT_NEAR(after.xkf4["OFN"].d, 50.0, 3.0) << "the last reset's offset";
            EXPECT_LT(after.xkf4["SP"].i, 100);
        });
    }
}

TEST(Ekf3Scenarios, AFailedCompassLeavesTheYawOnTheGyrosAndTheSecondTakesOver)
{
    struct Case {
        uint8_t compasses;
        bool switched;
    } cases[] = {{1, false}, {2, true}};
    for (const Case &c : cases) {
        on_logged_board([&](Lane &lane, estimation_test::MemoryLog &mlog) {
            WorldLane::Options options;
            options.compasses = c.compasses;
            WorldLane w(lane, options);
            hover_after_boot(lane, w);
            NavEKF3_core &core = lane.core(0);
            w.compass_failed[0] = true;
            float worst_yaw_deg = 0.0f;
            w.fly(20 * SAMPLES_PER_S, [&] {
                Quaternion q;
                core.getQuaternion(q);
                worst_yaw_deg = fmaxf(worst_yaw_deg,
                                      fabsf(degrees(wrap_PI(q.get_euler_yaw() - w.truth_attitude().get_euler_yaw()))));
            });
            EXPECT_LT(worst_yaw_deg, 3.0f) << int(c.compasses);
            EXPECT_EQ(count_text("6 EKF3 IMU0 switching to compass 1"), c.switched ? 1u : 0u) << int(c.compasses);
            EXPECT_EQ(core.selectedCompass(), c.switched ? 1u : 0u) << int(c.compasses);
            // A silent compass fails no gate, so it does not time out; the second one passes
            // its gate.
            const LaneRecords records = lane_records(lane, mlog);
            EXPECT_EQ(records.xkf4["TS"].u & TS_MAGNETOMETER, 0u) << int(c.compasses);
            if (c.switched) {
                EXPECT_LT(records.xkf4["SM"].i, 100) << int(c.compasses);
            }
        });
    }
}

// --- Yaw from the yaw estimator and the GPS course ------------------------------------------

float yaw_error_deg(WorldLane &w, NavEKF3_core &core)
{
    Quaternion q;
    core.getQuaternion(q);
    return fabsf(degrees(wrap_PI(q.get_euler_yaw() - w.truth_attitude().get_euler_yaw())));
}

// The compass is mounted 90 degrees wrong, so the lane's heading is wrong from its first
// alignment on; in flight, once the yaw estimator has a heading, the vehicle's checks (here the
// test) ask for a yaw reset three times, 6 s apart: the estimator resets the heading at most
// EK3_GSF_RST_MAX times.
TEST(Ekf3Scenarios, AnEmergencyYawResetTakesTheYawEstimatorsHeadingAtMostTheAllowedNumberOfTimes)
{
    struct Case {
        int8_t reset_max;
        uint8_t resets;
    } cases[] = {{2, 2}, {0, 0}};
    for (const Case &c : cases) {
        on_logged_board([&](Lane &lane, estimation_test::MemoryLog &mlog) {
            NV_Param::set_and_save_by_name("EK3_GSF_RST_MAX", c.reset_max);
            WorldLane::Options options;
            options.compasses = 1;
            WorldLane w(lane, options);
            w.compass_misalignment[0] = radians(90.0f);
            ASSERT_TRUE(w.start());
            ASSERT_GT(boot_on_ground(lane, w).using_gps_ms, 0u);
            NavEKF3_core &core = lane.core(0);
            EXPECT_GT(yaw_error_deg(w, core), 80.0f) << "aligned to the wrong compass";
            w.arm(true);
            // Legs and turns let the yaw estimator find the heading.
            uint32_t i = 0;
            const auto fly_flight = [&](double seconds, const std::function<void()> &each = {}) {
                w.fly(uint32_t(seconds * SAMPLES_PER_S), [&] {
                    flight_targets(*w.pilot, double(i++) / SAMPLES_PER_S);
                    if (each) {
                        each();
                    }
                });
            };
            // The vehicle asks once the estimator has a heading it would take.
            float yaw, yaw_var;
            for (int k = 0; k < 300 && !core.EKFGSF_getYaw(yaw, yaw_var); k++) {
                fly_flight(0.1);
            }
            ASSERT_TRUE(core.EKFGSF_getYaw(yaw, yaw_var));
            EXPECT_GT(yaw_error_deg(w, core), 30.0f) << "still wrong";
            texts.clear();
            lane.ekf.requestYawReset();
            float after_1s = 0.0f, worst_after_5s = 0.0f;
            bool noncompass_1s = false;
            uint32_t n = 0;
            fly_flight(6.0, [&] {
                if (++n == SAMPLES_PER_S) {
                    after_1s = yaw_error_deg(w, core);
                    noncompass_1s = core.using_noncompass_for_yaw();
                }
                if (n > 5 * SAMPLES_PER_S) {
                    worst_after_5s = fmaxf(worst_after_5s, yaw_error_deg(w, core));
                }
            });
            for (int k = 0; k < 2; k++) {
                lane.ekf.requestYawReset();
                fly_flight(6.0);
            }
            EXPECT_EQ(core.mag_state().EKFGSF_yaw_reset_count, c.resets) << int(c.reset_max);
            ASSERT_FALSE(w.world->crash().crashed());
            if (c.resets == 0) {
                EXPECT_EQ(count_text("4 EKF3 IMU0 emergency yaw reset"), 0u);
                EXPECT_GT(after_1s, 30.0f) << "still wrong";
                EXPECT_FALSE(noncompass_1s);
                return;
            }
            EXPECT_LT(after_1s, 10.0f);
            EXPECT_TRUE(noncompass_1s) << "the heading came from elsewhere";
            // The reset took the velocity and position with it: their checks pass, nothing
            // faulted.
            const LaneRecords records = lane_records(lane, mlog);
            EXPECT_LT(records.xkf4["SV"].i, 100);
            EXPECT_LT(records.xkf4["SP"].i, 100);
            EXPECT_EQ(records.xkf4["FS"].u, 0u);
            // The first reset stops the compass; later ones no longer blame it.
            EXPECT_EQ(count_text("4 EKF3 IMU0 emergency yaw reset"), 1u);
            EXPECT_EQ(count_text("6 EKF3 IMU0 yaw aligned using GPS"), size_t(c.resets - 1));
            EXPECT_LT(worst_after_5s, 10.0f);
            EXPECT_FALSE(core.use_compass());
            EXPECT_LT(yaw_error_deg(w, core), 10.0f);
            EXPECT_LT(horizontal_error(w, core), 3.0f);
        });
    }
}

// Without a compass the lane has no heading on the ground and does not use GPS; flying north
// at 4 m/s nose first its yaw is aligned from the yaw estimator when the lane may take its
// yaw, else from the GPS course (five good courses), and then it uses GPS.
TEST(Ekf3Scenarios, WithoutACompassTheYawIsAlignedInFlightFromTheYawEstimatorOrTheCourse)
{
    struct Case {
        int8_t yaw_source;
        int8_t gsf_use_mask;
        const char *text;
    } cases[] = {
        {1, 3, "6 EKF3 IMU0 yaw aligned using GPS"},
        {1, 0, "6 EKF3 IMU0 yaw aligned to GPS velocity"},
        {8, 3, "6 EKF3 IMU0 yaw aligned using GPS"},  // the estimator as the yaw source
    };
    for (const Case &c : cases) {
        on_logged_board([&](Lane &lane, estimation_test::MemoryLog &mlog) {
            NV_Param::set_and_save_by_name("EK3_SRC1_YAW", c.yaw_source);
            NV_Param::set_and_save_by_name("EK3_GSF_USE_MASK", c.gsf_use_mask);
            WorldLane::Options options;
            options.compasses = 0;
            WorldLane w(lane, options);
            ASSERT_TRUE(w.start());
            w.fly(20 * SAMPLES_PER_S);
            NavEKF3_core &core = lane.core(0);
            EXPECT_FALSE(core.have_aligned_yaw()) << c.text;
            EXPECT_EQ(count_text("6 EKF3 IMU0 is using GPS"), 0u) << c.text;
            w.arm(true);
            w.pilot->targets.height_m = 10.0;
            w.fly(8 * SAMPLES_PER_S);
            texts.clear();
            w.pilot->targets.north_mps = 4.0;
            uint32_t aligned_ms = 0;
            const uint32_t start_ms = lane_ms(lane);
            float error_at_alignment = 0.0f;
            w.fly(15 * SAMPLES_PER_S, [&] {
                if (aligned_ms == 0 && core.have_aligned_yaw()) {
                    aligned_ms = lane_ms(lane) - start_ms;
                    error_at_alignment = yaw_error_deg(w, core);
                }
            });
            EXPECT_EQ(count_text(c.text), 1u) << c.text;
            EXPECT_GT(aligned_ms, 0u) << c.text;
            EXPECT_LT(error_at_alignment, 10.0f) << c.text;
            EXPECT_EQ(count_text("6 EKF3 IMU0 is using GPS"), 1u) << c.text;
            const LaneRecords records = lane_records(lane, mlog);
            EXPECT_NE(records.xkf4["SS"].u & (1U << 13), 0u) << c.text << ": using GPS";
            EXPECT_LT(records.xkf4["SV"].i, 100) << c.text;
            EXPECT_LT(records.xkf4["SP"].i, 100) << c.text;
            // Then it navigates through turns.
            uint32_t i = 0;
            w.fly(30 * SAMPLES_PER_S, [&] { flight_targets(*w.pilot, 10.0 + double(i++) / SAMPLES_PER_S); });
            ASSERT_FALSE(w.world->crash().crashed()) << c.text;
            // Only the GPS velocity through the turns tells the heading.
            EXPECT_LT(yaw_error_deg(w, core), 10.0f) << c.text;
            EXPECT_LT(horizontal_error(w, core), 2.0f) << c.text;
            printf("%s (source %d, mask %d): aligned %u ms after the start north, %.1f deg off; %.1f deg off "
                   "after 30 s\n",
                   c.text, int(c.yaw_source), int(c.gsf_use_mask), unsigned(aligned_ms), double(error_at_alignment),
                   double(yaw_error_deg(w, core)));
        });
    }
}

}  // namespace
