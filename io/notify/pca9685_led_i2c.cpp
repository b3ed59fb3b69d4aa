#include "io/notify/pca9685_led_i2c.h"

namespace {
constexpr uint8_t REG_MODE1 = 0;
constexpr uint8_t MODE1_SLEEP = 1U << 4;
constexpr uint8_t MODE1_AUTO_INCREMENT = 1U << 5;
constexpr uint8_t REG_LED0_ON_L = 6;  // four registers per output
constexpr uint8_t STARTUP_RETRIES = 5;
constexpr RGBLed::Levels LEVELS{255, 0, 127, 79};

// One output's on and off counts (12 bits, low byte first): on at 0, off at level * 16.
void put_output(uint8_t *regs, uint8_t level)
{
    const uint16_t off = uint16_t(level * 16U);
    regs[0] = 0;
    regs[1] = 0;
    regs[2] = uint8_t(off & 0xFF);
    regs[3] = uint8_t(off >> 8);
}
}  // namespace

PCA9685LED_I2C::PCA9685LED_I2C() : I2CRGBLed(LEVELS, BUS, ADDRESS, STARTUP_RETRIES) {}

bool PCA9685LED_I2C::start_chip()
{
    // Out of sleep, with the register address moving on after each byte.
    uint8_t mode1;
    if (!read_register(REG_MODE1, mode1)) {
        return false;
    }
    mode1 = uint8_t((mode1 & ~MODE1_SLEEP) | MODE1_AUTO_INCREMENT);
    return write_register(REG_MODE1, mode1);
}

bool PCA9685LED_I2C::write_colour(uint8_t red, uint8_t green, uint8_t blue)
{
    uint8_t block[1 + 3 * 4];
    block[0] = REG_LED0_ON_L;
    put_output(&block[1], blue);
    put_output(&block[5], green);
    put_output(&block[9], red);
    return write_block(block, sizeof(block));
}
