// Smart batteries on the host board's I2C buses: each maker's gauge model at 0x0B on
// the bus its backend expects, read by the SMBus backends, with the gauge's faults.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <memory>

#include "board/chibios/bus_tables.h"
#include "board/chibios/gpio.h"
#include "core/internal_error/internal_error.h"
#include "platform/mcu/host/i2c_model.h"
#include "sim/devices/i2c_register_port.h"
#include "sim/devices/smart_battery.h"
#include "tests/sensors/battery/battery_rig.h"

namespace {

using namespace battery_test;
using sim::devices::SmartBattery;
using Kind = SmartBattery::Kind;

// Cell commands count down from the top, one per cell: cell 2 is at 0x3E and cell 5 at 0x3B, so
// cell n is at 0x40 - n.
constexpr uint8_t CELL_2 = 0x3E;
constexpr uint8_t CELL_5 = 0x3B;
constexpr uint8_t VOLTAGE = 0x09;

// The rig speaks of buses by their index in the board's table, while the host models want the
// controller behind it. Every port and injected fault goes through this lookup so that both hit
// the same wires.
uint8_t controller_of(uint8_t bus)
{
    return ChibiOS::i2c_bus_table[bus].controller;
}

// I2C bus 1 has its pins only under alternate pin configuration 1.
void use_alternate_pins()
{
    // Static, so the links outlive this call. The second function answers 1, the alternate
    // configuration, and the GPIO driver is initialised again afterwards so that the pins are set
    // up under it.
    static const ChibiOS::GPIO::Links gpio_links{[](uint8_t) { return false; }, [] { return uint8_t(1); }};
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(gpio_links);
    hal.gpio->init();
}

// A gauge at 0x0B on `bus`, the monitor of `type` on instance 0 reading it.
struct SmartPack {
    // The order matters: the pins first, then the gauge on the bus, then the MONITOR type, and
    // last init(), which creates the backend from that type. Tests may still change the pack's
    // values afterwards, since the gauge is polled for as long as the board runs.
    SmartPack(Kind kind, int8_t type, uint8_t bus) : gauge(kind)
    {
        if (bus == 1) {
            use_alternate_pins();
        }
        // Built here and not in the initialiser list, because on bus 1 the pins have to be
        // switched before the gauge is attached.
        port = std::make_unique<sim::devices::I2cRegisterPort>(gauge, controller_of(bus), SmartBattery::kAddress);
        set_batt(0, "MONITOR", type);
        battery.init();
    }
    SmartBattery gauge;
    // Refers to `gauge`, so it is declared after it: members are destroyed in reverse order and
    // the port goes first.
    std::unique_ptr<sim::devices::I2cRegisterPort> port;
};

// Runs one table row per booted board. As each row gets its own process, no parameter, backend or
// pin setting of one maker reaches the next.
TEST(BattMonitorSMBus, EveryMakersGaugeIsReadOnItsBus)
{
    struct Case {
        const char *name;
        Kind kind;
        int8_t type;
        uint8_t bus;
        uint8_t version;              // the gauge's specification version
        std::vector<uint16_t> cells;  // as the gauge has them
        uint16_t pack_mv;             // what its 0x09 says
        float volts;                  // what the monitor makes of it
        std::vector<uint16_t> cells_seen;
        int32_t capacity;             // BATT_CAPACITY from the pack
        float celsius;
    };
    // A pack voltage of 9999 marks the gauges whose own total must be ignored: NeoDesign is
    // expected at 3700 + 3710 + 3720 + 3730 + 3740 = 18600 mV, and the 3-cell SUI at 12030 mV. The
    // 6-cell SUI is the opposite case: its cells add up to 16000 mV, yet 24.0 V is expected, as
    // its 0x09 says, and the two cells at 0 must not show up as 0.
    const Case cases[] = {
        {"generic with PEC", Kind::generic, 7, 1, 3, {3900, 3901, 3902, 3903}, 15606, 15.606f,
         {3900, 3901, 3902, 3903}, 5000, 24.95f},
        {"generic without PEC", Kind::generic, 7, 1, 1, {3900, 3901, 3902, 3903}, 15606, 15.606f,
         {3900, 3901, 3902, 3903}, 5000, 24.95f},
        {"Maxell", Kind::maxell, 16, 1, 3, {4000, 4000, 4000}, 12000, 12.0f, {4000, 4000, 4000}, 5000, 24.95f},
        {"Rotoye", Kind::rotoye, 19, 1, 3, {4100, 4100}, 8200, 8.2f, {4100, 4100}, 5000, 29.95f},
        {"NeoDesign", Kind::neodesign, 15, 0, 3, {3700, 3710, 3720, 3730, 3740}, 9999, 18.6f,
         {3700, 3710, 3720, 3730, 3740}, 5000, 24.95f},
        {"SUI 3-cell", Kind::sui3, 13, 0, 1, {4000, 4010, 4020}, 9999, 12.03f, {4000, 4010, 4020}, 5000, 24.95f},
        {"SUI 6-cell", Kind::sui6, 14, 0, 1, {4000, 4000, 4000, 4000, 0, 0}, 24000, 24.0f,
         {4000, 4000, 4000, 4000, 4000, 4000}, 5000, 24.95f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in_board([&](Rig &rig) {
            SmartPack pack(c.kind, c.type, c.bus);
            SmartBattery::Pack &p = pack.gauge.pack();
            pack.gauge.set_specification_version(c.version);
            p.cell_count = uint8_t(c.cells.size());
            std::copy(c.cells.begin(), c.cells.end(), p.cells_mv);
            p.voltage_mv = c.pack_mv;
            // The gauge counts discharge as negative; the monitor reports it as positive, so -8000
            // mA becomes 8 A.
            p.current_ma = -8000;
            p.full_charge_mah = 5000;
            p.remaining_mah = 4000;
            // A second temperature in tenths of a kelvin: 303.1 K - 273.15 = 29.95 °C. Only the
            // Rotoye row expects it; the others keep to the gauge's first temperature, 24.95 °C.
            p.temperature2_dk = 3031;
            ASSERT_TRUE(rig.run_until([] { return battery.healthy(0); }, 2.0f));
            // Healthy can come before the slower values are in, so one more second passes before
            // they are compared.
            rig.run(1.0f);
            EXPECT_NEAR(battery.voltage(0), c.volts, 1e-3f);
            float value = 0;
            ASSERT_TRUE(battery.current_amps(value, 0));
            EXPECT_FLOAT_EQ(value, 8.0f);
            EXPECT_EQ(battery.pack_capacity_mah(0), c.capacity);
            ASSERT_TRUE(battery.consumed_mah(value, 0));
            // Full charge less remaining: 5000 - 4000 = 1000 mAh. The 80 % further down is the
            // same pair, 4000 / 5000.
            EXPECT_FLOAT_EQ(value, 1000.0f);
            ASSERT_TRUE(battery.get_temperature(value, 0));
            EXPECT_NEAR(value, c.celsius, 1e-3f);
            ASSERT_TRUE(battery.has_cell_voltages(0));
            const NV_BattMonitor::Cells &cells = battery.get_cell_voltages(0);
            // Goes through all the monitor's cell slots, so a slot past the pack's last cell must
            // be marked unknown and not hold a stray value.
            for (size_t i = 0; i < NV_BattMonitor::MAX_CELLS; i++) {
                EXPECT_EQ(cells.cells[i], i < c.cells_seen.size() ? c.cells_seen[i] : NV_BattMonitor::CELL_UNKNOWN)
                    << "cell " << i + 1;
            }
            uint8_t pct;
            ASSERT_TRUE(battery.capacity_remaining_pct(pct, 0));
            EXPECT_EQ(pct, 80);
            EXPECT_FALSE(battery.reset_remaining_mask(1, 100)) << "the gauge keeps its own count";
        });
    }
}

TEST(BattMonitorSMBus, SerialNumberAndCapacityComeFromThePackAndAreAnnounced)
{
    in_board([](Rig &rig) {
        // Both values are saved before init() so that the test can tell them from the pack's.
        // Starting the backend must discard them, to 0 and -1, before the first reading arrives.
        set_batt(0, "CAPACITY", 3300, true);
        set_batt(0, "SERIAL_NUM", 77, true);
        SmartPack pack(Kind::generic, 7, 1);
        pack.gauge.pack().serial_number = 4321;
        pack.gauge.pack().cycle_count = 12;
        EXPECT_EQ(battery.pack_capacity_mah(0), 0) << "until the pack tells";
        EXPECT_EQ(test_board::get_param("BATT_SERIAL_NUM"), -1);
        rig.run(2.0f);
        EXPECT_EQ(test_board::get_param("BATT_SERIAL_NUM"), 4321);
        EXPECT_EQ(test_board::get_param("BATT_CAPACITY"), 5000);
        uint16_t cycles = 0;
        EXPECT_TRUE(battery.get_cycle_count(cycles, 0));
        EXPECT_EQ(cycles, 12);
        std::map<std::string, float> announced;
        for (const mavlink_param_value_t &v : rig.peer.all<mavlink_param_value_t>(MAVLINK_MSG_ID_PARAM_VALUE)) {
            // A MAVLink parameter name that fills its field has no terminating zero, hence the
            // bounded length.
            announced[std::string(v.param_id, strnlen(v.param_id, sizeof(v.param_id)))] = v.param_value;
        }
        EXPECT_EQ(announced["BATT_SERIAL_NUM"], 4321.0f);
        EXPECT_EQ(announced["BATT_CAPACITY"], 5000.0f);
        // The map keeps the last value per name, so repeated announcements count once; a third
        // parameter sent out would fail here.
        EXPECT_EQ(announced.size(), 2u);
    });
}

// The number of cells is not known at first, so the backend asks for more than the pack has and
// settles only after a healthy spell. The gauge's per-command counters show which cells are still
// asked for.
TEST(BattMonitorSMBus, AFourCellPackIsReadAsTwelveCellsForFifteenSecondsThenAsFour)
{
    in_board([](Rig &rig) {
        SmartPack pack(Kind::generic, 7, 1);
        rig.run(14.0f);
        // About ten reads a second, so 14 s give some 140; 130 leaves room for the start.
        EXPECT_GE(pack.gauge.command_reads(CELL_5), 130u);
        rig.run(2.0f);
        const uint32_t fifth = pack.gauge.command_reads(CELL_5);
        const uint32_t second = pack.gauge.command_reads(CELL_2);
        rig.run(3.0f);
        EXPECT_EQ(pack.gauge.command_reads(CELL_5), fifth) << "no longer after 15 s healthy";
        // Three seconds at 10 Hz are 30 reads, less one for where the window falls. It shows that
        // polling goes on for the cells that exist.
        EXPECT_GE(pack.gauge.command_reads(CELL_2) - second, 29u);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[4], NV_BattMonitor::CELL_UNKNOWN);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[3], 4200);
    });
}

