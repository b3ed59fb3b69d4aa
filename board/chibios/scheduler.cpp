/*
 * Runs the board's threads on the real-time kernel and watches over the main loop. init() starts
 * six fixed threads that poll a start flag before they work: the monitor waits for
 * system_initialized, the others for hal_initialized. watchdog_pat() notes the time of each pat,
 * and the monitor compares it with the clock to find a stalled loop and, if need be, take away the
 * mutex the main thread waits for. A long operation announced with expect_delay_ms() holds this
 * back, and the timer thread then pats the watchdog in the main thread's place.
 */
#include "board/chibios/scheduler.h"

#include "board/chibios/util.h"

#include <cstring>

#include "board/chibios/analog_in.h"
#include "board/chibios/board_options.h"
#include "board/chibios/hal_chibios_class.h"
#include "board/chibios/monitor_reports.h"
#include "board/chibios/raw_console.h"
#include "board/chibios/rc_input.h"
#include "board/chibios/rc_output.h"
#include "board/common/boot_command.h"
#include "board/common/flash.h"
#include "board/common/memory.h"
#include "board/common/watchdog.h"
#include "board/hal/buffer_printer.h"
#include "board/hal/gpio.h"
#include "board/hal/hal.h"
#include "board/hal/rc_output.h"
#include "board/hal/storage.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/internal_error/internal_error.h"
#include "platform/mcu/system_control.h"

