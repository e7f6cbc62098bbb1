#ifndef KLY_BUSY_LOCK_H
#define KLY_BUSY_LOCK_H

#include "pd/KlyThreadPD.h"

// Scoped lock over a critical section paired with a busy flag, the lock of
// the loaders that share state between threads: entering takes the critical
// section, then waits in steps of 1 ms while the flag is set, then sets it;
// release (or leaving the scope) clears the flag and leaves the critical
// section. The flag is only touched with the critical section held.
// release and enter let a scope give the lock up and take it again, e.g.
// around a call that must not run under it. Not re-entrant: a thread that
// holds it must not take it again.
class KlyBusyLock
{
public:
    KlyBusyLock(KlyCriticalSectionPD& section, bool& busy) : m_section(section), m_busy(busy), m_held(false)
    {
        enter();
    }

    ~KlyBusyLock() { release(); }

    // Takes the lock again after release; nothing when it is held.
    void enter()
    {
        if (m_held)
            return;
        m_section.enter();
        while (m_busy)
            KlyThreadPD::sleepMs(1);
        m_busy = true;
        m_held = true;
    }

    // Gives the lock up; nothing when it is not held.
    void release()
    {
        if (!m_held)
            return;
        m_busy = false;
        m_held = false;
        m_section.leave();
    }

    bool isHeld() const { return m_held; }

    KlyBusyLock(KlyBusyLock const&) = delete;
    KlyBusyLock& operator=(KlyBusyLock const&) = delete;

private:
    KlyCriticalSectionPD& m_section;
    bool& m_busy;
    bool m_held;
};

#endif
