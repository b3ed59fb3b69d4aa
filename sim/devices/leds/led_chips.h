// RGB LED controller models: a Toshiba-style controller, the PCA9685, the LP5562 and the
// IS31FL3195, each with the registers its driver uses.
#pragma once

#include <stdint.h>

#include "sim/devices/leds/led_chip.h"

namespace sim::devices {

// At 0x55: enable register 4, 4-bit PWM registers 1-3 (blue, green, red), the address
// moving on after each byte. Lit 0-15 while enabled (value 3).
class ToshibaLed : public LedChip {
public:
    static constexpr uint8_t ADDRESS = 0x55;
    static constexpr uint8_t REG_PWM_BLUE = 1, REG_PWM_GREEN = 2, REG_PWM_RED = 3, REG_ENABLE = 4;

    explicit ToshibaLed(uint8_t controller);
    Light shown() const override;

protected:
    void power_on() override;
};

// At 0x40: MODE1 (register 0) with sleep (bit 4, set at power-on) and auto-increment
// (bit 5), then four registers per output from register 6 (on and off counts, 12 bits
// low byte first, bit 4 of the high bytes full on and full off). Outputs 0-2 drive blue,
// green and red of an LED wired to the supply, so an output lights while it is low:
// lit 0-4096 counts of 4096.
class Pca9685 : public LedChip {
public:
    static constexpr uint8_t ADDRESS = 0x40;
    static constexpr uint8_t REG_MODE1 = 0;
    static constexpr uint8_t MODE1_SLEEP = 1U << 4;
    static constexpr uint8_t MODE1_AUTO_INCREMENT = 1U << 5;
    static constexpr uint8_t REG_LED0 = 6;

    explicit Pca9685(uint8_t controller);
    Light shown() const override;

    // The counts of 4096 that output `output` is high.
    uint16_t high_counts(uint8_t output) const;

protected:
    void power_on() override;
    void on_write(uint8_t reg, uint8_t value) override;

private:
    void set_auto_increment(bool on);
};

// At 0x30: ENABLE 0 (chip enable 0x40), PWM 2-4 (blue, green, red), current 5-7 (0xAF
// at reset), CONFIG 8 (bit 0 internal clock), RESET 13 (0xFF resets every register),
// LED_MAP 0x70 (0: every output under direct PWM control). Lit 0-255 when enabled on its
// clock and mapped to direct control.
class Lp5562 : public LedChip {
public:
    static constexpr uint8_t ADDRESS = 0x30;
    static constexpr uint8_t REG_ENABLE = 0x00, REG_PWM_BLUE = 0x02, REG_PWM_GREEN = 0x03, REG_PWM_RED = 0x04;
    static constexpr uint8_t REG_CURRENT_BLUE = 0x05, REG_CONFIG = 0x08, REG_RESET = 0x0D, REG_LED_MAP = 0x70;
    static constexpr uint8_t CURRENT_AT_RESET = 0xAF;

    explicit Lp5562(uint8_t controller);
    Light shown() const override;

protected:
    void power_on() override;
    void on_write(uint8_t reg, uint8_t value) override;
    void show_identity(bool wrong) override;
};

// At 0x54: register 0 reads the chip's address shifted left by one; RESET 0x5F (0xC5
// resets every register), SHUTDOWN 1 (0xF0 at reset, bit 0 normal operation), PWM 0x10,
// 0x21, 0x32 (red, green, blue), taking effect when 0xC5 is written to UPDATE 0x50. Lit
// 0-255 in normal operation.
class Is31fl3195 : public LedChip {
public:
    static constexpr uint8_t ADDRESS = 0x54;
    static constexpr uint8_t REG_PRODUCT_ID = 0x00, REG_SHUTDOWN = 0x01;
    static constexpr uint8_t REG_PWM_RED = 0x10, REG_PWM_GREEN = 0x21, REG_PWM_BLUE = 0x32;
    static constexpr uint8_t REG_UPDATE = 0x50, REG_RESET = 0x5F, KEY = 0xC5;
    static constexpr uint8_t SHUTDOWN_AT_RESET = 0xF0;

    explicit Is31fl3195(uint8_t controller);
    Light shown() const override;

protected:
    void power_on() override;
    void on_write(uint8_t reg, uint8_t value) override;
    void show_identity(bool wrong) override;

private:
    Light latched;
};

}  // namespace sim::devices
