// I2C rangefinder models that answer commands rather than registers:
//
//   Benewake TFMini-Plus  command frames 0x5A, length, id, data, checksum (the low byte
//                         of the sum of the bytes before it); a frame whose length or
//                         checksum is wrong is ignored. Version (0x01), output unit
//                         (0x05: 1 cm, 6 mm), frame rate (0x03), output on/off (0x07) and
//                         save (0x11) are answered with their echo; "obtain data frame"
//                         (0x00) with a data frame 0x59 0x59, distance, strength,
//                         temperature (with data 7 also a time stamp), checksum; the
//                         trigger (0x04) with a data frame. Up to 12 m; no target:
//                         distance 0, strength 0.
//   MaxSonar I2C-XL       the range command 0x51 starts a ping that ends 70 ms later;
//                         reads give the last ping's distance, big-endian cm, within
//                         20..765 cm (765: no target).
//   TeraRanger (I2C)      0x00 starts a measurement (1 ms); 0x01 selects the identity
//                         0xA1 for the following reads, 0x00 the last measurement:
//                         big-endian mm and the CRC-8 of those two bytes. No target
//                         0xFFFF, too close 0, unable to measure 1.
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/devices/rangefinder/i2c_rangefinder.h"

namespace sim::devices {

class TfminiPlusI2c : public I2cRangefinder {
public:
    static constexpr uint8_t kAddress = 0x10;
    struct Version {
        uint8_t major, minor, patch;
    };

    TfminiPlusI2c(uint8_t controller, uint8_t address = kAddress, Version version = {2, 0, 3});

    // The strength it reports for a target in reach.
    void set_strength(uint16_t strength) { strength_ = strength; }

    // What the board set, and the ids of the frames it took, in order.
    bool output_in_mm() const { return unit_mm_; }
    uint16_t frame_rate() const { return frame_rate_; }
    bool output_enabled() const { return output_enabled_; }
    uint32_t saves() const { return saves_; }
    const std::vector<uint8_t> &commands() const { return commands_; }
    uint32_t bad_frames() const { return bad_frames_; }

protected:
    void written(const Bytes &bytes) override;
    uint8_t read_byte(uint32_t offset) override;

private:
    void answer(Bytes frame);
    Bytes data_frame(bool with_time_stamp);

    Version version_;
    uint16_t strength_ = 2000;
    bool unit_mm_ = false;
    uint16_t frame_rate_ = 100;
    bool output_enabled_ = true;
    uint32_t saves_ = 0;
    std::vector<uint8_t> commands_;
    uint32_t bad_frames_ = 0;
    Bytes answer_;
};

class MaxsonarI2cXl : public I2cRangefinder {
public:
    static constexpr uint8_t kAddress = 0x70;
    static constexpr uint64_t kPingUs = 70000;

    explicit MaxsonarI2cXl(uint8_t controller, uint8_t address = kAddress);

    uint32_t pings() const { return pings_; }

protected:
    void written(const Bytes &bytes) override;
    uint8_t read_byte(uint32_t offset) override;

private:
    void finish_ping();

    uint16_t distance_cm_ = 0;
    bool pinging_ = false;
    uint64_t ping_end_us_ = 0;
    uint32_t pings_ = 0;
};

class TerarangerI2c : public I2cRangefinder {
public:
    static constexpr uint8_t kAddress = 0x31;
    static constexpr uint64_t kMeasureUs = 1000;

    explicit TerarangerI2c(uint8_t controller, uint8_t address = kAddress);

    // Faults: the sensor cannot measure (it reports 1); the next `count` answers carry a
    // wrong CRC.
    void set_unable(bool unable) { unable_ = unable; }
    void corrupt_next(uint32_t count) { corrupt_ = count; }
    uint32_t measurements() const { return measurements_; }

protected:
    void written(const Bytes &bytes) override;
    uint8_t read_byte(uint32_t offset) override;
    void read_ended(uint32_t count) override;

private:
    uint16_t code_mm();
    void finish_measurement();

    bool identity_selected_ = false;
    bool unable_ = false;
    uint32_t corrupt_ = 0;
    uint8_t frame_[3] = {};
    bool measuring_ = false;
    uint64_t measure_end_us_ = 0;
    uint32_t measurements_ = 0;
};

}  // namespace sim::devices
