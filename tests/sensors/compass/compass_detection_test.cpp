// Compass detection and registration: slots and priorities, the probe order over the I2C
// buses, DroneCAN compasses joining at run time and replacing a lost one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/sensors/compass/compass_fixture.h"

namespace compass_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// IST8310 compasses on the external bus, found in this order.
const int32_t A = int32_t(i2c_id(1, 0x0C));
const int32_t B = int32_t(i2c_id(1, 0x0D));
const int32_t C = int32_t(i2c_id(1, 0x0E));
const int32_t D = int32_t(i2c_id(1, 0x0F));
const int32_t GONE = int32_t(i2c_id(1, 0x1E, NV_Compass_Backend::DEVTYPE_HMC5883));
const uint8_t EXTRA = Compass::MAX_INSTANCES;  // the instance of the first extra id

// Reads three parameters by name into a list of ids, so that a whole row of slots or priorities is
// compared in one EXPECT_EQ. Parameters are held as floats, hence the cast back to an integer id.
std::vector<int32_t> params(const char *const (&names)[3])
{
    std::vector<int32_t> out;
    for (const char *n : names) {
        out.push_back(int32_t(get_param(n)));
    }
    return out;
}
const char *const PRIO[3] = {"COMPASS_PRIO1_ID", "COMPASS_PRIO2_ID", "COMPASS_PRIO3_ID"};
const char *const DEV_ID[3] = {"COMPASS_DEV_ID", "COMPASS_DEV_ID2", "COMPASS_DEV_ID3"};

// What one compass must end up with after detection. Slot and priority are separate numbers: a
// compass may sit in slot 2 and still have priority 1.
struct Found {
    int32_t id;
    uint8_t instance;  // its slot, or EXTRA + k
    int priority;      // -1: none
};

// One start-up and the reboot after it: what storage holds beforehand, which compasses answer, and
// what the parameters show first in memory and then from storage.
struct RegistrationCase {
    const char *name;
    StoredParams stored;
    std::vector<Found> found;  // in probe order
    // The in-memory lists are read right after init(), the stored ones after a second construct().
    // A difference between them means the front end set a value without saving it.
    std::vector<int32_t> prio_in_memory, prio_stored;
    std::vector<int32_t> dev_id_in_memory, dev_id_stored;
};

