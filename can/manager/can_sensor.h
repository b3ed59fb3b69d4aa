#pragma once

#include "board/hal/can_iface.h"

// A CAN sensor driver that reads 11-bit frames. Beside a DroneCAN driver on the same port
// it is handed every standard-identifier frame the DroneCAN driver receives.
class CANSensor {
public:
    virtual void handle_frame(NV_HAL::CANFrame &frame) = 0;

protected:
    ~CANSensor() = default;
};
