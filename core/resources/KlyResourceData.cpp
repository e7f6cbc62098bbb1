/*
 * Ties the lifetime of resource data to counted references. A strong reference raises the count in
 * the object's tracker, and the one that drops it to 0 passes the object to its owner's
 * deleteData, or frees it directly when there is no owner. Weak references hold only the tracker,
 * which can outlive the object, and lock asks it for a new strong reference.
 */
#include "KlyResourceData.h"

#include "memory/KlyMemoryManager.h"

KlyResourceDataRef& KlyResourceLoader::create(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                              unsigned& status)
{
    return load(out, source, status);
}

unsigned KlyResourceLoader::getCost()
{
    return 1;
}

// The tracker can be null when memory runs out. createData discards such an object, and reset
// turns it into a null reference.
KlyResourceData::KlyResourceData(unsigned short typeId, KlyResourceLoader* owner)
    : m_tracker(KlyObjectTracker::create(this)), m_typeId(typeId), m_dataClass(ClassPlain), m_owner(owner)
{
}

KlyResourceData::~KlyResourceData()
{
    if (m_tracker != nullptr)
    {
        // Weak references may keep the tracker after this, so the pointer is cleared before the
        // object's own tracker reference is dropped.
        m_tracker->clearObject();
        m_tracker->release();
        m_tracker = nullptr;
    }
}

uint32_t KlyResourceData::getHash() const
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

unsigned KlyResourceData::getSize() const
{
    return 1;
}

// Without an override, data equals nothing, not even itself.
bool KlyResourceData::equals(KlyResourceData const& other) const
{
    return false;
}

void KlyResourceData::destroyAndFree(KlyResourceData* data)
{
    if (data == nullptr)
        return;
    // The block goes back to the memory manager, so data must have been allocated there and not by
    // plain new.
    data->~KlyResourceData();
    KlyMemoryManager::freeMem(data);
}

// ---------------------------------------------------------------- strong

KlyResourceDataRef::KlyResourceDataRef(KlyResourceData* data) : m_data(nullptr)
{
    reset(data);
}

KlyResourceDataRef::KlyResourceDataRef(KlyResourceDataRef const& other) : m_data(nullptr)
{
    reset(other.m_data);
}

KlyResourceDataRef& KlyResourceDataRef::operator=(KlyResourceDataRef const& other)
{
    if (this != &other)
        reset(other.m_data);
    return *this;
}

void KlyResourceDataRef::reset(KlyResourceData* data)
{
    // The new reference first: assigning a reference of the same object
    // keeps it alive.
    if (data != nullptr)
    {
        if (data->getTracker() == nullptr)
            data = nullptr;
        else
            data->getTracker()->addStrong();
    }
    release();
    m_data = data;
}

// Takes over a strong reference that is already counted, so nothing is added here. Data without
// such a count would be released once too often.
void KlyResourceDataRef::adopt(KlyResourceData* data)
{
    release();
    m_data = data;
}

void KlyResourceDataRef::release()
{
    KlyResourceData* data = m_data;
    if (data == nullptr)
        return;
    // Cleared before the count drops, so code reached through deleteData finds this reference
    // already empty.
    m_data = nullptr;
    // After a false result another thread may drop the last reference at any moment, so data must
    // not be touched again.
    if (!data->getTracker()->releaseStrong())
        return;
    KlyResourceLoader* owner = data->getOwner();
    if (owner != nullptr)
        owner->deleteData(data);
    else
        KlyResourceData::destroyAndFree(data);
}

// ---------------------------------------------------------------- weak

KlyResourceDataWeakRef::KlyResourceDataWeakRef(KlyResourceDataRef const& strong) : m_tracker(nullptr)
{
    reset(strong);
}

KlyResourceDataWeakRef::KlyResourceDataWeakRef(KlyResourceDataWeakRef const& other)
    : m_tracker(other.m_tracker)
{
    if (m_tracker != nullptr)
        m_tracker->addTrackerRef();
}

KlyResourceDataWeakRef& KlyResourceDataWeakRef::operator=(KlyResourceDataWeakRef const& other)
{
    if (this != &other)
    {
        KlyObjectTracker* tracker = other.m_tracker;
        if (tracker != nullptr)
            tracker->addTrackerRef();
        release();
        m_tracker = tracker;
    }
    return *this;
}

void KlyResourceDataWeakRef::release()
{
    if (m_tracker != nullptr)
    {
        m_tracker->release();
        m_tracker = nullptr;
    }
}

void KlyResourceDataWeakRef::reset(KlyResourceDataRef const& strong)
{
    KlyObjectTracker* tracker = strong.isNull() ? nullptr : strong->getTracker();
    if (tracker != nullptr)
        tracker->addTrackerRef();
    release();
    m_tracker = tracker;
}

KlyResourceDataRef KlyResourceDataWeakRef::lock() const
{
    KlyResourceDataRef result;
    if (m_tracker != nullptr)
    {
        KlyResourceData* data = m_tracker->lockStrong();
        // lockStrong has already counted the reference; reset would count it a second time and the
        // object would never be deleted.
        if (data != nullptr)
            result.adopt(data);
    }
    return result;
}
