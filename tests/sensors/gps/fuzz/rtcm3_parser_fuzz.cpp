// libFuzzer target for the RTCM3 framer. The first input byte chooses whether found frames
// are dropped explicitly (bit 0) and whether the parser is reset halfway (bit 1); the
// rest is fed byte by byte. Every frame reported must be whole, fit the 720-byte buffer
// and pass a CRC-24Q computed here bit by bit.

#include <cstdint>
#include <cstring>

#include "sensors/gps/rtcm3_parser.h"

namespace {

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

uint32_t crc24q(const uint8_t *data, size_t len)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < len; i++) {
        crc ^= uint32_t(data[i]) << 16;
        for (int bit = 0; bit < 8; bit++) {
            crc <<= 1;
            if (crc & 0x1000000) {
                crc ^= 0x1864CFB;
            }
        }
    }
    return crc & 0xFFFFFF;
}

void check_frame(const uint8_t *frame, uint16_t len)
{
    require(len >= 6 && len <= RTCM3_Parser::MAX_FRAME_LEN);
    require(frame[0] == RTCM3_Parser::RTCMv3_PREAMBLE);
    const uint16_t payload = uint16_t(((frame[1] << 8) | frame[2]) & 0x3FF);
    require(payload > 0 && len == payload + 6);
    const uint32_t crc = uint32_t(frame[len - 3]) << 16 | uint32_t(frame[len - 2]) << 8 | frame[len - 1];
    require(crc24q(frame, len - 3) == crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t options = data[0];
    // On the heap at its own size, so that a write past the object is caught.
    RTCM3_Parser *parser = new RTCM3_Parser();
    for (size_t i = 1; i < size; i++) {
        if ((options & 2) != 0 && i == size / 2) {
            parser->reset();
        }
        const uint8_t *frame = nullptr;
        const bool found = parser->read(data[i]);
        const uint16_t len = parser->get_len(frame);
        require(found == (len != 0));
        if (found) {
            check_frame(frame, len);
            if ((options & 1) != 0) {
                parser->clear_packet();
                require(parser->get_len(frame) == 0);
            }
        }
    }
    delete parser;
    return 0;
}
