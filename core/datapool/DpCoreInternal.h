#ifndef KLY_DP_CORE_INTERNAL_H
#define KLY_DP_CORE_INTERNAL_H

#include <string.h>

#include "DpCore.h"
#include "KlyDatapoolTrace.h"
#include "memory/KlyMemoryManager.h"

// The stores' view of their core.
inline DpCore const& DpStoreHost::core() const
{
    return m_core;
}
inline KlyDatapoolStatus DpStoreHost::checkRead(DpReference const& ref) const
{
    return m_core.priv_CheckRead(ref);
}
inline KlyDatapoolStatus DpStoreHost::checkWrite(DpReference const& ref) const
{
    return m_core.priv_CheckWrite(ref);
}
inline DpStoreHost::Cell* DpStoreHost::sideCell(unsigned contextIndex, uint32_t item)
{
    return m_core.sideCell(contextIndex, item);
}
inline void DpStoreHost::indicateRead(DpReference const& ref)
{
    m_core.m_cycle.IndicateRead(ref);
}
inline void DpStoreHost::indicateChange(DpReference const& ref)
{
    m_core.m_cycle.IndicateChange(ref);
}
inline bool DpStoreHost::detach(DpReference const& ref, bool copy, bool& replaced)
{
    // List cells are copied by their store, chosen by the item's kind: the
    // family plays no part.
    return m_core.priv_Detach(ref, DpFamilies::FamilyNone, copy, replaced);
}
inline bool DpStoreHost::detach(DpReference const& ref, DpFamilies::Family family, bool copy, bool& replaced)
{
    return m_core.priv_Detach(ref, family, copy, replaced);
}
inline void DpStoreHost::freeBlock(uint32_t item, Cell cell)
{
    m_core.freeBlock(item, cell);
}
inline uint8_t const* DpStoreHost::entryTarget(Cell cell)
{
    return DpCore::entryTarget(cell);
}
inline DpFamilies::Family DpStoreHost::familyOf(uint32_t item, KlyTypeResourceMgr** manager) const
{
    return m_core.familyOf(item, manager);
}
inline KlyType const* DpStoreHost::followTypedef(KlyType const* type)
{
    return DpCore::followTypedef(type);
}
inline KlyDatapoolStatus DpStoreHost::checkListType(DpReference const& ref, unsigned typeId) const
{
    return m_core.checkListType(ref, typeId);
}
inline uint8_t* DpStoreHost::sideFlagPtr(unsigned contextIndex, uint32_t item)
{
    return m_core.sideFlagPtr(contextIndex, item);
}
inline uint8_t* DpStoreHost::sideSourcePtr(unsigned contextIndex, uint32_t item)
{
    return m_core.sideSourcePtr(contextIndex, item);
}
inline DpStoreHost::Cell* DpStoreHost::valueCell(uint32_t item)
{
    return m_core.priv_ValueCell(item);
}
inline DpStoreHost::Cell* DpStoreHost::writerCell(uint32_t item)
{
    return &m_core.m_writerCells[item];
}
inline DpStoreHost::Cell* DpStoreHost::sharedCell(uint32_t item)
{
    return &m_core.m_sharedCells[item];
}
inline uint8_t const* DpStoreHost::readerFlagPtr(uint32_t item) const
{
    return &m_core.m_readerFlags[item];
}
inline uint8_t const* DpStoreHost::writerFlagPtr(uint32_t item) const
{
    return &m_core.m_writerFlags[item];
}
inline bool DpStoreHost::hasContexts() const
{
    return m_core.m_contexts != nullptr;
}
inline KlyUserspaceMutex& DpStoreHost::contextMutex(unsigned contextIndex)
{
    return m_core.m_contexts[contextIndex].mutex;
}
inline KlyCoreContext* DpStoreHost::scriptContext(unsigned contextIndex) const
{
    return m_core.m_contexts[contextIndex].scriptContext;
}
inline KlyDpItemList& DpStoreHost::execList(unsigned contextIndex)
{
    return m_core.m_contexts[contextIndex].execList;
}
inline bool DpStoreHost::runScript(unsigned contextIndex, uint8_t const* byteCode, uint32_t count)
{
    return m_core.priv_RunScript(contextIndex, byteCode, count, false);
}
inline void DpStoreHost::addObserver(unsigned contextIndex, uint32_t observed, uint32_t observer)
{
    m_core.m_cycle.AddObserver(contextIndex, observed, observer);
}
inline void DpStoreHost::replaceObserver(unsigned contextIndex, uint32_t oldObserved, uint32_t newObserved,
                                         uint32_t observer)
{
    m_core.m_cycle.ReplaceObserver(contextIndex, oldObserved, newObserved, observer);
}
inline KlyDatapoolStatus DpStoreHost::validateReference(KlyDatapoolStatus status, unsigned contextIndex,
                                                         uint32_t referencing, unsigned requiredType,
                                                         uint32_t referenced) const
{
    return m_core.priv_ValidateReference(status, contextIndex, referencing, requiredType, referenced);
}
inline void DpStoreHost::releaseFileUse(uint8_t* source)
{
    m_core.releaseFileUse(source);
}
inline void DpStoreHost::removeObserver(unsigned contextIndex, uint32_t observed, uint32_t observer)
{
    m_core.m_cycle.RemoveObserver(contextIndex, observed, observer);
}

