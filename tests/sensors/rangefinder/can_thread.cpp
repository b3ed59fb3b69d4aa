/*
 * Work passes between two threads through flags polled every POLL_US: run() stores it and raises
 * waiting, loop() executes it and lowers waiting, and receive() goes through run().
 */
#include "tests/sensors/rangefinder/can_thread.h"

#include <vector>

#include "can/multican/multican.h"
#include "platform/kernel/kernel.h"

namespace rangefinder_test {

namespace {

constexpr kernel::Priority CAN_THREAD_PRIORITY = 178;
constexpr uint32_t POLL_US = 1000;

}  // namespace

CanThread::CanThread()
{
    kernel::create_thread_from_heap(nullptr, 8192, "can", CAN_THREAD_PRIORITY, loop, this);
}

CanThread::~CanThread()
{
    // The thread uses this object's members, so destruction waits for stopped, the last member
    // loop() touches.
    stopping = true;
    while (!stopped) {
        kernel::sleep(POLL_US);
    }
}

void CanThread::loop(void *self)
{
    CanThread &t = *static_cast<CanThread *>(self);
    while (!t.stopping) {
        if (t.waiting) {
            t.pending();
            t.waiting = false;
        }
        kernel::sleep(POLL_US);
    }
    t.stopped = true;
}

void CanThread::run(const std::function<void()> &work)
{
    // Stored before waiting is raised, since loop() calls pending once it sees the flag. Calling
    // run() from inside the work would wait forever.
    pending = work;
    waiting = true;
    while (waiting) {
        kernel::sleep(POLL_US);
    }
}

bool CanThread::receive(const NV_HAL::CANFrame &frame)
{
    bool used = false;
    // Capturing locals by reference works because run() returns only after the lambda has
    // finished.
    run([&] {
        NV_HAL::CANFrame copy = frame;
        used = MultiCAN::deliver(copy);
    });
    return used;
}

NV_HAL::CANFrame can_frame(uint32_t id, std::initializer_list<uint8_t> data, bool extended)
{
    const std::vector<uint8_t> bytes(data);
    return NV_HAL::CANFrame(extended ? (id | NV_HAL::CANFrame::FlagEFF) : id, bytes.data(), uint8_t(bytes.size()));
}

}  // namespace rangefinder_test
