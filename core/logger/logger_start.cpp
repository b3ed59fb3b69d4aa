// Starting the logger: its backends and the log I/O thread. Kept apart from the writers
// so that a library that only writes records does not bring in the card backend.
#include <new>

#include "board/hal/gcs_text.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"
#include "core/logger/logger.h"
#include "core/logger/logger_backend.h"
#include "core/logger/logger_file.h"
#include "core/logger/logger_message_writer.h"

namespace {

// The loop in io_thread aims at one pass per IO_PASS_US, counted from wake-up to wake-up.
// IO_MIN_SLEEP_US is the least it sleeps even when a pass overruns, so other threads still get
// time.
constexpr uint32_t IO_THREAD_STACK = 1580;
constexpr uint32_t IO_PASS_US = 1000;
constexpr uint32_t IO_MIN_SLEEP_US = 250;

}  // namespace

void NV_Logger::Init(const LogStructure *structures, uint8_t num_types)
{
    // An older release stored the buffer size in 8 bits.
    _params.file_bufsize._convert_parameter_width(nv_var_type::INT8, 1.0f, false);

    // Only a watchdog reset that hit an armed vehicle turns on logging while disarmed; after any
    // other start the configured value stands.
    if (hal.util->was_watchdog_reset() && hal.util->persistent_data.was_armed) {
        NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "Forcing logging for watchdog reset");
        _params.log_disarmed.set(LOG_DISARMED_ALWAYS);
    }

    // The table is kept by pointer, so it has to stay valid for as long as the logger uses it.
    _structures = structures;
    _num_types = num_types;

    // The parameter is a bit mask, so both kinds can run together; the order here is the order of
    // creation.
    const Backend_Type kinds[] = {Backend_Type::FILESYSTEM, Backend_Type::MAVLINK};
    for (const Backend_Type kind : kinds) {
        if ((uint8_t(_params.backend_types.get()) & uint8_t(kind)) == 0) {
            continue;
        }
        if (kind == Backend_Type::MAVLINK && _mavlink_backend_creator == nullptr) {
            // No ground-station link to stream through.
            continue;
        }
        // Each backend gets a writer of its own, because a writer holds its position in the
        // start-up sequence.
        LoggerMessageWriter_DFLogStart *writer = new (std::nothrow) LoggerMessageWriter_DFLogStart();
        if (writer == nullptr) {
            NV_BoardConfig::allocation_error("message writer");
        }
        add_backend(create_backend(kind, writer));
    }

    // Initialisation waits until the whole set of backends has been created.
    for (uint8_t i = 0; i < _next_backend; i++) {
        backends[i]->Init();
    }

    start_io_thread();
    // Set last, once the backends are initialised and the I/O thread exists.
    _writes_enabled = true;
}

// For MAVLINK the creator is called unchecked, so the caller must have made sure it is set, as
// Init does.
NV_Logger_Backend *NV_Logger::create_backend(Backend_Type type, LoggerMessageWriter_DFLogStart *writer)
{
    NV_Logger_Backend *backend = type == Backend_Type::MAVLINK ? _mavlink_backend_creator(*this, writer)
                                                               : new (std::nothrow) NV_Logger_File(*this, writer);
    if (backend == nullptr) {
        NV_BoardConfig::allocation_error("logger backend");
    }
    return backend;
}

void NV_Logger::start_io_thread()
{
    // Held across the test, the creation and the setting of the flag, so two callers cannot both
    // start a thread.
    WITH_SEMAPHORE(_io_thread_sem);
    if (_io_thread_started) {
        return;
    }
    if (!hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&NV_Logger::io_thread, NV_Logger), "log_io",
                                      IO_THREAD_STACK, NV_HAL::Scheduler::PRIORITY_IO, 1)) {
        NV_HAL::panic("Failed to start Logger IO thread");
    }
    _io_thread_started = true;
}

void NV_Logger::io_thread()
{
    uint32_t last_run_us = NV_HAL::micros();
    uint32_t last_stack_ms = NV_HAL::millis();
    uint32_t last_crash_dump_ms = NV_HAL::millis();
    bool crash_dump_done = false;

    for (;;) {
        // Unsigned subtraction stays right when the microsecond counter wraps. The time is counted
        // from the last wake-up, so it is the work of the previous pass: 300 us of work leaves a
        // 700 us sleep, while 900 us leaves 100, which is raised to 250.
        const uint32_t since_us = NV_HAL::micros() - last_run_us;
        uint32_t delay_us = since_us < IO_PASS_US ? IO_PASS_US - since_us : 0;
        if (delay_us < IO_MIN_SLEEP_US) {
            delay_us = IO_MIN_SLEEP_US;
        }
        // The delay lies between 250 and 1000 here, so the cast to 16 bits loses nothing.
        hal.scheduler->delay_microseconds(uint16_t(delay_us));
        last_run_us = NV_HAL::micros();

        for (uint8_t i = 0; i < _next_backend; i++) {
            backends[i]->io_timer();
        }

        const uint32_t now_ms = NV_HAL::millis();
        if (now_ms - last_stack_ms >= 100) {
            last_stack_ms = now_ms;
            links().log_stack_info();
        }
        // The first try comes about 5 s after the thread starts, then one every 5 s until
        // check_crash_dump_save returns true.
        if (!crash_dump_done && now_ms - last_crash_dump_ms >= 5000) {
            last_crash_dump_ms = now_ms;
            crash_dump_done = check_crash_dump_save();
        }
        file_content_update();
    }
}
