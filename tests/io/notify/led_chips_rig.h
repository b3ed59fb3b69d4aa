// The four LED controller models together on the booted board: the Toshiba-style chip
// and the LP5562 on bus 0 (internal), the PCA9685 and the IS31FL3195 on bus 1
// (external, with its pins under the alternate configuration), and the light each
// should show for a step of a pattern at a level.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "io/notify/rgb_led.h"
#include "sim/board/board_sensors.h"
#include "sim/devices/leds/led_chips.h"
#include "tests/io/notify/notify_rig.h"

namespace notify_rig {

using sim::devices::Light;

// NTF_LED_TYPES bits of the four.
constexpr float TOSHIBA_BUS0 = 1 << 1;
constexpr float PCA9685 = 1 << 3;
constexpr float LP5562_INTERNAL = 1 << 14;
constexpr float IS31FL3195_EXTERNAL = 1 << 15;
constexpr float ALL_FOUR = TOSHIBA_BUS0 + PCA9685 + LP5562_INTERNAL + IS31FL3195_EXTERNAL;

struct Chips {
    sim::devices::ToshibaLed toshiba{sim::board::i2c_controller(0)};
    sim::devices::Lp5562 lp5562{sim::board::i2c_controller(0)};
    sim::devices::Pca9685 pca9685{sim::board::i2c_controller(1)};
    sim::devices::Is31fl3195 is31fl3195{sim::board::i2c_controller(1)};

    struct Entry {
        const char *name;
        sim::devices::LedChip *chip;
        RGBLed::Levels levels;
    };
    std::vector<Entry> all()
    {
        return {{"Toshiba", &toshiba, {0, 255, 128, 17}},
                {"LP5562", &lp5562, {0, 255, 170, 85}},
                {"PCA9685", &pca9685, {255, 0, 127, 79}},
                {"IS31FL3195", &is31fl3195, {0, 255, 170, 85}}};
    }

    // What `chip` lights for these levels of red, green and blue as the driver sends them.
    static Light light_of(const sim::devices::LedChip *chip, const Chips &chips, uint8_t r, uint8_t g, uint8_t b)
    {
        if (chip == &chips.toshiba) {
            return {uint16_t(r >> 4), uint16_t(g >> 4), uint16_t(b >> 4)};
        }
        if (chip == &chips.pca9685) {
            return {uint16_t(4096 - r * 16), uint16_t(4096 - g * 16), uint16_t(4096 - b * 16)};
        }
        return {r, g, b};
    }
    // The light of one pattern step (RGBLed's colour bits) at `level`.
    Light step_light(const Entry &e, uint8_t colours, uint8_t level) const
    {
        const auto pick = [&](uint8_t bit) { return (colours & bit) != 0 ? level : e.levels.off; };
        return light_of(e.chip, *this, pick(RGBLed::RED), pick(RGBLed::GREEN), pick(RGBLed::BLUE));
    }
};

}  // namespace notify_rig
