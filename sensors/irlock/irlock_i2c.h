#pragma once

// The IR beacon camera on I2C (address 0x54, 400 kHz), read at 50 Hz on the bus thread:
// each read finds a frame's start and takes its first object. The main thread's
// `update` picks up what the bus thread left under the mutex.

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/i2c_device.h"
#include "board/hal/own_ptr.h"
#include "sensors/irlock/irlock.h"

class NV_IRLock_I2C : public IRLock {
public:
    static constexpr uint8_t ADDRESS = 0x54;
    static constexpr uint32_t READ_PERIOD_US = 20000;
    // The camera is healthy while its last good frame is younger than this.
    static constexpr uint32_t HEALTH_TIMEOUT_MS = 100;

    void init(int8_t bus) override;
    bool update() override;

private:
    // Bus thread.
    void read_frames();

    NV_HAL::OwnPtr<NV_HAL::I2CDevice> dev;
    HAL_Semaphore sem;
    uint32_t _last_read_ms = 0;
    bool _have_read = false;
};
