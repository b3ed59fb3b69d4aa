/*
 * Asks an echo sounder for continuous measurements while there is no data, and averages the
 * distances it sends back. Each reading attempt first gives `request_readings()` its chance and
 * then feeds the waiting bytes to the parser. The confidence of the latest distance message is
 * kept for the signal quality.
 */
#include "sensors/rangefinder/rangefinder_blping.h"

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"

namespace {

constexpr uint32_t REQUEST_INTERVAL_MS = 1000;
// The distance message's payload: distance (u32, mm) and confidence (u8, percent).
constexpr uint8_t DISTANCE_PAYLOAD_LEN = 5;
constexpr uint8_t CONFIDENCE_AT = 4;

}  // namespace

void NV_RangeFinder_BLPing::send_message(uint16_t id, uint16_t payload)
{
    // Low byte first: 1211 is 0x04BB and goes out as BB 04.
    const uint8_t body[2] = {uint8_t(payload & 0xFF), uint8_t(payload >> 8)};
    uint8_t packet[BLPingParser::HEADER_LEN + sizeof(body) + 2];
    uart->write(packet, BLPingParser::frame(id, body, sizeof(body), packet));
}

void NV_RangeFinder_BLPing::request_readings()
{
    const uint32_t now = NV_HAL::millis();
    // Requests stop as soon as a reading moves the status away from NO_DATA. The unsigned
    // difference stays right when `millis()` wraps.
    if (status() != RangeFinder::Status::NO_DATA || now - last_request_ms <= REQUEST_INTERVAL_MS) {
        return;
    }
    last_request_ms = now;
    send_message(MSG_SET_PING_INTERVAL, PING_INTERVAL_MS);
    send_message(MSG_CONTINUOUS_START, MSG_DISTANCE_SIMPLE);
}

bool NV_RangeFinder_BLPing::get_reading(float &reading_m)
{
    request_readings();
    ReadingSum readings;
    read_bytes([&](uint8_t c) {
        if (!parser.parse(c) || parser.message_id() != MSG_DISTANCE_SIMPLE ||
            parser.payload_length() < DISTANCE_PAYLOAD_LEN) {
            return;
        }
        const uint8_t *p = parser.payload();
        const uint32_t distance_mm = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        // The integer division drops the odd millimetres: 1239 mm is added as 123 cm.
        readings.add(float(distance_mm / 10));
        confidence = p[CONFIDENCE_AT];
    });
    return readings.result(reading_m, 100.0f);
}

int8_t NV_RangeFinder_BLPing::get_signal_quality_pct() const
{
    // Capped at 100, which also keeps the byte within int8_t; -1 is given unless the status is
    // GOOD.
    return status() == RangeFinder::Status::GOOD ? int8_t(confidence > 100 ? 100 : confidence) : -1;
}
