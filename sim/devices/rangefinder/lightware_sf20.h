// The LightWare SF20 on I2C, in one of its two protocols:
//
//   native  text commands, each one write ended by "\r\n": "?P" asks for the product
//           ("p:" and the version), "#XX,value" sets setting XX and is answered
//           "xx:value" (lower case), "$1ldl,1" asks for the distance: "ldl,1:" and the
//           metres with two decimals, or "-1.00" with nothing in reach (100 m). An answer
//           is readable 2 ms after its command, each read from its first character and
//           zeros past it (zeros before it, and for a command it does not know). Older
//           firmware knows neither CT nor SC.
//   legacy  registers: the first byte of a write is the register, the rest its data;
//           register 0x00 reads the distance, big-endian cm with bit 15 set when nothing
//           is in reach; the setting word reads at 0x16 and writes at 0x17 (low byte
//           first). Text commands mean nothing to it.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "sim/devices/rangefinder/i2c_rangefinder.h"

namespace sim::devices {

class LightwareSf20 : public I2cRangefinder {
public:
    enum class Protocol { native, legacy };
    static constexpr uint64_t kAnswerUs = 2000;

    LightwareSf20(uint8_t controller, uint8_t address, Protocol protocol);

    void set_version(const std::string &version) { version_ = version; }
    // Firmware without the CT and SC settings.
    void set_old_firmware(bool old) { old_firmware_ = old; }

    // Native: the settings the board made ("LC" -> "20") and the distance requests.
    const std::map<std::string, std::string> &settings() const { return settings_; }
    uint32_t distance_requests() const { return distance_requests_; }
    // Legacy: the setting word.
    uint16_t legacy_setting() const { return legacy_setting_; }

protected:
    void written(const Bytes &bytes) override;
    uint8_t read_byte(uint32_t offset) override;

private:
    void command(const std::string &text);
    std::string distance_text();
    void legacy_write(const Bytes &bytes);
    uint8_t legacy_read(uint32_t offset);

    const Protocol protocol_;
    std::string version_ = "1.2.3";
    bool old_firmware_ = false;
    std::map<std::string, std::string> settings_;
    uint32_t distance_requests_ = 0;
    std::string answer_;
    uint64_t answer_from_us_ = 0;
    uint8_t legacy_register_ = 0;
    uint16_t legacy_setting_ = 0;
    uint8_t legacy_bytes_[2] = {};
};

}  // namespace sim::devices
