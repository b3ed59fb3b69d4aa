/*
 * Converts between CAN frames and the PiccoloCAN packet structures of ESCs and servos. Encoders
 * fill the payload through a running byte index and then set identifier and length; packet
 * decoders first check the packet id and a minimum length, then walk the payload with the same
 * kind of index. The reads must therefore keep payload order, as each one starts where the last
 * ended. A packet decoder that returns false has written nothing to its output. Nothing here
 * checks the device type or fills in the address; both are left to the caller.
 */
#include "can/piccolo_can/piccolo_can_codec.h"

#include <initializer_list>

namespace {

uint32_t packet_identifier(uint8_t device_type, uint8_t packet_id)
{
    // The packet id sits in bits 16 to 23 and the device type in bits 8 to 15; packet 2 thus adds
    // 0x00020000. The low byte stays zero for the address, and FlagEFF marks the extended
    // identifier.
    return NV_HAL::CANFrame::FlagEFF | (PiccoloCAN::MESSAGE_GROUP << 24) | (uint32_t(packet_id) << 16) |
           (uint32_t(device_type) << 8);
}

void finish_packet(NV_HAL::CANFrame &frame, int length, uint8_t device_type, uint8_t packet_id)
{
    frame.id = packet_identifier(device_type, packet_id);
    // For classic frames of up to 8 bytes the length code equals the byte count, which covers the
    // 0, 2 and 8 bytes the encoders pass.
    frame.dlc = uint8_t(length < 0 ? 0 : (length > NV_HAL::CANFrame::MaxDataLen ? NV_HAL::CANFrame::MaxDataLen : length));
    frame.canfd = false;
}

uint8_t packet_id_of(const NV_HAL::CANFrame &frame)
{
    return uint8_t((frame.id >> 16) & 0xFF);
}

int packet_size_of(const NV_HAL::CANFrame &frame)
{
    const uint8_t length = NV_HAL::CANFrame::dlcToDataLength(frame.dlc);
    return length > NV_HAL::CANFrame::MaxDataLen ? NV_HAL::CANFrame::MaxDataLen : length;
}

// Whether the frame holds packet `id` with at least `min_length` bytes.
bool is_packet(const NV_HAL::CANFrame &frame, uint8_t id, int min_length)
{
    // A longer frame still matches, and its extra bytes are ignored unless a decoder tests the
    // size itself.
    return packet_id_of(frame) == id && packet_size_of(frame) >= min_length;
}

// Decodes packet `id` of at least `min_length` bytes into `out` with `read_fields`
// (data, index, target); a frame that does not hold the packet leaves `out` untouched.
template <typename T, typename ReadFields>
bool decode_packet(const NV_HAL::CANFrame &frame, uint8_t id, int min_length, T *out, ReadFields read_fields)
{
    if (!is_packet(frame, id, min_length)) {
        return false;
    }
    int index = 0;
    read_fields(frame.data, index, *out);
    return true;
}

// Packs the bits of `bytes` selected by `masks` (each byte from bit 7 down) densely: the
// first selected bit becomes bit 0 of the result.
uint32_t dense_flags(const uint8_t *data, int &index, const uint8_t *masks, int bytes)
{
    // With masks 0x7F and 0xFF, bit 6 of the first byte becomes bit 0, its bit 0 becomes bit 6,
    // and the second byte fills bits 7 to 14, so a first byte of 0x40 alone gives 1.
    uint32_t flags = 0;
    int n = 0;
    for (int b = 0; b < bytes; b++) {
        const uint8_t byte = data[index++];
        for (int bit = 7; bit >= 0; bit--) {
            if ((masks[b] & (1U << bit)) != 0) {
                // n advances for a clear flag too, so a flag's place depends on the masks alone.
                flags |= uint32_t((byte >> bit) & 1U) << n++;
            }
        }
    }
    return flags;
}

uint8_t uint8FromBytes(const uint8_t *bytes, int &index)
{
    return bytes[index++];
}

void read_firmware(const uint8_t *data, int &index, PiccoloCAN_Firmware_t &f)
{
    f.byte0 = uint8FromBytes(data, index);
    f.byte1 = uint8FromBytes(data, index);
    f.byte2 = uint8FromBytes(data, index);
    f.byte3 = uint8FromBytes(data, index);
    f.word4 = uint16FromBeBytes(data, index);
    f.word6 = uint16FromBeBytes(data, index);
}

}  // namespace

