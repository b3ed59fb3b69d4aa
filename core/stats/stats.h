#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/param/param.h"

// Lifetime counters of the board kept in parameters: boots, flight time and powered-on
// time, and the date of their last reset. The vehicle calls `init` at start-up, `update`
// once a second and `set_flying` when the flying state changes.
class NV_Stats {
public:
    NV_Stats();
    NV_Stats(const NV_Stats &) = delete;
    NV_Stats &operator=(const NV_Stats &) = delete;

    static NV_Stats *get_singleton() { return _singleton; }

    void init();
    void update();
    void set_flying(bool is_flying);
    // Saves the working times into their parameters when they changed.
    void flush();

    uint32_t get_flight_time_s() const { return flttime; }
    uint32_t get_run_time_s() const { return runtime; }

    static const NV_Param::GroupInfo var_info[];

private:
    void update_flighttime();
    void update_runtime();
    void copy_variables_from_parameters();
    void reset_counters();

    static NV_Stats *_singleton;

    NV_Int16 bootcount;
    NV_Int32 flttime_param;
    NV_Int32 runtime_param;
    NV_Int32 reset_param;

    uint32_t flttime = 0;
    uint32_t runtime = 0;
    int32_t reset_seen = 0;
    uint64_t flying_ms = 0;
    uint64_t last_runtime_ms = 0;
    uint64_t last_flush_ms = 0;
    const uint32_t flush_interval_ms;
    HAL_Semaphore sem;
};

namespace NV {
NV_Stats *stats();
}
