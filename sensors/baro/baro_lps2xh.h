#pragma once

#include <stdint.h>

#include "board/hal/device.h"
#include "board/hal/own_ptr.h"
#include "sensors/baro/baro_backend.h"

// The ST LPS22H and LPS25H on SPI or I2C: the status register polled at the chip's data
// rate on the bus thread, each new pressure (whole pascals) and temperature taken.
class NV_Baro_LPS2XH : public NV_Baro_Backend {
public:
    enum class Chip : uint8_t { LPS22H = 0, LPS25H = 1 };

    // The driver of the chip on `dev`; null when there is no device or neither chip on it.
    static NV_Baro_Backend *probe(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev);

    void update() override;

private:
    NV_Baro_LPS2XH(NV_Baro &baro, NV_HAL::OwnPtr<NV_HAL::Device> dev);

    bool _init();
    bool configure(bool spi);
    void _timer();

    NV_HAL::OwnPtr<NV_HAL::Device> _dev;
    uint8_t _instance = 0;
    float _pressure_sum = 0.0f;
    uint32_t _pressure_count = 0;
    float _temperature = 0.0f;
    uint32_t _period_us = 0;
    Chip _chip = Chip::LPS22H;
};
