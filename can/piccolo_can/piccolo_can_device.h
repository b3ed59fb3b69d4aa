#pragma once

#include <stdint.h>

#include <atomic>

#include "board/hal/can_iface.h"
#include "can/piccolo_can/piccolo_can_codec.h"
#include "io/esc_telem/esc_telem_backend.h"

// One PiccoloCAN device as the driver knows it: when it last answered, the command the
// outputs gave it and whether it is new, and whether its status changed since logged.
//
// The command slot is written by the main thread and taken by the driver's thread: the
// value is stored before the flag is released, and read after the flag is acquired.
class NV_PiccoloCAN_Device {
public:
    // Decodes one status frame of this device; false when it is no packet it knows.
    virtual bool handle_can_frame(NV_HAL::CANFrame &frame) = 0;
    virtual bool is_enabled() const { return false; }
    // True while the last decoded packet is less than `timeout_ms` old.
    bool is_connected(int64_t timeout_ms) const;

    void set_command(uint16_t value);
    // The new command, once; false when there is none.
    bool take_command(uint16_t &value);

    std::atomic<bool> newTelemetry{false};

protected:
    ~NV_PiccoloCAN_Device() = default;
    void packet_decoded();

private:
    // The time of the last decoded packet, ms since boot (0: none yet); 32 bits, so that
    // both threads read and write it without a lock.
    std::atomic<uint32_t> last_rx_msg_ms{0};
    std::atomic<uint16_t> command{0};
    std::atomic<bool> newCommand{false};
};

// An ESC: its status packets, also handed to the ESC telemetry store.
class NV_PiccoloCAN_ESC : public NV_PiccoloCAN_Device, public NV_ESC_Telem_Backend {
public:
    bool handle_can_frame(NV_HAL::CANFrame &frame) override;
    // Neither inhibit flag set.
    bool is_enabled() const override;
    bool hardware_inhibited() const { return statusA.status.hwInhibit(); }

    ESC_StatusA_t statusA{};
    ESC_StatusB_t statusB{};
    ESC_StatusC_t statusC{};
    ESC_WarningErrorStatus_t warningErrorStatus{};
    ESC_Firmware_t firmware{};
    ESC_Address_t address{};
    ESC_EEPROMSettings_t eeprom{};

private:
    // The hotter of the ESC's two temperature readings, centidegrees.
    int16_t temperature_cdeg() const;
};

// A servo: its status packets, logged as CSRV records.
class NV_PiccoloCAN_Servo : public NV_PiccoloCAN_Device {
public:
    bool handle_can_frame(NV_HAL::CANFrame &frame) override;
    bool is_enabled() const override { return statusA.status.enabled; }

    Servo_StatusA_t statusA{};
    Servo_StatusB_t statusB{};
    Servo_Firmware_t firmware{};
    Servo_Address_t address{};
    Servo_SettingsInfo_t settings{};
};

// Hands a status frame of the PiccoloCAN group from address 1-16 to the record of its
// device (ESC or servo, address - 1); other frames are ignored. True when a record
// decoded it.
bool dispatch_status_frame(NV_HAL::CANFrame &frame, NV_PiccoloCAN_ESC *escs, NV_PiccoloCAN_Servo *servos,
                           uint8_t count);
