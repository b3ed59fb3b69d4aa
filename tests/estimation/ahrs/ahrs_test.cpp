// The attitude reference with the scripted Kalman filter on fake sensor front ends: when
// the filter starts and which estimator is active, the pre-arm checks, readiness, home,
// height, trim and the extra fall-back rules of vehicle classes 1 and 3.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>

#include "board/hal/hal.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "gcs/gcs.h"
#include "tests/estimation/support/ahrs_rig.h"
#include "tests/gcs/gcs_test_port.h"

namespace ahrs_test {
namespace {

// Drives the attitude reference through a Rig, whose scripted filter and fake sensors the tests
// set by hand and whose passes move the board's clock on. The test bodies run inside on_board or
// its watchdog-reset variant and then read back the active estimator, the published values, home
// or the texts sent. Where a test needs a running filter, start_filter brings it up; what the
// script holds before that call shapes the start, and what is changed after it needs another pass
// to reach the reference. The pre-arm and fall-back tables hold their setup as functions, which a
// parameterised test applies to a fresh Rig.
constexpr char DCM_ACTIVE[] = "6 AHRS: DCM active";
constexpr char EKF3_ACTIVE[] = "6 AHRS: EKF3 active";

// Takes degrees, as the cases and the expected texts are written in them, and converts because
// from_euler works in radians.
Quaternion attitude(float roll_deg, float pitch_deg, float yaw_deg)
{
    Quaternion q;
    q.from_euler(radians(roll_deg), radians(pitch_deg), radians(yaw_deg));
    return q;
}

// The filter's lanes take a second of IMU data after the first start request, fill their
// IMU histories and report healthy a second after their states were set: the reference
// has a healthy filter this long after boot.
constexpr uint32_t FILTER_STARTED_MS = 3200;

// Runs until the scripted filter has started.
void start_filter(Rig &rig)
{
    // Has to be set before the time runs: without it the start is retried pass after pass and
    // started() stays false.
    rig.filter.starts = true;
    rig.run_ms(FILTER_STARTED_MS);
    // A failed ASSERT returns from this helper alone; the calling test carries on, so its later
    // expectations may fail as well.
    ASSERT_TRUE(rig.ahrs.started());
}

TEST(AhrsFrontEnd, TheFilterStartsAfterASecondAndAFaultSwitchesToDcmAtOnce)
{
    on_board([] {
        Rig rig;
        rig.filter.starts = true;
        // The scripted state is given before the first pass, so the lanes start from it and the
        // published attitude can be compared with these angles.
        rig.filter.cores[0].attitude = attitude(5, -3, 40);
        rig.filter.cores[0].gyro_bias = Vector3f(0.01f, -0.02f, 0.005f);
        rig.passes(1);
        EXPECT_EQ(rig.count(DCM_ACTIVE), 1u);
        const uint32_t first_update_ms = NV_HAL::millis();
        uint32_t first_try_ms = 0;
        uint32_t started_ms = 0;
        // The callback notes when each condition is first seen, with 0 meaning not seen yet, so
        // the times are exact to about one pass.
        rig.run_ms(FILTER_STARTED_MS, [&] {
            if (first_try_ms == 0 && rig.filter.initialise_calls != 0) {
                first_try_ms = NV_HAL::millis();
            }
            if (started_ms == 0 && rig.ahrs.started()) {
                started_ms = NV_HAL::millis();
            }
        });
        // The wait is measured from the first update, not from boot; the upper bound leaves room
        // for the pass in which the second runs out.
        EXPECT_GT(first_try_ms - first_update_ms, 1000u);
        EXPECT_LE(first_try_ms - first_update_ms, 1006u) << "within two passes";
        // Tried every pass until the lanes have a second of data and their histories.
        EXPECT_GT(started_ms - first_try_ms, 1000u);
        // One try a pass with both ends counted, hence the + 1: an interval of 400 passes holds
        // 401 calls. A skipped or doubled try in any pass breaks the equality.
        EXPECT_EQ(rig.filter.initialise_calls, (started_ms - first_try_ms) * 1000 / PASS_US + 1);
        EXPECT_EQ(rig.count("6 EKF3 IMU0 initialised"), 1u);
        EXPECT_EQ(rig.count(EKF3_ACTIVE), 1u);
        EXPECT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::THREE);

        // The filter's attitude is published; its gyro bias is the drift.
        // (the lane's step from the scripted state turns it by the bias over one sample)
        EXPECT_NEAR(roll_deg(rig.ahrs), 5.0f, 5e-3f);
        EXPECT_NEAR(yaw_deg(rig.ahrs), 40.0f, 5e-3f);
        EXPECT_NEAR(rig.ahrs.yaw_sensor(), 4000, 1);
        // The drift has the opposite sign of the filter's bias: a scripted bias of -0.02 on y is
        // published as +0.02.
        EXPECT_NEAR(rig.ahrs.get_gyro_drift().y, 0.02f, 1e-6f);
        // The published rate is the raw sample less the bias, which is the same as adding the
        // drift.
        EXPECT_NEAR(rig.ahrs.get_gyro().x, rig.sensors.gyro[0].x - 0.01f, 1e-6f);

        // Forgets the start-up texts, so that the counts below cover just the switch to DCM and
        // back.
        rig.clear_texts();
        rig.filter.faulted = true;
        rig.passes(1);
        EXPECT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::DCM);
        EXPECT_EQ(rig.count(DCM_ACTIVE), 1u);
        rig.filter.faulted = false;
        // The way back is given ten passes, while the fall to DCM above had to happen within one.
        rig.passes(10);
        EXPECT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::THREE);
        EXPECT_EQ(rig.count(EKF3_ACTIVE), 1u);
        // One text for each of the two switches and nothing besides.
        EXPECT_EQ(rig.texts().size(), 2u);
    });
}

