/*
 * Boots the host board with the world attached but the board's own compass models removed, and
 * runs a test body inside the vehicle's setup on a newly constructed Compass. The body starts the
 * front end itself, so it can place chips and set parameters first. The waiting helpers let board
 * time pass and read the front end every 100 ms, which is what makes new fields appear; the
 * console helpers look at text shared with the boot support.
 */
#include "tests/sensors/compass/chip_board.h"

#include "board/hal/system.h"
#include "tests/board/chibios/board_boot_support.h"
#include "tests/sensors/compass/bus_pins.h"

namespace chip_test {

namespace {

// Static bytes, so that the parameter table has an address before setup constructs the object
// there.
alignas(Compass) uint8_t compass_storage[sizeof(Compass)];
const NV_Param::Info var_info[] = {
    {"COMPASS_", compass_storage, NV_Param::group(Compass::var_info), 0, 147, nv_var_type::GROUP},
    {"", nullptr, NV_Param::DefaultOrGroup(0.0f), 0, 0, nv_var_type::NONE},
};
NV_Param param_system(var_info);

}  // namespace

CompassChip::Placement at(uint8_t bus, uint8_t address, int world_compass, double roll, double pitch, double yaw)
{
    return {sim::board::i2c_controller(bus), address, world_compass, mounting(roll, pitch, yaw)};
}

ChipBoard::ChipBoard(const sim::world::WorldOptions &options)
    : world_(sim::world::World::create(options)), booted(std::make_unique<board_test::BootedBoard>(dir.path()))
{
    attached = std::make_unique<sim::board::WorldBoard>(*world_, booted->boot->simulation());
    // Takes both models off their buses, leaving only the chips a test adds to answer.
    attached->sensors().lis3mdl.reset();
    attached->sensors().ist8310.reset();
}

void ChipBoard::run(const std::function<void(Compass &)> &body, uint64_t max_us)
{
    // The console text is global, so output from before this run would otherwise satisfy
    // console_has.
    board_test::console.clear();
    bool done = false;
    board_test::vehicle.on_setup = [&] {
        Compass *compass = compass_test::construct_compass(compass_storage);
        body(*compass);
        done = true;
    };
    ASSERT_TRUE(booted->boot->run_until([&] { return done; }, max_us)) << "the body did not end";
}

const std::string &console()
{
    return board_test::console;
}

bool console_has(const std::string &text)
{
    // What was printed last is still on its way through USB.
    hal.scheduler->delay(20);
    return board_test::console.find(text) != std::string::npos;
}

void read_for(Compass &compass, uint32_t ms)
{
    // Waits before each read and rounds up: 250 ms gives three reads over 300 ms.
    for (uint32_t t = 0; t < ms; t += 100) {
        hal.scheduler->delay(100);
        compass.read();
    }
}

::testing::AssertionResult field_near(Compass &compass, uint8_t i, const Vector3f &expected, float fraction)
{
    const Vector3f &field = compass.get_field(i);
    const float error = (field - expected).length();
    // The tolerance scales with the expected length: at 0.02, a 500 mG field may be off by 10 mG
    // in total, not per axis.
    if (error <= fraction * expected.length()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "field (" << field.x << ", " << field.y << ", " << field.z
                                         << ") expected (" << expected.x << ", " << expected.y << ", " << expected.z
                                         << "), off by " << error;
}

uint32_t publications(Compass &compass, uint8_t i, uint32_t ms)
{
    uint32_t published = 0;
    uint32_t last = compass.last_update_usec(i);
    for (uint32_t t = 0; t < ms; t += 100) {
        hal.scheduler->delay(100);
        compass.read();
        // Counts at most one publication per read, so 1000 ms can give no more than 10, however
        // fast the chip samples.
        if (compass.last_update_usec(i) != last) {
            published++;
            last = compass.last_update_usec(i);
        }
    }
    return published;
}

uint32_t reads_over(Compass &compass, CompassChip &chip, uint8_t reg, uint32_t ms)
{
    // The chip's count is running, so only the difference belongs to this period.
    const uint32_t before = chip.reads(reg);
    read_for(compass, ms);
    return chip.reads(reg) - before;
}

}  // namespace chip_test
