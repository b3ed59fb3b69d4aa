// The IMU drivers on the host board against the board's chip models, which sample the
// world: detection, what the sensors measure, the Invensensev3 variants and their
// sampling rates, the faults each driver must survive, and the calibrations through the
// chips.
#include <gtest/gtest.h>

#include <string>

#include "board/hal/hal.h"
#include "board/hwdef.h"
#include "board/hal/scheduler.h"
#include "platform/mcu/host/spi_model.h"
#include "sim/board/board_sensors.h"
#include "tests/sensors/inertial_sensor/ins_rig.h"

namespace {

using namespace ins_test;
using sim::board::testing::in_fresh_process;
using sim::devices::Bmi270;
using sim::devices::Invensensev3;
using Variant = sim::devices::Invensensev3::Variant;

constexpr uint32_t BMI270_ID = 3670282;   // SPI1 device 1, type 0x38
constexpr uint32_t ICM42688_ID = 3408146;  // SPI2 device 1, type 0x34

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

Vector3f to_float(const sim::world::Vec3 &v)
{
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

// The board's chips found and started by the front end at 400 Hz, without the start-up
// gyro calibration unless asked for; `before_init` runs after the parameters are set.
void start_front_end(const std::function<void()> &before_init = {}, bool gyro_calibration = false)
{
    if (!gyro_calibration) {
        set_param("INS_GYR_CAL", 0);
    }
    if (before_init) {
        before_init();
    }
    ins.init(400);
}

// Both IMUs healthy and their published rates (accelerations) those of the world's IMU
// within the noise left after the 20 Hz filters. The filters lag a changing signal: a
// turning vehicle is checked on its rates, a still one on its accelerations.
enum class Check { rates, accels, both };
void expect_follows_truth(Rig &rig, Check check, const char *what)
{
    sim::world::World &world = rig.world_now();
    ASSERT_EQ(ins.get_gyro_count(), 2) << what;
    for (uint8_t i = 0; i < 2; i++) {
        const sim::world::ImuSample truth = world.imu_truth(i);
        EXPECT_TRUE(ins.get_gyro_health(i) && ins.get_accel_health(i)) << what << " imu " << int(i);
        if (check != Check::accels) {
            EXPECT_LT((ins.get_gyro(i) - to_float(truth.gyro)).length(), 0.005f) << what << " imu " << int(i);
        }
        if (check != Check::rates) {
            EXPECT_LT((ins.get_accel(i) - to_float(truth.accel)).length(), 0.06f) << what << " imu " << int(i);
        }
    }
}

TEST(ImuDrivers, TheBoardsTwoImusMeasureTheWorldAtRestAndTurning)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(quiet_world(), false, Chips::board);
        rig.on_setup = [] { start_front_end(); };
        ASSERT_TRUE(rig.run_for(2 * SECOND));
        EXPECT_TRUE(contains(rig.console(), "BMI270 initialized after 0 retries\n")) << rig.console();
        EXPECT_EQ(get_param("INS_GYR_ID"), float(BMI270_ID));
        EXPECT_EQ(get_param("INS_ACC_ID"), float(BMI270_ID));
        EXPECT_EQ(get_param("INS_GYR2_ID"), float(ICM42688_ID));
        EXPECT_EQ(get_param("INS_ACC2_ID"), float(ICM42688_ID));
        // The first estimate counts the samples queued before the first read.
        EXPECT_NEAR(ins.get_gyro_rate_hz(0), 1600.0f, 16.0f);
        EXPECT_NEAR(ins.get_gyro_rate_hz(1), 1000.0f, 10.0f);
        expect_follows_truth(rig, Check::both, "at rest");

        const sim::world::Quat tilted = sim::world::Quat::from_euler(0.4, -0.7, 1.0);
        rig.world_now().hold(tilted);
        ASSERT_TRUE(rig.run_for(SECOND / 2));
        expect_follows_truth(rig, Check::both, "tilted");
        rig.world_now().hold(tilted, {0.6, -0.4, 1.5});
        ASSERT_TRUE(rig.run_for(SECOND / 2));
        expect_follows_truth(rig, Check::rates, "turning");
        EXPECT_TRUE(rig.texts().empty());
    }));
}

}  // namespace

