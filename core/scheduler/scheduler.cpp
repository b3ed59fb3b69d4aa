/*
 * Runs a vehicle table and a common table of tasks as one list ordered by priority, once per
 * sensor sample. init() prepares the tables and takes _rsem; each loop() then releases it only
 * while waiting for the sample, counts a tick, works out the time budget and calls run(). run()
 * starts the tasks that are due and fit the budget, and reports starved ones through
 * task_not_achieved, which loop() answers by widening the budget. A task's position in the merged
 * walk is the key to _last_run and to its statistics, so every walk goes through next_task().
 */
#include "core/scheduler/scheduler.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <new>

#include "board/chibios/raw_console.h"
#include "board/common/memory.h"
#include "board/hal/hal.h"
#include "board/hal/scheduler.h"
#include "board/hal/system.h"
#include "board/hal/util.h"
#include "core/board_config/board_config.h"
#include "core/common/expanding_string.h"
#include "core/internal_error/internal_error.h"

namespace {

constexpr int8_t TASK_INDEX_NONE = -1;            // 255 as a byte
constexpr int8_t TASK_INDEX_WAITING_SAMPLE = -3;  // 253 as a byte
constexpr uint8_t MAX_TASK_SLOWDOWN = 4;
constexpr uint32_t EXTRA_LOOP_STEP_UP_US = 100;
constexpr uint32_t EXTRA_LOOP_STEP_DOWN_US = 50;
constexpr uint16_t PASSES_BEFORE_STEP_DOWN = 50;
constexpr uint8_t SPARE_TICKS_WINDOW = 32;
constexpr uint16_t LOG_PERFORMANCE_MSG = 179;
constexpr uint16_t TASK_FILE_TIME_LIMIT = 9999;
constexpr uint16_t TASK_FILE_COUNT_LIMIT = 999;

// The performance record as the log holds it.
struct __attribute__((packed)) log_Performance {
    uint8_t head1;
    uint8_t head2;
    uint8_t msgid;
    uint64_t time_us;
    uint16_t loop_rate;
    uint16_t num_long_running;
    uint16_t num_loops;
    uint32_t max_time;
    uint32_t mem_avail;
    uint16_t load;
    uint16_t internal_error_last_line;
    uint32_t internal_errors;
    uint32_t internal_error_count;
    uint32_t spi_count;
    uint32_t i2c_count;
    uint32_t i2c_isr_count;
    uint32_t extra_loop_us;
};
static_assert(sizeof(log_Performance) == 53, "PM record length");

template <typename T>
T at_most(T value, T limit)
{
    return value < limit ? value : limit;
}

}  // namespace

