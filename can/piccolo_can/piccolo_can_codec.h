#pragma once

// The PiccoloCAN packets of ESCs and servos in classic CAN frames: command packets packed
// into frames and status packets unpacked from them. All multi-byte fields are big-endian.
//
// Identifier (29 bits, extended): bits 0-7 the device address (1..16, 0xFF broadcast),
// bits 8-15 the device type (0x20 ESC, 0x00 servo), bits 16-23 the packet id, bits 24-28
// the message group 7. Encoders leave the address 0 for the caller to fill in; every
// decoder checks the packet id and its minimum length first and leaves its target alone
// when either does not match.

#include <stdint.h>

#include "board/hal/can_iface.h"

namespace PiccoloCAN {

constexpr uint32_t MESSAGE_GROUP = 7;
constexpr uint8_t DEVICE_ESC = 0x20;
constexpr uint8_t DEVICE_SERVO = 0x00;
constexpr uint8_t ADDRESS_BROADCAST = 0xFF;
constexpr uint16_t NO_COMMAND = 0x7FFF;

// The identifier's fields.
inline uint8_t address_of(const NV_HAL::CANFrame &frame) { return uint8_t(frame.id & 0xFF); }
inline uint8_t device_type_of(const NV_HAL::CANFrame &frame) { return uint8_t((frame.id >> 8) & 0xFF); }
inline uint8_t group_of(const NV_HAL::CANFrame &frame) { return uint8_t((frame.id >> 24) & 0x1F); }

}  // namespace PiccoloCAN

// ESC packet ids.
enum : uint8_t {
    PKT_ESC_COMMAND_MULTIPLE_FIRST = 0,  // packet id g: ESCs 4g+1 .. 4g+4, g = 0..3
    PKT_ESC_DISABLE = 32,
    PKT_ESC_ENABLE = 33,
    PKT_ESC_STATUS_A = 128,
    PKT_ESC_STATUS_B = 129,
    PKT_ESC_STATUS_C = 130,
    PKT_ESC_WARNINGS_ERRORS = 134,
    PKT_ESC_ADDRESS = 144,
    PKT_ESC_FIRMWARE = 146,
    PKT_ESC_EEPROM = 149,
};

// Servo packet ids.
enum : uint8_t {
    PKT_SERVO_MULTI_COMMAND_FIRST = 0,  // packet id g: servos 4g+1 .. 4g+4, g = 0..3
    PKT_SERVO_ENABLE = 33,
    PKT_SERVO_STATUS_A = 96,
    PKT_SERVO_STATUS_B = 97,
    PKT_SERVO_ADDRESS = 112,
    PKT_SERVO_FIRMWARE = 114,
    PKT_SERVO_SETTINGS_INFO = 117,
};

// --- Flag fields ------------------------------------------------------------------------

// The ESC's 20 status flags; bit n of `bits` is flag n in decoding order.
struct ESC_StatusBits_t {
    uint32_t bits;
    bool hwInhibit() const { return (bits & 1U) != 0; }
    bool swInhibit() const { return (bits & 2U) != 0; }
};
// 15 warning flags and 9 error flags, bit n = flag n.
struct ESC_WarningBits_t {
    uint16_t bits;
};
struct ESC_ErrorBits_t {
    uint16_t bits;
};
struct ESC_ExtendedWarningBits_t {
    bool flag0;
    bool flag1;
    uint16_t value;  // 14 bits
};
struct ESC_ExtendedErrorBits_t {
    uint8_t bits;
};

struct Servo_StatusBits_t {
    bool enabled;
    uint8_t mode;   // 3 bits
    uint8_t flags;  // four flags: bit n = flag n, bit 3 of the byte being flag 0
};
struct Servo_WarningBits_t {
    uint8_t flags;  // bit n = flag n, bit 7 of the byte being flag 0
    uint8_t more;   // the second byte as a whole
};
struct Servo_ErrorBits_t {
    uint8_t flags;  // bit n = flag n, bit 7 of the byte being flag 0
};

// Each reads its field at data[index] and advances the index by the bytes it used.
bool decodeESC_StatusBits_t(const uint8_t *data, int &index, ESC_StatusBits_t *bits);
bool decodeESC_WarningBits_t(const uint8_t *data, int &index, ESC_WarningBits_t *bits);
bool decodeESC_ErrorBits_t(const uint8_t *data, int &index, ESC_ErrorBits_t *bits);
bool decodeESC_ExtendedWarningBits_t(const uint8_t *data, int &index, ESC_ExtendedWarningBits_t *bits);
bool decodeESC_ExtendedErrorBits_t(const uint8_t *data, int &index, ESC_ExtendedErrorBits_t *bits);
bool decodeServo_StatusBits_t(const uint8_t *data, int &index, Servo_StatusBits_t *bits);
bool decodeServo_WarningBits_t(const uint8_t *data, int &index, Servo_WarningBits_t *bits);
bool decodeServo_ErrorBits_t(const uint8_t *data, int &index, Servo_ErrorBits_t *bits);

// --- Packets ----------------------------------------------------------------------------

