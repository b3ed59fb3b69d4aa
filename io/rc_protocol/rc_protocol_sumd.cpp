/*
 * Collects a frame byte by byte, running the CRC-16 along from the header to the last channel
 * byte, and decodes it only if the two CRC bytes match. The state tells which field the next byte
 * is. A bad field, a timeout or a finished frame returns to the search for a header.
 */
#include "io/rc_protocol/rc_protocol_sumd.h"

#include "core/crc/crc.h"

namespace {

constexpr uint8_t SUMD_HEADER = 0xA8;
constexpr uint8_t SUMD_STATUS_FAILSAFE = 0x81;
constexpr uint8_t SUMD_MIN_CHANNELS = 2;
constexpr uint32_t SUMD_FRAME_TIMEOUT_US = 5000;

}  // namespace

NV_RCProtocol_SUMD::NV_RCProtocol_SUMD(NV_RCProtocol &_frontend)
    : NV_RCProtocol_SerialBackend(_frontend, 115200, SoftSerial::SERIAL_CONFIG_8N1, false)
{
}

void NV_RCProtocol_SUMD::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    const uint32_t t = uint32_t(timestamp_us);
    // Timed from the header, not the previous byte. The late byte still goes through the switch
    // below and may itself start a frame.
    if (state != State::UNSYNCED && t - header_time_us > SUMD_FRAME_TIMEOUT_US) {
        state = State::UNSYNCED;  // a frame that takes this long is not one
    }
    switch (state) {
    case State::UNSYNCED:
        if (byte == SUMD_HEADER) {
            crc16 = crc_xmodem_update(0, byte);
            header_time_us = t;
            state = State::GOT_HEADER;
        }
        break;
    case State::GOT_HEADER:
        // Accepts 0x01 and 0x81; the top bit is looked at only when decoding.
        if ((byte & 0x7F) != 0x01) {
            state = State::UNSYNCED;
            break;
        }
        status = byte;
        crc16 = crc_xmodem_update(crc16, byte);
        state = State::GOT_STATE;
        break;
    case State::GOT_STATE:
        // The upper limit keeps the 2 * length channel bytes inside the frame buffer.
        if (byte < SUMD_MIN_CHANNELS || byte > SUMD_MAX_CHANNELS) {
            state = State::UNSYNCED;
            break;
        }
        length = byte;
        data_fill = 0;
        crc16 = crc_xmodem_update(crc16, byte);
        state = State::GOT_LEN;
        break;
    case State::GOT_LEN:
        frame[1 + data_fill++] = byte;
        crc16 = crc_xmodem_update(crc16, byte);
        if (data_fill == 2 * length) {
            state = State::GOT_DATA;
        }
        break;
    case State::GOT_DATA:
        crc_high = byte;
        state = State::GOT_CRC16_BYTE_1;
        break;
    case State::GOT_CRC16_BYTE_1:
        // Set before the CRC test, so a mismatch also ends the frame.
        state = State::UNSYNCED;
        log_data(NV_RCProtocol::SUMD, t, frame, uint8_t(1 + 2 * length));
        if (uint16_t(crc_high << 8 | byte) == crc16) {
            decode_frame();
        }
        break;
    }
}

void NV_RCProtocol_SUMD::decode_frame()
{
    uint16_t values[SUMD_MAX_CHANNELS];
    for (uint8_t i = 0; i < length; i++) {
        // High byte first: 0x2E 0xE0 is 12000, which gives 1500 us.
        values[i] = uint16_t((frame[1 + 2 * i] << 8 | frame[2 + 2 * i]) / 8);
    }
    // The receiver sends throttle, roll, pitch; the outputs are roll, pitch, throttle. A
    // frame of two channels keeps its order: it has no third channel to move.
    if (length >= 3) {
        const uint16_t throttle = values[0];
        values[0] = values[1];
        values[1] = values[2];
        values[2] = throttle;
    }
    add_input(length, values, status == SUMD_STATUS_FAILSAFE);
}
