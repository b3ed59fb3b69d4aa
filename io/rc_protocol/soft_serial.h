#pragma once

#include <stdint.h>

// A software UART for the RC input pin: it turns the high and low times of an idle-high
// line (pulse pairs, in us) into bytes by counting bit times. An inverted line is
// un-inverted by the caller, which hands over the low time before the high time.
class SoftSerial {
public:
    enum serial_config : uint8_t {
        SERIAL_CONFIG_8N1 = 0,   // start bit, 8 data bits, 1 stop bit
        SERIAL_CONFIG_8E2I = 1,  // 8 data bits, even parity, 2 stop bits (sent on an inverted line)
        SERIAL_CONFIG_8N1I = 2,  // 8N1 (sent on an inverted line)
    };

    SoftSerial(uint32_t baudrate, serial_config config);

    // One high time and the low time after it; true with `byte` when a byte completed.
    // A zero width (the capture's marker of lost edges) resets the UART.
    bool process_pulse(uint32_t width_high, uint32_t width_low, uint8_t &byte);
    // The time, on the pulses' own time base (the sum of every width seen), at which
    // the pair that completed the last byte began.
    uint32_t get_byte_timestamp_us() const { return byte_timestamp_us; }
    uint32_t baud() const { return baudrate; }

private:
    void reset();
    uint32_t bit_count(uint32_t width_us) const;

    const uint32_t baudrate;
    const serial_config config;
    const uint32_t half_bit;    // us
    const uint8_t byte_width;   // bits per byte on the line
    const uint16_t stop_mask;   // the stop bits in the shift register

    uint32_t timestamp_us = 0;
    uint32_t byte_timestamp_us = 0;
    uint32_t state_byte = 0;    // line bits of the byte under way, first bit lowest
    uint32_t state_bit_offset = 0;
};
