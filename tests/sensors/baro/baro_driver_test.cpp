// The barometer drivers against the chip models on the host board's buses: the board's
// BMP280 and LPS22H, the MS56XX family at 0x77, what each finds and reads from the
// world, and the chips' faults.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <memory>
#include <string>

#include "board/chibios/bus_tables.h"
#include "board/chibios/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/i2c_device.h"
#include "platform/mcu/host/i2c_model.h"
#include "sensors/baro/baro_ms56xx.h"
#include "sim/board/board_sensors.h"
#include "sim/world/atmosphere.h"
#include "tests/sensors/baro/sensor_rig.h"

namespace {

using namespace sensor_rig;
using sim::devices::Bmp280;
using sim::devices::Lps22h;
using sim::devices::Ms56xx;

constexpr uint32_t BMP280_ID = 197138;   // SPI bus 2 device 2, type 3
constexpr uint32_t LPS2XH_ID = 655882;   // SPI bus 1 device 2, type 10
constexpr uint32_t MS5611_ID = 751369;   // I2C bus 1 at 0x77, type 11

// I2C bus 1 has its pins only under alternate pin configuration 1.
void use_alternate_pins()
{
    static const ChibiOS::GPIO::Links gpio_links{[](uint8_t) { return false; }, [] { return uint8_t(1); }};
    static_cast<ChibiOS::GPIO *>(hal.gpio)->set_links(gpio_links);
    hal.gpio->init();
}

// The board's chips, with the MS5611 reachable on I2C bus 1.
struct BoardChips {
    BoardChips() { sim::board::attach_board_sensors(chips); }
    sim::board::BoardSensors chips;
};

// The pressure the world's barometer `index` measures without noise, at the board.
double world_pressure(Rig &rig, int index)
{
    sim::world::World &w = rig.world();
    const sim::world::BaroParams &p = w.options().baros[size_t(index)];
    return sim::world::isa_air(w.options().home.alt_m - w.state().position_ned.z).pressure_pa + p.offset_pa;
}

// Every temperature conversion is followed by four pressure conversions.
bool one_temperature_per_four_pressures(const std::string &conversions)
{
    const size_t first = conversions.find('T');
    if (first == std::string::npos || conversions.size() < first + 20) {
        return false;
    }
    for (size_t i = first; i < conversions.size(); i++) {
        if (conversions[i] != ((i - first) % 5 == 0 ? 'T' : 'P')) {
            return false;
        }
    }
    return true;
}

TEST(BaroDrivers, TheBoardsChipsAreFoundAndReadTheWorld)
{
    in_board([](Rig &rig) {
        BoardChips board;
        baro.init();
        ASSERT_EQ(baro.num_instances(), 2);
        EXPECT_EQ(baro.get_bus_id(0), BMP280_ID);
        EXPECT_EQ(baro.get_bus_id(1), LPS2XH_ID);
        EXPECT_FLOAT_EQ(get_param("BARO1_DEVID"), float(BMP280_ID));
        EXPECT_FLOAT_EQ(get_param("BARO2_DEVID"), float(LPS2XH_ID));
        baro.calibrate(true);
        const uint32_t measured_before = board.chips.bmp280->measurements();
        const uint32_t converted_before = board.chips.lps22h->conversions();
        rig.run(4.0f);
        // The engine prints hexadecimal digits in capitals.
        EXPECT_NE(rig.console().find("LPS2XH whoami 0xB1\n"), std::string::npos);
        for (uint8_t i = 0; i < 2; i++) {
            EXPECT_TRUE(baro.healthy(i)) << int(i);
            EXPECT_NEAR(baro.get_pressure(i), world_pressure(rig, i), 3.0) << int(i);
            EXPECT_NEAR(baro.get_temperature(i), rig.world().board_temperature_c(), 0.2) << int(i);
            EXPECT_NEAR(baro.get_altitude(i), 0.0f, 0.3f) << int(i);
        }
        // The BMP280 measures 26 times a second in normal mode, with its configuration
        // written once: the driver's register checks read it (a check sent without the
        // read flag would be a write, and would stop the chip).
        EXPECT_NEAR(double(board.chips.bmp280->measurements() - measured_before), 4.0 * 1000.0 / 38.0, 3.0);
        EXPECT_EQ(board.chips.bmp280->writes(Bmp280::REG_CTRL_MEAS), 1u);
        EXPECT_EQ(board.chips.bmp280->mode(), Bmp280::MODE_NORMAL);
        // The LPS22H converts at 75 Hz, each conversion seen.
        EXPECT_DOUBLE_EQ(board.chips.lps22h->data_rate_hz(), 75.0);
        EXPECT_NEAR(double(board.chips.lps22h->conversions() - converted_before), 300.0, 3.0);

        // A brown-out puts the BMP280 to sleep: the check finds it and writes it back.
        board.chips.bmp280->set(Bmp280::REG_CTRL_MEAS, 0);
        rig.run(1.0f);
        EXPECT_EQ(board.chips.bmp280->mode(), Bmp280::MODE_NORMAL);
        EXPECT_EQ(board.chips.bmp280->writes(Bmp280::REG_CTRL_MEAS), 2u);
        EXPECT_TRUE(baro.all_healthy());
    });
}

// The external MS5611 of BARO_EXT_BUS beside the board's chips (taken for an MS5607 with
// BARO_OPTIONS bit 0), and the other variants probed on bus 0: found, with their ids,
// following the conversion cycle and reading the world.
TEST(BaroDrivers, TheMs56xxFamily)
{
    struct Case {
        const char *found;
        Ms56xx::Variant variant;
        NV_Baro_MS56XX::MS56XX_TYPE type;
        bool external;
        int16_t options;
        uint32_t bus_id;
        double pressure_tolerance;
    };
    const Case cases[] = {
        {"MS5611 found on bus 1 address 0x77\n", Ms56xx::Variant::ms5611, NV_Baro_MS56XX::BARO_MS5611, true, 0,
         MS5611_ID, 3.0},
        {"MS5607 found on bus 1 address 0x77\n", Ms56xx::Variant::ms5607, NV_Baro_MS56XX::BARO_MS5611, true, 1,
         0x117709, 3.0},
        {"MS5637 found on bus 0 address 0x77\n", Ms56xx::Variant::ms5637, NV_Baro_MS56XX::BARO_MS5637, false, 0,
         0x137701, 3.0},
        {"MS5837 found on bus 0 address 0x77\n", Ms56xx::Variant::ms5837, NV_Baro_MS56XX::BARO_MS5837, false, 0,
         0x127701, 12.0},
    };
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            set_param("BARO_OPTIONS", c.options);
            BoardChips board;
            board.chips.ms5611.reset();
            const uint8_t bus = c.external ? 1 : 0;
            auto chip = std::make_unique<Ms56xx>(c.variant, ChibiOS::i2c_bus_table[bus].controller,
                                                 sim::board::world_baro_feed(0));
            if (c.external) {
                use_alternate_pins();
                set_param("BARO_EXT_BUS", 1);
                baro.init();
            } else {
                baro.init();
                baro._add_backend(NV_Baro_MS56XX::probe(baro, hal.i2c->get_device(0, 0x77), c.type));
            }
            ASSERT_EQ(baro.num_instances(), 3) << c.found;
            EXPECT_EQ(baro.get_bus_id(2), c.bus_id) << c.found;
            const bool water = c.variant == Ms56xx::Variant::ms5837;
            EXPECT_EQ(baro.get_type(2), water ? NV_Baro::BARO_TYPE_WATER : NV_Baro::BARO_TYPE_AIR);
            baro.calibrate(true);
            rig.run(3.0f);
            EXPECT_NE(rig.console().find(c.found), std::string::npos) << c.found << rig.console();
            EXPECT_TRUE(baro.healthy(2)) << c.found;
            EXPECT_NEAR(baro.get_pressure(2), world_pressure(rig, 0), c.pressure_tolerance) << c.found;
            EXPECT_NEAR(baro.get_temperature(2), rig.world().board_temperature_c(), 0.1) << c.found;
            // In water a metre is 9,800 Pa.
            EXPECT_NEAR(baro.get_altitude(2), 0.0f, water ? 0.003f : 0.3f) << c.found;
            EXPECT_TRUE(one_temperature_per_four_pressures(chip->conversions())) << chip->conversions();
        });
    }
}

