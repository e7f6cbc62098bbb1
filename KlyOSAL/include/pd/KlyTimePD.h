#ifndef KLY_TIME_PD_H
#define KLY_TIME_PD_H

// The platform clocks behind KlyTime (system/KlyTime.h). Internal to the
// base library: components use KlyTime.
namespace KlyTimePD {

// Monotonic clock: milliseconds truncated to 32 bits, and microseconds;
// 0 when the clock cannot be read.
unsigned currentTime();
unsigned long long precisionTimer();
// Wall clock: seconds since 1970-01-01 00:00:00 UTC, truncated to 32 bits.
unsigned timeStamp();

// Calendar fields of a stamp (unsigned seconds since 1970): UTC on Windows,
// local time on the device. False when the stamp cannot be converted.
struct Fields
{
    unsigned year;
    unsigned month;   // 0 to 11
    unsigned day;     // 1 to 31
    unsigned weekday; // 0 Sunday
    unsigned hour;
    unsigned minute;
    unsigned second;
};
bool fields(unsigned stamp, Fields& out);

// Fields of the proleptic Gregorian UTC calendar for seconds since 1970
// (negative before). Shared by the platforms.
void utcFields(long long seconds, Fields& out);

} // namespace KlyTimePD

#endif
