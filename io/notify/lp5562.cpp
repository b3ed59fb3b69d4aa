/*
 * Drives an LP5562 LED chip for the shared I2C LED base. start_chip resets and checks the chip,
 * then enables it before setting its clock and output mapping. write_colour sends each channel
 * through write_pwm, which remembers what was written so that an unchanged level costs no bus
 * transfer.
 */
#include "io/notify/lp5562.h"

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

namespace {
constexpr uint8_t REG_ENABLE = 0x00;
constexpr uint8_t ENABLE_CHIP = 0x40;
constexpr uint8_t REG_PWM_BLUE = 0x02;  // then green and red
constexpr uint8_t REG_CURRENT_BLUE = 0x05;  // then green and red
constexpr uint8_t CURRENT_AT_RESET = 0xAF;
constexpr uint8_t REG_CONFIG = 0x08;
constexpr uint8_t CONFIG_INTERNAL_CLOCK = 0x01;
constexpr uint8_t REG_RESET = 0x0D;
constexpr uint8_t RESET = 0xFF;
constexpr uint8_t REG_LED_MAP = 0x70;
constexpr uint8_t MAP_ALL_DIRECT = 0x00;
constexpr uint32_t RESET_MS = 100;
constexpr uint32_t ENABLE_MS = 500;
constexpr uint8_t STARTUP_RETRIES = 2;
constexpr RGBLed::Levels LEVELS{0, 255, 170, 85};
}  // namespace

LP5562::LP5562(uint8_t bus) : I2CRGBLed(LEVELS, bus, ADDRESS, STARTUP_RETRIES) {}

bool LP5562::start_chip()
{
    if (!write_register(REG_RESET, RESET)) {
        return false;
    }
    hal.scheduler->delay(RESET_MS);
    for (uint8_t i = 0; i < 3; i++) {
        uint8_t current;
        // Registers 0x05, 0x06 and 0x07 must all read back 0xAF.
        if (!read_register(uint8_t(REG_CURRENT_BLUE + i), current) || current != CURRENT_AT_RESET) {
            return false;
        }
    }
    if (!write_register(REG_ENABLE, ENABLE_CHIP)) {
        return false;
    }
    hal.scheduler->delay(ENABLE_MS);
    return write_register(REG_CONFIG, CONFIG_INTERNAL_CLOCK) && write_register(REG_LED_MAP, MAP_ALL_DIRECT);
}

bool LP5562::write_pwm(uint8_t index, uint8_t level)
{
    // written starts as 0, so without the valid flag a first level of 0 would never be sent.
    if (written_valid[index] && written[index] == level) {
        return true;
    }
    if (!write_register(uint8_t(REG_PWM_BLUE + index), level)) {
        return false;
    }
    written[index] = level;
    written_valid[index] = true;
    return true;
}

bool LP5562::write_colour(uint8_t red, uint8_t green, uint8_t blue)
{
    // All three are tried even if one fails; a retry of the same colour then resends only the
    // failed ones.
    const bool blue_ok = write_pwm(0, blue);
    const bool green_ok = write_pwm(1, green);
    const bool red_ok = write_pwm(2, red);
    return blue_ok && green_ok && red_ok;
}