// Runs init() on real parameters and fake drivers, then constructs the front end again to see
// which ids were saved. Slots are checked through each driver's instance, priorities through
// get_state_id(), which maps a priority to a slot.
TEST_F(CompassTest, RegistrationGivesSlotsAndPriorities)
{
    // Values follow the field order of RegistrationCase; an id of 0 is an empty entry. In the
    // third case GONE keeps PRIO1 although it never answers, so A sits in slot 0 with priority 1
    // and B in slot 1 with priority 2. In the fifth case B works in slot 1, yet COMPASS_DEV_ID2 in
    // storage still names GONE, because the id of a replacement is not saved with the old
    // calibration.
    const RegistrationCase cases[] = {
        {"a fresh board sets what it finds without saving",
         {},
         {{A, 0, 0}, {B, 1, 1}},
         {A, B, 0}, {0, 0, 0}, {A, B, 0}, {0, 0, 0}},
        {"a calibrated board saves the priorities of what it finds",
         {{"COMPASS_DEV_ID", float(A)}},
         {{A, 0, 0}, {B, 1, 1}},
         {A, B, 0}, {A, B, 0}, {A, B, 0}, {A, 0, 0}},
        {"the id of PRIO2_ID gets priority 1 though found first",
         {{"COMPASS_PRIO1_ID", float(GONE)}, {"COMPASS_PRIO2_ID", float(A)}},
         {{A, 0, 1}, {B, 1, 2}},
         {GONE, A, B}, {GONE, A, B}, {A, B, 0}, {0, 0, 0}},
        {"an expected id takes its slot",
         {{"COMPASS_DEV_ID3", float(B)}},
         {{A, 0, 0}, {B, 2, 1}},
         {A, B, 0}, {A, B, 0}, {A, 0, B}, {0, 0, B}},
        {"a gone compass's slot goes to a replacement",
         {{"COMPASS_DEV_ID", float(A)}, {"COMPASS_DEV_ID2", float(GONE)}, {"COMPASS_DEV_ID3", float(C)}},
         {{A, 0, 0}, {B, 1, 1}, {C, 2, 2}},
         {A, B, C}, {A, B, C}, {A, B, C}, {A, GONE, C}},
        {"a fourth compass is an extra id and its driver gives up",
         {},
         {{A, 0, 0}, {B, 1, 1}, {C, 2, 2}, {D, EXTRA, -1}},
         {A, B, C}, {0, 0, 0}, {A, B, C}, {0, 0, 0}},
    };
    for (const RegistrationCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Parameters saved by one case would count as a calibration in the next, so each case
        // starts from empty storage.
        wipe_storage();
        on_board([&] {
            // Has to come before construct(), which is where stored values become the parameters
            // the front end works with.
            saved_before(c.stored);
            Compass &compass = construct();
            for (const Found &f : c.found) {
                // The I2C address is taken back out of the id, bits 8 to 15: for A that gives
                // 0x0C. The cast to unsigned keeps the shift away from a signed value.
                probing().present.push_back({"IST8310", 1, uint8_t((uint32_t(f.id) >> 8) & 0xFF), f.id});
            }
            compass.init();
            for (const Found &f : c.found) {
                FakeCompass *fake = FakeCompass::find(f.id);
                ASSERT_NE(fake, nullptr);
                EXPECT_EQ(fake->instance, f.instance) << f.id;
                // A driver is granted a slot exactly when the case expects a priority; with -1 it
                // only gets an instance number from EXTRA upwards.
                EXPECT_EQ(fake->slot_granted, f.priority >= 0) << f.id;
                if (f.priority >= 0) {
                    EXPECT_EQ(compass.get_state_id(uint8_t(f.priority)), f.instance) << f.id;
                } else {
                    // COMPASS_DEV_ID4 is the first extra id, so this check fits cases with one
                    // extra compass at most. A case with two would need COMPASS_DEV_ID5 as well.
                    EXPECT_EQ(int32_t(get_param("COMPASS_DEV_ID4")), f.id) << "shown as an extra id";
                }
            }
            EXPECT_EQ(params(PRIO), c.prio_in_memory);
            EXPECT_EQ(params(DEV_ID), c.dev_id_in_memory);
            settle();

            // Stands for the reboot: values that were only set in memory are gone, and what
            // remains was saved. No init() follows, so no detection can fill the ids in again.
            construct();
            EXPECT_EQ(params(PRIO), c.prio_stored) << "after a reboot";
            EXPECT_EQ(params(DEV_ID), c.dev_id_stored) << "after a reboot";
            EXPECT_EQ(get_param("COMPASS_DEV_ID4"), 0) << "extra ids are never saved";
        });
    }
}

// Covers a driver that stays although it was given no slot. The front end must still hold no more
// than three backends, which shows in the fourth one never being read.
TEST_F(CompassTest, AFourthBackendIsNotKept)
{
    on_board([] {
        Compass &compass = construct();
        // Set before init(), because the fakes decide during detection whether to give up without
        // a slot.
        FakeCompass::keep_without_slot() = true;
        for (uint8_t a = 0x0C; a <= 0x0F; a++) {
            place("IST8310", 1, a);
        }
        compass.init();
        compass.read();
        // The list holds the refused driver too, so the count proves that the fourth was really
        // created. It also guards the index 3 used below.
        ASSERT_EQ(FakeCompass::all().size(), 4u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_GT(FakeCompass::all()[i]->reads, 0u) << i;
        }
        EXPECT_EQ(FakeCompass::all()[3]->reads, 0u);
    });
}

// --- Probe order --------------------------------------------------------------------

ProbeCall ext(const char *driver, uint8_t address, Rotation r, uint8_t host = 0) { return {driver, 1, address, host, true, r}; }
// Bus 0 and not external, the counterpart of ext(). The host address is 0 except for the AK09916
// behind an ICM20948, which is reached through the host at 0x69 or 0x68.
ProbeCall in(const char *driver, uint8_t address, Rotation r, uint8_t host = 0) { return {driver, 0, address, host, false, r}; }

