#ifndef KLY_ATOMIC_H
#define KLY_ATOMIC_H

#include <atomic>
#include "KlyExport.h"

// Interlocked reference counter.
class KlyAtomicCounter
{
public:
    KlyAtomicCounter() : m_value(0) {}
    // Nothing else may touch a counter that is being destroyed: no fence.
    ~KlyAtomicCounter() { m_value.store(0, std::memory_order_relaxed); }
    KlyAtomicCounter(KlyAtomicCounter const&) = delete;
    KlyAtomicCounter& operator=(KlyAtomicCounter const&) = delete;

    void increment() { m_value.fetch_add(1, std::memory_order_seq_cst); }
    // False exactly when the new value is 0.
    bool decrement() { return m_value.fetch_sub(1, std::memory_order_seq_cst) - 1 != 0; }
    int get() const { return m_value.load(std::memory_order_seq_cst); }
    // The same for a counter that only one thread ever touches: no locked
    // instruction.
    void incrementLocal() { m_value.store(m_value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    bool decrementLocal()
    {
        int now = m_value.load(std::memory_order_relaxed) - 1;
        m_value.store(now, std::memory_order_relaxed);
        return now != 0;
    }

private:
    std::atomic<int> m_value;
};

// Spin lock for short critical sections: sleeps 1 ms after every 64 failed
// attempts. Not recursive.
class KLY_EXPORT KlyUserspaceMutex
{
public:
    KlyUserspaceMutex() : m_word(0) {}
    ~KlyUserspaceMutex() {}
    KlyUserspaceMutex(KlyUserspaceMutex const&) = delete;
    KlyUserspaceMutex& operator=(KlyUserspaceMutex const&) = delete;

    void lock()
    {
        if (m_word.load(std::memory_order_relaxed) == 0 &&
            m_word.exchange(1, std::memory_order_acquire) == 0)
            return;
        lockSlow();
    }
    bool tryLock()
    {
        return m_word.load(std::memory_order_relaxed) == 0 &&
               m_word.exchange(1, std::memory_order_acquire) == 0;
    }
    void unlock() { m_word.exchange(0, std::memory_order_release); }

private:
    void lockSlow();
    std::atomic<int> m_word;
};

// Holds a KlyUserspaceMutex for one scope.
class KlyUserspaceMutexLock
{
public:
    explicit KlyUserspaceMutexLock(KlyUserspaceMutex& m) : m_mutex(m) { m_mutex.lock(); }
    ~KlyUserspaceMutexLock() { m_mutex.unlock(); }
    KlyUserspaceMutexLock(KlyUserspaceMutexLock const&) = delete;
    KlyUserspaceMutexLock& operator=(KlyUserspaceMutexLock const&) = delete;

private:
    KlyUserspaceMutex& m_mutex;
};

// Releases a held KlyUserspaceMutex for one scope and takes it again at the
// scope's end: the form for calling back with the mutex released.
//
//     KlyUserspaceMutexLock lock(m_mutex);
//     ...collect what is due...
//     {
//         KlyUserspaceMutexUnlock unlocked(m_mutex);
//         callback();
//     }
class KlyUserspaceMutexUnlock
{
public:
    explicit KlyUserspaceMutexUnlock(KlyUserspaceMutex& m) : m_mutex(m) { m_mutex.unlock(); }
    ~KlyUserspaceMutexUnlock() { m_mutex.lock(); }
    KlyUserspaceMutexUnlock(KlyUserspaceMutexUnlock const&) = delete;
    KlyUserspaceMutexUnlock& operator=(KlyUserspaceMutexUnlock const&) = delete;

private:
    KlyUserspaceMutex& m_mutex;
};

#endif
