/*
 * Turns the byte streams of the serial rangefinders into readings, with one small state machine
 * for each format. A parser keeps its state between calls, so a line or frame may arrive in
 * pieces, and the call that takes the last byte reports whether it was good. The accessors then
 * read the values from the stored bytes. The framed formats look for their header first and, where
 * the format has a checksum, compare it before reporting success.
 */
#include "sensors/rangefinder/rangefinder_serial_parsers.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/crc/crc.h"

namespace {

// The sum is kept modulo 256: 200 and 100 give 44.
uint8_t sum8(const uint8_t *data, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) {
        sum = uint8_t(sum + data[i]);
    }
    return sum;
}

// The CRC-16/MODBUS of `length` bytes equals the two bytes after them, low first.
bool modbus_crc_matches(const uint8_t *data, size_t length)
{
    const uint16_t crc = calc_crc_modbus(data, length);
    return data[length] == uint8_t(crc & 0xFF) && data[length + 1] == uint8_t(crc >> 8);
}

bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

}  // namespace

bool TextLineParser::is_allowed(uint8_t c) const
{
    if ((allowed & DIGITS) != 0 && c >= '0' && c <= '9') {
        return true;
    }
    if ((allowed & POINT_AND_MINUS) != 0 && (c == '.' || c == '-')) {
        return true;
    }
    return (allowed & LETTERS) != 0 && ((c >= 'a' && c <= 'z') || is_upper(char(c)));
}

// A finished line stays in the buffer until the next byte arrives, so the caller has to read it
// before parsing on. Characters that are not allowed are skipped without ending the line: with
// digits only, "R123" gives "123".
bool TextLineParser::parse(uint8_t c)
{
    if (ended) {
        len = 0;
        buffer[0] = '\0';
        ended = false;
    }
    if (c == uint8_t(terminator)) {
        ended = true;
        // The terminator of an overlong line returns false and clears the mark, so only that line
        // is lost.
        const bool whole = !overlong;
        overlong = false;
        return whole;
    }
    if (!is_allowed(c) || overlong) {
        return false;
    }
    if (len == MAX_LEN) {
        // One character too many: no reading of ours is this long.
        overlong = true;
        return false;
    }
    buffer[len++] = char(c);
    buffer[len] = '\0';
    return false;
}

bool BenewakeParser::parse(uint8_t c)
{
    // The frame opens with the header twice, so another byte in either place drops what was
    // gathered.
    if (frame.len < 2 && c != HEADER) {
        frame.len = 0;
        return false;
    }
    // The sum is compared only once append() has reported a full frame.
    return frame.append(c) && sum8(frame.bytes, FRAME_LEN - 1) == frame.bytes[FRAME_LEN - 1];
}

bool LightWareBinaryParser::parse(uint8_t c)
{
    // Bit 7 marks the high byte, and a low byte without one before it is ignored. Each byte
    // carries 7 bits: 0x83 then 0x10 gives 3 * 128 + 16 = 400.
    if ((c & 0x80) != 0) {
        high = c;
        have_high = true;
        return false;
    }
    if (!have_high) {
        return false;
    }
    have_high = false;
    distance = uint16_t(c | ((high << 7) & 0x3F80));
    return true;
}

// Finds out which of two formats the sensor speaks from a sliding window of the latest bytes. The
// newer format shows as HEADER followed by a version byte, the older one as HEADER_V0 at both ends
// of a full window.
bool USD1SerialParser::detect(uint8_t c)
{
    if (history_len == sizeof(history)) {
        memmove(history, history + 1, sizeof(history) - 1);
        history_len--;
    }
    history[history_len++] = c;
    if (history_len >= 2 && history[history_len - 2] == HEADER && c < 0x80 && c != HEADER_V0) {
        header = HEADER;
        version = c;
        // The header and version open the first frame.
        frame.bytes[0] = HEADER;
        frame.bytes[1] = c;
        frame.len = 2;
        return true;
    }
    if (history_len == sizeof(history) && history[0] == HEADER_V0 && c == HEADER_V0) {
        header = HEADER_V0;
        version = 0;
        // The byte just seen also opens the next frame, so it is stored rather than waited for
        // again.
        frame.bytes[0] = HEADER_V0;
        frame.len = 1;
        return true;
    }
    return false;
}