// The probes with bus 0 internal and bus 1 external.
std::vector<ProbeCall> board_order()
{
    const char *icm = "AK09916+ICM20948";
    // Which bus comes first differs by driver: HMC5843 tries the external bus first, LIS3MDL the
    // internal one. QMC5883L is tried on the external bus only. The rotation belongs to the step
    // as well, so LIS3MDL expects YAW_90 outside and NONE inside.
    std::vector<ProbeCall> order = {
        ext("HMC5843", 0x1E, ROTATION_ROLL_180),
        in("HMC5843", 0x1E, ROTATION_YAW_270),
        ext("QMC5883L", 0x0D, ROTATION_ROLL_180),
        ext(icm, 0x0C, ROTATION_PITCH_180_YAW_90, 0x69),
        ext(icm, 0x0C, ROTATION_PITCH_180_YAW_90, 0x68),
        in(icm, 0x0C, ROTATION_PITCH_180_YAW_90, 0x69),
        in(icm, 0x0C, ROTATION_PITCH_180_YAW_90, 0x68),
        in("LIS3MDL", 0x1C, ROTATION_NONE),
        in("LIS3MDL", 0x1E, ROTATION_NONE),
        ext("LIS3MDL", 0x1C, ROTATION_YAW_90),
        ext("LIS3MDL", 0x1E, ROTATION_YAW_90),
        ext("AK09916", 0x0C, ROTATION_YAW_270),
        in("AK09916", 0x0C, ROTATION_NONE),
    };
    // External and internal alternate for each address here, so a compass at 0x0C on the internal
    // bus is found before one at 0x0D on the external bus.
    for (uint8_t a = 0x0C; a <= 0x0F; a++) {
        order.push_back(ext("IST8310", a, ROTATION_PITCH_180));
        order.push_back(in("IST8310", a, ROTATION_PITCH_180));
    }
    order.push_back(ext("IST8308", 0x0C, ROTATION_NONE));
    order.push_back(in("IST8308", 0x0C, ROTATION_NONE));
    order.push_back(ext("MMC3416", 0x30, ROTATION_NONE));
    order.push_back(in("MMC3416", 0x30, ROTATION_NONE));
    // Unlike IST8310, all four external addresses come before the first internal one.
    for (uint8_t a = 0x20; a <= 0x23; a++) {
        order.push_back(ext("RM3100", a, ROTATION_NONE));
    }
    for (uint8_t a = 0x20; a <= 0x23; a++) {
        order.push_back(in("RM3100", a, ROTATION_NONE));
    }
    for (uint8_t a = 0x10; a <= 0x13; a++) {
        order.push_back(ext("BMM150", a, ROTATION_NONE));
    }
    // The board's own list.
    order.push_back(in("BMM150", 0x10, ROTATION_NONE));
    // The second probe of this device, after the one in the LIS3MDL steps. It runs again because
    // nothing was registered at that address the first time.
    order.push_back(in("LIS3MDL", 0x1C, ROTATION_NONE));
    return order;
}

// No device is present, so no probe is skipped for a held address and detection never ends early.
// The complete list of 39 probes is therefore visible.
TEST_F(CompassTest, ProbesFollowTheFixedOrder)
{
    on_board([] {
        boot();
        EXPECT_THAT(probing().calls, ElementsAreArray(board_order()));
        // Start-up runs exactly one round over the DroneCAN detection entries.
        EXPECT_EQ(probing().dronecan_probes, Compass::DRONECAN_DETECTION_ENTRIES);
        // Every device once per probe (the ICM20948's as well), each the same way.
        EXPECT_EQ(i2c().requests.size(), board_order().size() + 4);
        for (const DeviceRequest &r : i2c().requests) {
            EXPECT_EQ(r.clock, 400000u);
            EXPECT_FALSE(r.smbus);
            EXPECT_EQ(r.timeout_ms, 4u);
        }
    });
}

