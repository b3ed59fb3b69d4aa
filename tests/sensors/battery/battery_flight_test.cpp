// The battery monitors of the vehicle on the host board, against the world's
// pack: an analog monitor on the board's battery sense and a smart battery on I2C bus 1,
// configured over the link, logged on the SD card after a reboot, while the motors
// step the current.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/chibios/bus_tables.h"
#include "sim/board/world_board.h"
#include "sim/devices/i2c_register_port.h"
#include "sim/devices/smart_battery.h"
#include "sim/sdcard/sd_card.h"
#include "sim/world/world.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/sim/board/fresh_process.h"
#include "tests/vehicle/support/vehicle_board.h"

namespace {

using namespace vehicle_test;
using sim::board::testing::in_fresh_process;
using sim::devices::SmartBattery;

constexpr int MOTORS = 4;
constexpr uint16_t IDLE_US = 1000;
// Just below the thrust that lifts the quad off the ground.
constexpr uint16_t LOADED_US = 1600;
constexpr uint16_t GAUGE_SERIAL = 0x2A51;

// The world's pack at one instant of the board's clock.
struct Truth {
    uint64_t time_us;
    double volts;
    double amps;
    double consumed_mah;
    double open_circuit_volts;
};

const Truth &truth_at(const std::vector<Truth> &truth, uint64_t time_us)
{
    size_t best = 0;
    for (size_t i = 0; i < truth.size(); i++) {
        if (llabs(int64_t(truth[i].time_us) - int64_t(time_us)) < llabs(int64_t(truth[best].time_us) - int64_t(time_us))) {
            best = i;
        }
    }
    return truth[best];
}

class BatteryFlight : public card_board::FormattedCardTest {};

TEST_F(BatteryFlight, TheLogFollowsTheWorldsPackAfterAReboot)
{
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        board.start();
        board.set_params({{"BATT_MONITOR", 4}, {"BATT_CAPACITY", 10}, {"BATT2_MONITOR", 7}, {"BRD_ALT_CONFIG", 1},
                           {"LOG_DISARMED", 1}});
        // The test drives the motors' ESCs itself: the board leaves their outputs alone.
        board.set_params({{"SERVO1_FUNCTION", -1}, {"SERVO2_FUNCTION", -1}, {"SERVO3_FUNCTION", -1},
                           {"SERVO4_FUNCTION", -1}});
        board.run(3 * SECOND);  // the saves reach the flash
    }));
    EXPECT_TRUE(in_fresh_process([&] {
        VehicleBoard board(dir.path());
        const std::unique_ptr<sim::sdcard::SdCard> card = insert_card();
        sim::world::World &world = board.world;
        sim::board::WorldBoard &attached = *board.attached;
        SmartBattery gauge(SmartBattery::Kind::generic);
        gauge.set_feed(SmartBattery::world_feed());
        sim::devices::I2cRegisterPort port(gauge, ChibiOS::i2c_bus_table[1].controller, SmartBattery::kAddress);
        // The ground station is there from the start, to hear what the gauge tells.
        board.gcs.send(board.now(), MAVLINK_MSG_ID_HEARTBEAT, heartbeat(6));
        board.start();
        board.set_params({{"BATT_VOLT_MULT", 11}, {"BATT_AMP_PERVLT", 40}});
        const uint64_t configured_us = board.now();

        // The motors alternate between idle and a load every 2 s.
        std::vector<Truth> truth;
        std::vector<uint64_t> steps;
        for (int phase = 0; phase < 16; phase++) {
            const uint16_t us = phase % 2 == 0 ? LOADED_US : IDLE_US;
            for (int m = 0; m < MOTORS; m++) {
                attached.world_now().outputs().set_pulse_us(m, us);
            }
            steps.push_back(board.now());
            for (int t = 0; t < 20; t++) {
                board.run(100 * MS);
                const sim::world::Battery &pack = attached.world_now().battery();
                truth.push_back({board.now(), pack.voltage(), pack.current_a(), pack.consumed_mah(),
                                 pack.open_circuit_voltage()});
            }
        }
        EXPECT_FALSE(attached.world_now().crash().crashed());

        // The smart battery's identity, announced to the ground station.
        std::map<std::string, float> announced;
        for (const mavlink_param_value_t &v : board.gcs.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
            announced[param_name(v.param_id)] = v.param_value;
        }
        EXPECT_EQ(announced["BATT2_SERIAL_NUM"], float(GAUGE_SERIAL));
        EXPECT_EQ(announced["BATT2_CAPACITY"], 5000.0f);

        const logreader::Log log = logreader::parse(card_board::read_last_log(image));
        EXPECT_EQ(log.error, "");
        std::vector<const logreader::Record *> analog, smart, cells;
        for (const logreader::Record &r : log.records) {
            if (r.name == "BAT" && r["TimeUS"].u > configured_us + SECOND) {
                (r["Inst"].u == 0 ? analog : smart).push_back(&r);
            } else if (r.name == "BCL" && r["TimeUS"].u > configured_us + SECOND) {
                cells.push_back(&r);
            }
        }
        ASSERT_GT(analog.size(), 250u);
        ASSERT_GT(smart.size(), 250u);
        ASSERT_GT(cells.size(), 250u);

        // Voltage and current away from the steps; the charge used over the whole run.
        double worst_volts = 0, worst_amps = 0, peak_amps = 0;
        for (const logreader::Record *r : analog) {
            const uint64_t t = (*r)["TimeUS"].u;
            bool near_step = false;
            for (uint64_t s : steps) {
                near_step = near_step || (t >= s && t < s + 300 * MS);
            }
            if (near_step) {
                continue;
            }
            const Truth &w = truth_at(truth, t);
            worst_volts = fmax(worst_volts, fabs((*r)["Volt"].d - w.volts));
            worst_amps = fmax(worst_amps, fabs((*r)["Curr"].d - w.amps));
            peak_amps = fmax(peak_amps, w.amps);
            EXPECT_EQ((*r)["RemPct"].u, 255u) << "a capacity of 10 mAh is no capacity";
            EXPECT_EQ((*r)["H"].u, 1u);
        }
        EXPECT_LT(worst_volts, 0.02);
        EXPECT_LT(worst_amps, 0.1);
        EXPECT_GT(peak_amps, 9.0) << "the load steps the current";
        const logreader::Record &first = *analog.front();
        const logreader::Record &last = *analog.back();
        const double logged_mah = last["CurrTot"].d - first["CurrTot"].d;
        const double world_mah =
            truth_at(truth, last["TimeUS"].u).consumed_mah - truth_at(truth, first["TimeUS"].u).consumed_mah;
        EXPECT_NEAR(logged_mah, world_mah, 0.01 * world_mah);

        // The resistance estimate nears the pack's, the resting voltage its unloaded one.
        EXPECT_NEAR(last["Res"].d, world.battery().params().internal_resistance_ohm, 0.003);
        EXPECT_NEAR(last["VoltR"].d, truth_at(truth, last["TimeUS"].u).open_circuit_volts, 0.05);

        // The smart battery: each cell a quarter of the pack, the unknown cells 0.
        for (const logreader::Record *r : cells) {
            const double volts = (*r)["Volt"].d;
            for (int c = 1; c <= 12; c++) {
                const uint64_t mv_plus_one = (*r)["V" + std::to_string(c)].u;
                if (c <= 4) {
                    // The cells and the pack are read a moment apart.
                    EXPECT_NEAR(double(mv_plus_one - 1), volts * 250.0, 3.0) << "cell " << c;
                } else {
                    EXPECT_EQ(mv_plus_one, 0u) << "cell " << c;
                }
            }
        }
        const logreader::Record &smart_last = *smart.back();
        EXPECT_NEAR(smart_last["Volt"].d, truth_at(truth, smart_last["TimeUS"].u).volts, 0.05);
        EXPECT_EQ(smart_last["Temp"].i, 2495);
        const double remaining = 100.0 * (1.0 - truth_at(truth, smart_last["TimeUS"].u).consumed_mah / 5000.0);
        EXPECT_NEAR(double(smart_last["RemPct"].u), remaining, 1.0);
    }));
}

}  // namespace
