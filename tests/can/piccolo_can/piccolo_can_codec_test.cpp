/*
 * Checks the PiccoloCAN packet encoders and decoders on single frames, with no driver and no bus.
 * Encoder tests compare the identifier and payload of a frame with literal bytes. Decoder tests
 * build a frame with the helpers below, decode it into a struct and compare its fields. The last
 * test covers refusal: a decoder that returns false must not have written to its target. Structs
 * filled with nonzero values beforehand show which fields a decoder clears and which it leaves
 * alone.
 */
#include "can/piccolo_can/piccolo_can_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an extended identifier from four bytes: 7, the packet id, the device type and the
// address. For device 0x20, packet id 1 and address 1 the lower 29 bits are 0x07012001.
NV_HAL::CANFrame packet(uint8_t device, uint8_t id, const Bytes &data, uint8_t address = 1)
{
    const uint32_t word = NV_HAL::CANFrame::FlagEFF | (7U << 24) | (uint32_t(id) << 16) | (uint32_t(device) << 8) |
                          address;
    return NV_HAL::CANFrame(word, data.data(), uint8_t(data.size()));
}

// Copies just the bytes counted by dlc, so comparing the result with a literal checks the packet's
// length as well as its contents.
Bytes payload(const NV_HAL::CANFrame &frame)
{
    return Bytes(frame.data, frame.data + frame.dlc);
}

TEST(PiccoloCANCodec, CommandPacketsCarryTheGroupTypeAndBigEndianValues)
{
    NV_HAL::CANFrame frame;
    // 1500 is 0x05DC and goes out high byte first. The last argument is the group, which becomes
    // the packet id.
    encodeESC_CommandMultipleESCsPacket(frame, 1500, 0x7FFF, 0x7FFF, 0x7FFF, 1);
    EXPECT_TRUE(frame.isExtended());
    // The mask drops the extended-frame flag, which the line above has already checked. ESC
    // packets carry device type 0x20.
    EXPECT_EQ(frame.id & NV_HAL::CANFrame::MaskExtID, (7U << 24) | (1U << 16) | (0x20U << 8));
    EXPECT_EQ(PiccoloCAN::address_of(frame), 0) << "the sender fills the address in";
    EXPECT_EQ(getESCVelocityPacketID(frame), 1);
    EXPECT_EQ(payload(frame), (Bytes{0x05, 0xDC, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF}));

    encodeESC_DisablePacket(frame);
    EXPECT_EQ(getESCVelocityPacketID(frame), PKT_ESC_DISABLE);
    EXPECT_EQ(payload(frame), (Bytes{0xAA, 0xC3}));
    encodeESC_EnablePacket(frame);
    EXPECT_EQ(getESCVelocityPacketID(frame), PKT_ESC_ENABLE);
    EXPECT_EQ(payload(frame), (Bytes{0xAA, 0x3C}));

    // Servo positions are signed: -2 goes out as 0xFFFE. The device type of a servo is 0, so the
    // expected identifier has nothing in bits 8 to 15.
    encodeServo_MultiPositionCommandPacket(frame, -2, 1000, 0x7FFF, 0, 3);
    EXPECT_EQ(frame.id & NV_HAL::CANFrame::MaskExtID, (7U << 24) | (3U << 16));
    EXPECT_EQ(payload(frame), (Bytes{0xFF, 0xFE, 0x03, 0xE8, 0x7F, 0xFF, 0x00, 0x00}));
    encodeServo_EnablePacket(frame);
    EXPECT_EQ(getServoPacketID(frame), PKT_SERVO_ENABLE);
    EXPECT_EQ(frame.dlc, 0);
}