// Adds a second external bus and puts the same compass on both, so only the bus order can decide
// which one gets slot 0.
TEST_F(CompassTest, TwoExternalBusesAreProbedInBusOrder)
{
    on_board([] {
        Compass &compass = construct();
        // One bit per bus: buses 1 and 2 give the mask 6, and bus 0 stays internal. Set before
        // init(), which reads the mask while probing.
        i2c().external = (1U << 1) | (1U << 2);
        const int32_t first = place("IST8310", 1, 0x0E);
        const int32_t second = place("IST8310", 2, 0x0E);
        compass.init();

        std::vector<ProbeCall> ist_0e;
        for (const ProbeCall &c : probing().calls) {
            if (c.driver == "IST8310" && c.address == 0x0E) {
                ist_0e.push_back(c);
            }
        }
        const std::vector<ProbeCall> want = {
            {"IST8310", 1, 0x0E, 0, true, ROTATION_PITCH_180},
            {"IST8310", 2, 0x0E, 0, true, ROTATION_PITCH_180},
            {"IST8310", 0, 0x0E, 0, false, ROTATION_PITCH_180},
        };
        EXPECT_EQ(ist_0e, want);
        EXPECT_EQ(FakeCompass::find(first)->instance, 0);
        EXPECT_EQ(FakeCompass::find(second)->instance, 1);
        EXPECT_EQ(get_param("COMPASS_EXTERNAL"), 1);
        EXPECT_EQ(get_param("COMPASS_EXTERN2"), 1);
        // Every external step runs on both external buses alike.
        std::vector<ProbeCall> on_bus_1, on_bus_2;
        // Copied by value so that the bus number can be changed to 2. The bus 1 calls then compare
        // equal to the bus 2 calls if driver, address, host, rotation and order all agree.
        for (ProbeCall c : probing().calls) {
            if (c.bus == 1) {
                c.bus = 2;
                on_bus_1.push_back(c);
            } else if (c.bus == 2) {
                on_bus_2.push_back(c);
            }
        }
        EXPECT_EQ(on_bus_2, on_bus_1);
        // Two empty lists are equal too, so this keeps the comparison above from passing without
        // any probe.
        EXPECT_FALSE(on_bus_2.empty());
    });
}

// For each bit the expected list is the full order minus the steps of one driver. Bit 5, a mask of
// 32, takes out five LIS3MDL steps, the one in the board's own list included, and leaves 34. Bit 6
// and bit 8 are independent: the plain AK09916 and the one behind an ICM20948 are switched off
// separately.
TEST_F(CompassTest, EachDisableBitRemovesExactlyItsDriver)
{
    const std::pair<int, const char *> bits[] = {
        {0, "HMC5843"}, {3, "BMM150"},  {5, "LIS3MDL"}, {6, "AK09916"},  {7, "IST8310"},  {8, "AK09916+ICM20948"},
        {9, "MMC3416"}, {12, "QMC5883L"}, {15, "IST8308"}, {16, "RM3100"},
    };
    for (const auto &bit : bits) {
        SCOPED_TRACE(bit.second);
        on_board([&] {
            Compass &compass = construct();
            // Between construct() and init(): the parameter must exist already, and detection must
            // not have run yet.
            set_param("COMPASS_DISBLMSK", float(1UL << bit.first));
            compass.init();
            std::vector<ProbeCall> want;
            for (const ProbeCall &c : board_order()) {
                if (c.driver != bit.second) {
                    want.push_back(c);
                }
            }
            EXPECT_THAT(probing().calls, ElementsAreArray(want));
            EXPECT_EQ(probing().dronecan_probes, Compass::DRONECAN_DETECTION_ENTRIES);
        });
    }
    // The DroneCAN bit leaves the I2C probes untouched, so their number stays that of the full
    // order.
    on_board([] {
        Compass &compass = construct();
        set_param("COMPASS_DISBLMSK", float(1UL << Compass::DRIVER_DRONECAN));
        compass.init();
        EXPECT_EQ(probing().dronecan_probes, 0u);
        EXPECT_EQ(probing().calls.size(), board_order().size());
    });
}

