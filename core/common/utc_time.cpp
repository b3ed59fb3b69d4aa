#include "core/common/utc_time.h"

namespace {

// Days from 1970-01-01 to a Gregorian date (month 1..12), counting years from
// March so that the leap day falls at the end of each year.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

int64_t nv_mktime(const struct tm &t)
{
    const int64_t year = int64_t(t.tm_year) + 1900;
    if (year < 1970) {
        return -1;
    }
    const int64_t days = days_from_civil(year, int64_t(t.tm_mon) + 1, t.tm_mday);
    return days * 86400 + int64_t(t.tm_hour) * 3600 + int64_t(t.tm_min) * 60 + t.tm_sec;
}
