// The rangefinder of the stand-in vehicle on the host board: a TFMini model on serial 1
// (set to the rangefinder protocol) measures the world's height along its ray while the
// quad stands, climbs past the sensor's range and the sensor falls silent; the RFND
// records on the SD card follow the truth.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "sim/board/world_board.h"
#include "sim/devices/rangefinder/streaming_rangefinders.h"
#include "sim/sdcard/sd_card.h"
#include "sim/world/world.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/sim/raviri_sim/standin_board.h"

namespace {

using namespace standin_test;
using sim::board::testing::in_fresh_process;

constexpr int MOTORS = 4;
constexpr uint16_t CLIMB_US = 1750;
// 5 cm below the centre of mass, facing down: 10 cm above the ground when landed.
const sim::devices::RangefinderMount MOUNT{{0, 0, 0.05}, {0, 0, 1}};

enum Stat : uint64_t { NO_DATA = 1, OUT_OF_RANGE_LOW = 2, OUT_OF_RANGE_HIGH = 3, GOOD = 4 };

struct Truth {
    uint64_t time_us;
    double range_m;
};

// The truth at a record's time: the reading is the mean of the frames of the 50 ms
// before it.
double truth_before(const std::vector<Truth> &truth, uint64_t time_us)
{
    double sum = 0;
    int n = 0;
    for (const Truth &t : truth) {
        if (t.time_us + 50000 > time_us && t.time_us <= time_us) {
            sum += t.range_m;
            n++;
        }
    }
    return n == 0 ? double(NAN) : sum / n;
}

class RangefinderFlight : public card_board::FormattedCardTest {};

TEST_F(RangefinderFlight, RfndFollowsTheHeightAsTheQuadClimbs)
{
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        board.start();
        board.set_params({{"SERIAL1_PROTOCOL", 9}, {"SERIAL1_BAUD", 115}, {"RNGFND1_TYPE", 20},
                          {"RNGFND1_MAX_CM", 1200}, {"RNGFND1_POS_Z", 0.05f}, {"LOG_DISARMED", 1}});
        // The test drives the motors' ESCs itself: the board leaves their outputs alone.
        board.set_params({{"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1},
                          {"SERVO4_FUNCTION", -1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    struct Marks {
        uint64_t climb_us, silent_us, off_us, end_us;
    };
    EXPECT_TRUE(in_fresh_process([&] {
        StandinBoard board(dir.path());
        sim::devices::BenewakeModel tfmini(sim::devices::BenewakeModel::Kind::TFMini);
        tfmini.set_range_source(sim::devices::SerialRangefinder::world_range(MOUNT));
        mcu::host::uart_attach(SERIAL1_USART, &tfmini);
        sim::sdcard::SdCard card(image, card_board::CARD_BLOCKS);
        ASSERT_TRUE(card.open());
        card.attach(3, mcu::line(mcu::PORT_C, 13));
        sim::board::WorldBoard &attached = *board.attached;
        board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
        ASSERT_TRUE(board.run_until([&] { return !board.gcs.times(MAVLINK_MSG_ID_HEARTBEAT).empty(); }, 5 * SECOND));
        std::vector<Truth> truth;
        auto record = [&](uint64_t us) {
            for (uint64_t t = 0; t < us; t += 10 * MS) {
                board.run(10 * MS);
                truth.push_back({board.now(), attached.world_now().range_to_ground(MOUNT.position, MOUNT.direction)});
            }
        };
        record(2 * SECOND);
        Marks marks;
        marks.climb_us = board.now();
        for (int m = 0; m < MOTORS; m++) {
            attached.world_now().outputs().set_pulse_us(m, CLIMB_US);
        }
        ASSERT_TRUE(board.run_until(
            [&] {
                truth.push_back({board.now(), attached.world_now().range_to_ground(MOUNT.position, MOUNT.direction)});
                return truth.back().range_m > 14.0;
            },
            20 * SECOND));
        record(300 * MS);
        marks.silent_us = board.now();
        tfmini.set_silent(true);
        record(500 * MS);
        marks.off_us = board.now();
        board.set_params({{"RNGFND1_TYPE", 0}});
        record(1 * SECOND);
        marks.end_us = board.now();
        EXPECT_FALSE(attached.world_now().crash().crashed());
        // The log reaches the card in whole 512-byte blocks: the marks lie well before the
        // last one.
        board.run(3 * SECOND);

        const logreader::Log log = logreader::parse(card_board::read_last_log(image));
        ASSERT_EQ(log.error, "");
        std::vector<const logreader::Record *> rfnd;
        for (const logreader::Record &r : log.records) {
            if (r.name == "RFND") {
                rfnd.push_back(&r);
            }
        }
        ASSERT_GT(rfnd.size(), 100u);
        size_t landed = 0, good = 0, beyond = 0, silent = 0;
        double worst_good_cm = 0;
        uint64_t last_time = 0;
        for (const logreader::Record *r : rfnd) {
            const uint64_t t = (*r)["TimeUS"].u;
            const uint64_t stat = (*r)["Stat"].u;
            const double cm = double((*r)["Dist"].u);
            EXPECT_EQ((*r)["Instance"].u, 0u);
            EXPECT_EQ((*r)["Orient"].u, 25u);
            EXPECT_EQ((*r)["Quality"].i, -1);
            last_time = t;
            if (t < marks.climb_us && t > marks.climb_us - SECOND) {
                // On the ground, 10 cm up: under MIN_CM.
                EXPECT_EQ(stat, OUT_OF_RANGE_LOW) << t;
                EXPECT_NEAR(cm, 10, 1) << t;
                landed++;
                continue;
            }
            if (t > marks.silent_us + 300 * MS) {
                // Silent: no data once 200 ms passed, the last distance kept.
                EXPECT_EQ(stat, NO_DATA) << t;
                EXPECT_EQ(cm, 1300) << t;
                silent++;
                continue;
            }
            const double expected_m = truth_before(truth, t);
            if (t < marks.climb_us || isnan(expected_m)) {
                continue;
            }
            if (expected_m > 0.3 && expected_m < 11.8) {
                EXPECT_EQ(stat, GOOD) << t << " at " << expected_m;
                worst_good_cm = fmax(worst_good_cm, fabs(cm - 100 * expected_m));
                good++;
            } else if (expected_m > 12.2 && t < marks.silent_us) {
                // Beyond the TFMini's 12 m: its own maximum, reported past MAX_CM.
                EXPECT_EQ(stat, OUT_OF_RANGE_HIGH) << t;
                EXPECT_EQ(cm, 1300) << t;
                beyond++;
            }
        }
        EXPECT_GT(landed, 15u);
        EXPECT_GT(good, 20u);
        EXPECT_LT(worst_good_cm, 2.0);
        EXPECT_GT(beyond, 3u);
        EXPECT_GT(silent, 2u);
        // TYPE 0 leaves the log.
        EXPECT_LT(last_time, marks.off_us + 200 * MS);
        EXPECT_GT(marks.end_us, marks.off_us + 800 * MS);
    }));
}

}  // namespace
