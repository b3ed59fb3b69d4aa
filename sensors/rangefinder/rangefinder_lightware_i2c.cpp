/*
 * Drives an SF20 lidar over I2C in one of two protocols. init tries the native text dialogue first
 * and the legacy registers second, then registers the matching timer, which fetches a distance
 * every 50 ms. In native mode each timer call reads the answer to the previous request and then
 * sends the next one, so init_native has to end with a first request.
 */
#include "sensors/rangefinder/rangefinder_lightware_i2c.h"

#include <string.h>

#include "board/chibios/raw_console.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "sensors/rangefinder/rangefinder_i2c_replies.h"

namespace {

struct Setting {
    const char *command;
    const char *answer;
};
// Settings the driver needs: the distance's first return, averaging and filters off,
// the laser on, one reading per request.
constexpr Setting REQUIRED_SETTINGS[] = {
    {"#LC,20\r\n", "lc:20"},     {"#LO,0.00\r\n", "lo:0.00"}, {"#LM,7\r\n", "lm:7"},
    {"#LB,0.00\r\n", "lb:0.00"}, {"#SU,1\r\n", "su:1"},       {"#LF,1\r\n", "lf:1"},
};
// Settings some firmware does not know: a failure is ignored.
constexpr Setting OPTIONAL_SETTINGS[] = {{"#CT,0\r\n", "ct:0"}, {"#SC,0\r\n", "sc:0"}};
constexpr char DISTANCE_REQUEST[] = "$1ldl,1\r\n";
constexpr uint8_t VERSION_LEN = 16;

// The answer's first two characters come within this many polls, 1 ms apart; then the
// whole answer within this many reads.
constexpr uint8_t FIRST_CHARACTERS_POLLS = 50;
constexpr uint8_t ANSWER_READS = 10;
constexpr uint8_t MAX_ANSWER_LEN = 32;
// The prefix "ldl,1:" takes 6 of these characters, which leaves 9 for the number and its
// terminator.
constexpr uint8_t DISTANCE_ANSWER_LEN = 15;

constexpr uint8_t LEGACY_REG_DISTANCE = 0x00;
constexpr uint8_t LEGACY_REG_SETTING_READ = 0x16;
constexpr uint8_t LEGACY_REG_SETTING_WRITE = 23;
constexpr uint16_t LEGACY_SETTING = 0x1400;
constexpr uint8_t LEGACY_OUT_OF_RANGE = 0x80;

constexpr uint32_t SAMPLE_PERIOD_US = 50000;

}  // namespace

bool NV_RangeFinder_LightWareI2C::init()
{
    bool native;
    {
        // Held for the whole dialogue, waits included, so that no other holder's transfer falls
        // between a command and its answer. It is released before the timer is registered.
        WITH_SEMAPHORE(_dev->get_semaphore());
        native = init_native();
        if (!native && !init_legacy()) {
            console_printf("SF20 not found\n");
            return false;
        }
    }
    if (native) {
        console_printf("Found SF20 native Lidar\n");
        _dev->register_periodic_callback(
            SAMPLE_PERIOD_US,
            FUNCTOR_BIND_MEMBER(&NV_RangeFinder_LightWareI2C::native_timer, NV_RangeFinder_LightWareI2C));
    } else {
        console_printf("Found SF20 legacy Lidar\n");
        _dev->register_periodic_callback(
            SAMPLE_PERIOD_US,
            FUNCTOR_BIND_MEMBER(&NV_RangeFinder_LightWareI2C::legacy_timer, NV_RangeFinder_LightWareI2C));
    }
    return true;
}

bool NV_RangeFinder_LightWareI2C::init_native()
{
    // The extra zeroed byte keeps the text terminated even when all 16 characters are filled.
    char version[VERSION_LEN + 1] = {};
    if (!send_command("?P\r\n", "p:", version, VERSION_LEN)) {
        return false;
    }
    console_printf("SF20 Lidar version %s\n", version);
    for (const Setting &s : OPTIONAL_SETTINGS) {
        send_command(s.command, s.answer);
    }
    for (const Setting &s : REQUIRED_SETTINGS) {
        // One required setting without its answer ends the native attempt, and init then tries the
        // legacy protocol.
        if (!send_command(s.command, s.answer)) {
            return false;
        }
    }
    return request_distance();
}

