/*
 * Keeps the records of PiccoloCAN devices up to date from received frames. dispatch_status_frame
 * picks the ESC or servo record by device type and address, and that record tries its decoders
 * until one accepts the frame. A decoded packet stamps the time that is_connected compares
 * against, and status packets also raise newTelemetry. Commands go the other way through a
 * one-entry slot, filled by set_command and emptied by take_command.
 */
#include "can/piccolo_can/piccolo_can_device.h"

#include "board/hal/system.h"

bool NV_PiccoloCAN_Device::is_connected(int64_t timeout_ms) const
{
    // The stamp is loaded before the clock is read: with the clock first, a packet decoded in
    // between could make the unsigned difference wrap.
    const uint32_t last = last_rx_msg_ms.load(std::memory_order_relaxed);
    return last != 0 && int64_t(NV_HAL::millis() - last) < timeout_ms;
}

void NV_PiccoloCAN_Device::packet_decoded()
{
    const uint32_t now = NV_HAL::millis();
    // 0 is reserved for "no packet yet", so a packet decoded at millisecond 0 is stamped 1.
    last_rx_msg_ms.store(now != 0 ? now : 1, std::memory_order_relaxed);
}

void NV_PiccoloCAN_Device::set_command(uint16_t value)
{
    command.store(value, std::memory_order_relaxed);
    newCommand.store(true, std::memory_order_release);
}

bool NV_PiccoloCAN_Device::take_command(uint16_t &value)
{
    // The flag is cleared before the value is read, so a set_command landing in between raises it
    // again and the next call returns the newest value.
    if (!newCommand.exchange(false, std::memory_order_acquire)) {
        return false;
    }
    value = command.load(std::memory_order_relaxed);
    return true;
}

// --- ESC ----------------------------------------------------------------------------

bool NV_PiccoloCAN_ESC::is_enabled() const
{
    return !statusA.status.hwInhibit() && !statusA.status.swInhibit();
}

// Status C counts in whole degrees, its fraction cut off: 68 and 71.9 give 7100. A packet not yet
// received counts as 0.
int16_t NV_PiccoloCAN_ESC::temperature_cdeg() const
{
    const int esc = statusB.escTemperature;
    const int other = int(statusC.temperature);
    return int16_t((esc > other ? esc : other) * 100);
}

bool NV_PiccoloCAN_ESC::handle_can_frame(NV_HAL::CANFrame &frame)
{
    const uint8_t address_byte = PiccoloCAN::address_of(frame);
    if (address_byte == 0) {
        return false;
    }
    const uint8_t index = uint8_t(address_byte - 1);
    bool decoded = true;
    // The decoders leave their target alone on a mismatch, so trying them in turn changes one
    // struct at most.
    if (decodeESC_StatusAPacketStructure(frame, &statusA)) {
        newTelemetry = true;
        update_rpm(index, float(statusA.rpm), 0.0f);
    } else if (decodeESC_StatusBPacketStructure(frame, &statusB)) {
        TelemetryData t{};
        t.voltage = float(statusB.voltage) * 0.1f;
        t.current = float(statusB.current) * 0.1f;
        t.motor_temp_cdeg = int16_t(statusB.motorTemperature * 100);
        t.temperature_cdeg = temperature_cdeg();
        update_telem_data(index, t, TEMPERATURE | MOTOR_TEMPERATURE | VOLTAGE | CURRENT);
        newTelemetry = true;
    } else if (decodeESC_StatusCPacketStructure(frame, &statusC)) {
        TelemetryData t{};
        t.temperature_cdeg = temperature_cdeg();
        update_telem_data(index, t, TEMPERATURE);
        newTelemetry = true;
    } else if (decodeESC_WarningErrorStatusPacket(frame, &warningErrorStatus)) {
        newTelemetry = true;
    } else {
        // These packets refresh the connection time but do not set newTelemetry.
        decoded = decodeESC_FirmwarePacketStructure(frame, &firmware) ||
                  decodeESC_AddressPacketStructure(frame, &address) ||
                  decodeESC_EEPROMSettingsPacketStructure(frame, &eeprom);
    }
    if (decoded) {
        packet_decoded();
    }
    return decoded;
}

// --- Servo --------------------------------------------------------------------------

bool NV_PiccoloCAN_Servo::handle_can_frame(NV_HAL::CANFrame &frame)
{
    bool decoded = true;
    if (decodeServo_StatusAPacketStructure(frame, &statusA) || decodeServo_StatusBPacketStructure(frame, &statusB)) {
        newTelemetry = true;
    } else {
        decoded = decodeServo_FirmwarePacketStructure(frame, &firmware) ||
                  decodeServo_AddressPacketStructure(frame, &address) ||
                  decodeServo_SettingsInfoPacketStructure(frame, &settings);
    }
    if (decoded) {
        packet_decoded();
    }
    return decoded;
}

bool dispatch_status_frame(NV_HAL::CANFrame &frame, NV_PiccoloCAN_ESC *escs, NV_PiccoloCAN_Servo *servos,
                           uint8_t count)
{
    if (!frame.isExtended() || PiccoloCAN::group_of(frame) != PiccoloCAN::MESSAGE_GROUP) {
        return false;
    }
    const uint8_t address = PiccoloCAN::address_of(frame);
    // Both arrays must hold at least `count` records; address 1 is element 0.
    if (address < 1 || address > count) {
        return false;
    }
    switch (PiccoloCAN::device_type_of(frame)) {
    case PiccoloCAN::DEVICE_SERVO:
        return servos[address - 1].handle_can_frame(frame);
    case PiccoloCAN::DEVICE_ESC:
        return escs[address - 1].handle_can_frame(frame);
    default:
        return false;
    }
}
