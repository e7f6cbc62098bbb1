#ifndef KLY_MANUAL_CLOCK_H
#define KLY_MANUAL_CLOCK_H

#include <atomic>
#include "system/KlyTime.h"

// A clock that only moves when told to, for tests of timers, work loops and
// time stamps. While installed, KlyTime reads it in place of the platform
// clock:
//   KlyManualClock clock;            // installs itself, starts at 0
//   clock.advanceMs(250);            // KlyTime::getCurrentTime() == 250
//   clock.setTimeStamp(1400000000);  // KlyTime::getTimeStamp()
// The destructor restores the platform clock. One manual clock at a time.
class KlyManualClock
{
public:
    explicit KlyManualClock(unsigned long long startUs = 0, unsigned stamp = 0)
        : m_us(startUs), m_stamp(stamp)
    {
        KlyClockSource source;
        source.currentTime = &currentTime;
        source.precisionTimer = &precisionTimer;
        source.timeStamp = &timeStamp;
        source.context = this;
        KlyTime::setClockSource(&source);
    }
    ~KlyManualClock() { KlyTime::setClockSource(nullptr); }
    KlyManualClock(KlyManualClock const&) = delete;
    KlyManualClock& operator=(KlyManualClock const&) = delete;

    void advanceMs(unsigned ms) { m_us.fetch_add(static_cast<unsigned long long>(ms) * 1000u); }
    void advanceUs(unsigned long long us) { m_us.fetch_add(us); }
    void setUs(unsigned long long us) { m_us.store(us); }
    void setMs(unsigned long long ms) { m_us.store(ms * 1000u); }
    void setTimeStamp(unsigned stamp) { m_stamp.store(stamp); }

private:
    static unsigned currentTime(void* c)
    {
        return static_cast<unsigned>(static_cast<KlyManualClock*>(c)->m_us.load() / 1000u);
    }
    static unsigned long long precisionTimer(void* c) { return static_cast<KlyManualClock*>(c)->m_us.load(); }
    static unsigned timeStamp(void* c) { return static_cast<KlyManualClock*>(c)->m_stamp.load(); }

    std::atomic<unsigned long long> m_us;
    std::atomic<unsigned> m_stamp;
};

#endif
