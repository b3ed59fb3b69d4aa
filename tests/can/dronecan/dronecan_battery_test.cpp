// Batteries and MPPT chargers on the DroneCAN bus as the vehicle's battery monitors:
// BatteryInfo and BatteryInfoAux in the monitor's state, BATTERY_STATUS and BAT records,
// binding by node and serial number, the health time-out, and an MPPT's output switched at boot,
// retried while unanswered, at arming and at disarming, with its fault bits.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "sensors/battery/battery_monitor.h"
#include "sim/can/dronecan_sensor_nodes.h"
#include "tests/core/filesystem/card_board.h"
#include "tests/core/logger/log_reader.h"
#include "tests/can/dronecan/dronecan_vehicle.h"

namespace {

using namespace dronecan_vehicle_test;
using sim::can::DroneCanBattery;
using sim::can::DroneCanMppt;

// Puts simulated battery and charger nodes on the vehicle's bus and checks what comes out at the
// far end: the monitor's getters, MAVLink messages, status texts and, in one test, the log on the
// card. Each test stores parameters in a temporary folder first and then boots a vehicle from that
// folder inside in_fresh_process. The battery nodes take their values from a callback, so a test
// steers them through what the callback returns and then lets the board run. The getters are read
// inside in_loop, between those runs. pack() supplies the common reading, and its energy figures
// give the expected charge and time.
DroneCanBattery::Reading pack(double voltage)
{
    DroneCanBattery::Reading r;
    r.voltage = voltage;
    r.current_a = 10;
    r.temperature_k = 308.15;
    r.remaining_wh = 50;
    r.full_charge_wh = 74;
    r.state_of_charge_pct = 80;
    r.state_of_health_pct = 90;
    r.cells = {3.75f, 3.75f, 3.75f, 3.875f};
    r.cycle_count = 42;
    r.nominal_voltage = 14.8;
    return r;
}

TEST(DroneCanBattery, BatteryInfoAndItsAuxiliaryFillTheMonitor)
{
    TempDir dir;
    // The log is read back out of the card image at the end, so a host without these tools skips
    // the test instead of failing it.
    if (!card_board::have_host_tools()) {
        GTEST_SKIP() << "mkfs.fat and mtools are needed";
    }
    store_params(dir.path(), node_params({{"BATT_MONITOR", 8}, {"LOG_DISARMED", 1}, {"SR0_EXTRA3", 2}}));
    store_params(dir.path(), {{"BATT_CURR_MULT", 2}});
    VehicleBoardOptions with_card;
    with_card.card = true;
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path(), with_card);
        DroneCanBattery::Reading reading = pack(15.2);
        // The lambda holds reading by reference, so a later change to it alters what the node
        // sends from then on. reading is declared first and therefore outlives the node.
        DroneCanBattery battery(v.bus, 40, unique_id(4), 0, [&](uint64_t) { return reading; });
        v.start();
        v.board.run(SECOND);
        v.board.in_loop([&] {
            NV_BattMonitor &mon = *NV::battery();
            EXPECT_TRUE(mon.healthy(0));
            EXPECT_NEAR(mon.voltage(0), 15.2, 0.01);
            float amps = 0, mah = 0, celsius = 0;
            ASSERT_TRUE(mon.current_amps(amps, 0));
            EXPECT_NEAR(amps, 20, 0.01) << "CURR_MULT 2";
            ASSERT_TRUE(mon.get_temperature(celsius, 0));
            // Between 256 and 512 a float16 moves in steps of 0.25, so 308.15 K travels as 308.25
            // K and arrives as 35.1 degrees; the tolerance has to cover that.
            EXPECT_NEAR(celsius, 35, 0.2) << "a float16 on the wire";
            uint8_t pct = 0;
            ASSERT_TRUE(mon.capacity_remaining_pct(pct, 0));
            EXPECT_EQ(pct, 80) << "the battery's own state of charge";
            uint16_t cycles = 0;
            ASSERT_TRUE(mon.get_cycle_count(cycles, 0));
            EXPECT_EQ(cycles, 42);
            ASSERT_TRUE(mon.has_cell_voltages(0));
            // Cells are held in millivolts, so 3.875 V reads 3875. The fourth cell differs from
            // the other three so that a shifted index would show.
            EXPECT_EQ(mon.get_cell_voltages(0).cells[3], 3875);
            ASSERT_TRUE(mon.consumed_mah(mah, 0));
            // Used charge is the missing energy over the nominal voltage, not over the measured
            // 15.2 V: 24 Wh / 14.8 V is about 1622 mAh.
            EXPECT_NEAR(mah, (74 - 50) / 14.8 * 1000, 1);
            uint32_t seconds = 0;
            ASSERT_TRUE(mon.time_remaining(seconds, 0));
            // 50 Wh / 14.8 V leaves about 3.38 Ah, which lasts some 608 s at the scaled 20 A. With
            // the unscaled 10 A the result would be twice as long.
            EXPECT_NEAR(seconds, 50 / 14.8 / 20 * 3600, 1);
            EXPECT_FALSE(mon.reset_remaining_mask(1, 50)) << "refused while the battery's charge is used";
        });
        EXPECT_NE(v.can_log().find("Registered BattMonitor Node 40 on Bus 0"), std::string::npos);
        // What the ground station is told.
        const auto status = v.board.gcs.all<mavlink_battery_status_t>(MAVLINK_MSG_ID_BATTERY_STATUS);
        ASSERT_FALSE(status.empty());
        EXPECT_EQ(status.back().id, 0);
        EXPECT_NEAR(status.back().temperature, 3500, 20) << "cdegC";
        // The cells, with the pack reading above their sum (75 mV) shared among them.
        EXPECT_NEAR(status.back().voltages[0], 3750, 25);
        EXPECT_NEAR(status.back().voltages[3], 3875, 25);
        // The cells add up to 15.125 V against a pack of 15.2 V, so each of the four gains about
        // 19 mV. Equal shares leave the 125 mV between the cells untouched, which is why this
        // check is exact while the two before it have a tolerance.
        EXPECT_EQ(status.back().voltages[3] - status.back().voltages[0], 125);
        EXPECT_EQ(status.back().current_battery, 2000) << "cA, CURR_MULT 2";
        EXPECT_NEAR(status.back().current_consumed, (74 - 50) / 14.8 * 1000, 2) << "mAh";
        EXPECT_EQ(status.back().battery_remaining, 80);
        EXPECT_NEAR(status.back().time_remaining, 50 / 14.8 / 20 * 3600, 2);

