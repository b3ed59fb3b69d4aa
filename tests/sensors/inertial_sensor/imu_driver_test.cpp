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

// The front end started with the board's chips, after which `fault` runs at `fault_at_us`
// in a main-loop pass; `check` follows once the board has run `run_us` more.
struct FaultRun {
    uint64_t fault_at_us;
    uint64_t run_us;
};

void run_with_fault(Rig &rig, const FaultRun &when, const std::function<void()> &fault,
                    const std::function<void()> &check)
{
    rig.on_setup = [] { start_front_end(); };
    ASSERT_TRUE(rig.run_for(when.fault_at_us));
    fault();
    ASSERT_TRUE(rig.run_for(when.run_us));
    check();
}

// The BMI270's FIFO going wrong: every case ends with the chip delivering again.
TEST(ImuDrivers, Bmi270FifoFaultsAreRidOut)
{
    struct Case {
        const char *name;
        std::function<void(Bmi270 &)> fault;
        uint32_t flushes;  // by the driver, after the fault
    };
    const Case cases[] = {
        // The bus stuck for 160 ms (within the start-up window of the error counts): the
        // FIFO fills and stops.
        {"overflow", [](Bmi270 &) { mcu::host::spi_inject_timeouts(1, 8); }, 1},
        {"length with bit 15", [](Bmi270 &chip) { chip.override_fifo_length(0x8000, 40); }, 0},
        {"length 0xFFFF", [](Bmi270 &chip) { chip.override_fifo_length(0xFFFF, 40); }, 0},
        {"length 0", [](Bmi270 &chip) { chip.override_fifo_length(0, 40); }, 0},
        {"the empty mark as a header", [](Bmi270 &chip) { chip.corrupt_next_header(0x80); }, 1},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig(quiet_world(), false, Chips::board);
            Bmi270 &chip = *rig.chips().bmi270;
            uint32_t flushes = 0;
            run_with_fault(
                rig, {SECOND, SECOND / 200},
                [&] {
                    flushes = chip.fifo_flushes();
                    c.fault(chip);
                },
                [&] {
                    // Past a read that began before the fault.
                    const uint32_t data_reads = chip.reads(Bmi270::REG_FIFO_DATA);
                    ASSERT_TRUE(rig.run_for(SECOND / 100));
                    if (std::string(c.name).find("length") == 0) {
                        EXPECT_EQ(chip.reads(Bmi270::REG_FIFO_DATA), data_reads) << c.name << ": nothing read";
                    }
                });
            ASSERT_TRUE(rig.run_for(2 * SECOND));
            EXPECT_EQ(chip.fifo_flushes() - flushes, c.flushes) << c.name;
            EXPECT_TRUE(ins.get_gyro_health(0) && ins.get_accel_health(0)) << c.name;
            EXPECT_LT(chip.fifo_bytes(), 3 * 13u) << c.name << ": caught up";
            // A flush restarts the rate estimate: the samples it dropped do not count (the
            // first estimate is up to 1 % high, see above).
            EXPECT_NEAR(ins.get_gyro_rate_hz(0), 1600.0f, 16.0f) << c.name;
            expect_follows_truth(rig, Check::both, c.name);
        })) << c.name;
    }
}

// With frames of two lengths in the FIFO (the accel put at half the gyro's rate behind
// the driver's back) the 104-byte cut of a read splits frames; the chip sends a split
// frame again whole, so the driver takes whole frames only and every gyro sample
// arrives once.
TEST(ImuDrivers, Bmi270TakesOnlyWholeFramesFromACutRead)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(quiet_world(), false, Chips::board);
        Bmi270 &chip = *rig.chips().bmi270;
        bool counting = false;
        double sampled_s = 0.0;
        rig.on_setup = [] { start_front_end(); };
        rig.on_loop = [&](uint32_t) {
            ins.update();
            hal.scheduler->boost_end();
            Vector3f angle;
            float dt = 0.0f;
            if (counting && ins.get_gyro_health(0) && ins.get_delta_angle(0, angle, dt)) {
                sampled_s += double(dt);
            }
        };
        ASSERT_TRUE(rig.run_for(3 * SECOND / 2));
        chip.bus_write(Bmi270::REG_ACC_CONF, 0x8B);
        chip.override_fifo_length(0, 150);  // a backlog of some 150 frames
        const uint32_t queued_before = chip.frames_queued();
        counting = true;
        ASSERT_TRUE(rig.run_for(SECOND / 2));
        counting = false;
        const double delivered = sampled_s * double(ins.get_gyro_rate_hz(0));
        const double left_in_fifo = double(chip.fifo_bytes()) / 10.0;
        EXPECT_NEAR(delivered, double(chip.frames_queued() - queued_before) - left_in_fifo, 3.0);
        EXPECT_LT(chip.fifo_bytes(), 40u) << "caught up";
    }));
}

// A packet header is 0x68 in its upper six bits: 0x6A passes, 0x60 rejects its batch and
// flushes the FIFO.
TEST(ImuDrivers, Invensensev3PacketHeaders)
{
    for (const uint8_t header : {uint8_t(0x6A), uint8_t(0x60)}) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig(quiet_world(), false, Chips::board);
            Invensensev3 &chip = *rig.chips().icm42688;
            uint32_t flushes = 0;
            run_with_fault(
                rig, {SECOND, SECOND / 10},
                [&] {
                    flushes = chip.fifo_flushes();
                    chip.corrupt_next_header(header);
                },
                [&] {
                    EXPECT_EQ(chip.fifo_flushes() - flushes, header == 0x60 ? 1u : 0u) << int(header);
                    EXPECT_TRUE(ins.get_gyro_health(1) && ins.get_accel_health(1)) << int(header);
                    EXPECT_EQ(ins.get_gyro_error_count(1), 0u);
                });
        })) << int(header);
    }
}