// The filter waits for the logger only after a normal boot: with replay logging and a log
// that does not open, up to 5 s.
uint32_t filter_start_ms_with_logger_not_ready(Rig &rig)
{
    rig.start_logging();
    rig.log_bitmask.set(0);
    NV::logger()->_params.log_replay.set(1);
    rig.ahrs.params.ekf_type.set(3);
    rig.filter.starts = true;
    rig.passes(1);
    const uint32_t first_update_ms = NV_HAL::millis();
    // Checks the precondition: if the logger already allowed the start, the time measured below
    // would say nothing about waiting for it.
    EXPECT_FALSE(NV::logger()->allow_start_ekf());
    // Ends at the first start request, not at a successful start. The 10 s limit stops the loop if
    // no request comes; the result is then at least 10000 and fails the callers' upper bounds.
    while (rig.filter.initialise_calls == 0 && NV_HAL::millis() - first_update_ms < 10000) {
        rig.passes(1);
    }
    return NV_HAL::millis() - first_update_ms;
}

TEST(AhrsFrontEnd, TheFilterWaitsUpToFiveSecondsForTheLogger)
{
    on_board([] {
        Rig rig;
        const uint32_t started_after_ms = filter_start_ms_with_logger_not_ready(rig);
        // Five seconds from the first update, with 5 ms of slack because the request can only fall
        // on a pass.
        EXPECT_GE(started_after_ms, 5000u);
        EXPECT_LE(started_after_ms, 5005u);
    });
}

