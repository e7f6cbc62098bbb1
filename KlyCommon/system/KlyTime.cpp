/*
 * Answers time queries through a replaceable set of clock functions. The getters for the current
 * time go through source(), which picks the installed source or else the platform's, and hand that
 * source its own context. The calendar getters do not use the source: they split the stamp they
 * are given with KlyTimePD.
 */
#include "system/KlyTime.h"

#include <atomic>
#include "pd/KlyTimePD.h"

namespace {

unsigned platformCurrentTime(void*) { return KlyTimePD::currentTime(); }
unsigned long long platformPrecisionTimer(void*) { return KlyTimePD::precisionTimer(); }
unsigned platformTimeStamp(void*) { return KlyTimePD::timeStamp(); }

KlyClockSource const s_platformSource = {&platformCurrentTime, &platformPrecisionTimer,
                                         &platformTimeStamp, nullptr};

// An installed source is copied into one of two slots, alternately, and then
// published; a reader that still holds the previous slot keeps a complete
// copy.
KlyClockSource s_slots[2];
unsigned s_nextSlot = 0;
std::atomic<KlyClockSource const*> s_source(nullptr);

inline KlyClockSource const& source()
{
    KlyClockSource const* s = s_source.load(std::memory_order_acquire);
    return s != nullptr ? *s : s_platformSource;
}

bool fieldsOf(unsigned stamp, KlyTimePD::Fields& f)
{
    return KlyTimePD::fields(stamp, f);
}

} // namespace

KlyTime::KlyTime() : m_value(getCurrentTime()) {}

unsigned KlyTime::getCurrentTime()
{
    // Fetched once, so that function and context belong to the same source even if another one is
    // installed in between.
    KlyClockSource const& s = source();
    return s.currentTime(s.context);
}

unsigned long long KlyTime::getPrecisionTimer()
{
    KlyClockSource const& s = source();
    return s.precisionTimer(s.context);
}

unsigned KlyTime::getTimeStamp()
{
    KlyClockSource const& s = source();
    return s.timeStamp(s.context);
}

void KlyTime::setClockSource(KlyClockSource const* newSource)
{
    // A source that lacks one of its functions is treated like null and brings back the platform
    // clock, so the getters can call the pointers without checking them.
    if (newSource == nullptr || newSource->currentTime == nullptr ||
        newSource->precisionTimer == nullptr || newSource->timeStamp == nullptr)
    {
        s_source.store(nullptr, std::memory_order_release);
        return;
    }
    KlyClockSource& slot = s_slots[s_nextSlot];
    s_nextSlot ^= 1u;
    slot = *newSource;
    // The slot is filled before this release store. It pairs with the acquire load in source(), so
    // a reader that sees the pointer also sees the complete copy.
    s_source.store(&slot, std::memory_order_release);
}

unsigned KlyTime::getTimeStampYear(unsigned stamp)
{
    KlyTimePD::Fields f;
    return fieldsOf(stamp, f) ? f.year : 0;
}

unsigned KlyTime::getTimeStampMonth(unsigned stamp)
{
    KlyTimePD::Fields f;
    return fieldsOf(stamp, f) ? f.month : 0;
}

unsigned KlyTime::getTimeStampDay(unsigned stamp)
{
    KlyTimePD::Fields f;
    return fieldsOf(stamp, f) ? f.day : 0;
}

unsigned KlyTime::getTimeStampWeekday(unsigned stamp)
{
    KlyTimePD::Fields f;
    return fieldsOf(stamp, f) ? f.weekday : 0;
}

// 0 is also the answer for a stamp that cannot be split, so here it may equally mean midnight.
unsigned KlyTime::getTimeStampHour(unsigned stamp)
{
    KlyTimePD::Fields f;
    return fieldsOf(stamp, f) ? f.hour : 0;
}

unsigned KlyTime::getTimeStampMinute(unsigned stamp)
{
    KlyTimePD::Fields f;
    return fieldsOf(stamp, f) ? f.minute : 0;
}

unsigned KlyTime::getTimeStampSecond(unsigned stamp)
{
    KlyTimePD::Fields f;
    return fieldsOf(stamp, f) ? f.second : 0;
}
