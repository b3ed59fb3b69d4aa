/*
 * Turns the registers a driver writes into the light each of four LED controllers would show. The
 * constructors and, where a chip has one, the reset command go through power_on; on_write handles
 * the registers that act when written, and shown works out the colour afresh from the register
 * values. The IS31FL3195 differs: its colour comes from a copy taken at the last update command.
 */
#include "sim/devices/leds/led_chips.h"

namespace sim::devices {

namespace {
void clear_registers(RegisterFile &file)
{
    for (unsigned reg = 0; reg < RegisterFile::kRegisters; reg++) {
        file.set(uint8_t(reg), 0);
    }
}
}  // namespace

// --- Toshiba-style ---------------------------------------------------------------------

ToshibaLed::ToshibaLed(uint8_t controller) : LedChip(controller, ADDRESS)
{
    power_on();
}

void ToshibaLed::power_on()
{
    clear_registers(*this);
}

Light ToshibaLed::shown() const
{
    // Both low bits must be set; one alone leaves the LED dark.
    if ((get(REG_ENABLE) & 0x03) != 0x03) {
        return {};
    }
    return {uint16_t(get(REG_PWM_RED) & 0x0F), uint16_t(get(REG_PWM_GREEN) & 0x0F), uint16_t(get(REG_PWM_BLUE) & 0x0F)};
}

// --- PCA9685 ---------------------------------------------------------------------------

namespace {
constexpr uint8_t FULL_BIT = 1U << 4;  // in the high byte of an on or off count
constexpr uint16_t COUNTS = 4096;
}  // namespace

Pca9685::Pca9685(uint8_t controller) : LedChip(controller, ADDRESS)
{
    power_on();
}

void Pca9685::power_on()
{
    clear_registers(*this);
    set(REG_MODE1, MODE1_SLEEP | 0x01);  // asleep, answering the all-call address
    // Every output full off.
    for (uint8_t output = 0; output < 16; output++) {
        set(uint8_t(REG_LED0 + 4 * output + 3), FULL_BIT);
    }
    // MODE1 has just been set without its auto-increment bit, so the address must stand still to
    // match.
    set_auto_increment(false);
}

void Pca9685::set_auto_increment(bool on)
{
    for (unsigned reg = 0; reg < kRegisters; reg++) {
        set_no_increment(uint8_t(reg), !on);
    }
}

void Pca9685::on_write(uint8_t reg, uint8_t value)
{
    if (reg == REG_MODE1) {
        set_auto_increment((value & MODE1_AUTO_INCREMENT) != 0);
    }
}

uint16_t Pca9685::high_counts(uint8_t output) const
{
    const uint8_t base = uint8_t(REG_LED0 + 4 * output);
    const uint8_t on_high = get(uint8_t(base + 1));
    const uint8_t off_high = get(uint8_t(base + 3));
    // Full off is tested first because it wins when both full bits are set.
    if ((off_high & FULL_BIT) != 0) {
        return 0;
    }
    if ((on_high & FULL_BIT) != 0) {
        return COUNTS;
    }
    const uint16_t on = uint16_t(get(base) | ((on_high & 0x0F) << 8));
    const uint16_t off = uint16_t(get(uint8_t(base + 2)) | ((off_high & 0x0F) << 8));
    // The mask wraps a pulse that runs past the end of the cycle: on at 4000 and off at 100 is
    // high for 196 counts. Equal counts give 0.
    return uint16_t((off - on) & 0x0FFF);
}

Light Pca9685::shown() const
{
    if ((get(REG_MODE1) & MODE1_SLEEP) != 0) {
        return {};
    }
    // An output lights while low, so 1024 high counts show as 3072. Full off, the power-on
    // setting, therefore shows 4096 as soon as the chip is awake.
    return {uint16_t(COUNTS - high_counts(2)), uint16_t(COUNTS - high_counts(1)), uint16_t(COUNTS - high_counts(0))};
}

// --- LP5562 ----------------------------------------------------------------------------

namespace {
constexpr uint8_t ENABLE_CHIP = 0x40;
constexpr uint8_t CONFIG_INTERNAL_CLOCK = 0x01;
constexpr uint8_t LP5562_RESET = 0xFF;
}  // namespace

Lp5562::Lp5562(uint8_t controller) : LedChip(controller, ADDRESS)
{
    power_on();
}

void Lp5562::power_on()
{
    clear_registers(*this);
    // Clearing wiped the current registers, so the identity is put back as the fault setting has
    // it, and a wrong chip stays wrong through a reset.
    show_identity(wrong_identity());
}

void Lp5562::show_identity(bool wrong)
{
    // The three current registers serve as this chip's identity, told by their reset value.
    for (uint8_t i = 0; i < 3; i++) {
        set(uint8_t(REG_CURRENT_BLUE + i), wrong ? 0x00 : CURRENT_AT_RESET);
    }
}

void Lp5562::on_write(uint8_t reg, uint8_t value)
{
    if (reg == REG_RESET && value == LP5562_RESET) {
        power_on();
    }
}

Light Lp5562::shown() const
{
    const bool running = (get(REG_ENABLE) & ENABLE_CHIP) != 0 && (get(REG_CONFIG) & CONFIG_INTERNAL_CLOCK) != 0;
    if (!running || get(REG_LED_MAP) != 0) {
        return {};
    }
    return {get(REG_PWM_RED), get(REG_PWM_GREEN), get(REG_PWM_BLUE)};
}

// --- IS31FL3195 ------------------------------------------------------------------------

Is31fl3195::Is31fl3195(uint8_t controller) : LedChip(controller, ADDRESS)
{
    set_read_only(REG_PRODUCT_ID);
    power_on();
}

void Is31fl3195::power_on()
{
    clear_registers(*this);
    show_identity(wrong_identity());
    set(REG_SHUTDOWN, SHUTDOWN_AT_RESET);
    // Without this the colour from before the reset would light again once the driver left
    // shutdown.
    latched = {};
}

// The chip's own value is 0x54 shifted left by one, 0xA8.
void Is31fl3195::show_identity(bool wrong)
{
    set(REG_PRODUCT_ID, wrong ? 0x5A : uint8_t(ADDRESS << 1));
}

void Is31fl3195::on_write(uint8_t reg, uint8_t value)
{
    if (reg == REG_RESET && value == KEY) {
        power_on();
    } else if (reg == REG_UPDATE && value == KEY) {
        // All three colours change together here; PWM writes made afterwards stay unseen until the
        // next update.
        latched = {get(REG_PWM_RED), get(REG_PWM_GREEN), get(REG_PWM_BLUE)};
    }
}

Light Is31fl3195::shown() const
{
    // Shutdown only hides the latched colour, which returns when bit 0 is set again.
    return (get(REG_SHUTDOWN) & 0x01) != 0 ? latched : Light{};
}

}  // namespace sim::devices
