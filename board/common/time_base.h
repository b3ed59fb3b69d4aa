#pragma once

#include <cstdint>

// The board's UTC clock: an offset added to the time since boot, 0 while no UTC is known.
// It may only move forward: a time earlier than the time since boot is ignored.
void stm32_set_utc_usec(uint64_t utc_usec);
uint64_t stm32_get_utc_usec();

// The FAT time stamp of a UTC time in microseconds since 1970: (year - 1980) in bits 25-31,
// month in 21-24, day in 16-20, hour in 11-15, minute in 5-10, seconds / 2 in 0-4. Times
// outside the years 1980 to 2107, which FAT cannot hold, give 1980-01-01 00:00:00.
uint32_t fat_time_stamp(uint64_t utc_usec);

// The time stamp for new and changed files: fat_time_stamp of the UTC clock, or
// 1980-01-01 00:00:00 (0x210000) while no UTC is known.
extern "C" uint32_t get_fattime();
