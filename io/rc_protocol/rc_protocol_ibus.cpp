/*
 * Turns serial bytes into RC channels: the gap-framed buffer collects a frame, and its two header
 * bytes and checksum must hold before the values go to add_input. A frame that fails is logged but
 * gives no input.
 */
#include "io/rc_protocol/rc_protocol_ibus.h"

namespace {

constexpr uint8_t IBUS_CHANNELS = 14;

bool checksum_holds(const uint8_t *f)
{
    uint32_t sum = 0;
    for (uint8_t i = 0; i < 30; i++) {
        sum += f[i];
    }
    const uint32_t checksum = uint32_t(f[30]) | uint32_t(f[31]) << 8;
    // The byte sum and the checksum must add up to 0xFFFF: a sum of 0x0300 needs 0xFCFF.
    return sum + checksum == 0xFFFF;
}

}  // namespace

NV_RCProtocol_IBUS::NV_RCProtocol_IBUS(NV_RCProtocol &_frontend)
    : NV_RCProtocol_SerialBackend(_frontend, 115200, SoftSerial::SERIAL_CONFIG_8N1, false)
{
}

void NV_RCProtocol_IBUS::decode_byte(uint8_t byte, uint64_t timestamp_us)
{
    const uint32_t t = uint32_t(timestamp_us);
    if (!frame.add(byte, t)) {
        return;
    }
    const uint8_t *f = frame.frame();
    log_data(NV_RCProtocol::IBUS, t, f, IBUS_FRAME_SIZE);
    if (f[0] != 0x20 || f[1] != 0x40 || !checksum_holds(f)) {
        return;
    }
    uint16_t values[IBUS_CHANNELS];
    for (uint8_t i = 0; i < IBUS_CHANNELS; i++) {
        // Low byte first, so 0xDC 0x05 gives 1500.
        values[i] = uint16_t((f[2 + 2 * i] | f[3 + 2 * i] << 8) & 0x0FFF);
    }
    // The receiver marks failsafe in the top nibble of channels 1 and 4.
    const bool failsafe = (f[3] & 0xF0) != 0 || (f[9] & 0xF0) != 0;
    add_input(IBUS_CHANNELS, values, failsafe);
}