// Waits until the gauge has answered `command` once more and the callback that read it
// has ended.
void after_next_read(SmartBattery &gauge, uint8_t command)
{
    // The gauge counts a command while the transfer is still under way, so the extra 30 ms let the
    // callback finish and store its result. Needs a monitor that is polling `command`, since the
    // loop ends only when the count moves.
    const uint32_t seen = gauge.command_reads(command);
    while (gauge.command_reads(command) == seen) {
        hal.scheduler->delay(1);
    }
    hal.scheduler->delay(30);
}

TEST(BattMonitorSMBus, AFailedPacketErrorCodeDropsThatReadingOnly)
{
    in_board([](Rig &rig) {
        SmartPack pack(Kind::generic, 7, 1);
        rig.run(1.0f);
        pack.gauge.pack().voltage_mv = 15000;
        // One bad code only, and it has to fall on the voltage read. The new 15.0 V differs from
        // the 16.8 V of four cells at 4200 mV, so a reading wrongly taken would show.
        pack.gauge.corrupt_next_pec(1);
        after_next_read(pack.gauge, VOLTAGE);
        // No rig.run() here: it would let further polls through. A single read() takes over just
        // what the callback has stored.
        battery.read();
        EXPECT_FLOAT_EQ(battery.voltage(0), 16.8f) << "the corrupted voltage is dropped";
        EXPECT_TRUE(battery.healthy(0));
        after_next_read(pack.gauge, VOLTAGE);
        battery.read();
        EXPECT_FLOAT_EQ(battery.voltage(0), 15.0f);
    });
}

