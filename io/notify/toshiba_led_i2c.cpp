/*
 * Drives the RGB controller by turning 8-bit levels into its 4-bit ones and writing all three in
 * one block that begins with the first register's number.
 */
#include "io/notify/toshiba_led_i2c.h"

namespace {
constexpr uint8_t REG_PWM_BLUE = 1;  // then green and red
constexpr uint8_t REG_ENABLE = 4;
constexpr uint8_t ENABLE = 0x03;
constexpr uint8_t STARTUP_RETRIES = 10;
// After the shift by 4 these become 0, 15, 8 and 1; a level below 16 would be dark.
constexpr RGBLed::Levels LEVELS{0, 255, 128, 17};
}  // namespace

ToshibaLED_I2C::ToshibaLED_I2C(uint8_t bus) : I2CRGBLed(LEVELS, bus, ADDRESS, STARTUP_RETRIES) {}

bool ToshibaLED_I2C::start_chip()
{
    const uint8_t off = levels.off >> 4;
    const uint8_t all_off[] = {REG_PWM_BLUE, off, off, off};
    // If enabling fails, the colour block is not written and the start counts as failed.
    return write_register(REG_ENABLE, ENABLE) && write_block(all_off, sizeof(all_off));
}

bool ToshibaLED_I2C::write_colour(uint8_t red, uint8_t green, uint8_t blue)
{
    // The chip takes the top four bits of each level.
    const uint8_t pwm[] = {REG_PWM_BLUE, uint8_t(blue >> 4), uint8_t(green >> 4), uint8_t(red >> 4)};
    return write_block(pwm, sizeof(pwm));
}