// The cycle's view of its core.
inline DpCore const& DpCycleHost::core() const
{
    return m_core;
}
inline KlyDatapoolStatus DpCycleHost::findContext(unsigned contextWord, unsigned& index) const
{
    return m_core.priv_FindContext(contextWord, index);
}
inline uint32_t DpCycleHost::itemMapCount(unsigned contextIndex) const
{
    return m_core.tableWord(m_core.m_itemMapCounts, contextIndex);
}
inline uint32_t DpCycleHost::itemMapOffset(unsigned contextIndex) const
{
    return m_core.tableWord(m_core.m_itemMapOffsets, contextIndex);
}
inline bool DpCycleHost::lookupItemId(uint32_t offset, uint32_t count, uint32_t index, uint32_t& id) const
{
    return DpCore::lookupMap(m_core.m_image, offset, count, index, id);
}
inline bool DpCycleHost::usesWriterSide(unsigned contextIndex, uint32_t item) const
{
    return m_core.usesWriterSide(contextIndex, item);
}
inline uint8_t* DpCycleHost::sideFlagPtr(unsigned contextIndex, uint32_t item)
{
    return m_core.sideFlagPtr(contextIndex, item);
}
inline uint8_t* DpCycleHost::readerFlags()
{
    return m_core.m_readerFlags;
}
inline uint8_t* DpCycleHost::writerFlags()
{
    return m_core.m_writerFlags;
}
inline uint8_t* DpCycleHost::sharedFlags()
{
    return m_core.m_sharedFlags;
}
inline DpCycleHost::Cell* DpCycleHost::readerCells()
{
    return m_core.m_readerCells;
}
inline DpCycleHost::Cell* DpCycleHost::writerCells()
{
    return m_core.m_writerCells;
}
inline DpCycleHost::Cell* DpCycleHost::sharedCells()
{
    return m_core.m_sharedCells;
}
inline DpCycleHost::Cell* DpCycleHost::valueCell(uint32_t item)
{
    return m_core.priv_ValueCell(item);
}
inline DpContext& DpCycleHost::context(unsigned contextIndex)
{
    return m_core.m_contexts[contextIndex];
}
inline void DpCycleHost::copyValue(Cell& destination, Cell& source, bool move, uint32_t item)
{
    m_core.priv_CopyValue(destination, source, move, item);
}
inline bool DpCycleHost::requestExec(unsigned contextIndex, uint32_t item, bool load)
{
    return m_core.m_virtuals.RequestExec(contextIndex, item, load);
}
inline void DpCycleHost::runRequests(unsigned contextWord, unsigned contextIndex)
{
    m_core.m_virtuals.RunRequests(contextWord, contextIndex);
}

inline void DpCycle::IndicateRead(DpReference const& ref)
{
    if (KLY_Dp_Core.isEnabled(kly::tracing::TraceLevelDebug))
        TraceRef("[DpCore::priv_IndicateRead] for ", ref);
    *m_host.sideFlagPtr(ref.contextIndex, ref.item) |= DpCore::FlagObserved;
}

namespace kly_dp {

// The forms of the dispatch: an object (a number of the element width, a
// String or a KlyResourceHandle) or a buffer of a given size.
enum Form
{
    FormObject = 0,
    FormBuffer = 1
};

// The byte width of a numeric storage family (8, 16, 32, 64 bits); 0 for the
// other families.
inline unsigned widthOf(int family)
{
    switch (family)
    {
    case 1: return 1;  // Family8
    case 2: return 2;  // Family16
    case 3: return 4;  // Family32
    case 4: return 8;  // Family64
    default: return 0;
    }
}

// count entries of width bytes at offset lie inside size bytes.
inline bool fits(uint32_t offset, uint64_t count, unsigned width, uint32_t size)
{
    return count == 0 || static_cast<uint64_t>(offset) + count * width <= size;
}

// A zeroed array of count elements from the memory manager (null when it
// cannot be had).
template <typename T>
T* allocArray(uint32_t count)
{
    return static_cast<T*>(KlyMemoryManager::callocMem(count, sizeof(T)));
}

inline uint32_t rd32(void const* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint16_t rd16(void const* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// Where a self-relative offset stored at entry leads, when the target and
// `need` bytes after it lie inside [begin, end); else null.
inline uint8_t const* relativeTarget(uint8_t const* entry, uint8_t const* begin, uint8_t const* end,
                                     uint64_t need)
{
    int32_t offset = static_cast<int32_t>(rd32(entry));
    int64_t at = static_cast<int64_t>(entry - begin) + offset;
    if (at < 0 || static_cast<uint64_t>(at) + need > static_cast<uint64_t>(end - begin))
        return nullptr;
    return begin + at;
}

// Null resources are never counted in the cells: storing or copying one
// takes no reference and dropping one releases nothing.
inline KlyResourceValue takeHandle(KlyTypeResourceMgr* mgr, uint64_t value)
{
    KlyResourceValue v = static_cast<KlyResourceValue>(value);
    if (mgr == nullptr)
        return v;
    return v == mgr->nullResource() ? v : mgr->addRef(v);
}

inline void releaseHandle(KlyTypeResourceMgr* mgr, uint64_t value)
{
    KlyResourceValue v = static_cast<KlyResourceValue>(value);
    if (mgr != nullptr && v != mgr->nullResource())
        mgr->removeRef(v);
}

// Hands a stored resource value to a reader: a KlyResourceHandle (object
// form) or a raw value (buffer form), each with a reference of its own. A
// handle releases whatever it holds, the null resource too, so it is given
// a reference of every value.
inline void handOutResource(KlyTypeResourceMgr* mgr, uint64_t stored, bool asObject, void* destination)
{
    if (asObject)
    {
        KlyResourceValue v = static_cast<KlyResourceValue>(stored);
        static_cast<KlyResourceHandle*>(destination)->reset(mgr->addRef(v), mgr);
        return;
    }
    KlyResourceValue v = takeHandle(mgr, stored);
    memcpy(destination, &v, sizeof(v));
}

} // namespace kly_dp

#endif