TEST(BattMonitorSMBus, StaleReadingsAndCellsExpireAfterFiveSeconds)
{
    in_board([](Rig &rig) {
        SmartPack pack(Kind::generic, 7, 1);
        rig.run(1.0f);
        ASSERT_TRUE(battery.healthy(0));

        // Bus errors for a while: the last readings stand.
        mcu::host::i2c_inject_timeouts(controller_of(1), 5);
        // Together with the timeouts this spoils well under 5 s of polling, so health must not
        // flicker.
        pack.port->nack_next(20);
        rig.run(1.0f);
        EXPECT_TRUE(battery.healthy(0));

        // Silence: unhealthy once the voltage is 5 s old, until the pack answers again.
        pack.port->nack_next(1000000);
        // Brackets the 5 s limit: still healthy at 4.8 s, unhealthy by 5.3 s.
        rig.run(4.8f);
        EXPECT_TRUE(battery.healthy(0));
        rig.run(0.5f);
        EXPECT_FALSE(battery.healthy(0));
        EXPECT_EQ(battery.get_mavlink_charge_state(0), MAV_BATTERY_CHARGE_STATE_UNHEALTHY);
        // Cancels what is left of the million refusals, so the pack answers again.
        pack.port->nack_next(0);
        rig.run(0.5f);
        EXPECT_TRUE(battery.healthy(0));
        rig.run(0.5f);

        // Cells reading 0 or 0xFFFF keep their last value, then become unknown.
        pack.gauge.pack().cells_mv[1] = 0;
        pack.gauge.pack().cells_mv[2] = 0xFFFF;
        // Each cell ages by itself: at 4 s the last 4200 mV still stands, at 5.5 s it is gone,
        // while cell 1 beside them stays valid.
        rig.run(4.0f);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[1], 4200);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[2], 4200);
        rig.run(1.5f);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[1], NV_BattMonitor::CELL_UNKNOWN);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[2], NV_BattMonitor::CELL_UNKNOWN);
        EXPECT_EQ(battery.get_cell_voltages(0).cells[0], 4200);
    });
}

