#pragma once

#include <cstdint>

#include "board/hwdef.h"
#include "platform/mcu/gpio.h"

// This board's user-visible pins, analog inputs and the timers of RC input and the
// tone alarm, from the board definition.
namespace board_pins {

// A pin known by number: its processor line and the output (1-8, 0 = none) whose pad
// it is; such a pin is usable only while that output is a GPIO.
using GpioPin = hwdef::GpioPin;
constexpr uint8_t GPIO_PIN_COUNT = hwdef::GPIO_PIN_COUNT;
inline constexpr const GpioPin (&GPIO_PINS)[GPIO_PIN_COUNT] = hwdef::GPIO_PINS;

// Analog inputs of ADC1, converted in this order; each channel is read as the pin of
// the same number.
using AnalogPin = hwdef::AnalogPin;
constexpr uint8_t ANALOG_PIN_COUNT = hwdef::ANALOG_PIN_COUNT;
constexpr float ADC_VOLTS_PER_COUNT = hwdef::ADC_VOLTS_PER_COUNT;
inline constexpr const AnalogPin (&ANALOG_PINS)[ANALOG_PIN_COUNT] = hwdef::ANALOG_PINS;
constexpr int16_t BATT_VOLTAGE_PIN = hwdef::ANALOG_PIN_BATT_VOLTAGE;
constexpr int16_t BATT_CURRENT_PIN = hwdef::ANALOG_PIN_BATT_CURRENT;
constexpr int16_t BATT2_VOLTAGE_PIN = hwdef::ANALOG_PIN_BATT2_VOLTAGE;
constexpr int16_t BATT2_CURRENT_PIN = hwdef::ANALOG_PIN_BATT2_CURRENT;
// The servo-rail RSSI input, not wired on this board.
constexpr int16_t SERVORAIL_RSSI_PIN = 103;

// RC input: a capture timer channel (index 0-3) on its pad.
constexpr mcu::Line RCIN_LINE = hwdef::RCIN_LINE;
constexpr uint8_t RCIN_TIMER = hwdef::RCIN_TIMER;
constexpr uint8_t RCIN_TIMER_CHANNEL = hwdef::RCIN_TIMER_CHANNEL;

// Tone alarm: a timer channel (index 0-3) in an alternate function of its pad.
constexpr mcu::Line ALARM_LINE = hwdef::ALARM_LINE;
constexpr uint8_t ALARM_ALTERNATE = hwdef::ALARM_ALTERNATE;
constexpr uint8_t ALARM_TIMER = hwdef::ALARM_TIMER;
constexpr uint8_t ALARM_TIMER_CHANNEL = hwdef::ALARM_TIMER_CHANNEL;

// The pins an alternate configuration (BRD_ALT_CONFIG) gives a new mode and a new
// user: serial port 2's PB10 and PB11 become I2C bus 1 under configuration 1.
using AltPin = hwdef::AltPin;
constexpr uint8_t ALT_PIN_COUNT = hwdef::ALT_PIN_COUNT;
inline constexpr const AltPin (&ALT_PINS)[hwdef::ALT_PIN_COUNT] = hwdef::ALT_PINS;

// The line mode word of an alternate pin.
constexpr uint32_t alt_mode(const AltPin &alt)
{
    return alt.mode | (alt.otype != 0 ? mcu::MODE_OPEN_DRAIN : 0u) | (uint32_t(alt.speed) << mcu::MODE_SPEED_SHIFT) |
           (uint32_t(alt.pull) << mcu::MODE_PULL_SHIFT) | (uint32_t(alt.af) << mcu::MODE_AF_SHIFT);
}

// The line a peripheral pin (`kind`, peripheral number `instance`) uses under
// alternate configuration `config`: the pin the configuration gives it, else none (0)
// when the configuration takes its own line away, else its own line.
constexpr mcu::Line resolve_alt_line(uint8_t config, mcu::Line line, uint8_t kind, uint8_t instance)
{
    if (config == 0) {
        return line;
    }
    for (const AltPin &alt : ALT_PINS) {
        if (alt.config == config && alt.kind == kind && alt.instance == instance) {
            return alt.line;
        }
    }
    for (const AltPin &alt : ALT_PINS) {
        if (alt.config == config && alt.line == line) {
            return mcu::kNoLine;
        }
    }
    return line;
}

// The pads a peripheral pin is wired to on the board: its own line, else the first one
// an alternate configuration gives it (0 when none does).
constexpr mcu::Line wired_line(mcu::Line line, uint8_t kind, uint8_t instance)
{
    for (const AltPin &alt : ALT_PINS) {
        if (line == mcu::kNoLine && alt.config != 0 && alt.kind == kind && alt.instance == instance) {
            return alt.line;
        }
    }
    return line;
}

// The mode word the board definition gives a line at start-up.
constexpr uint32_t default_mode(mcu::Line line)
{
    const hwdef::PortDefaults &port = hwdef::PORT_DEFAULTS[mcu::line_port(line)];
    const uint8_t pad = mcu::line_pad(line);
    const uint32_t af = ((pad < 8 ? port.afrl : port.afrh) >> (4 * (pad & 7u))) & 15u;
    return ((port.moder >> (2 * pad)) & 3u) | (((port.otyper >> pad) & 1u) != 0 ? mcu::MODE_OPEN_DRAIN : 0u) |
           (((port.ospeedr >> (2 * pad)) & 3u) << mcu::MODE_SPEED_SHIFT) |
           (((port.pupdr >> (2 * pad)) & 3u) << mcu::MODE_PULL_SHIFT) | (af << mcu::MODE_AF_SHIFT);
}

}  // namespace board_pins
