#pragma once

#include <stdint.h>

#include "board/hal/can_iface.h"

class CANSensor;

namespace NV_CAN {

// The protocols of CAN_D1_PROTOCOL and CAN_D1_PROTOCOL2.
enum class Protocol : uint8_t {
    None = 0,
    DroneCAN = 1,
    PiccoloCAN = 4,
    USD1 = 7,
    Benewake = 11,
    TOFSenseP = 13,
    NRA24 = 14,
};

}  // namespace NV_CAN

// A protocol driver on the CAN port: the manager creates it (or lets it register), hands
// it the port's interface and starts it.
class NV_CANDriver {
public:
    virtual void init(uint8_t driver_index, bool enable_filters) = 0;
    virtual bool add_interface(NV_HAL::CANIface *can_iface) = 0;
    // An 11-bit sensor driver beside this one; only drivers that share their frames accept.
    virtual bool add_11bit_driver(CANSensor *sensor)
    {
        (void)sensor;
        return false;
    }
    // Sends a frame of the 11-bit driver beside this one.
    virtual bool write_aux_frame(NV_HAL::CANFrame &out_frame, uint64_t timeout_us)
    {
        (void)out_frame;
        (void)timeout_us;
        return false;
    }

protected:
    ~NV_CANDriver() = default;
};
