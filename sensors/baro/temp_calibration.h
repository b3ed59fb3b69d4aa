#pragma once

#include <stdint.h>

#include "core/param/param.h"

// Compensates the temperature dependence of the first barometer: max(T - 25 C, 0)^e Pa
// is added to its pressure. With TCAL_ENABLED 2 the exponent e is learned on the ground
// while the board warms and the vehicle stands still: the pressures seen at each
// temperature step are kept, and e moves by 0.01 at a time towards the value that makes
// them most nearly constant. The vehicle runs update at 10 Hz.
class NV_TempCalibration {
public:
    NV_TempCalibration();
    ~NV_TempCalibration();
    NV_TempCalibration(const NV_TempCalibration &) = delete;
    NV_TempCalibration &operator=(const NV_TempCalibration &) = delete;

    static const NV_Param::GroupInfo var_info[];

    void update();

    // The correction, Pa, at temperature `temperature_c` with exponent `exponent`.
    static float calculate_correction(float temperature_c, float exponent);

private:
    void learn_calibration();
    void apply_calibration();
    bool setup_learning();
    float calculate_p_range(float exponent) const;
    void calculate_calibration();

    NV_Int8 enabled;
    NV_Int8 temp_min;
    NV_Int8 temp_max;
    NV_Float baro_exponent;

    float learn_temp_start = 0.0f;
    float learn_temp_step = 0.25f;
    uint16_t learn_count = 200;
    uint16_t learn_i = 0;
    // The pressure learned at each temperature step, Pa (0: none yet); allocated at the
    // first learning and cleared, not reallocated, when learning starts again.
    float *learn_values = nullptr;
    uint32_t last_learn_ms = 0;
};
