// A minimal board for the core libraries' tests: `hal` with a storage image in RAM, a
// scheduler on the host kernel with the io and storage threads (each every 1 ms), the
// armed state, and the console captured as text.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/storage.h"
#include "board/hal/util.h"
#include "platform/kernel/kernel.h"

namespace test_board {

class RamStorage : public NV_HAL::Storage {
public:
    void init() override {}
    void read_block(void *dst, uint16_t loc, size_t n) override;
    void write_block(uint16_t loc, const void *src, size_t n) override;

    uint8_t image[NV_HAL::HAL_STORAGE_SIZE] = {};
    uint32_t writes = 0;
};

class Scheduler : public NV_HAL::Scheduler {
public:
    void init() override;
    void delay(uint16_t ms) override;
    void delay_microseconds(uint16_t us) override;
    void expect_delay_ms(uint32_t ms) override;
    void register_timer_process(Functor proc) override;
    void register_io_process(Functor proc) override;
    void register_timer_failsafe(TimerFailsafe, uint32_t) override {}
    void set_system_initialized() override { initialized = true; }
    bool is_system_initialized() override { return initialized; }
    [[noreturn]] void reboot(bool) override;
    bool in_main_thread() const override;
    // A kernel thread at one priority below the io thread's, with room for the host's
    // larger frames.
    bool thread_create(Functor proc, const char *name, uint32_t stack_size, priority_base, int8_t) override;

    kernel::Thread *main_thread = nullptr;
    bool initialized = false;
    uint32_t expected_delays = 0;
    // The io thread's callbacks stop running while this is set.
    bool io_paused = false;

private:
    static void io_thread(void *arg);
    static void thread_trampoline(void *arg);
    static void storage_thread(void *arg);
    Functor io_procs[8];
    uint8_t io_count = 0;
};

class Util : public NV_HAL::Util {
public:
    bool was_watchdog_reset() const override { return false; }
};

class TestHAL : public NV_HAL::HAL {
public:
    explicit TestHAL(const Drivers &d) : NV_HAL::HAL(d) {}
    void run(int, char *const[], Callbacks *) const override {}
};

RamStorage &ram_storage();
Scheduler &scheduler();
Util &util();
// The HAL object behind `hal`, for swapping drivers in.
TestHAL &hal_object();

// The test board's drivers with serial ports 0 to count - 1 taken from `ports` (none when
// null): the HAL object is rebuilt around them.
template <typename Port>
void install_serial_ports(Port *ports, uint8_t count)
{
    NV_HAL::HAL::Drivers drivers{};
    for (uint8_t i = 0; ports != nullptr && i < count && i < NV_HAL::HAL::num_serial; i++) {
        drivers.serial[i] = &ports[i];
    }
    drivers.storage = &ram_storage();
    drivers.scheduler = &scheduler();
    drivers.util = &util();
    hal_object() = TestHAL(drivers);
}

// Everything printed on the console since the last clear.
std::string &console();

// Runs `body` as the main thread of a freshly started simulated board (with its io and
// storage threads) until it returns; false when it did not return within `max_us` of
// simulated time.
bool run(const std::function<void()> &body, uint64_t max_us = 3600ULL * 1000000ULL);

}  // namespace test_board
