/*
 * Converts between hex text, bytes and parsed messages, so that a codec test can write a frame as
 * text, feed it through the parser and compare the result as text again.
 */
#pragma once

// Byte helpers shared by the codec tests.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mavlink/mavlink_framing.h"
#include "platform/mavlink/mavlink_parser.h"

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time and drops an odd last one: "abc" gives {0xAB}. Text that std::stoul
// cannot read as hex throws.
inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes frame_bytes(const mavlink_message_t& msg) {
    uint8_t buf[MAVLINK_MAX_FRAME_LEN];
    const uint16_t n = mavlink_message_to_bytes(&msg, buf);
    return Bytes(buf, buf + n);
}

// Feeds bytes one at a time and collects every delivered message.
inline std::vector<mavlink_message_t> parse_all(mavlink_status_t& status, const Bytes& bytes) {
    std::vector<mavlink_message_t> out;
    // Reused for every byte, so each delivered message is copied out before the next byte is
    // parsed.
    mavlink_message_t msg{};
    for (uint8_t b : bytes) {
        if (mavlink_parse_char(&status, b, &msg)) {
            out.push_back(msg);
        }
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
