// libFuzzer target over the PiccoloCAN decoders and the driver's status dispatch. The
// input's first byte is an option byte; then frames, each an identifier (4 bytes
// little-endian, bit 31 extended), a length code and the data bytes it holds. Every
// decoder runs on every frame twice, with the bytes past the frame's length filled
// differently: a decoder that reads past the frame gives a different result and stops
// the run. Every frame then goes through the dispatch to the ESC and servo records.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "board/hal/system.h"
#include "can/piccolo_can/piccolo_can_codec.h"
#include "can/piccolo_can/piccolo_can_device.h"

uint64_t NV_HAL::micros64()
{
    return 1000;
}

uint32_t NV_HAL::millis()
{
    return 1;
}

// The records' telemetry goes nowhere here.
NV_ESC_Telem_Backend::NV_ESC_Telem_Backend() : _frontend(nullptr) {}
void NV_ESC_Telem_Backend::update_rpm(uint8_t, float, float) {}
void NV_ESC_Telem_Backend::update_telem_data(uint8_t, const TelemetryData &, uint16_t) {}

namespace {

struct Decoded {
    ESC_StatusA_t esc_a;
    ESC_StatusB_t esc_b;
    ESC_StatusC_t esc_c;
    ESC_WarningErrorStatus_t esc_warnings;
    ESC_Address_t esc_address;
    ESC_Firmware_t esc_firmware;
    ESC_EEPROMSettings_t esc_eeprom;
    Servo_StatusA_t servo_a;
    Servo_StatusB_t servo_b;
    Servo_Address_t servo_address;
    Servo_Firmware_t servo_firmware;
    Servo_SettingsInfo_t servo_settings;
    uint32_t accepted;
};

void decode_all(const NV_HAL::CANFrame &frame, Decoded &d)
{
    memset(&d, 0, sizeof(d));
    int n = 0;
    d.accepted |= uint32_t(decodeESC_StatusAPacketStructure(frame, &d.esc_a)) << n++;
    d.accepted |= uint32_t(decodeESC_StatusBPacketStructure(frame, &d.esc_b)) << n++;
    d.accepted |= uint32_t(decodeESC_StatusCPacketStructure(frame, &d.esc_c)) << n++;
    d.accepted |= uint32_t(decodeESC_WarningErrorStatusPacket(frame, &d.esc_warnings)) << n++;
    d.accepted |= uint32_t(decodeESC_AddressPacketStructure(frame, &d.esc_address)) << n++;
    d.accepted |= uint32_t(decodeESC_FirmwarePacketStructure(frame, &d.esc_firmware)) << n++;
    d.accepted |= uint32_t(decodeESC_EEPROMSettingsPacketStructure(frame, &d.esc_eeprom)) << n++;
    d.accepted |= uint32_t(decodeServo_StatusAPacketStructure(frame, &d.servo_a)) << n++;
    d.accepted |= uint32_t(decodeServo_StatusBPacketStructure(frame, &d.servo_b)) << n++;
    d.accepted |= uint32_t(decodeServo_AddressPacketStructure(frame, &d.servo_address)) << n++;
    d.accepted |= uint32_t(decodeServo_FirmwarePacketStructure(frame, &d.servo_firmware)) << n++;
    d.accepted |= uint32_t(decodeServo_SettingsInfoPacketStructure(frame, &d.servo_settings)) << n++;
}

NV_PiccoloCAN_ESC escs[16];
NV_PiccoloCAN_Servo servos[16];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint8_t option = data[0];
    size_t pos = 1;
    while (pos + 5 <= size) {
        NV_HAL::CANFrame frame;
        memcpy(&frame.id, data + pos, 4);
        frame.dlc = uint8_t(data[pos + 4] & 0x0F);
        pos += 5;
        const size_t held = frame.dlc < NV_HAL::CANFrame::MaxDataLen ? frame.dlc : NV_HAL::CANFrame::MaxDataLen;
        const size_t take = size - pos < held ? size - pos : held;
        NV_HAL::CANFrame other = frame;
        memset(frame.data, option, sizeof(frame.data));
        memset(other.data, uint8_t(~option), sizeof(other.data));
        memcpy(frame.data, data + pos, take);
        memcpy(other.data, data + pos, take);
        // An input that ends early gives a shorter frame.
        if (take < held) {
            frame.dlc = other.dlc = uint8_t(take);
        }
        pos += take;
        Decoded a, b;
        decode_all(frame, a);
        decode_all(other, b);
        if (memcmp(&a, &b, sizeof(a)) != 0) {
            abort();
        }
        dispatch_status_frame(frame, escs, servos, 16);
    }
    return 0;
}
