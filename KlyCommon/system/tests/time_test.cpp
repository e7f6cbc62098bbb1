#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "system/KlyManualClock.h"
#include "system/KlyTime.h"

namespace {

void setZone(char const* tz)
{
#if defined(_WIN32)
    _putenv_s("TZ", tz);
    _tzset();
#else
    setenv("TZ", tz, 1);
    tzset();
#endif
}

struct FieldCase
{
    unsigned stamp;
    unsigned year, month, day, weekday, hour, minute, second;
};

// Under TZ=UTC the local fields of the device build equal the UTC fields of
// the Windows build.
TEST(KlyTimeFields, FieldsOfStampsUnderUtc)
{
    setZone("UTC");
    FieldCase const cases[] = {
        {0, 1970, 0, 1, 4, 0, 0, 0},
        {86399, 1970, 0, 1, 4, 23, 59, 59},
        {951782400, 2000, 1, 29, 2, 0, 0, 0},
        {1234567890, 2009, 1, 13, 5, 23, 31, 30},
        {1400000000, 2014, 4, 13, 2, 16, 53, 20},
        // Across the signed 32-bit limit and up to the end of the stamp.
        {0x7FFFFFFFu, 2038, 0, 19, 2, 3, 14, 7},
        {0x80000000u, 2038, 0, 19, 2, 3, 14, 8},
        {4107542399u, 2100, 1, 28, 0, 23, 59, 59},
        {4107542400u, 2100, 2, 1, 1, 0, 0, 0}, // 2100 is no leap year
        {0xFFFFFFFFu, 2106, 1, 7, 0, 6, 28, 15},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(KlyTime::getTimeStampYear(c.stamp), c.year) << c.stamp;
        EXPECT_EQ(KlyTime::getTimeStampMonth(c.stamp), c.month) << c.stamp;
        EXPECT_EQ(KlyTime::getTimeStampDay(c.stamp), c.day) << c.stamp;
        EXPECT_EQ(KlyTime::getTimeStampWeekday(c.stamp), c.weekday) << c.stamp;
        EXPECT_EQ(KlyTime::getTimeStampHour(c.stamp), c.hour) << c.stamp;
        EXPECT_EQ(KlyTime::getTimeStampMinute(c.stamp), c.minute) << c.stamp;
        EXPECT_EQ(KlyTime::getTimeStampSecond(c.stamp), c.second) << c.stamp;
    }
}

#if !defined(_WIN32)
// The device build gives the fields of the local zone, also after 2038.
TEST(KlyTimeFields, DeviceFieldsFollowTheLocalZone)
{
    setZone("XYZ-2"); // two hours east of UTC, no daylight saving
    EXPECT_EQ(KlyTime::getTimeStampHour(0), 2u);
    EXPECT_EQ(KlyTime::getTimeStampHour(0xFFFFFFFFu), 8u);
    EXPECT_EQ(KlyTime::getTimeStampDay(22 * 3600), 2u);
    setZone("UTC");
}
#endif

TEST(KlyTimeClock, ManualClockDrivesCurrentTimePrecisionTimerAndStamp)
{
    KlyManualClock clock(1500, 1400000000);
    EXPECT_EQ(KlyTime::getCurrentTime(), 1u);
    EXPECT_EQ(KlyTime::getPrecisionTimer(), 1500u);
    EXPECT_EQ(KlyTime::getTimeStamp(), 1400000000u);
    KlyTime start;
    clock.advanceMs(250);
    EXPECT_EQ(KlyTime::getCurrentTime(), 251u);
    EXPECT_EQ((KlyTime() - start).getValue(), 250u);
}

TEST(KlyTimeClock, DifferenceAcrossTheWrapOfTheMillisecondClock)
{
    KlyManualClock clock((0x100000000ull - 16u) * 1000u);
    KlyTime before;
    EXPECT_EQ(before.getValue(), 0xFFFFFFF0u);
    clock.advanceMs(40);
    KlyTime after;
    EXPECT_EQ(after.getValue(), 24u);
    KlyTime d = after - before;
    EXPECT_EQ(d.getValue(), 40u);
    d += d;
    EXPECT_EQ(d.getValue(), 80u);
}

TEST(KlyTimeClock, PlatformClockReturnsAfterTheManualClockEnds)
{
    {
        KlyManualClock clock(0);
        EXPECT_EQ(KlyTime::getPrecisionTimer(), 0u);
    }
    unsigned long long a = KlyTime::getPrecisionTimer();
    unsigned long long b = KlyTime::getPrecisionTimer();
    EXPECT_GT(a, 0u);
    EXPECT_LE(a, b); // monotonic
    // The millisecond clock is the same clock: a microsecond reading lies
    // between two millisecond readings around it (in wrapping arithmetic).
    unsigned ms1 = KlyTime::getCurrentTime();
    unsigned long long us = KlyTime::getPrecisionTimer();
    unsigned ms2 = KlyTime::getCurrentTime();
    unsigned fromUs = static_cast<unsigned>(us / 1000u);
    EXPECT_LE(fromUs - ms1, ms2 - ms1);
    // The stamp is wall-clock time: between two readings of time() around it.
    // time() may read the kernel's coarse clock, which lags the precise one
    // by up to a tick, so just after a second turns it can still give the
    // second before: the reading after may be one second behind.
    long long before = static_cast<long long>(time(nullptr));
    long long stamp = static_cast<long long>(KlyTime::getTimeStamp());
    long long after = static_cast<long long>(time(nullptr));
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after + 1);
}

} // namespace
