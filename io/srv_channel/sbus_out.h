#pragma once

#include <stdint.h>

#include "core/param/param.h"

namespace NV_HAL {
class UARTDriver;
}

// SBUS frames of the sixteen output channels' pulses on the serial port set to SBUS
// output (SERIALn_PROTOCOL 15), for SBUS servos and converters. Runs in every output push.
class NV_SBusOut {
public:
    static constexpr uint8_t SBUS_FRAME_SIZE = 25;
    static constexpr uint8_t SBUS_CHANNELS = 16;
    // The shortest time between frames.
    static constexpr uint32_t MIN_FRAME_INTERVAL_US = 3700;
    static constexpr int16_t DEFAULT_RATE_HZ = 50;

    NV_SBusOut();

    // Sends a frame when its interval has passed; the first call looks for the port.
    void update();

    // The 25 bytes of a frame carrying `pulses` (us; 0 for no pulses).
    static void format_frame(const uint16_t pulses[SBUS_CHANNELS], uint8_t frame[SBUS_FRAME_SIZE]);
    // The 11-bit SBUS value of a pulse width.
    static uint16_t pulse_to_sbus(uint16_t pulse_us);

    uint32_t frame_interval_us() const { return frame_interval; }

    static const NV_Param::GroupInfo var_info[];

private:
    void init();

    NV_Int16 sbus_rate;
    NV_HAL::UARTDriver *uart = nullptr;
    uint32_t frame_interval = 0;
    uint32_t last_frame_us = 0;
    bool initialised = false;
};
