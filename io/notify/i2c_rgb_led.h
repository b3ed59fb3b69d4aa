#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/i2c_device.h"
#include "board/hal/own_ptr.h"
#include "io/notify/rgb_led.h"

// An RGB LED controller on an I2C bus. The chip is started once at its fixed address;
// the colour is then written from a 20 ms callback on the bus thread whenever it
// changed, and again at the next call when the write failed.
class I2CRGBLed : public RGBLed {
public:
    static constexpr uint32_t BUS_CLOCK = 400000;
    static constexpr uint32_t WRITE_PERIOD_US = 20000;

    // False when the chip is absent or fails its start-up checks.
    bool init() override;

protected:
    I2CRGBLed(const Levels &levels, uint8_t bus, uint8_t address, uint8_t startup_retries);

    // The chip's start-up; false when it is not the chip expected.
    virtual bool start_chip() = 0;
    // Writes one colour; runs on the bus thread.
    virtual bool write_colour(uint8_t red, uint8_t green, uint8_t blue) = 0;

    // Accesses that take the bus semaphore themselves.
    bool write_register(uint8_t reg, uint8_t value);
    bool read_register(uint8_t reg, uint8_t &value);
    bool write_block(const uint8_t *bytes, uint32_t length);

private:
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;
    void write_if_changed();

    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev;
    const uint8_t bus;
    const uint8_t address;
    const uint8_t startup_retries;

    // The colour waiting for the bus thread.
    HAL_Semaphore colour_sem;
    uint8_t red = 0, green = 0, blue = 0;
    bool changed = false;
};