TEST(PiccoloCANCodec, EscStatusPackets)
{
    ESC_StatusA_t a{};
    // The low bits of 0x83 give mode 3. Counted from the top bit of byte 1, the set status bits
    // stand at places 0, 15 and 23, but they are expected at 0, 12 and 19 because the unused
    // places are closed up.
    ASSERT_TRUE(decodeESC_StatusAPacketStructure(
        packet(0x20, PKT_ESC_STATUS_A, {0x83, 0x80, 0x01, 0x01, 0x05, 0xDC, 0x1F, 0x40}), &a));
    EXPECT_EQ(a.mode, 3);
    EXPECT_TRUE(a.status.hwInhibit());
    EXPECT_FALSE(a.status.swInhibit());
    EXPECT_EQ(a.status.bits, (1U << 0) | (1U << 12) | (1U << 19)) << "unused bits skipped";
    EXPECT_EQ(a.command, 1500);
    EXPECT_EQ(a.rpm, 8000);

    ESC_StatusB_t b{};
    // The same bit pattern can be signed or not, depending on the field: 0xFFF6 is a current of
    // -10 and 0xF6 an ESC temperature of -10, while 0xC8 is a motor temperature of 200.
    ASSERT_TRUE(decodeESC_StatusBPacketStructure(
        packet(0x20, PKT_ESC_STATUS_B, {0x00, 0xA8, 0xFF, 0xF6, 0x12, 0x34, 0xF6, 0xC8}), &b));
    EXPECT_EQ(b.voltage, 168);
    EXPECT_EQ(b.current, -10);
    EXPECT_EQ(b.word4, 0x1234);
    EXPECT_EQ(b.escTemperature, -10);
    EXPECT_EQ(b.motorTemperature, 200);

    ESC_StatusC_t c{};
    // Byte 2 holds the temperature plus 50, so the two frames check both ends of its range: 0
    // gives -50 and 255 gives 205.
    ASSERT_TRUE(decodeESC_StatusCPacketStructure(packet(0x20, PKT_ESC_STATUS_C, {9, 9, 0, 0, 1, 0, 2}), &c));
    EXPECT_FLOAT_EQ(c.temperature, -50.0f);
    EXPECT_EQ(c.word3, 1);
    EXPECT_EQ(c.word5, 2);
    ASSERT_TRUE(decodeESC_StatusCPacketStructure(packet(0x20, PKT_ESC_STATUS_C, {0, 0, 255, 0, 0, 0, 0}), &c));
    EXPECT_FLOAT_EQ(c.temperature, 205.0f);
}

