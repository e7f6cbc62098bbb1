#ifndef KLY_WORK_LOOP_MUTEX_PD_H
#define KLY_WORK_LOOP_MUTEX_PD_H

#include "KlyExport.h"

// The mutex of a work loop: a critical section on Windows, a pthread mutex of
// the normal (non-recursive) type on the device build. A failure to create,
// lock, unlock or destroy it is a critical error.
class KLY_EXPORT KlyWorkLoopMutexPD
{
public:
    KlyWorkLoopMutexPD();
    ~KlyWorkLoopMutexPD();
    KlyWorkLoopMutexPD(KlyWorkLoopMutexPD const&) = delete;
    KlyWorkLoopMutexPD& operator=(KlyWorkLoopMutexPD const&) = delete;

    void lock();
    void unlock();

    // The platform object (pthread_mutex_t* or CRITICAL_SECTION*), for the
    // platform layer's own condition waits.
    void* native() { return m_storage; }

private:
    alignas(8) unsigned char m_storage[64];
};

// Holds a KlyWorkLoopMutexPD for one scope.
class KlyWorkLoopMutexLock
{
public:
    explicit KlyWorkLoopMutexLock(KlyWorkLoopMutexPD& m) : m_mutex(m) { m_mutex.lock(); }
    ~KlyWorkLoopMutexLock() { m_mutex.unlock(); }
    KlyWorkLoopMutexLock(KlyWorkLoopMutexLock const&) = delete;
    KlyWorkLoopMutexLock& operator=(KlyWorkLoopMutexLock const&) = delete;

private:
    KlyWorkLoopMutexPD& m_mutex;
};

// Releases a held KlyWorkLoopMutexPD for one scope (a call that must run with
// the mutex free: a task, a join, a callback) and takes it back at the end.
class KlyWorkLoopMutexUnlock
{
public:
    explicit KlyWorkLoopMutexUnlock(KlyWorkLoopMutexPD& m) : m_mutex(m) { m_mutex.unlock(); }
    ~KlyWorkLoopMutexUnlock() { m_mutex.lock(); }
    KlyWorkLoopMutexUnlock(KlyWorkLoopMutexUnlock const&) = delete;
    KlyWorkLoopMutexUnlock& operator=(KlyWorkLoopMutexUnlock const&) = delete;

private:
    KlyWorkLoopMutexPD& m_mutex;
};

#endif