namespace ChibiOS {

namespace {

// Sets the pace of monitor_pass(), so the 1.1 s between WDOG records and the lag of the loop delay
// checks change with it.
constexpr uint32_t MONITOR_PERIOD_US = 100000;
// How often the threads look for the end of the board's start-up.
constexpr uint32_t START_POLL_US = 1000;
constexpr uint32_t RCIN_START_POLL_US = 20000;
constexpr uint32_t STORAGE_START_POLL_US = 10000;
constexpr uint32_t STACK_CHECK_PERIOD_MS = 1000;
constexpr size_t STACK_MIN_FREE = 64;
// Stands where check_stacks() otherwise reports a thread's priority. calculate_thread_priority()
// stops at 255, so this value cannot be taken for one of its threads.
constexpr uint16_t STACK_LINE_EXCEPTION = 0xFFFF;
// Passes between two WDOG records (1.1 s).
constexpr uint8_t WATCHDOG_LOG_PASSES = 11;
constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint16_t MIN_DELAY_US = 10;
constexpr uint16_t MAX_DELAY_US = 65534;
// Extra bytes of a created thread's working area beyond the stack asked for.
constexpr uint32_t THREAD_WORKING_AREA_EXTRA = 503;

// The fixed threads run on static memory, so starting them takes nothing from the heap.
alignas(8) uint8_t monitor_wa[Scheduler::MONITOR_THREAD.working_area];
alignas(8) uint8_t timer_wa[Scheduler::TIMER_THREAD.working_area];
alignas(8) uint8_t rcout_wa[Scheduler::RCOUT_THREAD.working_area];
alignas(8) uint8_t rcin_wa[Scheduler::RCIN_THREAD.working_area];
alignas(8) uint8_t io_wa[Scheduler::IO_THREAD.working_area];
alignas(8) uint8_t storage_wa[Scheduler::STORAGE_THREAD.working_area];

struct PriorityRow {
    NV_HAL::Scheduler::priority_base base;
    kernel::Priority priority;
};

// The numbers matter relative to each other: the timer, SPI and RC output classes at 181 preempt
// the main thread at 180 but not a boosted one at 182. IO, storage, UART and LED work lies far
// below and runs when the main thread sleeps.
constexpr PriorityRow priority_map[] = {
    {NV_HAL::Scheduler::PRIORITY_BOOST, 182},   {NV_HAL::Scheduler::PRIORITY_MAIN, 180},
    {NV_HAL::Scheduler::PRIORITY_SPI, 181},     {NV_HAL::Scheduler::PRIORITY_I2C, 176},
    {NV_HAL::Scheduler::PRIORITY_CAN, 178},     {NV_HAL::Scheduler::PRIORITY_TIMER, 181},
    {NV_HAL::Scheduler::PRIORITY_RCOUT, 181},   {NV_HAL::Scheduler::PRIORITY_LED, 60},
    {NV_HAL::Scheduler::PRIORITY_RCIN, 177},    {NV_HAL::Scheduler::PRIORITY_IO, 58},
    {NV_HAL::Scheduler::PRIORITY_UART, 60},     {NV_HAL::Scheduler::PRIORITY_STORAGE, 59},
    {NV_HAL::Scheduler::PRIORITY_BACKGROUND, 2}, {NV_HAL::Scheduler::PRIORITY_AUX, 60},
};
constexpr kernel::Priority UNKNOWN_CLASS_PRIORITY = 58;

PersistentData &live_record()
{
    return hal.util->persistent_data;
}

// Kernel waits are 16-bit: longer sleeps are made of several.
void sleep_long(uint32_t us)
{
    while (us > 0) {
        // The monitor's 100000 us does not fit in 16 bits, so it takes at least two sleeps.
        const kernel::Interval piece = us > kernel::kLongestWait ? kernel::kLongestWait : kernel::Interval(us);
        kernel::sleep(piece);
        us -= piece;
    }
}

Scheduler &self_of(void *arg)
{
    return *static_cast<Scheduler *>(arg);
}

kernel::Thread *start_fixed(const Scheduler::FixedThread &t, uint8_t *wa, kernel::ThreadFunction fn,
                            Scheduler *scheduler)
{
    return kernel::create_thread(wa, t.working_area, t.name, t.priority, fn, scheduler);
}

constexpr uint32_t SDCARD_REMOUNT_PERIOD_MS = 3000;
SdcardRemountHook sdcard_remount_hook;
uint32_t last_sdcard_remount_ms;
RebootShutdownHook reboot_shutdown_hook;

}  // namespace

void set_sdcard_remount_hook(SdcardRemountHook hook)
{
    sdcard_remount_hook = hook;
}

void set_reboot_shutdown_hook(RebootShutdownHook hook)
{
    reboot_shutdown_hook = hook;
}

void Scheduler::init()
{
    // Installed before the first thread exists, so it is in place when they start to run.
    kernel::set_stack_overflow_hook(NV_stack_overflow);
    monitor_thread_ctx = start_fixed(MONITOR_THREAD, monitor_wa, monitor_thread, this);
    timer_thread_ctx = start_fixed(TIMER_THREAD, timer_wa, timer_thread, this);
    rcout_thread_ctx = start_fixed(RCOUT_THREAD, rcout_wa, rcout_thread, this);
    rcin_thread_ctx = start_fixed(RCIN_THREAD, rcin_wa, rcin_thread, this);
    io_thread_ctx = start_fixed(IO_THREAD, io_wa, io_thread, this);
    storage_thread_ctx = start_fixed(STORAGE_THREAD, storage_wa, storage_thread, this);
}

// Sleeps in 1 ms steps so that the main thread can run the delay callback between them. The
// elapsed time is read again on each pass, so time spent in the callback counts towards the delay,
// and a slow callback can make it overrun.
void Scheduler::delay(uint16_t ms)
{
    if (ms == 0) {
        return;
    }
    const uint64_t start = NV_HAL::micros64();
    const uint64_t length = uint64_t(ms) * 1000;
    while (NV_HAL::micros64() - start < length) {
        delay_microseconds(1000);
        if (ms >= min_delay_cb_ms && in_main_thread()) {
            call_delay_cb();
        }
    }
}

void Scheduler::delay_microseconds(uint16_t us)
{
    if (us == 0) {
        return;
    }
    // A request of 3 us sleeps 10 us, and 65535 becomes 65534. Only 0, handled above, returns
    // without sleeping.
    kernel::sleep(us < MIN_DELAY_US ? MIN_DELAY_US : (us > MAX_DELAY_US ? MAX_DELAY_US : us));
}

// The main thread keeps the raised priority after this returns, until boost_end(), so it wakes
// ahead of the threads at 181 and goes on ahead of them. Other threads just get the plain delay.
void Scheduler::delay_microseconds_boost(uint16_t us)
{
    if (in_main_thread() && !priority_boosted) {
        hal_chibios_set_priority(MAIN_BOOST_PRIORITY);
        priority_boosted = true;
        called_boost = true;
    }
    delay_microseconds(us);
}

void Scheduler::boost_end()
{
    if (in_main_thread() && priority_boosted) {
        priority_boosted = false;
        hal_chibios_set_priority(MAIN_PRIORITY);
    }
}

bool Scheduler::check_called_boost()
{
    const bool called = called_boost;
    called_boost = false;
    return called;
}

// Called in pairs by the main thread: a nonzero ms announces a long operation, and 0 ends the
// latest one. Calls from other threads are ignored, as the watchdog time being guarded is the main
// thread's.
void Scheduler::expect_delay_ms(uint32_t ms)
{
    if (!in_main_thread()) {
        return;
    }
    WITH_SEMAPHORE(expect_delay_sem);
    // Both the start and the end of an announcement pat, so the work that follows begins with a
    // fresh watchdog period.
    watchdog_pat();
    if (ms == 0) {
        // Only the outermost end clears the announcement; an inner one leaves the outer operation
        // covered.
        if (expect_delay_nesting > 0) {
            expect_delay_nesting--;
            if (expect_delay_nesting == 0) {
                expect_delay_start = 0;
            }
        } else {
            expect_delay_start = 0;
        }
        return;
    }
    const uint32_t now = NV_HAL::millis();
    if (expect_delay_start != 0) {
        // A nested announcement must not shorten the outer one. With 5000 ms announced at 1000 and
        // 1000 ms more at 2000, 4000 ms remain, so the new window starts at 2000 with length 4000
        // and still ends at 6000. The 64-bit sum keeps an already expired window negative instead
        // of wrapping.
        const int64_t remaining = int64_t(expect_delay_start) + expect_delay_length - now;
        if (remaining > 0 && uint64_t(remaining) > ms) {
            ms = uint32_t(remaining);
        }
    }
    // A start of 0 means no announcement: one made in the first millisecond starts at 1.
    expect_delay_start = now != 0 ? now : 1;
    expect_delay_length = ms;
    expect_delay_nesting++;
    // At 182 a busy main thread would shut out the timer thread at 181, which does the patting
    // during the announced time.
    boost_end();
}

bool Scheduler::in_expected_delay() const
{
    // Until start-up ends each moment counts as expected delay, so setup steps may be slow without
    // being announced.
    if (!system_initialized) {
        return true;
    }
    const uint32_t now = NV_HAL::millis();
    // Unsigned subtraction gives the right age even when the millisecond counter wraps between the
    // two times.
    if (expect_delay_start != 0 && now - expect_delay_start <= expect_delay_length) {
        return true;
    }
    // A flash sector erase stalls the processor for a long while.
    return stm32_flash_recent_erase();
}

// Adds a callback once; registering an equal functor again has no effect. When the list already
// holds MAX_PROCS entries the new one is dropped, and the console text is the only sign of it.
void Scheduler::register_proc(ProcList &list, kernel::Semaphore &lock, Functor proc, const char *full_text)
{
    lock.wait(kernel::kForever);
    bool listed = false;
    for (uint8_t i = 0; i < list.count; i++) {
        listed = listed || list.procs[i] == proc;
    }
    if (!listed) {
        if (list.count < MAX_PROCS) {
            list.procs[list.count++] = proc;
        } else {
            console_printf("%s", full_text);
        }
    }
    lock.signal();
}

void Scheduler::register_timer_process(Functor proc)
{
    register_proc(timer_procs, timer_list_lock, proc, "Out of timer processes\n");
}

void Scheduler::register_io_process(Functor proc)
{
    register_proc(io_procs, io_list_lock, proc, "Out of IO processes\n");
}

// The period is ignored: the function runs on each timer pass, after the registered callbacks.
void Scheduler::register_timer_failsafe(TimerFailsafe fn, uint32_t)
{
    timer_failsafe = fn;
}

// Entries are never removed, so they are called without the lock: a concurrent append
// only adds an entry after the count taken here.
void Scheduler::run_procs(ProcList &list, kernel::Semaphore &lock)
{
    lock.wait(kernel::kForever);
    const uint8_t count = list.count;
    lock.signal();
    for (uint8_t i = 0; i < count; i++) {
        if (!list.procs[i].empty()) {
            list.procs[i]();
        }
    }
}

void Scheduler::timer_tick()
{
    if (!timer_procs.running) {
        timer_procs.running = true;
        run_procs(timer_procs, timer_list_lock);
        if (timer_failsafe != nullptr) {
            timer_failsafe();
        }
        hal_chibios_analogin()._timer_tick();
        timer_procs.running = false;
    }
    // This pat also refreshes last_watchdog_pat, so the monitor sees no loop delay during an
    // announced operation. Once the window runs out the patting here stops, and a main thread that
    // is still stuck is noticed again.
    if (in_expected_delay()) {
        watchdog_pat();
    }
}

void Scheduler::io_tick()
{
    if (!io_procs.running) {
        io_procs.running = true;
        run_procs(io_procs, io_list_lock);
        io_procs.running = false;
    }
    const uint32_t now = NV_HAL::millis();
    if (sdcard_remount_hook != nullptr && !hal.util->get_soft_armed() &&
        now - last_sdcard_remount_ms > SDCARD_REMOUNT_PERIOD_MS) {
        // Noted before the hook runs, so the 3 s count from the start of an attempt, not from its
        // end.
        last_sdcard_remount_ms = now;
        sdcard_remount_hook();
    }
    if (now - last_stack_check_ms > STACK_CHECK_PERIOD_MS) {
        last_stack_check_ms = now;
        check_stacks();
    }
}

// Looks for stacks that have come close to their end at some time. The error carries the thread's
// base priority as its detail: 177 points to the RC input thread, while 181 may be any of several.
void Scheduler::check_stacks()
{
    if (kernel::stack_untouched(kernel::interrupt_stack()) < STACK_MIN_FREE) {
        NV::internalerror().error(NV_InternalError::error_t::stack_ovrflw, STACK_LINE_EXCEPTION);
    }
    // Keeps the thread registry from changing while the loop follows its links.
    kernel::sys_lock();
    for (kernel::Thread *t = kernel::registry_first(); t != nullptr; t = kernel::registry_next(t)) {
        if (kernel::stack_untouched(kernel::thread_stack(t)) < STACK_MIN_FREE) {
            NV::internalerror().error(NV_InternalError::error_t::stack_ovrflw, kernel::base_priority(t));
        }
    }
    kernel::sys_unlock();
}

// Polls instead of blocking, so whoever sets the flag need not know who waits. A waiter starts up
// to one poll period late.
void Scheduler::wait_for(const volatile bool &flag, uint32_t poll_us)
{
    while (!flag) {
        sleep_long(poll_us);
    }
}

void Scheduler::monitor_thread(void *arg)
{
    Scheduler &s = self_of(arg);
    s.wait_for(s.system_initialized, MONITOR_PERIOD_US);
    // Read once, so a later change of the option has no effect until the next boot.
    s.monitor_saves_record = board_watchdog_option();
    for (;;) {
        sleep_long(MONITOR_PERIOD_US);
        s.monitor_pass();
    }
}

// One look at the main loop, about every 100 ms. A loop that stops patting is logged by the first
// pass that finds it 200 ms late, and from 500 ms on each pass also raises the internal error and
// tries to free the main thread.
void Scheduler::monitor_pass()
{
    PersistentData &record = live_record();
    if (monitor_saves_record) {
        hal_chibios_util().save_persistent_data();
    }
    const uint32_t loop_delay = NV_HAL::millis() - last_watchdog_pat;
    MonitorReports *reports = monitor_reports();
    if (loop_delay >= LOOP_DELAY_LOG_MS && reports != nullptr) {
        reports->log_main_loop_delay(loop_delay, record);
    }
    if (loop_delay >= LOOP_DELAY_STUCK_MS && !in_expected_delay()) {
        NV::internalerror().error(NV_InternalError::error_t::main_loop_stk, record.waiting_sem_line);
        try_force_mutex();
    }
    // The first pass compares 0, so the eleventh is the one that sees 10 and logs. After a boot
    // without a watchdog reset nothing is logged, and the 8-bit counter simply wraps.
    if (watchdog_log_counter++ == WATCHDOG_LOG_PASSES - 1 && hal.util->was_watchdog_reset()) {
        watchdog_log_counter = 0;
        if (reports != nullptr) {
            reports->log_watchdog_record(hal.util->last_persistent_data);
        }
    }
    hal.gpio->timer_tick();
}

// Breaks a deadlock of the main thread: the mutex it waits for is taken from its owner
// and handed to the main thread. The old owner is not told; its later give is ignored
// by the kernel (and counted on the mutex).
void Scheduler::try_force_mutex()
{
    // The main thread's wait, the mutex's owner and the release must belong to one moment; without
    // the lock the owner could give the mutex in between.
    kernel::sys_lock();
    kernel::Mutex *mutex = kernel::blocked_on(get_main_thread());
    // A main thread that is slow for some other reason, not waiting for an owned mutex, is left
    // alone.
    if (mutex == nullptr || mutex->owner() == nullptr) {
        kernel::sys_unlock();
        return;
    }
    // The name is copied before the release, after which the mutex no longer leads to the old
    // owner. The spare zeroed byte ends the string even when strncpy fills the whole length.
    char owner_name[kernel::kThreadNameLength + 1] = {};
    strncpy(owner_name, kernel::thread_name(mutex->owner()), kernel::kThreadNameLength);
    // Read before the main thread can run on and change the record.
    const uint16_t line = live_record().waiting_sem_line;
    mutex->force_release();
    kernel::sys_unlock();

    // Reporting waits until the system lock is dropped, to keep the locked stretch short. Without
    // a report sink the mutex has still been released.
    MonitorReports *reports = monitor_reports();
    if (reports == nullptr) {
        return;
    }
    reports->log_deadlock(line, owner_name, mutex);
    char text[64];
    NV_HAL::snprintf(text, sizeof(text), "CRITICAL Deadlock %u %s %p", unsigned(line), owner_name,
                     static_cast<void *>(mutex));
    reports->send_text(SEVERITY_CRITICAL, text);
}

void Scheduler::timer_thread(void *arg)
{
    Scheduler &s = self_of(arg);
    s.wait_for(s.hal_initialized, START_POLL_US);
    for (;;) {
        // The sleep comes on top of the time the tick takes, so the rate is a little under 1 kHz.
        s.delay_microseconds(1000);
        s.timer_tick();
    }
}

// The output driver's thread: DShot frames and the outputs' periodic work.
void Scheduler::rcout_thread(void *arg)
{
    Scheduler &s = self_of(arg);
    s.wait_for(s.hal_initialized, START_POLL_US);
    hal_chibios_rcout().rcout_thread();
}

void Scheduler::rcin_thread(void *arg)
{
    Scheduler &s = self_of(arg);
    s.wait_for(s.hal_initialized, RCIN_START_POLL_US);
    for (;;) {
        s.delay_microseconds(1000);
        hal_chibios_rcin()._timer_tick();
    }
}

void Scheduler::io_thread(void *arg)
{
    Scheduler &s = self_of(arg);
    s.wait_for(s.hal_initialized, START_POLL_US);
    for (;;) {
        s.delay_microseconds(1000);
        s.io_tick();
    }
}

// A separate thread keeps slow storage work from delaying the IO callbacks; at 59 it also goes
// ahead of the io thread at 58.
void Scheduler::storage_thread(void *arg)
{
    Scheduler &s = self_of(arg);
    s.wait_for(s.hal_initialized, STORAGE_START_POLL_US);
    for (;;) {
        s.delay_microseconds(1000);
        hal.storage->_timer_tick();
    }
}

// Releases the monitor and ends the blanket expected delay of start-up, so from here on the main
// loop must pat the watchdog itself or announce its long operations.
void Scheduler::set_system_initialized()
{
    if (system_initialized) {
        NV_HAL::panic("PANIC: scheduler::set_system_initialized calledmore than once");
    }
    system_initialized = true;
}

void prepare_for_reset()
{
    // The outputs are made safe first, so they are not left active while the hook takes its time.
    hal.rcout->force_safety_on();
    if (reboot_shutdown_hook != nullptr) {
        reboot_shutdown_hook();
    }
}

// The boot command has to be stored before the reset, as it tells the bootloader whether to stay
// or to start the application.
void Scheduler::reboot(bool hold_in_bootloader)
{
    prepare_for_reset();
    set_fast_reboot(hold_in_bootloader ? BOOT_COMMAND_HOLD_IN_BOOTLOADER : BOOT_COMMAND_START_APPLICATION);
    mcu::system_reset();
}

bool Scheduler::in_main_thread() const
{
    return kernel::self() == get_main_thread();
}

// The pointer only carries the lock state as a number and must go back unchanged to
// restore_interrupts(); it points to nothing.
void *Scheduler::disable_interrupts_save()
{
    return reinterpret_cast<void *>(uintptr_t(kernel::sys_lock_save()));
}

void Scheduler::restore_interrupts(void *state)
{
    kernel::sys_lock_restore(kernel::LockState(reinterpret_cast<uintptr_t>(state)));
}

kernel::Priority Scheduler::calculate_thread_priority(priority_base base, int8_t priority_offset)
{
    for (const PriorityRow &row : priority_map) {
        if (row.base == base) {
            // Computed as int so that the offset cannot wrap. BACKGROUND at 2 with offset -5 stays
            // at 2, and BOOST at 182 with offset 127 gives 309, cut to 255.
            const int priority = int(row.priority) + priority_offset;
            return kernel::Priority(priority < 2 ? 2 : (priority > 255 ? 255 : priority));
        }
    }
    return UNKNOWN_CLASS_PRIORITY;
}

void Scheduler::thread_trampoline(void *arg)
{
    Functor *copy = static_cast<Functor *>(arg);
    (*copy)();
    // The functor copy belongs to the thread and is freed once its function returns.
    board_free(copy);
}

// The new thread may start after the caller's functor is gone, so it gets a heap copy. If either
// allocation fails the result is false and the copy is not kept.
bool Scheduler::thread_create(Functor proc, const char *name, uint32_t stack_size, priority_base base,
                              int8_t priority_offset)
{
    Functor *copy = static_cast<Functor *>(board_malloc(sizeof(Functor)));
    if (copy == nullptr) {
        return false;
    }
    *copy = proc;
    // Adds 496 bytes and rounds up to a multiple of 8: a stack of 1024 gives 1527, masked to 1520,
    // and 1001 gives 1504.
    const size_t working_area = (size_t(stack_size) + THREAD_WORKING_AREA_EXTRA) & ~size_t(7);
    if (thread_create_alloc(working_area, name, calculate_thread_priority(base, priority_offset),
                            thread_trampoline, copy) == nullptr) {
        board_free(copy);
        return false;
    }
    return true;
}

void Scheduler::watchdog_pat()
{
    stm32_watchdog_pat();
    last_watchdog_pat = NV_HAL::millis();
}

}  // namespace ChibiOS

// Announces a long operation for the lifetime of the object. The destructor ends it on each way
// out of the scope, and nested objects are counted by the scheduler.
ExpectDelay::ExpectDelay(uint32_t ms)
{
    hal.scheduler->expect_delay_ms(ms);
}

ExpectDelay::~ExpectDelay()
{
    hal.scheduler->expect_delay_ms(0);
}
