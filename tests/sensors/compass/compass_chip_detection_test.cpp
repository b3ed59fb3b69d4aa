// Detection over the host board's buses with real chips, the ICM20948's bypass, and bus
// faults: a walk over empty buses, NACK bursts, time-outs, a data line held low and a
// chip that stops converting.
#include <gtest/gtest.h>

#include "board/hal/system.h"
#include "platform/mcu/host/i2c_model.h"
#include "sim/devices/ak09916.h"
#include "sim/devices/ist8310.h"
#include "sim/devices/lis3mdl.h"
#include "sim/devices/qmc5883l.h"
#include "tests/sensors/compass/chip_board.h"
#include "tests/sim/board/fresh_process.h"

namespace chip_test {
namespace {

using namespace sim::devices;
using sim::board::testing::in_fresh_process;
using test_board::get_param;
using test_board::set_param;

// Runs compass detection and the live drivers against chip models on the host board's two I2C
// buses, then injects faults. A test builds a ChipBoard, adds its models and calls run, whose
// callback receives the Compass. Parameters that steer probing have to be set before init, because
// init does the probing. Afterwards read_for lets the drivers work for some milliseconds, and the
// published field is compared with the truth of the world compass the chip was placed on. The
// driver's index follows detection order and the world's index follows placement, so the two can
// differ.
constexpr uint32_t QMC5883L_ID = 855305;
// These ids pack the device type, address and bus: 531457 is 0x81C01, type 0x08, address 0x1C, and
// a low byte of 0x01 for I2C bus 0. On bus 1 the low byte is 0x09, as in 855305, which is 0xD0D09.
constexpr uint32_t LIS3MDL_ID = 531457;
constexpr uint32_t IST8310_ID = 658953;

// Three world compasses, each with its own hard iron.
sim::world::WorldOptions three_compasses()
{
    sim::world::WorldOptions options;
    // Appended after the world's default compasses, so this one has index 2 and its hard iron
    // tells it apart from 0 and 1.
    options.compasses.push_back(sim::world::CompassParams{{1800.0, 900.0, -2500.0}, 40.0, {}});
    return options;
}

void place_three(ChipBoard &board)
{
    // Added in a different order from the one detection must report, so the order in the results
    // cannot come from placement. The third argument of at() is the world compass: 1 here, then 2
    // and 0.
    board.add<Ist8310>(at(1, 0x0E, 1, 0, 180, 0));
    board.add<Qmc5883l>(at(1, 0x0D, 2, 180, 0, 270));
    board.add<Lis3mdl>(at(0, 0x1C, 0));
}

TEST(CompassDetection, FindsTheChipsInItsOrderWithTheProbesRotations)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board(three_compasses());
        place_three(board);
        board.run([&](Compass &compass) {
            compass.init();
            ASSERT_EQ(compass.get_count(), 3);
            // The QMC5883L (external, step 3), the LIS3MDL (internal, step 6), the
            // IST8310 (external, step 8).
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID")), QMC5883L_ID);
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID2")), LIS3MDL_ID);
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID3")), IST8310_ID);
            EXPECT_EQ(get_param("COMPASS_EXTERNAL"), 1);
            EXPECT_EQ(get_param("COMPASS_EXTERN2"), 0);
            EXPECT_EQ(get_param("COMPASS_EXTERN3"), 1);
            read_for(compass, 1000);
            // Driver index 0 is the QMC5883L, which was placed on world compass 2. Comparing three
            // different truths catches swapped chips as well as a wrong rotation.
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(2)));
            EXPECT_TRUE(field_near(compass, 1, truth_mgauss(0)));
            EXPECT_TRUE(field_near(compass, 2, truth_mgauss(1)));
        });
    }));
}

TEST(CompassDetection, DisableMaskSkipsAPresentChip)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board(three_compasses());
        Qmc5883l &qmc = board.add<Qmc5883l>(at(1, 0x0D, 2, 180, 0, 270));
        board.add<Ist8310>(at(1, 0x0E, 1, 0, 180, 0));
        board.add<Lis3mdl>(at(0, 0x1C, 0));
        board.run([&](Compass &compass) {
            // Only bit 12 is set, and it has to be in place before init probes. With the QMC5883L
            // skipped, the LIS3MDL moves up from second to first and the IST8310 from third to
            // second.
            set_param("COMPASS_DISBLMSK", 0x1000);
            compass.init();
            ASSERT_EQ(compass.get_count(), 2);
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID")), LIS3MDL_ID);
            EXPECT_EQ(uint32_t(get_param("COMPASS_DEV_ID2")), IST8310_ID);
            // Setting up this chip writes CONTROL1, so a zero count shows that it was not
            // configured and then discarded.
            EXPECT_EQ(qmc.writes(Qmc5883l::CONTROL1), 0u) << "never probed";
        });
    }));
}