struct ESC_StatusA_t {
    uint8_t mode;  // 4 bits
    ESC_StatusBits_t status;
    uint16_t command;
    uint16_t rpm;
};
struct ESC_StatusB_t {
    uint16_t voltage;  // 0.1 V
    int16_t current;   // 0.1 A
    uint16_t word4;
    int8_t escTemperature;     // °C
    uint8_t motorTemperature;  // °C
};
struct ESC_StatusC_t {
    float temperature;  // °C
    uint16_t word3;
    uint16_t word5;
};
struct ESC_WarningErrorStatus_t {
    ESC_WarningBits_t warnings;
    ESC_ErrorBits_t errors;
    uint8_t extendedInfo;  // 0 when the packet has no extension
    ESC_ExtendedWarningBits_t extendedWarnings;
    ESC_ExtendedErrorBits_t extendedErrors;
};
struct ESC_Address_t {
    uint8_t byte0;
    uint8_t byte1;
    uint16_t word2;
    uint16_t word4;
    uint16_t word6;
};
struct PiccoloCAN_Firmware_t {
    uint8_t byte0, byte1, byte2, byte3;
    uint16_t word4;
    uint16_t word6;
};
using ESC_Firmware_t = PiccoloCAN_Firmware_t;
using Servo_Firmware_t = PiccoloCAN_Firmware_t;
struct ESC_EEPROMSettings_t {
    bool flag;
    uint8_t value;  // 7 bits
    uint16_t word1;
    uint16_t word3;
    uint16_t word5;  // 0 when the packet ends after byte 4
};

struct Servo_StatusA_t {
    Servo_StatusBits_t status;
    Servo_WarningBits_t warnings;
    Servo_ErrorBits_t errors;
    int16_t position;
    int16_t command;
};
struct Servo_StatusB_t {
    uint16_t current;  // 0.01 A
    uint16_t voltage;  // 0.01 V
    int8_t temperature;  // °C
    int8_t dutyCycle;    // %, 0 when the packet is shorter than 6 bytes
    int16_t speed;       // 0 when the packet is shorter than 8 bytes
};
struct Servo_Address_t {
    uint8_t byte0;
    uint32_t serial;  // 24 bits
    uint16_t word4;
    uint16_t word6;
};
struct Servo_SettingsInfo_t {
    bool flag;
    uint8_t value;  // 7 bits
    uint16_t word1;
    uint16_t word3;
    uint8_t byte5;
    uint16_t word6;
};

// --- Frame helpers ----------------------------------------------------------------------

void finishESCVelocityPacket(NV_HAL::CANFrame &frame, int length, uint8_t packet_id);
void finishServoPacket(NV_HAL::CANFrame &frame, int length, uint8_t packet_id);
uint8_t getESCVelocityPacketID(const NV_HAL::CANFrame &frame);
uint8_t getServoPacketID(const NV_HAL::CANFrame &frame);
// Bytes in the frame, never more than it holds.
int getESCVelocityPacketSize(const NV_HAL::CANFrame &frame);
int getServoPacketSize(const NV_HAL::CANFrame &frame);
const uint8_t *getESCVelocityPacketData(const NV_HAL::CANFrame &frame);
const uint8_t *getServoPacketData(const NV_HAL::CANFrame &frame);

// --- Field helpers ----------------------------------------------------------------------

void uint16ToBeBytes(uint16_t value, uint8_t *bytes, int &index);
void int16ToBeBytes(int16_t value, uint8_t *bytes, int &index);
uint16_t uint16FromBeBytes(const uint8_t *bytes, int &index);
int16_t int16FromBeBytes(const uint8_t *bytes, int &index);
uint32_t uint24FromBeBytes(const uint8_t *bytes, int &index);
float float32ScaledFrom1UnsignedBytes(const uint8_t *bytes, int &index, float min, float scale);

// --- Encoders ---------------------------------------------------------------------------

void encodeESC_CommandMultipleESCsPacket(NV_HAL::CANFrame &frame, uint16_t c1, uint16_t c2, uint16_t c3,
                                         uint16_t c4, uint8_t packet_id);
void encodeESC_DisablePacket(NV_HAL::CANFrame &frame);
void encodeESC_EnablePacket(NV_HAL::CANFrame &frame);
void encodeServo_MultiPositionCommandPacket(NV_HAL::CANFrame &frame, int16_t p1, int16_t p2, int16_t p3,
                                            int16_t p4, uint8_t packet_id);
void encodeServo_EnablePacket(NV_HAL::CANFrame &frame);

// --- Decoders ---------------------------------------------------------------------------

bool decodeESC_StatusAPacketStructure(const NV_HAL::CANFrame &frame, ESC_StatusA_t *status);
bool decodeESC_StatusBPacketStructure(const NV_HAL::CANFrame &frame, ESC_StatusB_t *status);
bool decodeESC_StatusCPacketStructure(const NV_HAL::CANFrame &frame, ESC_StatusC_t *status);
bool decodeESC_WarningErrorStatusPacket(const NV_HAL::CANFrame &frame, ESC_WarningErrorStatus_t *status);
bool decodeESC_AddressPacketStructure(const NV_HAL::CANFrame &frame, ESC_Address_t *address);
bool decodeESC_FirmwarePacketStructure(const NV_HAL::CANFrame &frame, ESC_Firmware_t *firmware);
bool decodeESC_EEPROMSettingsPacketStructure(const NV_HAL::CANFrame &frame, ESC_EEPROMSettings_t *settings);
bool decodeServo_StatusAPacketStructure(const NV_HAL::CANFrame &frame, Servo_StatusA_t *status);
bool decodeServo_StatusBPacketStructure(const NV_HAL::CANFrame &frame, Servo_StatusB_t *status);
bool decodeServo_AddressPacketStructure(const NV_HAL::CANFrame &frame, Servo_Address_t *address);
bool decodeServo_FirmwarePacketStructure(const NV_HAL::CANFrame &frame, Servo_Firmware_t *firmware);
bool decodeServo_SettingsInfoPacketStructure(const NV_HAL::CANFrame &frame, Servo_SettingsInfo_t *settings);
