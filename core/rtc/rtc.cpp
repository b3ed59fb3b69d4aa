/*
 * Keeps UTC as a signed shift from the microsecond clock, so reading the time is one addition and
 * needs no ticking. A new time passes a chain of checks (source rank, permission, plausible date,
 * no step back) before the shift is replaced and the hardware clock and the signing callback are
 * told. The time-of-day functions build on that reading and fail, or return 0, until a source has
 * been accepted.
 */
#include "core/rtc/rtc.h"

#include "board/common/time_base.h"
#include "board/hal/semaphores.h"
#include "board/hal/system.h"

namespace {

// 2022-01-01 00:00:00 UTC: earlier times come from a source that does not know the date.
constexpr uint64_t MIN_VALID_UTC_USEC = 1640995200ULL * 1000000ULL;
constexpr int32_t MS_PER_SECOND = 1000;
constexpr int32_t MS_PER_MINUTE = 60 * MS_PER_SECOND;
constexpr int32_t MS_PER_HOUR = 60 * MS_PER_MINUTE;
constexpr int32_t MS_PER_DAY = 24 * MS_PER_HOUR;

// Null until someone registers a callback; set_utc_usec() tests for that before calling.
NV_RTC::SigningTimestampUpdater signing_timestamp_updater;

}  // namespace

NV_RTC *NV_RTC::_singleton;

PARAM_TABLES_BEGIN
const NV_Param::GroupInfo NV_RTC::var_info[] = {
    // Bit n allows source n: 1 GPS only.
    PARAM_ROW("TYPES", 1, NV_RTC, allowed_types, 1),
    // Time-zone offset in minutes.
    PARAM_ROW("TZ_MIN", 2, NV_RTC, tz_min, 0),
    PARAM_TABLE_END,
};
PARAM_TABLES_FINISH

NV_RTC::NV_RTC()
{
    if (_singleton == nullptr) {
        _singleton = this;
    }
    NV_Param::setup_object_defaults(this, var_info);
}

void NV_RTC::set_signing_timestamp_updater(SigningTimestampUpdater updater)
{
    signing_timestamp_updater = updater;
}

void NV_RTC::set_utc_usec(uint64_t time_utc_usec, source_type type)
{
    // Equal rank is refused too, so a source sets the clock once and after that only a better one
    // can: after SOURCE_HW (2), SOURCE_GPS (0) is accepted but a second SOURCE_HW is not.
    if (type >= rtc_source_type) {
        return;
    }
    // The default mask 1 has only bit 0 set, so type 0 passes, while type 2 tests 4 and is
    // refused.
    if ((allowed_types & (1U << type)) == 0) {
        return;
    }
    if (time_utc_usec < MIN_VALID_UTC_USEC) {
        return;
    }
    const int64_t new_shift = int64_t(time_utc_usec) - int64_t(NV_HAL::micros64());
    // A smaller shift would make UTC jump backwards for readers, so even a better source cannot
    // lower it.
    if (new_shift < rtc_shift) {
        return;
    }

    WITH_SEMAPHORE(rsem);
    rtc_shift = new_shift;
    // A time that was reported as SOURCE_HW is not written back to the hardware.
    if (type != SOURCE_HW) {
        stm32_set_utc_usec(time_utc_usec);
    }
    rtc_source_type = type;
    if (signing_timestamp_updater != nullptr) {
        signing_timestamp_updater(time_utc_usec);
    }
}

bool NV_RTC::get_utc_usec(uint64_t &usec) const
{
    if (rtc_source_type == SOURCE_NONE) {
        return false;
    }
    usec = uint64_t(int64_t(NV_HAL::micros64()) + rtc_shift);
    return true;
}

void NV_RTC::clock_ms_to_hms_fields(uint64_t time_ms, uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms)
{
    // Each field drops the larger units by remainder, then divides: 90061001 ms is one day plus
    // 01:01:01.001, and whole days vanish.
    hour = uint8_t((time_ms % MS_PER_DAY) / MS_PER_HOUR);
    min = uint8_t((time_ms % MS_PER_HOUR) / MS_PER_MINUTE);
    sec = uint8_t((time_ms % MS_PER_MINUTE) / MS_PER_SECOND);
    ms = uint16_t(time_ms % MS_PER_SECOND);
}

bool NV_RTC::get_system_clock_utc(uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms) const
{
    uint64_t usec = 0;
    if (!get_utc_usec(usec)) {
        return false;
    }
    clock_ms_to_hms_fields(usec / 1000U, hour, min, sec, ms);
    return true;
}

// The period is that of the largest field given; the fields below it are used as passed.
uint32_t NV_RTC::get_time_utc(int32_t hour, int32_t min, int32_t sec, int32_t ms) const
{
    uint8_t now_hour = 0;
    uint8_t now_min = 0;
    uint8_t now_sec = 0;
    uint16_t now_ms = 0;
    if (!get_system_clock_utc(now_hour, now_min, now_sec, now_ms)) {
        return 0;
    }
    int32_t period_ms;
    if (hour != -1) {
        period_ms = MS_PER_DAY;
    } else if (min != -1) {
        period_ms = MS_PER_HOUR;
    } else if (sec != -1) {
        period_ms = MS_PER_MINUTE;
    } else if (ms != -1) {
        period_ms = MS_PER_SECOND;
    } else {
        return 0;
    }

    int32_t delay_ms = ms - int32_t(now_ms);
    if (period_ms >= MS_PER_MINUTE) {
        delay_ms += (sec - int32_t(now_sec)) * MS_PER_SECOND;
    }
    if (period_ms >= MS_PER_HOUR) {
        delay_ms += (min - int32_t(now_min)) * MS_PER_MINUTE;
    }
    if (period_ms >= MS_PER_DAY) {
        delay_ms += (hour - int32_t(now_hour)) * MS_PER_HOUR;
    }
    // A target already past in this period means its next occurrence. At second 50, asking for
    // second 10 gives -40000, and adding the 60000 of a minute makes 20000 ms.
    if (delay_ms < 0) {
        delay_ms += period_ms;
    }
    return uint32_t(delay_ms);
}

// Dereferences the singleton, so an NV_RTC must have been constructed before the first call.
NV_RTC &NV::rtc()
{
    return *NV_RTC::get_singleton();
}
