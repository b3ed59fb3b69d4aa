// The u-blox driver in the vehicle against the receiver model on serial 3,
// measuring the simulated world: detection, the configuration walk to its end, fixes at
// the ground station, the lag, the save rules and the receiver's faults.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "board/hal/util.h"
#include "core/internal_error/internal_error.h"
#include "sensors/gps/gps_ublox.h"
#include "tests/sensors/gps/gps_board.h"
#include "tests/sim/board/fresh_process.h"

namespace gps_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Receiver = sim::devices::UbloxReceiver;

constexpr char DETECTED[] = "GPS 1: detected as u-blox at 230400 baud";
constexpr char SAVING[] = "GPS 1: u-blox saving config";
constexpr int64_t GPS_EPOCH_UNIX_S = 315964800;
constexpr int64_t LEAP_SECONDS = 18;
// A NAV-PVT frame on a 230400-baud line.
constexpr uint64_t PVT_FRAME_US = 100 * 10 * 1000000ULL / 230400;

Receiver::Options factory(Receiver::Chip chip = Receiver::Chip::M8)
{
    Receiver::Options o;
    o.chip = chip;
    return o;
}

Receiver::Options preconfigured()
{
    Receiver::Options o;
    o.preconfigured = true;
    return o;
}

// The board with the receiver, and the moments the driver reached.
struct UbloxBoard : ReceiverBoard {
    using ReceiverBoard::ReceiverBoard;

    bool detected() { return gps().status() != NV_GPS::NO_GPS; }
    bool configured()
    {
        uint8_t unconfigured;
        return detected() && !gps().first_unconfigured_gps(unconfigured);
    }
    // The lag as the receiver's generation gives it: the host board's defaults configure
    // the world's receiver lag in GPS_DELAY_MS, which takes its place.
    void lag_from_receiver()
    {
        ASSERT_TRUE(run_until([] { return bool(raviri.ap.params_initialised); }, 10 * SECOND));
        nv_var_type type;
        NV_Param *delay = NV_Param::find("GPS_DELAY_MS", &type);
        ASSERT_TRUE(delay != nullptr && type == nv_var_type::INT16);
        static_cast<NV_Int16 *>(delay)->set(0);
    }
    // Boots with a ground station, then runs until the receiver is found and configured.
    void start_and_configure(uint64_t max_us = 120 * SECOND)
    {
        run(SECOND);
        say_hello();
        ASSERT_TRUE(run_until([&] { return detected(); }, max_us));
        detected_us = now();
        ASSERT_TRUE(run_until([&] { return configured(); }, max_us));
        configured_us = now();
    }
    // The first GPS_RAW_INT from now on.
    mavlink_gps_raw_int_t next_raw()
    {
        const size_t before = gcs.count(MAVLINK_MSG_ID_GPS_RAW_INT);
        EXPECT_TRUE(run_until([&] { return gcs.count(MAVLINK_MSG_ID_GPS_RAW_INT) > before; }, 2 * SECOND));
        const auto raws = gcs.all<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT, VEHICLE_SYSID);
        return raws.empty() ? mavlink_gps_raw_int_t{} : raws.back();
    }
    // Runs `us` and the GPS_RAW_INT fix types sent meanwhile.
    std::vector<uint8_t> fix_types_over(uint64_t us)
    {
        const size_t before = gcs.count(MAVLINK_MSG_ID_GPS_RAW_INT);
        run(us);
        std::vector<uint8_t> types;
        const auto raws = gcs.all<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT, VEHICLE_SYSID);
        for (size_t i = before; i < raws.size(); i++) {
            types.push_back(raws[i].fix_type);
        }
        return types;
    }
    // When the configuration steps ran: the polls the receiver heard (a step sends one
    // poll at most; settings and saves answer replies).
    std::vector<uint64_t> step_times(uint64_t from_us, uint64_t to_us)
    {
        std::vector<uint64_t> times;
        for (const Receiver::Heard &h : receiver->heard()) {
            const bool poll = h.payload.empty() || (h.cls == 0x06 && h.id == 0x01 && h.payload.size() == 2);
            if (poll && h.time_us >= from_us && h.time_us < to_us) {
                times.push_back(h.time_us);
            }
        }
        return times;
    }

    uint64_t detected_us = 0;
    uint64_t configured_us = 0;
};

// Each gap between steps is a whole number (at least one) of periods: `delay_ms`
// rounded up to the 20 ms of the 50 Hz task that runs them; at least `min_steps` steps.
void expect_steps_every(const std::vector<uint64_t> &times, uint32_t delay_ms, const char *what,
                        size_t min_steps = 3)
{
    ASSERT_GE(times.size(), min_steps) << what;
    const double period_ms = std::ceil(delay_ms / 20.0) * 20;
    for (size_t i = 1; i < times.size(); i++) {
        const double gap_ms = double(times[i] - times[i - 1]) / 1000;
        const double steps = std::round(gap_ms / period_ms);
        EXPECT_GE(steps, 1) << what << " gap " << gap_ms;
        EXPECT_NEAR(gap_ms, steps * period_ms, 5) << what << " step " << i;
    }
}

