#pragma once

#include <cstdint>

namespace NV_HAL {

// A recursive mutex with a timed take: guards data shared between threads. The owner may
// take it again and must give it as often as it took it.
class Semaphore {
public:
    // 0 waits for ever (true); otherwise true when obtained within `timeout_ms`.
    virtual bool take(uint32_t timeout_ms) = 0;
    virtual bool take_nonblocking() = 0;
    virtual bool take_blocking() = 0;
    virtual bool give() = 0;
    virtual ~Semaphore() = default;
};

// A signal that one thread or interrupt gives and another waits for. It holds at most one
// pending signal.
class BinarySemaphore {
public:
    // 0 takes a pending signal without waiting; otherwise waits up to `timeout_us`.
    virtual bool wait(uint32_t timeout_us) = 0;
    virtual bool wait_blocking() = 0;
    virtual bool wait_nonblocking() = 0;
    virtual void signal() = 0;
    // The only operation allowed in interrupt handlers.
    virtual void signal_ISR() = 0;
    virtual ~BinarySemaphore() = default;
};

}  // namespace NV_HAL

// Takes a semaphore for the length of a scope. On the main thread the source line it waits
// at is left in the persistent record while it waits, so that a deadlock can be reported.
class WithSemaphore {
public:
    WithSemaphore(NV_HAL::Semaphore &semaphore, uint16_t line);
    WithSemaphore(NV_HAL::Semaphore *semaphore, uint16_t line) : WithSemaphore(*semaphore, line) {}
    ~WithSemaphore();
    WithSemaphore(const WithSemaphore &) = delete;
    WithSemaphore &operator=(const WithSemaphore &) = delete;

private:
    NV_HAL::Semaphore *semaphore;
};

#define NV_JOIN_(a, b) a##b
#define NV_JOIN(a, b) NV_JOIN_(a, b)
// Holds `sem` (a semaphore or a pointer to one) until the end of the enclosing scope.
#define WITH_SEMAPHORE(sem) WithSemaphore NV_JOIN(_with_semaphore_, __COUNTER__)(sem, __LINE__)
