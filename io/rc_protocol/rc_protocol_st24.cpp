/*
 * Builds a frame from serial bytes one state at a time and decodes it once its CRC-8 holds. A GOT_
 * state is named for what has already arrived, so the byte in hand is the next field. The received
 * length bounds both the collecting and the decoding.
 */
#include "io/rc_protocol/rc_protocol_st24.h"

#include "core/crc/crc.h"

namespace {

constexpr uint8_t ST24_STX = 0x55;
constexpr uint8_t ST24_TYPE_12_CHANNELS = 0;
constexpr uint8_t ST24_TYPE_24_CHANNELS = 1;
// Data bytes before the channels: a 16-bit time, the RSSI, the lost-frame count.
constexpr uint8_t ST24_CHANNELS_OFFSET = 4;

}  // namespace

NV_RCProtocol_ST24::NV_RCProtocol_ST24(NV_RCProtocol &_frontend)
    : NV_RCProtocol_SerialBackend(_frontend, 115200, SoftSerial::SERIAL_CONFIG_8N1, false)
{
}

void NV_RCProtocol_ST24::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    switch (state) {
    case State::UNSYNCED:
        if (byte == ST24_STX) {
            frame[0] = byte;
            state = State::GOT_STX1;
        }
        break;
    case State::GOT_STX1:
        state = byte == ST24_STX ? State::GOT_STX2 : State::UNSYNCED;
        frame[1] = byte;
        break;
    case State::GOT_STX2:
        if (byte == ST24_STX) {
            break;  // a third 0x55: the last two are the frame's start
        }
        // The upper limit keeps the whole frame, length + 3 bytes, inside the buffer.
        if (byte < ST24_MIN_LEN || byte > ST24_MAX_LEN) {
            state = State::UNSYNCED;
            break;
        }
        length = byte;
        frame[2] = byte;
        state = State::GOT_LEN;
        break;
    case State::GOT_LEN:
        frame[3] = byte;
        fill = 4;
        state = State::GOT_TYPE;
        break;
    case State::GOT_TYPE:
        // Type, data and the CRC make up the length.
        frame[fill++] = byte;
        // Only the CRC is left now: with a length of 24, bytes 0 to 25 are stored and the CRC goes
        // to index 26.
        if (fill == length + 2) {
            state = State::GOT_DATA;
        }
        break;
    case State::GOT_DATA:
        frame[fill++] = byte;
        state = State::UNSYNCED;
        log_data(NV_RCProtocol::ST24, uint32_t(timestamp_us), frame, fill);
        // The CRC covers the length byte, the type and the data, which together are again length
        // bytes.
        if (crc_crc8(frame + 2, length) == byte) {
            decode_frame();
        }
        break;
    }
}

// A frame too short for the channels its type announces is dropped.
void NV_RCProtocol_ST24::decode_frame()
{
    const uint8_t type = frame[3];
    const uint8_t channels = type == ST24_TYPE_12_CHANNELS ? 12 : (type == ST24_TYPE_24_CHANNELS ? 18 : 0);
    const uint8_t data_bytes = uint8_t(length - 2);
    // Twelve channels need 4 + 18 = 22 data bytes, 18 need 31.
    if (channels == 0 || data_bytes < ST24_CHANNELS_OFFSET + channels * 3 / 2) {
        return;
    }
    const uint8_t *p = frame + 4 + ST24_CHANNELS_OFFSET;
    uint16_t values[18];
    // Three bytes hold two 12-bit values; both channel counts are even, so i + 1 stays in range.
    for (uint8_t i = 0; i < channels; i += 2, p += 3) {
        const uint16_t first = uint16_t(p[0] << 4 | p[1] >> 4);
        const uint16_t second = uint16_t((p[1] & 0x0F) << 8 | p[2]);
        // Maps 0 to 4095 onto 999 to 1999: 2048 gives 500 + 999 = 1499.
        values[i] = uint16_t(float(first) * 0.244140625f + 0.5f) + 999;
        values[i + 1] = uint16_t(float(second) * 0.244140625f + 0.5f) + 999;
    }
    add_input(channels, values, false);
}
