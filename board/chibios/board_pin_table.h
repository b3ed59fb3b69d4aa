#pragma once

#include <cstdint>

#include "platform/mcu/gpio.h"

// This board's user-visible pins, analog inputs and the timers of RC input and the
// tone alarm. (The pads' default modes are in the board definition file.)
namespace board_pins {

constexpr mcu::Line PA0 = mcu::line(mcu::PORT_A, 0);
constexpr mcu::Line PB3 = mcu::line(mcu::PORT_B, 3);
constexpr mcu::Line PB5 = mcu::line(mcu::PORT_B, 5);
constexpr mcu::Line PB10 = mcu::line(mcu::PORT_B, 10);
constexpr mcu::Line PB11 = mcu::line(mcu::PORT_B, 11);

// A pin known by number: its processor line and the output (1-8, 0 = none) whose pad
// it is; such a pin is usable only while that output is a GPIO.
struct GpioPin {
    uint8_t pin_num;
    uint8_t output;
    mcu::Line line;
};

constexpr uint8_t GPIO_PIN_COUNT = 10;
constexpr GpioPin GPIO_PINS[GPIO_PIN_COUNT] = {
    {0, 0, PB3},  // blue LED
    {50, 1, mcu::line(mcu::PORT_B, 1)},
    {51, 2, mcu::line(mcu::PORT_B, 0)},
    {52, 3, mcu::line(mcu::PORT_A, 8)},
    {53, 4, mcu::line(mcu::PORT_A, 3)},
    {54, 5, mcu::line(mcu::PORT_A, 2)},
    {55, 6, mcu::line(mcu::PORT_A, 1)},
    {56, 7, mcu::line(mcu::PORT_C, 9)},
    {57, 8, mcu::line(mcu::PORT_C, 8)},
    {58, 0, PA0},  // the tone alarm's timer pin
};

// Analog inputs of ADC1, converted in this order; each channel is read as the pin of
// the same number.
struct AnalogPin {
    uint8_t channel;
    int16_t pin;
    float scale;  // volts per count
};
constexpr uint8_t ANALOG_PIN_COUNT = 4;
constexpr float ADC_VOLTS_PER_COUNT = 3.3f / 4096.0f;
constexpr AnalogPin ANALOG_PINS[ANALOG_PIN_COUNT] = {
    {10, 10, ADC_VOLTS_PER_COUNT},  // PC0 battery voltage
    {11, 11, ADC_VOLTS_PER_COUNT},  // PC1 second battery current
    {12, 12, ADC_VOLTS_PER_COUNT},  // PC2 second battery voltage
    {15, 15, ADC_VOLTS_PER_COUNT},  // PC5 battery current
};
constexpr int16_t BATT_VOLTAGE_PIN = 10;
constexpr int16_t BATT_CURRENT_PIN = 15;
constexpr int16_t BATT2_VOLTAGE_PIN = 12;
constexpr int16_t BATT2_CURRENT_PIN = 11;
// The servo-rail RSSI input, not wired on this board.
constexpr int16_t SERVORAIL_RSSI_PIN = 103;

// RC input: PB5 in alternate function 2 is timer 3 channel 2 (index 1).
constexpr mcu::Line RCIN_LINE = PB5;
constexpr uint8_t RCIN_TIMER = 3;
constexpr uint8_t RCIN_TIMER_CHANNEL = 1;

// Tone alarm: PA0 in alternate function 2 is timer 5 channel 1 (index 0).
constexpr mcu::Line ALARM_LINE = PA0;
constexpr uint8_t ALARM_ALTERNATE = 2;
constexpr uint8_t ALARM_TIMER = 5;
constexpr uint8_t ALARM_TIMER_CHANNEL = 0;

}  // namespace board_pins
