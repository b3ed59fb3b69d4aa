// The board's sensor chips on their buses, each sampling its sensor of the world that is
// attached to the board (nothing without one). Attach them after the boot's power-on (it
// forgets who listens on the buses) and let them go before the boot ends. A test may take
// a chip out (reset its pointer) or put another in its place.
//
// The compass on bus 1 is reached only while the board gives that bus its pins
// (BRD_ALT_CONFIG 1).
#pragma once

#include <stdint.h>

#include <memory>

#include "sim/devices/baro_feed.h"
#include "sim/devices/bmi270.h"
#include "sim/devices/bmp280.h"
#include "sim/devices/imu_sampling.h"
#include "sim/devices/invensensev3.h"
#include "sim/devices/ist8310.h"
#include "sim/devices/lis3mdl.h"
#include "sim/devices/lps22h.h"
#include "sim/devices/ms56xx.h"

namespace sim::board {

struct BoardSensors {
    std::unique_ptr<devices::Bmi270> bmi270;          // SPI1, PB4: the world's IMU 0
    std::unique_ptr<devices::Invensensev3> icm42688;  // SPI2, PC3: the world's IMU 1
    std::unique_ptr<devices::Lis3mdl> lis3mdl;        // I2C bus 0, 0x1C: the world's compass 0
    std::unique_ptr<devices::Ist8310> ist8310;        // I2C bus 1, 0x0E (a GPS module's): compass 1
    std::unique_ptr<devices::Bmp280> bmp280;          // SPI2, PB12: the world's barometer 0
    std::unique_ptr<devices::Lps22h> lps22h;          // SPI1, PA4: the world's barometer 1
    // An external MS5611 at 0x77 on I2C bus 1 (on the pins only under BRD_ALT_CONFIG 1):
    // the world's barometer 0.
    std::unique_ptr<devices::Ms56xx> ms5611;
};

// Attaches every chip of the board.
void attach_board_sensors(BoardSensors &sensors);

// The world's IMU `index` at a time of the board's clock, the world brought up to it.
devices::ImuFeed world_imu_feed(int index);

// The world's barometer `index` at a time of the board's clock, the world brought up to it.
devices::BaroFeed world_baro_feed(int index);

// How the chips sit on the board: their axes turned into the body's.
world::Quat bmi270_mount();
world::Quat icm42688_mount();

// The I2C controller of the board's bus `bus` (0 internal, 1 external).
uint8_t i2c_controller(uint8_t bus);

}  // namespace sim::board
