/*
 * Holds what the decoders share: the last frame's channels, the counters that announce it, and the
 * path from wire to byte. A decoder that completes a frame hands it to add_input, which stores the
 * values and raises the counters; new_input and read then pass the result on. For serial
 * receivers, pulse pairs go through the software UART and port bytes through a baud check, and
 * both end in decode_byte.
 */
#include "io/rc_protocol/rc_protocol_backend.h"

#include <math.h>

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"

// Compares counters instead of clearing a flag, so two frames between calls give a single true.
bool NV_RCProtocol_Backend::new_input()
{
    const bool ret = rc_input_count != last_rc_input_count;
    last_rc_input_count = rc_input_count;
    return ret;
}

void NV_RCProtocol_Backend::read(uint16_t *values, uint8_t len) const
{
    if (len > MAX_RCIN_CHANNELS) {
        len = MAX_RCIN_CHANNELS;
    }
    for (uint8_t i = 0; i < len; i++) {
        values[i] = _pwm_values[i];
    }
}

void NV_RCProtocol_Backend::add_input(uint8_t num_values, const uint16_t *values, bool in_failsafe, int16_t _rssi,
                                      int16_t _rx_link_quality)
{
    if (num_values > MAX_RCIN_CHANNELS) {
        num_values = MAX_RCIN_CHANNELS;
    }
    for (uint8_t i = 0; i < num_values; i++) {
        _pwm_values[i] = values[i];
    }
    // Values above a shorter frame's count stay from earlier frames; only this count tells how
    // many are current.
    _num_channels = num_values;
    // Failsafe frames raise this count too, so a receiver in failsafe still shows that its
    // protocol decodes.
    rc_frame_count++;
    if (!in_failsafe || failsafe_frames_are_input()) {
        rc_input_count++;
    }
    rssi = _rssi;
    rx_link_quality = _rx_link_quality;
}

void NV_RCProtocol_Backend::decode_11bit_channels(const uint8_t *data, uint8_t nchannels, uint16_t *values,
                                                  uint16_t mult, uint16_t div, uint16_t offset)
{
    for (; nchannels >= 8; nchannels -= 8, data += 11, values += 8) {
        // The 88 bits of eight channels, taken byte by byte from the lowest.
        uint32_t bits = 0;
        uint8_t have = 0;
        uint8_t next = 0;
        for (uint8_t ch = 0; ch < 8; ch++) {
            // Fewer than 11 bits are left before each byte is added, so at most 18 are held and 32
            // bits suffice. Eight channels use up exactly 11 bytes.
            while (have < 11) {
                bits |= uint32_t(data[next++]) << have;
                have += 8;
            }
            const uint32_t raw = bits & 0x7FFU;
            bits >>= 11;
            have -= 11;
            // With mult 5, div 8 and offset 880, raw 992 gives 620 + 880 = 1500.
            values[ch] = uint16_t(raw * mult / div + offset);
        }
    }
}

bool NV_RCProtocol_Backend::uart_received_within(uint32_t window_us) const
{
    NV_HAL::UARTDriver *uart = get_UART();
    if (uart == nullptr) {
        return false;
    }
    const uint64_t last_byte_us = uart->receive_time_constraint_us(1);
    const uint64_t now_us = NV_HAL::micros64();
    // A last byte stamped at or after now counts as recent; without the first test the unsigned
    // difference would wrap to a huge age.
    return now_us <= last_byte_us || now_us - last_byte_us <= window_us;
}

int16_t NV_RCProtocol_Backend::rssi_from_dbm(uint8_t minus_dbm)
{
    constexpr uint8_t FULL_DBM = 50;
    constexpr uint8_t NONE_DBM = 120;
    if (minus_dbm < FULL_DBM) {
        return 255;
    }
    if (minus_dbm > NONE_DBM) {
        return 0;
    }
    // For 85, that is -85 dBm: 1 - 35/70 = 0.5, times 255 is 127.5, rounded to 128.
    return int16_t(lroundf((1.0f - float(minus_dbm - FULL_DBM) / float(NONE_DBM - FULL_DBM)) * 255.0f));
}

NV_RCProtocol_SerialBackend::NV_RCProtocol_SerialBackend(NV_RCProtocol &_frontend, uint32_t baudrate,
                                                         SoftSerial::serial_config config, bool _inverted)
    : NV_RCProtocol_Backend(_frontend), ss(baudrate, config), inverted(_inverted)
{
}

void NV_RCProtocol_SerialBackend::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    if (width_s0 == 0 || width_s1 == 0) {
        drop_frame();
    }
    uint32_t width_high = width_s0;
    uint32_t width_low = width_s1;
    // Pairs (a, b) and (c, d) reach the software UART as (0, a) and (b, c).
    if (inverted) {
        // The line's low time is the receiver's high time: it pairs with the next high.
        width_high = saved_width;
        width_low = width_s0;
        saved_width = width_s1;
    }
    uint8_t b;
    if (ss.process_pulse(width_high, width_low, b)) {
        decode_byte(b, ss.get_byte_timestamp_us());
    }
}

void NV_RCProtocol_SerialBackend::process_byte(uint8_t byte, uint32_t baudrate, uint64_t timestamp_us)
{
    if (baudrate == ss.baud()) {
        decode_byte(byte, timestamp_us);
    }
}
