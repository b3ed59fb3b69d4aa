#pragma once

#include <cstdint>

#include "board/hal/functor.h"

namespace NV_HAL {

// The board's time and thread service: sleeps, the main loop's priority boost, the
// 1 kHz timer and IO callback lists, thread creation by priority class, the
// announcement of long main-thread operations, and reboot.
class Scheduler {
public:
    // Priority classes of thread_create.
    enum priority_base : uint8_t {
        PRIORITY_BOOST = 0,
        PRIORITY_MAIN = 1,
        PRIORITY_SPI = 2,
        PRIORITY_I2C = 3,
        PRIORITY_CAN = 4,
        PRIORITY_TIMER = 5,
        PRIORITY_RCOUT = 6,
        PRIORITY_LED = 7,
        PRIORITY_RCIN = 8,
        PRIORITY_IO = 9,
        PRIORITY_UART = 10,
        PRIORITY_STORAGE = 11,
        PRIORITY_BACKGROUND = 12,
        PRIORITY_AUX = 13,
    };

    using DelayCallback = void (*)();
    using TimerFailsafe = void (*)();

    virtual void init() = 0;
    // Returns when `ms` have passed; on the main thread a wait of at least the delay
    // callback's minimum calls the callback after every millisecond.
    virtual void delay(uint16_t ms) = 0;
    virtual void delay_microseconds(uint16_t us) = 0;
    // As delay_microseconds; on the main thread it also raises the thread's priority for
    // the rest of the loop pass, until boost_end.
    virtual void delay_microseconds_boost(uint16_t us) { delay_microseconds(us); }
    // Announces a main-thread operation of up to `ms` (0 ends one announcement).
    virtual void expect_delay_ms(uint32_t) {}
    virtual bool in_expected_delay() const { return false; }
    virtual void boost_end() {}

    // Stores the callback (a later call replaces it).
    virtual void register_delay_callback(DelayCallback cb, uint16_t min_ms)
    {
        delay_cb = cb;
        min_delay_cb_ms = min_ms;
    }
    virtual bool in_delay_callback() const { return in_delay_cb; }

    virtual void register_timer_process(Functor proc) = 0;
    virtual void register_io_process(Functor proc) = 0;
    virtual void register_timer_failsafe(TimerFailsafe fn, uint32_t period_us) = 0;

    virtual void set_system_initialized() = 0;
    virtual bool is_system_initialized() = 0;

    [[noreturn]] virtual void reboot(bool hold_in_bootloader) = 0;
    virtual void stop_clock(uint64_t) {}
    virtual bool in_main_thread() const = 0;

    virtual void *disable_interrupts_save() { return nullptr; }
    virtual void restore_interrupts(void *) {}

    // Calls the delay callback unless it is already running.
    virtual void call_delay_cb()
    {
        if (delay_cb == nullptr || in_delay_cb) {
            return;
        }
        in_delay_cb = true;
        delay_cb();
        in_delay_cb = false;
    }

    // A new thread running `proc` with `stack_size` bytes of stack at the priority of
    // class `base` plus `priority_offset`. False when it cannot be created.
    virtual bool thread_create(Functor proc, const char *name, uint32_t stack_size, priority_base base,
                               int8_t priority_offset) = 0;

protected:
    ~Scheduler() = default;

    DelayCallback delay_cb = nullptr;
    uint16_t min_delay_cb_ms = 0;
    bool in_delay_cb = false;
};

}  // namespace NV_HAL

// Announces a long main-thread operation for the length of a scope: the monitor does
// not treat it as a stalled loop and the timer thread keeps the watchdog patted. The
// board implements it on its scheduler.
class ExpectDelay {
public:
    explicit ExpectDelay(uint32_t ms);
    ~ExpectDelay();
    ExpectDelay(const ExpectDelay &) = delete;
    ExpectDelay &operator=(const ExpectDelay &) = delete;
};

#define EXPECT_DELAY_MS(ms) ExpectDelay NV_EXPECT_DELAY_JOIN(_expect_delay_, __COUNTER__)(ms)
#define NV_EXPECT_DELAY_JOIN_(a, b) a##b
#define NV_EXPECT_DELAY_JOIN(a, b) NV_EXPECT_DELAY_JOIN_(a, b)
