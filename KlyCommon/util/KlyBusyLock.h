#ifndef KLY_BUSY_LOCK_H
#define KLY_BUSY_LOCK_H

#include "pd/KlyThreadPD.h"

// Scoped lock over a critical section paired with a busy flag: entering
// takes the critical section, then waits in steps of 1 ms while the flag is
// set, then sets it; leaving the scope clears the flag and leaves the
// critical section. The flag is only touched with the critical section held.
// Not re-entrant: a thread that holds it must not take it again.
class KlyBusyLock
{
public:
    KlyBusyLock(KlyCriticalSectionPD& section, bool& busy) : m_section(section), m_busy(busy)
    {
        m_section.enter();
        while (m_busy)
            KlyThreadPD::sleepMs(1);
        m_busy = true;
    }

    ~KlyBusyLock()
    {
        m_busy = false;
        m_section.leave();
    }

    KlyBusyLock(KlyBusyLock const&) = delete;
    KlyBusyLock& operator=(KlyBusyLock const&) = delete;

private:
    KlyCriticalSectionPD& m_section;
    bool& m_busy;
};

#endif
