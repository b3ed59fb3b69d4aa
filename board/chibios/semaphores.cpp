/*
 * Implements the board's locks on the kernel's mutex and counting semaphore. Timed waits are built
 * from short kernel calls measured against the 64-bit microsecond clock, because one kernel wait
 * cannot cover long timeouts. A timeout of 0 means opposite things: Semaphore::take() blocks for
 * good, while BinarySemaphore::wait() only tests.
 */
#include "board/chibios/semaphores.h"

#include "board/hal/system.h"

namespace {

// The poll period of a timed take.
constexpr kernel::Interval TAKE_POLL_US = 200;
// Longest single kernel wait of a timed binary-semaphore wait.
constexpr uint32_t WAIT_PIECE_US = 60000;

}  // namespace

namespace ChibiOS {

bool Semaphore::take(uint32_t timeout_ms)
{
    if (timeout_ms == 0) {
        mtx.lock();
        return true;
    }
    if (mtx.try_lock()) {
        return true;
    }
    const uint64_t start = NV_HAL::micros64();
    const uint64_t limit = uint64_t(timeout_ms) * 1000;
    // The lock is tried after each sleep before the time is checked, so a release during the last
    // sleep still counts.
    do {
        kernel::sleep(TAKE_POLL_US);
        if (mtx.try_lock()) {
            return true;
        }
    } while (NV_HAL::micros64() - start < limit);
    return false;
}

bool Semaphore::take_nonblocking()
{
    return mtx.try_lock();
}

bool Semaphore::take_blocking()
{
    return take(0);
}

bool Semaphore::give()
{
    mtx.unlock();
    return true;
}

bool Semaphore::check_owner() const
{
    return mtx.owned_by_me();
}

BinarySemaphore::BinarySemaphore(bool initially_signalled) : sem(initially_signalled ? 1 : 0) {}

bool BinarySemaphore::wait(uint32_t timeout_us)
{
    if (timeout_us == 0) {
        return sem.wait(kernel::kImmediate);
    }
    const uint64_t deadline = NV_HAL::micros64() + timeout_us;
    for (uint64_t now = NV_HAL::micros64(); now < deadline; now = NV_HAL::micros64()) {
        const uint64_t left = deadline - now;
        // A wait of 100000 us is made of 60000 and then about 40000.
        if (sem.wait(kernel::Interval(left < WAIT_PIECE_US ? left : WAIT_PIECE_US))) {
            return true;
        }
    }
    return false;
}

bool BinarySemaphore::wait_blocking()
{
    return sem.wait(kernel::kForever);
}

bool BinarySemaphore::wait_nonblocking()
{
    return wait(0);
}

void BinarySemaphore::signal()
{
    // Releasing the lock lets a woken higher-priority thread run at once.
    kernel::SysLock lock;
    // Signals do not add up: a second one before the wait finds the count at 1 and is dropped.
    if (sem.count() <= 0) {
        sem.signal_from_isr();
    }
}

void BinarySemaphore::signal_ISR()
{
    kernel::SysLock lock;
    if (sem.count() <= 0) {
        sem.signal_from_isr();
    }
}

}  // namespace ChibiOS
