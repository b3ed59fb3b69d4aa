#pragma once

#include <stdint.h>

namespace NV {

// Loop-time statistics of the main loop since the last reset, and (optionally) the
// run-time statistics of every task.
class PerfInfo {
public:
    struct TaskInfo {
        uint16_t min_time_us;  // 0: none yet
        uint16_t max_time_us;
        uint32_t elapsed_time_us;
        uint32_t tick_count;
        uint16_t slip_count;
        uint16_t overrun_count;

        void update(uint16_t task_time_us, bool overrun);
    };

    PerfInfo() = default;
    ~PerfInfo() { free_task_info(); }
    PerfInfo(const PerfInfo &) = delete;
    PerfInfo &operator=(const PerfInfo &) = delete;

    void reset();
    // The next check counts the loop but records nothing else of it.
    void ignore_this_loop() { ignore_loop = true; }
    void check_loop_time(uint32_t time_in_micros);
    void set_loop_rate(uint16_t rate_hz);

    uint16_t get_num_loops() const { return loop_count; }
    uint32_t get_max_time() const { return max_time; }
    uint32_t get_min_time() const { return min_time; }
    uint16_t get_num_long_running() const { return long_running; }
    uint32_t get_stddev_time() const;
    float get_filtered_time() const { return filtered_loop_time; }
    float get_filtered_loop_rate_hz() const;
    uint16_t get_overtime_threshold_micros() const { return overtime_threshold_micros; }

    // Sends the "PERF" status text.
    void update_logging() const;

    // A zeroed record per task; on failure a console message and no records.
    void allocate_task_info(uint8_t num_tasks);
    void free_task_info();
    bool has_task_info() const { return task_info != nullptr; }
    uint8_t get_num_task_info() const { return task_info_count; }
    void update_task_info(uint8_t task_index, uint16_t task_time_us, bool overrun);
    void task_slipped(uint8_t task_index);
    // Null without records or past their end.
    const TaskInfo *get_task_info(uint8_t task_index) const;

private:
    uint16_t loop_rate_hz = 0;
    uint16_t overtime_threshold_micros = 0;
    uint16_t loop_count = 0;
    uint16_t long_running = 0;
    uint32_t max_time = 0;
    uint32_t min_time = 0;
    uint64_t sigma_time = 0;
    uint64_t sigmasquared_time = 0;
    uint32_t last_check_us = 0;
    float filtered_loop_time = 0.0f;
    bool ignore_loop = false;
    TaskInfo *task_info = nullptr;
    uint8_t task_info_count = 0;
};

}  // namespace NV
