#ifndef KLY_OBJECT_TRACKER_H
#define KLY_OBJECT_TRACKER_H

#include <atomic>

#include "memory/KlyAtomic.h"

class KlyResourceData;

// The shared block behind the references of one resource data object: a
// count of tracker references (the object itself and every weak reference
// hold one), a count of strong references, a user-space mutex and the
// object pointer. The object pointer is set and cleared under the mutex.
//
// A strong reference taken through a weak one (lockStrong) only succeeds
// while the strong count is above 0: once the last strong reference is gone
// the object is on its way to its owner's deleteData and no lock can bring
// it back.
class KlyObjectTracker
{
public:
    // A tracker of the object with one tracker reference; null when memory
    // runs out.
    static KlyObjectTracker* create(KlyResourceData* object);
    // Drops one tracker reference; the last one frees the block.
    void release();
    void addTrackerRef() { m_trackerRefs.increment(); }

    // One more strong reference of an object that the caller knows alive
    // (it holds a strong reference, or it made the object).
    void addStrong() { m_strongRefs.fetch_add(1, std::memory_order_acq_rel); }
    // Drops one strong reference; true when it was the last one. The last
    // one also clears the object pointer under the mutex.
    bool releaseStrong();
    // The object with one new strong reference, or null when the object
    // pointer is clear or its strong count has reached 0.
    KlyResourceData* lockStrong();

    int getStrongCount() const { return m_strongRefs.load(std::memory_order_acquire); }
    int getTrackerCount() const { return m_trackerRefs.get(); }
    // Clears the object pointer (the object's destructor, for an object that
    // never had a strong reference).
    void clearObject();

private:
    explicit KlyObjectTracker(KlyResourceData* object);
    ~KlyObjectTracker() {}
    KlyObjectTracker(KlyObjectTracker const&) = delete;
    KlyObjectTracker& operator=(KlyObjectTracker const&) = delete;

    KlyAtomicCounter m_trackerRefs;
    std::atomic<int> m_strongRefs;
    KlyUserspaceMutex m_mutex;
    KlyResourceData* m_object;
};

#endif
