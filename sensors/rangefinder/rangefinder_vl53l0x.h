#pragma once

#include <stdint.h>

#include "sensors/rangefinder/rangefinder_backend_i2c.h"

// The VL53L0X time-of-flight sensor on I2C (types 16 and 28, address ADDR at
// 400 kHz): the maker's start-up sequence (reference SPADs, tuning table, timing budget,
// reference calibrations), then continuous ranging, read every 33 ms.
class NV_RangeFinder_VL53L0X : public NV_RangeFinder_Backend_I2C {
public:
    static constexpr uint32_t BUS_CLOCK = 400000;
    static constexpr uint32_t TIMING_BUDGET_US = 33000;

    using NV_RangeFinder_Backend_I2C::NV_RangeFinder_Backend_I2C;

    bool init();
    void update() override;

private:
    struct SequenceSteps {
        bool tcc, msrc, dss, pre_range, final_range;
    };
    struct SequenceTimeouts {
        uint16_t pre_range_vcsel_pclks, final_range_vcsel_pclks;
        uint16_t msrc_mclks, pre_range_mclks, final_range_mclks;
        uint32_t msrc_us, pre_range_us, final_range_us;
    };

    bool check_id();
    bool write_sequence(const uint8_t *pairs, uint32_t count);
    bool read_stop_variable();
    bool get_spad_info(uint8_t &count, bool &is_aperture);
    bool set_reference_spads();
    bool write_tuning();
    bool set_timing_budget(uint32_t budget_us);
    bool get_sequence_steps(SequenceSteps &steps);
    bool get_sequence_timeouts(const SequenceSteps &steps, SequenceTimeouts &timeouts);
    bool single_ref_calibration(uint8_t vhv_init);
    bool start_continuous();
    // Waits until any bit of `mask` is set in `reg`.
    bool wait_for_bits(uint8_t reg, uint8_t mask, uint32_t timeout_ms);
    bool read16(uint8_t reg, uint16_t &value);
    bool write16(uint8_t reg, uint16_t value);
    bool update_bits(uint8_t reg, uint8_t clear, uint8_t set);
    void timer();

    uint8_t _stop_variable = 0;
    uint32_t _ranging_since_ms = 0;
};
