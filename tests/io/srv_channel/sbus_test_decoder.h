// SBUS for the tests, read from the wire alone: frames unpacked from their 25 bytes, and
// a receiver decoder that rebuilds the bytes from the RC input pin's pulse pairs (an
// inverted 100000-baud 8E2 line) until the RC protocol decoders exist.
#pragma once

#include <stdint.h>

#include <array>
#include <utility>
#include <vector>

#include "board/chibios/rc_protocol_front_end.h"

namespace servo_test {

constexpr size_t kSbusFrameBytes = 25;
constexpr size_t kSbusChannels = 16;
using SbusValues = std::array<uint16_t, kSbusChannels>;

// The sixteen 11-bit values of bytes 1-22, least significant bit first.
inline SbusValues sbus_unpack(const uint8_t *frame)
{
    SbusValues raw{};
    for (size_t bit = 0; bit < kSbusChannels * 11; bit++) {
        if ((frame[1 + bit / 8] >> (bit % 8)) & 1u) {
            raw[bit / 11] = uint16_t(raw[bit / 11] | (1u << (bit % 11)));
        }
    }
    return raw;
}

// The receiver's pulse width of a raw value, and the raw value that gives a width (exact
// for widths of 875 + a multiple of 5 us).
inline uint16_t sbus_to_pulse(uint16_t raw) { return uint16_t(raw * 1000 / 1600 + 875); }
inline uint16_t pulse_to_sbus_raw(uint16_t pulse) { return uint16_t((pulse - 875) * 1600 / 1000); }

class SbusPinDecoder : public ChibiOS::RCProtocolFrontEnd {
public:
    void init() override {}
    // The line is high for `high` then low for `low` us; on the inverted line a high bit
    // time is a 0 (the start bit), a low one a 1 (data, stop bits and the idle line).
    void process_pulse(uint32_t high, uint32_t low) override
    {
        bits(0, high);
        bits(1, low);
    }
    bool new_input() override { return std::exchange(pending, false); }
    uint8_t num_channels() override { return uint8_t(kSbusChannels); }
    void read(uint16_t *pwm, uint8_t n) override
    {
        for (uint8_t i = 0; i < n && i < kSbusChannels; i++) {
            pwm[i] = values[i];
        }
    }
    int16_t get_RSSI() override { return -1; }
    int16_t get_rx_link_quality() override { return -1; }
    const char *protocol_name() override { return "SBUS"; }
    bool detected_with_bytes() override { return false; }
    void start_bind() override {}

private:
    static constexpr uint32_t kBitUs = 10;
    static constexpr uint32_t kFrameGapBits = 100;

    void bits(uint8_t value, uint32_t duration_us)
    {
        for (uint32_t n = (duration_us + kBitUs / 2) / kBitUs; n > 0; n--) {
            if (nbits == 0) {
                if (value == 1) {
                    // The idle line; a long one ends a frame.
                    if (n >= kFrameGapBits) {
                        frame.clear();
                    }
                    break;
                }
                nbits = 1;
                byte = 0;
                parity = 0;
                continue;
            }
            if (nbits <= 8) {
                byte = uint8_t(byte | (value << (nbits - 1)));
                parity ^= value;
            } else if (nbits == 9) {
                parity ^= value;
            } else if (value == 0) {
                good = false;  // a stop bit must be 1
            }
            if (++nbits == 12) {
                byte_done();
            }
        }
    }

    void byte_done()
    {
        if (good && parity == 0) {
            frame.push_back(byte);
        }
        nbits = 0;
        good = true;
        if (frame.size() == kSbusFrameBytes) {
            if (frame[0] == 0x0F) {
                const SbusValues raw = sbus_unpack(frame.data());
                for (size_t i = 0; i < kSbusChannels; i++) {
                    values[i] = sbus_to_pulse(raw[i]);
                }
                pending = true;
            }
            frame.clear();
        }
    }

    std::vector<uint8_t> frame;
    uint32_t nbits = 0;
    uint8_t byte = 0;
    uint8_t parity = 0;
    bool good = true;
    SbusValues values{};
    volatile bool pending = false;
};

}  // namespace servo_test
