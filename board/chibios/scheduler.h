#pragma once

#include <cstddef>
#include <cstdint>

#include "board/chibios/semaphores.h"
#include "board/hal/scheduler.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

// Retries mounting the SD card; the card glue installs it, and the io thread calls it
// every 3 s while the vehicle is disarmed.
using SdcardRemountHook = bool (*)();
void set_sdcard_remount_hook(SdcardRemountHook hook);

// Stops logging and unmounts the file system before a reboot, so the log and the card
// are left closed; the vehicle installs it once both exist.
using RebootShutdownHook = void (*)();
void set_reboot_shutdown_hook(RebootShutdownHook hook);
// What a reboot does before the reset: the outputs' safety on, then the shutdown hook.
// The host board runs it too when it is told to stop. Thread context.
void prepare_for_reset();

// The scheduler on the real-time kernel, with the board's six fixed threads: the
// monitor (watches the main loop, saves the persistent record, breaks a main-thread
// deadlock), the 1 kHz timer and IO callback threads, and the RC output, RC input and
// storage threads.
class Scheduler : public NV_HAL::Scheduler {
public:
    // Callbacks of each 1 kHz list (timer, IO).
    static constexpr uint8_t MAX_PROCS = 8;

    // Kernel priorities of the main thread.
    static constexpr kernel::Priority MAIN_PRIORITY = 180;
    static constexpr kernel::Priority MAIN_BOOST_PRIORITY = 182;
    static constexpr kernel::Priority SETUP_PRIORITY = 10;

    // The fixed threads: name, working area (including the kernel's thread record),
    // priority.
    struct FixedThread {
        const char *name;
        size_t working_area;
        kernel::Priority priority;
    };
    static constexpr FixedThread MONITOR_THREAD = {"monitor", 1520, 183};
    static constexpr FixedThread TIMER_THREAD = {"timer", 2032, 181};
    static constexpr FixedThread RCOUT_THREAD = {"rcout", 1008, 181};
    static constexpr FixedThread RCIN_THREAD = {"rcin", 1520, 177};
    static constexpr FixedThread IO_THREAD = {"io", 2544, 58};
    static constexpr FixedThread STORAGE_THREAD = {"storage", 1520, 59};

    // Monitor thresholds of a main loop that does not pat the watchdog.
    static constexpr uint32_t LOOP_DELAY_LOG_MS = 200;
    static constexpr uint32_t LOOP_DELAY_STUCK_MS = 500;

    void init() override;
    void delay(uint16_t ms) override;
    void delay_microseconds(uint16_t us) override;
    void delay_microseconds_boost(uint16_t us) override;
    void expect_delay_ms(uint32_t ms) override;
    bool in_expected_delay() const override;
    void boost_end() override;
    void register_timer_process(Functor proc) override;
    void register_io_process(Functor proc) override;
    void register_timer_failsafe(TimerFailsafe fn, uint32_t period_us) override;
    void set_system_initialized() override;
    bool is_system_initialized() override { return system_initialized; }
    [[noreturn]] void reboot(bool hold_in_bootloader) override;
    bool in_main_thread() const override;
    void *disable_interrupts_save() override;
    void restore_interrupts(void *state) override;
    bool thread_create(Functor proc, const char *name, uint32_t stack_size, priority_base base,
                       int8_t priority_offset) override;

    // Releases the board threads from their start-up waits (before the vehicle's setup).
    void hal_initialized_set() { hal_initialized = true; }

    // Reports and clears whether the loop pass called the boosting delay.
    bool check_called_boost();
    // Pats the hardware watchdog and notes the time for the monitor.
    void watchdog_pat();
    uint32_t last_watchdog_pat_ms() const { return last_watchdog_pat; }

    static kernel::Priority calculate_thread_priority(priority_base base, int8_t priority_offset);

private:
    struct ProcList {
        Functor procs[MAX_PROCS];
        uint8_t count;
        bool running;
    };

    void register_proc(ProcList &list, kernel::Semaphore &lock, Functor proc, const char *full_text);
    void run_procs(ProcList &list, kernel::Semaphore &lock);
    void timer_tick();
    void io_tick();
    void monitor_pass();
    void try_force_mutex();
    void check_stacks();
    void wait_for(const volatile bool &flag, uint32_t poll_us);

    static void monitor_thread(void *arg);
    static void timer_thread(void *arg);
    static void rcout_thread(void *arg);
    static void rcin_thread(void *arg);
    static void io_thread(void *arg);
    static void storage_thread(void *arg);
    static void thread_trampoline(void *arg);

    volatile bool system_initialized = false;
    volatile bool hal_initialized = false;
    TimerFailsafe timer_failsafe = nullptr;
    bool called_boost = false;
    bool priority_boosted = false;

    // The announced long operation of the main thread: start (0 = none), length, nesting.
    volatile uint32_t expect_delay_start = 0;
    volatile uint32_t expect_delay_length = 0;
    uint32_t expect_delay_nesting = 0;
    Semaphore expect_delay_sem;

    ProcList timer_procs{};
    ProcList io_procs{};

    volatile uint32_t last_watchdog_pat = 0;

    kernel::Thread *timer_thread_ctx = nullptr;
    kernel::Thread *rcout_thread_ctx = nullptr;
    kernel::Thread *rcin_thread_ctx = nullptr;
    kernel::Thread *io_thread_ctx = nullptr;
    kernel::Thread *storage_thread_ctx = nullptr;
    kernel::Thread *monitor_thread_ctx = nullptr;

    kernel::Semaphore timer_list_lock{1};
    kernel::Semaphore io_list_lock{1};

    // Monitor state.
    bool monitor_saves_record = false;
    uint8_t watchdog_log_counter = 0;
    // IO thread state.
    uint32_t last_stack_check_ms = 0;
};

}  // namespace ChibiOS