// HMC5843 and LIS3MDL both use 0x1E on bus 1. Once the first is registered there, the later step
// must not talk to the chip again, nor even reach the driver's probe.
TEST_F(CompassTest, AnAddressARegisteredCompassHoldsIsNotOpenedAgain)
{
    on_board([] {
        Compass &compass = construct();
        place("HMC5843", 1, 0x1E, NV_Compass_Backend::DEVTYPE_HMC5883);
        compass.init();
        size_t opened = 0;
        for (const DeviceRequest &r : i2c().requests) {
            opened += r.bus == 1 && r.address == 0x1E ? 1 : 0;
        }
        EXPECT_EQ(opened, 1u) << "the LIS3MDL steps on bus 1 at 0x1E are skipped";
        for (const ProbeCall &c : probing().calls) {
            EXPECT_FALSE(c.driver == "LIS3MDL" && c.bus == 1 && c.address == 0x1E);
        }
    });
}

// Eight compasses, four addresses on two buses, fill three slots and five extra ids. The order is
// 0x0C external, 0x0C internal, 0x0D external for the slots, then the other five as extras, ending
// with 0x0F internal as COMPASS_DEV_ID8. The IST8308 step that would come next no longer runs.
TEST_F(CompassTest, DetectionStopsWithFiveExtraIds)
{
    on_board([] {
        Compass &compass = construct();
        for (uint8_t a = 0x0C; a <= 0x0F; a++) {
            place("IST8310", 1, a);
            place("IST8310", 0, a);
        }
        compass.init();
        ASSERT_FALSE(probing().calls.empty());
        EXPECT_EQ(probing().calls.back(), in("IST8310", 0x0F, ROTATION_PITCH_180)) << "the eighth compass is the last probe";
        EXPECT_EQ(get_param("COMPASS_DEV_ID8"), float(i2c_id(0, 0x0F)));
        EXPECT_EQ(compass.get_count(), 3);
    });
}

// Finding nothing is no fatal error: available() stays true, while everything that needs a compass
// answers false.
TEST_F(CompassTest, ABoardWithoutCompassSaysSoAndRunsOn)
{
    on_board([] {
        Compass &compass = boot();
        EXPECT_THAT(test_board::console(), HasSubstr("No Compass backends available\n"));
        EXPECT_TRUE(compass.available());
        EXPECT_EQ(compass.get_count(), 0);
        EXPECT_FALSE(compass.read());
        EXPECT_FALSE(compass.healthy(0));
        EXPECT_FALSE(compass.use_for_yaw());
    });
}

// --- DroneCAN ----------------------------------------------------------------------

// Reads at 10 Hz for `ms`; the times (ms) at which the DroneCAN entries were probed.
std::vector<uint32_t> read_for(Compass &compass, uint32_t ms)
{
    std::vector<uint32_t> rounds;
    // One read per 100 ms step, so 1100 ms makes 11 reads.
    for (uint32_t t = 0; t < ms; t += 100) {
        const uint32_t before = probing().dronecan_probes;
        compass.read();
        // The probe counter rises only when this read started a detection round, and a round goes
        // through every entry at once.
        if (probing().dronecan_probes != before) {
            EXPECT_EQ(probing().dronecan_probes - before, Compass::DRONECAN_DETECTION_ENTRIES);
            rounds.push_back(NV_HAL::millis());
        }
        hal.scheduler->delay(100);
    }
    return rounds;
}

