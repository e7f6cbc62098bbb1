#ifndef KLY_TEXT_ENGINE_LOCK_H
#define KLY_TEXT_ENGINE_LOCK_H

#include <atomic>
#include <thread>

#include "pd/KlyWorkLoopMutexPD.h"

// The engine's entry lock: a plain (non-recursive) mutex on the device
// build, a critical section with a busy flag on Windows. The owning thread
// is recorded, so a callback that calls the engine again is refused at once
// instead of waiting for itself.
class KlyTextEngineLock
{
public:
    KlyTextEngineLock() : m_owner(std::thread::id()), m_busy(false) {}
    KlyTextEngineLock(KlyTextEngineLock const&) = delete;
    KlyTextEngineLock& operator=(KlyTextEngineLock const&) = delete;

    // False (nothing taken) when the calling thread holds the lock already.
    bool enter();
    void leave();
    bool heldByCaller() const { return m_owner.load(std::memory_order_acquire) == std::this_thread::get_id(); }

private:
    KlyWorkLoopMutexPD m_mutex;
    std::atomic<std::thread::id> m_owner;
    bool m_busy;
};

#endif
