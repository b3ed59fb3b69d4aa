#pragma once

#include <stdint.h>
#include <time.h>

// Seconds since 1970-01-01 00:00 UTC of a broken-down UTC time (tm_year since
// 1900, tm_mon 0..11, tm_mday 1..31); years before 1970 give -1.
int64_t nv_mktime(const struct tm &t);
