/*
 * Reads, creates and frees decoded vector image records, and wraps one record as resource data. A
 * record owns its stop array and the paths and paints in its lists, and each path owns three more
 * arrays, so klyFreeVectorRecord takes the whole tree apart. KlyVectorImageData owns its record
 * and frees it through dropRecord, also when it is destroyed.
 */
#include "KlyVectorImageData.h"

#include <math.h>

#include "KlyResourceAlloc.h"

KlyVectorImagePath const* KlyVectorImageRecord::getPath(unsigned index) const
{
    KlyVectorImagePath* path = nullptr;
    return paths.Get(index, path) ? path : nullptr;
}

KlyVectorImageGradient const* KlyVectorImageRecord::getPaint(unsigned index) const
{
    KlyVectorImageGradient* paint = nullptr;
    return paints.Get(index, paint) ? paint : nullptr;
}

bool KlyVectorImageRecord::getRamp(unsigned index, KlyVectorImageColorRamp& ramp) const
{
    return ramps.Get(index, ramp);
}

KlyVectorImageRecord* klyNewVectorRecord()
{
    KlyVectorImageRecord* record = klyres::create<KlyVectorImageRecord>();
    if (record == nullptr)
        return nullptr;
    record->valid = 0;
    record->version = 0;
    record->width = 0;
    record->height = 0;
    record->pathCount = 0;
    record->paintCount = 0;
    record->rampCount = 0;
    record->stopCount = 0;
    record->stops = nullptr;
    return record;
}

void klyFreeVectorRecord(KlyVectorImageRecord* record)
{
    if (record == nullptr)
        return;
    // Goes by the length of the list, not by pathCount, so a record whose decoding stopped halfway
    // is freed with just the paths it got.
    for (unsigned i = 0; i < record->paths.GetCount(); ++i)
    {
        KlyVectorImagePath* path = nullptr;
        record->paths.Get(i, path);
        if (path == nullptr)
            continue;
        KlyMemoryManager::freeMem(path->segments);
        KlyMemoryManager::freeMem(path->coordinates);
        KlyMemoryManager::freeMem(path->dashes);
        KlyMemoryManager::freeMem(path);
    }
    for (unsigned i = 0; i < record->paints.GetCount(); ++i)
    {
        KlyVectorImageGradient* paint = nullptr;
        record->paints.Get(i, paint);
        KlyMemoryManager::freeMem(paint);
    }
    KlyMemoryManager::freeMem(record->stops);
    klyres::destroy(record);
}

int32_t klyVectorSize(float value)
{
    // The negated test also catches NaN, for which the comparison is false.
    if (!(value > 0.0f))
        return 0;
    // As a float this constant rounds up to 2147483648, so what passes on fits an int32_t; the
    // largest such float is 2147483520.
    if (value >= 2147483647.0f)
        return 2147483647;
    return static_cast<int32_t>(value);
}

KlyVectorImageData::KlyVectorImageData(unsigned short typeId, KlyResourceLoader* owner)
    : KlyResourceData(typeId, owner), record(nullptr), width(0), height(0)
{
    setDataClass(ClassVectorImage);
}

KlyVectorImageData::~KlyVectorImageData()
{
    dropRecord();
}

uint32_t KlyVectorImageData::getHash() const
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
}

bool KlyVectorImageData::equals(KlyResourceData const& other) const
{
    // The cast below is valid only for this class. Two data objects without a record compare
    // equal.
    if (other.getDataClass() != ClassVectorImage)
        return false;
    return record == static_cast<KlyVectorImageData const&>(other).record;
}

void KlyVectorImageData::dropRecord()
{
    klyFreeVectorRecord(record);
    // Clearing the pointer keeps the destructor from freeing the record again after an earlier
    // drop.
    record = nullptr;
}