        // A temperature of 0 K is no reading: the last one stays.
        reading.temperature_k = 0;
        v.board.run(500 * MS);
        v.board.in_loop([&] {
            float celsius = 0;
            ASSERT_TRUE(NV::battery()->get_temperature(celsius, 0));
            EXPECT_NEAR(celsius, 35, 0.2);
        });

        // Silent for 5 s: unhealthy.
        battery.set_silent(true);
        // After 4.5 s of silence the monitor must still be healthy, and the next 0.8 s brings the
        // silence to 5.3 s. The two checks together pin the time-out between those values.
        v.board.run(4500 * MS);
        v.board.in_loop([&] { EXPECT_TRUE(NV::battery()->healthy(0)); });
        v.board.run(800 * MS);
        v.board.in_loop([&] { EXPECT_FALSE(NV::battery()->healthy(0)); });
    }));
    // The monitor's records in the log.
    const logreader::Log log = logreader::parse(card_board::read_last_log(dir.path() + "/sdcard.img"));
    ASSERT_EQ(log.error, "");
    // Records logged while the monitor was unhealthy, as at the end of the run, are left out of
    // the value checks. The pointers lead into log.records, so log must stay alive and unchanged
    // while they are used.
    std::vector<const logreader::Record *> healthy;
    for (const logreader::Record &r : log.records) {
        if (r.name == "BAT" && r["H"].u == 1) {
            healthy.push_back(&r);
        }
    }
    ASSERT_GT(healthy.size(), 10u);
    // One of the first second's, while the pack's temperature is fresh.
    const logreader::Record *bat = healthy[5];
    EXPECT_NEAR((*bat)["Volt"].d, 15.2, 0.02);
    EXPECT_NEAR((*bat)["Curr"].d, 20, 0.05);
    EXPECT_NEAR((*bat)["Temp"].i, 3500, 20) << "centidegrees";
    EXPECT_EQ((*bat)["RemPct"].u, 80u);
    EXPECT_EQ((*bat)["SH"].u, 90u);
}

TEST(DroneCanBattery, NodesBindInInstanceOrderAndAuxiliaryInformationBySerialNumber)
{
    TempDir dir;
    store_params(dir.path(), node_params({{"BATT_MONITOR", 8}, {"BATT2_MONITOR", 8}, {"BATT3_MONITOR", 8},
                                          {"BATT3_SERIAL_NUM", 7}, {"BATT3_OPTIONS", 128}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        v.start();
        // Node 42 speaks first and takes the first instance, node 41 the second.
        DroneCanBattery first(v.bus, 42, unique_id(6), 0, [](uint64_t) { return pack(16.0); });
        // Node 42 has the bus to itself for 200 ms and so is bound before node 41 exists. Without
        // this pause the order would depend on whose message arrived first.
        v.board.run(200 * MS);
        DroneCanBattery second(v.bus, 41, unique_id(7), 0, [](uint64_t) { return pack(12.0); });
        second.set_aux(false);
        // A pack whose BatteryInfo comes from one node and its cells from another: the
        // serial number joins them.
        DroneCanBattery info_only(v.bus, 43, unique_id(8), 7, [](uint64_t) { return pack(22.0); });
        info_only.set_aux(false);
        v.board.run(200 * MS);
        // The voltage of 0 differs from node 43's 22 V, so the later check on instance 2 also
        // shows that node 44 adds its cells without replacing the pack voltage.
        DroneCanBattery::Reading cells = pack(0);
        cells.cells = {3.5f, 3.5f, 3.5f, 3.5f, 3.5f, 3.625f};
        DroneCanBattery aux_only(v.bus, 44, unique_id(9), 7, [&](uint64_t) { return cells; });
        v.board.run(SECOND);
        v.board.in_loop([&] {
            NV_BattMonitor &mon = *NV::battery();
            EXPECT_NEAR(mon.voltage(0), 16.0, 0.01);
            EXPECT_NEAR(mon.voltage(1), 12.0, 0.01);
            EXPECT_NEAR(mon.voltage(2), 22.0, 0.02);
            EXPECT_FALSE(mon.has_cell_voltages(1));
            ASSERT_TRUE(mon.has_cell_voltages(2));
            // pack() has four cells, so a sixth one can come from node 44 alone.
            EXPECT_EQ(mon.get_cell_voltages(2).cells[5], 3625);
        });
        const std::string log = v.can_log();
        EXPECT_LT(log.find("Registered BattMonitor Node 42"), log.find("Registered BattMonitor Node 41"));
    }));
}