TEST_F(CompassTest, DroneCANDetectionAtRunTimeWhileDisarmedOncePerSecond)
{
    on_board([] {
        Compass &compass = boot();
        const std::vector<uint32_t> rounds = read_for(compass, 3500);
        ASSERT_GE(rounds.size(), 3u);
        for (size_t i = 1; i < rounds.size(); i++) {
            // A round can start only on a read, and reads are 100 ms apart, so it comes up to one
            // step late: 1000 to 1100 ms after the previous one.
            EXPECT_GE(rounds[i] - rounds[i - 1], 1000u);
            EXPECT_LE(rounds[i] - rounds[i - 1], 1100u);
        }

        // A compass that joins the bus joins the front end.
        const int32_t joining = int32_t(dronecan_id(30));
        // Filling a detection entry plays the part of a node being heard. The next round, due
        // within the 1100 ms that follow, picks it up.
        probing().dronecan[0].dev_id = joining;
        read_for(compass, 1100);
        FakeCompass *fake = FakeCompass::find(joining);
        ASSERT_NE(fake, nullptr);
        EXPECT_TRUE(fake->slot_granted);
        EXPECT_EQ(compass.get_count(), 1);
        // Registration alone gives no field data; health is checked after samples have been
        // flowing for 300 ms.
        fake->stream(Vector3f(200, 0, 400));
        read_for(compass, 300);
        EXPECT_TRUE(compass.healthy(0));

        // While disarmed, 2500 ms would hold at least two rounds, so an empty result shows that
        // arming stops them.
        hal.util->set_soft_armed(true);
        EXPECT_TRUE(read_for(compass, 2500).empty()) << "never while armed";
    });
    // The disable bit holds for both paths: no probe during init() and none from later reads.
    on_board([] {
        Compass &compass = construct();
        set_param("COMPASS_DISBLMSK", float(1UL << Compass::DRIVER_DRONECAN));
        compass.init();
        EXPECT_TRUE(read_for(compass, 2500).empty());
        EXPECT_EQ(probing().dronecan_probes, 0u);
    });
}

// Slots 0..2 calibrated for A (I2C), a DroneCAN compass and, with `third`, B (I2C), in
// that priority; with `replace` a lost DroneCAN compass may be replaced.
const int32_t LOST = int32_t(dronecan_id(10));
const int32_t NEW = int32_t(dronecan_id(20));

StoredParams three_compasses(bool third, bool replace)
{
    // The offset of 55 marks the calibration of the lost compass in slot 1, so a test can tell
    // whether its replacement took it over.
    StoredParams params = {
        {"COMPASS_DEV_ID", float(A)},     {"COMPASS_DEV_ID2", float(LOST)}, {"COMPASS_OFS2_X", 55},
        {"COMPASS_PRIO1_ID", float(A)},   {"COMPASS_PRIO2_ID", float(LOST)},
        {"COMPASS_OPTIONS", replace ? float(Compass::OPTION_ALLOW_DRONECAN_AUTO_REPLACEMENT) : 0},
    };
    if (third) {
        params.push_back({"COMPASS_DEV_ID3", float(B)});
        params.push_back({"COMPASS_PRIO3_ID", float(B)});
    }
    return params;
}

// A and B answer on I2C, LOST stays silent and NEW is heard instead. The same board runs with and
// without the option, so the option alone makes the difference.
TEST_F(CompassTest, ANewDroneCANCompassReplacesALostOne)
{
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "replacement allowed" : "replacement not allowed");
        wipe_storage();
        on_board([&] {
            saved_before(three_compasses(true, allowed));

            Compass &compass = construct();
            place("IST8310", 1, 0x0C);
            place("IST8310", 1, 0x0D);
            probing().dronecan[0].dev_id = NEW;
            compass.init();
            FakeCompass *fake = FakeCompass::find(NEW);
            ASSERT_NE(fake, nullptr);
            // All three priorities are claimed by A, LOST and B. Without the option LOST keeps its
            // claim, and NEW is left as an extra id.
            if (!allowed) {
                EXPECT_TRUE(gcs_texts().empty());
                EXPECT_FALSE(fake->slot_granted);
                EXPECT_EQ(int32_t(get_param("COMPASS_DEV_ID4")), NEW);
                EXPECT_EQ(int32_t(get_param("COMPASS_PRIO2_ID")), LOST);
                return;
            }
            // The number in the message counts from 0: #1 is the compass of COMPASS_PRIO2_ID, here
            // also in slot 1.
            const std::vector<std::string> want = {"1 Mag: Compass #1 with DEVID " + std::to_string(LOST) + " replaced"};
            EXPECT_EQ(gcs_texts(), want);
            EXPECT_TRUE(fake->slot_granted);
            EXPECT_EQ(fake->instance, 1) << "the lost compass's slot";
            EXPECT_EQ(compass.get_offsets(1).x, 55) << "with its calibration";
            EXPECT_EQ(compass.get_state_id(1), 1);
            EXPECT_EQ(compass.get_state_id(0), 0);
            EXPECT_EQ(compass.get_state_id(2), 2) << "the compasses on I2C keep their slots";
            EXPECT_EQ(get_param("COMPASS_DEV_ID4"), 0) << "it left the extra ids";
            settle();

            // The replacement has to be saved, or the board would look for LOST again after a
            // reboot.
            construct();
            EXPECT_EQ(params(PRIO), (std::vector<int32_t>{A, NEW, B}));
        });
    }
}