namespace detection {

struct Case {
    const char *name;
    std::function<void(sim::board::BoardSensors &)> change;
    const char *console_has;    // nullptr: nothing asked
    const char *console_lacks;  // nullptr: nothing asked
    uint8_t imus;
    uint32_t first_id;
    uint32_t bmi270_resets;  // soft resets of the BMI270, when there is one
};

const Case cases[] = {
    {"no BMI270", [](sim::board::BoardSensors &s) { s.bmi270.reset(); }, nullptr, "BMI270", 1, ICM42688_ID, 0},
    // Silent: a chip of another kind may answer there.
    {"another chip where the BMI270 is", [](sim::board::BoardSensors &s) { s.bmi270->set_chip_id(0x25); }, nullptr,
     "BMI270", 1, ICM42688_ID, 5},
    {"a BMI270 that never initialises", [](sim::board::BoardSensors &s) { s.bmi270->set_init_fails(true); },
     "BMI270: failed to init\n", "initialized", 1, ICM42688_ID, 5},
    {"no ICM-42688", [](sim::board::BoardSensors &s) { s.icm42688.reset(); }, "BMI270 initialized after 0 retries\n",
     nullptr, 1, BMI270_ID, 1},
    {"another chip where the ICM-42688 is", [](sim::board::BoardSensors &s) { s.icm42688->set_whoami(0x12); },
     "BMI270 initialized after 0 retries\n", nullptr, 1, BMI270_ID, 1},
    {"no IMU at all",
     [](sim::board::BoardSensors &s) {
         s.bmi270.reset();
         s.icm42688.reset();
     },
     "INS: unable to initialise driver\nConfig Error: INS: unable to initialise driver\n", nullptr, 0, 0, 0},
};

}  // namespace detection

// A missing or wrong chip leaves the other IMU as the only one; none at all is the
// board configuration's error loop.
TEST(ImuDrivers, DetectionTakesTheChipsThatAnswer)
{
    for (const detection::Case &c : detection::cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig(quiet_world(), false, Chips::board);
            c.change(rig.chips());
            rig.on_setup = [] { start_front_end(); };
            // The error loop prints every 5 s.
            ASSERT_TRUE(rig.run_for(c.imus == 0 ? 6 * SECOND : SECOND));
            if (c.console_has != nullptr) {
                EXPECT_TRUE(contains(rig.console(), c.console_has)) << c.name << "\n" << rig.console();
            }
            if (c.console_lacks != nullptr) {
                EXPECT_FALSE(contains(rig.console(), c.console_lacks)) << c.name << "\n" << rig.console();
            }
            if (rig.chips().bmi270) {
                EXPECT_EQ(rig.chips().bmi270->soft_resets(), c.bmi270_resets) << c.name;
            }
            EXPECT_EQ(ins.get_gyro_count(), c.imus) << c.name;
            EXPECT_EQ(ins.get_accel_count(), c.imus) << c.name;
            if (c.imus == 1) {
                EXPECT_EQ(get_param("INS_GYR_ID"), float(c.first_id)) << c.name;
                EXPECT_EQ(get_param("INS_GYR2_ID"), 0.0f) << c.name;
                const sim::world::ImuSample truth = rig.world_now().imu_truth(0);
                EXPECT_TRUE(ins.get_gyro_health(0) && ins.get_accel_health(0)) << c.name;
                EXPECT_LT((ins.get_accel(0) - to_float(truth.accel)).length(), 0.06f) << c.name;
            }
        })) << c.name;
    }
}

