#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/can_iface.h"
#include "can/manager/can_driver.h"
#include "can/piccolo_can/piccolo_can_device.h"
#include "core/param/param.h"

// Up to 16 ESCs (motors 1-16) and 16 servos (output channels 1-16) that speak PiccoloCAN
// on the CAN port. The servo outputs copy their pulses into the devices' commands on each
// push; the driver's own thread sends them at the configured rates, enables the devices
// (or keeps the ESCs disabled while disarmed) and decodes their status packets into ESC
// telemetry and servo status records.
class NV_PiccoloCAN : public NV_CANDriver {
public:
    static constexpr uint8_t MAX_DEVICES = 16;
    static constexpr int64_t PRESENCE_TIMEOUT_MS = 2000;

    NV_PiccoloCAN();
    NV_PiccoloCAN(const NV_PiccoloCAN &) = delete;
    NV_PiccoloCAN &operator=(const NV_PiccoloCAN &) = delete;

    // The driver when `driver_index` is 0 and the port runs PiccoloCAN; else null.
    static NV_PiccoloCAN *get_pcan(uint8_t driver_index);

    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(NV_HAL::CANIface *can_iface) override;

    // Main thread, after the outputs are pushed: the new commands, and the servos' status
    // records while logging. Virtual so that the outputs can be tested without a bus.
    virtual void update();

    // False with the reason when a configured device is missing or an ESC is inhibited.
    bool pre_arm_check(char *fail_msg, uint8_t fail_msg_len) const;

    bool write_frame(NV_HAL::CANFrame &out_frame, uint64_t timeout_us);
    bool read_frame(NV_HAL::CANFrame &recv_frame, uint64_t timeout_us);

    bool is_servo_present(uint8_t index, int64_t timeout_ms = PRESENCE_TIMEOUT_MS) const;
    bool is_esc_present(uint8_t index, int64_t timeout_ms = PRESENCE_TIMEOUT_MS) const;
    bool is_servo_enabled(uint8_t index) const;
    bool is_esc_enabled(uint8_t index) const;
    bool is_servo_channel_active(uint8_t index) const;
    bool is_esc_channel_active(uint8_t index) const;

    const NV_PiccoloCAN_ESC &esc(uint8_t index) const { return _escs[index]; }
    const NV_PiccoloCAN_Servo &servo(uint8_t index) const { return _servos[index]; }

    static const NV_Param::GroupInfo var_info[];

    NV_Int32 _esc_bm;
    NV_Int16 _esc_hz;
    NV_Int32 _srv_bm;
    NV_Int16 _srv_hz;

protected:
    ~NV_PiccoloCAN() = default;

private:
    void loop();
    void send_esc_messages();
    void send_servo_messages();
    void handle_frame(NV_HAL::CANFrame &frame);
    void log_servo_status();
    // The rate limited to 1..500 Hz, written back; the send interval in loop passes.
    static uint16_t limited_interval(NV_Int16 &rate_hz);
    bool send_packet(NV_HAL::CANFrame &frame, uint8_t address);

    NV_PiccoloCAN_ESC _escs[MAX_DEVICES];
    NV_PiccoloCAN_Servo _servos[MAX_DEVICES];
    NV_HAL::CANIface *_can_iface = nullptr;
    HAL_BinarySemaphore _event_handle{false};
    mutable HAL_Semaphore _telem_sem;  // the status records, between the driver's thread and the main thread
    char _thread_name[16] = {};
    bool _initialized = false;
};
