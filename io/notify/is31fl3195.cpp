/*
 * Drives an IS31FL3195 LED chip for the shared I2C LED base. start_chip identifies, resets and
 * enables the chip, giving up at the first failed access or unexpected value; write_colour then
 * loads three levels and latches them.
 */
#include "io/notify/is31fl3195.h"

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"

namespace {
constexpr uint8_t REG_PRODUCT_ID = 0x00;
constexpr uint8_t REG_SHUTDOWN = 0x01;
constexpr uint8_t SHUTDOWN_AT_RESET = 0xF0;
constexpr uint8_t SHUTDOWN_NORMAL = 0xF1;
constexpr uint8_t REG_PWM_RED = 0x10;
constexpr uint8_t REG_PWM_GREEN = 0x21;
constexpr uint8_t REG_PWM_BLUE = 0x32;
constexpr uint8_t REG_COLOUR_UPDATE = 0x50;
constexpr uint8_t REG_RESET = 0x5F;
constexpr uint8_t KEY = 0xC5;  // written to the reset and colour-update registers
constexpr uint32_t RESET_MS = 100;
constexpr uint8_t STARTUP_RETRIES = 2;
constexpr RGBLed::Levels LEVELS{0, 255, 170, 85};
}  // namespace

IS31FL3195::IS31FL3195(uint8_t bus) : I2CRGBLed(LEVELS, bus, ADDRESS, STARTUP_RETRIES) {}

bool IS31FL3195::start_chip()
{
    uint8_t id;
    // The address shifted left by one: 0x54 << 1 is 0xA8.
    if (!read_register(REG_PRODUCT_ID, id) || id != uint8_t(ADDRESS << 1)) {
        return false;
    }
    if (!write_register(REG_RESET, KEY)) {
        return false;
    }
    hal.scheduler->delay(RESET_MS);
    uint8_t shutdown;
    if (!read_register(REG_SHUTDOWN, shutdown) || shutdown != SHUTDOWN_AT_RESET) {
        return false;
    }
    return write_register(REG_SHUTDOWN, SHUTDOWN_NORMAL);
}

bool IS31FL3195::write_colour(uint8_t red, uint8_t green, uint8_t blue)
{
    // The update register comes last and && stops at the first failure, so a partly written colour
    // is not applied.
    return write_register(REG_PWM_RED, red) && write_register(REG_PWM_GREEN, green) &&
           write_register(REG_PWM_BLUE, blue) && write_register(REG_COLOUR_UPDATE, KEY);
}
