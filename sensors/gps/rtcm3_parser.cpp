/*
 * Collects stream bytes in one buffer until the length in the header shows that a frame is
 * complete, then checks its CRC. read() drives everything: it first drops the frame found by the
 * previous call, so a caller must use get_len() before feeding the next byte.
 */
#include "sensors/gps/rtcm3_parser.h"

#include <string.h>

#include "core/crc/crc.h"

uint16_t RTCM3_Parser::get_len(const uint8_t *&bytes) const
{
    if (found_len > 0) {
        bytes = pkt;
    }
    return found_len;
}

void RTCM3_Parser::clear_packet()
{
    if (found_len == 0) {
        return;
    }
    if (pkt_bytes > found_len) {
        memmove(pkt, pkt + found_len, pkt_bytes - found_len);
    }
    pkt_bytes = uint16_t(pkt_bytes - found_len);
    found_len = 0;
    payload_length = 0;
    read_payload_length();
}

void RTCM3_Parser::reset()
{
    pkt_bytes = 0;
    payload_length = 0;
    found_len = 0;
}

void RTCM3_Parser::read_payload_length()
{
    if (payload_length == 0 && pkt_bytes >= HEADER_LEN) {
        // The mask drops the six reserved bits: 0x41 0x05 gives 0x4105 & 0x3FF = 261. A length of
        // 0 stands for not known yet.
        payload_length = uint16_t(((pkt[1] << 8) | pkt[2]) & 0x3FF);
    }
}

void RTCM3_Parser::resync()
{
    // The search starts at the second byte; otherwise the rejected start would be found again and
    // the loop in read() would never end.
    const uint8_t *next = pkt_bytes > 1 ? static_cast<const uint8_t *>(memchr(pkt + 1, RTCMv3_PREAMBLE, pkt_bytes - 1))
                                        : nullptr;
    if (next == nullptr) {
        reset();
        return;
    }
    const uint16_t skip = uint16_t(next - pkt);
    memmove(pkt, next, pkt_bytes - skip);
    pkt_bytes = uint16_t(pkt_bytes - skip);
    payload_length = 0;
    found_len = 0;
    read_payload_length();
}

bool RTCM3_Parser::parse()
{
    const uint16_t frame_len = uint16_t(HEADER_LEN + payload_length + CRC_LEN);
    const uint8_t *crc_bytes = &pkt[HEADER_LEN + payload_length];
    const uint32_t crc_received = uint32_t(crc_bytes[0]) << 16 | uint32_t(crc_bytes[1]) << 8 | crc_bytes[2];
    if (crc_crc24(pkt, HEADER_LEN + payload_length) != crc_received) {
        resync();
        return false;
    }
    found_len = frame_len;
    return true;
}

bool RTCM3_Parser::read(uint8_t byte)
{
    clear_packet();
    if (pkt_bytes > 0 && pkt[0] != RTCMv3_PREAMBLE) {
        resync();
    }
    if (pkt_bytes == 0 && byte != RTCMv3_PREAMBLE) {
        return false;
    }
    // A payload above 714 bytes cannot complete in the 720-byte buffer, so its start is given up
    // here, which also makes room for the byte.
    if (pkt_bytes >= MAX_FRAME_LEN) {
        resync();
    }
    pkt[pkt_bytes++] = byte;
    if (payload_length == 0 && pkt_bytes >= HEADER_LEN) {
        read_payload_length();
        if (payload_length == 0) {
            resync();
            return false;
        }
    }
    // Bytes that a resync kept may already complete a frame, and may fail it again.
    while (payload_length != 0 && pkt_bytes > payload_length + HEADER_LEN + CRC_LEN - 1) {
        if (parse()) {
            return true;
        }
    }
    return false;
}