namespace variants {

struct Case {
    Variant variant;
    uint8_t devtype;
    uint16_t rate_hz;
    const char *banner;  // nullptr: none
};

const Case cases[] = {
    {Variant::icm40609, 0x33, 1000, nullptr}, {Variant::icm42688, 0x34, 1000, nullptr},
    {Variant::icm42605, 0x35, 1000, nullptr}, {Variant::icm40605, 0x36, 1000, nullptr},
    {Variant::iim42652, 0x37, 1000, nullptr}, {Variant::icm42670, 0x3A, 1600, nullptr},
    {Variant::icm45686, 0x3B, 3200, "IMU1: fast sampling enabled 3.2kHz"},
};

}  // namespace variants

// Every variant of the family in the ICM-42688's place: found by its identity, read at
// its rate in its own scales (the 32 g and 4000 deg/s ones too), with its temperature.
TEST(ImuDrivers, EveryInvensensev3VariantIsFoundAndMeasures)
{
    for (const variants::Case &c : variants::cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig(quiet_world(), false, Chips::board);
            rig.chips().icm42688 = std::make_unique<Invensensev3>(c.variant, 2, hwdef::LINE_ICM42688_CS,
                                                                  sim::board::world_imu_feed(1));
            rig.on_setup = [] { start_front_end(); };
            ASSERT_TRUE(rig.run_for(2 * SECOND));
            const Invensensev3 &chip = *rig.chips().icm42688;
            EXPECT_EQ(uint32_t(get_param("INS_GYR2_ID")), (ICM42688_ID & 0xFFFF) | uint32_t(c.devtype) << 16);
            EXPECT_EQ(chip.packet_rate_hz(), double(c.rate_hz));
            EXPECT_NEAR(ins.get_gyro_rate_hz(1), float(c.rate_hz), 0.01f * float(c.rate_hz));
            expect_follows_truth(rig, Check::both, "at rest");
            EXPECT_NEAR(ins.get_temperature(1), float(rig.world().board_temperature_c()), 0.6f);
            char banner[50] = "";
            EXPECT_EQ(ins.get_output_banner(1, banner, sizeof(banner)), c.banner != nullptr);
            if (c.banner != nullptr) {
                EXPECT_STREQ(banner, c.banner);
            }
            if (c.variant == Variant::icm42670) {
                EXPECT_EQ(chip.bank_register(0, 0x01), 0x03) << "accel and gyro into the FIFO";
                EXPECT_EQ(chip.bank_register(0, 0x06), 0x40);
            }
            if (c.variant == Variant::icm45686) {
                EXPECT_EQ(chip.indirect_register(0xA258) & 0x01, 0x01);
                EXPECT_EQ(chip.indirect_register(0xA4A6), 0x40);
                EXPECT_EQ(chip.indirect_register(0xA57B), 0x02);
            }
            EXPECT_EQ(ins.get_gyro_error_count(1), 0u);
        })) << int(c.variant);
    }
}

