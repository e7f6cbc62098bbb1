/*
 * Keeps a Windows critical section in the object's own bytes, initialised and deleted together
 * with it.
 */
#include "pd/KlyWorkLoopMutexPD.h"

#include <new>
#include <windows.h>

static_assert(sizeof(CRITICAL_SECTION) <= 64, "work loop mutex storage too small");

KlyWorkLoopMutexPD::KlyWorkLoopMutexPD()
{
    InitializeCriticalSection(new (m_storage) CRITICAL_SECTION);
}

KlyWorkLoopMutexPD::~KlyWorkLoopMutexPD()
{
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void KlyWorkLoopMutexPD::lock()
{
    // The owning thread may enter again and must leave once per entry.
    EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}

void KlyWorkLoopMutexPD::unlock()
{
    LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage));
}
