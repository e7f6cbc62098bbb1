/*
 * Puts millisecond sleep, yielding and a recursive lock on POSIX calls; the mutex lives inside the
 * lock object's own storage.
 */
#include "pd/KlyThreadPD.h"

#include <errno.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <time.h>

static_assert(sizeof(pthread_mutex_t) <= 64, "mutex storage too small");

void KlyThreadPD::sleepMs(unsigned ms)
{
    struct timespec ts;
    // 1500 ms becomes 1 s and 500000000 ns, since nanosleep rejects a full second in tv_nsec.
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupting signal leaves the unslept time in ts, so the retry sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

void KlyThreadPD::yield()
{
    sched_yield();
}

KlyCriticalSectionPD::KlyCriticalSectionPD()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The owner may enter again, but must leave equally often.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t* m = new (m_storage) pthread_mutex_t;
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

KlyCriticalSectionPD::~KlyCriticalSectionPD()
{
    pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(m_storage));
}

void KlyCriticalSectionPD::enter()
{
    pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(m_storage));
}

void KlyCriticalSectionPD::leave()
{
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m_storage));
}
