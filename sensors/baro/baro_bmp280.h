#pragma once

#include <stdint.h>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"
#include "sensors/baro/baro_backend.h"

// The Bosch BMP280 (and BME280) on SPI or I2C: pressure and temperature read at 50 Hz on
// the bus thread, compensated by the data sheet's integer formulas, ctrl_meas and config
// kept as checked registers.
class NV_Baro_BMP280 : public NV_Baro_Backend {
public:
    // The calibration words of registers 0x88 to 0x9F.
    struct Calibration {
        uint16_t t1;
        int16_t t2, t3;
        uint16_t p1;
        int16_t p2, p3, p4, p5, p6, p7, p8, p9;
    };

    // The driver of the chip on `dev`; null when there is no device or no BMP280 on it.
    static NV_Baro_Backend *probe(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev);

    void update() override;

    // The data sheet's compensation: the fine temperature of a raw temperature, and the
    // pressure of a raw pressure in 1/256 Pa; false when the calibration makes the
    // divisor zero.
    static int32_t fine_temperature(const Calibration &cal, int32_t adc_t);
    static bool compensate_pressure(const Calibration &cal, int32_t adc_p, int32_t t_fine, uint32_t &pressure_q8);
    // Degrees Celsius of a fine temperature.
    static float temperature_c(int32_t t_fine);

private:
    NV_Baro_BMP280(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev);

    bool _init();
    void _timer();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    uint8_t _instance = 0;
    // Whole readings in 1/256 Pa: repeated readings average back to themselves exactly,
    // so a frozen chip shows as one unchanged value.
    uint64_t _pressure_sum_q8 = 0;
    uint32_t _pressure_count = 0;
    float _temperature = 0.0f;
    Calibration _cal{};
};
