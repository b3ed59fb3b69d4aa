/*
 * Parses what the board sends to five serial rangefinders and builds their answers. Each heard()
 * gathers bytes in its model's own buffer until a command, request or message is complete. The
 * model then sends a reply(), or changes the state behind its periodic frames. All of them start
 * with a period of zero, so nothing is streamed until the Wasp or BLPing model is told to start
 * and calls set_period_us(), after which frame() supplies the data.
 */
#include "sim/devices/rangefinder/polled_rangefinders.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/crc/crc.h"

namespace sim::devices {

namespace {

constexpr uint8_t READ_INPUT_REGISTERS = 0x04;
constexpr size_t MODBUS_REQUEST_LEN = 8;

// A Modbus request of 8 bytes with its CRC (low byte first).
bool modbus_request_ok(const std::vector<uint8_t> &request)
{
    // The CRC covers the first six bytes; the caller must have collected all eight.
    const uint16_t crc = calc_crc_modbus(request.data(), MODBUS_REQUEST_LEN - 2);
    return request[6] == uint8_t(crc & 0xFF) && request[7] == uint8_t(crc >> 8);
}

// Collects a request byte by byte; true once 8 bytes came that begin with `expected` and
// end with their CRC. Every 8 bytes count as one request, good or bad.
bool modbus_request(std::vector<uint8_t> &request, uint8_t byte, const uint8_t (&expected)[6], uint32_t &good,
                    uint32_t &bad)
{
    request.push_back(byte);
    if (request.size() < MODBUS_REQUEST_LEN) {
        return false;
    }
    // A valid CRC on a different request still counts as bad, because the first six bytes must
    // match as well.
    const bool ok = std::equal(expected, expected + 6, request.begin()) && modbus_request_ok(request);
    request.clear();
    (ok ? good : bad)++;
    return ok;
}

void append_modbus_crc(std::vector<uint8_t> &frame)
{
    // The CRC covers everything in the frame so far, so this has to be the last step before
    // sending.
    put_le16(frame, calc_crc_modbus(frame.data(), frame.size()));
}

}  // namespace

LightWareModel::LightWareModel(Format format) : SerialRangefinder(115200, 100.0, 0), format_(format) {}

void LightWareModel::heard(uint8_t byte)
{
    recent_.push_back(char(byte));
    // Five characters are exactly the length of the wake-up text, so it is recognised wherever it
    // falls in the stream.
    if (recent_.size() > 5) {
        recent_.erase(0, recent_.size() - 5);
    }
    if (recent_ == "www\r\n") {
        awake_ = true;
        wakeups_++;
        return;
    }
    // A 'd' heard while asleep is neither answered nor counted.
    if (byte == 'd' && awake_) {
        requests_++;
        answer();
    }
}

void LightWareModel::answer()
{
    bool in_range;
    const double metres = range_m(in_range);
    // The binary form carries 14 bits, seven in each byte, hence the cap at 0x3FFF.
    const uint32_t cm = in_range ? to_units(metres, 0.01, 0x3FFF) : lost_signal_cm_;
    if (format_ == Format::Binary) {
        // 1234 cm splits into 9 and 82 and is sent as 89 52 in hex. Only the first byte has bit 7
        // set, which lets a reader find the start of a pair.
        reply({uint8_t(0x80 | ((cm >> 7) & 0x7F)), uint8_t(cm & 0x7F)});
        return;
    }
    char text[16];
    snprintf(text, sizeof(text), "%u.%02u\r\n", unsigned(cm / 100), unsigned(cm % 100));
    reply(std::vector<uint8_t>(text, text + strlen(text)));
}

LeddarOneModel::LeddarOneModel() : SerialRangefinder(115200, 40.0, 0) {}

void LeddarOneModel::heard(uint8_t byte)
{
    static const uint8_t expected[6] = {0x01, READ_INPUT_REGISTERS, 0x00, 0x14, 0x00, 0x0A};
    if (!modbus_request(request_, byte, expected, requests_, bad_requests_)) {
        return;
    }
    bool in_range;
    const double metres = range_m(in_range);
    std::vector<uint8_t> r = {0x01, READ_INPUT_REGISTERS, 20};
    // The zeros fill indices 3 to 9, which puts the detection count at 10, the distance at 11 and
    // the amplitude at 13. Padding to 23 completes the 3 header and 20 data bytes, and the CRC
    // brings the reply to 25.
    r.resize(10, 0);  // time stamp and temperature registers
    r.push_back(in_range ? 1 : 0);  // detections
    put_be16(r, uint16_t(in_range ? to_units(metres, 0.001, 0xFFFF) : 0));
    put_be16(r, in_range ? 800 : 0);  // amplitude
    r.resize(23, 0);
    append_modbus_crc(r);
    reply(r);
}

LeddarVu8Model::LeddarVu8Model(uint8_t address) : SerialRangefinder(115200, 185.0, 0), address_(address) {}

void LeddarVu8Model::heard(uint8_t byte)
{
    const uint8_t expected[6] = {address_, READ_INPUT_REGISTERS, 0x00, 0x10, 0x00, 0x08};
    if (modbus_request(request_, byte, expected, requests_, bad_requests_)) {
        answer();
    }
}

void LeddarVu8Model::answer()
{
    constexpr int SEGMENTS = 8;
    bool in_range;
    const double metres = range_m(in_range);
    std::vector<uint8_t> r = {address_, READ_INPUT_REGISTERS, 2 * SEGMENTS};
    for (int k = 0; k < SEGMENTS; k++) {
        // Over the eight segments this gives 3, 2, 1, 0, 0, 1, 2, 3. With a target at 10 m the
        // outermost segments read 1015 cm.
        const int steps_out = k < SEGMENTS / 2 ? SEGMENTS / 2 - 1 - k : k - SEGMENTS / 2;
        const double segment = metres + 0.05 * steps_out;
        // Each segment is held to the reach separately: with a target at 184.9 m the outermost
        // ones would be at 185.05 m and read 0, while the middle ones still read 18490.
        put_be16(r, uint16_t(in_range && segment <= max_range_m() ? to_units(segment, 0.01, 0xFFFF) : 0));
    }
    append_modbus_crc(r);
    reply(r);
}

WaspModel::WaspModel() : SerialRangefinder(115200, 200.0, 0) {}

void WaspModel::heard(uint8_t byte)
{
    if (byte != '\n') {
        // Characters past the 64th are dropped, but the line end still ends the line and its kept
        // part is used.
        if (line_.size() < 64) {
            line_.push_back(char(byte));
        }
        return;
    }
    if (!line_.empty() && line_[0] == '>') {
        command(line_.substr(1));
    }
    line_.clear();
}

void WaspModel::command(const std::string &line)
{
    commands_.push_back(line);
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    // A command without a space, such as "GO", is all name and has an empty value.
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (name == "BAUD") {
        set_baud(value == "HIGH" ? 921600 : 115200);
        return;
    }
    if (name == "FRQ") {
        // strtol() gives 0 for text that is not a number, so such a value, like zero or a negative
        // one, leaves the rate as it was.
        const long hz = strtol(value.c_str(), nullptr, 10);
        if (hz > 0) {
            frequency_hz_ = uint32_t(hz);
        }
    } else if (name == "GO") {
        running_ = true;
    }
    // Once running, a new rate takes effect at once; before "GO" it is only remembered. 20 Hz
    // gives a period of 50000 us.
    if (running_) {
        set_period_us(1000000 / frequency_hz_);
    }
    const std::string answer = line + "\n";
    reply(std::vector<uint8_t>(answer.begin(), answer.end()));
}

SerialRangefinder::Bytes WaspModel::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    char text[16];
    snprintf(text, sizeof(text), "%.3f\n", in_range ? metres : -1.0);
    return Bytes(text, text + strlen(text));
}

