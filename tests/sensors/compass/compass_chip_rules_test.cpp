// The sample rules of each chip's driver against its model: which readings are kept and
// which dropped, and how each driver recovers a chip that stops converting.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board/hal/device.h"
#include "sensors/compass/compass_backend.h"
#include "sim/devices/ak09916.h"
#include "sim/devices/bmm150.h"
#include "sim/devices/hmc5843.h"
#include "sim/devices/ist8310.h"
#include "sim/devices/mmc3416.h"
#include "sim/devices/rm3100.h"
#include "tests/sensors/compass/chip_board.h"
#include "tests/sim/board/fresh_process.h"

namespace chip_test {
namespace {

using namespace sim::devices;
using sim::board::testing::in_fresh_process;

// A reading the chip makes, in its own axes and milligauss, and whether the driver
// publishes it.
struct Reading {
    Vec3 chip_mgauss;
    bool kept;
};

// Each reading in turn: a kept one is published whole (rotation keeps its length), a
// dropped one publishes nothing.
void expect_readings(Compass &compass, CompassChip &chip, const std::vector<Reading> &readings)
{
    for (const Reading &r : readings) {
        chip.override_field(r.chip_mgauss);
        read_for(compass, 200);  // what the chip measured before
        const uint32_t published = publications(compass, 0, 300);
        const float length = float(r.chip_mgauss.norm());
        if (r.kept) {
            EXPECT_GE(published, 2u) << r.chip_mgauss.x << ", " << r.chip_mgauss.y << ", " << r.chip_mgauss.z;
            EXPECT_NEAR(compass.get_field(0).length(), length, 0.005f * length + 1.0f) << r.chip_mgauss.x;
        } else {
            EXPECT_EQ(published, 0u) << r.chip_mgauss.x << ", " << r.chip_mgauss.y << ", " << r.chip_mgauss.z;
        }
    }
    chip.override_field(std::nullopt);
}

TEST(Ist8310, KeepsReadingsWithinItsRange)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        Ist8310 &chip = board.add<Ist8310>(at(1, 0x0E, 1, 0, 180, 0));
        board.run([&](Compass &compass) {
            compass.init();
            // 3 milligauss a count: x and y to +-5334 counts, z to +-8334.
            expect_readings(compass, chip,
                            {{{5334 * 3, 0, 0}, true},
                             {{5335 * 3, 0, 0}, false},
                             {{0, -5334 * 3, 0}, true},
                             {{0, -5335 * 3, 0}, false},
                             {{0, 0, -8334 * 3}, true},
                             {{0, 0, 8335 * 3}, false},
                             {{300, -200, 400}, true}});
        });
    }));
}

TEST(Ist8310, StuckInResetIsNotStarted)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        board.add<Ist8310>(at(1, 0x0E, 1, 0, 180, 0)).hold_in_reset(true);
        board.run([&](Compass &compass) {
            compass.init();
            EXPECT_EQ(compass.get_count(), 0);
            EXPECT_TRUE(console_has("IST8310: failed to reset device\n")) << console();
        });
    }));
}

TEST(Ak09916, EachVariantIsFoundWithItsDeviceType)
{
    struct Variant {
        uint8_t wia2;
        uint8_t devtype;
    };
    for (const Variant v : {Variant{Ak09916::kAk09916, NV_Compass_Backend::DEVTYPE_AK09916},
                            Variant{Ak09916::kAk09918, NV_Compass_Backend::DEVTYPE_AK09918},
                            Variant{Ak09916::kAk09915, NV_Compass_Backend::DEVTYPE_AK09915}}) {
        EXPECT_TRUE(in_fresh_process([v] {
            ChipBoard board;
            board.add<Ak09916>(at(0, 0x0C, 0), v.wia2);
            board.run([&](Compass &compass) {
                compass.init();
                EXPECT_EQ(uint32_t(test_board::get_param("COMPASS_DEV_ID")),
                          NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_I2C, 0, 0x0C, v.devtype));
                read_for(compass, 500);
                EXPECT_TRUE(field_near(compass, 0, truth_mgauss(0)));
            });
        })) << int(v.wia2);
    }
}

