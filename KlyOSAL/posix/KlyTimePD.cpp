// 64-bit time_t where the C library offers it (glibc on 32-bit ARM), so that
// wall-clock stamps and local-time fields stay right after 2038.
#if !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif
#if !defined(_TIME_BITS)
#define _TIME_BITS 64
#endif

#include "pd/KlyTimePD.h"

#include <time.h>

namespace KlyTimePD {

unsigned long long precisionTimer()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000ull;
}

unsigned currentTime()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    return static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
                                 static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull);
}

unsigned timeStamp()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        return 0;
    return static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec));
}

bool fields(unsigned stamp, Fields& out)
{
    struct tm tmv;
    if (sizeof(time_t) >= 8 || stamp <= 0x7FFFFFFFu)
    {
        time_t t = static_cast<time_t>(stamp);
        if (localtime_r(&t, &tmv) == nullptr)
            return false;
        out.year = static_cast<unsigned>(tmv.tm_year + 1900);
        out.month = static_cast<unsigned>(tmv.tm_mon);
        out.day = static_cast<unsigned>(tmv.tm_mday);
        out.weekday = static_cast<unsigned>(tmv.tm_wday);
        out.hour = static_cast<unsigned>(tmv.tm_hour);
        out.minute = static_cast<unsigned>(tmv.tm_min);
        out.second = static_cast<unsigned>(tmv.tm_sec);
        return true;
    }
    // A C library with 32-bit time_t cannot convert stamps after 2038: take
    // the zone's offset at the last convertible second and apply it to the
    // UTC calendar.
    time_t last = static_cast<time_t>(0x7FFFFFFF);
    if (localtime_r(&last, &tmv) == nullptr)
        return false;
    long long offset = static_cast<long long>(tmv.tm_gmtoff);
    utcFields(static_cast<long long>(stamp) + offset, out);
    return true;
}

} // namespace KlyTimePD
