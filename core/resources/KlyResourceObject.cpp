/*
 * Manages the data of one resource: an origin reference and a list of holders for the further
 * forms. Holders are obtained from the owner and go back to it when they are removed, so the owner
 * must outlive the object. The destructor gives the holders back first and releases the origin
 * last.
 */
#include "KlyResourceObject.h"

#include "KlyResourceTrace.h"
#include "KlyResourceTraceChannels.h"

using kly::tracing::TraceLevelDebug;

// A new object has no handle and is on no live list. first may be empty; the first strong addData
// then fills the origin.
KlyResourceObject::KlyResourceObject(KlyResourceHolderOwner* holderOwner, unsigned type, bool isPersistent,
                                     KlyResourceDataRef const& first)
    : owner(holderOwner),
      handle(NoHandle),
      typeId(type),
      persistent(isPersistent ? 1 : 0),
      origin(first),
      borrowedList(false),
      livePrev(nullptr),
      liveNext(nullptr)
{
}

KlyResourceObject::~KlyResourceObject()
{
    clearData();
    origin.release();
}

KlyResourceDataHolder* KlyResourceObject::holderAt(unsigned index) const
{
    KlyResourceDataHolder* holder = nullptr;
    dataList.Get(index, holder);
    return holder;
}

// The pointer leaves the list before the holder is freed, so the list does not keep a freed
// holder.
void KlyResourceObject::removeHolder(unsigned index)
{
    KlyResourceDataHolder* holder = holderAt(index);
    dataList.Remove(index, 1);
    if (holder != nullptr)
        owner->freeHolder(holder);
}

// Goes from the newest holder to the oldest: with three holders, i runs 3, 2, 1 and the indexes
// are 2, 1, 0. The origin is left alone, so hasData can still be true afterwards.
void KlyResourceObject::clearData()
{
    unsigned count = dataList.GetCount();
    for (unsigned i = count; i > 0; --i)
    {
        KlyResourceDataHolder* holder = holderAt(i - 1);
        if (holder != nullptr)
            owner->freeHolder(holder);
    }
    dataList.Clear();
}

bool KlyResourceObject::addData(KlyResourceDataRef const& data, bool strong)
{
    if (strong && origin.isNull())
    {
        klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourceObject::addData] [this=",
                      static_cast<void const*>(this), "] data=", static_cast<void const*>(data.get()));
        origin = data;
        return true;
    }
    klyres::trace(KLY_Resourcer, TraceLevelDebug, "[KlyResourceObject::addData] [this=", static_cast<void const*>(this),
                  "] data=", static_cast<void const*>(data.get()), ", dataFormat=",
                  data.isNull() ? 65535u : static_cast<unsigned>(data->getTypeId()), ", refType=",
                  strong ? 1u : 0u);
    KlyResourceDataHolder* holder = owner->newHolder();
    if (holder == nullptr)
        return false;
    if (strong)
        holder->strong = data;
    else
        holder->weak.reset(data);
    // A holder that did not get into the list would have no other way back to the owner.
    if (!dataList.Append(holder))
    {
        owner->freeHolder(holder);
        return false;
    }
    return true;
}