TEST(AhrsFrontEnd, AfterAWatchdogResetHomeAndAttitudeAreRestoredAndTheFilterDoesNotWait)
{
    // Stands for what the run before the reset left behind: angles in radians, latitude and
    // longitude in 1e-7 degrees and height in centimetres, so 58400 is 584 m.
    PersistentData kept{};
    kept.attitude_roll = radians(10);
    kept.attitude_pitch = radians(-5);
    kept.attitude_yaw = radians(45);
    kept.home_lat = -353632610;
    kept.home_lng = 1491652300;
    kept.home_alt = 58400;
    on_board_after_watchdog_reset(kept, [] {
        Rig rig;
        // The attitude is back as soon as the rig is built, before any pass has run, unlike home.
        EXPECT_EQ(rig.count("6 Restored watchdog attitude 10 -5 45"), 1u);
        EXPECT_FALSE(rig.ahrs.home_is_set()) << "home is restored by the first update";
        // The same unready logger as in the test above, so the difference in the returned time
        // comes from the watchdog reset alone.
        const uint32_t started_after_ms = filter_start_ms_with_logger_not_ready(rig);
        EXPECT_EQ(rig.count("6 Restored watchdog home"), 1u);
        EXPECT_TRUE(rig.ahrs.home_is_set());
        // A restored home comes back locked, whereas a plain set_home leaves it unlocked.
        EXPECT_TRUE(rig.ahrs.home_is_locked());
        EXPECT_EQ(rig.ahrs.get_home().lat, -353632610);
        EXPECT_EQ(rig.ahrs.get_home().alt, 58400);
        // Just the usual second of waiting remains; the five seconds for the logger are left out.
        EXPECT_GT(started_after_ms, 1000u);
        EXPECT_LE(started_after_ms, 1005u);
    });
}

TEST(AhrsFrontEnd, AFilterThatCannotStartIsRetriedAndLeavesDcmActive)
{
    on_board([] {
        Rig rig;
        // The script is not told to start, so the requests made in this time fail.
        rig.run_ms(2000);
        EXPECT_FALSE(rig.ahrs.started());
        // The first of the two seconds is spent waiting, so the count comes from the passes of the
        // second one.
        EXPECT_GT(rig.filter.initialise_calls, 300u) << "once a pass after the first second";
        EXPECT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::DCM);
        // With DCM active the filter's status reads all clear, whatever the caller held.
        nav_filter_status status;
        status.value = ~0u;
        EXPECT_FALSE(rig.ahrs.get_filter_status(status));
        EXPECT_EQ(status.value, 0u);
        // The configured kind is EKF3 even with AHRS_EKF_TYPE 0.
        rig.ahrs.params.ekf_type.set(0);
        EXPECT_EQ(rig.ahrs.ekf_type(), NV_AHRS::EKFType::THREE);
        // Earlier failures must not count against a later start: the same reference comes up once
        // the script allows it.
        rig.filter.starts = true;
        rig.run_ms(FILTER_STARTED_MS);
        EXPECT_EQ(rig.ahrs.active_EKF_type(), NV_AHRS::EKFType::THREE);
        // Counted over the whole run, so the failed tries did not announce DCM again.
        EXPECT_EQ(rig.count(DCM_ACTIVE), 1u);
    });
}

TEST(AhrsFrontEnd, InitialisedTwentySecondsAfterTheFirstStartRequest)
{
    on_board([] {
        Rig rig;
        rig.filter.starts = true;
        rig.passes(1);
        const uint32_t first_update_ms = NV_HAL::millis();
        // Stops short of 20 s. The filter started long before, at about 3 s, which shows that
        // initialised() depends on the time passed and not on started() alone.
        rig.run_ms(19900);
        ASSERT_TRUE(rig.ahrs.started());
        EXPECT_FALSE(rig.ahrs.initialised());
        // Leaves at the first pass more than 20000 ms after the first update, so the check below
        // sits just past the limit.
        while (NV_HAL::millis() - first_update_ms <= 20000) {
            rig.passes(1);
        }
        EXPECT_TRUE(rig.ahrs.initialised());
    });
}

// One row of the pre-arm table. The setup gets a fresh Rig, the check is made once after it, and
// the text must match in full; rows that pass expect an empty one. The name also becomes the
// test's name.
struct PreArmCase {
    const char *name;
    std::function<void(Rig &)> setup;
    bool passes;
    const char *text;
};