// A checked register changed in the chip (after the start-up window of the error counts)
// is written back and counted once on gyro and accel, which drops that IMU while the
// other is clean.
TEST(ImuDrivers, Invensensev3RewritesAChangedCheckedRegister)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(quiet_world(), false, Chips::board);
        Invensensev3 &chip = *rig.chips().icm42688;
        uint8_t configured = 0;
        run_with_fault(
            rig, {3 * SECOND, SECOND / 10},
            [&] {
                configured = chip.get(0x4D);
                chip.set(0x4D, 0x00);
            },
            [&] {
                EXPECT_EQ(configured, 0x51);
                EXPECT_EQ(chip.get(0x4D), configured);
                EXPECT_EQ(ins.get_gyro_error_count(1), 1u);
                EXPECT_EQ(ins.get_accel_error_count(1), 1u);
                EXPECT_FALSE(ins.get_gyro_health(1) || ins.get_accel_health(1));
                EXPECT_TRUE(ins.get_gyro_health(0) && ins.get_accel_health(0));
                EXPECT_EQ(ins.get_primary_gyro(), 0);
            });
    }));
}

// Faults of the data: a frozen IMU keeps its pace with values that hold; a chip that
// stops is unhealthy at once and the other becomes primary; bus time-outs after the
// start-up window drop that IMU while the other is clean. The loop keeps its 400 Hz.
TEST(ImuDrivers, FrozenStoppedAndTimedOutImus)
{
    struct Case {
        const char *name;
        std::function<void(Rig &)> fault;
        bool bmi270_healthy;
        bool values_hold;
    };
    const Case cases[] = {
        {"frozen", [](Rig &rig) { rig.world_now().faults().imu_stuck[0] = true; }, true, true},
        {"stopped", [](Rig &rig) { rig.chips().bmi270->set_stalled(true); }, false, false},
        {"bus time-outs", [](Rig &) { mcu::host::spi_inject_timeouts(1, 3); }, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(in_fresh_process([&] {
            Rig rig(quiet_world(), false, Chips::board);
            std::vector<Vector3f> gyro;
            uint32_t passes = 0;
            rig.on_setup = [] { start_front_end(); };
            rig.on_loop = [&](uint32_t) {
                ins.update();
                hal.scheduler->boost_end();
                passes++;
                gyro.push_back(ins.get_gyro(0));
            };
            ASSERT_TRUE(rig.run_for(3 * SECOND));
            c.fault(rig);
            ASSERT_TRUE(rig.run_for(6 * MS));  // two passes
            EXPECT_EQ(ins.get_gyro_health(0), c.bmi270_healthy) << c.name << ": at once";
            ASSERT_TRUE(rig.run_for(SECOND / 2));
            gyro.clear();
            passes = 0;
            ASSERT_TRUE(rig.run_for(SECOND));
            EXPECT_NEAR(double(passes), 400.0, 2.0) << c.name;
            EXPECT_EQ(ins.get_gyro_health(0) && ins.get_accel_health(0), c.bmi270_healthy) << c.name;
            EXPECT_TRUE(ins.get_gyro_health(1) && ins.get_accel_health(1)) << c.name;
            EXPECT_EQ(ins.get_primary_gyro(), c.bmi270_healthy ? 0 : 1) << c.name;
            if (c.values_hold) {
                EXPECT_LT((gyro.back() - gyro.front()).length(), 1e-6f) << c.name;
            }
        })) << c.name;
    }
}

// Through the chips: the start-up gyro calibration saves the world's gyro biases, the
// simple accel calibration its accel biases, and the level trim a held tilt.
TEST(ImuDrivers, CalibrationsThroughTheChips)
{
    EXPECT_TRUE(in_fresh_process([] {
        Rig rig(biased_world(), false, Chips::board);
        rig.on_setup = [] { start_front_end({}, true); };
        ASSERT_TRUE(rig.run_for(6 * SECOND));  // 5 s from the boot before a calibration
        EXPECT_TRUE(contains(rig.console(), "Init Gyro")) << rig.console();
        EXPECT_TRUE(ins.gyro_calibrated_ok_all());
        static MAV_RESULT accel_result;
        ASSERT_TRUE(rig.in_main([] { accel_result = ins.simple_accel_cal(); }, 20 * SECOND));
        EXPECT_EQ(accel_result, MAV_RESULT_ACCEPTED);
        ASSERT_TRUE(rig.in_main([] {
            const char *names[2][2] = {{"INS_GYROFFS", "INS_ACCOFFS"}, {"INS_GYR2OFFS", "INS_ACC2OFFS"}};
            for (int i = 0; i < 2; i++) {
                Vector3f stored;
                ASSERT_TRUE(stored_vector(names[i][0], stored));
                expect_near(stored, GYRO_BIAS[i], 1e-3f, names[i][0]);
                ASSERT_TRUE(stored_vector(names[i][1], stored));
                expect_near(stored, ACCEL_BIAS[i], 0.02f, names[i][1]);
            }
        }));
        expect_follows_truth(rig, Check::both, "calibrated");

        const double roll = 0.06;
        const double pitch = -0.04;
        rig.world_now().hold(sim::world::Quat::from_euler(roll, pitch, 0.3));
        ASSERT_TRUE(rig.run_for(6 * SECOND));
        static MAV_RESULT trim_result;
        ASSERT_TRUE(rig.in_main([] { trim_result = ins.calibrate_trim(); }, 20 * SECOND));
        EXPECT_EQ(trim_result, MAV_RESULT_ACCEPTED);
        EXPECT_NEAR(links.trim_rad.x, float(roll), 2e-3f);
        EXPECT_NEAR(links.trim_rad.y, float(pitch), 2e-3f);
    }));
}
