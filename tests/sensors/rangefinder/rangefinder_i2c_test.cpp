// The I2C rangefinder drivers on the host board's buses, each against its sensor model:
// detection over both buses, each sensor's set-up as its protocol wants it, readings in
// reach and beyond, and the faults of a chip: missing, a NACK in the middle of a
// transfer, stuck data and nothing in reach.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <optional>
#include <string>

#include <vector>

#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "sensors/rangefinder/rangefinder_backend.h"
#include "sim/devices/rangefinder/i2c_command_rangefinders.h"
#include "sim/devices/rangefinder/lidar_lite.h"
#include "sim/devices/rangefinder/lightware_sf20.h"
#include "sim/devices/rangefinder/vl53l0x.h"
#include "sim/devices/rangefinder/vl53l1x.h"
#include "tests/sensors/rangefinder/rangefinder_board.h"

namespace rangefinder_test {
namespace {

using sim::board::testing::in_fresh_process;
using sim::devices::LidarLite;
using sim::devices::LightwareSf20;
using sim::devices::MaxsonarI2cXl;
using sim::devices::TerarangerI2c;
using sim::devices::TfminiPlusI2c;
using sim::devices::Vl53l0x;
using sim::devices::Vl53l1x;

constexpr float MAXSONAR = 2;
constexpr float PULSEDLIGHT = 3;
constexpr float LIGHTWARE = 7;
constexpr float TERARANGER = 14;
constexpr float PULSEDLIGHT_V3 = 15;
constexpr float VL53_LONG = 16;
constexpr float PULSEDLIGHT_V3HP = 21;
constexpr float TFMINIPLUS = 25;
constexpr float VL53_SHORT = 28;

bool detected(const RangeFinder &rf)
{
    return rf.get_backend(0) != nullptr;
}

TEST(RangefinderI2c, TfminiPlusFoundOnTheSecondBusSetUpAndReadingTheWorld)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        TfminiPlusI2c &chip = board.add<TfminiPlusI2c>(bus(1));
        chip.set_range_source(TfminiPlusI2c::world_range(DOWN));
        board.hold_at(3.2);
        board.run({{"RNGFND1_TYPE", TFMINIPLUS}}, [&](RangeFinder &rf) {
            ASSERT_NE(rf.get_backend(0), nullptr);
            EXPECT_TRUE(console_has("TFMiniPlus: found fw version 2.0.3\n")) << console();
            // Version, cm, 250 Hz, output on, saved, trigger; each frame with its checksum.
            const std::vector<uint8_t> setup{0x01, 0x05, 0x03, 0x07, 0x11, 0x04};
            EXPECT_EQ(std::vector<uint8_t>(chip.commands().begin(), chip.commands().begin() + 6), setup);
            EXPECT_EQ(chip.bad_frames(), 0u);
            EXPECT_FALSE(chip.output_in_mm());
            EXPECT_EQ(chip.frame_rate(), 250);
            EXPECT_TRUE(chip.output_enabled());
            EXPECT_EQ(chip.saves(), 1u);
            EXPECT_EQ(rf.get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_LASER);

            updates(rf, 4);
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_NEAR(reading().distance_m, 3.2f, 0.011f);
            board.hold_at(5.55);
            updates(rf, 2);
            EXPECT_NEAR(reading().distance_m, 5.55f, 0.011f);
            // A frame every 20 ms: two or three an update.
            const size_t frames = chip.commands().size();
            updates(rf, 10);
            EXPECT_NEAR(double(chip.commands().size() - frames), 25.0, 1.0);

            // Too weak a signal at any distance: beyond the limit and the sensor's range.
            chip.set_strength(99);
            updates(rf, 2);
            EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_HIGH);
            EXPECT_FLOAT_EQ(reading().distance_m, 12.0f);
            // Closer than the sensor's 10 cm: 10 cm.
            chip.set_strength(1000);
            chip.set_range(0.05);
            updates(rf, 2);
            EXPECT_FLOAT_EQ(reading().distance_m, 0.10f);
            EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_LOW);
            // Nothing in reach.
            chip.set_range(INFINITY);
            updates(rf, 2);
            EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_HIGH);

