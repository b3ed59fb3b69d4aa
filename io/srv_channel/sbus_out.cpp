#include "io/srv_channel/sbus_out.h"

#include <string.h>

#include "board/hal/system.h"
#include "board/hal/uart_driver.h"
#include "core/serial_manager/serial_manager.h"
#include "io/srv_channel/srv_channels.h"

namespace {
constexpr uint8_t SBUS_HEADER = 0x0F;
constexpr uint8_t SBUS_BITS_PER_CHANNEL = 11;
constexpr uint16_t SBUS_MAX_VALUE = 2047;
// 875 us is value 1; every 1000 us are 1600 steps.
constexpr uint16_t SBUS_PULSE_OFFSET = 875;
constexpr uint32_t SBUS_SCALE_NUM = 1600;
constexpr uint32_t SBUS_SCALE_DEN = 1000;
// The interval leaves this much room for the frame's own time on the wire.
constexpr uint32_t FRAME_TIME_ALLOWANCE_US = 500;
}  // namespace

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_SBusOut::var_info[] = {
    // Frames per second; 0 or below sends at the default rate.
    PARAM_ROW("RATE", 1, NV_SBusOut, sbus_rate, DEFAULT_RATE_HZ),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_SBusOut::NV_SBusOut()
{
    NV_Param::setup_object_defaults(this, var_info);
}

uint16_t NV_SBusOut::pulse_to_sbus(uint16_t pulse_us)
{
    const uint32_t above = pulse_us > SBUS_PULSE_OFFSET ? uint32_t(pulse_us - SBUS_PULSE_OFFSET) : 0;
    const uint32_t value = above * SBUS_SCALE_NUM / SBUS_SCALE_DEN + 1;
    return uint16_t(value > SBUS_MAX_VALUE ? SBUS_MAX_VALUE : value);
}

// Channel k takes bits 11k .. 11k + 10 of the byte string after the header, least
// significant bit first.
void NV_SBusOut::format_frame(const uint16_t pulses[SBUS_CHANNELS], uint8_t frame[SBUS_FRAME_SIZE])
{
    memset(frame, 0, SBUS_FRAME_SIZE);
    frame[0] = SBUS_HEADER;
    uint32_t bit = 0;
    for (uint8_t ch = 0; ch < SBUS_CHANNELS; ch++) {
        const uint16_t value = pulse_to_sbus(pulses[ch]);
        for (uint8_t b = 0; b < SBUS_BITS_PER_CHANNEL; b++, bit++) {
            if ((value & (1U << b)) != 0) {
                frame[1 + bit / 8] |= uint8_t(1U << (bit % 8));
            }
        }
    }
    // Bytes 23 and 24, the flags and the end byte, stay 0.
}

// The rate is taken once. A rate of 0 or below cannot be divided by; such a port sends
// at the default rate, so that the servos on it keep their frames.
void NV_SBusOut::init()
{
    const int16_t rate = sbus_rate.get() > 0 ? sbus_rate.get() : DEFAULT_RATE_HZ;
    const int32_t interval = int32_t(1000000 / rate) - int32_t(FRAME_TIME_ALLOWANCE_US);
    frame_interval = interval < int32_t(MIN_FRAME_INTERVAL_US) ? MIN_FRAME_INTERVAL_US : uint32_t(interval);
    const NV_SerialManager *serial_manager = NV::serialmanager();
    uart = serial_manager != nullptr ? serial_manager->find_serial(NV_SerialManager::PROTOCOL_SBUS_OUT, 0) : nullptr;
}

void NV_SBusOut::update()
{
    if (!initialised) {
        initialised = true;
        init();
    }
    if (uart == nullptr) {
        return;
    }
    const uint32_t now = NV_HAL::micros();
    if (now - last_frame_us <= frame_interval) {
        return;
    }
    uint16_t pulses[SBUS_CHANNELS];
    for (uint8_t ch = 0; ch < SBUS_CHANNELS; ch++) {
        pulses[ch] = SRV_Channels::srv_channel(ch)->get_output_pwm();
    }
    uint8_t frame[SBUS_FRAME_SIZE];
    format_frame(pulses, frame);
    uart->write(frame, sizeof(frame));
    last_frame_us = now;
}
