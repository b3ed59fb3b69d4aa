/*
 * Checks and decodes raw replies of I2C rangefinders without touching the bus. Each decoder
 * verifies its input before it writes a result, so a refused reply leaves the caller's output as
 * it was. The binary replies rest on a checksum or CRC, while the text reply is matched by prefix
 * and then parsed digit by digit.
 */
#include "sensors/rangefinder/rangefinder_i2c_replies.h"

#include <string.h>

#include "core/crc/crc.h"

namespace rangefinder_i2c {

namespace {

constexpr uint8_t FRAME_HEADER = 0x5A;
constexpr uint8_t VERSION_ID = 0x01;
constexpr uint8_t DATA_HEADER = 0x59;
constexpr char LDL_PREFIX[] = "ldl,1:";
constexpr char NO_TARGET[] = "-1.00";
constexpr size_t MAX_NUMBER_LEN = 32;

bool is_terminator(uint8_t c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

// The length of the text from `text` to its terminator or the end of the answer.
size_t field_length(const uint8_t *text, size_t length)
{
    size_t n = 0;
    while (n < length && !is_terminator(text[n])) {
        n++;
    }
    return n;
}

// A decimal number of metres as whole cm: digits with at most one point, at least one
// digit before it.
bool metres_to_cm(const uint8_t *text, size_t length, uint32_t &cm)
{
    if (length == 0 || length > MAX_NUMBER_LEN) {
        return false;
    }
    uint32_t metres = 0;
    uint32_t hundredths = 0;
    size_t integer_digits = 0;
    uint8_t decimals_kept = 0;
    bool seen_point = false;
    for (size_t i = 0; i < length; i++) {
        const uint8_t c = text[i];
        if (c == '.' && !seen_point) {
            seen_point = true;
            continue;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        const uint32_t digit = uint32_t(c - '0');
        if (!seen_point) {
            // More metres than a uint32 of cm holds are no reading.
            if (metres > (UINT32_MAX / 100 - 99) / 10) {
                return false;
            }
            // The bound above is 4294957, so one more digit gives at most 42949579 metres. Times
            // 100 plus 99 hundredths that is 4294957999, which still fits in a uint32_t.
            metres = metres * 10 + digit;
            integer_digits++;
        } else if (decimals_kept < 2) {
            // Further decimals must still be digits but add nothing: "12.349" gives 1234 cm.
            hundredths = hundredths * 10 + digit;
            decimals_kept++;
        }
    }
    // Refuses ".5" and a lone point, while "5." passes as 500 cm.
    if (integer_digits == 0) {
        return false;
    }
    // Pads missing decimals: in "12.3" the 3 becomes 30, giving 1230 cm.
    for (; decimals_kept < 2; decimals_kept++) {
        hundredths *= 10;
    }
    cm = metres * 100 + hundredths;
    return true;
}

}  // namespace

uint8_t sum_checksum(const uint8_t *data, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++) {
        sum = uint8_t(sum + data[i]);
    }
    return sum;
}

bool tfminiplus_version(const uint8_t (&reply)[TFMINIPLUS_VERSION_LEN], FirmwareVersion &version)
{
    if (reply[0] != FRAME_HEADER || reply[1] != TFMINIPLUS_VERSION_LEN || reply[2] != VERSION_ID ||
        reply[6] != sum_checksum(reply, 6)) {
        return false;
    }
    version = FirmwareVersion{reply[5], reply[4], reply[3]};
    return true;
}

bool tfminiplus_reading(const uint8_t (&frame)[TFMINIPLUS_READING_LEN], TfminiPlusReading &reading)
{
    if (frame[0] != DATA_HEADER || frame[1] != DATA_HEADER || frame[10] != sum_checksum(frame, 10)) {
        return false;
    }
    // Low byte first: 0x2C, 0x01 is 300 cm.
    reading.distance_cm = uint16_t(frame[2] | frame[3] << 8);
    reading.strength = uint16_t(frame[4] | frame[5] << 8);
    return true;
}

LightWareAnswer lightware_distance(const uint8_t *answer, size_t length, uint32_t &distance_cm)
{
    const size_t prefix = sizeof(LDL_PREFIX) - 1;
    // The length is tested first so that memcmp cannot read past a short answer.
    if (length < prefix || memcmp(answer, LDL_PREFIX, prefix) != 0) {
        return LightWareAnswer::invalid;
    }
    const uint8_t *value = answer + prefix;
    const size_t value_length = field_length(value, length - prefix);
    // Only this exact text means no target. Any other negative number goes on to metres_to_cm and
    // is refused at its minus sign.
    if (value_length == sizeof(NO_TARGET) - 1 && memcmp(value, NO_TARGET, value_length) == 0) {
        return LightWareAnswer::out_of_range;
    }
    return metres_to_cm(value, value_length, distance_cm) ? LightWareAnswer::distance : LightWareAnswer::invalid;
}

bool teraranger_reading(const uint8_t (&frame)[TERARANGER_READING_LEN], uint16_t &distance_mm)
{
    if (crc_crc8(frame, 2) != frame[2]) {
        return false;
    }
    // High byte first: 0x04, 0xD2 is 1234 mm.
    distance_mm = uint16_t(frame[0] << 8 | frame[1]);
    return true;
}

}  // namespace rangefinder_i2c