const PreArmCase pre_arm_cases[] = {
    {"the filter has not started", [](Rig &) {}, false, "EKF3 not started"},
    {"the filter is unhealthy",
     [](Rig &rig) {
         start_filter(rig);
         // Made unhealthy after the start, as start_filter expects a filter that comes up; the
         // pass that follows carries the change to the reference.
         rig.filter.cores[0].healthy = false;
         rig.passes(1);
     },
     false, "EKF3 core 0 unhealthy"},
    {"two cores 11 degrees apart in roll",
     [](Rig &rig) {
         rig.filter.num_cores = 2;
         // Core 0 keeps its default attitude, so the 11 degrees of core 1 are the whole difference
         // that the text reports.
         rig.filter.cores[1].attitude = attitude(11, 0, 0);
         start_filter(rig);
     },
     false, "EKF3 Roll/Pitch inconsistent 11 deg. Wait or reboot"},
    {"two cores 25 degrees apart in yaw, the compass used for yaw",
     [](Rig &rig) {
         // The yaw of the cores is compared when the compass is used for yaw; the next row has the
         // same 25 degrees without it and passes.
         rig.sensors.compass_for_yaw = true;
         rig.filter.num_cores = 2;
         rig.filter.cores[1].attitude = attitude(0, 0, 25);
         start_filter(rig);
     },
     false, "EKF3 Yaw inconsistent 25 deg. Wait or reboot"},
    {"two cores 25 degrees apart in yaw, no compass for yaw",
     [](Rig &rig) {
         rig.filter.num_cores = 2;
         rig.filter.cores[1].attitude = attitude(0, 0, 25);
         start_filter(rig);
     },
     true, ""},
    {"one core 11 degrees from DCM",
     [](Rig &rig) {
         start_filter(rig);
         // Tilted after the start and for one pass only: DCM follows the fake sensors, which stay
         // level, so the gap is the full 11 degrees.
         rig.filter.cores[0].attitude = attitude(0, 11, 0);
         rig.passes(1);
     },
     false, "DCM Roll/Pitch inconsistent 11 deg. Wait or reboot"},
    {"the filter's own check fails: the second lane is unhealthy",
     [](Rig &rig) {
         rig.filter.num_cores = 2;
         // Core 0 stays healthy, so the refusal has to come from the filter's look at its other
         // lane.
         rig.filter.cores[1].healthy = false;
         start_filter(rig);
     },
     false, "EKF3 core 1 unhealthy"},
    {"DCM active while the filter is configured and the compass gives yaw",
     [](Rig &rig) {
         start_filter(rig);
         // The fault makes DCM active within one pass. The compass gives DCM a yaw, and the check
         // then complains about the estimator in use.
         rig.filter.faulted = true;
         rig.sensors.compass_for_yaw = true;
         rig.passes(1);
     },
     false, "not using configured AHRS type"},
    {"a started, healthy filter agreeing with DCM", [](Rig &rig) { start_filter(rig); }, true, ""},
};

class AhrsPreArm : public ::testing::TestWithParam<PreArmCase> {};