TEST(Ak09916, DropsOverflowsAndEmptySamplesAndRestartsAChipWithoutData)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        Ak09916 &chip = board.add<Ak09916>(at(0, 0x0C, 0));
        board.run([&](Compass &compass) {
            compass.init();
            // 1.5 milligauss a count; the chip flags an overflow past 4912 microtesla.
            expect_readings(compass, chip,
                            {{{49000, 0, 0}, true},
                             {{49200, 0, 0}, false},
                             {{0, 0, 0}, false},
                             {{1.5, 0, 0}, true}});

            // Five polls in a row without data: reset and the mode set up again.
            const uint32_t resets = chip.writes(Ak09916::CNTL3);
            chip.stall(true);
            read_for(compass, 500);
            EXPECT_NEAR(chip.writes(Ak09916::CNTL3) - resets, 10, 1) << "one every 50 ms";
            EXPECT_EQ(chip.get(Ak09916::CNTL2), 0x08);
            EXPECT_FALSE(compass.healthy(0));
            chip.stall(false);
            read_for(compass, 300);
            EXPECT_TRUE(compass.healthy(0));
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(0)));
        });
    }));
}

TEST(Bmm150, TrimsReadTwiceCompensateTheRawReadings)
{
    struct Case {
        uint32_t corrupt_reads;
        uint32_t trim_reads;
        bool found;
    };
    // Two equal reads in a row, at most four times.
    for (const Case c : {Case{0, 2, true}, Case{1, 4, true}, Case{8, 8, false}}) {
        EXPECT_TRUE(in_fresh_process([c] {
            ChipBoard board;
            Bmm150 &chip = board.add<Bmm150>(at(0, 0x10, 0));
            chip.corrupt_trim_reads(c.corrupt_reads);
            board.run([&](Compass &compass) {
                compass.init();
                EXPECT_EQ(chip.trim_reads(), c.trim_reads);
                ASSERT_EQ(compass.get_count(), c.found ? 1 : 0);
                if (!c.found) {
                    EXPECT_TRUE(console_has("BMM150: Failed to load trim registers\n")) << console();
                    return;
                }
                EXPECT_EQ(uint32_t(test_board::get_param("COMPASS_DEV_ID")), 331777u);
                read_for(compass, 500);
                EXPECT_TRUE(field_near(compass, 0, truth_mgauss(0)));
            });
        })) << c.corrupt_reads;
    }
}

TEST(Bmm150, SaturatedFieldKeepsItsSignAndASilentChipIsReset)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        Bmm150 &chip = board.add<Bmm150>(at(0, 0x10, 0));
        board.run([&](Compass &compass) {
            compass.init();
            // Far past the z range: the compensation saturates at 32767/16 microtesla.
            chip.override_field(Vec3{0, 0, 40000});
            read_for(compass, 500);
            EXPECT_NEAR(compass.get_field(0).z, 32767.0f / 16.0f * 10.0f, 1.0f);
            chip.override_field(Vec3{0, 0, -40000});
            read_for(compass, 500);
            EXPECT_NEAR(compass.get_field(0).z, -32768.0f / 16.0f * 10.0f, 1.0f);
            chip.override_field(std::nullopt);

            // Without data for more than 250 ms the chip is reset; the mode it lost is
            // written back and it converts again.
            const uint32_t resets = chip.writes(Bmm150::POWER_CONTROL);
            chip.stall(true);
            read_for(compass, 1000);
            EXPECT_NEAR(chip.writes(Bmm150::POWER_CONTROL) - resets, 2 * 3, 2) << "a pair every 250 ms";
            EXPECT_FALSE(compass.healthy(0));
            chip.stall(false);
            read_for(compass, 1000);
            EXPECT_EQ(chip.get(Bmm150::OP_MODE), 0x38);
            EXPECT_TRUE(compass.healthy(0));
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(0)));
        });
    }));
}