TEST(DroneCanBattery, AnMpptIsSwitchedAtBootRetriedUntilItAnswersAndAtArmingAndDisarming)
{
    TempDir dir;
    // Powered on at boot and at arming, off at disarming; the input side measured.
    store_params(dir.path(), node_params({{"BATT_MONITOR", 8}, {"BATT_OPTIONS", 32 | 8 | 4 | 2},
                                          {"BATT_CAPACITY", 2000}}));
    EXPECT_TRUE(in_fresh_process([&] {
        DroneCanVehicle v(dir.path());
        DroneCanMppt::Reading reading;
        reading.input_voltage = 24;
        reading.input_current = 2;
        reading.output_voltage = 12.5;
        reading.output_current = 3;
        reading.temperature_c = 40;
        reading.fault_flags = 0x01 | 0x04 | 0x08;  // over voltage, over current, over temperature
        DroneCanMppt mppt(v.bus, 45, unique_id(10), reading);
        // This has to come before start(): the command goes out at boot, and an answer to it would
        // leave nothing to retry.
        mppt.set_answers(false);
        v.start();
        v.board.run(1500 * MS);
        // The retry text begins with this one, yet the count stays at 1, so texts are compared
        // whole and retries are counted apart.
        EXPECT_EQ(v.count_texts("Battery 1: powering ON"), 1u);
        EXPECT_GE(v.count_texts("Battery 1: powering ON Retry"), 1u) << "unanswered for 1 s";
        EXPECT_GE(mppt.enable_requests(), 2u);
        mppt.set_answers(true);
        v.board.run(1500 * MS);
        EXPECT_TRUE(mppt.output_enabled());
        const size_t retries = v.count_texts("Battery 1: powering ON Retry");
        v.board.run(1500 * MS);
        EXPECT_EQ(v.count_texts("Battery 1: powering ON Retry"), retries) << "answered: no more retries";
        v.board.in_loop([&] {
            NV_BattMonitor &mon = *NV::battery();
            // The monitor reports the 24 V input side, not the 12.5 V output.
            EXPECT_NEAR(mon.voltage(0), 24, 0.01);
            uint8_t pct = 0;
            ASSERT_TRUE(mon.capacity_remaining_pct(pct, 0));
            // 2 A over the few seconds run so far is roughly 2.5 mAh out of a capacity of 2000, so
            // the estimate is still close to full.
            EXPECT_GE(pct, 90) << "integrated from 2 A, not a state of charge of the charger";
            // The charger's own bits are translated to MAVLink's battery faults: over voltage
            // becomes 64 (incompatible voltage), over current 8 and over temperature 16.
            EXPECT_EQ(mon.get_mavlink_fault_bitmask(0), 64u | 8u | 16u);
            float celsius = 0;
            ASSERT_TRUE(mon.get_temperature(celsius, 0));
            EXPECT_NEAR(celsius, 40, 0.1);
        });
        v.board.in_loop([&] { hal.util->set_soft_armed(false); });
        mppt.clear_heard();
        v.board.in_loop([&] { hal.util->set_soft_armed(true); });
        v.board.run(300 * MS);
        v.board.in_loop([&] { hal.util->set_soft_armed(false); });
        v.board.run(300 * MS);
        // These are totals for the whole run: one ON from boot and one from arming. The single OFF
        // belongs to the last disarming, so the set_soft_armed(false) ahead of the arming must not
        // have sent another.
        EXPECT_EQ(v.count_texts("Battery 1: powering ON"), 2u);
        EXPECT_EQ(v.count_texts("Battery 1: powering OFF"), 1u);
        EXPECT_FALSE(mppt.output_enabled());
    }));
}

}  // namespace