TEST_P(AhrsPreArm, Check)
{
    on_board([] {
        Rig rig;
        GetParam().setup(rig);
        // Starts empty, so a passing check that writes nothing compares equal to the empty text in
        // its row. The longest expected text has 51 characters and fits with its terminator.
        char text[64] = "";
        EXPECT_EQ(rig.ahrs.pre_arm_check(false, text, sizeof(text)), GetParam().passes);
        EXPECT_STREQ(text, GetParam().text);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, AhrsPreArm, ::testing::ValuesIn(pre_arm_cases),
                         [](const ::testing::TestParamInfo<PreArmCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; p++) {
                                 // Test names may not hold spaces or punctuation, so "DCM active"
                                 // turns into "DCM_active". Names that differ in punctuation alone
                                 // would collide, and gtest needs them unique. The cast is needed
                                 // because isalnum is undefined for negative char values.
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// A ground-station channel on a port in memory that notes what it is asked to send.
class RecordingChannel : public gcs_test::StandbyChannel {
public:
    using StandbyChannel::StandbyChannel;
    size_t count(nv_message id) const { return size_t(std::count(sent.begin(), sent.end(), id)); }
    // The ids in the order they were asked for, repeats included.
    std::vector<nv_message> sent;

protected:
    bool try_send_message(nv_message id) override
    {
        sent.push_back(id);
        // Reports the message as sent although nothing is written to the port.
        return true;
    }
};

// A ground station whose channels are RecordingChannels on in-memory ports, so a test can ask
// which messages were requested. The constructor does the whole setup, and channel() can be used
// straight after it.
class RecordingGcs : public GCS {
public:
    RecordingGcs()
    {
        // The finder comes first, so that the setup after it opens the in-memory ports. The member
        // is already built when the body runs, and virtual calls made from here reach this class's
        // own backend factory.
        set_port_finder(&ports);
        init();
        setup_console();
    }
    uint32_t custom_mode() const override { return 0; }
    uint8_t frame_type() const override { return 2; }
    // An index past the channels in use gives null instead of a stale or foreign entry.
    GCS_MAVLINK *chan(uint8_t ofs) override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t ofs) const override { return ofs < num_gcs() ? _chan[ofs] : nullptr; }
    uint8_t sysid_this_mav() const override { return 1; }
    // The downcast holds because new_gcs_mavlink_backend makes nothing but RecordingChannels.
    RecordingChannel &channel() { return *static_cast<RecordingChannel *>(_chan[0]); }

    gcs_test::Ports ports;

protected:
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params, NV_HAL::UARTDriver &uart) override
    {
        return new RecordingChannel(params, uart);
    }
};

TEST(AhrsFrontEnd, HomeIsRefusedAtZeroAndKeptForAWatchdogReset)
{
    on_board([] {
        // Declared before the rig and therefore destroyed after it, so the ground station exists
        // for as long as the reference does.
        RecordingGcs gcs;
        Rig rig;
        rig.run_ms(1100);  // the link holds its telemetry for the first second
        EXPECT_FALSE(rig.ahrs.set_home(Location()));
        // 910000000 is 91 degrees in units of 1e-7, beyond the pole.
        EXPECT_FALSE(rig.ahrs.set_home(Location(910000000, 0, 100, Location::AltFrame::ABSOLUTE)));
        EXPECT_FALSE(rig.ahrs.set_home(Location(10, 10, 100, Location::AltFrame::ABOVE_HOME)))
            << "no home to convert from";
        EXPECT_FALSE(rig.ahrs.home_is_set());
        // A refused home must not reach the persistent data either, or a watchdog reset would
        // restore it.
        EXPECT_EQ(hal.util->persistent_data.home_lat, 0);

        gcs.update_send();
        // The baseline for the counts below: the three refusals caused no message.
        EXPECT_EQ(gcs.channel().count(MSG_HOME_POSITION), 0u);

        const Location home(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);
        EXPECT_TRUE(rig.ahrs.set_home(home));
        // The ground station is told of home and of the origin.
        gcs.update_send();
        EXPECT_EQ(gcs.channel().count(MSG_HOME_POSITION), 1u);
        EXPECT_EQ(gcs.channel().count(MSG_GPS_GLOBAL_ORIGIN), 1u);
        EXPECT_TRUE(rig.ahrs.home_is_set());
        EXPECT_FALSE(rig.ahrs.home_is_locked());
        // Copied as part of set_home, with no pass in between, so a reset right afterwards still
        // finds it.
        EXPECT_EQ(hal.util->persistent_data.home_lat, home.lat);
        EXPECT_EQ(hal.util->persistent_data.home_lng, home.lng);
        EXPECT_EQ(hal.util->persistent_data.home_alt, home.alt);
        // A new home above the old one is stored absolute.
        EXPECT_TRUE(rig.ahrs.set_home(Location(-353632000, 1491652000, 1000, Location::AltFrame::ABOVE_HOME)));
        // The old home at 58400 cm plus the 1000 cm given above it.
        EXPECT_EQ(rig.ahrs.get_home().alt, 59400);
        EXPECT_EQ(rig.ahrs.get_home().get_alt_frame(), Location::AltFrame::ABSOLUTE);
    });
}

TEST(AhrsFrontEnd, AltitudesAboveTerrainUseTheInstalledTerrainSource)
{
    on_board([] {
        Rig rig;
        rig.passes(1);
        const Location above_terrain(-353632610, 1491652300, 3000, Location::AltFrame::ABOVE_TERRAIN);
        int32_t alt = 0;
        EXPECT_FALSE(above_terrain.get_alt_cm(Location::AltFrame::ABSOLUTE, alt)) << "no terrain source";
        // Set on the class and not on this rig's reference, which is why the test takes it away
        // again at the end.
        NV_AHRS::set_terrain_source([](const Location &, float &height_m) {
            height_m = 500.5f;
            return true;
        });
        ASSERT_TRUE(above_terrain.get_alt_cm(Location::AltFrame::ABSOLUTE, alt));
        // The source answers in metres and the location counts centimetres: 500.5 m is 50050 cm,
        // plus 3000 cm above the ground.
        EXPECT_EQ(alt, 53050);
        NV_AHRS::set_terrain_source([](const Location &, float &) { return false; });
        EXPECT_FALSE(above_terrain.get_alt_cm(Location::AltFrame::ABSOLUTE, alt)) << "no terrain data there";
        NV_AHRS::set_terrain_source(nullptr);
    });
}

TEST(AhrsFrontEnd, HeightAboveHomeWithoutHomeIsTheNegatedBaroAltitude)
{
    on_board([] {
        Rig rig;
        rig.sensors.baro_ok = true;
        rig.sensors.baro_alt = 12.5f;
        rig.passes(1);
        float down = 0.0f;
        rig.ahrs.get_relative_position_D_home(down);
        // The value counts downwards, so 12.5 m of height reads as -12.5.
        EXPECT_FLOAT_EQ(down, -12.5f);
    });
}

TEST(AhrsFrontEnd, TheOriginIsWrittenWhetherOrNotThereIsOne)
{
    on_board([] {
        Rig rig;
        rig.passes(1);
        // Filled with non-zero values, so the zero check proves that a failed call still
        // overwrites what the caller held.
        Location origin(1, 2, 3, Location::AltFrame::ABSOLUTE);
        EXPECT_FALSE(rig.ahrs.get_origin(origin));
        EXPECT_TRUE(origin.is_zero());
        const Location home(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);
        ASSERT_TRUE(rig.ahrs.set_home(home));
        rig.passes(1);
        // Home is set by now, but while disarmed the configured filter is asked, and it has not
        // started.
        EXPECT_FALSE(rig.ahrs.get_origin(origin)) << "the configured filter has none";
        // Armed, the active estimator's origin serves: DCM's, home.
        hal.util->set_soft_armed(true);
        rig.passes(1);
        EXPECT_TRUE(rig.ahrs.get_origin(origin));
        // The armed flag belongs to the board and not to the rig, so it is put back; the origin
        // was already copied out.
        hal.util->set_soft_armed(false);
        EXPECT_EQ(origin.lat, home.lat);
        EXPECT_EQ(origin.alt, home.alt);
    });
}

TEST(AhrsFrontEnd, TrimIsLimitedToTenDegreesOnEveryAxis)
{
    on_board([] {
        Rig rig;
        // Two axes are beyond the limit, one on either side, and the third is inside it and must
        // come through unchanged.
        rig.ahrs.set_trim(Vector3f(radians(15), radians(-15), radians(5)));
        EXPECT_NEAR(degrees(rig.ahrs.get_trim().x), 10.0f, 1e-4f);
        EXPECT_NEAR(degrees(rig.ahrs.get_trim().y), -10.0f, 1e-4f);
        EXPECT_NEAR(degrees(rig.ahrs.get_trim().z), 5.0f, 1e-4f);
        // The sum is limited, not the step: 10 - 3 gives 7, while -10 - 8 would be -18 and stops
        // at -10.
        rig.ahrs.add_trim(radians(-3), radians(-8), false);
        EXPECT_NEAR(degrees(rig.ahrs.get_trim().x), 7.0f, 1e-4f);
        EXPECT_NEAR(degrees(rig.ahrs.get_trim().y), -10.0f, 1e-4f);
        EXPECT_NEAR(degrees(rig.ahrs.get_trim().z), 5.0f, 1e-4f) << "yaw is kept";
    });
}

// Vehicle classes 1 and 3 fall back to DCM from a filter without a full solution.
struct FallbackCase {
    const char *name;
    uint8_t vehicle_class;
    // What the filter's lanes report.
    std::function<void(Rig::Filter &)> script;
    // Applied after the filter has started, unlike the other inputs of the row.
    bool fly_forward;
    // The value 1 forbids the fall-back in forward flight; a hovering class 1 vehicle still falls
    // back, as the last row shows.
    int16_t options;
    // False leaves DCM without a yaw source, and a class 3 vehicle then stays on the filter even
    // without a horizontal solution.
    bool compass;
    NV_AHRS::EKFType active;
};

// No solution at all (tilt not aligned); attitude only (no height reference); a vertical
// solution only; vertical and horizontal (GPS aiding).
void no_solution(Rig::Filter &f) { f.tilt_aligned = false; }
// These scripts change just what differs from a fresh filter, which already reports tilt and a
// vertical solution.
void attitude_only(Rig::Filter &f) { f.vertical = false; }
void vertical(Rig::Filter &f) { f.yaw_aligned = true; }
void full(Rig::Filter &f)
{
    f.yaw_aligned = true;
    f.horizontal = true;
}

// Neighbouring rows are meant to be read against each other: the two class 3 rows, for instance,
// differ in the compass alone, and that decides between DCM and the filter.
const FallbackCase fallback_cases[] = {
    {"class 2 keeps a filter without a solution", 2, no_solution, false, 0, true, NV_AHRS::EKFType::THREE},
    {"class 1 without a vertical solution", 1, attitude_only, false, 0, true, NV_AHRS::EKFType::DCM},
    {"class 1 with a full solution", 1, full, false, 0, true, NV_AHRS::EKFType::THREE},
    {"class 3 without a horizontal solution", 3, vertical, false, 0, true, NV_AHRS::EKFType::DCM},
    {"class 3 without a horizontal solution, DCM without a yaw source", 3, vertical, false, 0, false,
     NV_AHRS::EKFType::THREE},
    {"class 1 flying forward, the fall-back forbidden", 1, vertical, true, 1, false, NV_AHRS::EKFType::THREE},
    {"class 1 hovering, the forward fall-back alone forbidden", 1, vertical, false, 1, true, NV_AHRS::EKFType::DCM},
};

class AhrsFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(AhrsFallback, ChoosesTheActiveKind)
{
    on_board([] {
        const FallbackCase &c = GetParam();
        Rig rig;
        // Class, options, compass and script are in place before the start, so the filter comes up
        // under the row's conditions; even one without a solution counts as started.
        rig.ahrs.set_vehicle_class(c.vehicle_class);
        rig.ahrs.params.options.set(c.options);
        rig.sensors.compass_for_yaw = c.compass;
        c.script(rig.filter);
        // A filter that flies forward starts only with a GPS fix: the vehicle flies
        // forward once it has started.
        start_filter(rig);
        rig.ahrs.set_fly_forward(c.fly_forward);
        // One pass is enough for the choice to be made again with the new flight mode.
        rig.passes(1);
        EXPECT_EQ(rig.ahrs.active_EKF_type(), c.active);
    });
}

INSTANTIATE_TEST_SUITE_P(Table, AhrsFallback, ::testing::ValuesIn(fallback_cases),
                         [](const ::testing::TestParamInfo<FallbackCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p != '\0'; p++) {
                                 // The same replacement as for the pre-arm table, so these row
                                 // names also have to stay unique once punctuation is gone.
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace ahrs_test
