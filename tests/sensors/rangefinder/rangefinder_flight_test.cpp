// The rangefinder of the vehicle on the host board: a TFMini model on serial 1
// (set to the rangefinder protocol), or a TFMini-Plus on I2C bus 1, measures the world's
// height along its ray while the quad stands, climbs past the sensor's range and the
// sensor falls silent; the RFND records on the SD card follow the truth. An old
// TFMini-Plus is refused with a text to the ground station.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "sensors/rangefinder/rangefinder.h"
#include "sim/board/board_sensors.h"
#include "sim/board/world_board.h"
#include "sim/devices/rangefinder/i2c_command_rangefinders.h"
#include "sim/devices/rangefinder/streaming_rangefinders.h"
#include "sim/sdcard/sd_card.h"
#include "sim/world/world.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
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

// The truth over the time a record's reading was measured in: the reading is the mean of
// the samples of the 50 ms before it, each measured a little before it arrived.
struct Span {
    double lo_m, hi_m;
};
Span truth_before(const std::vector<Truth> &truth, uint64_t time_us)
{
    Span span{INFINITY, -INFINITY};
    for (const Truth &t : truth) {
        if (t.time_us + 60000 > time_us && t.time_us <= time_us) {
            span.lo_m = fmin(span.lo_m, t.range_m);
            span.hi_m = fmax(span.hi_m, t.range_m);
        }
    }
    return span;
}

// A sensor on the board for one flight: attached, and silenced on request.
class FlightSensor {
public:
    virtual ~FlightSensor() = default;
    virtual void silence() = 0;
};

class SerialTfmini : public FlightSensor {
public:
    SerialTfmini() : model(sim::devices::BenewakeModel::Kind::TFMini)
    {
        model.set_range_source(sim::devices::SerialRangefinder::world_range(MOUNT));
        mcu::host::uart_attach(SERIAL1_USART, &model);
    }
    void silence() override { model.set_silent(true); }

private:
    sim::devices::BenewakeModel model;
};

// On I2C bus 1, which has its pins in alternate configuration 1.
class I2cTfminiPlus : public FlightSensor {
public:
    I2cTfminiPlus() : model(sim::board::i2c_controller(1))
    {
        model.set_range_source(sim::devices::TfminiPlusI2c::world_range(MOUNT));
    }
    void silence() override { model.set_on_bus(false); }

private:
    sim::devices::TfminiPlusI2c model;
};

class RangefinderFlight : public card_board::FormattedCardTest {
protected:
    // Sets the sensor's parameters in a first boot; in a second the quad stands, climbs past
    // the sensor's 12 m, the sensor falls silent and TYPE goes to 0: the RFND records follow.
    template <typename Sensor>
    void fly(const std::map<std::string, float> &params);
};

template <typename Sensor>
void RangefinderFlight::fly(const std::map<std::string, float> &params)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params(params);
        board.set_params({{"RNGFND1_MAX_CM", 1200}, {"RNGFND1_POS_Z", 0.05f}, {"LOG_DISARMED", 1}});
        // The test drives the motors' ESCs itself: the board leaves their outputs alone.
        board.set_params({{"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1},
                          {"SERVO4_FUNCTION", -1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    struct Marks {
        uint64_t climb_us, silent_us, off_us, end_us;
    };
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        Sensor sensor;
        sim::sdcard::SdCard card(image, card_board::CARD_BLOCKS);
        ASSERT_TRUE(card.open());
        card.attach(3, mcu::line(mcu::PORT_C, 13));
        sim::board::WorldBoard &attached = *board.attached;
        // The sensor may have serial 1, the companion's port: only the ground station talks.
        board.peer_heartbeats = true;
        ASSERT_TRUE(board.run_until([] { return bool(raviri.ap.initialised); }, 30 * SECOND));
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
        sensor.silence();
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
        // How far a good reading lay outside the truth of its time.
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
            const Span expected = truth_before(truth, t);
            if (t < marks.climb_us || expected.lo_m > expected.hi_m) {
                continue;
            }
            if (expected.lo_m > 0.3 && expected.hi_m < 11.8) {
                EXPECT_EQ(stat, GOOD) << t << " at " << expected.lo_m;
                worst_good_cm = fmax(worst_good_cm, fmax(100 * expected.lo_m - cm, cm - 100 * expected.hi_m));
                good++;
            } else if (expected.lo_m > 12.2 && t < marks.silent_us) {
                // Beyond the sensor's 12 m: its own maximum, reported past MAX_CM.
                EXPECT_EQ(stat, OUT_OF_RANGE_HIGH) << t;
                EXPECT_EQ(cm, 1300) << t;
                beyond++;
            }
        }
        EXPECT_GT(landed, 15u);
        EXPECT_GT(good, 20u);
        EXPECT_LT(worst_good_cm, 1.5);
        EXPECT_GT(beyond, 3u);
        EXPECT_GT(silent, 2u);
        // TYPE 0 leaves the log.
        EXPECT_LT(last_time, marks.off_us + 200 * MS);
        EXPECT_GT(marks.end_us, marks.off_us + 800 * MS);
    }));
}

TEST_F(RangefinderFlight, RfndFollowsTheHeightAsTheQuadClimbs)
{
    fly<SerialTfmini>({{"SERIAL1_PROTOCOL", 9}, {"SERIAL1_BAUD", 115}, {"RNGFND1_TYPE", 20}});
}

TEST_F(RangefinderFlight, RfndFromATfminiPlusOnI2cBus1)
{
    fly<I2cTfminiPlus>({{"BRD_ALT_CONFIG", 1}, {"RNGFND1_TYPE", 25}});
}

// A TFMini-Plus with firmware older than 2.0.3 is refused, and the ground station told.
TEST_F(RangefinderFlight, TheGroundStationHearsOfAnOldTfminiPlus)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"BRD_ALT_CONFIG", 1}, {"RNGFND1_TYPE", 25}});
        board.run(3 * SECOND);
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        sim::devices::TfminiPlusI2c old(sim::board::i2c_controller(1), sim::devices::TfminiPlusI2c::kAddress, {2, 0, 2});
        board.peer_heartbeats = true;
        board.start();
        auto told = [&] {
            for (const mavlink_statustext_t &t : board.gcs.all<mavlink_statustext_t>(MAVLINK_MSG_ID_STATUSTEXT)) {
                if (std::string(t.text, strnlen(t.text, 50)) == "TFMini: FW ver 2.0.2 (need>=2.0.3)") {
                    return t.severity == MAV_SEVERITY_ERROR;
                }
            }
            return false;
        };
        EXPECT_TRUE(board.run_until(told, 2 * SECOND));
        EXPECT_EQ(NV::rangefinder()->get_backend(0), nullptr);
    }));
}

}  // namespace
