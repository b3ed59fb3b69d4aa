// Every compass chip through its driver and model on the host board: found by detection
// at its place with its identity, configured, measuring the world's field with its hard
// iron through the probe's rotation and the chip's own scale and signs, polled at its
// period, its lost configuration written back, and unhealthy while the chip is dead.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "board/hal/device.h"
#include "sensors/compass/compass_backend.h"
#include "sim/devices/ak09916.h"
#include "sim/devices/bmm150.h"
#include "sim/devices/hmc5843.h"
#include "sim/devices/ist8308.h"
#include "sim/devices/ist8310.h"
#include "sim/devices/lis3mdl.h"
#include "sim/devices/mmc3416.h"
#include "sim/devices/qmc5883l.h"
#include "sim/devices/rm3100.h"
#include "tests/sensors/compass/chip_board.h"
#include "tests/sim/board/fresh_process.h"

namespace chip_test {
namespace {

using namespace sim::devices;
using sim::board::testing::in_fresh_process;

// Takes ten kinds of compass chip, described as rows of one table, through the same two checks. A
// row's place function puts the model on a ChipBoard, either genuine or with an altered identity.
// The genuine chip must be detected, configured, measure the right field at the right poll rate,
// get a lost register back and turn unhealthy only while it is dead. The altered one must leave
// the Compass without any backend. The steps of the first check build on each other, since the
// later ones need a chip that is already measuring. The parameterised tests pass row numbers, and
// the rows themselves come from kinds().
struct Setting {
    uint8_t reg;
    uint8_t value;
};

// Bus, address and devtype must agree with what place builds, because the expected device id is
// computed from them and not from the model.
struct ChipKind {
    const char *name;
    uint8_t bus;
    uint8_t address;
    uint8_t devtype;
    // Places the chip as detection expects it there; with `wrong_identity` it does not
    // answer as its kind. Returns the compass chip.
    std::function<CompassChip &(ChipBoard &, bool wrong_identity)> place;
    // On the console when found (the console prints hexadecimal digits in capitals);
    // empty for none.
    const char *found_text;
    uint8_t polled_reg;      // read once per poll; 0 for none
    // Microseconds between polls. It is a divisor whenever polled_reg is set, so it may be 0 only
    // in a row that has no polled register.
    uint32_t period_us;
    // Values the registers must hold straight after init, before any reading has been taken.
    std::vector<Setting> configuration;
    Setting lost;  // a checked register and the value the chip loses it to; {0, 0} for none
};

// Returns the concrete chip type, so that a row can alter registers by name before handing the
// model on as a CompassChip.
template <typename Chip>
Chip &placed(ChipBoard &board, const CompassChip::Placement &p)
{
    return board.add<Chip>(p);
}

const std::vector<ChipKind> &kinds()
{
    // Built on the first call and kept until the process ends, so references to rows stay valid.
    // The number of rows must match the range given to INSTANTIATE_TEST_SUITE_P below.
    static const std::vector<ChipKind> table = {
        {"HMC5883L", 1, 0x1E, NV_Compass_Backend::DEVTYPE_HMC5883,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             // External: the probe's roll of 180 after the driver's quarter turn.
             Hmc5843 &c = placed<Hmc5843>(b, at(1, 0x1E, 1, 180, 0, 270));
             if (wrong) {
                 // Changes the last of the three identification characters, so a driver that
                 // compared only the first two would still accept the chip.
                 c.set(Hmc5843::ID_A + 2, '5');
             }
             return c;
         },
         "HMC5843 found on bus 0x71E09", Hmc5843::DATA_X_MSB, 13333,
         {{Hmc5843::CONFIG_A, 0x98}, {Hmc5843::CONFIG_B, 0x20}}, {0, 0}},
        {"QMC5883L", 1, 0x0D, NV_Compass_Backend::DEVTYPE_QMC5883L,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             Qmc5883l &c = placed<Qmc5883l>(b, at(1, 0x0D, 1, 180, 0, 270));
             if (wrong) {
                 c.set(Qmc5883l::CHIP_ID, 0x00);
             }
             return c;
         },
         "QMC5883L found on bus 1 id 855305 address 0x0D", Qmc5883l::STATUS, 10000,
         {{Qmc5883l::SET_RESET_PERIOD, 0x01}, {0x20, 0x40}, {0x21, 0x01}, {Qmc5883l::CONTROL1, 0x19}}, {0, 0}},
        {"AK09916 in ICM20948", 1, 0x0C, NV_Compass_Backend::DEVTYPE_AK09916,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             // The motion sensor answers at 0x69, but the row's address is 0x0C, that of the
             // compass inside it. The returned model is that compass, so the register checks apply
             // to the AK09916.
             Icm20948 &icm = b.add<Icm20948>(at(1, 0x69, 1, 0, 180, 90));
             if (wrong) {
                 // The host chip's identity is altered, not the compass's: unless the ICM20948 is
                 // recognised, its bypass stays closed and nothing answers at 0x0C.
                 icm.set(Icm20948::WHO_AM_I, 0xE0);
             }
             return icm.compass();
         },
         "", Ak09916::ST1, 10000, {{Ak09916::CNTL2, 0x08}}, {Ak09916::CNTL2, 0x00}},
        {"LIS3MDL", 0, 0x1C, NV_Compass_Backend::DEVTYPE_LIS3MDL,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             Lis3mdl &c = placed<Lis3mdl>(b, at(0, 0x1C, 0));
             if (wrong) {
                 c.set(Lis3mdl::WHO_AM_I, 0x33);
             }
             return c;
         },
         "Found a LIS3MDL on 0x81C01 as compass 0", Lis3mdl::STATUS, 12500,
         {{Lis3mdl::CTRL_REG1, 0xFC}, {Lis3mdl::CTRL_REG2, 0x00}, {Lis3mdl::CTRL_REG3, 0x00},
          {Lis3mdl::CTRL_REG4, 0x0C}, {Lis3mdl::CTRL_REG5, 0x40}},
         {Lis3mdl::CTRL_REG3, 0x03}},
        {"AK09916", 1, 0x0C, NV_Compass_Backend::DEVTYPE_AK09916,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             // Has the same bus, address and type as the embedded one above, and so the same
             // device id. The mounting differs: a yaw of 270 here, a pitch of 180 and a yaw of 90
             // there.
             Ak09916 &c = placed<Ak09916>(b, at(1, 0x0C, 1, 0, 0, 270));
             if (wrong) {
                 c.set(Ak09916::WIA2, 0x05);
             }
             return c;
         },
         "", Ak09916::ST1, 10000, {{Ak09916::CNTL2, 0x08}}, {Ak09916::CNTL2, 0x00}},
        {"IST8310", 1, 0x0E, NV_Compass_Backend::DEVTYPE_IST8310,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             Ist8310 &c = placed<Ist8310>(b, at(1, 0x0E, 1, 0, 180, 0));
             if (wrong) {
                 c.set(Ist8310::WHO_AM_I, 0x11);
             }
             return c;
         },
         // Each reading 10 ms after the conversion the last one started, 1.12 ms into it.
         "IST8310 found on bus 1 id 658953 address 0x0E", Ist8310::DATA_X_L, 11120,
         {{Ist8310::AVGCNTL, 0x24}, {Ist8310::PDCNTL, 0xC0}}, {0, 0}},
        {"IST8308", 1, 0x0C, NV_Compass_Backend::DEVTYPE_IST8308,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             // Shares address 0x0C on bus 1 with the AK09916, so only the identity tells the
             // drivers which chip is there.
             Ist8308 &c = placed<Ist8308>(b, at(1, 0x0C, 1));
             if (wrong) {
                 c.set(Ist8308::WHO_AM_I, 0x09);
             }
             return c;
         },
         "IST8308 found on bus 1 id 1051657 address 0x0C", Ist8308::STAT, 10000,
         {{Ist8308::CNTL2, 0x08}, {Ist8308::CNTL3, 0x08}, {Ist8308::CNTL4, 0x00}, {Ist8308::OSRCNTL, 0x24}},
         {0, 0}},
        {"MMC3416", 1, 0x30, NV_Compass_Backend::DEVTYPE_MMC3416,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             Mmc3416 &c = placed<Mmc3416>(b, at(1, 0x30, 1));
             if (wrong) {
                 c.set(Mmc3416::PRODUCT_ID, 0x07);
             }
             return c;
         },
         "Found a MMC3416 on 0xC3009 as compass 0", 0, 0, {{Mmc3416::CONTROL1, 0x00}}, {0, 0}},
        {"RM3100", 1, 0x22, NV_Compass_Backend::DEVTYPE_RM3100,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             Rm3100 &c = placed<Rm3100>(b, at(1, 0x22, 1));
             if (wrong) {
                 // The low byte of the third axis's cycle count, 200 in the configuration below.
                 // Detection has to turn down a chip that reads 100 here.
                 c.set(Rm3100::CCX_MSB + 5, 100);
             }
             return c;
         },
         "RM3100: Found at address 0x22 as compass 0", Rm3100::STATUS, 12500,
         {{Rm3100::TMRC, 0x94}, {Rm3100::CMM, 0x71}, {Rm3100::CCX_MSB, 0x00}, {Rm3100::CCX_MSB + 1, 200},
          {Rm3100::CCX_MSB + 4, 0x00}, {Rm3100::CCX_MSB + 5, 200}},
         {Rm3100::CMM, 0x00}},
        {"BMM150", 1, 0x11, NV_Compass_Backend::DEVTYPE_BMM150,
         [](ChipBoard &b, bool wrong) -> CompassChip & {
             Bmm150 &c = placed<Bmm150>(b, at(1, 0x11, 1));
             if (wrong) {
                 // It never leaves suspend, where it hides its id.
                 c.set_read_only(Bmm150::POWER_CONTROL);
             }
             return c;
         },
         "", Bmm150::DATA_X_L, 16667,
         {{Bmm150::POWER_CONTROL, 0x01}, {Bmm150::OP_MODE, 0x38}, {Bmm150::REP_XY, 0x17}, {Bmm150::REP_Z, 0x52}},
         {Bmm150::OP_MODE, 0x06}},
    };
    return table;
}

