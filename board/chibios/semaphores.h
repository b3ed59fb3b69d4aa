#pragma once

#include <cstdint>

#include "board/hal/semaphores.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

// A recursive mutex with priority inheritance: a low-priority owner runs at its best
// waiter's priority until it gives. It can be a member of any object.
class Semaphore : public NV_HAL::Semaphore {
public:
    Semaphore() = default;

    // A timed take polls every 200 us rather than waiting in the kernel, so it succeeds
    // within 200 us of the release (plus scheduling).
    bool take(uint32_t timeout_ms) override;
    bool take_nonblocking() override;
    bool take_blocking() override;
    bool give() override;

    // True when the calling thread owns the mutex.
    bool check_owner() const;

    // The kernel mutex, for the deadlock recovery that inspects and force-releases it.
    kernel::Mutex &mutex() { return mtx; }

private:
    kernel::Mutex mtx;
};

// A binary signal on a kernel counting semaphore whose count never passes 1.
class BinarySemaphore : public NV_HAL::BinarySemaphore {
public:
    explicit BinarySemaphore(bool initially_signalled = false);

    bool wait(uint32_t timeout_us) override;
    bool wait_blocking() override;
    bool wait_nonblocking() override;
    void signal() override;
    void signal_ISR() override;

private:
    kernel::Semaphore sem;
};

}  // namespace ChibiOS

// The board's lock types, for objects that hold one.
using HAL_Semaphore = ChibiOS::Semaphore;
using HAL_BinarySemaphore = ChibiOS::BinarySemaphore;
