// The VL53L0X time-of-flight sensor: byte registers in pages (0xFF selects the page;
// 0xFF and 0x80 are the same on every page), identity 0xEE 0xAA at 0xC0-0xC1. The model
// holds the start-up sequence to the maker's order and ranges only after it:
//
//   the stop variable read from page 1 register 0x91 (with 0x80 = 1) and written back
//   before every start; the reference SPAD information (count and kind) read from page 7
//   register 0x92 after its request (0x94 = 0x6B, then 0x83 = 0 and 0x83 turning
//   nonzero); the reference SPAD map (page 0, 0xB0-0xB5) written with just that many of
//   its good SPADs from the first of their kind (12 for aperture SPADs); the final
//   range's timeout (0x71-0x72) written for the timing budget; a VHV calibration (0x00 =
//   0x41 with the sequence 0x01) and a phase calibration (0x00 = 0x01 with the sequence
//   0x02), each ended by its interrupt (0x13) and cleared (0x0B = 1).
//
// 0x00 = 0x02 then starts continuous ranging, a result every 33 ms: 0x13 bit 2 set (until
// 0x0B = 1), the distance in big-endian mm at 0x1E-0x1F, 8190 with nothing in reach
// (2 m). A start out of order is recorded as an error and ranges nothing.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "sim/devices/rangefinder/i2c_rangefinder.h"

namespace sim::devices {

class Vl53l0x : public I2cRangefinder {
public:
    static constexpr uint8_t kAddress = 0x29;
    static constexpr uint64_t kRangingPeriodUs = 33000;
    static constexpr uint64_t kCalibrationUs = 1000;
    static constexpr uint8_t kStopVariable = 0x3C;
    // The reference SPADs the sensor asks for: 5 aperture SPADs.
    static constexpr uint8_t kSpadCount = 5;
    static constexpr bool kSpadsAreAperture = true;

    explicit Vl53l0x(uint8_t controller, uint8_t address = kAddress);

    // What went against the start-up order.
    const std::vector<std::string> &errors() const { return errors_; }
    bool ranging() const { return ranging_; }
    uint32_t continuous_starts() const { return continuous_starts_; }
    uint32_t results() const { return results_; }

protected:
    void written(const Bytes &bytes) override;
    uint8_t read_byte(uint32_t offset) override;

private:
    uint8_t &reg(uint8_t r);
    void write_reg(uint8_t r, uint8_t value);
    void sysrange_start(uint8_t value);
    void start_continuous();
    bool spad_map_as_asked();
    // Ends what is due by now: the SPAD request, a calibration, ranging results.
    void update();
    void set_result();

    std::map<uint16_t, uint8_t> regs_;
    uint8_t page_ = 0;
    uint8_t global_80_ = 0;
    uint8_t pointer_ = 0;
    std::vector<std::string> errors_;
    bool stop_variable_read_ = false;
    bool spad_info_requested_ = false;
    uint64_t spad_info_ready_us_ = 0;
    bool spad_info_read_ = false;
    bool spad_map_written_ = false;
    bool timing_budget_set_ = false;
    // 0x41 for the VHV calibration, 0x01 for the phase one; 0 when none runs.
    uint8_t calibration_ = 0;
    uint64_t calibration_end_us_ = 0;
    bool vhv_done_ = false;
    bool phase_done_ = false;
    bool ranging_ = false;
    uint64_t next_result_us_ = 0;
    uint32_t continuous_starts_ = 0;
    uint32_t results_ = 0;
};

}  // namespace sim::devices