TEST(PiccoloCANCodec, WarningErrorPacketReadsOnlyTheExtensionsItHolds)
{
    struct Case {
        const char *name;
        Bytes data;
        uint8_t info;
        bool ext_flag0;
        uint16_t ext_value;
        uint8_t ext_errors;
    };
    // Byte 4 says how many extensions follow. In the first one the top bit is flag0 and the rest
    // is the value: 0x81 0x02 gives true and 0x0102. In the last case two are announced but one
    // byte is left, so the count is kept and both extensions read as zero.
    const Case cases[] = {
        {"four bytes: no extension", {0x40, 0x80, 0x80, 0x80}, 0, false, 0, 0},
        {"extension byte 0", {0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, 0, false, 0, 0},
        {"one extension", {0, 0, 0, 0, 1, 0x81, 0x02, 0xFF}, 1, true, 0x0102, 0},
        {"two extensions", {0, 0, 0, 0, 2, 0x3F, 0xFF, 0x55}, 2, false, 0x3FFF, 0x55},
        {"extension announced, not held", {0, 0, 0, 0, 2, 0x81}, 2, false, 0, 0},
    };
    for (const Case &c : cases) {
        ESC_WarningErrorStatus_t s{};
        // A nonzero start value, so that an expected zero shows the decoder cleared the field.
        s.extendedErrors.bits = 0xEE;
        ASSERT_TRUE(decodeESC_WarningErrorStatusPacket(packet(0x20, PKT_ESC_WARNINGS_ERRORS, c.data), &s)) << c.name;
        EXPECT_EQ(s.extendedInfo, c.info) << c.name;
        EXPECT_EQ(s.extendedWarnings.flag0, c.ext_flag0) << c.name;
        EXPECT_EQ(s.extendedWarnings.value, c.ext_value) << c.name;
        EXPECT_EQ(s.extendedErrors.bits, c.ext_errors) << c.name;
    }
    ESC_WarningErrorStatus_t s{};
    // With bit 7 skipped, 0x40 is warning 0 and the top bit of the second byte is warning 7. The
    // error bytes have no such gap, so the same top bit there is error 8.
    ASSERT_TRUE(decodeESC_WarningErrorStatusPacket(packet(0x20, PKT_ESC_WARNINGS_ERRORS, {0x40, 0x80, 0x80, 0x80}), &s));
    EXPECT_EQ(s.warnings.bits, 1U << 0 | 1U << 7) << "bit 7 of the first byte is unused";
    EXPECT_EQ(s.errors.bits, 1U << 0 | 1U << 8);
}

TEST(PiccoloCANCodec, ServoStatusPackets)
{
    Servo_StatusA_t a{};
    // 0xB8 is binary 1011 1000: bit 7 is enabled, bits 6 to 4 are mode 3, and bit 3 is the first
    // flag. Flags count from the top bit down, so the error byte 0x01 is flag 7. 0xFF9C is -100.
    ASSERT_TRUE(decodeServo_StatusAPacketStructure(
        packet(0x00, PKT_SERVO_STATUS_A, {0xB8, 0x80, 0x07, 0x01, 0xFF, 0x9C, 0x00, 0x64}), &a));
    EXPECT_TRUE(a.status.enabled);
    EXPECT_EQ(a.status.mode, 3);
    EXPECT_EQ(a.status.flags, 1U << 0) << "bit 3 is the first flag";
    EXPECT_EQ(a.warnings.flags, 1U << 0);
    EXPECT_EQ(a.warnings.more, 7);
    EXPECT_EQ(a.errors.flags, 1U << 7);
    EXPECT_EQ(a.position, -100);
    EXPECT_EQ(a.command, 100);

    Servo_StatusB_t b{};
    // Filled in first, so that the zeros expected after the five-byte packet must come from the
    // decoder.
    b.dutyCycle = 9;
    b.speed = 9;
    ASSERT_TRUE(decodeServo_StatusBPacketStructure(packet(0x00, PKT_SERVO_STATUS_B, {0, 50, 0x04, 0xB0, 0xE2}), &b));
    EXPECT_EQ(b.current, 50);
    EXPECT_EQ(b.voltage, 1200);
    EXPECT_EQ(b.temperature, -30);
    EXPECT_EQ(b.dutyCycle, 0) << "five bytes: no duty cycle";
    EXPECT_EQ(b.speed, 0) << "five bytes: no speed";
    ASSERT_TRUE(decodeServo_StatusBPacketStructure(
        packet(0x00, PKT_SERVO_STATUS_B, {0, 50, 0x04, 0xB0, 0xE2, 0xF0, 0x01, 0x00}), &b));
    EXPECT_EQ(b.dutyCycle, -16);
    EXPECT_EQ(b.speed, 256);

    Servo_Address_t address{};
    // The serial number takes the three bytes after the first one: 0x12, 0x34, 0x56.
    ASSERT_TRUE(decodeServo_AddressPacketStructure(
        packet(0x00, PKT_SERVO_ADDRESS, {1, 0x12, 0x34, 0x56, 0, 2, 0, 3}), &address));
    EXPECT_EQ(address.serial, 0x123456U);
    Servo_SettingsInfo_t settings{};
    // 0x85 splits into the top bit, which is the flag, and the lower seven bits, which are 5.
    ASSERT_TRUE(decodeServo_SettingsInfoPacketStructure(
        packet(0x00, PKT_SERVO_SETTINGS_INFO, {0x85, 0, 1, 0, 2, 3, 0, 4}), &settings));
    EXPECT_TRUE(settings.flag);
    EXPECT_EQ(settings.value, 5);
    EXPECT_EQ(settings.byte5, 3);
    EXPECT_EQ(settings.word6, 4);
    ESC_EEPROMSettings_t eeprom{};
    // word5 needs bytes 5 and 6, and the packet below ends after byte 5. The 7 must be replaced by
    // 0, not kept or mixed with half a word.
    eeprom.word5 = 7;
    ASSERT_TRUE(decodeESC_EEPROMSettingsPacketStructure(packet(0x20, PKT_ESC_EEPROM, {0x7F, 0, 1, 0, 2, 0}), &eeprom));
    EXPECT_FALSE(eeprom.flag);
    EXPECT_EQ(eeprom.value, 0x7F);
    EXPECT_EQ(eeprom.word5, 0) << "one byte after byte 4 is not a field";
}

// Every decoder refuses another packet id and a packet shorter than its minimum, and then
// leaves its target as it was.
TEST(PiccoloCANCodec, RefusedPacketsLeaveTheTargetUntouched)
{
    // A target of each kind, filled, then the decoder on the frame.
    auto refuses = [](auto decode, auto target, const NV_HAL::CANFrame &frame) {
        // The target is a copy of the caller's, and it is compared as raw bytes, so a write to any
        // field is noticed without naming the fields.
        memset(&target, 0xA5, sizeof(target));
        auto before = target;
        const bool ok = decode(frame, &target);
        return !ok && memcmp(&before, &target, sizeof(target)) == 0;
    };
    // 0x80 keeps bit 7 of the first byte set, which ESC status A requires. A refusal of the short
    // packet is then due to its length alone.
    const Bytes long_packet(8, 0x80);
    // min_length is the smallest length the decoder accepts: one byte less must be refused and
    // exactly that many accepted. A packet whose optional tail may be missing has a minimum below
    // eight, such as 4 for the ESC warnings.
    auto check = [&](const char *name, auto decode, auto target, uint8_t device, uint8_t id, size_t min_length) {
        EXPECT_FALSE(decode(packet(device, uint8_t(id + 1), long_packet), &target)) << name << ": another id";
        const Bytes short_packet(min_length - 1, 0x80);
        EXPECT_TRUE(refuses(decode, target, packet(device, id, short_packet))) << name << ": too short";
        EXPECT_TRUE(decode(packet(device, id, Bytes(min_length, 0x80)), &target)) << name << ": minimum length";
    };
    check("ESC status A", decodeESC_StatusAPacketStructure, ESC_StatusA_t{}, 0x20, PKT_ESC_STATUS_A, 8);
    check("ESC status B", decodeESC_StatusBPacketStructure, ESC_StatusB_t{}, 0x20, PKT_ESC_STATUS_B, 8);
    check("ESC status C", decodeESC_StatusCPacketStructure, ESC_StatusC_t{}, 0x20, PKT_ESC_STATUS_C, 7);
    check("ESC warnings", decodeESC_WarningErrorStatusPacket, ESC_WarningErrorStatus_t{}, 0x20,
          PKT_ESC_WARNINGS_ERRORS, 4);
    check("ESC address", decodeESC_AddressPacketStructure, ESC_Address_t{}, 0x20, PKT_ESC_ADDRESS, 8);
    check("ESC firmware", decodeESC_FirmwarePacketStructure, ESC_Firmware_t{}, 0x20, PKT_ESC_FIRMWARE, 8);
    check("ESC EEPROM", decodeESC_EEPROMSettingsPacketStructure, ESC_EEPROMSettings_t{}, 0x20, PKT_ESC_EEPROM, 5);
    check("servo status A", decodeServo_StatusAPacketStructure, Servo_StatusA_t{}, 0, PKT_SERVO_STATUS_A, 8);
    check("servo status B", decodeServo_StatusBPacketStructure, Servo_StatusB_t{}, 0, PKT_SERVO_STATUS_B, 5);
    check("servo address", decodeServo_AddressPacketStructure, Servo_Address_t{}, 0, PKT_SERVO_ADDRESS, 8);
    check("servo firmware", decodeServo_FirmwarePacketStructure, Servo_Firmware_t{}, 0, PKT_SERVO_FIRMWARE, 8);
    check("servo settings", decodeServo_SettingsInfoPacketStructure, Servo_SettingsInfo_t{}, 0,
          PKT_SERVO_SETTINGS_INFO, 8);

    ESC_StatusA_t a;
    memset(&a, 0xA5, sizeof(a));
    const ESC_StatusA_t before = a;
    // Packet id and length are right here; 0x7F only leaves bit 7 clear, so this check too has to
    // come before the first write to the target.
    EXPECT_FALSE(decodeESC_StatusAPacketStructure(packet(0x20, PKT_ESC_STATUS_A, Bytes(8, 0x7F)), &a))
        << "status A needs bit 7 of its first byte";
    EXPECT_EQ(memcmp(&a, &before, sizeof(a)), 0);
}

}  // namespace