BlpingModel::BlpingModel() : SerialRangefinder(115200, 30.0, 0) {}

SerialRangefinder::Bytes BlpingModel::message(uint16_t id, const Bytes &payload)
{
    std::vector<uint8_t> f = {'B', 'R'};
    put_le16(f, uint16_t(payload.size()));
    put_le16(f, id);
    f.push_back(1);  // source: the sensor
    f.push_back(0);  // destination
    f.insert(f.end(), payload.begin(), payload.end());
    // The checksum is the sum of all header and payload bytes, wrapping at 16 bits.
    uint16_t sum = 0;
    for (uint8_t b : f) {
        sum = uint16_t(sum + b);
    }
    put_le16(f, sum);
    return f;
}

void BlpingModel::heard(uint8_t byte)
{
    constexpr size_t HEADER_LEN = 8;
    // Hunts for the two start bytes. A 'B' in the place of the 'R' is kept as a possible new
    // start, so "BBR" still begins a message.
    if ((incoming_.size() == 0 && byte != 'B') || (incoming_.size() == 1 && byte != 'R')) {
        incoming_.clear();
        if (byte == 'B') {
            incoming_.push_back(byte);
        }
        return;
    }
    incoming_.push_back(byte);
    if (incoming_.size() < HEADER_LEN) {
        return;
    }
    const size_t length = size_t(incoming_[2] | (incoming_[3] << 8));
    // A message is the 8 header bytes, the payload and 2 checksum bytes, so a payload of 2 is
    // complete at 12 bytes.
    if (incoming_.size() < HEADER_LEN + length + 2) {
        return;
    }
    uint16_t sum = 0;
    for (size_t i = 0; i < HEADER_LEN + length; i++) {
        sum = uint16_t(sum + incoming_[i]);
    }
    const uint16_t checksum = uint16_t(incoming_[HEADER_LEN + length] | (incoming_[HEADER_LEN + length + 1] << 8));
    if (sum != checksum) {
        bad_messages_++;
    } else {
        Message m{uint16_t(incoming_[4] | (incoming_[5] << 8)),
                  std::vector<uint8_t>(incoming_.begin() + HEADER_LEN, incoming_.begin() + HEADER_LEN + length)};
        messages_.push_back(m);
        handle(m);
    }
    incoming_.clear();
}

