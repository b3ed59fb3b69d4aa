// The GPS front end in the vehicle on the host board: detection on serial 3
// through the real serial port, a scripted receiver found there, and its fixes reaching
// a ground station on USB and the real-time clock.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "core/internal_error/internal_error.h"
#include "core/rtc/rtc.h"
#include "tests/sensors/gps/gps_board.h"
#include "tests/sensors/gps/gps_test_support.h"
#include "tests/sim/board/fresh_process.h"

namespace gps_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;

// The board with the scripted receiver's recogniser in place of the u-blox one.
struct ScriptedBoard : GpsBoard {
    explicit ScriptedBoard(const std::string &folder) : GpsBoard(folder)
    {
        raviri.gps.set_recogniser(&recogniser);
    }
    TestRecogniser recogniser;
};

// Where each detection text starts in what the board sent on serial 3.
std::vector<size_t> blob_starts(const std::vector<uint8_t> &sent)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + NV_GPS::DETECTION_BLOB_LEN <= sent.size(); i++) {
        if (memcmp(&sent[i], NV_GPS::detection_blob_230400, NV_GPS::DETECTION_BLOB_LEN) == 0) {
            starts.push_back(i);
        }
    }
    return starts;
}

TEST(GpsOnTheHostBoard, DetectionWindowsFindTheReceiverAndItsFixesReachTheGroundStation)
{
    TempDir dir;
    EXPECT_TRUE(in_fresh_process([&] {
        ScriptedBoard board(dir.path());
        board.run(1000 * MS);
        board.say_hello();
        // The windows begin when the loop runs, after the vehicle's start-up (the
        // barometers' calibration among it); seven have begun 7.5 s later.
        while (board.gps_line.sent().empty()) {
            board.run(10 * MS);
        }
        board.run(7500 * MS);

        // Every byte on serial 3 so far belongs to a detection text, one per 1.2 s
        // window, sent at the window's baud: the port's own 230400 first, then the table.
        const std::vector<uint8_t> &sent = board.gps_line.sent();
        const std::vector<uint64_t> &times = board.gps_line.sent_times();
        const std::vector<size_t> starts = blob_starts(sent);
        ASSERT_GE(starts.size(), 7u);
        EXPECT_EQ(sent.size(), starts.size() * NV_GPS::DETECTION_BLOB_LEN);
        const uint32_t bauds[] = {230400, 115200, 4800, 19200, 38400, 57600, 230400};
        for (size_t w = 0; w < 7; w++) {
            const size_t at = starts[w];
            ASSERT_EQ(at, w * NV_GPS::DETECTION_BLOB_LEN);
            // Ten bits a byte.
            const double byte_us = double(times[at + 45] - times[at]) / 45;
            EXPECT_NEAR(byte_us, 1e7 / bauds[w], 0.05 * 1e7 / bauds[w]) << "window " << w;
            if (w > 0) {
                const uint64_t gap = times[at] - times[starts[w - 1]];
                EXPECT_GT(gap, 1200 * MS) << w;
                EXPECT_LT(gap, 1240 * MS) << w;
            }
        }

        // The receiver answers in the 230400 window.
        board.run(3000 * MS, [&] {
            if (board.recogniser.backend[0] == nullptr) {
                board.gps_line.feed_at(board.now(), "$SCR\n");
            }
        });
        ASSERT_NE(board.recogniser.backend[0], nullptr);
        EXPECT_EQ(board.count_text("GPS 1: detected as scripted at 230400 baud"), 1u);

        // Fixes at 5 Hz; the ground station asks for the extended status stream.
        board.request_gps_raw(5);
        uint32_t itow = 300000;
        uint64_t next_fix = board.now();
        auto feed_fixes = [&] {
            if (board.now() >= next_fix) {
                next_fix += 200 * MS;
                itow += 200;
                board.gps_line.feed_at(board.now(), line({{"itow", itow}, {"week", 2300}, {"status", 3},
                                                          {"lat", 515000000}, {"lng", -1250000}, {"alt", 12345},
                                                          {"sats", 12}, {"hdop", 90}, {"vdop", 130}, {"vn", 3},
                                                          {"ve", 4}, {"hacc", 1.5}, {"vacc", 2.5}, {"sacc", 0.4},
                                                          {"und", 10.5}}));
            }
        };
        board.run(3000 * MS, feed_fixes);
        const auto raws = board.gcs.all<mavlink_gps_raw_int_t>(MAVLINK_MSG_ID_GPS_RAW_INT, VEHICLE_SYSID);
        ASSERT_GE(raws.size(), 5u);
        const mavlink_gps_raw_int_t &raw = raws.back();
        EXPECT_EQ(raw.fix_type, 3);
        EXPECT_EQ(raw.lat, 515000000);
        EXPECT_EQ(raw.lon, -1250000);
        EXPECT_EQ(raw.alt, 123450);
        EXPECT_EQ(raw.alt_ellipsoid, 123450 - 10500);
        EXPECT_EQ(raw.eph, 90);
        EXPECT_EQ(raw.epv, 130);
        EXPECT_EQ(raw.vel, 500);
        EXPECT_NEAR(raw.cog, 5313, 1);
        EXPECT_EQ(raw.satellites_visible, 12);
        EXPECT_EQ(raw.h_acc, 1500u);
        EXPECT_EQ(raw.v_acc, 2500u);
        EXPECT_EQ(raw.vel_acc, 400u);
        EXPECT_EQ(raw.yaw, 0) << "not configured for yaw";
        EXPECT_GT(raw.time_usec, 0u);
        EXPECT_LE(raw.time_usec, board.now());
        EXPECT_EQ(board.gcs.count(MAVLINK_MSG_ID_GPS2_RAW), 0u) << "GPS_TYPE2 is 0";

        // A 3D fix with a week set the clock.
        NV_RTC *rtc = NV_RTC::get_singleton();
        ASSERT_NE(rtc, nullptr);
        EXPECT_EQ(rtc->get_source(), NV_RTC::SOURCE_GPS);
        uint64_t utc_usec = 0;
        ASSERT_TRUE(rtc->get_utc_usec(utc_usec));
        const uint64_t fix_utc_ms = 315964782000ULL + 2300ULL * 604800000ULL + itow;
        EXPECT_NEAR(double(utc_usec / 1000), double(fix_utc_ms), 400);

        // With a second receiver configured, GPS2_RAW follows (it has no port: no GPS).
        raviri.gps._type[1].set(1);
        board.run(1000 * MS, feed_fixes);
        const auto raw2 = board.gcs.all<mavlink_gps2_raw_t>(MAVLINK_MSG_ID_GPS2_RAW, VEHICLE_SYSID);
        ASSERT_FALSE(raw2.empty());
        EXPECT_EQ(raw2.back().fix_type, 0);
        EXPECT_EQ(NV::internalerror().internal_errors, 0u);
    }));
}

}  // namespace
}  // namespace gps_test