uint32_t bus_id(const ChipKind &kind)
{
    // For the LIS3MDL on bus 0 at 0x1C this gives 0x81C01, the number its console text shows.
    return NV_HAL::Device::make_bus_id(NV_HAL::Device::BUS_TYPE_I2C, kind.bus, kind.address, kind.devtype);
}

// Found, configured, measuring, polled at its period; its lost register written back;
// unhealthy while dead and healthy again when it answers.
void check_found_and_measuring(const ChipKind &kind)
{
    ChipBoard board;
    CompassChip &chip = kind.place(board, false);
    // The compass under test has index 0 in the driver, but its truth and its faults are looked up
    // by this world index.
    const int world_compass = chip.placement().world_compass;
    board.run([&](Compass &compass) {
        compass.init();
        ASSERT_EQ(compass.get_count(), 1);
        EXPECT_EQ(uint32_t(test_board::get_param("COMPASS_DEV_ID")), bus_id(kind));
        if (kind.found_text[0] != '\0') {
            EXPECT_TRUE(console_has(kind.found_text)) << console();
        }
        for (const Setting &s : kind.configuration) {
            EXPECT_EQ(chip.get(s.reg), s.value) << "register 0x" << std::hex << int(s.reg);
        }

        read_for(compass, 1000);
        EXPECT_TRUE(compass.healthy(0));
        EXPECT_TRUE(field_near(compass, 0, truth_mgauss(world_compass)));

        if (kind.polled_reg != 0) {
            // Polls expected in two seconds: a period of 12500 us gives 160, and the 3% tolerance
            // allows about 5 either way.
            const double expected = 2e6 / kind.period_us;
            EXPECT_NEAR(reads_over(compass, chip, kind.polled_reg, 2000), expected, 0.03 * expected);
        }

        if (kind.lost.reg != 0) {
            // Counted before the register is overwritten. For the LIS3MDL, CTRL_REG3 goes from
            // 0x00 to 0x03, and the driver has to notice this by itself within the three seconds.
            const uint32_t writes = chip.writes(kind.lost.reg);
            chip.set(kind.lost.reg, kind.lost.value);
            read_for(compass, 3000);
            EXPECT_GT(chip.writes(kind.lost.reg), writes) << "written back";
            EXPECT_TRUE(compass.healthy(0));
            EXPECT_TRUE(field_near(compass, 0, truth_mgauss(world_compass)));
        }

        // Fails the chip through the world, so every kind goes dead in the same way without
        // needing a stall of its own.
        board.world().faults().compass_failed[size_t(world_compass)] = true;
        read_for(compass, 400);
        EXPECT_TRUE(compass.healthy(0)) << "for 500 ms";
        // Brings the dead time to 600 ms, past the 500 ms limit that the check before it stayed
        // under.
        read_for(compass, 200);
        EXPECT_FALSE(compass.healthy(0));
        board.world().faults().compass_failed[size_t(world_compass)] = false;
        // Longer than the outage, which leaves time for drivers that have to reset or reconfigure
        // their chip first.
        read_for(compass, 1500);
        EXPECT_TRUE(compass.healthy(0));
    });
}

