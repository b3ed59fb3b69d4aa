#pragma once

// The SPI flow chips of the PMW3900 and PMW3901 family, on the SPI device "pixartflow"
// (else "pixartPC15"). The probe resets the chip and reads its identity; running a chip
// needs the vendor's firmware image and register tables, which this program does not
// carry, so a chip that answers is reported and left unused.

#include <stdint.h>

#include "board/hal/own_ptr.h"
#include "board/hal/spi_device.h"
#include "sensors/optical_flow/optical_flow_backend.h"

class NV_OpticalFlow_Pixart : public OpticalFlow_backend {
public:
    // Always null: no device on this board, or a chip this program cannot run.
    static NV_OpticalFlow_Pixart *detect(NV_OpticalFlow &frontend);

    void update() override {}

private:
    // The chip's name ("3900", "3901") from its identity registers; null for another chip.
    static const char *probe(NV_HAL::SPIDevice &dev);
    static void reg_write(NV_HAL::SPIDevice &dev, uint8_t reg, uint8_t value);
    static uint8_t reg_read(NV_HAL::SPIDevice &dev, uint8_t reg);
};
