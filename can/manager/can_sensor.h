#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/can_iface.h"
#include "can/manager/can_driver.h"

// A CAN sensor driver that reads 11-bit frames. It is either the port's driver, with a
// receive thread of its own, or it sits beside the DroneCAN driver, which hands it every
// standard-identifier frame it receives.
class CANSensor : public NV_CANDriver {
public:
    CANSensor(const char *driver_name, uint16_t stack_size = 2048);

    void init(uint8_t driver_index, bool enable_filters) override;
    bool add_interface(NV_HAL::CANIface *can_iface) override;

    // One received frame, on the receiving thread.
    virtual void handle_frame(NV_HAL::CANFrame &frame) = 0;

    const char *name() const { return _driver_name; }
    bool initialized() const { return _initialized; }
    bool is_aux_11bit_driver() const { return _is_aux_11bit_driver; }

protected:
    ~CANSensor() = default;

    // Makes the sensor the port's driver for `protocol`, or attaches it beside the port's
    // driver; logs the failure when neither is possible.
    void register_driver(NV_CAN::Protocol protocol);

private:
    void loop();

    const char *const _driver_name;
    const uint16_t _stack_size;
    NV_HAL::CANIface *_can_iface = nullptr;
    HAL_BinarySemaphore sem_handle{false};
    uint8_t _driver_index = 0;
    bool _is_aux_11bit_driver = false;
    NV_CANDriver *_can_driver = nullptr;
    bool _initialized = false;
};