bool USD1SerialParser::parse(uint8_t c)
{
    if (!detected) {
        detected = detect(c);
        return false;
    }
    if (frame.len == 0 && c != header) {
        return false;
    }
    // The old format is accepted on its length alone; the other needs the sum of bytes 1 to 4 in
    // byte 5.
    return frame.append(c) && (old_format() || sum8(frame.bytes + 1, 4) == frame.bytes[5]);
}

uint16_t USD1SerialParser::distance() const
{
    const uint8_t *f = frame.bytes;
    if (old_format()) {
        // Two groups of 7 bits, low first: 0x10 then 0x03 gives 400.
        return uint16_t(((f[2] << 7) & 0x3FFF) | (f[1] & 0x7F));
    }
    return uint16_t((f[3] << 8) | f[2]);
}

bool LeddarOneReply::add(uint8_t c)
{
    if (len == REPLY_LEN) {
        return false;
    }
    reply[len++] = c;
    return true;
}

bool LeddarOneReply::decode(float &distance_mm) const
{
    constexpr uint8_t FUNCTION_READ_INPUT_REGISTERS = 4;
    constexpr uint8_t DETECTIONS_AT = 10;
    constexpr uint8_t FIRST_DISTANCE_AT = 11;
    constexpr uint8_t DETECTION_SIZE = 4;
    constexpr uint8_t MAX_DETECTIONS = 3;
    // complete() is tested first because the CRC covers the whole reply.
    if (!complete() || reply[1] != FUNCTION_READ_INPUT_REGISTERS || !modbus_crc_matches(reply, REPLY_LEN - 2)) {
        return false;
    }
    const uint8_t detections = reply[DETECTIONS_AT];
    // The count comes from the reply, so it is bounded before it steers the loop's index and
    // divides the sum.
    if (detections < 1 || detections > MAX_DETECTIONS) {
        return false;
    }
    uint32_t sum = 0;
    for (uint8_t k = 0; k < detections; k++) {
        const uint8_t at = uint8_t(FIRST_DISTANCE_AT + k * DETECTION_SIZE);
        sum += uint32_t((reply[at] << 8) | reply[at + 1]);
    }
    // The mean of the detections: 1000 and 1200 give 1100 mm.
    distance_mm = float(sum) / float(detections);
    return true;
}

// Runs at every '$', in the middle of a sentence too, so a sentence cut short does not spoil the
// next.
void NMEAParser::start_sentence()
{
    in_sentence = true;
    term_len = 0;
    term_number = 0;
    checksum = 0;
    checksum_term = false;
    sentence = Sentence::UNKNOWN;
    have_value = false;
    sentence_value = -1.0f;
}

int8_t NMEAParser::hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return int8_t(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return int8_t(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return int8_t(c - 'a' + 10);
    }
    return -1;
}

void NMEAParser::decode_sentence_type()
{
    // Two letters of the talker, then the sentence's own name.
    if (term_len < 4 || !is_upper(term[0]) || !is_upper(term[1])) {
        return;
    }
    // value_term counts the terms after the name: in "SDDBT,12.3,f,3.7,M" term 3 is 3.7, the depth
    // in metres.
    const char *name = term + 2;
    if (strcmp(name, "DBT") == 0) {
        sentence = Sentence::DBT;
        value_term = 3;
    } else if (strcmp(name, "DPT") == 0) {
        sentence = Sentence::DPT;
        value_term = 1;
    } else if (strcmp(name, "MTW") == 0) {
        sentence = Sentence::MTW;
        value_term = 1;
    } else if (strcmp(name, "ED") == 0) {
        sentence = Sentence::ED;
        value_term = 4;
    }
}

