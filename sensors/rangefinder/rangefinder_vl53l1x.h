#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_i2c.h"

// The VL53L1X time-of-flight sensor on I2C (types 16 and 28, address ADDR), in the
// long distance mode for type 16 and the short one for 28: the maker's register set-up,
// a 40 ms timing budget and continuous ranging every 50 ms, read every 50 ms. Its
// registers have 16-bit addresses.
class NV_RangeFinder_VL53L1X : public NV_RangeFinder_Backend_I2C {
public:
    enum class DistanceMode : uint8_t { Short, Long };
    static constexpr uint8_t DEFAULT_ADDRESS = 0x29;
    static constexpr uint32_t TIMING_BUDGET_US = 40000;
    static constexpr uint32_t INTER_MEASUREMENT_MS = 50;

    NV_RangeFinder_VL53L1X(RangeFinder::RangeFinder_State &state, NV_RangeFinder_Params &params,
                           NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev, DistanceMode mode);

    bool init();
    void update() override;

private:
    bool check_id();
    bool soft_reset();
    bool set_up();
    bool set_distance_mode();
    bool set_timing_budget(uint32_t budget_us);
    bool start_continuous(uint32_t period_ms);
    bool set_up_manual_calibration();
    bool data_ready();
    void timer();

    bool read8(uint16_t reg, uint8_t &value);
    bool read16(uint16_t reg, uint16_t &value);
    bool write8(uint16_t reg, uint8_t value);
    bool write16(uint16_t reg, uint16_t value);
    bool write32(uint16_t reg, uint32_t value);
    bool write_bytes(uint16_t reg, const uint8_t *data, uint8_t length);
    // The maker's macro period of a VCSEL period register (us, 12 fractional bits).
    uint32_t macro_period(uint8_t vcsel_period) const;

    DistanceMode _mode;
    uint16_t _fast_osc_frequency = 0;
    uint16_t _osc_calibrate_val = 0;
    bool _calibrated = false;
};