TEST(UbloxOnTheHostBoard, AFactoryReceiverIsConfiguredAndGivesFixesNearTheWorldForMinutes)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        UbloxBoard board(dir.path(), factory());
        board.run(SECOND);
        board.lag_from_receiver();
        board.say_hello();
        // Until the generation is known the lag is the cautious one and not trusted.
        ASSERT_TRUE(board.run_until([&] { return board.detected(); }, 60 * SECOND));
        board.detected_us = board.now();
        float lag = 0;
        EXPECT_FALSE(board.gps().get_lag(0, lag));
        EXPECT_FLOAT_EQ(lag, 0.22f);
        ASSERT_TRUE(board.run_until([&] { return board.configured(); }, 120 * SECOND));
        board.configured_us = board.now();
        printf("[          ] factory receiver: detected at %.2f s, configured %.2f s later\n",
               double(board.detected_us) * 1e-6, double(board.configured_us - board.detected_us) * 1e-6);
        EXPECT_EQ(board.count_text(DETECTED), 1u);
        EXPECT_TRUE(board.gps().get_lag(0, lag));
        EXPECT_FLOAT_EQ(lag, 0.12f);

        // What the walk left: the receiver as the firmware wants it, and saved.
        Receiver &rx = *board.receiver;
        EXPECT_EQ(rx.meas_rate_ms(), 200);
        EXPECT_EQ(rx.time_ref(), 0);
        EXPECT_EQ(rx.dyn_model(), 8);
        EXPECT_EQ(rx.rate(0x01, 0x07), 1);  // NAV-PVT
        EXPECT_EQ(rx.rate(0x01, 0x04), 1);  // NAV-DOP
        EXPECT_EQ(rx.rate(0x01, 0x20), 5);  // NAV-TIMEGPS
        EXPECT_EQ(rx.rate(0x0A, 0x09), 5);  // MON-HW
        EXPECT_EQ(rx.rate(0x0A, 0x0B), 5);  // MON-HW2
        EXPECT_EQ(rx.rate(0x01, 0x06), 0);  // NAV-SOL, which detection turned on
        EXPECT_EQ(rx.rate(0x01, 0x30), 0);  // NAV-SVINFO
        board.run(30 * SECOND);
        EXPECT_EQ(rx.saves(), 1u);
        EXPECT_EQ(board.count_text(SAVING), 1u);

        // Steps every 300 ms until NAV-PVT flows, 750 ms while settings remain, then
        // every 2 s for ever.
        const std::vector<Receiver::Heard> &heard = rx.heard();
        uint64_t pvt_on_us = 0;
        for (const Receiver::Heard &h : heard) {
            if (h.cls == 0x06 && h.id == 0x01 && h.payload == std::vector<uint8_t>{0x01, 0x07, 1}) {
                pvt_on_us = h.time_us;
            }
        }
        ASSERT_GT(pvt_on_us, board.detected_us);
        // (The first step ran as the driver was made, the second in its first read; NAV-PVT
        // may come on as soon as the step after, which leaves two steps to time.)
        expect_steps_every(board.step_times(board.detected_us + 50 * MS, pvt_on_us + 600 * MS), 300, "before PVT", 2);
        expect_steps_every(board.step_times(pvt_on_us + SECOND, board.configured_us - 250 * MS), 750, "after PVT");
        expect_steps_every(board.step_times(board.configured_us + 2100 * MS, board.now()), 2000, "configured");

        // Fixes at the ground station at 5 Hz, near the world, for two minutes.
        board.request_gps_raw(5);
        board.run(2 * SECOND);
        const size_t raws_before = board.gcs.count(MAVLINK_MSG_ID_GPS_RAW_INT);
        const NV_GPS::GPS_State &st = board.gps().get_state(0);
        const int64_t gps_offset_us =
            (board.the_world.options().start_unix_s - GPS_EPOCH_UNIX_S + LEAP_SECONDS) * int64_t(SECOND);
        uint32_t week_ms = 0;
        uint32_t fixes = 0;
        double worst_lag_error_us = 0;
        bool always_healthy = true;
        for (int second = 0; second < 120; second++) {
            board.run(SECOND, [&] {
                if (st.week_ms != week_ms && st.status >= NV_GPS::FIX_3D) {
                    // The solution describes the world at its GPS time; the jitter-corrected
                    // arrival less the lag is that moment, give or take a frame.
                    week_ms = st.week_ms;
                    const int64_t gps_us = (int64_t(st.week) * 604800000 + week_ms) * 1000;
                    const int64_t described_us = gps_us - gps_offset_us;
                    const int64_t arrived_less_lag_us = int64_t(st.last_corrected_time_us) - 120000;
                    worst_lag_error_us = fmax(worst_lag_error_us, fabs(double(arrived_less_lag_us - described_us)));
                    fixes++;
                }
            });
            always_healthy &= board.gps().is_healthy(0);
        }
        EXPECT_TRUE(always_healthy);
        EXPECT_GE(fixes, 120u * 5 - 30) << "the task samples some fixes twice as one";
        EXPECT_LT(worst_lag_error_us, double(PVT_FRAME_US));
        EXPECT_EQ(st.lagged_sample_count, 0u);
        const auto raws = board.gcs.all<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT, VEHICLE_SYSID);
        EXPECT_NEAR(double(raws.size() - raws_before), 120 * 5, 10);
        const sim::world::Geodetic truth = board.world().location();
        const mavlink_gps_raw_int_t &raw = raws.back();
        EXPECT_EQ(raw.fix_type, 3);
        EXPECT_EQ(raw.satellites_visible, 14);
        const double north_m = (raw.lat * 1e-7 - truth.lat_deg) * 111320.0;
        const double east_m = (raw.lon * 1e-7 - truth.lon_deg) * 111320.0 * cos(truth.lat_deg * M_PI / 180);
        EXPECT_LT(hypot(north_m, east_m), 3.0);
        EXPECT_NEAR(raw.alt * 1e-3, truth.alt_m, 4.0);
        EXPECT_EQ(raw.eph, 70);
        EXPECT_EQ(raw.h_acc, 800u);
        EXPECT_EQ(NV::internalerror().internal_errors, 0u);
    }));
}

