// The TE MS5611 family of pressure sensors on I2C, driven by one-byte commands:
//
//   0x1E reset
//   0x40 + 2n convert pressure (D1), 0x50 + 2n convert temperature (D2), at
//        oversampling 256 x 2^n (n 0..4), taking 0.6 to 9.04 ms
//   0x00 read the 24-bit result (3 bytes, most significant first): the last finished
//        conversion once, 0 when none finished since the last read
//   0xA0 + 2w read PROM word w (2 bytes, most significant first)
//
// The PROM holds the calibration words C1..C6 in words 1..6 and a CRC-4: MS5611 and
// MS5607 in the low four bits of word 7, MS5637 and MS5837 (seven words) in the high four
// bits of word 0. A conversion takes the feed's pressure and the die's temperature (the
// feed's, smoothed over a second: a die warms slowly, and the driver pairs pressures with
// temperatures read at other instants) and finds the readings whose compensation, in the
// data sheet's second-order form for the variant, gives them back (the MS5837, a
// water-pressure sensor, reads in units of 0.1 mbar).
#pragma once

#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/mcu/host/i2c_model.h"
#include "sim/devices/baro_feed.h"

namespace sim::devices {

class Ms56xx final : public mcu::host::I2cTarget {
public:
    enum class Variant { ms5611, ms5607, ms5637, ms5837 };
    static constexpr uint8_t kAddress = 0x77;

    // C1..C6 as words 1..6; the CRC is computed into its place.
    using Calibration = uint16_t[6];
    // The MS5611 data sheet's example.
    static constexpr uint16_t kMs5611Example[6] = {40127, 36924, 23317, 23282, 33464, 28312};

    // At `address` on I2C `controller`, measuring `feed`, with the variant's default
    // calibration.
    Ms56xx(Variant variant, uint8_t controller, BaroFeed feed, uint8_t address = kAddress);
    ~Ms56xx();
    Ms56xx(const Ms56xx &) = delete;
    Ms56xx &operator=(const Ms56xx &) = delete;

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override {}

    // The compensation: temperature in C and pressure in Pa of the readings D1 and D2.
    void compensate(double d1, double d2, double &temperature_c, double &pressure_pa) const;

    void set_calibration(const Calibration &c);
    uint16_t prom(uint8_t word) const { return prom_words[word & 7]; }

    // Faults.
    // The next `count` address phases are not acknowledged.
    void nack_next(uint32_t count) { nacks_to_give = count; }
    // PROM word `word` reads `value` (its CRC left as it was).
    void corrupt_prom(uint8_t word, uint16_t value) { prom_words[word & 7] = value; }
    // The next finished conversions read these values instead of their own.
    void inject_results(const std::vector<uint32_t> &values) { injected.assign(values.begin(), values.end()); }
    // The results stay as they are while frozen.
    void set_frozen(bool frozen) { this->frozen = frozen; }

    // The conversions asked for, oldest first: 'T' temperature, 'P' pressure (the last
    // 200).
    const std::string &conversions() const { return conversion_log; }
    uint32_t resets() const { return reset_count; }

private:
    void command(uint8_t byte);
    void start_conversion(bool pressure, uint8_t oversampling_code);
    uint32_t finished_result();
    void convert(bool pressure, uint32_t &result);
    uint16_t crc4(const uint16_t words[8]) const;
    bool seven_word_prom() const { return variant == Variant::ms5637 || variant == Variant::ms5837; }

    Variant variant;
    BaroFeed feed;
    uint16_t prom_words[8] = {};
    uint32_t nacks_to_give = 0;
    std::deque<uint32_t> injected;
    bool frozen = false;
    bool first_byte = false;
    // What the next reads answer.
    uint8_t answer[3] = {};
    uint8_t answer_length = 0;
    uint8_t answer_at = 0;
    // The conversion under way and the one finished.
    bool converting = false;
    bool converting_pressure = false;
    uint64_t done_at_us = 0;
    bool have_result = false;
    uint32_t result = 0;
    uint32_t last_d1 = 0;
    uint32_t last_d2 = 0;
    bool have_die_temperature = false;
    double die_temperature_c = 0.0;
    uint64_t die_temperature_us = 0;
    std::string conversion_log;
    uint32_t reset_count = 0;
};

}  // namespace sim::devices
