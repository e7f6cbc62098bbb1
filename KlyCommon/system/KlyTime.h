#ifndef KLY_TIME_H
#define KLY_TIME_H

#include "KlyExport.h"

// Where KlyTime reads its clocks. The platform source is used unless another
// one is installed with KlyTime::setClockSource; tests install their own
// (see system/KlyManualClock.h) so that timers and time stamps can be driven
// without sleeping. Every function receives the source's context pointer.
struct KlyClockSource
{
    // Milliseconds of a monotonic clock, truncated to 32 bits.
    unsigned (*currentTime)(void* context);
    // Microseconds of the same clock.
    unsigned long long (*precisionTimer)(void* context);
    // Wall-clock seconds since 1970-01-01 00:00:00 UTC.
    unsigned (*timeStamp)(void* context);
    void* context;
};

// The millisecond clock of the work loops and timers, the microsecond timer
// of trace time stamps and calendar time stamps with their fields. All
// functions may be called from any thread.
class KLY_EXPORT KlyTime
{
public:
    // A value holding getCurrentTime().
    KlyTime();

    // Milliseconds of a monotonic clock (never set back when the wall clock
    // is changed); wraps after about 49.7 days; 0 when it cannot be read.
    static unsigned getCurrentTime();
    // Microseconds of the same clock; 0 when it cannot be read.
    static unsigned long long getPrecisionTimer();
    // Seconds since 1970-01-01 00:00:00 UTC (wall clock); 0 on failure.
    static unsigned getTimeStamp();

    // Fields of a time stamp: UTC on Windows, local time on the device. The
    // stamp counts unsigned seconds from 1970, so stamps up to 2106 convert.
    // Each returns 0 when the stamp cannot be converted.
    static unsigned getTimeStampYear(unsigned stamp);    // e.g. 2014
    static unsigned getTimeStampMonth(unsigned stamp);   // 0 to 11
    static unsigned getTimeStampDay(unsigned stamp);     // 1 to 31
    static unsigned getTimeStampWeekday(unsigned stamp); // 0 Sunday to 6 Saturday
    static unsigned getTimeStampHour(unsigned stamp);    // 0 to 23
    static unsigned getTimeStampMinute(unsigned stamp);  // 0 to 59
    static unsigned getTimeStampSecond(unsigned stamp);  // 0 to 59

    // Installs a clock source (copied); null restores the platform clock.
    static void setClockSource(KlyClockSource const* source);

    // This value minus the other (unsigned, wraps).
    KlyTime operator-(KlyTime const& other) const
    {
        KlyTime t(m_value - other.m_value, 0);
        return t;
    }
    KlyTime& operator+=(KlyTime const& other)
    {
        m_value += other.m_value;
        return *this;
    }
    unsigned getValue() const { return m_value; }

private:
    KlyTime(unsigned value, int) : m_value(value) {}

    unsigned m_value;
};

#endif
