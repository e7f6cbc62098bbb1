#ifndef KLY_THREAD_PD_H
#define KLY_THREAD_PD_H

#include "KlyExport.h"

// Small thread primitives with one implementation per platform.
class KLY_EXPORT KlyThreadPD
{
public:
    // Suspends the calling thread for about ms milliseconds.
    static void sleepMs(unsigned ms);
    // Lets another ready thread run.
    static void yield();
};

// A recursive operating-system mutex (a critical section on Windows).
class KLY_EXPORT KlyCriticalSectionPD
{
public:
    KlyCriticalSectionPD();
    ~KlyCriticalSectionPD();
    KlyCriticalSectionPD(KlyCriticalSectionPD const&) = delete;
    KlyCriticalSectionPD& operator=(KlyCriticalSectionPD const&) = delete;

    void enter();
    void leave();

private:
    // Storage for the platform object; large enough for a CRITICAL_SECTION
    // or a pthread_mutex_t on every supported target.
    alignas(8) unsigned char m_storage[64];
};

// Holds a KlyCriticalSectionPD for one scope.
class KlyCriticalSectionLock
{
public:
    explicit KlyCriticalSectionLock(KlyCriticalSectionPD& section) : m_section(section) { m_section.enter(); }
    ~KlyCriticalSectionLock() { m_section.leave(); }
    KlyCriticalSectionLock(KlyCriticalSectionLock const&) = delete;
    KlyCriticalSectionLock& operator=(KlyCriticalSectionLock const&) = delete;

private:
    KlyCriticalSectionPD& m_section;
};

#endif
