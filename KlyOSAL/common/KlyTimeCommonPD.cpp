/*
 * Splits a count of seconds since 1970 into UTC calendar fields with integer arithmetic alone.
 */
#include "pd/KlyTimePD.h"

namespace KlyTimePD {

// Days since 1970-01-01 to a civil date (the "days from civil" inverse of
// the proleptic Gregorian calendar, eras of 400 years).
void utcFields(long long seconds, Fields& out)
{
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division rounds towards zero, so -1 gives day 0 and rest -1; this makes it day -1 and rest
    // 86399, which is 23:59:59.
    if (rest < 0)
    {
        rest += 86400;
        days -= 1;
    }
    out.hour = static_cast<unsigned>(rest / 3600);
    out.minute = static_cast<unsigned>((rest % 3600) / 60);
    out.second = static_cast<unsigned>(rest % 60);
    // 1970-01-01 was a Thursday (4).
    long long wd = (days + 4) % 7;
    if (wd < 0)
        wd += 7;
    out.weekday = static_cast<unsigned>(wd);

    // Counts days from 0000-03-01, so a leap day falls at the end of its year. Day 0 gives z
    // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10: 1 January 1970.
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;                                 // 0 .. 146096
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // 0 .. 399
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // 0 .. 365
    long long mp = (5 * doy + 2) / 153;                               // 0 .. 11, from March
    long long d = doy - (153 * mp + 2) / 5 + 1;                       // 1 .. 31
    long long m = mp < 10 ? mp + 3 : mp - 9;                          // 1 .. 12
    if (m <= 2)
        y += 1;
    out.year = static_cast<unsigned>(y);
    // Months are stored from 0, so January is 0, while days start at 1.
    out.month = static_cast<unsigned>(m - 1);
    out.day = static_cast<unsigned>(d);
}

} // namespace KlyTimePD
