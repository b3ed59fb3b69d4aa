// libFuzzer target for what the I2C rangefinders answer. The first input byte (the fuzz
// runner's option byte) is skipped; the rest is one answer, given to every decoder: the
// LightWare SF20's distance text, the TFMini-Plus's version answer and data frame, the
// TeraRanger's reading. Every answer a decoder takes must be valid by the protocol's own
// rules, checked here apart from the decoder, and its value must be the one those rules
// give. The answer lives on the heap at its own size, so that a read past it is seen.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/crc/crc.h"
#include "sensors/rangefinder/rangefinder_i2c_replies.h"

namespace {

using namespace rangefinder_i2c;

void require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

uint8_t sum_of(const uint8_t *data, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        sum = uint8_t(sum + data[i]);
    }
    return sum;
}

// The metres after "ldl,1:" up to the line's end, in cm, the decimals past the second
// dropped; false when the text is no such number.
bool expected_cm(const uint8_t *text, size_t length, uint64_t &cm)
{
    size_t n = 0;
    while (n < length && text[n] != '\r' && text[n] != '\n' && text[n] != '\0') {
        n++;
    }
    if (n == 0 || n > 32) {
        return false;
    }
    uint64_t metres = 0, hundredths = 0;
    int decimals = -1;
    size_t integer_digits = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '.' && decimals < 0) {
            decimals = 0;
        } else if (text[i] < '0' || text[i] > '9') {
            return false;
        } else if (decimals < 0) {
            metres = metres * 10 + uint64_t(text[i] - '0');
            integer_digits++;
            if (metres * 100 + 99 > UINT32_MAX) {
                return false;
            }
        } else if (decimals < 2) {
            hundredths = hundredths * 10 + uint64_t(text[i] - '0');
            decimals++;
        }
    }
    for (int d = decimals < 0 ? 0 : decimals; d < 2; d++) {
        hundredths *= 10;
    }
    cm = metres * 100 + hundredths;
    return integer_digits > 0;
}

void check_lightware(const uint8_t *answer, size_t length)
{
    uint32_t cm = 0;
    const LightWareAnswer kind = lightware_distance(answer, length, cm);
    if (kind == LightWareAnswer::invalid) {
        return;
    }
    require(length >= 6 && memcmp(answer, "ldl,1:", 6) == 0);
    const uint8_t *value = answer + 6;
    const size_t rest = length - 6;
    if (kind == LightWareAnswer::out_of_range) {
        require(rest >= 5 && memcmp(value, "-1.00", 5) == 0);
        require(rest == 5 || value[5] == '\r' || value[5] == '\n' || value[5] == '\0');
        return;
    }
    uint64_t expected = 0;
    require(expected_cm(value, rest, expected));
    require(cm == expected);
}

void check_tfminiplus_version(const uint8_t *answer, size_t length)
{
    if (length < TFMINIPLUS_VERSION_LEN) {
        return;
    }
    uint8_t reply[TFMINIPLUS_VERSION_LEN];
    memcpy(reply, answer, sizeof(reply));
    FirmwareVersion version{};
    if (tfminiplus_version(reply, version)) {
        require(reply[0] == 0x5A && reply[1] == 7 && reply[2] == 1 && reply[6] == sum_of(reply, 6));
        require(version.patch == reply[3] && version.minor == reply[4] && version.major == reply[5]);
    }
}

void check_tfminiplus_frame(const uint8_t *answer, size_t length)
{
    if (length < TFMINIPLUS_READING_LEN) {
        return;
    }
    uint8_t frame[TFMINIPLUS_READING_LEN];
    memcpy(frame, answer, sizeof(frame));
    TfminiPlusReading reading{};
    if (tfminiplus_reading(frame, reading)) {
        require(frame[0] == 0x59 && frame[1] == 0x59 && frame[10] == sum_of(frame, 10));
        require(reading.distance_cm == (frame[2] | frame[3] << 8) && reading.strength == (frame[4] | frame[5] << 8));
    }
}

void check_teraranger(const uint8_t *answer, size_t length)
{
    if (length < TERARANGER_READING_LEN) {
        return;
    }
    uint8_t frame[TERARANGER_READING_LEN];
    memcpy(frame, answer, sizeof(frame));
    uint16_t mm = 0;
    if (teraranger_reading(frame, mm)) {
        require(frame[2] == crc_crc8(frame, 2) && mm == (frame[0] << 8 | frame[1]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t length = size - 1;
    std::vector<uint8_t> answer(data + 1, data + size);
    answer.shrink_to_fit();
    const uint8_t *bytes = answer.data();
    check_lightware(bytes, length);
    check_tfminiplus_version(bytes, length);
    check_tfminiplus_frame(bytes, length);
    check_teraranger(bytes, length);
    return 0;
}