void check_wrong_identity(const ChipKind &kind)
{
    ChipBoard board;
    // The identity is altered before run, so init never sees the genuine one. With no other chip
    // on the board, a rejection leaves no backend at all.
    kind.place(board, true);
    board.run([&](Compass &compass) {
        compass.init();
        EXPECT_EQ(compass.get_count(), 0);
        EXPECT_TRUE(console_has("No Compass backends available")) << console();
    });
}

// The parameter is a row number in kinds(), not the row itself.
class EveryChip : public ::testing::TestWithParam<size_t> {};

TEST_P(EveryChip, IsFoundAndMeasuresTheWorld)
{
    // GetParam is static, so the lambda can call it without capturing the test object.
    EXPECT_TRUE(in_fresh_process([] { check_found_and_measuring(kinds()[GetParam()]); }));
}

TEST_P(EveryChip, OfAnotherIdentityIsNotFound)
{
    EXPECT_TRUE(in_fresh_process([] { check_wrong_identity(kinds()[GetParam()]); }));
}

// The upper bound is exclusive and must equal the number of rows: a row added beyond it would not
// be tested, and a bound past the table would index out of range.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryChip, ::testing::Range<size_t>(0, 10), [](const ::testing::TestParamInfo<size_t> &info) {
    std::string name = kinds()[info.param].name;
    for (char &c : name) {
        // Test names may hold only letters, digits and underscores, so "AK09916 in ICM20948"
        // becomes AK09916_in_ICM20948. Names must also stay distinct after this. The cast keeps a
        // negative char away from isalnum, where it would be undefined.
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
});

}  // namespace
}  // namespace chip_test
