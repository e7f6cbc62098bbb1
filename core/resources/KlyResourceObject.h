#ifndef KLY_RESOURCE_OBJECT_H
#define KLY_RESOURCE_OBJECT_H

#include <stdint.h>

#include "container/KlyChunkArray.h"
#include "memory/KlyAtomic.h"
#include "KlyResourceData.h"

// One element of a resource's data list: a strong or a weak reference.
struct KlyResourceDataHolder
{
    KlyResourceDataRef strong;
    KlyResourceDataWeakRef weak;

    // The held data with a strong reference, or empty when a weak
    // reference's object is gone.
    KlyResourceDataRef get() const { return !strong.isNull() ? strong : weak.lock(); }
};

// The owner of every resource object's holders (a face of the resourcer).
class KlyResourceHolderOwner
{
public:
    virtual KlyResourceDataHolder* newHolder() = 0;
    // Releases both references of the holder and frees it.
    virtual void freeHolder(KlyResourceDataHolder* holder) = 0;

protected:
    ~KlyResourceHolderOwner() {}
};

// One resource: its first data (the origin) and every form made from it,
// newest last, with an atomic reference count. Used under its resourcer's
// lock except for the count.
class KlyResourceObject
{
public:
    static uint32_t const NoHandle = 0xFFFFFFFFu;

    KlyResourceObject(KlyResourceHolderOwner* owner, unsigned typeId, bool persistent,
                      KlyResourceDataRef const& origin);
    ~KlyResourceObject();

    // Adds data: with strong set and no origin yet it becomes the origin,
    // else a holder (strong or weak) is appended. False when memory runs
    // out.
    bool addData(KlyResourceDataRef const& data, bool strong);
    // Whether an origin or a data holder exists.
    bool hasData() const { return !origin.isNull() || dataList.GetCount() > 0; }
    // Frees every holder and the list.
    void clearData();
    KlyResourceDataHolder* holderAt(unsigned index) const;
    // Frees the holder at index and removes it from the list.
    void removeHolder(unsigned index);

    KlyResourceHolderOwner* owner;
    uint32_t handle;
    uint32_t typeId;
    uint8_t persistent;
    KlyResourceDataRef origin;
    KlyChunkArray<KlyResourceDataHolder*> dataList;
    bool borrowedList;
    KlyAtomicCounter refs;
    // Every live resource of a resourcer is on one list.
    KlyResourceObject* livePrev;
    KlyResourceObject* liveNext;

private:
    KlyResourceObject(KlyResourceObject const&) = delete;
    KlyResourceObject& operator=(KlyResourceObject const&) = delete;
};

#endif
