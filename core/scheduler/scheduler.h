#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "board/hal/functor.h"
#include "core/param/param.h"
#include "core/scheduler/perf_info.h"
#include "core/scheduler/sample_source.h"

class ExpandingString;

// A row of a task table: the method `func` of the object `classptr` of class `classname`.
#define SCHED_TASK_CLASS(classname, classptr, func, rate_hz, max_time_micros, priority)                \
    {Functor::bind<classname, &classname::func>(classptr), #func, rate_hz, max_time_micros, priority}

// The cooperative main-loop schedule. Each pass waits for the next inertial sample, then
// considers every task of the vehicle's and the common table once, in priority order: fast
// tasks run in every pass, the others when their interval has gone by and their declared
// worst-case time fits in what is left of the pass.
class NV_Scheduler {
public:
    struct Task {
        Functor function;
        const char *name;
        float rate_hz;  // 0: every pass
        uint16_t max_time_micros;
        uint8_t priority;  // 0..3: fast task; rows of a table in non-decreasing priority
    };

    static constexpr uint8_t MAX_FAST_TASK_PRIORITY = 3;
    static constexpr uint16_t MIN_LOOP_RATE_HZ = 50;
    static constexpr uint16_t MAX_LOOP_RATE_HZ = 2000;
    static constexpr uint32_t MAX_EXTRA_LOOP_US = 5000;
    static constexpr uint8_t OPTION_RECORD_TASK_INFO = 1U << 0;

    // The vehicle's table of common tasks.
    using CommonTaskSource = void (*)(const Task *&tasks, uint8_t &num_tasks);

    // Where the performance record goes: the logger.
    class LogWriter {
    public:
        virtual bool should_log(uint32_t mask) = 0;
        virtual bool write_critical_block(const void *record, uint16_t size) = 0;

    protected:
        ~LogWriter() = default;
    };

    NV_Scheduler();
    ~NV_Scheduler() { delete[] _last_run; }
    NV_Scheduler(const NV_Scheduler &) = delete;
    NV_Scheduler &operator=(const NV_Scheduler &) = delete;

    static NV_Scheduler *get_singleton() { return _singleton; }

    // Links to the neighbours, installed by their owners before `init`.
    void set_common_task_source(CommonTaskSource source) { _common_task_source = source; }
    void set_sample_source(NV_SampleSource *source) { _sample_source = source; }
    void set_log_writer(LogWriter *writer) { _log_writer = writer; }

    // `log_performance_bit` -1: the performance record is never written.
    void init(const Task *tasks, uint8_t num_tasks, int32_t log_performance_bit);
    void loop();
    void run(uint32_t time_available);
    void tick();

    uint32_t time_available_usec() const;
    float load_average();
    void update_logging();
    void Log_Write_Performance();
    void task_info(ExpandingString &str);

    uint16_t get_loop_rate_hz();
    uint16_t get_loop_period_us();
    float get_loop_period_s();
    float get_last_loop_time_s() const { return _last_loop_time_s; }
    uint16_t ticks() const { return _tick_counter; }
    uint32_t ticks32() const { return _tick_counter32; }
    uint32_t get_extra_loop_us() const { return _extra_loop_us; }

    // Held by the main thread while tasks run.
    HAL_Semaphore &get_semaphore() { return _rsem; }

    NV::PerfInfo perf_info;

    static const NV_Param::GroupInfo var_info[];

private:
    bool next_task(uint8_t &vehicle_next, uint8_t &common_next, const Task *&task) const;
    void check_table_order(const Task *tasks, uint8_t num_tasks);
    static void set_task_index(int8_t index);

    static NV_Scheduler *_singleton;

    NV_Int8 _debug;
    NV_Int16 _loop_rate_hz;
    NV_Int8 _options;

    CommonTaskSource _common_task_source = nullptr;
    NV_SampleSource *_sample_source = nullptr;
    LogWriter *_log_writer = nullptr;

    const Task *_vehicle_tasks = nullptr;
    uint8_t _num_vehicle_tasks = 0;
    const Task *_common_tasks = nullptr;
    uint8_t _num_common_tasks = 0;
    uint8_t _num_tasks = 0;
    uint16_t *_last_run = nullptr;

    uint16_t _tick_counter = 0;
    uint32_t _tick_counter32 = 0;

    uint16_t _active_loop_rate_hz = 0;
    uint16_t _loop_period_us = 0;
    float _loop_period_s = 0.0f;

    uint32_t _task_time_allowed = 0;
    uint32_t _task_time_started = 0;

    uint32_t _spare_micros = 0;
    uint8_t _spare_ticks = 0;

    uint32_t _loop_timer_start_us = 0;
    float _last_loop_time_s = 0.0f;

    int32_t _log_performance_bit = -1;
    const uint8_t _max_task_slowdown;

    uint16_t task_not_achieved = 0;
    uint16_t task_all_achieved = 0;
    uint32_t _extra_loop_us = 0;

    HAL_Semaphore _rsem;
};

namespace NV {
NV_Scheduler *scheduler();
}
