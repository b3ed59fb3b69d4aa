/*
 * Simulates an I2C rangefinder that speaks either a text protocol or a register protocol, fixed at
 * construction. A write from the board lands in written(), which either prepares a text answer and
 * the time it becomes readable, or selects a register. Later reads come byte by byte through
 * read_byte(). The text distance is measured when its command arrives, the register distance when
 * the read begins.
 */
#include "sim/devices/rangefinder/lightware_sf20.h"

#include <ctype.h>
#include <stdio.h>

namespace sim::devices {

namespace {

constexpr double RANGE_M = 100.0;
constexpr uint8_t LEGACY_DISTANCE = 0x00;
constexpr uint8_t LEGACY_SETTING_READ = 0x16;
constexpr uint8_t LEGACY_SETTING_WRITE = 0x17;
constexpr uint16_t LEGACY_NO_TARGET = 0x8000;

const char *const SETTINGS[] = {"LC", "LO", "LM", "LB", "SU", "LF"};
const char *const NEW_SETTINGS[] = {"CT", "SC"};

template <size_t N>
bool one_of(const std::string &name, const char *const (&names)[N])
{
    for (const char *n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

std::string lower(std::string text)
{
    for (char &c : text) {
        // The cast matters because tolower() is undefined for negative char values other than EOF.
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

LightwareSf20::LightwareSf20(uint8_t controller, uint8_t address, Protocol protocol)
    : I2cRangefinder(controller, address, RANGE_M), protocol_(protocol)
{
}

void LightwareSf20::written(const Bytes &bytes)
{
    if (protocol_ == Protocol::legacy) {
        legacy_write(bytes);
        return;
    }
    const std::string text(bytes.begin(), bytes.end());
    answer_.clear();
    // The previous answer is already cleared, so a write that is too short or lacks its line end
    // leaves later reads with zeros.
    if (text.size() < 3 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
        return;
    }
    command(text.substr(0, text.size() - 2));
}

void LightwareSf20::command(const std::string &text)
{
    answer_from_us_ = now_us() + kAnswerUs;
    if (text == "?P") {
        answer_ = "p:" + version_;
    } else if (text == "$1ldl,1") {
        distance_requests_++;
        answer_ = "ldl,1:" + distance_text();
    } else if (text.size() > 4 && text[0] == '#' && text[3] == ',') {
        // "#LC,20" splits into "LC" and "20", is stored under the upper-case name and answered
        // "lc:20". The length test above guarantees a value of at least one character.
        const std::string name = text.substr(1, 2);
        const std::string value = text.substr(4);
        if (!one_of(name, SETTINGS) && (old_firmware_ || !one_of(name, NEW_SETTINGS))) {
            return;
        }
        settings_[name] = value;
        answer_ = lower(name) + ":" + value;
    } else {
        return;
    }
    answer_ += "\r\n";
}

std::string LightwareSf20::distance_text()
{
    bool in_range;
    const double metres = measure_m(in_range);
    if (!in_range) {
        return "-1.00";
    }
    // Working in whole centimetres keeps the two decimals exact: 5.07 m becomes 507, printed as 5
    // and 07.
    const uint32_t cm = to_units(metres, 0.01, UINT32_MAX);
    char text[16];
    snprintf(text, sizeof(text), "%u.%02u", unsigned(cm / 100), unsigned(cm % 100));
    return text;
}

uint8_t LightwareSf20::read_byte(uint32_t offset)
{
    if (protocol_ == Protocol::legacy) {
        return legacy_read(offset);
    }
    if (now_us() < answer_from_us_ || offset >= answer_.size()) {
        return 0;
    }
    return uint8_t(answer_[offset]);
}

void LightwareSf20::legacy_write(const Bytes &bytes)
{
    if (bytes.empty()) {
        return;
    }
    legacy_register_ = bytes[0];
    // Only a write of exactly three bytes changes the setting; a lone register byte just selects
    // what the next read returns.
    if (legacy_register_ == LEGACY_SETTING_WRITE && bytes.size() == 3) {
        legacy_setting_ = uint16_t(bytes[1] | bytes[2] << 8);
    }
}

// The register's two bytes, taken at the read's first.
uint8_t LightwareSf20::legacy_read(uint32_t offset)
{
    if (offset == 0) {
        if (legacy_register_ == LEGACY_DISTANCE) {
            bool in_range;
            const double metres = measure_m(in_range);
            // The cap at 0x7FFF keeps bit 15 clear, so no real distance can be taken for the
            // no-target word. 12.34 m becomes 1234, or 0x04D2, sent as 04 D2.
            const uint16_t word = in_range ? uint16_t(to_units(metres, 0.01, 0x7FFF)) : LEGACY_NO_TARGET;
            legacy_bytes_[0] = uint8_t(word >> 8);
            legacy_bytes_[1] = uint8_t(word & 0xFF);
        } else {
            const uint16_t word = legacy_register_ == LEGACY_SETTING_READ ? legacy_setting_ : 0;
            legacy_bytes_[0] = uint8_t(word & 0xFF);
            legacy_bytes_[1] = uint8_t(word >> 8);
        }
    }
    return offset < 2 ? legacy_bytes_[offset] : 0;
}

}  // namespace sim::devices
