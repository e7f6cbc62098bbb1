/*
 * Keeps a pthread mutex in the object's own storage: the constructor builds it there, and lock,
 * unlock and the destructor reach it through asMutex. A nonzero result from init, lock, unlock or
 * destroy goes to kly_osal_critical_error with a message. The mutex has to be unlocked when the
 * object is destroyed.
 */
#include "pd/KlyWorkLoopMutexPD.h"

#include "system/KlyAssert.h"

#include <new>
#include <pthread.h>

static_assert(sizeof(pthread_mutex_t) <= 64, "work loop mutex storage too small");

namespace {

// A broken loop mutex leaves the loop's queue unprotected: a critical
// error (the default handler logs it and ends the process).
void criticalMutexError(char const* text, int line)
{
    kly_osal_critical_error(text, __FILE__, line);
}

pthread_mutex_t* asMutex(void* storage)
{
    return static_cast<pthread_mutex_t*>(storage);
}

} // namespace

KlyWorkLoopMutexPD::KlyWorkLoopMutexPD()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // A normal mutex is not recursive: a thread that locks it twice waits for itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    pthread_mutex_t* m = new (m_storage) pthread_mutex_t;
    int rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        criticalMutexError("\"init mutex failed\"", __LINE__);
}

KlyWorkLoopMutexPD::~KlyWorkLoopMutexPD()
{
    if (pthread_mutex_destroy(asMutex(m_storage)) != 0)
        criticalMutexError("\"destroy mutex failed\"", __LINE__);
}

void KlyWorkLoopMutexPD::lock()
{
    if (pthread_mutex_lock(asMutex(m_storage)) != 0)
        criticalMutexError("\"lock mutex failed\"", __LINE__);
}

void KlyWorkLoopMutexPD::unlock()
{
    if (pthread_mutex_unlock(asMutex(m_storage)) != 0)
        criticalMutexError("\"unlock mutex failed\"", __LINE__);
}