TEST(BattMonitorSMBus, AMissingPackStaysUnhealthy)
{
    in_board([](Rig &rig) {
        // Set up by hand because SmartPack would attach a gauge; here the bus works but nobody
        // answers at the address.
        set_batt(0, "MONITOR", 7);
        use_alternate_pins();
        battery.init();
        rig.run(10.0f);
        EXPECT_FALSE(battery.healthy(0));
        EXPECT_FALSE(battery.has_cell_voltages(0));
        char text[60];
        EXPECT_FALSE(battery.arming_checks(sizeof(text), text));
        EXPECT_STREQ(text, "Battery 1 unhealthy");
        EXPECT_EQ(test_board::get_param("BATT_SERIAL_NUM"), -1);
        EXPECT_EQ(test_board::get_param("BATT_CAPACITY"), 0);
    });
}

TEST(BattMonitorSMBus, ABlockOfLengthZeroOrBeyondTheBufferIsRefused)
{
    in_board([](Rig &rig) {
        SmartPack pack(Kind::sui6, 14, 0);
        rig.run(1.0f);
        ASSERT_TRUE(battery.healthy(0));
        for (int length : {0, 9, 33}) {
            SCOPED_TRACE(length);
            const uint16_t before = battery.get_cell_voltages(0).cells[0];
            pack.gauge.set_block_length_override(length);
            // A new value each round, 3000, 3009 and 3033 mV, so a refused block that got through
            // would differ from `before`, and the recovery below can only come from a fresh read.
            pack.gauge.pack().cells_mv[0] = uint16_t(3000 + length);
            rig.run(5.5f);
            EXPECT_FALSE(battery.healthy(0)) << "no cells for 5 s";
            EXPECT_EQ(battery.get_cell_voltages(0).cells[0], before);
            // Turns the override off, and the gauge sends its true block length again.
            pack.gauge.set_block_length_override(-1);
            rig.run(0.5f);
            EXPECT_TRUE(battery.healthy(0));
            EXPECT_EQ(battery.get_cell_voltages(0).cells[0], 3000 + length);
        }
    });
}

