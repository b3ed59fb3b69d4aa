#include "core/stats/stats.h"

#include "board/hal/semaphores.h"
#include "board/hal/system.h"
#include "core/rtc/rtc.h"

namespace {
constexpr uint32_t FLUSH_INTERVAL_MS = 30000;
// 2016-01-01 00:00:00 UTC in seconds since 1970: the epoch of STAT_RESET.
constexpr uint64_t RESET_EPOCH_S = 1451606400ULL;
}  // namespace

NV_Stats *NV_Stats::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_Stats::var_info[] = {
    // Number of boots.
    PARAM_ROW("BOOTCNT", 0, NV_Stats, bootcount, 0),
    // Total flight time in seconds.
    PARAM_ROW("FLTTIME", 1, NV_Stats, flttime_param, 0),
    // Total powered-on time in seconds.
    PARAM_ROW("RUNTIME", 2, NV_Stats, runtime_param, 0),
    // Seconds since 2016-01-01 UTC of the last reset; 0 asks for a reset.
    PARAM_ROW("RESET", 3, NV_Stats, reset_param, 1),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_Stats::NV_Stats() : flush_interval_ms(FLUSH_INTERVAL_MS)
{
    if (_singleton == nullptr) {
        _singleton = this;
    }
    NV_Param::setup_object_defaults(this, var_info);
}

void NV_Stats::copy_variables_from_parameters()
{
    flttime = uint32_t(flttime_param.get());
    runtime = uint32_t(runtime_param.get());
    reset_seen = reset_param;
}

void NV_Stats::init()
{
    bootcount.set_and_save(int16_t(bootcount + 1));
    copy_variables_from_parameters();
}

void NV_Stats::flush()
{
    flttime_param.set_and_save_ifchanged(int32_t(flttime));
    runtime_param.set_and_save_ifchanged(int32_t(runtime));
}

// Whole seconds only: the fraction is carried in the start time.
void NV_Stats::update_flighttime()
{
    WITH_SEMAPHORE(sem);
    if (flying_ms == 0) {
        return;
    }
    const uint64_t seconds = (NV_HAL::millis64() - flying_ms) / 1000U;
    flttime += uint32_t(seconds);
    flying_ms += seconds * 1000U;
}

void NV_Stats::update_runtime()
{
    const uint64_t seconds = (NV_HAL::millis64() - last_runtime_ms) / 1000U;
    runtime += uint32_t(seconds);
    last_runtime_ms += seconds * 1000U;
}

void NV_Stats::set_flying(bool is_flying)
{
    if (is_flying) {
        if (flying_ms == 0) {
            flying_ms = NV_HAL::millis64();
        }
        return;
    }
    update_flighttime();
    flying_ms = 0;
}

// While the clock is unknown the reset date stays 0, so the reset repeats at every update.
void NV_Stats::reset_counters()
{
    const int32_t requested = reset_param;
    bootcount.set_and_save_ifchanged(requested == 0 ? 1 : 0);
    flttime_param.set_and_save_ifchanged(0);
    runtime_param.set_and_save_ifchanged(0);
    int32_t reset_date = 0;
    const NV_RTC *rtc = NV_RTC::get_singleton();
    uint64_t utc_usec = 0;
    if (rtc != nullptr && rtc->get_utc_usec(utc_usec)) {
        reset_date = int32_t(utc_usec / 1000000U - RESET_EPOCH_S);
    }
    reset_param.set_and_save_ifchanged(reset_date);
    copy_variables_from_parameters();
}

void NV_Stats::update()
{
    WITH_SEMAPHORE(sem);
    const uint64_t now_ms = NV_HAL::millis64();
    if (now_ms - last_flush_ms > flush_interval_ms) {
        update_flighttime();
        update_runtime();
        flush();
        last_flush_ms = now_ms;
    }
    if (reset_param != reset_seen || reset_param == 0) {
        reset_counters();
    }
}

NV_Stats *NV::stats()
{
    return NV_Stats::get_singleton();
}
