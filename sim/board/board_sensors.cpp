/*
 * Builds the simulated sensor chips and connects them to the world attached to the board. A chip
 * gets its bus place and, for motion and pressure, a feed: a callback that brings the world up to
 * the board's clock and then reads one sensor from it.
 */
#include "sim/board/board_sensors.h"

#include "board/chibios/bus_tables.h"
#include "board/hwdef.h"
#include "sim/board/world_driver.h"

namespace sim::board {

void attach_board_sensors(BoardSensors &s)
{
    using devices::CompassChip;
    s.bmi270 = std::make_unique<devices::Bmi270>(1, hwdef::LINE_BMI270_CS, world_imu_feed(0), bmi270_mount());
    s.icm42688 = std::make_unique<devices::Invensensev3>(devices::Invensensev3::Variant::icm42688, 2,
                                                         hwdef::LINE_ICM42688_CS, world_imu_feed(1), icm42688_mount());
    // Mounted as their probes expect them: the LIS3MDL square, the IST8310 on its back.
    s.lis3mdl = std::make_unique<devices::Lis3mdl>(CompassChip::Placement{i2c_controller(0), 0x1C, 0, world::Quat()});
    s.ist8310 = std::make_unique<devices::Ist8310>(
        CompassChip::Placement{i2c_controller(1), 0x0E, 1, devices::mounting(0.0, 180.0, 0.0)});
    // This chip and the MS5611 below share the world's barometer 0, so they measure the same
    // source; the LPS22H has barometer 1 to itself.
    s.bmp280 = std::make_unique<devices::Bmp280>(2, hwdef::LINE_BMP280_CS, world_baro_feed(0));
    s.lps22h = std::make_unique<devices::Lps22h>(1, hwdef::LINE_LPS22H_CS, world_baro_feed(1));
    s.ms5611 = std::make_unique<devices::Ms56xx>(devices::Ms56xx::Variant::ms5611, i2c_controller(1),
                                                 world_baro_feed(0));
}

devices::ImuFeed world_imu_feed(int index)
{
    // The index is captured by value because the callback outlives this call. The world is looked
    // up at each sample, so it may be attached or removed after the chips; false leaves the sample
    // untouched.
    return [index](uint64_t clock_us, world::ImuSample &sample) {
        world::World *world = active_world();
        if (world == nullptr || index >= world->imu_count()) {
            return false;
        }
        advance_world(clock_us);
        sample = world->imu(index, world_time_us(clock_us));
        return true;
    };
}

devices::BaroFeed world_baro_feed(int index)
{
    return [index](uint64_t clock_us, world::BaroSample &sample) {
        world::World *world = active_world();
        if (world == nullptr || index >= world->baro_count()) {
            return false;
        }
        advance_world(clock_us);
        sample = world->baro(index);
        return true;
    };
}

// Rolled over and turned a quarter left: chip x along the body's -y, chip y along -x.
world::Quat bmi270_mount()
{
    // A yaw of 1.5 pi is 270 degrees, the same as 90 to the left; the half-turn roll also points
    // chip z along the body's -z.
    return world::Quat::from_euler(world::kPi, 0.0, 1.5 * world::kPi);
}

world::Quat icm42688_mount()
{
    return world::Quat();
}

// The bus number indexes the table directly, so it must be below I2C_BUS_COUNT.
uint8_t i2c_controller(uint8_t bus)
{
    return hwdef::I2C_BUSES[bus].controller;
}

}  // namespace sim::board