TEST(UbloxOnTheHostBoard, APreconfiguredReceiverIsFoundInTheSeventhWindow)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        UbloxBoard board(dir.path(), preconfigured());
        board.start_and_configure();
        // It heard the detection text of the first window (the port's own 230400, whose
        // table entry is 9600) and of the seventh (230400 in the table), and answered there.
        std::vector<uint64_t> blobs;
        for (const Receiver::Heard &h : board.receiver->heard()) {
            if (h.cls == 0x06 && h.id == 0x01 && h.payload == std::vector<uint8_t>{0x01, 0x06, 1}) {
                blobs.push_back(h.time_us);
            }
        }
        ASSERT_GE(blobs.size(), 2u);
        EXPECT_NEAR(double(blobs[1] - blobs[0]) / SECOND, 6 * 1.22, 0.05);
        EXPECT_GT(board.detected_us, blobs[1]);
        EXPECT_LT(board.detected_us, blobs[1] + 300 * MS);
        EXPECT_EQ(board.count_text(DETECTED), 1u);
        printf("[          ] preconfigured receiver: configured %.2f s after detection\n",
               double(board.configured_us - board.detected_us) * 1e-6);
    }));
}

TEST(UbloxOnTheHostBoard, LostFixesGlitchesFewSatellitesBadFramesAndSilence)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        UbloxBoard board(dir.path(), preconfigured());
        board.start_and_configure();
        board.request_gps_raw(5);
        EXPECT_EQ(board.next_raw().fix_type, 3);

        // The world's fix loss: no fix at once, back to 3D after.
        board.world().faults().gps_lost = true;
        board.run(500 * MS);
        EXPECT_EQ(board.gps().status(), NV_GPS::NO_FIX);
        for (uint8_t type : board.fix_types_over(SECOND)) {
            EXPECT_EQ(type, 1);
        }
        board.world().faults().gps_lost = false;
        board.run(500 * MS);
        EXPECT_EQ(board.next_raw().fix_type, 3);

        // A glitch moves the reported position.
        const int32_t lat_before = board.next_raw().lat;
        board.world().faults().gps_glitch_ned = {50, 0, 0};
        board.run(500 * MS);
        EXPECT_NEAR((board.next_raw().lat - lat_before) * 1e-7 * 111320.0, 50.0, 3.0);
        board.world().faults().gps_glitch_ned = {};

        // Fewer satellites: a 2D fix at three.
        board.receiver->faults().satellites = 5;
        board.run(500 * MS);
        EXPECT_EQ(board.next_raw().satellites_visible, 5);
        board.receiver->faults().satellites = 3;
        board.run(500 * MS);
        EXPECT_EQ(board.next_raw().fix_type, 2);
        board.receiver->faults().satellites = -1;

        // Corrupted and cut frames are dropped; the receiver stays found and healthy.
        board.receiver->faults().corrupt_frames = 6;
        board.receiver->faults().truncate_frames = 6;
        board.run(3 * SECOND);
        EXPECT_EQ(board.next_raw().fix_type, 3);
        board.run(10 * SECOND);
        EXPECT_TRUE(board.gps().is_healthy(0));
        EXPECT_EQ(board.count_text(DETECTED), 1u);

        // Silence: after 4 s the receiver is lost and detection starts again.
        board.receiver->faults().silent = true;
        board.run(3500 * MS);
        EXPECT_NE(board.gps().status(), NV_GPS::NO_GPS);
        board.run(SECOND);
        EXPECT_EQ(board.gps().status(), NV_GPS::NO_GPS);
        board.receiver->faults().silent = false;
        ASSERT_TRUE(board.run_until([&] { return board.detected(); }, 20 * SECOND));
        EXPECT_EQ(board.count_text(DETECTED), 2u);
        EXPECT_EQ(NV::internalerror().internal_errors, 0u);
    }));
}

