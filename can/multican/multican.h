#pragma once

// CAN sensor drivers that share the port: each driver adds a frame callback to one
// process-wide list, newest first, and every frame the port's sensor driver receives is
// offered to the callbacks in list order until one takes it. The first driver of a
// protocol that the port is configured for becomes the port's driver (or sits beside the
// DroneCAN driver); the others only add their callbacks.

#include <stdint.h>

#include "board/hal/bound_function.h"
#include "board/hal/can_iface.h"
#include "can/manager/can_sensor.h"

class MultiCAN final : public CANSensor {
public:
    // True when the callback used the frame, so that no later one sees it.
    using ForwardCallback = BoundFunction<bool(NV_HAL::CANFrame &frame)>;

    MultiCAN(ForwardCallback callback, NV_CAN::Protocol can_protocol, const char *driver_name);
    ~MultiCAN();
    MultiCAN(const MultiCAN &) = delete;
    MultiCAN &operator=(const MultiCAN &) = delete;

    // Offers the frame to every driver's callback, newest first, until one takes it.
    void handle_frame(NV_HAL::CANFrame &frame) override;
    // The same; true when a callback took the frame.
    static bool deliver(NV_HAL::CANFrame &frame);

private:
    struct Client {
        ForwardCallback callback;
        const MultiCAN *owner;
        Client *next;
    };
    struct MultiCANLinkedList;
    static MultiCANLinkedList *callbacks;
};
