#pragma once

#include <stdint.h>

#include "board/chibios/semaphores.h"
#include "core/param/param.h"

// UTC time as an offset from the board's microsecond clock, set by the best source
// available. It is a group of the board configuration.
class NV_RTC {
public:
    // A lower number is a better source.
    enum source_type : uint8_t {
        SOURCE_GPS = 0,
        SOURCE_MAVLINK_SYSTEM_TIME = 1,
        SOURCE_HW = 2,
        SOURCE_NONE = 3,
    };

    // Raises the ground-station link's signing time stamp to a newly set UTC time.
    using SigningTimestampUpdater = void (*)(uint64_t utc_usec);

    NV_RTC();
    NV_RTC(const NV_RTC &) = delete;
    NV_RTC &operator=(const NV_RTC &) = delete;

    static NV_RTC *get_singleton() { return _singleton; }
    static void set_signing_timestamp_updater(SigningTimestampUpdater updater);

    void set_utc_usec(uint64_t time_utc_usec, source_type type);
    // False while no source has set the clock.
    bool get_utc_usec(uint64_t &usec) const;
    bool get_system_clock_utc(uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms) const;
    // Milliseconds from now until the given UTC time of day (-1: not given); 0 when no time
    // is known or nothing is given.
    uint32_t get_time_utc(int32_t hour, int32_t min, int32_t sec, int32_t ms) const;
    static void clock_ms_to_hms_fields(uint64_t time_ms, uint8_t &hour, uint8_t &min, uint8_t &sec, uint16_t &ms);

    source_type get_source() const { return rtc_source_type; }

    NV_Int8 allowed_types;
    NV_Int16 tz_min;

    static const NV_Param::GroupInfo var_info[];

private:
    static NV_RTC *_singleton;

    source_type rtc_source_type = SOURCE_NONE;
    int64_t rtc_shift = 0;
    HAL_Semaphore rsem;
};

namespace NV {
NV_RTC &rtc();
}
