// The vehicle's start-up on the host board: the console's texts, the erase of a board of
// another parameter format, the link kept alive in start-up waits and in the allocation
// error, the merged task table and the loop rate, and the internal-error report.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/common/expanding_string.h"
#include "core/internal_error/internal_error.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/status_texts.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        count++;
    }
    return count;
}

// The texts of one severity, a text sent in parts (one id, consecutive parts) joined.
std::vector<std::string> texts_of(const Peer &peer, uint8_t severity)
{
    std::vector<std::string> texts;
    uint16_t last_id = 0;
    for (const mavlink_statustext_t &t : peer.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
        if (t.severity != severity) {
            continue;
        }
        const std::string part(t.text, strnlen(t.text, sizeof(t.text)));
        if (t.id != 0 && t.id == last_id && t.chunk_seq > 0) {
            texts.back() += part;
        } else {
            texts.push_back(part);
        }
        last_id = t.id;
    }
    return texts;
}

// Sets and saves parameters in one boot, for the next.
void store_params(const std::string &folder, const std::map<std::string, float> &params)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(folder);
        board.start();
        board.set_params(params);
        board.run(3 * SECOND);  // the saves reach the flash
    }));
}

TEST(VehicleStartup, AnErasedBoardIsFormattedOnceAndTheConsoleTellsTheStartUp)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        const std::string console = board.serial0_text();
        const size_t init = console.find("\n\nInit Skelvar V4.5.7 (");
        ASSERT_NE(init, std::string::npos);
        const size_t ram = console.find(")\n\nFree RAM: ", init);
        const size_t erase = console.find("Firmware change: erasing EEPROM...\ndone.\n", ram);
        const size_t load = console.find("load_all took ", erase);
        EXPECT_NE(ram, std::string::npos);
        EXPECT_NE(erase, std::string::npos);
        EXPECT_NE(load, std::string::npos);
        EXPECT_NE(console.find("us\n", load), std::string::npos);
        mavlink_param_value_t value{};
        ASSERT_TRUE(board.read_param("FORMAT_VERSION", value));
        EXPECT_EQ(value.param_value, 120.0f);
        // The state word once started: landed (bits 7 and 14), initialised (13), its
        // parameters ready for the ground station (22); the pilot's receiver heard (10), its
        // frame not yet taken by simple mode (8), the throttle low (15), its calibration
        // checked at the start-up's ESC calibration check (3).
        EXPECT_EQ(raviri.ap.value, (1U << 3) | (1U << 7) | (1U << 8) | (1U << 10) | (1U << 13) | (1U << 14) |
                                       (1U << 15) | (1U << 22));
        board.set_params({{"SYSID_MYGCS", 250.0f}});
        board.run(3 * SECOND);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        const std::string console = board.serial0_text();
        EXPECT_NE(console.find("load_all took "), std::string::npos);
        EXPECT_EQ(console.find("Firmware change"), std::string::npos);
        mavlink_param_value_t value{};
        ASSERT_TRUE(board.read_param("SYSID_MYGCS", value));
        EXPECT_EQ(value.param_value, 250.0f);
    }));
}

// A board of another parameter format (an older firmware's) loses everything stored.
TEST(VehicleStartup, AnotherFormatVersionErasesTheStoredValues)
{
    TempDir dir;
    store_params(dir.path(), {{"SYSID_MYGCS", 250.0f}, {"FORMAT_VERSION", 119.0f}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        EXPECT_NE(board.serial0_text().find("Firmware change: erasing EEPROM...\ndone.\n"), std::string::npos);
        mavlink_param_value_t value{};
        ASSERT_TRUE(board.read_param("SYSID_MYGCS", value));
        EXPECT_EQ(value.param_value, 255.0f);
        ASSERT_TRUE(board.read_param("FORMAT_VERSION", value));
        EXPECT_EQ(value.param_value, 120.0f);
    }));
}

// A long wait in the start-up (here the board's boot delay) keeps the link alive: a
// heartbeat each second, "Initialising Norvane" every 5 s. (The wait asks for the system
// status too, which the link sends once its telemetry senders exist.)
TEST(VehicleStartup, TheLinkLivesThroughALongStartUpWait)
{
    TempDir dir;
    store_params(dir.path(), {{"BRD_BOOT_DELAY", 11000.0f}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        ASSERT_GE(board.started_us, 11 * SECOND);
        std::vector<uint64_t> in_wait;
        for (uint64_t at : board.gcs.times(MAVLINK_MSG_ID_HEARTBEAT)) {
            if (at > 2 * SECOND && at < 11 * SECOND) {
                in_wait.push_back(at);
            }
        }
        ASSERT_GE(in_wait.size(), 8u);
        for (size_t i = 1; i < in_wait.size(); i++) {
            EXPECT_LE(in_wait[i] - in_wait[i - 1], 1100 * MS);
        }
        const std::vector<std::string> info = texts_of(board.gcs, 6);
        EXPECT_EQ(std::count(info.begin(), info.end(), "Initialising Norvane"), 2);
        EXPECT_EQ(std::count(info.begin(), info.end(), "Norvane Ready"), 1);
    }));
}