            // Gone: no data once 200 ms passed without a sample, the distance kept.
            chip.set_range(2.5);
            updates(rf, 2);
            chip.set_on_bus(false);
            const uint32_t last_ms = reading().last_reading_ms;
            ASSERT_TRUE(updates_until(rf, [] { return reading().status == Status::NO_DATA; }, 1000));
            EXPECT_GT(NV_HAL::millis() - last_ms, 200u);
            EXPECT_LE(NV_HAL::millis() - last_ms, 200u + UPDATE_MS);
            EXPECT_FLOAT_EQ(reading().distance_m, 2.5f);
        });
    }));
}

// The probe: the firmware's version and each setting must come through; with retries 0 a
// NACK anywhere in a command fails it. Nothing found on either bus leaves the instance
// without a backend.
TEST(RangefinderI2c, TfminiPlusProbeNeedsFirmware203AndEveryCommand)
{
    struct Row {
        const char *name;
        TfminiPlusI2c::Version version;
        int32_t nack_write;  // -1: none
        uint32_t nack_byte;
        bool found;
        const char *console_text;
        const char *operator_text;
    };
    const Row rows[] = {
        {"2.0.2", {2, 0, 2}, -1, 0, false, nullptr, "3 TFMini: FW ver 2.0.2 (need>=2.0.3)"},
        {"2.0.3", {2, 0, 3}, -1, 0, true, "TFMiniPlus: found fw version 2.0.3\n", nullptr},
        {"3.0.0", {3, 0, 0}, -1, 0, true, "TFMiniPlus: found fw version 3.0.0\n", nullptr},
        {"NACK in the version request", {2, 0, 3}, 0, 2, false, nullptr, nullptr},
        {"NACK in the unit setting", {2, 0, 3}, 1, 3, false, "TFMiniPlus: Unable to set configuration register 5\n",
         nullptr},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            RangefinderBoard board;
            TfminiPlusI2c &chip = board.add<TfminiPlusI2c>(bus(0), TfminiPlusI2c::kAddress, row.version);
            if (row.nack_write >= 0) {
                chip.nack_write(uint32_t(row.nack_write), row.nack_byte);
            }
            board.run({{"RNGFND1_TYPE", TFMINIPLUS}}, [&](RangeFinder &rf) {
                EXPECT_EQ(detected(rf), row.found);
                EXPECT_EQ(prearm_text(rf), row.found ? "Rangefinder 1: Not Connected" : "Rangefinder 1: Not Detected");
                if (row.console_text != nullptr) {
                    EXPECT_TRUE(console_has(row.console_text)) << console();
                }
                EXPECT_EQ(texts(), row.operator_text == nullptr ? std::vector<std::string>{}
                                                                : std::vector<std::string>{row.operator_text});
            });
        })) << row.name;
    }
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        board.run({{"RNGFND1_TYPE", TFMINIPLUS}}, [](RangeFinder &rf) {
            EXPECT_FALSE(detected(rf));
            EXPECT_EQ(prearm_text(rf), "Rangefinder 1: Not Detected");
        });
    })) << "no chip";
}