TEST(UbloxOnTheHostBoard, AReceiverWithoutPvtGivesFixesFromPositionAndVelocity)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        UbloxBoard board(dir.path(), factory(Receiver::Chip::UBLOX6));
        board.lag_from_receiver();
        board.start_and_configure();
        Receiver &rx = *board.receiver;
        for (uint8_t id : {0x02, 0x03, 0x06, 0x12}) {  // POSLLH, STATUS, SOL, VELNED
            EXPECT_EQ(rx.rate(0x01, id), 1) << int(id);
        }
        float lag = 0;
        EXPECT_TRUE(board.gps().get_lag(0, lag));
        EXPECT_FLOAT_EQ(lag, 0.22f) << "a u-blox 6";
        board.request_gps_raw(5);
        const mavlink_gps_raw_int_t raw = board.next_raw();
        EXPECT_EQ(raw.fix_type, 3);
        EXPECT_EQ(raw.satellites_visible, 14);
        EXPECT_GT(raw.vel_acc, 0u);
        board.run(20 * SECOND);
        EXPECT_TRUE(board.gps().is_healthy(0));
    }));
}

// A case of the save rules; each boots boards of its own, so ctest runs them side by side.
struct SaveCase {
    const char *name;
    int save_cfg;
    bool preconfigured;
    bool refuse_save;
    bool armed_until_configured;
    uint32_t saves;     // taken by the receiver
    uint32_t attempts;  // announced
};

void PrintTo(const SaveCase &c, std::ostream *out)
{
    *out << c.name;
}

class UbloxSavesOnTheHostBoard : public testing::TestWithParam<SaveCase> {};

TEST_P(UbloxSavesOnTheHostBoard, TheConfigurationIsSavedWhenTheRulesSay)
{
    const SaveCase &row = GetParam();
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        UbloxBoard board(dir.path(), factory());
        board.set_params({{"GPS_SAVE_CFG", float(row.save_cfg)}});
    })) << row.name;
    EXPECT_TRUE(in_fresh_process([&] {
        UbloxBoard board(dir.path(), row.preconfigured ? preconfigured() : factory());
        if (row.refuse_save) {
            board.receiver->faults().refused.insert({0x06, 0x09});
        }
        // Armed once the vehicle has loaded its parameters, which it starts disarmed.
        ASSERT_TRUE(board.run_until([] { return bool(raviri.ap.params_initialised); }, 10 * SECOND));
        hal.util->set_soft_armed(row.armed_until_configured);
        board.start_and_configure();
        board.run(10 * SECOND);
        if (row.armed_until_configured) {
            EXPECT_EQ(board.count_text(SAVING), 0u) << "not while armed";
            hal.util->set_soft_armed(false);
        }
        board.run(30 * SECOND);
        EXPECT_EQ(board.receiver->saves(), row.saves) << row.name;
        EXPECT_EQ(board.count_text(SAVING), row.attempts) << row.name;
        if (row.refuse_save) {
            // At least 5 s apart.
            std::vector<uint64_t> saves;
            for (const Receiver::Heard &h : board.receiver->heard()) {
                if (h.cls == 0x06 && h.id == 0x09) {
                    saves.push_back(h.time_us);
                }
            }
            ASSERT_EQ(saves.size(), 5u);
            for (size_t i = 1; i < saves.size(); i++) {
                EXPECT_GT(saves[i] - saves[i - 1], 5 * SECOND);
            }
        }
    })) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rules, UbloxSavesOnTheHostBoard,
                         testing::Values(SaveCase{"FactoryWhenChanged", 2, false, false, false, 1, 1},
                                         SaveCase{"FactoryNever", 0, false, false, false, 0, 0},
                                         SaveCase{"PreconfiguredAlways", 1, true, false, false, 1, 1},
                                         SaveCase{"RefusedFiveAttempts", 2, false, true, false, 0, 5},
                                         SaveCase{"ArmedThenDisarmed", 2, false, false, true, 1, 1}),
                         [](const testing::TestParamInfo<SaveCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gps_test
