// One lane of the filter on the booted host board fed data-layer frames that the test
// builds (as a replay feeds them): a level, still vehicle with a barometer at 20 Hz and a
// GPS receiver at 5 Hz whose reports each case sets. The GPS checks before flight and
// their hysteresis, the aiding time-outs when GPS is lost, glitches and resets, the height
// source and its observation, ground effect and the bad-IMU detection.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/math/math_util.h"
#include "estimation/ekf3/nav_ekf3.h"
#include "estimation/ekf3/nav_ekf3_core.h"
#include "tests/estimation/support/ekf3_lane_rig.h"
#include "tests/estimation/support/ekf3_log_rig.h"

namespace {

using namespace ekf3_lane_rig;

constexpr int32_t LAT = -412869000;  // a home with a declination well away from 0
constexpr int32_t LNG = 1747762000;
constexpr int32_t ALT_CM = 1500;

// What the receiver reports; the test changes it between steps.
struct Receiver {
    bool fix = true;
    uint8_t sats = 12;
    uint16_t hdop = 80;
    float hacc = 0.8f;
    float vacc = 1.2f;
    float sacc = 0.2f;
    Vector3f vel;
    Vector2f offset_ne;  // m from the home point
    float alt_offset = 0.0f;
};

// A still lane with a barometer and a receiver.
struct StillLane {
    Lane &lane;
    Receiver gps;
    bool baro = true;
    float baro_hgt = 0.0f;
    uint32_t sample = 0;
    log_RGPI last_gpi{};

    explicit StillLane(Lane &l) : lane(l)
    {
        lane.imus = 1;
        log_RFRN frn{};
        frn.lat = LAT;
        frn.lng = LNG;
        frn.alt = ALT_CM;
        frn.available_memory = 100000;
        frn.vehicle_class = 2;
        lane.dal.handle_message(frn);
    }

    void frame()
    {
        ekf_script::feed_frame(lane.dal, lane.rate, lane.imus, lane.gyro, lane.accel, lane.now_us);
        const uint32_t now_ms = uint32_t(lane.now_us / 1000);
        log_RGPI &gpi = last_gpi;
        if (sample % 80 == 0 && gps.fix) {
            gpi.flags = NV_DAL_GPS::LAG_VALID;
            gpi.flags |= NV_DAL_GPS::HAVE_VERTICAL_VELOCITY | NV_DAL_GPS::HORIZONTAL_ACCURACY_VALID |
                         NV_DAL_GPS::VERTICAL_ACCURACY_VALID | NV_DAL_GPS::SPEED_ACCURACY_VALID;
            gpi.status = NV_DAL_GPS::GPS_OK_FIX_3D;
            gpi.num_sats = gps.sats;
            lane.dal.handle_message(gpi);
            Location loc(LAT, LNG, ALT_CM, Location::AltFrame::ABSOLUTE);
            loc.offset(gps.offset_ne.x, gps.offset_ne.y);
            log_RGPJ gpj{};
            gpj.last_message_time_ms = now_ms;
            gpj.velocity_x = gps.vel.x;
            gpj.velocity_y = gps.vel.y;
            gpj.velocity_z = gps.vel.z;
            gpj.speed_accuracy = gps.sacc;
            gpj.lat = loc.lat;
            gpj.lng = loc.lng;
            gpj.alt = ALT_CM + int32_t(lroundf(gps.alt_offset * 100.0f));
            gpj.horizontal_accuracy = gps.hacc;
            gpj.vertical_accuracy = gps.vacc;
            gpj.hdop = gps.hdop;
            lane.dal.handle_message(gpj);
        } else {
            // The last report stands until the next one.
            if (!gps.fix) {
                gpi.status = NV_DAL_GPS::NO_FIX;
            }
            lane.dal.handle_message(gpi);
        }
        log_RBRH brh{};
        brh.num_instances = baro ? 1 : 0;
        lane.dal.handle_message(brh);
        if (baro && sample % 20 == 0) {
            log_RBRI bri{};
            bri.last_update_ms = now_ms;
            bri.altitude = baro_hgt;
            bri.healthy = 1;
            lane.dal.handle_message(bri);
        }
        sample++;
        lane.now_us += 1000000U / lane.rate;
    }

