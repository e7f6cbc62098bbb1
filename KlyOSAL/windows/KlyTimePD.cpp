#include "pd/KlyTimePD.h"

#include <windows.h>

namespace {

// The performance-counter frequency, read once.
LARGE_INTEGER readFrequency()
{
    LARGE_INTEGER f;
    if (!QueryPerformanceFrequency(&f))
        f.QuadPart = 0;
    return f;
}

// Also right when another library's static initialisation asks first.
long long frequency()
{
    static LARGE_INTEGER const f = readFrequency();
    return f.QuadPart;
}

} // namespace

namespace KlyTimePD {

unsigned currentTime()
{
    LARGE_INTEGER c;
    long long f = frequency();
    if (f <= 0 || !QueryPerformanceCounter(&c))
        return 0;
    return static_cast<unsigned>(static_cast<unsigned long long>(c.QuadPart) * 1000ull /
                                 static_cast<unsigned long long>(f));
}

unsigned long long precisionTimer()
{
    LARGE_INTEGER c;
    unsigned long long per64 = static_cast<unsigned long long>(frequency() > 0 ? frequency() : 0) / 64u;
    if (per64 == 0 || !QueryPerformanceCounter(&c))
        return 0;
    // counter * 1000000 / frequency without overflowing early.
    return static_cast<unsigned long long>(c.QuadPart) * 15625ull / per64;
}

unsigned timeStamp()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    if (t < 116444736000000000ull)
        return 0;
    return static_cast<unsigned>((t - 116444736000000000ull) / 10000000ull);
}

// Windows fields are those of UTC, without a time-zone conversion.
bool fields(unsigned stamp, Fields& out)
{
    utcFields(static_cast<long long>(stamp), out);
    return true;
}

} // namespace KlyTimePD