// The sonar at its default address and at ADDR: a ping every 100 ms, the latest kept;
// nothing in reach is its 765 cm; silent, no data 300 ms after the last reading.
TEST(RangefinderI2c, MaxsonarPingsEvery100msAndTimesOut)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        MaxsonarI2cXl &chip = board.add<MaxsonarI2cXl>(bus(0));
        chip.set_range(3.45);
        board.run({{"RNGFND1_TYPE", MAXSONAR}}, [&](RangeFinder &rf) {
            ASSERT_TRUE(detected(rf));
            EXPECT_EQ(rf.get_backend(0)->get_mav_distance_sensor_type(), MAV_DISTANCE_SENSOR_ULTRASOUND);
            const uint32_t pings = chip.pings();
            updates(rf, 20);
            EXPECT_NEAR(double(chip.pings() - pings), 10.0, 1.0);
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_FLOAT_EQ(reading().distance_m, 3.45f);
            chip.set_range(INFINITY);
            updates(rf, 4);
            EXPECT_FLOAT_EQ(reading().distance_m, 7.65f);
            EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_HIGH);
            chip.set_on_bus(false);
            const uint32_t last_ms = reading().last_reading_ms;
            ASSERT_TRUE(updates_until(rf, [] { return reading().status == Status::NO_DATA; }, 1000));
            EXPECT_GT(NV_HAL::millis() - last_ms, 300u);
            EXPECT_LE(NV_HAL::millis() - last_ms, 300u + UPDATE_MS);
        });
    }));
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        board.add<MaxsonarI2cXl>(bus(1), uint8_t(0x71)).set_range(1.5);
        board.run({{"RNGFND1_TYPE", MAXSONAR}, {"RNGFND1_ADDR", 0x71}}, [&](RangeFinder &rf) {
            ASSERT_TRUE(detected(rf));
            updates(rf, 4);
            EXPECT_FLOAT_EQ(reading().distance_m, 1.5f);
        });
    })) << "at ADDR";
}

// Each variant as its type and hardware version make it: its settings (checked
// registers), and how it measures: started and collected by turns, started again at
// once (high performance), or free running after one start (second generation).
TEST(RangefinderI2c, PulsedLightVariants)
{
    struct Row {
        const char *name;
        float type;
        uint8_t hw, sw;
        const char *found;  // null: not detected
        std::vector<uint8_t> settings;  // 0x02, 0x04, 0x11 as left
        double starts_per_second;
    };
    const Row rows[] = {
        {"first generation", PULSEDLIGHT, 20, 1, "v2=0 v3hp=0\n", {0x1D, 0x08, 0x01}, 25},
        {"second generation by version", PULSEDLIGHT, 21, 1, "v2=1 v3hp=0\n", {0x1D, 0x21, 0xFF}, 0},
        {"second generation by type", PULSEDLIGHT_V3, 0, 0, "v2=1 v3hp=0\n", {0x1D, 0x21, 0xFF}, 0},
        {"high performance", PULSEDLIGHT_V3HP, 20, 1, "v2=0 v3hp=1\n", {0xFF, 0x08, 0x01}, 50},
        {"no hardware version", PULSEDLIGHT, 0, 1, nullptr, {}, 0},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            RangefinderBoard board;
            LidarLite &chip = board.add<LidarLite>(bus(0), row.hw, row.sw);
            chip.set_range(4.56);
            board.run({{"RNGFND1_TYPE", row.type}, {"RNGFND1_MAX_CM", 1000}}, [&](RangeFinder &rf) {
                ASSERT_EQ(detected(rf), row.found != nullptr);
                if (row.found == nullptr) {
                    EXPECT_TRUE(console_has("PulsedLightI2C: bad version 0x00 0x01\n")) << console();
                    return;
                }
                EXPECT_TRUE(console_has("Found LidarLite device=0x")) << console();
                EXPECT_TRUE(console_has(row.found)) << console();
                EXPECT_EQ(std::vector<uint8_t>({chip.reg(LidarLite::REG_SIG_COUNT_VAL), chip.reg(LidarLite::REG_ACQ_CONFIG),
                                                chip.reg(LidarLite::REG_OUTER_LOOP_COUNT)}),
                          row.settings);
                updates(rf, 2);
                const uint32_t starts = chip.commanded();
                const uint32_t acquisitions = chip.acquisitions();
                updates(rf, 20);
                EXPECT_NEAR(double(chip.commanded() - starts), row.starts_per_second, 1.0);
                EXPECT_GE(chip.acquisitions() - acquisitions, 25u);
                EXPECT_EQ(reading().status, Status::GOOD);
                EXPECT_FLOAT_EQ(reading().distance_m, 4.56f);
            });
        })) << row.name;
    }
}