NV_Scheduler *NV_Scheduler::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Scheduler::var_info[] = {
    // Non-zero: "PERF" text at each statistics step; above 2 also a line per task overrun.
    PARAM_ROW("DEBUG", 0, NV_Scheduler, _debug, 0),
    // Main-loop rate in Hz (50..2000).
    PARAM_ROW("LOOP_RATE", 1, NV_Scheduler, _loop_rate_hz, 400),
    // Bit 0: keep per-task statistics.
    PARAM_ROW("OPTIONS", 2, NV_Scheduler, _options, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Scheduler::NV_Scheduler() : _max_task_slowdown(MAX_TASK_SLOWDOWN)
{
    if (_singleton == nullptr) {
        _singleton = this;
    }
    NV_Param::setup_object_defaults(this, var_info);
}

void NV_Scheduler::init(const Task *tasks, uint8_t num_tasks, int32_t log_performance_bit)
{
    // Not released here: loop() begins by giving the semaphore, so init() has to come first, on
    // the thread that will run the loop.
    _rsem.take_blocking();

    if (_loop_rate_hz < int16_t(MIN_LOOP_RATE_HZ)) {
        _loop_rate_hz.set(int16_t(MIN_LOOP_RATE_HZ));
    } else if (_loop_rate_hz > int16_t(MAX_LOOP_RATE_HZ)) {
        _loop_rate_hz.set(int16_t(MAX_LOOP_RATE_HZ));
    }
    _vehicle_tasks = tasks;
    _num_vehicle_tasks = num_tasks;
    _last_loop_time_s = 1.0f / float(_loop_rate_hz.get());

    _common_tasks = nullptr;
    _num_common_tasks = 0;
    if (_common_task_source != nullptr) {
        _common_task_source(_common_tasks, _num_common_tasks);
    }
    const uint16_t total = uint16_t(_num_vehicle_tasks + _num_common_tasks);
    if (total > UINT8_MAX) {
        // The merged walk counts in one byte: the common tasks past the limit never run.
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
    }
    _num_tasks = uint8_t(at_most<uint16_t>(total, UINT8_MAX));
    // Freed before allocating so that init() can be called again with other tables. The new
    // entries are zero, matching the tick counter that restarts below.
    delete[] _last_run;
    _last_run = new (std::nothrow) uint16_t[_num_tasks]();
    if (_last_run == nullptr) {
        NV_BoardConfig::allocation_error("last_run");
    }
    _tick_counter = 0;

    // The active rate is fixed once and kept, so a later change of the parameter does not alter
    // the loop period.
    if (_active_loop_rate_hz == 0) {
        _active_loop_rate_hz = uint16_t(_loop_rate_hz.get());
    }
    perf_info.set_loop_rate(get_loop_rate_hz());
    perf_info.reset();
    if ((_options & OPTION_RECORD_TASK_INFO) != 0) {
        perf_info.allocate_task_info(_num_tasks);
    }

    _log_performance_bit = log_performance_bit;

    check_table_order(_vehicle_tasks, _num_vehicle_tasks);
    check_table_order(_common_tasks, _num_common_tasks);
}

// The schedule runs regardless; a row out of order is reported once per table.
void NV_Scheduler::check_table_order(const Task *tasks, uint8_t num_tasks)
{
    // next_task() compares only the heads of the two tables, so the merge is in order only if each
    // table rises by priority. With 5, 9, 7 the last row is reported, as it would run after 9.
    for (uint8_t i = 1; i < num_tasks; i++) {
        if (tasks[i].priority < tasks[i - 1].priority) {
            NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
            return;
        }
    }
}

void NV_Scheduler::set_task_index(int8_t index)
{
    hal.util->persistent_data.task_index = index;
}

void NV_Scheduler::tick()
{
    // The 16-bit counter is the one compared with _last_run and is expected to wrap; init() resets
    // it but leaves the 32-bit one running.
    _tick_counter++;
    _tick_counter32++;
}

// The next task of the merged order: the vehicle's row unless the common row has a
// strictly lower priority value. False when both tables are exhausted.
bool NV_Scheduler::next_task(uint8_t &vehicle_next, uint8_t &common_next, const Task *&task) const
{
    const bool vehicle_left = vehicle_next < _num_vehicle_tasks;
    const bool common_left = common_next < _num_common_tasks;
    // On equal priority the vehicle row goes first. Vehicle priorities 3, 10 and common priorities
    // 3, 5 merge into vehicle 3, common 3, common 5, vehicle 10.
    if (vehicle_left &&
        (!common_left || _common_tasks[common_next].priority >= _vehicle_tasks[vehicle_next].priority)) {
        task = &_vehicle_tasks[vehicle_next++];
        return true;
    }
    if (common_left) {
        task = &_common_tasks[common_next++];
        return true;
    }
    return false;
}

void NV_Scheduler::run(uint32_t time_available)
{
    uint8_t vehicle_next = 0;
    uint8_t common_next = 0;
    for (uint8_t i = 0; i < _num_tasks; i++) {
        const Task *task = nullptr;
        if (!next_task(vehicle_next, common_next, task)) {
            NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
            break;
        }

        // Fast tasks run on every pass without a test of rate or budget. The time they use is
        // still taken off what the later tasks get.
        if (task->priority <= MAX_FAST_TASK_PRIORITY) {
            _task_time_allowed = get_loop_period_us();
        } else {
            // With the rate parameter at 400, a 10 Hz task is due every 40 ticks. A rate of zero
            // means every tick, and a rate above the loop's would divide to 0, so it is raised to
            // 1.
            uint32_t interval_ticks = 1;
            if (fabsf(task->rate_hz) >= FLT_EPSILON) {
                interval_ticks = uint32_t(float(_loop_rate_hz.get()) / task->rate_hz);
                if (interval_ticks < 1) {
                    interval_ticks = 1;
                }
            }
            // The cast keeps the difference right across the counter's wrap: tick 5 after a last
            // run at 65530 gives 11.
            const uint16_t dt = uint16_t(_tick_counter - _last_run[i]);
            if (dt < interval_ticks) {
                continue;
            }
            _task_time_allowed = task->max_time_micros;
            // At an interval of 40 ticks a slip is counted from 80 and the task counts as starved
            // from 160, with the slowdown limit at 4. Both tests come before the budget test, so a
            // task that is skipped again for lack of time is still noticed.
            if (dt >= interval_ticks * 2) {
                perf_info.task_slipped(i);
            }
            if (dt >= interval_ticks * _max_task_slowdown) {
                task_not_achieved++;
            }
            // Skipping leaves _last_run untouched, so the task stays due for the next pass, and a
            // shorter task further down may still fit in this one.
            if (_task_time_allowed > time_available) {
                continue;
            }
        }

        // Together with _task_time_allowed this is what time_available_usec() reads while the task
        // runs, so both are set before the call.
        _task_time_started = NV_HAL::micros();
        set_task_index(int8_t(i));
        task->function();
        set_task_index(TASK_INDEX_NONE);
        _last_run[i] = _tick_counter;

        const uint32_t time_taken = NV_HAL::micros() - _task_time_started;
        const bool overrun = time_taken > _task_time_allowed;
        if (overrun && _debug > 2) {
            console_printf("Scheduler overrun task[%u-%s] (%u/%u)\n", unsigned(i), task->name,
                           unsigned(time_taken), unsigned(_task_time_allowed));
        }
        if (perf_info.has_task_info()) {
            perf_info.update_task_info(i, uint16_t(time_taken), overrun);
        }
        // Stops at zero, since an overrun would otherwise wrap the unsigned budget to a huge value
        // and let everything run.
        time_available = time_taken < time_available ? time_available - time_taken : 0;
    }

    _spare_micros += time_available;
    _spare_ticks++;
    // Halving the sum and the count together keeps the average but gives older passes less weight;
    // the count then moves between 16 and 32, and the sum cannot grow without end.
    if (_spare_ticks == SPARE_TICKS_WINDOW) {
        _spare_micros /= 2;
        _spare_ticks = SPARE_TICKS_WINDOW / 2;
    }
}

void NV_Scheduler::loop()
{
    set_task_index(TASK_INDEX_WAITING_SAMPLE);
    // Other threads can take the semaphore only during this wait; the tasks run with it held.
    _rsem.give();
    if (_sample_source != nullptr) {
        _sample_source->wait_for_sample();
    } else {
        // Without a sample source the loop still keeps its rate.
        hal.scheduler->delay_microseconds(get_loop_period_us());
    }
    _rsem.take_blocking();
    set_task_index(TASK_INDEX_NONE);

    const uint32_t sample_time_us = NV_HAL::micros();
    // Zero means no earlier sample exists, so the nominal period stands in for a measured one.
    const bool first_pass = _loop_timer_start_us == 0;
    if (first_pass) {
        _loop_timer_start_us = sample_time_us;
        _last_loop_time_s = get_loop_period_s();
    } else {
        _last_loop_time_s = float(sample_time_us - _loop_timer_start_us) * 1.0e-6f;
    }

    tick();

    const uint32_t loop_us = get_loop_period_us();
    const uint32_t elapsed_us = NV_HAL::micros() - sample_time_us;
    // The budget is what is left of one period since the sample, plus the extra time granted after
    // starvation. With a 2500 us period, 20 us gone and 100 extra, run() gets 2580.
    const uint32_t time_available = (elapsed_us < loop_us ? loop_us - elapsed_us : 0) + _extra_loop_us;
    run(time_available);

    // Quick to widen and slow to narrow: one pass with a starved task adds 100 us up to the limit,
    // while taking 50 us away needs 51 passes in a row without one. Any starved task restarts that
    // count.
    if (task_not_achieved > 0) {
        _extra_loop_us = at_most(_extra_loop_us + EXTRA_LOOP_STEP_UP_US, MAX_EXTRA_LOOP_US);
        task_not_achieved = 0;
        task_all_achieved = 0;
    } else if (_extra_loop_us > 0) {
        if (++task_all_achieved > PASSES_BEFORE_STEP_DOWN) {
            task_all_achieved = 0;
            _extra_loop_us = _extra_loop_us > EXTRA_LOOP_STEP_DOWN_US ? _extra_loop_us - EXTRA_LOOP_STEP_DOWN_US : 0;
        }
    }

    // The first pass has no measured length. Passing 0 counts the loop and leaves the minimum at
    // its empty value.
    perf_info.check_loop_time(first_pass ? 0 : sample_time_us - _loop_timer_start_us);
    _loop_timer_start_us = sample_time_us;
}

uint32_t NV_Scheduler::time_available_usec() const
{
    // Meaningful from within a running task, as both values describe the task started last. Past
    // its allowance the answer is 0, not a wrapped difference.
    const uint32_t dt = NV_HAL::micros() - _task_time_started;
    return dt > _task_time_allowed ? 0 : _task_time_allowed - dt;
}

float NV_Scheduler::load_average()
{
    const float loop_rate = float(get_loop_rate_hz());
    // A loop that misses its rate by more than 5 percent, below 380 Hz at a nominal 400, is
    // reported as fully loaded whatever the spare time says.
    if (perf_info.get_filtered_loop_rate_hz() < 0.95f * loop_rate) {
        return 1.0f;
    }
    if (_spare_ticks == 0) {
        return 0.0f;
    }
    const float loop_us = float(get_loop_period_us());
    const float spare_per_tick = float(_spare_micros / _spare_ticks);
    // Spare time of 1000 us in a 2500 us period gives a load of 0.6. The spare figure includes the
    // extra loop time and can exceed the period, hence the clamp at 0.
    const float used = (loop_us - spare_per_tick) / loop_us;
    return used < 0.0f ? 0.0f : (used > 1.0f ? 1.0f : used);
}

uint16_t NV_Scheduler::get_loop_rate_hz()
{
    // Zero means not fixed yet. Whoever asks first fixes the rate, possibly before init() has
    // limited the parameter, so the same limits are applied here.
    if (_active_loop_rate_hz == 0) {
        int16_t rate = _loop_rate_hz.get();
        if (rate < int16_t(MIN_LOOP_RATE_HZ)) {
            rate = int16_t(MIN_LOOP_RATE_HZ);
        } else if (rate > int16_t(MAX_LOOP_RATE_HZ)) {
            rate = int16_t(MAX_LOOP_RATE_HZ);
        }
        _active_loop_rate_hz = uint16_t(rate);
    }
    return _active_loop_rate_hz;
}

uint16_t NV_Scheduler::get_loop_period_us()
{
    if (_loop_period_us == 0) {
        // Worked out once from the fixed rate, 2500 us at 400 Hz; the rate's lower limit keeps the
        // result within 16 bits.
        _loop_period_us = uint16_t(1000000UL / get_loop_rate_hz());
    }
    return _loop_period_us;
}

float NV_Scheduler::get_loop_period_s()
{
    if (_loop_period_s <= 0.0f) {
        _loop_period_s = 1.0f / float(get_loop_rate_hz());
    }
    return _loop_period_s;
}

void NV_Scheduler::update_logging()
{
    // The text and the log record are made before the reset further down, because both read the
    // statistics it clears.
    if (_debug != 0) {
        perf_info.update_logging();
    }
    if (_log_performance_bit != -1 && _log_writer != nullptr &&
        _log_writer->should_log(1UL << uint32_t(_log_performance_bit))) {
        Log_Write_Performance();
    }
    perf_info.set_loop_rate(get_loop_rate_hz());
    perf_info.reset();
    // A changed option takes effect here: records are created or freed at a statistics step, and
    // existing ones are kept so that their totals go on growing.
    if ((_options & OPTION_RECORD_TASK_INFO) != 0) {
        if (!perf_info.has_task_info()) {
            perf_info.allocate_task_info(_num_tasks);
        }
    } else if (perf_info.has_task_info()) {
        perf_info.free_task_info();
    }
}

void NV_Scheduler::Log_Write_Performance()
{
    if (_log_writer == nullptr) {
        return;
    }
    const NV_InternalError &errors = NV::internalerror();
    const PersistentData &pd = hal.util->persistent_data;
    // The values are matched to the fields by position, so their order must follow
    // log_Performance. The load is stored in thousandths: 0.6 becomes 600.
    const log_Performance pkt{
        0xA3,
        0x95,
        uint8_t(LOG_PERFORMANCE_MSG),
        NV_HAL::micros64(),
        uint16_t(lroundf(perf_info.get_filtered_loop_rate_hz())),
        perf_info.get_num_long_running(),
        perf_info.get_num_loops(),
        perf_info.get_max_time(),
        uint32_t(mem_available()),
        uint16_t(load_average() * 1000.0f),
        errors.last_error_line,
        errors.internal_errors,
        errors.total_error_count,
        pd.spi_transfers,
        pd.i2c_transfers,
        pd.i2c_isr_events,
        _extra_loop_us,
    };
    _log_writer->write_critical_block(&pkt, sizeof(pkt));
}

void NV_Scheduler::task_info(ExpandingString &str)
{
    str.printf("TasksV2\n");
    if ((_options & OPTION_RECORD_TASK_INFO) == 0) {
        // Statistics start at the next statistics step.
        _options.set(int8_t(_options | OPTION_RECORD_TASK_INFO));
        return;
    }
    if (!perf_info.has_task_info()) {
        return;
    }

    // Starts at 1 so that the percentages below never divide by zero when no task has run.
    uint64_t total_time = 1;
    for (uint8_t i = 0; i < perf_info.get_num_task_info(); i++) {
        const NV::PerfInfo::TaskInfo *ti = perf_info.get_task_info(i);
        if (ti->tick_count > 0) {
            total_time += ti->elapsed_time_us;
        }
    }

    uint8_t vehicle_next = 0;
    uint8_t common_next = 0;
    // Walks the tables exactly as run() does, so record i belongs to the task whose name is
    // printed beside it.
    for (uint8_t i = 0; i < _num_tasks; i++) {
        const Task *task = nullptr;
        if (!next_task(vehicle_next, common_next, task)) {
            NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
            return;
        }
        const NV::PerfInfo::TaskInfo *ti = perf_info.get_task_info(i);
        // Ends the list early if there are fewer records than tasks.
        if (ti == nullptr) {
            return;
        }
        const uint32_t avg = ti->tick_count == 0 ? 0 : ti->elapsed_time_us / ti->tick_count;
        const float pct = float(ti->elapsed_time_us) * 100.0f / float(total_time);
        // The numbers are capped to the width of their columns, so a long time prints as 9999 and
        // the table stays aligned.
        str.printf("%-16.16s MIN=%4u MAX=%4u AVG=%4u OVR=%3u SLP=%3u, TOT=%4.1f%%\n", task->name,
                   unsigned(at_most<uint16_t>(ti->min_time_us, TASK_FILE_TIME_LIMIT)),
                   unsigned(at_most<uint16_t>(ti->max_time_us, TASK_FILE_TIME_LIMIT)),
                   unsigned(at_most<uint32_t>(avg, TASK_FILE_TIME_LIMIT)),
                   unsigned(at_most<uint16_t>(ti->overrun_count, TASK_FILE_COUNT_LIMIT)),
                   unsigned(at_most<uint16_t>(ti->slip_count, TASK_FILE_COUNT_LIMIT)), double(pct));
    }
}

// Returns null until a scheduler has been constructed, so callers test the result, as the
// performance text does.
NV_Scheduler *NV::scheduler()
{
    return NV_Scheduler::get_singleton();
}