// --- Frame helpers ----------------------------------------------------------------------

void finishESCVelocityPacket(NV_HAL::CANFrame &frame, int length, uint8_t packet_id)
{
    finish_packet(frame, length, PiccoloCAN::DEVICE_ESC, packet_id);
}

void finishServoPacket(NV_HAL::CANFrame &frame, int length, uint8_t packet_id)
{
    finish_packet(frame, length, PiccoloCAN::DEVICE_SERVO, packet_id);
}

uint8_t getESCVelocityPacketID(const NV_HAL::CANFrame &frame)
{
    return packet_id_of(frame);
}

uint8_t getServoPacketID(const NV_HAL::CANFrame &frame)
{
    return packet_id_of(frame);
}

int getESCVelocityPacketSize(const NV_HAL::CANFrame &frame)
{
    return packet_size_of(frame);
}

int getServoPacketSize(const NV_HAL::CANFrame &frame)
{
    return packet_size_of(frame);
}

const uint8_t *getESCVelocityPacketData(const NV_HAL::CANFrame &frame)
{
    return frame.data;
}

const uint8_t *getServoPacketData(const NV_HAL::CANFrame &frame)
{
    return frame.data;
}

// --- Field helpers ----------------------------------------------------------------------

void uint16ToBeBytes(uint16_t value, uint8_t *bytes, int &index)
{
    bytes[index++] = uint8_t(value >> 8);
    bytes[index++] = uint8_t(value);
}

void int16ToBeBytes(int16_t value, uint8_t *bytes, int &index)
{
    uint16ToBeBytes(uint16_t(value), bytes, index);
}

uint16_t uint16FromBeBytes(const uint8_t *bytes, int &index)
{
    const uint16_t value = uint16_t((bytes[index] << 8) | bytes[index + 1]);
    index += 2;
    return value;
}

int16_t int16FromBeBytes(const uint8_t *bytes, int &index)
{
    // The cast restores the sign, so bytes 0xFF 0xFE read as -2.
    return int16_t(uint16FromBeBytes(bytes, index));
}

uint32_t uint24FromBeBytes(const uint8_t *bytes, int &index)
{
    // The upper bytes are widened before they are shifted; bytes 1, 2, 3 give 0x010203.
    const uint32_t value = (uint32_t(bytes[index]) << 16) | (uint32_t(bytes[index + 1]) << 8) | bytes[index + 2];
    index += 3;
    return value;
}

float float32ScaledFrom1UnsignedBytes(const uint8_t *bytes, int &index, float min, float scale)
{
    return min + float(bytes[index++]) * scale;
}

// --- Flag fields ------------------------------------------------------------------------

bool decodeESC_StatusBits_t(const uint8_t *data, int &index, ESC_StatusBits_t *bits)
{
    // The masks keep 8 + 5 + 7 = 20 flags, in bits 0 to 19; three whole bytes are consumed
    // whatever the masks drop.
    static constexpr uint8_t masks[] = {0xFF, 0xF1, 0xFB};
    bits->bits = dense_flags(data, index, masks, 3);
    return true;
}

bool decodeESC_WarningBits_t(const uint8_t *data, int &index, ESC_WarningBits_t *bits)
{
    static constexpr uint8_t masks[] = {0x7F, 0xFF};
    bits->bits = uint16_t(dense_flags(data, index, masks, 2));
    return true;
}

bool decodeESC_ErrorBits_t(const uint8_t *data, int &index, ESC_ErrorBits_t *bits)
{
    // Nine flags: the top bit of the second byte becomes bit 8, and its other seven bits are
    // dropped though the byte is consumed.
    static constexpr uint8_t masks[] = {0xFF, 0x80};
    bits->bits = uint16_t(dense_flags(data, index, masks, 2));
    return true;
}

