#pragma once

#include <stdint.h>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"
#include "sensors/baro/baro_backend.h"

// The TE MS5611, MS5607, MS5637 and MS5837 on I2C: conversions started and read back
// at 100 Hz on the bus thread, one temperature for every four pressures, averaged and
// compensated by the variant's second-order formulas in the main thread.
class NV_Baro_MS56XX : public NV_Baro_Backend {
public:
    enum MS56XX_TYPE : uint8_t {
        BARO_MS5611 = 0,
        BARO_MS5607 = 1,
        BARO_MS5637 = 2,
        BARO_MS5837 = 3,
    };
    static constexpr uint8_t ADDRESS = 0x77;

    // The driver of a chip of `type` on `dev`; null when there is no device or its PROM
    // does not read back with a good CRC.
    static NV_Baro_Backend *probe(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev, MS56XX_TYPE type);

    void update() override;

    // The compensation of averaged readings D1 and D2 with the calibration words C1..C6:
    // pressure in Pa, temperature in C.
    static void compensate(MS56XX_TYPE type, const uint16_t c[6], float d1, float d2, float &pressure,
                           float &temperature);
    // Whether the PROM words read (8 for the MS5611 and MS5607, 7 for the others) carry a
    // good CRC.
    static bool prom_ok(MS56XX_TYPE type, const uint16_t words[8]);

private:
    NV_Baro_MS56XX(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev, MS56XX_TYPE type);

    bool _init();
    bool read_prom(uint16_t words[8]);
    bool command(uint8_t cmd);
    void _timer();
    void accumulate_reading(uint32_t value);

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    uint32_t _pressure_sum = 0;
    uint32_t _temperature_sum = 0;
    uint8_t _pressure_count = 0;
    uint8_t _temperature_count = 0;
    // 0: a temperature conversion is under way, 1-4: a pressure conversion.
    uint8_t _state = 0;
    uint8_t _instance = 0;
    bool _discard_next = false;
    float _D1 = 0.0f;
    float _D2 = 0.0f;
    uint16_t _cal[6] = {};
    MS56XX_TYPE _type;
};
