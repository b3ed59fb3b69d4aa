#include "io/rc_protocol/soft_serial.h"

#include "core/crc/crc.h"

namespace {

// A run longer than this many bits is a break whatever its length; counting further
// only risks overflow.
constexpr uint32_t MAX_RUN_BITS = 0xFFFF;

}  // namespace

SoftSerial::SoftSerial(uint32_t _baudrate, serial_config _config)
    : baudrate(_baudrate),
      config(_config),
      half_bit(_baudrate == 0 ? 0 : 500000U / _baudrate),
      byte_width(_config == SERIAL_CONFIG_8E2I ? 12 : 10),
      stop_mask(_config == SERIAL_CONFIG_8E2I ? 0xC00 : 0x200)
{
}

void SoftSerial::reset()
{
    state_byte = 0;
    state_bit_offset = 0;
}

// Whole bit times in a run, rounded to the nearest. The product is taken in 64 bits: a
// 16-bit width at 200000 baud passes 2^32.
uint32_t SoftSerial::bit_count(uint32_t width_us) const
{
    const uint64_t bits = (uint64_t(width_us) + half_bit) * baudrate / 1000000U;
    return bits > MAX_RUN_BITS ? MAX_RUN_BITS : uint32_t(bits);
}

bool SoftSerial::process_pulse(uint32_t width_high, uint32_t width_low, uint8_t &byte)
{
    byte_timestamp_us = timestamp_us;
    timestamp_us += width_high + width_low;

    uint32_t bits_high = bit_count(width_high);
    const uint32_t bits_low = bit_count(width_low);
    if (bits_high == 0 || bits_low == 0) {
        reset();
        return false;
    }
    if (bits_high >= byte_width) {
        bits_high = byte_width - 1U;  // the stop bits and the idle line before the next start bit
    }
    if (state_bit_offset == 0) {
        bits_high = 0;  // idle, waiting for a start bit
    }

    if (state_bit_offset < 32) {
        state_byte |= ((1U << bits_high) - 1U) << state_bit_offset;
    }
    state_bit_offset += bits_high + bits_low;
    if (state_bit_offset < byte_width) {
        return false;
    }

    const bool start_bit_ok = (state_byte & 1U) == 0;
    const bool stop_bits_ok = (state_byte & stop_mask) == stop_mask;
    const uint8_t data = uint8_t(state_byte >> 1);
    const bool parity_ok = config != SERIAL_CONFIG_8E2I || ((state_byte >> 9) & 1U) == parity(data);
    if (!start_bit_ok || !stop_bits_ok || !parity_ok) {
        reset();
        return false;
    }
    byte = data;

    state_byte >>= byte_width;
    state_bit_offset -= byte_width;
    if (state_bit_offset > byte_width) {
        // The low run went on past a whole byte: only its last part can start the next one.
        state_byte = 0;
        state_bit_offset = bits_low;
    }
    while (state_bit_offset > 0 && (state_byte & 1U) != 0) {
        state_bit_offset--;  // idle bits before the next start bit
        state_byte >>= 1;
    }
    return true;
}
