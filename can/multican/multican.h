#pragma once

// The drivers of CAN sensors that speak raw frames: each driver registers a callback for
// its CAN protocol, and every received frame is offered to the callbacks of all drivers
// in registration order until one takes it.
//
// Until the CAN manager exists, frames reach the list through `receive_frame`, called
// on the thread that stands for the CAN port.

#include <stdint.h>

#include "board/hal/bound_function.h"
#include "board/hal/can_iface.h"

class MultiCAN {
public:
    // True when the callback used the frame, so that no later one sees it.
    using ForwardCallback = BoundFunction<bool(NV_HAL::CANFrame &frame)>;

    MultiCAN(ForwardCallback callback, uint8_t can_protocol, const char *driver_name);
    ~MultiCAN();
    MultiCAN(const MultiCAN &) = delete;
    MultiCAN &operator=(const MultiCAN &) = delete;

    uint8_t protocol() const { return can_protocol; }
    const char *name() const { return driver_name; }

    // A frame received on a port whose driver runs `can_protocol`; true when a callback
    // used it. Nothing happens while no driver of that protocol exists.
    static bool receive_frame(uint8_t can_protocol, NV_HAL::CANFrame &frame);

private:
    struct Client {
        ForwardCallback callback;
        const MultiCAN *owner;
        Client *next;
    };

    const uint8_t can_protocol;
    const char *const driver_name;

    static Client *clients;
};