// Closes the term at a comma, a '*' or a line end. Term 0 names the sentence, the term numbered
// value_term holds its value, and the checksum term decides whether that value is handed out.
NMEAParser::Result NMEAParser::end_term(float &value)
{
    term[term_len] = '\0';
    if (checksum_term) {
        in_sentence = false;
        const int8_t high = term_len == 2 ? hex_digit(term[0]) : -1;
        const int8_t low = term_len == 2 ? hex_digit(term[1]) : -1;
        // The value leaves the parser only after the checksum matched, so a sentence without one
        // gives nothing.
        if (high < 0 || low < 0 || uint8_t((high << 4) | low) != checksum || !have_value) {
            return Result::NONE;
        }
        value = sentence_value;
        if (sentence == Sentence::MTW) {
            return Result::TEMPERATURE;
        }
        // A negative depth is refused, while a water temperature may be below zero.
        return sentence_value >= 0.0f ? Result::DISTANCE : Result::NONE;
    }
    if (term_number == 0) {
        decode_sentence_type();
    } else if (sentence != Sentence::UNKNOWN && term_number == value_term && term_len > 0) {
        // An empty term is no value (a sensor without a target leaves it out).
        const float v = strtof(term, nullptr);
        have_value = isfinite(v);
        sentence_value = v;
    }
    // Stops at 255, since a wrapped number could reach value_term again in a very long sentence.
    if (term_number < UINT8_MAX) {
        term_number++;
    }
    term_len = 0;
    return Result::NONE;
}

// The checksum is the XOR of the characters between '$' and '*', commas included but not the two
// marks.
NMEAParser::Result NMEAParser::parse(uint8_t c, float &value)
{
    if (c == '$') {
        start_sentence();
        return Result::NONE;
    }
    if (!in_sentence) {
        return Result::NONE;
    }
    switch (c) {
    case ',':
        if (!checksum_term) {
            checksum ^= c;
        }
        return end_term(value);
    case '*':
        if (checksum_term) {
            in_sentence = false;
            return Result::NONE;
        }
        // The last data term has to be closed before checksum_term is set, or it would be taken
        // for the checksum.
        end_term(value);
        checksum_term = true;
        return Result::NONE;
    case '\r':
    case '\n': {
        // After CR the sentence is closed, so a following LF is ignored.
        const Result result = end_term(value);
        in_sentence = false;
        return result;
    }
    default:
        if (!checksum_term) {
            checksum ^= c;
        }
        // A term that is too long is cut, but its dropped characters still count in the checksum.
        if (term_len < TERM_MAX) {
            term[term_len++] = char(c);
        }
        return Result::NONE;
    }
}

bool BLPingParser::parse(uint8_t c)
{
    constexpr uint8_t SYNC[2] = {'B', 'R'};
    if (received < sizeof(SYNC)) {
        if (c == SYNC[received]) {
            received++;
        } else {
            // A 'B' where 'R' belongs starts again at itself.
            received = c == SYNC[0] ? 1 : 0;
        }
        // Matching 'B' restarts the sum, which discards what was added during the search; 'R' then
        // makes it 66 + 82 = 148.
        sum = uint16_t(received == 1 ? SYNC[0] : sum + c);
        return false;
    }
    if (received < HEADER_LEN) {
        header[received++] = c;
        sum = uint16_t(sum + c);
        if (received == HEADER_LEN) {
            payload_len = uint16_t(header[2] | (header[3] << 8));
            msg_id = uint16_t(header[4] | (header[5] << 8));
        }
        return false;
    }
    // Counted from the end of the header: below payload_len it is payload, at payload_len the
    // checksum's low byte, and after that the high byte.
    const uint32_t at = received - HEADER_LEN;
    received++;
    if (at < payload_len) {
        // Bytes beyond the buffer are not stored but still counted and summed, so the end of the
        // frame is found.
        if (at < PAYLOAD_MAX) {
            payload_bytes[at] = c;
        }
        sum = uint16_t(sum + c);
        return false;
    }
    if (at == payload_len) {
        crc = c;
        return false;
    }
    // Reset before the comparison, so the search for the next frame starts whether or not the sum
    // fits.
    received = 0;
    return uint16_t(crc | (c << 8)) == sum;
}