bool decodeESC_ExtendedWarningBits_t(const uint8_t *data, int &index, ESC_ExtendedWarningBits_t *bits)
{
    // Two flags on top of a 14-bit value: 0xC005 sets both flags and gives 5.
    const uint16_t word = uint16FromBeBytes(data, index);
    bits->flag0 = (word & 0x8000U) != 0;
    bits->flag1 = (word & 0x4000U) != 0;
    bits->value = word & 0x3FFFU;
    return true;
}

bool decodeESC_ExtendedErrorBits_t(const uint8_t *data, int &index, ESC_ExtendedErrorBits_t *bits)
{
    bits->bits = data[index++];
    return true;
}

bool decodeServo_StatusBits_t(const uint8_t *data, int &index, Servo_StatusBits_t *bits)
{
    // Read without advancing the index, because dense_flags reads the same byte again and moves
    // past it. A byte of 0xA5 gives enabled, mode 2 and flags 0x0A, since the low four bits come
    // out in reverse order.
    const uint8_t byte = data[index];
    bits->enabled = (byte & 0x80U) != 0;
    bits->mode = uint8_t((byte >> 4) & 0x07U);
    static constexpr uint8_t masks[] = {0x0F};
    bits->flags = uint8_t(dense_flags(data, index, masks, 1));
    return true;
}

bool decodeServo_WarningBits_t(const uint8_t *data, int &index, Servo_WarningBits_t *bits)
{
    // A full mask drops nothing, but dense_flags still reverses the bits: 0x80 becomes 0x01. The
    // byte after it is kept as it came.
    static constexpr uint8_t masks[] = {0xFF};
    bits->flags = uint8_t(dense_flags(data, index, masks, 1));
    bits->more = data[index++];
    return true;
}

bool decodeServo_ErrorBits_t(const uint8_t *data, int &index, Servo_ErrorBits_t *bits)
{
    static constexpr uint8_t masks[] = {0xFF};
    bits->flags = uint8_t(dense_flags(data, index, masks, 1));
    return true;
}

// --- Encoders ---------------------------------------------------------------------------

void encodeESC_CommandMultipleESCsPacket(NV_HAL::CANFrame &frame, uint16_t c1, uint16_t c2, uint16_t c3,
                                         uint16_t c4, uint8_t packet_id)
{
    int index = 0;
    // The list order fixes the slots: c1 takes bytes 0 and 1, c4 bytes 6 and 7, leaving index at
    // the full length of 8.
    for (uint16_t c : {c1, c2, c3, c4}) {
        uint16ToBeBytes(c, frame.data, index);
    }
    finishESCVelocityPacket(frame, index, packet_id);
}

void encodeESC_DisablePacket(NV_HAL::CANFrame &frame)
{
    frame.data[0] = 0xAA;
    frame.data[1] = 0xC3;
    finishESCVelocityPacket(frame, 2, PKT_ESC_DISABLE);
}

void encodeESC_EnablePacket(NV_HAL::CANFrame &frame)
{
    frame.data[0] = 0xAA;
    frame.data[1] = 0x3C;
    finishESCVelocityPacket(frame, 2, PKT_ESC_ENABLE);
}

void encodeServo_MultiPositionCommandPacket(NV_HAL::CANFrame &frame, int16_t p1, int16_t p2, int16_t p3,
                                            int16_t p4, uint8_t packet_id)
{
    int index = 0;
    for (int16_t p : {p1, p2, p3, p4}) {
        int16ToBeBytes(p, frame.data, index);
    }
    finishServoPacket(frame, index, packet_id);
}

void encodeServo_EnablePacket(NV_HAL::CANFrame &frame)
{
    // With length 0 the data bytes are not part of the packet, so whatever an earlier use of the
    // frame left there does not matter.
    finishServoPacket(frame, 0, PKT_SERVO_ENABLE);
}

// --- ESC decoders -----------------------------------------------------------------------