// Chips the probes refuse, and a BMP280 whose calibration gives no pressure.
TEST(BaroDrivers, ChipsThatAreNotTaken)
{
    struct Case {
        const char *name;
        std::function<void(sim::board::BoardSensors &)> fault;
        uint32_t first_id;
        bool ms5611_found;
        const char *console;
    };
    const Case cases[] = {
        {"a BMP280 of another id", [](sim::board::BoardSensors &s) { s.bmp280->set_chip_id(0x55); }, LPS2XH_ID, true,
         nullptr},
        {"an LPS2XH of another id", [](sim::board::BoardSensors &s) { s.lps22h->set_who_am_i(0xB2); }, BMP280_ID, true,
         "LPS2XH whoami 0xB2\n"},
        {"an MS5611 with a bad PROM CRC", [](sim::board::BoardSensors &s) { s.ms5611->corrupt_prom(3, 0x1234); },
         BMP280_ID, false, nullptr},
        {"an MS5611 that does not answer", [](sim::board::BoardSensors &s) { s.ms5611->nack_next(1000); }, BMP280_ID,
         false, nullptr},
        {"an MS5611 on a bus that times out",
         [](sim::board::BoardSensors &) {
             mcu::host::i2c_inject_timeouts(ChibiOS::i2c_bus_table[1].controller, 1000);
         },
         BMP280_ID, false, nullptr},
    };
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            use_alternate_pins();
            set_param("BARO_EXT_BUS", 1);
            BoardChips board;
            c.fault(board.chips);
            baro.init();
            EXPECT_EQ(baro.num_instances(), 2) << c.name;
            EXPECT_EQ(baro.get_bus_id(0), c.first_id) << c.name;
            rig.run(0.5f);
            EXPECT_EQ(rig.console().find("MS5611 found") != std::string::npos, c.ms5611_found) << c.name;
            if (c.console != nullptr) {
                EXPECT_NE(rig.console().find(c.console), std::string::npos) << c.name;
            }
        });
    }
    in_board([](Rig &rig) {
        BoardChips board;
        Bmp280::Calibration no_divisor = Bmp280::kExampleCalibration;
        no_divisor.word[3] = 0;  // P1
        board.chips.bmp280->set_calibration(no_divisor);
        baro.init();
        ASSERT_EQ(baro.num_instances(), 2);
        // The calibration takes the other sensor; the one without readings is left out.
        baro.calibrate(true);
        EXPECT_FALSE(rig.has_text("6 Barometer 1 calibration complete"));
        EXPECT_TRUE(rig.has_text("6 Barometer 2 calibration complete"));
        rig.run(1.0f);
        EXPECT_EQ(baro.get_pressure(0), 0.0f);
        EXPECT_FALSE(baro.healthy(0));
        EXPECT_EQ(baro.get_primary(), 1);
    });
}