TEST(CompassDetection, AWalkOverEmptyBusesIsShort)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        board.run([&](Compass &compass) {
            const uint64_t start = NV_HAL::micros64();
            compass.init();
            const uint64_t spent = NV_HAL::micros64() - start;
            // Both sides are in microseconds; the printout divides by 1000 to give milliseconds.
            EXPECT_LT(spent, 50 * MS);
            printf("probe walk over two empty buses: %.1f ms\n", double(spent) / 1000.0);
            EXPECT_EQ(compass.get_count(), 0);
            EXPECT_TRUE(console_has("No Compass backends available\n"));
        });
    }));
}

TEST(CompassDetection, Icm20948LetsItsCompassOntoTheBusOnlyThroughItsBypass)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        Icm20948 &icm = board.add<Icm20948>(at(1, 0x69, 1, 0, 180, 90));
        board.run([&](Compass &compass) {
            EXPECT_EQ(icm.compass().port(), nullptr) << "bypass off after power-up";
            compass.init();
            ASSERT_EQ(compass.get_count(), 1);
            // Bit 1 opens the bypass that connects the embedded AK09916 to the external bus. Its
            // port goes from null to set as a result, which is how the model shows that the
            // compass can now be reached.
            EXPECT_EQ(icm.get(Icm20948::INT_PIN_CFG), 0x02);
            EXPECT_NE(icm.compass().port(), nullptr);
            EXPECT_GT(icm.writes(Icm20948::PWR_MGMT_1), 0u) << "reset and woken";
            EXPECT_EQ(icm.get(Icm20948::PWR_MGMT_1) & 0x40, 0) << "awake";
        });
    }));
}

TEST(CompassDetection, AnotherAk09916WhereTheIcm20948sWouldAnswerIsABusConflict)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board(three_compasses());
        Icm20948 &icm = board.add<Icm20948>(at(1, 0x69, 1, 0, 180, 90));
        // Answers at 0x0C, the address the embedded AK09916 would take once the bypass is open. It
        // sits on world compass 2 and not 1, so the field read below shows which of the two was
        // started.
        board.add<Ak09916>(at(1, 0x0C, 2, 0, 0, 270));
        board.run([&](Compass &compass) {
            compass.init();
            EXPECT_TRUE(console_has("ICM20948: AK09916 bus conflict\n")) << console();
            // The bypass has to end up closed, or two chips would share one address.
            EXPECT_EQ(icm.get(Icm20948::INT_PIN_CFG), 0x00);
            EXPECT_EQ(icm.compass().port(), nullptr) << "the embedded compass is not started";
            // The other one is found on its own, as the plain AK09916 on the external bus.
            ASSERT_EQ(compass.get_count(), 1);
            read_for(compass, 500);
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(2)));
        });
    }));
}

// The board's two compasses: reads of their data registers per second, undisturbed.
struct BoardCompasses {
    // The references point at models added to the board, so this object must not be used after the
    // board is gone. Detection finds the LIS3MDL first, which makes it compass 0 and the IST8310
    // compass 1 in the tests below.
    explicit BoardCompasses(ChipBoard &board)
        : lis3mdl(board.add<Lis3mdl>(at(0, 0x1C, 0))), ist8310(board.add<Ist8310>(at(1, 0x0E, 1, 0, 180, 0)))
    {
    }
    Lis3mdl &lis3mdl;
    Ist8310 &ist8310;
};