// With no third compass stored, a priority is free and NEW can register on its own. It must then
// move up to the priority of LOST and not stay behind it, leaving the last priority empty.
TEST_F(CompassTest, ARegisteredReplacementMovesUpToTheFreedPriority)
{
    on_board([] {
        saved_before(three_compasses(false, true));

        Compass &compass = construct();
        place("IST8310", 1, 0x0C);
        probing().dronecan[0].dev_id = NEW;
        compass.init();
        ASSERT_EQ(gcs_texts().size(), 1u);
        const FakeCompass *fake = FakeCompass::find(NEW);
        ASSERT_TRUE(fake->slot_granted);
        // Compared with the driver's own instance and not a fixed number, because what matters
        // here is the priority, whichever slot the compass holds.
        EXPECT_EQ(compass.get_state_id(1), fake->instance);
        // MAX_INSTANCES is the answer for a priority that no compass holds.
        EXPECT_EQ(compass.get_state_id(2), Compass::MAX_INSTANCES);
        settle();

        construct();
        EXPECT_EQ(params(PRIO), (std::vector<int32_t>{A, NEW, 0}));
    });
}

// A CAN bus crowded with compasses must not stop the vehicle: once the extra ids are
// full, further compasses are refused.
TEST_F(CompassTest, ACrowdedCANBusDoesNotStopTheBoard)
{
    on_board(
        [] {
            Compass &compass = construct();
            // Three I2C compasses take all the slots first, so each DroneCAN compass that follows
            // can only become an extra id or be refused.
            const int32_t ids[] = {place("IST8310", 1, 0x0C), place("IST8310", 1, 0x0D), place("IST8310", 1, 0x0E)};
            compass.init();
            for (const int32_t id : ids) {
                FakeCompass::find(id)->stream(Vector3f(200, 0, 400));
            }
            uint8_t node = 30;
            for (int second = 0; second < 5; second++) {
                // Every second all entries turn into nodes with new ids, so no round finds a
                // compass that is already known.
                for (DroneCANEntry &e : probing().dronecan) {
                    e = DroneCANEntry{int32_t(dronecan_id(node++)), nullptr};
                }
                read_for(compass, 1000);
            }
            size_t refused = 0;
            for (const auto &f : FakeCompass::all()) {
                // Extra ids get the instances from MAX_INSTANCES up; this value is one past the
                // last of them and marks a refused driver.
                refused += f->instance == Compass::MAX_INSTANCES + Compass::MAX_UNREG_DEV ? 1 : 0;
            }
            EXPECT_GE(refused, 5u) << "more new compasses than extra ids";
            // The first and last position agree if the text occurs once, but also if it is absent,
            // so the check below for its presence is needed as well.
            EXPECT_EQ(test_board::console().find("Too many compass instances\n"),
                      test_board::console().rfind("Too many compass instances\n"))
                << "said once";
            EXPECT_THAT(test_board::console(), HasSubstr("Too many compass instances\n"));
            EXPECT_EQ(compass.get_count(), 3);
            // The compasses that hold the slots must go on working while newcomers are turned
            // away.
            for (uint8_t i = 0; i < 3; i++) {
                EXPECT_TRUE(compass.healthy(i)) << int(i);
            }
        },
        60ULL * 1000000ULL);
}

}  // namespace
}  // namespace compass_test