bool decodeESC_StatusAPacketStructure(const NV_HAL::CANFrame &frame, ESC_StatusA_t *status)
{
    const uint8_t *data = frame.data;
    // The length is tested before byte 0 is used. A status A packet with the top bit of that byte
    // clear is refused too, and the caller's previous status stays.
    if (!is_packet(frame, PKT_ESC_STATUS_A, 8) || (data[0] & 0x80U) == 0) {
        return false;
    }
    int index = 0;
    status->mode = uint8_t(data[index++] & 0x0FU);
    decodeESC_StatusBits_t(data, index, &status->status);
    status->command = uint16FromBeBytes(data, index);
    status->rpm = uint16FromBeBytes(data, index);
    return true;
}

bool decodeESC_StatusBPacketStructure(const NV_HAL::CANFrame &frame, ESC_StatusB_t *status)
{
    if (!is_packet(frame, PKT_ESC_STATUS_B, 8)) {
        return false;
    }
    const uint8_t *data = frame.data;
    int index = 0;
    status->voltage = uint16FromBeBytes(data, index);
    status->current = int16FromBeBytes(data, index);
    status->word4 = uint16FromBeBytes(data, index);
    // Signed for the ESC, so 0xF6 reads as -10, while the motor's byte is taken without a sign.
    status->escTemperature = int8_t(data[index++]);
    status->motorTemperature = data[index++];
    return true;
}

bool decodeESC_StatusCPacketStructure(const NV_HAL::CANFrame &frame, ESC_StatusC_t *status)
{
    if (!is_packet(frame, PKT_ESC_STATUS_C, 7)) {
        return false;
    }
    const uint8_t *data = frame.data;
    // Bytes 0 and 1 are skipped; one byte and two words then end exactly at the required 7.
    int index = 2;
    // Offset by -50 in steps of 1: a raw 75 gives 25, and the range is -50 to 205.
    status->temperature = float32ScaledFrom1UnsignedBytes(data, index, -50.0f, 1.0f);
    status->word3 = uint16FromBeBytes(data, index);
    status->word5 = uint16FromBeBytes(data, index);
    return true;
}

bool decodeESC_WarningErrorStatusPacket(const NV_HAL::CANFrame &frame, ESC_WarningErrorStatus_t *status)
{
    if (!is_packet(frame, PKT_ESC_WARNINGS_ERRORS, 4)) {
        return false;
    }
    const uint8_t *data = frame.data;
    const int size = packet_size_of(frame);
    int index = 0;
    decodeESC_WarningBits_t(data, index, &status->warnings);
    decodeESC_ErrorBits_t(data, index, &status->errors);
    // Cleared first, so that a short frame does not leave values from an earlier packet in the
    // structure.
    status->extendedInfo = 0;
    status->extendedWarnings.flag0 = false;
    status->extendedWarnings.flag1 = false;
    status->extendedWarnings.value = 0;
    status->extendedErrors.bits = 0;
    // The extension byte counts the extended fields that follow; each is read only when
    // the frame holds it.
    if (index < size) {
        status->extendedInfo = data[index++];
        int extensions = status->extendedInfo;
        // In an 8-byte frame the extended warnings are bytes 5 and 6 and the extended errors byte
        // 7. A 6-byte frame has one byte left here, so neither is read, though extendedInfo keeps
        // the count it announced.
        if (extensions > 0 && index + 2 <= size) {
            decodeESC_ExtendedWarningBits_t(data, index, &status->extendedWarnings);
            extensions--;
            if (extensions > 0 && index < size) {
                decodeESC_ExtendedErrorBits_t(data, index, &status->extendedErrors);
            }
        }
    }
    return true;
}

bool decodeESC_AddressPacketStructure(const NV_HAL::CANFrame &frame, ESC_Address_t *address)
{
    return decode_packet(frame, PKT_ESC_ADDRESS, 8, address, [](const uint8_t *data, int &index, ESC_Address_t &a) {
        a.byte0 = uint8FromBytes(data, index);
        a.byte1 = uint8FromBytes(data, index);
        a.word2 = uint16FromBeBytes(data, index);
        a.word4 = uint16FromBeBytes(data, index);
        a.word6 = uint16FromBeBytes(data, index);
    });
}

bool decodeESC_FirmwarePacketStructure(const NV_HAL::CANFrame &frame, ESC_Firmware_t *firmware)
{
    return decode_packet(frame, PKT_ESC_FIRMWARE, 8, firmware, read_firmware);
}