// A raw value 150 cm from the previous one is dropped once: the next at the new distance
// is taken.
TEST(RangefinderI2c, PulsedLightDropsAJumpOnce)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        LidarLite &chip = board.add<LidarLite>(bus(0), 20, 1);
        chip.set_range(2.0);
        board.run({{"RNGFND1_TYPE", PULSEDLIGHT}}, [&](RangeFinder &rf) {
            ASSERT_TRUE(detected(rf));
            updates(rf, 4);
            ASSERT_FLOAT_EQ(reading().distance_m, 2.0f);
            chip.set_range(3.5);
            const uint32_t before = chip.acquisitions();
            for (int ms = 0; ms < 200 && reading().distance_m < 3.0f; ms++) {
                hal.scheduler->delay(1);
            }
            EXPECT_FLOAT_EQ(reading().distance_m, 3.5f);
            EXPECT_EQ(chip.acquisitions() - before, 2u) << "the first at 3.5 m was dropped";
        });
    }));
}

// A second-generation sensor that lost its settings (and with them its free run) has
// them written back one by one, every 11th call, and measures on its own again.
TEST(RangefinderI2c, PulsedLightSettingsRestoredAfterTheSensorLostThem)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        LidarLite &chip = board.add<LidarLite>(bus(0), 21, 1);
        chip.set_range(3.0);
        board.run({{"RNGFND1_TYPE", PULSEDLIGHT}}, [&](RangeFinder &rf) {
            ASSERT_TRUE(detected(rf));
            updates(rf, 2);
            const std::vector<uint8_t> settings{chip.reg(0x02), chip.reg(0x04), chip.reg(0x11)};
            chip.lose_settings();
            // Three registers, each found wrong on its check and right on the next.
            ASSERT_TRUE(updates_until(
                rf, [&] { return std::vector<uint8_t>{chip.reg(0x02), chip.reg(0x04), chip.reg(0x11)} == settings; },
                6 * 11 * 20 + 100));
            // Each register restored started a new acquisition; the last started the free run.
            const uint32_t commanded = chip.commanded();
            const uint32_t acquisitions = chip.acquisitions();
            chip.set_range(3.05);
            updates(rf, 4);
            EXPECT_EQ(chip.commanded(), commanded);
            EXPECT_GE(chip.acquisitions() - acquisitions, 19u) << "free running again";
            EXPECT_FLOAT_EQ(reading().distance_m, 3.05f);
        });
    }));
}

// After the sensor's 1.5 s start-up: the native text dialogue with its answers, or the
// legacy registers, or neither.
TEST(RangefinderI2c, LightWareNativeOrLegacyAfterTheBootWait)
{
    struct Row {
        const char *name;
        bool present;
        LightwareSf20::Protocol protocol;
        bool old_firmware;
        const char *found;
    };
    const Row rows[] = {
        {"native", true, LightwareSf20::Protocol::native, false, "Found SF20 native Lidar\n"},
        {"native without CT and SC", true, LightwareSf20::Protocol::native, true, "Found SF20 native Lidar\n"},
        {"legacy", true, LightwareSf20::Protocol::legacy, false, "Found SF20 legacy Lidar\n"},
        {"missing", false, LightwareSf20::Protocol::native, false, "SF20 not found\n"},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            RangefinderBoard board;
            LightwareSf20 *chip = nullptr;
            if (row.present) {
                chip = &board.add<LightwareSf20>(bus(1), uint8_t(0x66), row.protocol);
                chip->set_old_firmware(row.old_firmware);
                chip->set_range(12.34);
            }
            board.run({{"RNGFND1_TYPE", LIGHTWARE}, {"RNGFND1_ADDR", 0x66}, {"RNGFND1_MAX_CM", 2000}},
                      [&](RangeFinder &rf) {
                          EXPECT_GE(detection_ms(), 1500u);
                          EXPECT_TRUE(console_has(row.found)) << console();
                          ASSERT_EQ(detected(rf), row.present);
                          if (!row.present) {
                              return;
                          }
                          if (row.protocol == LightwareSf20::Protocol::native) {
                              EXPECT_TRUE(console_has("SF20 Lidar version 1.2.3\n")) << console();
                              std::map<std::string, std::string> settings{{"LB", "0.00"}, {"LC", "20"}, {"LF", "1"},
                                                                          {"LM", "7"},    {"LO", "0.00"}, {"SU", "1"}};
                              if (!row.old_firmware) {
                                  settings["CT"] = "0";
                                  settings["SC"] = "0";
                              }
                              EXPECT_EQ(chip->settings(), settings);
                              const uint32_t requests = chip->distance_requests();
                              updates(rf, 10);
                              EXPECT_NEAR(double(chip->distance_requests() - requests), 10.0, 1.0);
                          } else {
                              EXPECT_EQ(chip->legacy_setting(), 0x1400);
                              updates(rf, 2);
                          }
                          EXPECT_EQ(reading().status, Status::GOOD);
                          EXPECT_FLOAT_EQ(reading().distance_m, 12.34f);
                          chip->set_range(INFINITY);
                          updates(rf, 2);
                          EXPECT_EQ(reading().status, Status::OUT_OF_RANGE_HIGH);
                          EXPECT_FLOAT_EQ(reading().distance_m, 21.0f) << "MAX_CM + 100 cm";
                          chip->set_on_bus(false);
                          updates(rf, 2);
                          EXPECT_EQ(reading().status, Status::NO_DATA);
                      });
        })) << row.name;
    }
}