TEST(CompassFaults, BusFaultsLoseOnlyTheSamplesOfTheirPeriod)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        BoardCompasses chips(board);
        board.run([&](Compass &compass) {
            compass.init();
            ASSERT_EQ(compass.get_count(), 2);
            read_for(compass, 500);
            const uint8_t controller = sim::board::i2c_controller(0);
            // Taken after setup and compared again after the last fault, to show that recovery did
            // not reconfigure the chip.
            const uint32_t configured = chips.lis3mdl.writes(Lis3mdl::CTRL_REG1);
            // 80 samples a second from the LIS3MDL, 90 from the IST8310.
            const auto samples_in_a_second = [&](CompassChip &chip, uint8_t reg) {
                return reads_over(compass, chip, reg, 1000);
            };
            const uint32_t lis_normal = samples_in_a_second(chips.lis3mdl, Lis3mdl::OUT_X_L);
            // One poll every 12.5 ms makes 80 in a second.
            EXPECT_EQ(lis_normal, 80u);

            struct Fault {
                const char *name;
                // The lambdas below capture nothing, so they convert to plain function pointers
                // and get what they act on as arguments.
                void (*inject)(uint8_t controller, Lis3mdl &chip);
                uint32_t lost_at_most;
                uint32_t nacks;
                uint32_t timeouts;
            };
            const Fault faults[] = {
                // Every attempt of one transfer not acknowledged.
                {"NACK burst", [](uint8_t, Lis3mdl &c) { c.port()->nack_next(4); }, 1, 4, 0},
                // Two attempts time out, the third goes through.
                {"two time-outs", [](uint8_t ctl, Lis3mdl &) { mcu::host::i2c_inject_timeouts(ctl, 2); }, 0, 0, 2},
                // Every attempt times out: 16 ms, which also costs the period it overran.
                {"four time-outs", [](uint8_t ctl, Lis3mdl &) { mcu::host::i2c_inject_timeouts(ctl, 4); }, 2, 0, 4},
                // A chip holding the data line: the first attempt times out, the bus clear
                // frees it and the retry goes through.
                {"data line held", [](uint8_t ctl, Lis3mdl &) { mcu::host::i2c_hold_sda_low(ctl, 8); }, 0, 0, 1},
            };
            for (const Fault &f : faults) {
                const uint32_t ist_before = chips.ist8310.reads(Ist8310::DATA_X_L);
                // The counters keep running over all the faults, so each fault is judged by the
                // difference it makes.
                const mcu::host::I2cStats before = mcu::host::i2c_stats(controller);
                f.inject(controller, chips.lis3mdl);
                const uint32_t lis = samples_in_a_second(chips.lis3mdl, Lis3mdl::OUT_X_L);
                // With four time-outs this allows 78 to 80 reads. The subtraction is unsigned, so
                // lost_at_most must stay below the normal count. Where it is 0, this line and the
                // next together demand exactly 80.
                EXPECT_GE(lis, lis_normal - f.lost_at_most) << f.name;
                EXPECT_LE(lis, lis_normal) << f.name;
                EXPECT_TRUE(compass.healthy(0)) << f.name;
                EXPECT_TRUE(compass.healthy(1)) << f.name << ": the other bus's compass";
                // This chip is on bus 1 while the faults hit bus 0, so its rate must hold: one
                // read every 11.12 ms is about 90 a second.
                EXPECT_NEAR(chips.ist8310.reads(Ist8310::DATA_X_L) - ist_before, 90, 1) << f.name;
                const mcu::host::I2cStats after = mcu::host::i2c_stats(controller);
                EXPECT_EQ(after.nacks - before.nacks, f.nacks) << f.name;
                EXPECT_EQ(after.timeouts - before.timeouts, f.timeouts) << f.name;
            }
            EXPECT_FALSE(mcu::host::i2c_sda_held(controller));
            EXPECT_GE(mcu::host::i2c_stats(controller).scl_pulses, 10u) << "a bus clear";
            EXPECT_EQ(chips.lis3mdl.writes(Lis3mdl::CTRL_REG1), configured) << "never set up again";
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(0)));
        });
    }));
}

TEST(CompassFaults, AChipWithoutDataTurnsUnhealthyAfterHalfASecond)
{
    EXPECT_TRUE(in_fresh_process([] {
        ChipBoard board;
        BoardCompasses chips(board);
        board.run([&](Compass &compass) {
            compass.init();
            read_for(compass, 500);
            chips.lis3mdl.stall(true);
            // The limit of 500 ms is bracketed: still healthy after 400 ms, unhealthy after 600
            // ms.
            read_for(compass, 400);
            EXPECT_TRUE(compass.healthy(0));
            read_for(compass, 200);
            EXPECT_FALSE(compass.healthy(0));
            EXPECT_TRUE(compass.healthy(1));
            chips.lis3mdl.stall(false);
            // Fresh samples alone restore health; init is not called again.
            read_for(compass, 200);
            EXPECT_TRUE(compass.healthy(0));
        });
    }));
}

}  // namespace
}  // namespace chip_test