bool decodeESC_EEPROMSettingsPacketStructure(const NV_HAL::CANFrame &frame, ESC_EEPROMSettings_t *settings)
{
    if (!is_packet(frame, PKT_ESC_EEPROM, 5)) {
        return false;
    }
    const uint8_t *data = frame.data;
    int index = 0;
    settings->flag = (data[0] & 0x80U) != 0;
    settings->value = uint8_t(data[index++] & 0x7FU);
    settings->word1 = uint16FromBeBytes(data, index);
    settings->word3 = uint16FromBeBytes(data, index);
    // Optional: index is 5 here, so a frame of 7 or more bytes supplies the word and a shorter one
    // gives 0 instead of an old value.
    settings->word5 = packet_size_of(frame) >= index + 2 ? uint16FromBeBytes(data, index) : 0;
    return true;
}

// --- Servo decoders ---------------------------------------------------------------------

bool decodeServo_StatusAPacketStructure(const NV_HAL::CANFrame &frame, Servo_StatusA_t *status)
{
    if (!is_packet(frame, PKT_SERVO_STATUS_A, 8)) {
        return false;
    }
    const uint8_t *data = frame.data;
    int index = 0;
    // The three flag fields take 1 + 2 + 1 bytes, so position starts at byte 4 and command ends at
    // byte 7.
    decodeServo_StatusBits_t(data, index, &status->status);
    decodeServo_WarningBits_t(data, index, &status->warnings);
    decodeServo_ErrorBits_t(data, index, &status->errors);
    status->position = int16FromBeBytes(data, index);
    status->command = int16FromBeBytes(data, index);
    return true;
}

bool decodeServo_StatusBPacketStructure(const NV_HAL::CANFrame &frame, Servo_StatusB_t *status)
{
    if (!is_packet(frame, PKT_SERVO_STATUS_B, 5)) {
        return false;
    }
    const uint8_t *data = frame.data;
    const int size = packet_size_of(frame);
    int index = 0;
    status->current = uint16FromBeBytes(data, index);
    status->voltage = uint16FromBeBytes(data, index);
    status->temperature = int8_t(data[index++]);
    // Duty cycle and speed are each optional: a 7-byte frame has the duty in byte 5 but gives
    // speed 0, as the speed needs bytes 6 and 7.
    status->dutyCycle = size >= 6 ? int8_t(data[index++]) : 0;
    status->speed = size >= 8 ? int16FromBeBytes(data, index) : 0;
    return true;
}

bool decodeServo_AddressPacketStructure(const NV_HAL::CANFrame &frame, Servo_Address_t *address)
{
    return decode_packet(frame, PKT_SERVO_ADDRESS, 8, address, [](const uint8_t *data, int &index, Servo_Address_t &a) {
        a.byte0 = uint8FromBytes(data, index);
        a.serial = uint24FromBeBytes(data, index);
        a.word4 = uint16FromBeBytes(data, index);
        a.word6 = uint16FromBeBytes(data, index);
    });
}

bool decodeServo_FirmwarePacketStructure(const NV_HAL::CANFrame &frame, Servo_Firmware_t *firmware)
{
    return decode_packet(frame, PKT_SERVO_FIRMWARE, 8, firmware, read_firmware);
}

bool decodeServo_SettingsInfoPacketStructure(const NV_HAL::CANFrame &frame, Servo_SettingsInfo_t *settings)
{
    if (!is_packet(frame, PKT_SERVO_SETTINGS_INFO, 8)) {
        return false;
    }
    const uint8_t *data = frame.data;
    int index = 0;
    // Byte 0 holds a flag and a 7-bit value: 0x85 gives true and 5. The index moves on with the
    // second use, not this one.
    settings->flag = (data[0] & 0x80U) != 0;
    settings->value = uint8_t(data[index++] & 0x7FU);
    settings->word1 = uint16FromBeBytes(data, index);
    settings->word3 = uint16FromBeBytes(data, index);
    settings->byte5 = uint8FromBytes(data, index);
    settings->word6 = uint16FromBeBytes(data, index);
    return true;
}
