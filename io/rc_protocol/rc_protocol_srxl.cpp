#include "io/rc_protocol/rc_protocol_srxl.h"

#include "core/crc/crc.h"

namespace {

constexpr uint32_t SRXL_FRAME_GAP_US = 8000;
constexpr uint8_t SRXL_HEADER_V1 = 0xA1;
constexpr uint8_t SRXL_HEADER_V2 = 0xA2;
constexpr uint8_t SRXL_HEADER_V5 = 0xA5;
constexpr uint8_t SRXL_LEN_V1 = 27;
constexpr uint8_t SRXL_LEN_V2 = 35;
constexpr uint8_t SRXL_LEN_V5 = 18;
// Variant 5, flags byte: the upper bank of the extra channels, and the link.
constexpr uint8_t SRXL_V5_UPPER_BANK = 1U << 0;
constexpr uint8_t SRXL_V5_LINK_GOOD = 1U << 1;

uint8_t frame_length(uint8_t header)
{
    switch (header) {
    case SRXL_HEADER_V1:
        return SRXL_LEN_V1;
    case SRXL_HEADER_V2:
        return SRXL_LEN_V2;
    case SRXL_HEADER_V5:
        return SRXL_LEN_V5;
    default:
        return 0;
    }
}

uint16_t be16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

}  // namespace

NV_RCProtocol_SRXL::NV_RCProtocol_SRXL(NV_RCProtocol &_frontend)
    : NV_RCProtocol_SerialBackend(_frontend, 115200, SoftSerial::SERIAL_CONFIG_8N1, false)
{
}

void NV_RCProtocol_SRXL::start_frame(uint8_t header)
{
    frame_len = frame_length(header);
    buffer[0] = header;
    fill = 1;
    crc = crc_xmodem_update(0, header);
    state = State::COLLECTING;
}

void NV_RCProtocol_SRXL::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    const uint32_t t = uint32_t(timestamp_us);
    if (t - last_data_us >= SRXL_FRAME_GAP_US) {
        if (frame_length(byte) == 0) {
            // Not a header: dropped, and the silence goes on counting from the last byte.
            state = State::WAIT_FOR_GAP;
            return;
        }
        last_data_us = t;
        start_frame(byte);
        return;
    }
    last_data_us = t;
    if (state != State::COLLECTING) {
        return;
    }
    buffer[fill++] = byte;
    if (fill <= frame_len - 2) {
        crc = crc_xmodem_update(crc, byte);
    }
    if (fill == frame_len) {
        state = State::WAIT_FOR_GAP;
        log_data(NV_RCProtocol::SRXL, t, buffer, frame_len);
        if (be16(buffer + frame_len - 2) == crc) {
            decode_frame();
        }
    }
}

void NV_RCProtocol_SRXL::decode_frame()
{
    if (buffer[0] == SRXL_HEADER_V5) {
        decode_variant_5();
        return;
    }
    const uint8_t count = uint8_t((frame_len - 3) / 2);
    for (uint8_t i = 0; i < count; i++) {
        const uint32_t raw = be16(buffer + 1 + 2 * i) & 0x0FFFU;
        channels[i] = uint16_t(raw * 1400 / 4096 + 800);
    }
    channel_count = count;
    add_input(count, channels, false);
}

// Seven words, each naming its channel; a frame changes only the channels it carries.
void NV_RCProtocol_SRXL::decode_variant_5()
{
    const uint8_t flags = buffer[1];
    for (uint8_t i = 0; i < 7; i++) {
        const uint16_t word = be16(buffer + 2 + 2 * i);
        if ((word & 0x8000) != 0) {
            continue;
        }
        const uint8_t c = uint8_t(word >> 11);
        uint8_t number = c;
        int32_t value = 0;
        if (c == 12) {
            // An extra channel: 10 to 13, or 14 to 17 in the upper bank (the slot's top
            // bit is the channel number's lowest, 0 here).
            number = uint8_t(10 + ((word >> 9) & 7) + ((flags & SRXL_V5_UPPER_BANK) != 0 ? 4 : 0));
            value = (word & 0x1FF) * 4;
        } else if (c < 12) {
            value = word & 0x7FF;
        }
        if (number >= SRXL_MAX_CHANNELS) {
            continue;  // never past the values kept, whatever the word
        }
        channels[number] = uint16_t((value - 1024) * 500 / 876 + 1500);
        if (number >= channel_count) {
            channel_count = uint8_t(number + 1);
        }
    }
    const bool failsafe = (flags & SRXL_V5_LINK_GOOD) == 0;
    add_input(channel_count, channels, failsafe);
}