// An older firmware kept I2C_BUS in the instance's own group (old index 20).
TEST(BattMonitorSMBus, AnOldBusSettingIsTheBusOpenedAtOnce)
{
    // Outlives both boots: the first one stores the old record in this folder, the second starts
    // from it as a board does after an update.
    sim::board::testing::TempDir dir;
    in_board(
        [](Rig &) {
            set_batt(0, "MONITOR", 7, true);
            hal.scheduler->delay(100);
            const int8_t old_bus = 0;
            // 36 is the key of BATT in the rig's table. An index step inside the instance's group
            // is worth 64 in the group element, so 19 steps on from MONITOR, at index 1, give the
            // old index 20.
            test_board::store_old_record(36, group_element_of("BATT_MONITOR") + 19 * 64, nv_var_type::INT8, &old_bus);
            hal.scheduler->delay(2000);  // into the flash
        },
        600 * SECOND, dir.path());
    in_board(
        [](Rig &rig) {
            SmartBattery gauge(Kind::generic);
            // On bus 0, whereas this type is read on bus 1 in the other tests. Becoming healthy
            // therefore proves that the converted setting was already in use when the bus was
            // opened, without another reboot.
            sim::devices::I2cRegisterPort port(gauge, controller_of(0), SmartBattery::kAddress);
            battery.init();
            EXPECT_EQ(test_board::get_param("BATT_I2C_BUS"), 0);
            EXPECT_TRUE(rig.run_until([] { return battery.healthy(0); }, 2.0f));
        },
        600 * SECOND, dir.path());
}

// A chip at the battery's address that answers every read with noise.
class NoiseChip : public sim::devices::RegisterFile {
public:
    // An xorshift generator: the fixed seed makes the noise repeatable, and the state must not be
    // zero or it would stay zero.
    uint8_t bus_read_at(uint8_t, uint32_t) override
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        reads++;
        return uint8_t(state);
    }
    uint32_t state = 0x9E3779B9u;
    uint32_t reads = 0;
};

TEST(BattMonitorSMBus, GarbageFromTheBusLeavesEveryMonitorSane)
{
    in_board([](Rig &rig) {
        use_alternate_pins();
        NoiseChip noise[2];
        sim::devices::I2cRegisterPort bus0(noise[0], controller_of(0), SmartBattery::kAddress);
        sim::devices::I2cRegisterPort bus1(noise[1], controller_of(1), SmartBattery::kAddress);
        // The first three types read bus 1 and the last three bus 0, so three monitors share each
        // noisy chip. The cell check at the end relies on this order.
        const int8_t types[] = {7, 16, 19, 15, 13, 14};
        for (uint8_t i = 0; i < sizeof(types); i++) {
            set_batt(i, "MONITOR", types[i]);
        }
        battery.init();
        const uint32_t errors = NV::internalerror().count();
        rig.run(20.0f);
        // Guards against an empty pass: more than 200 bytes a second must really have been read
        // from each chip.
        EXPECT_GT(noise[0].reads, 4000u);
        EXPECT_GT(noise[1].reads, 4000u);
        EXPECT_EQ(NV::internalerror().count(), errors);
        for (uint8_t i = 0; i < sizeof(types); i++) {
            SCOPED_TRACE(int(types[i]));
            EXPECT_TRUE(isfinite(battery.voltage(i)));
            EXPECT_GE(battery.voltage(i), 0.0f);
            float value;
            ASSERT_TRUE(battery.current_amps(value, i));
            EXPECT_TRUE(isfinite(value));
            ASSERT_TRUE(battery.consumed_mah(value, i));
            EXPECT_GE(value, 0.0f);
            // Under noise a temperature may or may not be on offer; if it is, it must be a finite
            // number.
            if (battery.get_temperature(value, i)) {
                EXPECT_TRUE(isfinite(value));
            }
        }
        for (uint8_t i = 0; i < 3; i++) {
            for (uint16_t mv : battery.get_cell_voltages(i).cells) {
                EXPECT_NE(mv, 0) << "a cell of 0 mV is never taken";
            }
        }
        char text[60];
        // The verdict is left open, as noise may look healthy or not; the call only has to return.
        battery.arming_checks(sizeof(text), text);
    });
}

}  // namespace