TEST(Mmc3416, SetResetPairsRecoverTheChipOffset)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        // An offset of about a gauss on each axis, far more than the field.
        Mmc3416 &chip = board.add<Mmc3416>(at(1, 0x30, 1), Vec3{2000, -1500, 2500});
        board.run([&](Compass &compass) {
            compass.init();
            read_for(compass, 1000);
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(1)));

            // Each SET/RESET pair is followed by 51 plain measurements: 53 in all from
            // one SET to the next.
            std::vector<uint32_t> measurements_at_set;
            uint32_t sets = chip.sets();
            for (uint32_t ms = 0; ms < 3000 && measurements_at_set.size() < 3; ms += 5) {
                hal.scheduler->delay(5);
                if (ms % 100 == 0) {
                    compass.read();
                }
                if (chip.sets() != sets) {
                    sets = chip.sets();
                    measurements_at_set.push_back(chip.measurements());
                }
            }
            ASSERT_EQ(measurements_at_set.size(), 3u);
            EXPECT_EQ(measurements_at_set[1] - measurements_at_set[0], 53u);
            EXPECT_EQ(measurements_at_set[2] - measurements_at_set[1], 53u);
            EXPECT_NEAR(chip.resets(), chip.sets(), 1) << "each SET followed by a RESET";

            // A chip that stops measuring: a new pair every 500 ms.
            chip.stall(true);
            const uint32_t stalled_sets = chip.sets();
            read_for(compass, 2000);
            EXPECT_NEAR(chip.sets() - stalled_sets, 4, 1);
            EXPECT_FALSE(compass.healthy(0));
            chip.stall(false);
            read_for(compass, 1000);
            EXPECT_TRUE(compass.healthy(0));
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(1)));
        });
    }));
}

TEST(Hmc5843, SelfTestGainsAndOverflows)
{
    // On the internal bus (the probe's yaw of 270, no quarter turn of its own).
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        Hmc5843 &chip = board.add<Hmc5843>(at(0, 0x1E, 0, 0, 0, 270), Vec3{1.1, 0.9, 1.05});
        board.run([&](Compass &compass) {
            compass.init();
            // Two samples not counted, then five good ones.
            EXPECT_EQ(chip.bias_measurements(), 7u);
            read_for(compass, 500);
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(0)));
            // An axis past its range reads -4096: the sample is dropped.
            expect_readings(compass, chip, {{{0, 0, 1500}, true}, {{0, 0, 1950}, false}, {{0, -2200, 0}, false}});
        });
    }));
    // Every self-test reading out of range, but the chip answered: unit gains.
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        const Vec3 gains{1.1, 0.9, 1.05};
        Hmc5843 &chip = board.add<Hmc5843>(at(0, 0x1E, 0, 0, 0, 270), gains);
        chip.set_bias_scale(2.0);
        board.run([&](Compass &compass) {
            compass.init();
            EXPECT_EQ(chip.bias_measurements(), 25u);
            ASSERT_EQ(compass.get_count(), 1);
            read_for(compass, 500);
            // Each chip axis keeps its own gain: chip y is body x, chip x is body y.
            const Vector3f truth = truth_mgauss(0);
            EXPECT_TRUE(field_near(compass, 0, Vector3f(truth.x * float(gains.y), truth.y * float(gains.x),
                                                        truth.z * float(gains.z)), 0.01f));
        });
    }));
}

TEST(Rm3100, ReadsTwentyFourBitValues)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        Rm3100 &chip = board.add<Rm3100>(at(1, 0x20, 1));
        board.run([&](Compass &compass) {
            compass.init();
            // 75 counts a microtesla: these need more than 16 bits.
            chip.override_field(Vec3{12000, -9000, 30000});
            read_for(compass, 500);
            EXPECT_TRUE(field_near(compass, 0, Vector3f(12000, -9000, 30000), 0.001f));
        });
    }));
}

}  // namespace
}  // namespace chip_test
