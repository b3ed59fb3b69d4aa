#pragma once

#include <stdint.h>

// Cuts RTCM3 frames out of a byte stream: 0xD3, six reserved bits and a 10-bit payload
// length, the payload, and a CRC-24Q over header and payload. A frame that fails its
// check is dropped up to the next 0xD3 seen after its start, which may begin a frame
// already buffered.
class RTCM3_Parser {
public:
    static constexpr uint8_t RTCMv3_PREAMBLE = 0xD3;
    static constexpr uint16_t MAX_FRAME_LEN = 720;
    static constexpr uint8_t HEADER_LEN = 3;
    static constexpr uint8_t CRC_LEN = 3;

    // True when the byte completed a checked frame, available through get_len.
    bool read(uint8_t byte);
    // The length of the found frame with `bytes` at its start; 0 when there is none.
    uint16_t get_len(const uint8_t *&bytes) const;
    // Drops the found frame, keeping whatever followed it.
    void clear_packet();
    void reset();

private:
    bool parse();
    void resync();
    void read_payload_length();

    uint8_t pkt[MAX_FRAME_LEN];
    uint16_t pkt_bytes = 0;
    uint16_t payload_length = 0;
    uint16_t found_len = 0;
};