bool NV_RangeFinder_LightWareI2C::send_command(const char *command, const char *expected, char *rest, uint8_t extra)
{
    if (!_dev->transfer(reinterpret_cast<const uint8_t *>(command), uint32_t(strlen(command)), nullptr, 0)) {
        return false;
    }
    const size_t expected_len = strlen(expected);
    // Two characters are compared while polling, so an expected answer must have at least two, as
    // "p:" and those in the tables do.
    uint8_t first[2];
    bool started = false;
    for (uint8_t i = 0; i < FIRST_CHARACTERS_POLLS && !started; i++) {
        hal.scheduler->delay(1);
        started = _dev->read(first, sizeof(first)) && memcmp(first, expected, sizeof(first)) == 0;
    }
    if (!started) {
        return false;
    }
    uint8_t answer[MAX_ANSWER_LEN] = {};
    // The sum must not exceed MAX_ANSWER_LEN, the size of the buffer; the version request, with 2
    // + 16 = 18, is the longest.
    const size_t length = expected_len + extra;
    for (uint8_t i = 0; i < ANSWER_READS; i++) {
        // The answer is read again from its start, so the two characters already seen are compared
        // once more.
        if (_dev->read(answer, uint32_t(length)) && memcmp(answer, expected, expected_len) == 0) {
            if (rest != nullptr) {
                // The rest up to its line end.
                for (size_t n = 0; n < extra && answer[expected_len + n] >= ' '; n++) {
                    // No terminator is written here; the caller's buffer must already be zeroed.
                    rest[n] = char(answer[expected_len + n]);
                }
            }
            return true;
        }
        hal.scheduler->delay(1);
    }
    return false;
}

bool NV_RangeFinder_LightWareI2C::request_distance()
{
    // The string's closing NUL is not sent.
    return _dev->transfer(reinterpret_cast<const uint8_t *>(DISTANCE_REQUEST), sizeof(DISTANCE_REQUEST) - 1, nullptr,
                          0);
}

void NV_RangeFinder_LightWareI2C::native_timer()
{
    uint8_t answer[DISTANCE_ANSWER_LEN];
    uint32_t cm = 0;
    const rangefinder_i2c::LightWareAnswer kind = _dev->read(answer, sizeof(answer))
                                                      ? rangefinder_i2c::lightware_distance(answer, sizeof(answer), cm)
                                                      : rangefinder_i2c::LightWareAnswer::invalid;
    if (kind == rangefinder_i2c::LightWareAnswer::out_of_range) {
        // Reports 100 cm more than the configured maximum, so that no target reads as too far:
        // 10000 gives 10100.
        set_distance_cm(out_of_range_cm());
    } else if (kind == rangefinder_i2c::LightWareAnswer::distance) {
        set_distance_cm(float(cm));
    } else {
        set_no_data();
    }
    // Sent even after a failed read or a bad answer; otherwise one lost answer would end the chain
    // of requests for good.
    request_distance();
}

bool NV_RangeFinder_LightWareI2C::init_legacy()
{
    uint8_t setting[2];
    if (!_dev->transfer(&LEGACY_REG_SETTING_READ, 1, setting, sizeof(setting))) {
        return false;
    }
    // Low byte first: 0x00, 0x14 is 0x1400. A sensor that already holds this value is not written
    // to.
    if (uint16_t(setting[0] | setting[1] << 8) == LEGACY_SETTING) {
        return true;
    }
    const uint8_t write[] = {LEGACY_REG_SETTING_WRITE, uint8_t(LEGACY_SETTING & 0xFF), uint8_t(LEGACY_SETTING >> 8)};
    return _dev->transfer(write, sizeof(write), nullptr, 0);
}

void NV_RangeFinder_LightWareI2C::legacy_timer()
{
    uint8_t raw[2];
    if (!_dev->transfer(&LEGACY_REG_DISTANCE, 1, raw, sizeof(raw))) {
        set_no_data();
        return;
    }
    // The top bit of the first byte is a flag, so it is tested before the two bytes are joined as
    // a distance.
    if ((raw[0] & LEGACY_OUT_OF_RANGE) != 0) {
        set_distance_cm(out_of_range_cm());
    } else {
        // High byte first, unlike the setting: 0x01, 0x2C is 300 cm.
        set_distance_cm(float(raw[0] << 8 | raw[1]));
    }
}
