/*
 * Gathers loop times and per-task run times and turns them into the figures the scheduler reports.
 * check_loop_time() feeds running sums and extremes that reset() clears, while the filtered loop
 * time and the task records outlive a reset. The task records are an optional array indexed by the
 * scheduler's position in its merged task order; without it the task calls do nothing.
 */
#include "core/scheduler/perf_info.h"

#include <math.h>

#include <new>

#include "board/chibios/raw_console.h"
#include "board/hal/gcs_text.h"
#include "board/hal/system.h"
#include "core/internal_error/internal_error.h"
#include "core/scheduler/scheduler.h"

namespace {
// Gaps between checks longer than the overtime threshold plus this (a pause, a long
// operation) stay out of the filtered loop time.
constexpr uint32_t FILTER_GAP_MARGIN_US = 10000;
constexpr float FILTER_KEEP = 0.99f;
constexpr float FILTER_GAIN = 0.01f;
}  // namespace

namespace NV {

void PerfInfo::TaskInfo::update(uint16_t task_time_us, bool overrun)
{
    if (task_time_us > max_time_us) {
        max_time_us = task_time_us;
    }
    // Zero marks an empty minimum, so the first measured time always replaces it.
    if (min_time_us == 0 || task_time_us < min_time_us) {
        min_time_us = task_time_us;
    }
    elapsed_time_us += task_time_us;
    tick_count++;
    if (overrun) {
        overrun_count++;
    }
}

void PerfInfo::reset()
{
    loop_count = 0;
    long_running = 0;
    max_time = 0;
    min_time = 0;
    sigma_time = 0;
    sigmasquared_time = 0;
    last_check_us = NV_HAL::micros();
}

void PerfInfo::check_loop_time(uint32_t time_in_micros)
{
    // Counted before the ignore test, so an ignored loop still shows in the loop total but not in
    // the sums or extremes.
    loop_count++;
    if (ignore_loop) {
        ignore_loop = false;
        return;
    }
    if (time_in_micros > max_time) {
        max_time = time_in_micros;
    }
    if (min_time == 0 || time_in_micros < min_time) {
        min_time = time_in_micros;
    }
    if (time_in_micros > overtime_threshold_micros) {
        long_running++;
    }
    sigma_time += time_in_micros;
    sigmasquared_time += uint64_t(time_in_micros) * time_in_micros;

    const uint32_t now = NV_HAL::micros();
    const uint32_t interval_us = now - last_check_us;
    // Moved forward even when the interval is then left out of the filter, so a long pause costs
    // one sample and does not lengthen the next interval.
    last_check_us = now;
    if (interval_us < uint32_t(overtime_threshold_micros) + FILTER_GAP_MARGIN_US) {
        filtered_loop_time = FILTER_KEEP * filtered_loop_time + FILTER_GAIN * float(interval_us) * 1.0e-6f;
    }
}

void PerfInfo::set_loop_rate(uint16_t rate_hz)
{
    // A loop counts as long at 20 percent over its period: 400 Hz gives 2500 us and a threshold of
    // 3000. The result must fit 16 bits, which holds at 50 Hz with 24000.
    overtime_threshold_micros = rate_hz == 0 ? 0 : uint16_t(float(1000000U / rate_hz) * 1.2f);
    // The filter restarts only on a real change of rate, so repeated calls with the same rate keep
    // its history.
    if (rate_hz != loop_rate_hz) {
        loop_rate_hz = rate_hz;
        filtered_loop_time = rate_hz == 0 ? 0.0f : 1.0f / float(rate_hz);
    }
}

// Fewer than two loops have no spread.
uint32_t PerfInfo::get_stddev_time() const
{
    if (loop_count < 2) {
        return 0;
    }
    // This is the variance times the count, from the sums alone. Loops of 2400 and 2600 us give
    // 12520000 - 12500000 = 20000, halved to 10000, so the deviation is 100 us.
    const uint64_t variance_times_n = sigmasquared_time - (sigma_time * sigma_time) / loop_count;
    return uint32_t(sqrtf(float(variance_times_n / loop_count)));
}

float PerfInfo::get_filtered_loop_rate_hz() const
{
    if (filtered_loop_time <= 0.0f) {
        return float(loop_rate_hz);
    }
    return 1.0f / filtered_loop_time;
}

void PerfInfo::update_logging() const
{
    const NV_Scheduler *scheduler = NV::scheduler();
    NV_HAL::gcs_send_text(NV_HAL::SEVERITY_INFO, "PERF: %u/%u [%lu:%lu] F=%uHz sd=%lu Ex=%lu", unsigned(long_running),
                  unsigned(loop_count), (unsigned long)max_time, (unsigned long)min_time,
                  unsigned(lroundf(get_filtered_loop_rate_hz())), (unsigned long)get_stddev_time(),
                  (unsigned long)(scheduler != nullptr ? scheduler->get_extra_loop_us() : 0));
}

void PerfInfo::allocate_task_info(uint8_t num_tasks)
{
    // Releasing first allows repeated calls, and it leaves null and a count of 0 behind if the
    // allocation fails.
    free_task_info();
    task_info = new (std::nothrow) TaskInfo[num_tasks]();
    if (task_info == nullptr) {
        console_printf("Unable to allocate scheduler TaskInfo\n");
        return;
    }
    task_info_count = num_tasks;
}

void PerfInfo::free_task_info()
{
    delete[] task_info;
    task_info = nullptr;
    task_info_count = 0;
}

void PerfInfo::update_task_info(uint8_t task_index, uint16_t task_time_us, bool overrun)
{
    if (task_info == nullptr) {
        return;
    }
    // Missing records are normal when statistics are off, but an index past the end means the
    // caller's task walk and the array disagree.
    if (task_index >= task_info_count) {
        NV::internalerror().error(NV_InternalError::error_t::flow_of_ctrl, __LINE__);
        return;
    }
    task_info[task_index].update(task_time_us, overrun);
}

void PerfInfo::task_slipped(uint8_t task_index)
{
    if (task_info != nullptr && task_index < task_info_count) {
        task_info[task_index].slip_count++;
    }
}

const PerfInfo::TaskInfo *PerfInfo::get_task_info(uint8_t task_index) const
{
    return task_info != nullptr && task_index < task_info_count ? &task_info[task_index] : nullptr;
}

}  // namespace NV