// `out` needs room for length + 10 bytes, 8 of header and 2 of checksum; a payload of 2 bytes
// makes a frame of 12. The sum covers everything before it and goes out low byte first.
size_t BLPingParser::frame(uint16_t id, const uint8_t *payload, uint8_t length, uint8_t *out)
{
    constexpr uint8_t SOURCE = 0;
    constexpr uint8_t DESTINATION = 1;
    size_t n = 0;
    out[n++] = 'B';
    out[n++] = 'R';
    out[n++] = length;
    out[n++] = 0;
    out[n++] = uint8_t(id & 0xFF);
    out[n++] = uint8_t(id >> 8);
    out[n++] = SOURCE;
    out[n++] = DESTINATION;
    memcpy(out + n, payload, length);
    n += length;
    uint16_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum = uint16_t(sum + out[i]);
    }
    out[n++] = uint8_t(sum & 0xFF);
    out[n++] = uint8_t(sum >> 8);
    return n;
}

bool LanbaoParser::parse(uint8_t c)
{
    constexpr uint8_t HEADER1 = 0xA5;
    constexpr uint8_t HEADER2 = 0x5A;
    if (frame.len == 0 && c != HEADER1) {
        return false;
    }
    if (frame.len == 1 && c != HEADER2) {
        // Another first byte starts the frame again at itself.
        frame.len = c == HEADER1 ? 1 : 0;
        return false;
    }
    // The last two bytes hold the CRC of those before them.
    return frame.append(c) && modbus_crc_matches(frame.bytes, FRAME_LEN - 2);
}

// Judges the byte by the place it would take in the reply: station, function, then the byte count
// of 2 for each segment. parse() asks a second time after emptying the reply, when the byte can
// only be a station.
bool LeddarVu8Parser::header_byte_ok(uint8_t c) const
{
    constexpr uint8_t FUNCTION_READ_INPUT_REGISTERS = 4;
    switch (reply.len) {
    case 0:
        return c == station;
    case 1:
        return c == FUNCTION_READ_INPUT_REGISTERS;
    case 2:
        return c == 2 * SEGMENTS;
    default:
        return true;
    }
}

bool LeddarVu8Parser::parse(uint8_t c)
{
    if (!header_byte_ok(c)) {
        // The byte may start the next reply.
        reply.len = 0;
        if (!header_byte_ok(c)) {
            return false;
        }
    }
    return reply.append(c) && modbus_crc_matches(reply.bytes, REPLY_LEN - 2);
}

// A segment of 0 is passed over, so 0, 350 and 120 give 120; the result is 0 when all of them are
// 0. The distances start after the three header bytes.
uint16_t LeddarVu8Parser::nearest_cm() const
{
    uint16_t nearest = 0;
    for (uint8_t k = 0; k < SEGMENTS; k++) {
        const uint16_t cm = uint16_t((reply.bytes[3 + 2 * k] << 8) | reply.bytes[4 + 2 * k]);
        if (cm != 0 && (nearest == 0 || cm < nearest)) {
            nearest = cm;
        }
    }
    return nearest;
}

bool GYUS42v2Frame::valid() const
{
    return frame[0] == HEADER && sum8(frame, FRAME_LEN - 1) == frame[FRAME_LEN - 1];
}

// A data byte equal to HEADER may have been taken for the start of a frame. The search begins at
// byte 1, because byte 0 has just failed, and the bytes from the next HEADER on are kept as the
// start of a new frame.
void GYUS42v2Frame::resynchronise()
{
    for (uint8_t i = 1; i < FRAME_LEN; i++) {
        if (frame[i] == HEADER) {
            memmove(frame, frame + i, size_t(FRAME_LEN - i));
            len = uint8_t(FRAME_LEN - i);
            return;
        }
    }
    len = 0;
}

bool GYUS42v2Frame::add(const uint8_t *data, uint8_t n)
{
    // Bytes beyond the current frame are dropped, not kept for the next one.
    if (n > missing()) {
        n = missing();
    }
    memcpy(frame + len, data, n);
    len = uint8_t(len + n);
    if (len < FRAME_LEN) {
        return false;
    }
    if (valid()) {
        // Only the length is reset, so the frame's bytes can still be read until the next add().
        len = 0;
        return true;
    }
    resynchronise();
    return false;
}

bool TeraRangerSerialParser::parse(uint8_t c)
{
    if (frame.len == 0 && c != HEADER) {
        return false;
    }
    // The last byte is the CRC-8 of those before it.
    return frame.append(c) && crc_crc8(frame.bytes, FRAME_LEN - 1) == frame.bytes[FRAME_LEN - 1];
}
