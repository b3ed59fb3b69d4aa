#pragma once

// The byte-stream parsers of the serial rangefinders. Each keeps its sensor's frame or
// line buffer and its parse position between calls and knows nothing of ports, time or
// parameters: the drivers read the port and apply their sensor's rules to what the
// parsers find, and one fuzz target can feed every parser.

#include <stddef.h>
#include <stdint.h>

// A frame of N bytes collected one at a time.
template <uint8_t N>
struct FrameBuffer {
    // Appends `c`; true when it completes the frame, which stays whole until the next append.
    bool append(uint8_t c)
    {
        bytes[len++] = c;
        if (len < N) {
            return false;
        }
        len = 0;
        return true;
    }

    uint8_t bytes[N] = {};
    uint8_t len = 0;
};

// Text lines of a few allowed characters, ended by a terminator: other characters are
// skipped, and a line that reaches MAX_LEN + 1 characters is dropped up to its terminator
// (its tail is a fragment, no reading).
class TextLineParser {
public:
    static constexpr uint8_t DIGITS = 1 << 0;
    static constexpr uint8_t POINT_AND_MINUS = 1 << 1;
    static constexpr uint8_t LETTERS = 1 << 2;
    static constexpr uint8_t MAX_LEN = 9;

    TextLineParser(uint8_t allowed, char terminator) : allowed(allowed), terminator(terminator) {}

    // True when `c` ends a line (possibly empty), which line() then holds until the next
    // call.
    bool parse(uint8_t c);
    const char *line() const { return buffer; }
    uint8_t length() const { return len; }

private:
    bool is_allowed(uint8_t c) const;

    const uint8_t allowed;
    const char terminator;
    char buffer[MAX_LEN + 1] = {};
    uint8_t len = 0;
    bool ended = false;
    bool overlong = false;
};

// Benewake TF02, TFMini and TF03: 9-byte frames 0x59 0x59, distance (u16 little-endian,
// cm), bytes 4 to 7 (byte 6 the TF02's signal), and the low byte of the sum of bytes 0-7.
class BenewakeParser {
public:
    static constexpr uint8_t FRAME_LEN = 9;
    static constexpr uint8_t HEADER = 0x59;

    // True when `c` completes a frame whose checksum holds.
    bool parse(uint8_t c);
    uint16_t distance_cm() const { return uint16_t(frame.bytes[2] | (frame.bytes[3] << 8)); }
    uint8_t signal() const { return frame.bytes[6]; }

private:
    FrameBuffer<FRAME_LEN> frame;
};

// The LightWare serial lidars' binary form: a byte with bit 7 set (the high part)
// followed by one without (the low part).
class LightWareBinaryParser {
public:
    // True when `c` completes a distance.
    bool parse(uint8_t c);
    uint16_t distance_cm() const { return distance; }

private:
    uint8_t high = 0;
    bool have_high = false;
    uint16_t distance = 0;
};

// The USD1 radar: the protocol version is found first ('H' frames of version 0, or
// 0xFE frames that carry their version), then 6-byte frames starting with the header
// are taken.
class USD1SerialParser {
public:
    static constexpr uint8_t FRAME_LEN = 6;
    static constexpr uint8_t HEADER_V0 = 'H';
    static constexpr uint8_t HEADER = 0xFE;

    // True when `c` completes a frame (with a good checksum where the version has one).
    bool parse(uint8_t c);
    // The frame's distance in its own units; cm_per_unit() converts it.
    uint16_t distance() const;
    float cm_per_unit() const { return old_format() ? 2.5f : 1.0f; }
    bool version_known() const { return detected; }

private:
    bool detect(uint8_t c);
    bool old_format() const { return version == 0 && header == HEADER_V0; }

    uint8_t history[4] = {};
    uint8_t history_len = 0;
    bool detected = false;
    uint8_t header = 0;
    uint8_t version = 0;
    FrameBuffer<FRAME_LEN> frame;
};

// The LeddarOne's reply to its input-register request: exactly 25 bytes.
class LeddarOneReply {
public:
    static constexpr uint8_t REPLY_LEN = 25;

    void reset() { len = 0; }
    // False when `c` is one byte more than a reply holds.
    bool add(uint8_t c);
    bool complete() const { return len == REPLY_LEN; }
    // The mean distance of the reply's detections; false when the reply fails its
    // function code, CRC or detection count.
    bool decode(float &distance_mm) const;

private:
    uint8_t reply[REPLY_LEN] = {};
    uint8_t len = 0;
};

// NMEA 0183 depth sentences: DBT, DPT and ED give a distance, MTW a water temperature.
class NMEAParser {
public:
    enum class Result : uint8_t { NONE, DISTANCE, TEMPERATURE };
    static constexpr uint8_t TERM_MAX = 14;

