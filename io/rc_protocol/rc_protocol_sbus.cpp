/*
 * Unpacks each complete frame from the gap-framed buffer into 16 channels and passes them on with
 * a failsafe mark. Frames in failsafe are still delivered, so the front end gets both values and
 * mark.
 */
#include "io/rc_protocol/rc_protocol_sbus.h"

namespace {

constexpr uint8_t SBUS_CHANNELS = 16;
constexpr uint8_t SBUS_FLAGS_BYTE = 23;
constexpr uint8_t SBUS_FLAG_FAILSAFE = 1U << 3;
// A stick channel below this is the receiver's failsafe value.
constexpr uint16_t SBUS_FAILSAFE_PULSE_US = 876;

}  // namespace

NV_RCProtocol_SBUS::NV_RCProtocol_SBUS(NV_RCProtocol &_frontend, bool inverted, uint32_t baudrate)
    : NV_RCProtocol_SerialBackend(_frontend, baudrate, SoftSerial::SERIAL_CONFIG_8E2I, inverted)
{
}

void NV_RCProtocol_SBUS::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    const uint32_t t = uint32_t(timestamp_us);
    if (!frame.add(byte, t)) {
        return;
    }
    const uint8_t *f = frame.frame();
    // Every SBUS variant logs as protocol 2.
    log_data(NV_RCProtocol::SBUS, t, f, SBUS_FRAME_SIZE);
    uint16_t values[SBUS_CHANNELS];
    // The packed channels start after the header byte.
    decode_11bit_channels(f + 1, SBUS_CHANNELS, values, 1000, 1600, 875);
    bool failsafe = (f[SBUS_FLAGS_BYTE] & SBUS_FLAG_FAILSAFE) != 0;
    // Either the flag or a low value on one of the first four channels is enough; later channels
    // do not count.
    for (uint8_t i = 0; i < 4; i++) {
        failsafe = failsafe || values[i] < SBUS_FAILSAFE_PULSE_US;
    }
    add_input(SBUS_CHANNELS, values, failsafe);
}