    bool start()
    {
        for (int i = 0; i < 2000; i++) {
            frame();
            if (lane.ekf.InitialiseFilter()) {
                return true;
            }
        }
        return false;
    }
    // `ms` of frames with the filter stepping; `each` before every step.
    void run_ms(uint32_t ms, const std::function<void()> &each = {})
    {
        for (uint32_t i = 0; i < ms * lane.rate / 1000; i++) {
            if (each) {
                each();
            }
            frame();
            lane.ekf.UpdateFilter();
        }
    }
    NavEKF3_core &core() { return lane.core(0); }
    void arm()
    {
        log_RFRN frn = lane.dal.RFRN();
        frn.state_bitmask = NV_DAL::STATE_ARMED;
        lane.dal.handle_message(frn);
    }
    uint32_t now_ms() const { return uint32_t(lane.ekf.imuSampleTimeUs() / 1000); }

    // Runs until the lane uses GPS (its heading given once the tilt is known, as a
    // compass would); false after `max_ms`.
    bool until_using_gps(uint32_t max_ms = 30000)
    {
        for (uint32_t t = 0; t < max_ms; t += 100) {
            run_ms(100);
            NavEKF3_core::ControlState &c = core().control_state();
            if (c.tiltAlignComplete) {
                c.yawAlignComplete = true;
            }
            if (c.PV_AidingMode == NavEKF3_core::AID_ABSOLUTE) {
                return true;
            }
        }
        return false;
    }
};

void start_still_lane(Lane &lane, const std::function<void(StillLane &)> &body, const std::function<void()> &params)
{
    // The heading comes from the yaw estimator's place in the source set, so that no
    // compass is needed; the tests give it.
    NV_Param::set_and_save_by_name("EK3_SRC1_YAW", 8);
    if (params) {
        params();
    }
    StillLane s(lane);
    ASSERT_TRUE(s.start());
    body(s);
}

void on_still_lane(const std::function<void(StillLane &)> &body, const std::function<void()> &params = {})
{
    on_board([&](Lane &lane) { start_still_lane(lane, body, params); });
}

// The same with a log in memory.
void on_logged_still_lane(const std::function<void(StillLane &, estimation_test::MemoryLog &)> &body,
                          const std::function<void()> &params = {})
{
    on_logged_board([&](Lane &lane, estimation_test::MemoryLog &mlog) {
        start_still_lane(lane, [&](StillLane &s) { body(s, mlog); }, params);
    });
}

// --- GPS checks before flight ---------------------------------------------------------------

TEST(Ekf3GpsChecks, EachFailingCheckKeepsTheGpsFromAligningWithItsText)
{
    struct Case {
        const char *name;
        std::function<void()> params;
        std::function<void(Receiver &)> bad;
        const char *text;  // the pre-arm text while it fails
        uint16_t bit;      // its failure bit
    } cases[] = {
        {"five satellites", {}, [](Receiver &r) { r.sats = 5; }, "GPS numsats 5 (needs 6)", 1U << 4},
        {"an HDOP of 2.51", {}, [](Receiver &r) { r.hdop = 251; }, "GPS HDOP 2.5 (needs 2.5)", 1U << 7},
        {"a horizontal accuracy of 5.5 m", {}, [](Receiver &r) { r.hacc = 5.5f; }, "GPS horiz error 5.5m (needs 5.0)",
         1U << 1},
        {"a vertical accuracy of 8 m", {}, [](Receiver &r) { r.vacc = 8.0f; }, "GPS vert error 8.0m (needs < 7.5)",
         1U << 2},
        {"a speed accuracy of 1.2 m/s", {}, [](Receiver &r) { r.sacc = 1.2f; }, "GPS speed error 1.2 (needs < 1.0)",
         1U << 0},
        {"a ground speed of 1 m/s with the check enabled",
         [] { NV_Param::set_and_save_by_name("EK3_GPS_CHECK", int8_t(31 | 128)); },
         // The pre-arm text holds 40 characters.
         [](Receiver &r) { r.vel = Vector3f(1, 0, 0); }, "GPS horizontal speed 1.00m/s (needs 0.30", 1U << 10},
    };
    for (const Case &c : cases) {
        on_logged_still_lane(
            [&](StillLane &s, estimation_test::MemoryLog &mlog) {
                c.bad(s.gps);
                s.run_ms(12000);
                NavEKF3_core &core = s.core();
                EXPECT_FALSE(core.control_state().gpsGoodToAlign) << c.name;
                EXPECT_STREQ(core.prearm_failure_reason(), c.text) << c.name;
                EXPECT_EQ(core.control_state().gpsCheckStatus, c.bit) << c.name;
                EXPECT_EQ(lane_records(s.lane, mlog).xkf4["GPS"].u, c.bit) << c.name;
                EXPECT_EQ(count_text("6 EKF starting GPS checks"), 1u) << c.name << ": once per lane";
                nav_filter_status status;
                core.getFilterStatus(status);
                EXPECT_FALSE(status.flags.gps_quality_good) << c.name;
                // Good again: aligned only after 10 s without a failure (a filtered speed
                // first has to decay).
                s.gps = Receiver{};
                for (int i = 0; i < 50 && core.control_state().gpsCheckStatus != 0; i++) {
                    s.run_ms(100);
                }
                s.run_ms(9800);
                EXPECT_FALSE(core.control_state().gpsGoodToAlign) << c.name << " at 9.8 s";
                s.run_ms(600);
                EXPECT_TRUE(core.control_state().gpsGoodToAlign) << c.name << " at 10.4 s";
                EXPECT_EQ(core.control_state().gpsCheckStatus, 0u) << c.name;
                EXPECT_EQ(lane_records(s.lane, mlog).xkf4["GPS"].u, 0u) << c.name;
                EXPECT_EQ(core.prearm_failure_reason(), nullptr) << c.name;
            },
            c.params);
    }
}

TEST(Ekf3GpsChecks, TheScaleWidensTheLimitsByAThirdOnceGoodAndAFailureTakesFiveSeconds)
{
    on_still_lane(
        [](StillLane &s) {
            NavEKF3_core &core = s.core();
            s.gps.hacc = 8.0f;  // the limit is 10 m at a scale of 200
            s.run_ms(12000);
            ASSERT_TRUE(core.control_state().gpsGoodToAlign);
            s.gps.hacc = 12.5f;  // within 13 m once good
            s.run_ms(6000);
            EXPECT_TRUE(core.control_state().gpsGoodToAlign);
            EXPECT_EQ(core.control_state().gpsCheckStatus, 0u);
            s.gps.hacc = 13.5f;
            s.run_ms(4800);
            EXPECT_TRUE(core.control_state().gpsGoodToAlign) << "still good within 5 s of the last pass";
            EXPECT_EQ(core.control_state().gpsCheckStatus, 1U << 1);
            s.run_ms(400);
            EXPECT_FALSE(core.control_state().gpsGoodToAlign);
            s.run_ms(400);
            EXPECT_STREQ(core.prearm_failure_reason(), "GPS horiz error 13.5m (needs 10.0)");
        },
        [] { NV_Param::set_and_save_by_name("EK3_CHECK_SCALE", 200); });
}

// --- Aiding modes -------------------------------------------------------------------------

TEST(Ekf3Aiding, StillOnTheGroundTheLaneUsesGpsWithItsOriginAndStopsAidingWhenItIsLost)
{
    on_still_lane([](StillLane &s) {
        ASSERT_TRUE(s.until_using_gps());
        NavEKF3_core &core = s.core();
        EXPECT_EQ(count_text("6 EKF3 IMU0 origin set"), 1u);
        EXPECT_EQ(count_text("6 EKF3 IMU0 is using GPS"), 1u);
        s.run_ms(3000);
        nav_filter_status status;
        core.getFilterStatus(status);
        EXPECT_TRUE(status.flags.using_gps);
        EXPECT_TRUE(status.flags.horiz_pos_abs_ok);
        EXPECT_FALSE(status.flags.const_pos_mode);

        // Lost: the position times out after 7 s without velocity aiding, aiding stops
        // after 15 s.
        s.gps.fix = false;
        const uint32_t lost_ms = s.now_ms();
        uint32_t timeout_ms = 0, stopped_ms = 0;
        s.run_ms(20000, [&] {
            if (timeout_ms == 0 && core.control_state().posTimeout) {
                timeout_ms = s.now_ms() - lost_ms;
            }
            if (stopped_ms == 0 && core.control_state().PV_AidingMode == NavEKF3_core::AID_NONE) {
                stopped_ms = s.now_ms() - lost_ms;
            }
        });
        EXPECT_NEAR(timeout_ms, 7000, 300);
        EXPECT_NEAR(stopped_ms, 15000, 300);
        EXPECT_EQ(count_text("4 EKF3 IMU0 stopped aiding"), 1u);
        core.getFilterStatus(status);
        EXPECT_TRUE(status.flags.const_pos_mode);
        EXPECT_FALSE(status.flags.using_gps);
        EXPECT_FALSE(status.flags.horiz_pos_abs_ok);

        // Back: GPS is used again with one position reset.
        s.gps.fix = true;
        Vector2f reset;
        const uint32_t resets_before = core.getLastPosNorthEastReset(reset);
        ASSERT_TRUE(s.until_using_gps());
        EXPECT_EQ(count_text("6 EKF3 IMU0 is using GPS"), 2u);
        EXPECT_GT(core.getLastPosNorthEastReset(reset), resets_before);
    });
}

TEST(Ekf3Aiding, AGlitchIsRejectedUntilThePositionTimesOutThenTakenWithTheGlitchRadiusVariance)
{
    struct Case {
        int8_t glitch_rad;
        bool fused_at_once;
    } cases[] = {{25, false}, {0, true}};
    for (const Case &c : cases) {
        on_still_lane(
            [&](StillLane &s) {
                ASSERT_TRUE(s.until_using_gps());
                s.run_ms(5000);
                NavEKF3_core &core = s.core();
                s.gps.offset_ne = Vector2f(50, 0);
                s.run_ms(2000);
                Vector2f pos;
                core.getPosNE(pos);
                if (c.fused_at_once) {
                    EXPECT_GT(pos.x, 10.0f) << "a failed check never rejects the position";
                    return;
                }
                EXPECT_LT(fabsf(pos.x), 1.0f) << "rejected";
                EXPECT_GT(core.control_state().posTestRatio, 1.0f);
                nav_filter_status status;
                core.getFilterStatus(status);
                EXPECT_TRUE(status.flags.gps_glitching);
                // With GPS velocity still passing, the position times out after 10 s.
                uint32_t reset_ms = 0;
                const uint32_t start_ms = s.now_ms();
                Vector2f jump;
                const uint32_t before = core.getLastPosNorthEastReset(jump);
                s.run_ms(12000, [&] {
                    if (reset_ms == 0 && core.getLastPosNorthEastReset(jump) != before) {
                        reset_ms = s.now_ms() - start_ms;
                        EXPECT_FLOAT_EQ(core.covariance()[7][7], 156.25f) << "(25 m / 2)^2";
                    }
                });
                EXPECT_NEAR(reset_ms, 8000, 400) << "10 s after the last pass";
                EXPECT_NEAR(jump.x, 50.0f, 1.0f);
            },
            [&] { NV_Param::set_and_save_by_name("EK3_GLITCH_RAD", c.glitch_rad); });
    }
}

TEST(Ekf3Aiding, APositionResetWithoutFreshGpsKeepsItsVariance)
{
    on_still_lane([](StillLane &s) {
        ASSERT_TRUE(s.until_using_gps());
        NavEKF3_core &core = s.core();
        s.gps.fix = false;
        s.run_ms(3000);
        const float var = core.covariance()[7][7];
        ASSERT_GT(var, 0.01f);
        core.ResetPosition(NavEKF3_core::resetDataSource::DEFAULT);
        EXPECT_FLOAT_EQ(core.covariance()[7][7], var);
        EXPECT_FLOAT_EQ(core.covariance()[7][8], 0.0f);
    });
}

// --- Height ---------------------------------------------------------------------------------

TEST(Ekf3Height, TheSourceAndItsObservationNoise)
{
    struct Case {
        const char *name;
        int8_t posz;          // EK3_SRC1_POSZ
        bool baro;
        bool armed_in_air;
        uint8_t source;       // the active height source
        float noise;          // m^2
    } cases[] = {
        {"barometer", 1, true, false, 1, 4.0f},
        {"none on the ground", 0, true, false, 0, 4.0f},
        {"none in the air", 0, true, true, 0, 4.0f},
        {"GPS", 3, true, false, 3, 1.44f},
        {"rangefinder without one: the barometer", 2, true, false, 1, 4.0f},
    };
    for (const Case &c : cases) {
        on_still_lane(
            [&](StillLane &s) {
                s.baro = c.baro;
                ASSERT_TRUE(s.until_using_gps());
                if (c.armed_in_air) {
                    s.arm();
                    s.run_ms(6000);  // in flight 5 s after arming
                    ASSERT_TRUE(s.core().control_state().inFlight) << c.name;
                }
                s.run_ms(2000);
                EXPECT_EQ(s.core().activeHgtSource(), c.source) << c.name;
                EXPECT_FLOAT_EQ(s.core().heightObsNoise(), c.noise) << c.name;
            },
            [&] { NV_Param::set_and_save_by_name("EK3_SRC1_POSZ", c.posz); });
    }
}

TEST(Ekf3Height, WithoutASourceAZeroHeightIsFusedAtMostEvery71Ms)
{
    on_still_lane(
        [](StillLane &s) {
            s.run_ms(2000);
            uint32_t last = 0, fusions = 0, shortest = 1000;
            s.run_ms(2000, [&] {
                const uint32_t pass = s.core().control_state().lastHgtPassTime_ms;
                if (pass != last) {
                    shortest = last != 0 ? std::min(shortest, pass - last) : shortest;
                    last = pass;
                    fusions++;
                }
            });
            EXPECT_GE(shortest, 71u);
            EXPECT_GE(fusions, 20u);
            EXPECT_FLOAT_EQ(s.core().measuredHeight(), 0.0f);
        },
        [] { NV_Param::set_and_save_by_name("EK3_SRC1_POSZ", 0); });
}

TEST(Ekf3Height, InGroundEffectALowBarometerWithinTheDeadZoneIsNotBelieved)
{
    struct Case {
        float innovation;  // state down less the observation, m
        float fused;       // the innovation fused
    } cases[] = {
        {-2.0f, -0.5f},  // the barometer 2 m low: 1.5 m taken off
        {-10.0f, -6.5f},  // never more than 3.5 m
        {1.0f, 1.0f},    // a high reading is believed
        {-0.3f, -0.3f},  // inside half a metre nothing changes
    };
    on_still_lane([&](StillLane &s) {
        ASSERT_TRUE(s.until_using_gps());
        log_RFRN frn = s.lane.dal.RFRN();
        frn.state_bitmask = NV_DAL::STATE_TAKEOFF_EXPECTED;
        s.lane.dal.handle_message(frn);
        NavEKF3_core &core = s.core();
        for (const Case &c : cases) {
            // Each barometer sample meets a height put where the case wants it, with a
            // variance that lets it pass its check.
            uint32_t fused_at = core.control_state().lastHgtPassTime_ms;
            float fused = NAN;
            s.run_ms(300, [&] {
                core.state(9) = -core.measuredHeight() + c.innovation;
                core.covariance()[9][9] = 50.0f;
                if (core.control_state().lastHgtPassTime_ms != fused_at && isnan(fused)) {
                    fused = core.heightInnovation();
                }
                fused_at = core.control_state().lastHgtPassTime_ms;
            });
            EXPECT_NEAR(fused, c.fused, 0.02f) << c.innovation;
            EXPECT_FLOAT_EQ(core.heightObsNoise(), 16.0f) << "four times the noise";
        }
    });
}

// The barometer library behind the data layer: it counts its re-zeroing requests.
struct BaroCalibrationLinks : NV_DAL_Links {
    uint32_t calibrations = 0;
    void baro_update_calibration() override { calibrations++; }
};

TEST(Ekf3Height, AHeightDatumResetOnTheGroundRezeroesTheBarometerAndTakesTheReceiversAltitude)
{
    struct Case {
        const char *name;
        bool in_flight;
        bool accepted;
    } cases[] = {
        {"on the ground", false, true},
        {"in flight: refused", true, false},
    };
    for (const Case &c : cases) {
        on_still_lane([&](StillLane &s) {
            ASSERT_TRUE(s.until_using_gps()) << c.name;
            NavEKF3_core &core = s.core();
            if (c.in_flight) {
                s.arm();
                s.run_ms(6000);
                ASSERT_TRUE(core.control_state().inFlight) << c.name;
            }
            // The barometer has drifted 3 m up and the receiver reads 2 m higher.
            s.baro_hgt = 3.0f;
            s.gps.alt_offset = 2.0f;
            s.run_ms(3000);
            const float posD_before = core.state(9);
            ASSERT_LT(posD_before, -0.5f) << c.name;
            Location origin;
            ASSERT_TRUE(core.getOriginLLH(origin)) << c.name;
            const int32_t origin_alt_before = origin.alt;
            BaroCalibrationLinks links;
            NV_DAL::set_links(&links);
            EXPECT_EQ(s.lane.ekf.resetHeightDatum(), c.accepted) << c.name;
            NV_DAL::set_links(nullptr);
            EXPECT_EQ(links.calibrations, c.accepted ? 1u : 0u) << c.name;
            ASSERT_TRUE(core.getOriginLLH(origin)) << c.name;
            if (c.accepted) {
                EXPECT_FLOAT_EQ(core.state(9), 0.0f) << c.name;
                EXPECT_EQ(origin.alt, ALT_CM + 200) << c.name << ": the receiver's altitude";
                EXPECT_DOUBLE_EQ(core.gpsHeightReference(), 0.01 * (ALT_CM + 200)) << c.name;
            } else {
                EXPECT_FLOAT_EQ(core.state(9), posD_before) << c.name;
                EXPECT_EQ(origin.alt, origin_alt_before) << c.name;
            }
        });
    }
}

TEST(Ekf3Height, AHeightAndVerticalVelocityWrongTheSameWayMarkTheImuBadForTenSeconds)
{
    on_still_lane([](StillLane &s) {
        ASSERT_TRUE(s.until_using_gps());
        NavEKF3_core &core = s.core();
        s.run_ms(3000);
        ASSERT_FALSE(core.control_state().badIMUdata);
        // The IMU has the vehicle sinking fast and far below the barometer and GPS.
        s.run_ms(400, [&] {
            core.state(6) = 5.0f;
            core.state(9) = 10.0f - core.measuredHeight();
        });
        EXPECT_TRUE(core.control_state().badIMUdata);
        s.run_ms(300);
        EXPECT_NEAR(core.state(6), 0.0f, 0.2f) << "the GPS down velocity stands in";
        s.run_ms(8700);
        EXPECT_TRUE(core.control_state().badIMUdata) << "held";
        s.run_ms(1500);
        EXPECT_FALSE(core.control_state().badIMUdata);
    });
}

TEST(Ekf3Height, AfterABadImuDetectionTheNextNeedsLargerInnovationsFifteenAndTwentySecondsOn)
{
    // Height and down velocity innovations of the same sign whose squares are a multiple m of
    // their noises (4 m^2 and 0.25 m^2/s^2), some seconds after the previous detection: m must
    // exceed 1 up to 15 s after it, 4 up to 20 s, and 9 later.
    struct Case {
        uint32_t after_s;
        float multiple;
        bool detected;
    } cases[] = {
        {12, 2.0f, true}, {17, 2.0f, false}, {17, 6.0f, true}, {25, 6.0f, false}, {25, 12.0f, true},
    };
    for (const Case &c : cases) {
        on_still_lane([&](StillLane &s) {
            ASSERT_TRUE(s.until_using_gps());
            NavEKF3_core &core = s.core();
            s.run_ms(3000);
            const auto push = [&](float multiple, uint32_t ms) {
                s.run_ms(ms, [&] {
                    core.state(6) = 0.5f * sqrtf(multiple);
                    core.state(9) = 2.0f * sqrtf(multiple) - core.measuredHeight();
                });
            };
            push(25.0f, 400);
            ASSERT_TRUE(core.control_state().badIMUdata);
            s.run_ms(c.after_s * 1000 - 200);
            ASSERT_FALSE(core.control_state().badIMUdata) << c.after_s << " s: the hold has ended";
            push(c.multiple, 250);  // one receiver report
            s.run_ms(300);
            EXPECT_EQ(core.control_state().badIMUdata, c.detected) << c.after_s << " s, " << c.multiple;
        });
    }
}

// --- Load shedding ----------------------------------------------------------------------------

TEST(Ekf3LoadShedding, AFastLaneDelaysEverySecondVelocityAndPositionStepThatFusedTheCompass)
{
    // A direct selection step with nothing new to fuse still works out the height time-out:
    // it shows whether the step ran.
    const auto step_ran = [](NavEKF3_core &core, bool mag_fused) {
        NavEKF3_core::ControlState &c = core.control_state();
        const uint32_t last_pass = c.lastHgtPassTime_ms;
        c.lastHgtPassTime_ms = 1;  // long enough ago for a time-out
        c.hgtTimeout = false;
        core.mag_state().magFusePerformed = mag_fused;
        core.SelectVelPosFusion();
        const bool ran = c.hgtTimeout;
        c.lastHgtPassTime_ms = last_pass;
        c.hgtTimeout = false;
        return ran;
    };
    struct Case {
        uint16_t rate_hz;
        const char *fused;  // M: the compass was fused in the step, N: it was not
        const char *ran;    // R: the step ran, S: it returned at once
    } cases[] = {
        {400, "MMMM", "SRSR"},
        {400, "MNMM", "SRSR"},
        {200, "MMMM", "RRRR"},  // 5 ms is not below the limit
    };
    for (const Case &c : cases) {
        on_board([&](Lane &lane) {
            lane.rate = c.rate_hz;
            start_still_lane(lane, [&](StillLane &s) {
                ASSERT_TRUE(s.until_using_gps());
                s.run_ms(8000);
                std::string ran;
                for (size_t i = 0; c.fused[i] != 0; i++) {
                    ran += step_ran(s.core(), c.fused[i] == 'M') ? 'R' : 'S';
                }
                EXPECT_EQ(ran, c.ran) << c.rate_hz << " Hz, " << c.fused;
            }, {});
        });
    }
}

// --- Yaw from the GPS course ---------------------------------------------------------------

TEST(Ekf3GpsCourse, FiveGoodCoursesInARowAlignTheYawAndASlowOrUncertainOneStartsTheCountAgain)
{
    // G: 2.1 m/s to the north-east (course uncertainty 8 degrees); U: 1.1 m/s, whose course is
    // uncertain by 16 degrees; S: 0.9 m/s, too slow to have a course. One receiver report each.
    struct Case {
        const char *courses;
        bool aligned;
    } cases[] = {
        {"GGGG", false},
        {"GGGGG", true},
        {"GGGGUGGGG", false},
        {"GGGGUGGGGG", true},
        {"GGGGSGGGGG", true},
    };
    for (const Case &c : cases) {
        on_still_lane(
            [&](StillLane &s) {
                NavEKF3_core &core = s.core();
                s.run_ms(11000);  // the origin is set once the GPS is good
                ASSERT_TRUE(core.control_state().validOrigin) << c.courses;
                ASSERT_FALSE(core.have_aligned_yaw()) << c.courses << ": no compass";
                // Armed, so that a lane without a yaw source keeps what it aligns.
                s.arm();
                for (size_t k = 0; c.courses[k] != 0; k++) {
                    const char course = c.courses[k];
                    s.gps.vel = course == 'G' ? Vector3f(1.5f, 1.5f, 0) : Vector3f(course == 'U' ? 1.1f : 0.9f, 0, 0);
                    s.run_ms(200);
                }
                // The last report reaches the fusion horizon before the next one is sent.
                s.run_ms(150);
                EXPECT_EQ(core.have_aligned_yaw(), c.aligned) << c.courses;
                EXPECT_EQ(count_text("6 EKF3 IMU0 yaw aligned to GPS velocity"), c.aligned ? 1u : 0u) << c.courses;
                if (c.aligned) {
                    EXPECT_NEAR(degrees(core.stateQuat().get_euler_yaw()), 45.0f, 0.5f) << c.courses;
                }
            },
            [] {
                // A compass source without a compass is no source: only the course aligns.
                NV_Param::set_and_save_by_name("EK3_SRC1_YAW", 1);
                NV_Param::set_and_save_by_name("EK3_GSF_USE_MASK", 0);
            });
    }
}

}  // namespace
