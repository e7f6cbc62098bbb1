#ifndef KLY_CRITICAL_SECTION_GUARD_H
#define KLY_CRITICAL_SECTION_GUARD_H

#include "pd/KlyThreadPD.h"

// Holds a critical section paired with a busy byte, the lock of the loaders
// that share state between threads. Entering takes the critical section,
// then waits 1 ms at a time while the busy byte is set, sets it and counts
// one hold; releaseAll clears the busy byte and leaves the critical section
// once per hold. The destructor releases whatever is still held.
class KlyCriticalSectionGuard
{
public:
    KlyCriticalSectionGuard(KlyCriticalSectionPD& section, bool& busy)
        : m_section(section), m_busy(busy), m_holds(0)
    {
        enter();
    }
    ~KlyCriticalSectionGuard() { releaseAll(); }

    void enter()
    {
        m_section.enter();
        while (m_busy)
            KlyThreadPD::sleepMs(1);
        m_busy = true;
        ++m_holds;
    }

    void releaseAll()
    {
        if (m_holds == 0)
            return;
        m_busy = false;
        for (; m_holds > 0; --m_holds)
            m_section.leave();
    }

    unsigned getHolds() const { return m_holds; }

private:
    KlyCriticalSectionGuard(KlyCriticalSectionGuard const&) = delete;
    KlyCriticalSectionGuard& operator=(KlyCriticalSectionGuard const&) = delete;

    KlyCriticalSectionPD& m_section;
    bool& m_busy;
    unsigned m_holds;
};

#endif
