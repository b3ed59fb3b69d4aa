// The CAN thread of the rangefinder tests, standing for the CAN port's: it runs what the
// test hands it (frames for the CAN sensor drivers, decoded DroneCAN messages) on a
// thread of its own at the CAN threads' priority, while the test's thread waits.
#pragma once

#include <stdint.h>

#include <functional>

#include "board/hal/can_iface.h"

namespace rangefinder_test {

class CanThread {
public:
    // On a running board.
    CanThread();
    // Ends the thread.
    ~CanThread();
    CanThread(const CanThread &) = delete;
    CanThread &operator=(const CanThread &) = delete;

    // Runs `work` on the CAN thread and returns once it has run.
    void run(const std::function<void()> &work);
    // A frame the port's CAN sensor driver received; whether a sensor used it.
    bool receive(const NV_HAL::CANFrame &frame);

private:
    static void loop(void *self);

    std::function<void()> pending;
    bool waiting = false;
    bool stopping = false;
    bool stopped = false;
};

// A standard frame (an extended one with `extended`) with these data bytes.
NV_HAL::CANFrame can_frame(uint32_t id, std::initializer_list<uint8_t> data, bool extended = false);

}  // namespace rangefinder_test