// A chip whose readings freeze goes unhealthy after 2 s, one that stops after 500 ms.
TEST(BaroDrivers, FrozenAndStoppedChipsGoUnhealthy)
{
    struct Case {
        const char *name;
        uint8_t instance;
        std::function<void(sim::board::BoardSensors &)> fault;
        float healthy_for_s;
    };
    const Case cases[] = {
        {"BMP280 frozen", 0, [](sim::board::BoardSensors &s) { s.bmp280->set_frozen(true); }, 1.8f},
        {"LPS22H frozen", 1, [](sim::board::BoardSensors &s) { s.lps22h->set_frozen(true); }, 1.8f},
        {"MS5611 frozen", 2, [](sim::board::BoardSensors &s) { s.ms5611->set_frozen(true); }, 1.8f},
        {"LPS22H stalled", 1, [](sim::board::BoardSensors &s) { s.lps22h->set_stalled(true); }, 0.3f},
    };
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            use_alternate_pins();
            set_param("BARO_EXT_BUS", 1);
            BoardChips board;
            baro.init();
            baro.calibrate(true);
            rig.run(1.0f);
            ASSERT_TRUE(baro.all_healthy()) << c.name;
            c.fault(board.chips);
            rig.run(c.healthy_for_s);
            EXPECT_TRUE(baro.healthy(c.instance)) << c.name;
            rig.run(0.5f);
            EXPECT_FALSE(baro.healthy(c.instance)) << c.name;
        });
    }
}

// The MS5611 drops a reading of all ones and the one after it; a bad reading alone
// would have gone into the average. Missed transfers (NACKs, time-outs) repeat the
// conversion and lose nothing else.
TEST(BaroDrivers, Ms5611BadReadingsAndMissedTransfers)
{
    struct Case {
        const char *name;
        std::function<void(sim::board::BoardSensors &)> fault;
        bool spikes;
    };
    const Case cases[] = {
        {"all ones, then a bad reading", [](sim::board::BoardSensors &s) { s.ms5611->inject_results({0xFFFFFF, 0x400000}); },
         false},
        {"a zero, then a bad reading", [](sim::board::BoardSensors &s) { s.ms5611->inject_results({0, 0x400000}); },
         false},
        {"a bad reading alone", [](sim::board::BoardSensors &s) { s.ms5611->inject_results({0x400000}); }, true},
        {"NACKs", [](sim::board::BoardSensors &s) { s.ms5611->nack_next(20); }, false},
        {"time-outs",
         [](sim::board::BoardSensors &) { mcu::host::i2c_inject_timeouts(ChibiOS::i2c_bus_table[1].controller, 20); },
         false},
    };
    for (const Case &c : cases) {
        in_board([&](Rig &rig) {
            use_alternate_pins();
            set_param("BARO_EXT_BUS", 1);
            BoardChips board;
            board.chips.bmp280.reset();
            board.chips.lps22h.reset();
            baro.init();
            baro.calibrate(true);
            rig.run(1.0f);
            c.fault(board.chips);
            float worst = 0.0f;
            rig.run(2.0f, [&] { worst = fmaxf(worst, fabsf(baro.get_altitude(0))); });
            EXPECT_TRUE(baro.healthy(0)) << c.name;
            if (c.spikes) {
                EXPECT_GT(worst, 10.0f) << c.name;
            } else {
                EXPECT_LT(worst, 0.5f) << c.name;
            }
        });
    }
}

}  // namespace