// A frame class without a mixer stops the start-up in the allocation error, which repeats
// every 5 s on the console and to the ground station while the link serves parameters.
TEST(VehicleStartup, AFrameClassWithoutMixerStopsInTheAllocationError)
{
    TempDir dir;
    store_params(dir.path(), {{"FRAME_CLASS", 16.0f}});
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.run(20 * SECOND);
        const char *error = "Allocation Error: Unable to allocate FRAME_CLASS=16";
        EXPECT_GE(count_of(board.serial0_text(), std::string(error) + "\n"), 3u);
        const std::vector<std::string> critical = texts_of(board.gcs, 2);
        EXPECT_GE(std::count(critical.begin(), critical.end(), error), 3);
        EXPECT_FALSE(raviri.ap.initialised);
        mavlink_param_value_t value{};
        ASSERT_TRUE(board.read_param("FRAME_CLASS", value));
        EXPECT_EQ(value.param_value, 16.0f);
        board.set_params({{"FRAME_CLASS", 1.0f}});
        EXPECT_FALSE(board.gcs.all<mavlink_heartbeat_t>(MAVLINK_MSG_ID_HEARTBEAT).empty());
    }));
}

// The scheduler runs the vehicle's 52 tasks and the 11 common ones merged by priority (the
// vehicle's first on equal priority), 400 passes each second.
TEST(VehicleStartup, TheTasksRunMergedByPriorityAtTheLoopRate)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        std::vector<std::string> expected;
        const NV_Scheduler::Task *common;
        uint8_t num_common;
        NV_Vehicle::get_common_scheduler_tasks(common, num_common);
        ASSERT_EQ(num_common, 11);
        for (uint8_t v = 0, c = 0; v < Raviri::NUM_TASKS || c < num_common;) {
            const bool vehicle_first =
                c == num_common || (v < Raviri::NUM_TASKS && Raviri::scheduler_tasks[v].priority <= common[c].priority);
            const NV_Scheduler::Task &task = vehicle_first ? Raviri::scheduler_tasks[v++] : common[c++];
            expected.push_back(std::string(task.name).substr(0, 16));
        }
        std::string report;
        board.in_loop([] {
            ExpandingString ignored;
            raviri.scheduler.task_info(ignored);  // the statistics start at their next step
        });
        board.run(11 * SECOND);
        board.in_loop([&] {
            ExpandingString str;
            raviri.scheduler.task_info(str);
            report = str.get_string();
        });
        std::vector<std::string> names;
        for (size_t at = report.find('\n') + 1; at < report.size();) {
            const size_t end = report.find('\n', at);
            const std::string line = report.substr(at, end - at);
            names.push_back(line.substr(0, line.find_last_not_of(' ', line.find(" MIN=")) + 1));
            at = end + 1;
        }
        EXPECT_EQ(names, expected);
        EXPECT_EQ(expected.front(), "update*");
        EXPECT_EQ(expected.back(), "update_arming");

        const uint32_t passes = raviri.scheduler.ticks32();
        board.run(3 * SECOND);
        EXPECT_NEAR(double(raviri.scheduler.ticks32() - passes), 1200.0, 3.0);
    }));
}

// A change of the internal-error mask is reported once, at critical severity.
TEST(VehicleStartup, AChangedInternalErrorMaskIsReportedOnce)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        board.gcs.clear();
        board.in_loop([] { NV::internalerror().error(NV_InternalError::error_t(0x4), __LINE__); });
        board.run(2 * SECOND);
        const std::vector<std::string> critical = texts_of(board.gcs, 2);
        EXPECT_EQ(std::count(critical.begin(), critical.end(), "Internal Errors 0x4"), 1);
        EXPECT_EQ(critical.size(), 1u);
    }));
}

// The host board's defaults file, embedded in this program as in raviri-sim, is in force
// on a new board: each value reads back. The firmware's own defaults stay underneath.
TEST(VehicleStartup, TheHostBoardsDefaultsAreInForce)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        FILE *file = fopen(HOST_BOARD_DEFAULTS, "r");
        ASSERT_NE(file, nullptr) << HOST_BOARD_DEFAULTS;
        char line[128];
        size_t values = 0;
        while (fgets(line, sizeof(line), file) != nullptr) {
            char name[17];
            float value;
            if (line[0] == '#' || sscanf(line, "%16s %f", name, &value) != 2) {
                continue;
            }
            mavlink_param_value_t read{};
            ASSERT_TRUE(board.read_param(name, read)) << name;
            EXPECT_FLOAT_EQ(read.param_value, value) << name;
            values++;
        }
        fclose(file);
        EXPECT_GE(values, 3u);
        EXPECT_EQ(raviri.g2.frame_class.get(), 1);
    }));
}

// A board at rest in a healthy world: its receiver reads healthy within a few seconds of
// being found, and the estimator starts using the GPS and, 20 s on, has never reported a
// glitch.
TEST(VehicleStartup, TheGpsIsHealthySoonAfterItIsFoundAndNoGlitchIsReported)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.peer_heartbeats = true;
        board.start();
        ASSERT_TRUE(board.run_until([] { return raviri.gps.status(0) != NV_GPS::NO_GPS; }, 40 * SECOND));
        const uint64_t found_us = board.now();
        ASSERT_TRUE(board.run_until(
            [] { return raviri.gps.status(0) >= NV_GPS::FIX_3D && raviri.gps.is_healthy(0); }, 30 * SECOND));
        EXPECT_LT(board.now() - found_us, 3 * SECOND);

        ASSERT_TRUE(board.run_until([&] { return !heard_starting(board.gcs, "EKF3 IMU0 is using GPS").empty(); },
                                    30 * SECOND))
            << all_heard(board.gcs);
        bool always_healthy = true;
        for (int tenth = 0; tenth < 200; tenth++) {
            board.run(100 * MS);
            always_healthy &= raviri.gps.is_healthy(0);
        }
        EXPECT_TRUE(always_healthy);
        const std::vector<std::string> texts = status_texts(board.gcs);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "GPS Glitch or Compass error"), 0) << all_heard(board.gcs);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Glitch cleared"), 0);
    }));
}

}  // namespace