    // A checked sentence ends with `c`: its distance (m) or temperature (degrees C).
    Result parse(uint8_t c, float &value);

private:
    enum class Sentence : uint8_t { UNKNOWN, DBT, DPT, MTW, ED };

    void start_sentence();
    // The term just ended; the result of a sentence it completes.
    Result end_term(float &value);
    void decode_sentence_type();
    static int8_t hex_digit(char c);

    char term[TERM_MAX + 1] = {};
    uint8_t term_len = 0;
    uint8_t term_number = 0;
    uint8_t checksum = 0;
    bool in_sentence = false;
    bool checksum_term = false;
    Sentence sentence = Sentence::UNKNOWN;
    uint8_t value_term = 0;
    bool have_value = false;
    float sentence_value = -1.0f;
};

// The Blue Robotics Ping protocol: 'B' 'R', payload length, message id, source,
// destination, payload, checksum (the sum of all bytes before it), little-endian.
class BLPingParser {
public:
    static constexpr uint8_t HEADER_LEN = 8;
    // Payload bytes kept; longer payloads are checked and counted but not kept.
    static constexpr uint8_t PAYLOAD_MAX = 20;

    // True when `c` completes a message whose checksum holds.
    bool parse(uint8_t c);
    uint16_t message_id() const { return msg_id; }
    // The payload length the message declared, and the bytes kept of it.
    uint16_t payload_length() const { return payload_len; }
    const uint8_t *payload() const { return payload_bytes; }

    // Frames a message to `out` (HEADER_LEN + length + 2 bytes); the length written.
    static size_t frame(uint16_t id, const uint8_t *payload, uint8_t length, uint8_t *out);

private:
    // Bytes of the message so far.
    uint32_t received = 0;
    uint8_t header[HEADER_LEN] = {};
    uint16_t payload_len = 0;
    uint16_t msg_id = 0;
    uint16_t sum = 0;
    uint8_t crc = 0;
    uint8_t payload_bytes[PAYLOAD_MAX] = {};
};

// Lanbao: 6-byte frames 0xA5 0x5A, distance (u16 big-endian, mm), CRC-16/MODBUS of bytes
// 0-3 (little-endian).
class LanbaoParser {
public:
    static constexpr uint8_t FRAME_LEN = 6;

    bool parse(uint8_t c);
    uint16_t distance_mm() const { return uint16_t((frame.bytes[2] << 8) | frame.bytes[3]); }

private:
    FrameBuffer<FRAME_LEN> frame;
};

// The LeddarVu8's reply to its request for eight input registers: address, 0x04, byte
// count 16, eight big-endian distances in cm, CRC-16/MODBUS (low byte first).
class LeddarVu8Parser {
public:
    static constexpr uint8_t SEGMENTS = 8;
    static constexpr uint8_t REPLY_LEN = 3 + 2 * SEGMENTS + 2;

    void set_address(uint8_t address) { station = address; }
    // True when `c` completes a reply from the station whose CRC holds.
    bool parse(uint8_t c);
    // The nearest non-zero distance of the reply; 0 when all are zero.
    uint16_t nearest_cm() const;

private:
    bool header_byte_ok(uint8_t c) const;

    uint8_t station = 1;
    FrameBuffer<REPLY_LEN> reply;
};

// GY-US42v2: 7-byte frames starting with 'Z', distance (u16 big-endian, cm) in bytes 4-5
// and the low byte of the sum of bytes 0-5. Bytes are added only as many as the frame
// still misses.
class GYUS42v2Frame {
public:
    static constexpr uint8_t FRAME_LEN = 7;
    static constexpr uint8_t HEADER = 'Z';

    uint8_t missing() const { return uint8_t(FRAME_LEN - len); }
    // Adds `n` bytes (at most missing()); true when they complete a frame whose header
    // and checksum hold. A full buffer that is no frame moves on to its next 'Z'.
    bool add(const uint8_t *data, uint8_t n);
    uint16_t distance_cm() const { return uint16_t((frame[4] << 8) | frame[5]); }

private:
    bool valid() const;
    void resynchronise();

    uint8_t frame[FRAME_LEN] = {};
    uint8_t len = 0;
};

// TeraRanger serial: 5-byte frames 'T', distance (u16 big-endian, mm), status, CRC-8 of
// bytes 0-3.
class TeraRangerSerialParser {
public:
    static constexpr uint8_t FRAME_LEN = 5;
    static constexpr uint8_t HEADER = 'T';

    bool parse(uint8_t c);
    uint16_t distance_mm() const { return uint16_t((frame.bytes[1] << 8) | frame.bytes[2]); }
    uint8_t status() const { return frame.bytes[3]; }

private:
    FrameBuffer<FRAME_LEN> frame;
};