// The TeraRanger's identity, its CRC-checked answers and its codes: 0 too close, 1 and
// 0xFFFF beyond the maximum.
TEST(RangefinderI2c, TeraRangerCodesAndCrc)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        TerarangerI2c &chip = board.add<TerarangerI2c>(bus(0));
        chip.set_range(4.321);
        board.run({{"RNGFND1_TYPE", TERARANGER}, {"RNGFND1_ADDR", TerarangerI2c::kAddress}}, [&](RangeFinder &rf) {
            ASSERT_TRUE(detected(rf));
            updates(rf, 2);
            const uint32_t measurements = chip.measurements();
            updates(rf, 2);
            EXPECT_NEAR(double(chip.measurements() - measurements), 10.0, 1.0);
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_FLOAT_EQ(reading().distance_m, 4.321f);
            struct Code {
                const char *name;
                double range_m;
                bool unable;
                float distance_m;
                Status status;
            };
            const Code codes[] = {
                {"too close", 0.1, false, 0.0f, Status::OUT_OF_RANGE_LOW},
                {"unable", 2.0, true, 8.0f, Status::OUT_OF_RANGE_HIGH},
                {"no target", INFINITY, false, 8.0f, Status::OUT_OF_RANGE_HIGH},
            };
            for (const Code &code : codes) {
                chip.set_range(code.range_m);
                chip.set_unable(code.unable);
                updates(rf, 2);
                EXPECT_FLOAT_EQ(reading().distance_m, code.distance_m) << code.name;
                EXPECT_EQ(reading().status, code.status) << code.name;
            }
            chip.set_unable(false);
            chip.set_range(2.0);
            chip.corrupt_next(1000);
            ASSERT_TRUE(updates_until(rf, [] { return reading().status == Status::NO_DATA; }, 500))
                << "every answer dropped";
            chip.corrupt_next(0);
            updates(rf, 1);
            EXPECT_FLOAT_EQ(reading().distance_m, 2.0f);
        });
    }));
    // ADDR is required; another sensor at the address is not taken for one.
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        board.add<TerarangerI2c>(bus(0), uint8_t(0x10));
        board.add<TfminiPlusI2c>(bus(1), TerarangerI2c::kAddress);
        board.run({{"RNGFND1_TYPE", TERARANGER}, {"RNGFND2_TYPE", TERARANGER}, {"RNGFND2_ADDR", TerarangerI2c::kAddress}},
                  [&](RangeFinder &rf) {
                      EXPECT_EQ(prearm_text(rf), "Rangefinder 1: Not Detected");
                      EXPECT_EQ(rf.get_backend(1), nullptr);
                  });
    }));
}