namespace fast_sampling {

// The gyro anti-alias settings in bank 1 (0x0C-0x0E) and the accel's in bank 2
// (0x03-0x05): delta, its square, the shift.
struct AntiAlias {
    uint8_t delt;
    uint16_t deltsqr;
    uint8_t bitshift;
};

struct Case {
    Variant variant;
    int gyro_rate;  // INS_GYRO_RATE
    uint16_t rate_hz;
    uint8_t code;  // output-data-rate code, 0: not checked
    AntiAlias gyro;
    AntiAlias accel;
    const char *banner;  // nullptr: none
};

constexpr AntiAlias ACCEL_AAF{5, 25, 10};
constexpr AntiAlias ACCEL_AAF_42605{16, 256, 7};

const Case cases[] = {
    {Variant::icm42688, 0, 1000, 6, {6, 36, 10}, ACCEL_AAF, nullptr},
    {Variant::icm42688, 1, 2000, 5, {12, 144, 8}, ACCEL_AAF, "IMU0: fast sampling enabled 2.0kHz"},
    {Variant::icm42688, 2, 4000, 4, {21, 440, 6}, ACCEL_AAF, "IMU0: fast sampling enabled 4.0kHz"},
    {Variant::icm42688, 3, 8000, 3, {21, 440, 6}, ACCEL_AAF, "IMU0: fast sampling enabled 8.0kHz"},
    {Variant::icm42605, 0, 1000, 6, {21, 440, 6}, ACCEL_AAF_42605, nullptr},
    {Variant::icm42605, 1, 2000, 5, {47, 2208, 4}, ACCEL_AAF_42605, "IMU0: fast sampling enabled 2.0kHz"},
    {Variant::icm42605, 2, 4000, 4, {63, 3968, 3}, ACCEL_AAF_42605, "IMU0: fast sampling enabled 4.0kHz"},
    {Variant::icm42605, 3, 8000, 3, {63, 3968, 3}, ACCEL_AAF_42605, "IMU0: fast sampling enabled 8.0kHz"},
    {Variant::icm45686, 2, 6400, 0, {}, {}, "IMU0: fast sampling enabled 6.4kHz"},
};

void expect_anti_alias(const Invensensev3 &chip, uint8_t bank, uint8_t first, const AntiAlias &aaf, bool accel,
                       int gyro_rate)
{
    EXPECT_EQ(chip.bank_register(bank, first), accel ? aaf.delt << 1 : aaf.delt) << "bank " << int(bank) << " rate "
                                                                                 << gyro_rate;
    EXPECT_EQ(chip.bank_register(bank, first + 1), aaf.deltsqr & 0xFF) << "bank " << int(bank) << " rate " << gyro_rate;
    EXPECT_EQ(chip.bank_register(bank, first + 2), (aaf.deltsqr >> 8) | (aaf.bitshift << 4))
        << "bank " << int(bank) << " rate " << gyro_rate;
}

}  // namespace fast_sampling

// With only the Invensensev3 enabled it is IMU 0, whose fast sampling INS_FAST_SAMPLE
// allows by default: INS_GYRO_RATE picks 1 to 8 kHz and the anti-alias filters for it.
TEST(ImuDrivers, FastSamplingRatesAndTheirAntiAliasFilters)
{
    for (const fast_sampling::Case &c : fast_sampling::cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig(quiet_world(), false, Chips::board);
            rig.chips().icm42688 = std::make_unique<Invensensev3>(c.variant, 2, hwdef::LINE_ICM42688_CS,
                                                                  sim::board::world_imu_feed(1));
            rig.on_setup = [&] {
                start_front_end([&] {
                    set_param("INS_ENABLE_MASK", 2);
                    set_param("INS_GYRO_RATE", float(c.gyro_rate));
                });
            };
            ASSERT_TRUE(rig.run_for(SECOND * 3 / 4));
            const Invensensev3 &chip = *rig.chips().icm42688;
            EXPECT_FALSE(rig.chips().bmi270->initialised()) << "not probed";
            ASSERT_EQ(ins.get_gyro_count(), 1);
            EXPECT_EQ(ins.get_gyro_rate_hz(0), float(c.rate_hz)) << c.gyro_rate;
            EXPECT_EQ(chip.packet_rate_hz(), double(c.rate_hz)) << c.gyro_rate;
            EXPECT_TRUE(ins.get_gyro_health(0) && ins.get_accel_health(0)) << c.gyro_rate;
            if (c.code != 0) {
                EXPECT_EQ(chip.get(0x4F), c.code) << c.gyro_rate;
                EXPECT_EQ(chip.get(0x50), c.code) << c.gyro_rate;
                fast_sampling::expect_anti_alias(chip, 1, 0x0C, c.gyro, false, c.gyro_rate);
                fast_sampling::expect_anti_alias(chip, 2, 0x03, c.accel, true, c.gyro_rate);
            }
            char banner[50] = "";
            EXPECT_EQ(ins.get_output_banner(0, banner, sizeof(banner)), c.banner != nullptr) << c.gyro_rate;
            if (c.banner != nullptr) {
                EXPECT_STREQ(banner, c.banner);
            }
        })) << int(c.variant) << " at INS_GYRO_RATE " << c.gyro_rate;
    }
}
