#pragma once

#include <cstdint>

#include "board/hwdef.h"
#include "platform/mcu/gpio.h"

// This board's user-visible pins, analog inputs and the timers of RC input and the
// tone alarm, from the board definition.
namespace board_pins {

constexpr mcu::Line PB10 = mcu::line(mcu::PORT_B, 10);
constexpr mcu::Line PB11 = mcu::line(mcu::PORT_B, 11);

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

}  // namespace board_pins