// Identified, started in the maker's order and ranging; nothing in reach and a sensor
// whose data stuck give no samples, and a stuck one is started again.
TEST(RangefinderI2c, Vl53l0xStartsInOrderAndRanges)
{
    EXPECT_TRUE(in_fresh_process([] {
        RangefinderBoard board;
        Vl53l0x &chip = board.add<Vl53l0x>(bus(0));
        chip.set_range(1.234);
        board.run({{"RNGFND1_TYPE", VL53_LONG}, {"RNGFND1_ADDR", Vl53l0x::kAddress}}, [&](RangeFinder &rf) {
            ASSERT_TRUE(detected(rf));
            EXPECT_TRUE(console_has("Detected VL53L0X on bus 0x")) << console();
            EXPECT_TRUE(chip.errors().empty()) << chip.errors().front();
            EXPECT_TRUE(chip.ranging());
            updates(rf, 10);
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_FLOAT_EQ(reading().distance_m, 1.234f);
            // No target: the sensor's 8190 is no sample.
            chip.set_range(INFINITY);
            updates(rf, 1);
            EXPECT_EQ(reading().status, Status::NO_DATA);
            chip.set_range(0.8);
            updates(rf, 1);
            EXPECT_FLOAT_EQ(reading().distance_m, 0.8f);
            chip.set_stuck(true);
            const uint32_t starts = chip.continuous_starts();
            updates(rf, 10);
            EXPECT_EQ(reading().status, Status::NO_DATA);
            EXPECT_GE(chip.continuous_starts() - starts, 1u) << "started again";
            chip.set_stuck(false);
            updates(rf, 2);
            EXPECT_EQ(reading().status, Status::GOOD);
            EXPECT_TRUE(chip.errors().empty());
        });
    }));
}

// Identified after the VL53L0X probe found nothing; reset when at the default address,
// set up in the mode its type asks for, ranging every 50 ms; only range status 9 gives a
// sample, and the manual calibration is set after the first.
TEST(RangefinderI2c, Vl53l1xModesStatusesAndCalibration)
{
    struct Row {
        const char *name;
        float type;
        uint8_t address;
        bool long_mode;
        double reach_m;
    };
    const Row rows[] = {
        {"long at 0x29", VL53_LONG, 0x29, true, 3.9},
        {"short at 0x29", VL53_SHORT, 0x29, false, 1.25},
        {"long at 0x30", VL53_LONG, 0x30, true, 3.9},
    };
    for (const Row &row : rows) {
        EXPECT_TRUE(in_fresh_process([&] {
            RangefinderBoard board;
            Vl53l1x &chip = board.add<Vl53l1x>(bus(1), row.address);
            chip.set_range(row.reach_m);
            board.run({{"RNGFND1_TYPE", row.type}, {"RNGFND1_ADDR", row.address}}, [&](RangeFinder &rf) {
                ASSERT_TRUE(detected(rf));
                EXPECT_TRUE(console_has("Detected VL53L1X on bus 0x")) << console();
                EXPECT_EQ(chip.soft_resets(), row.address == Vl53l1x::kAddress ? 1u : 0u);
                EXPECT_TRUE(chip.errors().empty()) << chip.errors().front();
                EXPECT_EQ(chip.long_mode(), row.long_mode);
                EXPECT_EQ(chip.period_ms(), 50u);
                updates(rf, 4);
                EXPECT_EQ(reading().status, Status::GOOD);
                EXPECT_NEAR(reading().distance_m, float(row.reach_m), 0.0011f);
                EXPECT_TRUE(chip.manual_calibration_set());
                chip.force_range_status(7);
                ASSERT_TRUE(updates_until(rf, [] { return reading().status == Status::NO_DATA; }, 500));
                chip.force_range_status(std::nullopt);
                chip.set_range(row.reach_m + 0.2);
                ASSERT_TRUE(updates_until(rf, [] { return reading().status == Status::NO_DATA; }, 500))
                    << "out of reach";
                chip.set_range(0.5);
                updates(rf, 2);
                EXPECT_EQ(reading().status, Status::GOOD);
            });
        })) << row.name;
    }
}

}  // namespace
}  // namespace rangefinder_test