void BlpingModel::handle(const Message &m)
{
    constexpr uint16_t SET_PING_INTERVAL = 1004;
    constexpr uint16_t CONTINUOUS_START = 1400;
    constexpr uint16_t DISTANCE_SIMPLE = 1211;
    if (m.payload.size() < 2) {
        return;
    }
    const uint16_t value = uint16_t(m.payload[0] | (m.payload[1] << 8));
    if (m.id == SET_PING_INTERVAL && value > 0) {
        interval_ms_ = value;
        // While streaming, the new interval applies immediately; otherwise it waits for the start
        // message.
        if (streaming_) {
            set_period_us(uint32_t(interval_ms_) * 1000);
        }
    } else if (m.id == CONTINUOUS_START && value == DISTANCE_SIMPLE) {
        streaming_ = true;
        set_period_us(uint32_t(interval_ms_) * 1000);
    }
}

SerialRangefinder::Bytes BlpingModel::frame()
{
    bool in_range;
    const double metres = range_m(in_range);
    // Sent as four bytes, lowest first: 1500 mm is 0x05DC and goes out as DC 05 00 00.
    const uint32_t mm = to_units(in_range ? metres : max_range_m(), 0.001, 0xFFFFFFFFu);
    std::vector<uint8_t> payload = {uint8_t(mm), uint8_t(mm >> 8), uint8_t(mm >> 16), uint8_t(mm >> 24),
                                    uint8_t(in_range ? 100 : 0)};
    return message(1211, payload);
}

}  // namespace sim::devices
