/*
 * Runs test code as the main thread of a simulated board, over one static set of drivers shared by
 * every run. Each run starts a fresh simulation whose main thread first has the scheduler start
 * the io and storage threads, then calls the test's body. The storage image, registered callbacks,
 * counters and console text live in statics that a run does not reset, so they carry over into the
 * next one.
 */
#include "tests/core/support/test_board.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/chibios/raw_console.h"
#include "platform/kernel/host/simulation.h"

namespace test_board {

namespace {

RamStorage storage_driver;
Scheduler scheduler_driver;
Util util_driver;
std::string console_text;

// The local static is built on the first call, so global initialisers and later callers get the
// same object whichever comes first. Further calls set the same driver pointers again without
// rebuilding it.
TestHAL &make_hal()
{
    static NV_HAL::HAL::Drivers drivers{};
    drivers.storage = &storage_driver;
    drivers.scheduler = &scheduler_driver;
    drivers.util = &util_driver;
    static TestHAL object(drivers);
    return object;
}

TestHAL &the_hal = make_hal();

void capture_console(const char *fmt, va_list args)
{
    // Text beyond 255 characters in one call is cut off.
    char text[256];
    vsnprintf(text, sizeof(text), fmt, args);
    console_text += text;
}

struct ConsoleHook {
    ConsoleHook() { vprintf_console_hook = capture_console; }
} console_hook;

}  // namespace

void RamStorage::read_block(void *dst, uint16_t loc, size_t n)
{
    // Checking n first keeps the subtraction from wrapping; a block that does not fit leaves dst
    // untouched.
    if (n <= sizeof(image) && loc <= sizeof(image) - n) {
        memcpy(dst, image + loc, n);
    }
}

void RamStorage::write_block(uint16_t loc, const void *src, size_t n)
{
    if (n <= sizeof(image) && loc <= sizeof(image) - n) {
        memcpy(image + loc, src, n);
        writes++;
    }
}

void Scheduler::init()
{
    kernel::create_thread_from_heap(nullptr, 4096, "io", 58, io_thread, this);
    kernel::create_thread_from_heap(nullptr, 4096, "storage", 59, storage_thread, this);
}

void Scheduler::io_thread(void *arg)
{
    Scheduler *s = static_cast<Scheduler *>(arg);
    for (;;) {
        kernel::sleep(1000);
        // The pause is tested before each callback, so a callback that sets it also stops the rest
        // of its round.
        for (uint8_t i = 0; i < s->io_count && !s->io_paused; i++) {
            s->io_procs[i]();
        }
    }
}

bool Scheduler::thread_create(Functor proc, const char *name, uint32_t stack_size, priority_base, int8_t)
{
    constexpr size_t HOST_STACK_EXTRA = 16384;
    constexpr kernel::Priority THREAD_PRIORITY = 57;
    // The thread outlives this call's parameter, so it gets a heap copy: the trampoline deletes it
    // once the callback returns, or this function does when no thread was created.
    Functor *copy = new Functor(proc);
    if (kernel::create_thread_from_heap(nullptr, stack_size + HOST_STACK_EXTRA, name, THREAD_PRIORITY,
                                        thread_trampoline, copy) == nullptr) {
        delete copy;
        return false;
    }
    return true;
}

void Scheduler::thread_trampoline(void *arg)
{
    Functor *proc = static_cast<Functor *>(arg);
    (*proc)();
    delete proc;
}

void Scheduler::storage_thread(void *)
{
    for (;;) {
        kernel::sleep(1000);
        hal.storage->_timer_tick();
    }
}

void Scheduler::delay(uint16_t ms)
{
    for (uint16_t i = 0; i < ms; i++) {
        kernel::sleep(1000);
    }
}

void Scheduler::delay_microseconds(uint16_t us)
{
    kernel::sleep(us);
}

void Scheduler::expect_delay_ms(uint32_t ms)
{
    // Zero ends an expected delay, so an ExpectDelay guard with a nonzero time counts once, not
    // twice.
    if (ms != 0) {
        expected_delays++;
    }
}

void Scheduler::register_timer_process(Functor) {}

void Scheduler::register_io_process(Functor proc)
{
    // Registering the same callback again is a no-op, and a ninth distinct one is dropped.
    for (uint8_t i = 0; i < io_count; i++) {
        if (io_procs[i] == proc) {
            return;
        }
    }
    if (io_count < 8) {
        io_procs[io_count++] = proc;
    }
}

void Scheduler::reboot(bool)
{
    abort();
}

bool Scheduler::in_main_thread() const
{
    return main_thread != nullptr && kernel::self() == main_thread;
}

RamStorage &ram_storage() { return storage_driver; }
Scheduler &scheduler() { return scheduler_driver; }
Util &util() { return util_driver; }
TestHAL &hal_object() { return the_hal; }
std::string &console() { return console_text; }

bool run(const std::function<void()> &body, uint64_t max_us)
{
    struct Context {
        const std::function<void()> *body;
        bool done;
    } context{&body, false};
    // Declared after the context, so it is destroyed first and its threads never outlast what they
    // point to.
    kernel::host::Simulation simulation;
    simulation.start(
        [](void *arg) {
            Context *c = static_cast<Context *>(arg);
            scheduler_driver.main_thread = kernel::self();
            scheduler_driver.init();
            (*c->body)();
            c->done = true;
            scheduler_driver.main_thread = nullptr;
        },
        &context, "main", 180);
    return simulation.run_until([&context] { return context.done; }, max_us);
}

}  // namespace test_board

const NV_HAL::HAL &hal = test_board::make_hal();

NV_HAL::HAL &NV_HAL::get_HAL_mutable()
{
    return test_board::make_hal();
}

// The board's guard of a long main-thread operation, over the test board's scheduler.
ExpectDelay::ExpectDelay(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}

ExpectDelay::~ExpectDelay()
{
    hal.scheduler->expect_delay_ms(0);
}
