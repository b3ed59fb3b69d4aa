// The VL53L1X time-of-flight sensor: registers at 16-bit addresses (the first two
// bytes of a write, high first; the address advances through a burst), identity 0xEA
// 0xCC at 0x010F-0x0110. A soft reset (0x0000 = 0, then 1) boots the sensor again in
// 1.2 ms: the firmware status 0x00E5 reads 1 once it has. The model holds the set-up to
// the maker's order before it ranges:
//
//   a distance mode (0x0060, VCSEL period A: 0x0F long, up to 4 m; 0x07 short, up to
//   1.3 m) and a timing budget (the range timeouts 0x005E and 0x0061) set, then timed
//   ranging started (0x0087 = 0x40) every 0x006C (32 bits) / 0x00DE (the calibrated
//   oscillator's clocks per ms) ms.
//
// Each result: the interrupt line's status (0x0031 bit 0) low until cleared (0x0086 =
// 1), the range status at 0x0089 (9 valid, 4 with nothing in reach, or what a test
// forces), the range at 0x0096 in big-endian mm before the maker's gain correction, the
// phase calibration's VCSEL start at 0x00D8. The manual calibration the board may set
// after the first result (0x000B = 0, 0x004D = 1, 0x0047 = that start) is recorded.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/devices/rangefinder/i2c_rangefinder.h"

namespace sim::devices {

class Vl53l1x : public I2cRangefinder {
public:
    static constexpr uint8_t kAddress = 0x29;
    static constexpr uint64_t kBootUs = 1200;
    static constexpr uint16_t kOscCalibrateVal = 0x01C0;
    static constexpr uint8_t kVcselStart = 0x0B;

    explicit Vl53l1x(uint8_t controller, uint8_t address = kAddress);

    // Fault: every result carries this range status.
    void force_range_status(std::optional<uint8_t> status) { forced_status_ = status; }

    const std::vector<std::string> &errors() const { return errors_; }
    bool ranging() const { return ranging_; }
    bool long_mode() const { return long_mode_; }
    uint32_t period_ms() const { return period_ms_; }
    uint32_t soft_resets() const { return soft_resets_; }
    uint32_t results() const { return results_; }
    bool manual_calibration_set() const;

protected:
    void written(const Bytes &bytes) override;
    uint8_t read_byte(uint32_t offset) override;

private:
    void reset_registers();
    void write_reg(uint16_t r, uint8_t value);
    void start_ranging();
    uint32_t reg32(uint16_t r) const;
    void update();
    void set_result();

    std::vector<uint8_t> regs_;
    uint16_t index_ = 0;
    std::vector<std::string> errors_;
    std::optional<uint8_t> forced_status_;
    bool in_reset_ = false;
    bool booting_ = false;
    uint64_t boot_end_us_ = 0;
    bool mode_set_ = false;
    bool long_mode_ = false;
    bool budget_set_ = false;
    bool ranging_ = false;
    uint32_t period_ms_ = 0;
    uint64_t next_result_us_ = 0;
    uint32_t soft_resets_ = 0;
    uint32_t results_ = 0;
    bool vhv_init_cleared_ = false;
    bool phasecal_override_ = false;
    bool vcsel_start_copied_ = false;
};

}  // namespace sim::devices
