/*
 * Derives times since boot and UTC from the kernel's clocks. The 64-bit and millisecond readings
 * use the kernel's microsecond clock, whereas micros() extends the 16-bit counter with its own
 * state, so the two kinds need not share a zero point. UTC is a single offset added to the 64-bit
 * time, and FAT stamps are worked out from it by calendar arithmetic.
 */
#include "board/common/time_base.h"

#include "board/hal/system.h"
#include "platform/kernel/kernel.h"

namespace {

// The 32-bit clock: microseconds accumulated from the 16-bit counter.
uint32_t micros_accumulated;
uint16_t last_counter;

uint64_t utc_offset_usec;

constexpr uint32_t FAT_EPOCH = 0x210000;  // 1980-01-01 00:00:00
constexpr uint32_t SECONDS_PER_DAY = 86400;

bool is_leap(uint32_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

uint32_t days_in_month(uint32_t month, uint32_t year)
{
    static constexpr uint8_t DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap(year) ? 29 : DAYS[month];
}

}  // namespace

namespace NV_HAL {

uint64_t micros64()
{
    return kernel::now_us();
}

uint64_t millis64()
{
    return micros64() / 1000;
}

uint32_t millis()
{
    return uint32_t(micros64() / 1000);
}

uint32_t micros()
{
    // The lock keeps the counter reading and the update of both variables together; a caller
    // slipping in between could leave last_counter ahead of counter and add almost 65,536.
    const kernel::LockState state = kernel::sys_lock_save();
    const uint16_t counter = kernel::counter16();
    // The 16-bit difference survives a counter wrap: from 65,530 to 4 it is 10. Calls must come
    // less than 65,536 counts apart, or whole turns are lost.
    micros_accumulated += uint16_t(counter - last_counter);
    last_counter = counter;
    const uint32_t result = micros_accumulated;
    kernel::sys_lock_restore(state);
    return result;
}

uint16_t micros16()
{
    return kernel::counter16();
}

uint16_t millis16()
{
    return uint16_t(millis());
}

}  // namespace NV_HAL

void stm32_set_utc_usec(uint64_t utc_usec)
{
    const uint64_t now = NV_HAL::micros64();
    if (utc_usec >= now) {
        utc_offset_usec = utc_usec - now;
    }
}

uint64_t stm32_get_utc_usec()
{
    return NV_HAL::micros64() + utc_offset_usec;
}

uint32_t fat_time_stamp(uint64_t utc_usec)
{
    const uint64_t seconds = utc_usec / 1000000;
    uint64_t days = seconds / SECONDS_PER_DAY;
    const uint32_t second_of_day = uint32_t(seconds % SECONDS_PER_DAY);

    uint32_t year = 1970;
    while (days >= (is_leap(year) ? 366U : 365U)) {
        days -= is_leap(year) ? 366 : 365;
        year++;
    }
    if (year < 1980 || year > 1980 + 127) {
        return FAT_EPOCH;
    }
    uint32_t month = 0;
    // Both days and month count from 0: day 59 of a leap year leaves 28 after January, which is 29
    // February.
    while (days >= days_in_month(month, year)) {
        days -= days_in_month(month, year);
        month++;
    }
    const uint32_t hour = second_of_day / 3600;
    const uint32_t minute = second_of_day / 60 % 60;
    const uint32_t second = second_of_day % 60;
    return (year - 1980) << 25 | (month + 1) << 21 | uint32_t(days + 1) << 16 | hour << 11 | minute << 5 |
           second / 2;
}

uint32_t get_fattime()
{
    return utc_offset_usec == 0 ? FAT_EPOCH : fat_time_stamp(stm32_get_utc_usec());
}
