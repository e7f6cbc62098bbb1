/*
 * Wraps Win32 sleep, yield and critical sections, with each section built inside its object's
 * m_storage.
 */
#include "pd/KlyThreadPD.h"

#include <new>
#include <windows.h>

static_assert(sizeof(CRITICAL_SECTION) <= 64, "critical section storage too small");

void KlyThreadPD::sleepMs(unsigned ms)
{
    Sleep(ms);
}

void KlyThreadPD::yield()
{
    // Returns at once when this processor has no other ready thread.
    SwitchToThread();
}

KlyCriticalSectionPD::KlyCriticalSectionPD()
{
    InitializeCriticalSection(new (m_storage) CRITICAL_SECTION);
}

KlyCriticalSectionPD::~KlyCriticalSectionPD()
{
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void KlyCriticalSectionPD::enter()
{
    // The owning thread may enter again; each enter needs its own leave.
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void KlyCriticalSectionPD::leave()
{
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}
