/*
 * The object pointer goes with the last strong reference but the block only with the last tracker
 * reference, so a weak reference can still ask a block whose object is gone.
 */
#include "KlyObjectTracker.h"

#include <new>

#include "memory/KlyMemoryManager.h"

KlyObjectTracker::KlyObjectTracker(KlyResourceData* object) : m_strongRefs(0), m_object(nullptr)
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_object = object;
}

KlyObjectTracker* KlyObjectTracker::create(KlyResourceData* object)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyObjectTracker));
    if (block == nullptr)
        return nullptr;
    KlyObjectTracker* tracker = new (block) KlyObjectTracker(object);
    tracker->m_trackerRefs.increment();
    return tracker;
}

void KlyObjectTracker::release()
{
    if (!m_trackerRefs.decrement())
    {
        this->~KlyObjectTracker();
        KlyMemoryManager::freeMem(this);
    }
}

bool KlyObjectTracker::releaseStrong()
{
    // fetch_sub returns the count before the drop, so 1 means that this call took it to 0.
    if (m_strongRefs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return false;
    clearObject();
    return true;
}

void KlyObjectTracker::clearObject()
{
    KlyUserspaceMutexLock lock(m_mutex);
    m_object = nullptr;
}

KlyResourceData* KlyObjectTracker::lockStrong()
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_object == nullptr)
        return nullptr;
    int count = m_strongRefs.load(std::memory_order_acquire);
    // A failed exchange reloads count, so a drop to 0 in the meantime ends the loop with null. A
    // plain increment could revive an object that is already being deleted.
    while (count > 0)
    {
        if (m_strongRefs.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel))
            return m_object;
    }
    return nullptr;
}
