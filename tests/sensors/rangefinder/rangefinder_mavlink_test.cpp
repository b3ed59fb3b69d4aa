// MAVLink rangefinders on the vehicle: a companion computer on serial 1 sends
// DISTANCE_SENSOR for a down-facing and a forward-facing sensor; each instance takes the
// messages of its own orientation, with their quality and their limits, and reports no
// data 500 ms after the last.
#include <gtest/gtest.h>

#include "sensors/rangefinder/rangefinder.h"
#include "sensors/rangefinder/rangefinder_backend.h"
#include "tests/sensors/rangefinder/rangefinder_reading.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using rangefinder_test::reading;
using sim::board::testing::in_fresh_process;
using sim::board::testing::TempDir;
using Status = RangeFinder::Status;

// Orientation numbers of the MAVLink standard: 25 is pitched down, 0 straight ahead. FORWARD is
// also written to RNGFND2_ORIENT, so the parameter and the message field share one numbering.
constexpr uint8_t DOWN = 25;
constexpr uint8_t FORWARD = 0;

// Fields that are not set here stay zero through `d{}`. The type is infrared so that the test can
// tell a type taken from a message from the UNKNOWN reported before the first one.
mavlink_distance_sensor_t distance_sensor(uint8_t orientation, uint16_t cm, uint16_t min_cm, uint16_t max_cm,
                                          uint8_t quality = 0)
{
    mavlink_distance_sensor_t d{};
    d.current_distance = cm;
    d.min_distance = min_cm;
    d.max_distance = max_cm;
    d.orientation = orientation;
    d.type = MAV_DISTANCE_SENSOR_INFRARED;
    d.signal_quality = quality;
    return d;
}

TEST(RangefinderMavlink, ACompanionsDistanceSensorMessages)
{
    TempDir dir;
    // Two boots share one directory: the first stores the types and the orientation, the second
    // starts with them already in place and so creates both backends at start-up.
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"RNGFND1_TYPE", 10}, {"RNGFND2_TYPE", 10}, {"RNGFND2_ORIENT", FORWARD}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        RangeFinder &rf = *NV::rangefinder();
        // The pointers are dereferenced below, so a missing backend has to end the body here.
        ASSERT_NE(rf.get_backend(0), nullptr);
        ASSERT_NE(rf.get_backend(1), nullptr);
        EXPECT_EQ(rf.get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_UNKNOWN);
        // One message, then a little over two updates.
        auto send = [&](const mavlink_distance_sensor_t &d) {
            board.companion.send(board.now(), MAVLINK_MSG_ID_DISTANCE_SENSOR, d);
            board.run(120 * MS);
        };
        const NV_RangeFinder_Backend &down = *rf.get_backend(0);

        send(distance_sensor(DOWN, 250, 20, 400));
        EXPECT_EQ(reading(0).status, Status::GOOD);
        EXPECT_FLOAT_EQ(reading(0).distance_m, 2.5f);
        EXPECT_EQ(reading(0).quality, -1) << "quality 0 is unknown";
        EXPECT_EQ(down.get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_INFRARED);
        // The message's 400 cm replaces the parameter's 700 cm because it is the tighter limit.
        EXPECT_EQ(down.max_distance_cm(), 400);
        EXPECT_EQ(reading(1).status, Status::NO_DATA) << "the forward sensor heard nothing of its own";

        struct Row {
            const char *name;
            mavlink_distance_sensor_t message;
            Status status;
            int8_t quality;
            int16_t min_cm, max_cm;
        };
        // The expected limits are the tighter of message and parameter, here 20 and 700 cm: a
        // minimum of 50 beats 20, while a maximum of 900 yields to 700. A maximum of 0 counts as a
        // real limit as long as the minimum is set; with both 0 the parameters stand alone.
        // Quality 1 becomes 0, 55 stays 55, and 0 becomes -1.
        const Row rows[] = {
            {"quality 1 is the worst", distance_sensor(DOWN, 250, 20, 400, 1), Status::GOOD, 0, 20, 400},
            {"quality as it is", distance_sensor(DOWN, 250, 20, 400, 55), Status::GOOD, 55, 20, 400},
            {"beyond the message's maximum", distance_sensor(DOWN, 450, 20, 400), Status::OUT_OF_RANGE_HIGH, -1, 20,
             400},
            {"the message's minimum above MIN_CM", distance_sensor(DOWN, 40, 50, 400), Status::OUT_OF_RANGE_LOW, -1, 50,
             400},
            {"the parameter's maximum below the message's", distance_sensor(DOWN, 650, 20, 900), Status::GOOD, -1, 20,
             700},
            {"maximum 0 with a minimum: maximum 0", distance_sensor(DOWN, 100, 10, 0), Status::OUT_OF_RANGE_HIGH, -1, 20,
             0},
            {"no limits: the parameters'", distance_sensor(DOWN, 100, 0, 0), Status::GOOD, -1, 20, 700},
        };
        // The rows run in order on one board, so each message also has to replace the limits and
        // quality left by the row before. The last row leaves instance 0 at 100 cm, which the
        // check after the forward message relies on.
        for (const Row &row : rows) {
            send(row.message);
            EXPECT_EQ(reading(0).status, row.status) << row.name;
            EXPECT_EQ(reading(0).quality, row.quality) << row.name;
            EXPECT_EQ(down.min_distance_cm(), row.min_cm) << row.name;
            EXPECT_EQ(down.max_distance_cm(), row.max_cm) << row.name;
        }

        // The forward sensor's message is the forward instance's only.
        send(distance_sensor(FORWARD, 320, 20, 400));
        EXPECT_EQ(reading(1).status, Status::GOOD);
        EXPECT_FLOAT_EQ(reading(1).distance_m, 3.2f);
        // Still the 100 cm of the last row: a message for the other orientation leaves this
        // instance's distance alone.
        EXPECT_FLOAT_EQ(reading(0).distance_m, 1.0f);

        // Silent: no data 500 ms after the last message, distance 0, quality unknown.
        const uint64_t last_us = board.now();
        // The start time is taken before this call because `send` itself runs the board for 120
        // ms, which would otherwise be missing from the measured silence.
        send(distance_sensor(DOWN, 180, 20, 400, 70));
        // A known quality first, so that the -1 below can come only from the timeout.
        ASSERT_EQ(reading(0).quality, 70);
        ASSERT_TRUE(board.run_until([] { return reading(0).status == Status::NO_DATA; }, 2 * SECOND));
        EXPECT_GT(board.now() - last_us, 500 * MS);
        // The timeout shows at an update, and an update takes less than 60 ms (120 ms hold a
        // little over two), so 70 ms of slack covers one.
        EXPECT_LE(board.now() - last_us, 500 * MS + 70 * MS);
        EXPECT_FLOAT_EQ(reading(0).distance_m, 0.0f);
        EXPECT_EQ(reading(0).quality, -1);
    }));
}

}  // namespace
