// The dispatch of whole-item and element operations over the per-kind stores
// with their kind and type checks, the copy-on-write of a side's cell, and
// the copies and releases of cells of every kind.
#include "DpCoreInternal.h"

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly_dp::rd32;
using kly_dp::handOutResource;
using kly_dp::releaseHandle;
using kly_dp::takeHandle;
using kly_dp::FormBuffer;
using kly_dp::FormObject;
using kly_dp::widthOf;

// A cell of this sort points at an entry whose first four bytes are a signed distance from the
// entry itself. An entry at 0x1000 holding -16 leads to 0x0FF0, so the data may lie on either side
// of it.
uint8_t const* DpCore::entryTarget(Cell cell)
{
    uint8_t const* entry = reinterpret_cast<uint8_t const*>(cell);
    return entry + static_cast<int32_t>(rd32(entry));
}

// Gives back one use of the value file that a source byte names. The byte becomes NoFile
// afterwards, so a second call for the same byte changes nothing and the count drops once per use.
void DpCore::releaseFileUse(uint8_t* source)
{
    if (*source != NoFile)
    {
        m_usage(*source, -1);
        *source = NoFile;
    }
}

// Builds a separate block with the source's content. An empty source succeeds with copy at 0, so
// callers have to look at the return value, not at copy, to tell success from failure.
bool DpCore::deepCopy(Family family, Cell source, Cell& copy)
{
    copy = 0;
    if (source == 0)
        return true;
    if (family == Family64)
    {
        void* block = KlyMemoryManager::allocMem(8);
        if (block == nullptr)
            return false;
        memcpy(block, reinterpret_cast<void const*>(source), 8);
        copy = reinterpret_cast<Cell>(block);
        return true;
    }
    if (family == FamilyString)
    {
        String borrowed(reinterpret_cast<void*>(source), true);
        String own;
        if (!own.assign(borrowed))
            return false;
        copy = reinterpret_cast<Cell>(own.yieldData());
        // A null block is accepted only when the source's size is at most 1. For a longer string
        // it means the copy failed, and reporting success would silently lose the text.
        return copy != 0 || borrowed.getSize() <= 1;
    }
    // The remaining families get no block here: the result is true with copy left at 0, just as
    // for an empty source.
    return true;
}

// Frees the storage behind one cell but leaves the cell value as it was, so the caller must
// overwrite or clear it. Lists go to their stores because the layout of their records is known
// there. Blocks of read-only items are left alone, as they were not allocated from the memory
// manager.
void DpCore::freeBlock(uint32_t item, Cell cell)
{
    if (kindOf(item) == KindList || kindOf(item) == KindRefList)
        return m_lists.Free(item, cell);
    if (kindOf(item) == KindWindowedList)
        return m_wlists.Free(item, cell);
    if (cell != 0 && !isReadOnly(item))
        KlyMemoryManager::freeMem(reinterpret_cast<void*>(cell));
}

// Gives the side named by ref its own storage before a change. With copy false the old content is
// not duplicated and the cell ends up 0, which suits a caller about to overwrite everything. When
// replaced comes back true, the cell holds another block than before, so a pointer taken from it
// earlier is no longer this side's data.
bool DpCore::priv_Detach(DpReference const& ref, Family family, bool copy, bool& replaced)
{
    replaced = false;
    uint32_t i = ref.item;
    unsigned reader = readerOf(i);
    // Items without a shared copy, and items read and written by one
    // context, never share storage.
    if (reader == writerOf(i) || i >= m_sharedCount)
        return true;
    // The writer side needs no ownership transfer: it simply lets go of the common block, which
    // the other cells still hold.
    if (ref.contextIndex != reader)
    {
        if (m_writerFlags[i] & FlagPrivateCopy)
            return true;
        Cell& cell = m_writerCells[i];
        Cell fresh = 0;
        // A failed copy returns before the flag is set, so the writer cell still counts as shared
        // and a later call can try again.
        if (cell != 0 && copy && !deepCopy(i, family, cell, fresh))
            return false;
        m_writerFlags[i] |= FlagPrivateCopy;
        if (cell != 0)
        {
            // The old data stays with the shared cell (or the reader) that
            // shares it.
            cell = fresh;
            replaced = true;
        }
        return true;
    }
    if (m_readerFlags[i] & FlagPrivateCopy)
        return true;
    Cell* cell = priv_ValueCell(i);
    // An empty cell has no storage in common with the other side, so marking it private is enough.
    if (*cell == 0)
    {
        m_readerFlags[i] |= FlagPrivateCopy;
        return true;
    }
    Context& rc = m_contexts[reader];
    // Moving a block between the reader cell and the shared cell touches two cells that have to
    // change together, so both are rewritten under the reader mutex.
    KlyUserspaceMutexLock lock(rc.readerMutex);
    bool ok = true;
    // Without a pending change the block in the reader cell may also be in use by the writer. The
    // block therefore moves to the shared cell, which keeps it alive, and the reader continues
    // with the fresh copy. With FlagChanged set, the shared cell already carries a newer value and
    // must not be overwritten, so the reader keeps its block and only becomes private.
    if (!(m_sharedFlags[i] & FlagChanged))
    {
        Cell fresh = 0;
        if (copy && !deepCopy(i, family, *cell, fresh))
            ok = false;
        else
        {
            // The shared cell holds nothing at this point: update moved its
            // pointer into the reader cell.
            freeBlock(i, m_sharedCells[i]);
            m_sharedCells[i] = *cell;
            *cell = fresh;
            replaced = true;
        }
    }
    // After a failed copy the flag stays clear and the reader cell still holds the old block, so
    // the state is the same as before the call.
    if (ok)
        m_readerFlags[i] |= FlagPrivateCopy;
    return ok;
}

// Takes the status of the preceding step so that calls can be chained: an earlier error is passed
// through unchanged. A reference is accepted only if it names an existing item other than the
// referencing one, the context reads or writes that item, and the item's own type id equals the
// required one. Typedefs are not followed for this comparison.
KlyDatapoolStatus DpCore::priv_ValidateReference(KlyDatapoolStatus status, unsigned contextIndex,
                                                 uint32_t referencing, unsigned requiredType,
                                                 uint32_t referenced) const
{
    if (status != KlyDatapoolStatus::OK)
        return status;
    if (referenced >= m_itemCount || referenced == referencing)
        return KlyDatapoolStatus::InvalidItem;
    if (readerOf(referenced) != contextIndex && writerOf(referenced) != contextIndex)
        return KlyDatapoolStatus::InvalidItem;
    KlyType const* t = typeOf(referenced);
    if (t == nullptr || t->getTypeId() != requiredType)
        return KlyDatapoolStatus::InvalidItem;
    return KlyDatapoolStatus::OK;
}

// Hands a value from one cell to another. For block-based kinds the pointer is passed on and
// nothing is duplicated, so without move both cells name the same block afterwards. That sharing
// is what priv_Detach later resolves.
void DpCore::priv_CopyCell(Cell& dst, Cell& src, bool move, uint32_t item)
{
    if (kindOf(item) == KindWindowedList)
    {
        // As for plain lists: the cells share the record until a side makes
        // its private copy.
        if (dst != src)
            m_wlists.Free(item, dst);
        dst = src;
        if (move)
            src = 0;
        return;
    }
    if (kindOf(item) == KindList)
    {
        // The destination takes the source's list; without move both cells
        // share it until a side makes its private copy.
        if (dst != src)
            m_lists.Free(item, dst);
        dst = src;
        if (move)
            src = 0;
        return;
    }
    KlyTypeResourceMgr* mgr = nullptr;
    Family family = familyOf(item, &mgr);
    switch (family)
    {
    case Family8:
    case Family16:
    case Family32:
        // Only the bytes of the value's width are copied. The source is not cleared on a move,
        // because a plain number owns nothing that could be released twice.
        memcpy(&dst, &src, widthOf(family));
        break;
    case Family64:
    case FamilyString:
        // The same guard as for lists: if both cells name one block, it has to survive the
        // assignment.
        if (dst != src)
            freeBlock(item, dst);
        dst = src;
        if (move)
            src = 0;
        break;
    case FamilyResource:
        if (mgr == nullptr)
            break;
    {
        // The new use is taken before the old one is released. If both cells name the same
        // resource, the opposite order could give up its last use before it is taken again.
        Cell taken = takeHandle(mgr, src);
        releaseHandle(mgr, dst);
        dst = taken;
        if (move)
        {
            // The destination holds a use of its own by now, so a move gives back the source's use
            // and leaves the null resource, not 0, as the empty value.
            releaseHandle(mgr, src);
            src = static_cast<Cell>(mgr->nullResource());
        }
    }
        break;
    default:
        break;
    }
}

void DpCore::priv_CopyValue(Cell& dst, Cell& src, bool move, uint32_t item)
{
    // Cells of read-only classes refer into mapped value files: they are
    // never copied or freed here.
    if (isReadOnly(item))
        return;
    unsigned code = storageCode(item);
    // The codes listed here are the ones whose cells may pass between sides. A code missing from
    // the list is skipped without any error, so a new storage kind has to be added here before its
    // values travel.
    switch (code)
    {
    case 2: case 7: case 12: case 17: case 22: case 27: case 32:
    case 4: case 9: case 14: case 19: case 24: case 29:  // plain lists
    case 6: case 11: case 16: case 21: case 26: case 31:  // windowed lists
        priv_CopyCell(dst, src, move, item);
        break;
    default:
        // Virtual, function-typed and reference items (item-reference lists
        // too) stay on their side.
        break;
    }
}

// Brings an item back to its empty state on all sides. An item below m_sharedCount has three
// cells, the value cell, the writer cell and the shared cell, and two file sources. Other items
// have just the value cell and the reader source.
void DpCore::priv_ReleaseItem(uint32_t item)
{
    KlyTypeResourceMgr* mgr = nullptr;
    Family family = familyOf(item, &mgr);
    Cell* cells[3] = {priv_ValueCell(item), nullptr, nullptr};
    uint8_t* sources[2] = {&m_readerSource[item], nullptr};
    unsigned n = 1;
    if (item < m_sharedCount)
    {
        cells[1] = &m_writerCells[item];
        cells[2] = &m_sharedCells[item];
        sources[1] = &m_writerSource[item];
        n = 3;
    }
    bool readOnly = isReadOnly(item);
    // The file uses are given back first because the list and virtual branches below return early
    // and would otherwise skip this step.
    for (unsigned s = 0; s < 2; ++s)
        if (sources[s] != nullptr && *sources[s] != NoFile)
            releaseFileUse(sources[s]);
    if (kindOf(item) == KindList || kindOf(item) == KindRefList)
        return m_lists.ReleaseCells(item, cells, n);
    if (kindOf(item) == KindWindowedList)
        return m_wlists.ReleaseCells(item, cells, n);
    if (kindOf(item) == KindVirtualScalar || kindOf(item) == KindVirtualList)
        return m_virtuals.Release(item);
    for (unsigned k = 0; k < n; ++k)
    {
        Cell& c = *cells[k];
        switch (family)
        {
        case Family8:
        case Family16:
        case Family32:
        case FamilyScript:
            c = 0;
            break;
        case FamilyItemRef:
            // Zero is a valid item index, so an empty item reference is marked with all bits set.
            c = 0xFFFFFFFFu;
            break;
        case Family64:
        case FamilyString:
        case FamilyElementRef:
        {
            // A block that several cells share is freed once.
            if (c != 0 && !readOnly)
            {
                // Later cells with the same pointer are cleared before the block is freed. With
                // cells A, A, B the first pass clears the second cell and frees A, the second pass
                // finds 0, and the third frees B.
                for (unsigned j = k + 1; j < n; ++j)
                    if (*cells[j] == c)
                        *cells[j] = 0;
                KlyMemoryManager::freeMem(reinterpret_cast<void*>(c));
            }
            // Read-only items reach this line without a free: the cell merely stops referring to
            // the mapped data.
            c = 0;
            break;
        }
        case FamilyResource:
            if (mgr != nullptr)
            {
                // Unlike blocks, handles are released for each cell, because priv_CopyCell takes a
                // separate use for every cell it fills.
                releaseHandle(mgr, c);
                c = static_cast<Cell>(mgr->nullResource());
            }
            break;
        default:
            break;
        }
    }
}

// Runs the script of a function item. The cell leads through entryTarget to a record made of a
// 32-bit count followed by the byte code, which is why the code starts at record + 4. A count of 0
// is reported as NoScript, while an empty cell or a context without a script context gives
// Unknown.
KlyDatapoolStatus DpCore::priv_Execute(DpReference const& ref)
{
    KlyDatapoolStatus st = priv_CheckRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Context& ctx = m_contexts[ref.contextIndex];
    Cell cell = *sideCell(ref.contextIndex, ref.item);
    if (ctx.scriptContext == nullptr || cell == 0)
        return KlyDatapoolStatus::Unknown;
    // Checked inside the file when loaded.
    uint8_t const* record = entryTarget(cell);
    uint32_t count = rd32(record);
    if (count == 0)
        return KlyDatapoolStatus::NoScript;
    // A function item's script returns nothing: what it leaves on the
    // unframed operand stack is dropped, so repeated calls do not grow it.
    return priv_RunScript(ref.contextIndex, record + 4, count, true) ? KlyDatapoolStatus::OK
                                                                     : KlyDatapoolStatus::Unknown;
}

// The caller must hold the context mutex. It is released while the interpreter runs and held again
// on return, so other threads may change the context's items in between, and cell pointers read
// before the call should be read again afterwards.
bool DpCore::priv_RunScript(unsigned contextIndex, uint8_t const* byteCode, uint32_t count, bool dropResults)
{
    Context& ctx = m_contexts[contextIndex];
    KlyCoreContext* sc = ctx.scriptContext;
    KlyActionInterpreter* interpreter = sc != nullptr ? sc->getActionInterpreter() : nullptr;
    // This exit comes before the depth is raised, so the counter stays balanced.
    if (interpreter == nullptr)
        return false;
    // The script may read and write items of this context through the access
    // interface, which takes the context mutex again; LoadValues refuses to
    // run while the depth is not 0.
    ++ctx.scriptDepth;
    bool ok;
    {
        KlyUserspaceMutexUnlock unlocked(ctx.mutex);
        KlyParameterStackImpl& stack = interpreter->operandStack();
        // The stack length is noted before the run so that only the script's own leftovers go.
        // With 3 entries before and 5 after, Trim(3) removes two and keeps those of an outer
        // script.
        unsigned depth = stack.GetLength();
        ok = interpreter->execute(byteCode, count, &m_scriptResolver, sc);
        if (dropResults)
            stack.Trim(depth);
    }
    // The inner block has ended, so the mutex is held again here. Both changes of the depth
    // therefore happen under the lock.
    --ctx.scriptDepth;
    return ok;
}

// --- Dispatch of whole-item operations -------------------------------------

KlyDatapoolStatus DpCore::checkWholeType(uint32_t item, unsigned typeId, Family& family,
                                         KlyTypeResourceMgr*& mgr) const
{
    // The family and manager are meant for use only after an OK result, since the default branch
    // leaves the family unset.
    mgr = nullptr;
    switch (kindOf(item))
    {
    case KindScalar:
    case KindVirtualScalar:
    {
        KlyType const* t = typeOf(item);
        // The id is compared before typedefs are followed: a caller must name the item's declared
        // type, not its base type. The base type then decides how the value is stored.
        if (t->getTypeId() != typeId)
            return KlyDatapoolStatus::WrongType;
        t = followTypedef(t);
        family = familyOfBase(t);
        if (family == FamilyResource)
        {
            mgr = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
            if (mgr == nullptr)
                return KlyDatapoolStatus::Unknown;
        }
        // FamilyData is let through on purpose of the virtual store, which accepts it; callers
        // turn it down for stored scalars after branching off virtual items.
        if (family == FamilyNone || family == FamilyScript)
            return KlyDatapoolStatus::Unknown;
        return KlyDatapoolStatus::OK;
    }
    case KindItemRef:
        family = FamilyItemRef;
        return typeId == KLY_TYPE_DP_ID ? KlyDatapoolStatus::OK : KlyDatapoolStatus::WrongType;
    case KindElementRefConst:
        family = FamilyElementRef;
        return typeId == KLY_TYPE_DP_LIST_ELEMENT_CONST ? KlyDatapoolStatus::OK : KlyDatapoolStatus::WrongType;
    case KindElementRefItem:
        family = FamilyElementRef;
        return typeId == KLY_TYPE_DP_LIST_ELEMENT_ITEM ? KlyDatapoolStatus::OK : KlyDatapoolStatus::WrongType;
    default:
        return KlyDatapoolStatus::WrongType;
    }
}

// Type rules of element operations; the list stores are not part of this
// build, so a reference that passes them is answered by the caller.
KlyDatapoolStatus DpCore::checkListType(DpReference const& ref, unsigned typeId) const
{
    unsigned kind = kindOf(ref.item);
    if (kind == KindRefList)
        return typeId == KLY_TYPE_DP_ID ? KlyDatapoolStatus::OK : KlyDatapoolStatus::WrongType;
    if (kind != KindList && kind != KindWindowedList && kind != KindVirtualList)
        return KlyDatapoolStatus::WrongType;
    // The typedef of the list itself is followed, but the element type is compared as declared. A
    // list of a typedef'd element has to be accessed with the typedef's id.
    KlyType const* t = followTypedef(typeOf(ref.item));
    if (t == nullptr || t->getClass() != KlyType::classList)
        return KlyDatapoolStatus::Unknown;
    KlyType const* e = static_cast<KlyTypeList const*>(t)->getElementType();
    if (e == nullptr || e->getTypeId() != typeId)
        return KlyDatapoolStatus::WrongType;
    return KlyDatapoolStatus::OK;
}

namespace {

// Minimum buffer size of a buffer form, 0 when only the pointer counts.
unsigned minimumBuffer(int family)
{
    // The case labels are family values written as plain numbers, so they have to stay in step
    // with the Family enumeration. Case 3 needs 4 bytes, so a buffer of 2 is refused with
    // InvalidBuffer. GetSize also returns these numbers as the size of fixed-width values.
    switch (family)
    {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    case 5: return sizeof(KlyResourceValue);
    case 9: return 4;   // item reference
    case 10: return 8;  // element reference
    default: return 0;
    }
}

} // namespace

// Shared path of ReadObject and ReadValue; form tells whether dst is an object or a raw buffer.
// Type errors are reported before buffer errors, so a call with a wrong type and a null buffer
// yields WrongType.
KlyDatapoolStatus DpCore::readWhole(DpReference& ref, unsigned typeId, int form, void* dst, unsigned size)
{
    if (ref.element != DpReference::WholeItem)
    {
        KlyDatapoolStatus st = checkListType(ref, typeId);
        if (st != KlyDatapoolStatus::OK)
            return st;
        unsigned kind = kindOf(ref.item);
        if (kind == KindList || kind == KindRefList)
            return m_lists.ReadElement(ref, form, dst, size);
        if (kindOf(ref.item) == KindVirtualList)
            return m_virtuals.Element(ref, typeId, form, dst, size, false);
        if (kind == KindWindowedList)
            return m_wlists.Read(ref, form, dst, size);
        // No other kind passes the type check.
        return dst == nullptr ? KlyDatapoolStatus::InvalidBuffer : KlyDatapoolStatus::Unknown;
    }
    Family family;
    KlyTypeResourceMgr* mgr;
    KlyDatapoolStatus st = checkWholeType(ref.item, typeId, family, mgr);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // The size is checked for buffers only. The object calls pass 0 as the size, which would fail
    // here for every fixed-width family.
    if (dst == nullptr || (form == FormBuffer && size < minimumBuffer(family)))
        return KlyDatapoolStatus::InvalidBuffer;
    if (kindOf(ref.item) == KindVirtualScalar)
        return m_virtuals.ReadWhole(ref, typeId, family, form, dst, size);
    if (family == FamilyData)
        return KlyDatapoolStatus::Unknown;
    st = m_scalars.Read(ref, family, mgr, form, dst, size);
    // A stored byte may hold any non-zero value for true; callers get exactly 0 or 1, so 5 is
    // returned as 1.
    if (family == Family8 && followTypedef(typeOf(ref.item))->getTypeId() == KLY_TYPE_BOOL)
        *static_cast<uint8_t*>(dst) = *static_cast<uint8_t*>(dst) != 0 ? 1 : 0;
    return st;
}

// Mirrors readWhole, with the same order of type, buffer and virtual checks, so that a reference
// and type accepted for reading are judged alike for writing.
KlyDatapoolStatus DpCore::writeWhole(DpReference& ref, unsigned typeId, int form, void const* src,
                                     unsigned size)
{
    if (ref.element != DpReference::WholeItem)
    {
        KlyDatapoolStatus st = checkListType(ref, typeId);
        if (st != KlyDatapoolStatus::OK)
            return st;
        unsigned kind = kindOf(ref.item);
        if (kind == KindList || kind == KindRefList)
            return m_lists.WriteElement(ref, form, src, size);
        if (kindOf(ref.item) == KindVirtualList)
            return m_virtuals.Element(ref, typeId, form, const_cast<void*>(src), size, true);
        if (kind == KindWindowedList)
            return m_wlists.Write(ref, form, src, size);
        // No other kind passes the type check.
        return src == nullptr ? KlyDatapoolStatus::InvalidBuffer : KlyDatapoolStatus::Unknown;
    }
    Family family;
    KlyTypeResourceMgr* mgr;
    KlyDatapoolStatus st = checkWholeType(ref.item, typeId, family, mgr);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (src == nullptr || (form == FormBuffer && size < minimumBuffer(family)))
        return KlyDatapoolStatus::InvalidBuffer;
    if (kindOf(ref.item) == KindVirtualScalar)
        return m_virtuals.WriteWhole(ref, typeId, family, form, src, size);
    if (family == FamilyData)
        return KlyDatapoolStatus::Unknown;
    if (family == Family8 && followTypedef(typeOf(ref.item))->getTypeId() == KLY_TYPE_BOOL)
    {
        // The value is normalised in a local byte because src is constant. The size passed on is
        // 1, whatever larger buffer the caller supplied.
        uint8_t b = *static_cast<uint8_t const*>(src) != 0 ? 1 : 0;
        return m_scalars.Write(ref, family, mgr, form, &b, 1);
    }
    return m_scalars.Write(ref, family, mgr, form, src, size);
}

KlyDatapoolStatus DpCore::ReadObject(DpReference& ref, unsigned typeId, void* object)
{
    return readWhole(ref, typeId, FormObject, object, 0);
}
KlyDatapoolStatus DpCore::WriteObject(DpReference& ref, unsigned typeId, void const* object)
{
    return writeWhole(ref, typeId, FormObject, object, 0);
}
KlyDatapoolStatus DpCore::ReadValue(DpReference& ref, unsigned typeId, void* buffer, unsigned size)
{
    return readWhole(ref, typeId, FormBuffer, buffer, size);
}
KlyDatapoolStatus DpCore::WriteValue(DpReference& ref, unsigned typeId, void const* buffer, unsigned size)
{
    return writeWhole(ref, typeId, FormBuffer, buffer, size);
}

KlyDatapoolStatus DpCore::GetSize(DpReference& ref, unsigned typeId, unsigned& size)
{
    if (ref.element != DpReference::WholeItem)
    {
        KlyDatapoolStatus st = checkListType(ref, typeId);
        if (st != KlyDatapoolStatus::OK)
            return st;
        unsigned kind = kindOf(ref.item);
        if (kind == KindList || kind == KindRefList)
            return m_lists.ElementSize(ref, size);
        if (kindOf(ref.item) == KindVirtualList)
            return m_virtuals.GetSize(ref, typeId, size);
        if (kind == KindWindowedList)
            return m_wlists.GetElementSize(ref, size);
        return KlyDatapoolStatus::Unknown;
    }
    Family family;
    KlyTypeResourceMgr* mgr;
    KlyDatapoolStatus st = checkWholeType(ref.item, typeId, family, mgr);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (kindOf(ref.item) == KindVirtualScalar)
        return m_virtuals.GetSize(ref, typeId, size);
    if (family == FamilyData)
        return KlyDatapoolStatus::Unknown;
    // A string's size depends on its current content, so the store has to determine it.
    if (family == FamilyString)
        return m_scalars.GetSize(ref, size);
    // Fixed-width sizes come from a table without touching a store, so the read access has to be
    // checked here explicitly.
    st = priv_CheckRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    size = minimumBuffer(family);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::Execute(DpReference& ref, unsigned typeId)
{
    if (ref.element != DpReference::WholeItem)
    {
        KlyDatapoolStatus st = checkListType(ref, typeId);
        if (st != KlyDatapoolStatus::OK)
            return st;
        unsigned kind = kindOf(ref.item);
        if (kind == KindList)
            return m_lists.ExecuteElement(ref);
        if (kind == KindRefList)
            return KlyDatapoolStatus::WrongType;  // item indexes are no scripts
        return KlyDatapoolStatus::Unknown;  // windowed and virtual lists
    }
    // Virtual items are excluded as well: only a stored scalar has a cell from which priv_Execute
    // can reach a script.
    if (kindOf(ref.item) != KindScalar)
        return KlyDatapoolStatus::WrongType;
    KlyType const* t = typeOf(ref.item);
    // The declared id must match, yet the function class is looked up behind typedefs, so an item
    // of a typedef'd function type runs when the typedef's id is given.
    if (t->getTypeId() != typeId || followTypedef(t)->getClass() != KlyType::classFunction)
        return KlyDatapoolStatus::WrongType;
    return priv_Execute(ref);
}

KlyDatapoolStatus DpCore::GetType(DpReference const& ref, bool referencesAsSuch, unsigned& typeId) const
{
    KlyDatapoolStatus st = priv_CheckRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    unsigned kind = kindOf(ref.item);
    // The range test relies on the order of the kind enumerators: the reference kinds have to stay
    // next to each other. With referencesAsSuch false, a reference item falls through and reports
    // the type returned by typeOf.
    if (referencesAsSuch && kind >= KindItemRef && kind <= KindElementRefItem)
    {
        typeId = kind == KindElementRefConst ? 44u : kind == KindElementRefItem ? 45u : 30u;
        return KlyDatapoolStatus::OK;
    }
    KlyType const* t = typeOf(ref.item);
    if (ref.element != DpReference::WholeItem)
    {
        KlyType const* l = followTypedef(t);
        if (l == nullptr || l->getClass() != KlyType::classList ||
            static_cast<KlyTypeList const*>(l)->getElementType() == nullptr)
            return KlyDatapoolStatus::Unknown;
        typeId = static_cast<KlyTypeList const*>(l)->getElementType()->getTypeId();
        return KlyDatapoolStatus::OK;
    }
    typeId = t->getTypeId();
    return KlyDatapoolStatus::OK;
}

// Copies a value through a temporary, using the ordinary read and write calls, so kind checks and
// copy-on-write apply as for any other access. Access to both sides is checked first, so assigning
// an item to itself still needs read and write permission.
KlyDatapoolStatus DpCore::Assign(DpReference& target, DpReference& source)
{
    KlyDatapoolStatus st = priv_CheckRead(source);
    if (st != KlyDatapoolStatus::OK)
        return st;
    st = priv_CheckWrite(target);
    if (st != KlyDatapoolStatus::OK)
        return st;
    KlyType const* types[2] = {typeOf(target.item), typeOf(source.item)};
    DpReference const* refs[2] = {&target, &source};
    for (int k = 0; k < 2; ++k)
    {
        if (refs[k]->element != DpReference::WholeItem)
        {
            KlyType const* l = followTypedef(types[k]);
            if (l == nullptr || l->getClass() != KlyType::classList)
                return KlyDatapoolStatus::Unknown;
            // For an element reference the element's type takes the place of the list's, so a list
            // element can be assigned to a scalar item and the other way round.
            types[k] = static_cast<KlyTypeList const*>(l)->getElementType();
        }
    }
    // Types are compared by pointer and before typedefs are followed: two different typedefs of
    // one base type do not match.
    if (types[0] != types[1] || types[0] == nullptr)
        return KlyDatapoolStatus::WrongType;
    bool same = target.item == source.item && target.element == source.element;
    KlyType const* base = followTypedef(types[0]);
    if (base->getClass() == KlyType::classList)
        return same ? KlyDatapoolStatus::OK : listAssign(target, source, types[0]);
    if (same)
        return KlyDatapoolStatus::OK;
    unsigned typeId = types[0]->getTypeId();
    switch (familyOfBase(base))
    {
    case Family8:
    case Family16:
    case Family32:
    case Family64:
    {
        // Eight bytes hold the widest of these families, and narrower ones use the leading bytes.
        // Passing the full size satisfies the buffer minimum for all four.
        uint8_t value[8] = {0};
        st = ReadValue(source, typeId, value, sizeof(value));
        if (st == KlyDatapoolStatus::OK)
            st = WriteValue(target, typeId, value, sizeof(value));
        return st;
    }
    case FamilyString:
    {
        String value;
        st = ReadObject(source, typeId, &value);
        if (st == KlyDatapoolStatus::OK)
            st = WriteObject(target, typeId, &value);
        return st;
    }
    case FamilyResource:
    {
        KlyResourceHandle value;
        st = ReadObject(source, typeId, &value);
        if (st == KlyDatapoolStatus::OK)
            st = WriteObject(target, typeId, &value);
        return st;
    }
    default:
        return KlyDatapoolStatus::WrongType;
    }
}

// --- List entry points ------------------------------------------------------
// Plain lists and item-reference lists go to their store (DpListStore);
// clear and length also go to the windowed-list store, length to the
// virtual store.

namespace {

bool isListKind(unsigned kind, bool refList, bool windowed)
{
    return kind == DpCore::KindList || (refList && kind == DpCore::KindRefList) ||
           (windowed && kind == DpCore::KindWindowedList);
}

} // namespace

// Append and insert exist for plain lists and item-reference lists only.
KlyDatapoolStatus DpCore::AppendObject(DpReference& ref, unsigned typeId, void const* object)
{
    // Only the kind is checked here; the type id goes on to the store together with the element.
    // The third argument of AddElement is true for appending and false for inserting at the
    // reference's position.
    if (!isListKind(kindOf(ref.item), true, false))
        return KlyDatapoolStatus::WrongType;
    return m_lists.AddElement(ref, typeId, true, FormObject, object, 0);
}
KlyDatapoolStatus DpCore::AppendValue(DpReference& ref, unsigned typeId, void const* buffer, unsigned size)
{
    if (!isListKind(kindOf(ref.item), true, false))
        return KlyDatapoolStatus::WrongType;
    return m_lists.AddElement(ref, typeId, true, FormBuffer, buffer, size);
}
KlyDatapoolStatus DpCore::InsertObject(DpReference& ref, unsigned typeId, void const* object)
{
    if (!isListKind(kindOf(ref.item), true, false))
        return KlyDatapoolStatus::WrongType;
    return m_lists.AddElement(ref, typeId, false, FormObject, object, 0);
}
KlyDatapoolStatus DpCore::InsertValue(DpReference& ref, unsigned typeId, void const* buffer, unsigned size)
{
    if (!isListKind(kindOf(ref.item), true, false))
        return KlyDatapoolStatus::WrongType;
    return m_lists.AddElement(ref, typeId, false, FormBuffer, buffer, size);
}
KlyDatapoolStatus DpCore::Remove(DpReference& ref, unsigned count)
{
    if (!isListKind(kindOf(ref.item), true, false))
        return KlyDatapoolStatus::WrongType;
    return m_lists.Remove(ref, count);
}
KlyDatapoolStatus DpCore::ClearList(DpReference& ref)
{
    unsigned kind = kindOf(ref.item);
    if (kind == KindWindowedList)
        return m_wlists.Clear(ref);
    if (!isListKind(kind, true, false))
        return KlyDatapoolStatus::WrongType;
    return m_lists.Clear(ref);
}
KlyDatapoolStatus DpCore::GetLength(DpReference& ref, unsigned& length)
{
    unsigned kind = kindOf(ref.item);
    if (kind == KindWindowedList)
        return m_wlists.GetLength(ref, length);
    if (kind == KindVirtualList)
        return m_virtuals.List_GetLength(ref, length);
    if (!isListKind(kind, true, false))
        return KlyDatapoolStatus::WrongType;
    return m_lists.GetLength(ref, length);
}
// SetWindowedLength, SetWindow, GetWindow and EnumerateWindows: DpCore.cpp, over DpWindowedListStore.

// --- Reference following helpers --------------------------------------------

KlyDatapoolStatus DpCore::priv_ReadRefWord(DpReference const& ref, unsigned kind, uint32_t words[2])
{
    // The caller passes the kind of ref.item, and no type check is made here. An item-reference
    // list delivers one 4-byte word, so words[1] keeps its previous content, whereas the other
    // kinds offer the store both words.
    if (kind == KindRefList)
        return m_lists.Read(ref, FormBuffer, words, 4);
    Family family = kind == KindItemRef ? FamilyItemRef : FamilyElementRef;
    return m_scalars.Read(ref, family, nullptr, FormBuffer, words, 8);
}

// Reads an item that serves as a list index. Only the four type ids tested here are accepted, and
// each is assigned a signed or unsigned reading.
KlyDatapoolStatus DpCore::priv_ReadIndexItem(DpReference const& ref, uint32_t& value)
{
    unsigned id = typeOf(ref.item)->getTypeId();
    unsigned readAs;
    if (id == KLY_TYPE_UINT32 || id == 17)
        readAs = KLY_TYPE_UINT32;
    else if (id == KLY_TYPE_INT32 || id == 22)
        readAs = KLY_TYPE_INT32;
    else
        return KlyDatapoolStatus::WrongType;
    DpReference r = ref;
    int32_t v = 0;
    // A whole item has to be read under its declared id, as checkWholeType demands. For a list
    // element the declared id belongs to the list, so the element's integer type is named instead.
    KlyDatapoolStatus st = r.element == DpReference::WholeItem
                               ? readWhole(r, id, FormBuffer, &v, 4)
                               : readWhole(r, readAs, FormBuffer, &v, 4);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // A signed -1 would otherwise turn into index 4294967295. An unsigned value of 0x80000000 also
    // looks negative in v, but it skips this test and the cast below restores it.
    if (readAs == KLY_TYPE_INT32 && v < 0)
        return KlyDatapoolStatus::IndexOutOfRange;
    value = static_cast<uint32_t>(v);
    return KlyDatapoolStatus::OK;
}

// --- Copy-on-write of any cell, assignment of whole lists ----------------------

bool DpCore::deepCopy(uint32_t item, Family family, Cell source, Cell& copy)
{
    unsigned kind = kindOf(item);
    if (kind == KindList || kind == KindRefList)
        return m_lists.Copy(item, source, copy);
    if (kind == KindWindowedList)
        return m_wlists.Copy(item, source, copy);
    return deepCopy(family, source, copy);
}

// Replaces the target's content by appending the source's elements one at a time. It is not
// atomic: if reading element 1 of 3 fails, the error is returned and the target keeps just element
// 0. Assign has already excluded the case of target and source being the same list, where clearing
// would destroy the source.
KlyDatapoolStatus DpCore::listAssign(DpReference& target, DpReference& source, KlyType const* listType)
{
    KlyType const* element = static_cast<KlyTypeList const*>(followTypedef(listType))->getElementType();
    if (element == nullptr)
        return KlyDatapoolStatus::WrongType;
    Family family = familyOfBase(followTypedef(element));
    // Unsupported element types are turned away here, before the target is cleared.
    if (family != Family8 && family != Family16 && family != Family32 && family != Family64 &&
        family != FamilyString && family != FamilyResource)
        return KlyDatapoolStatus::WrongType;
    // Element operations on item-reference lists name their type dp_id.
    unsigned targetType = kindOf(target.item) == KindRefList ? unsigned(KLY_TYPE_DP_ID) : element->getTypeId();
    unsigned sourceType = kindOf(source.item) == KindRefList ? unsigned(KLY_TYPE_DP_ID) : element->getTypeId();
    // Only plain and item-reference lists are copied element by element: a
    // windowed list holds only its windows and a virtual list has no stored
    // elements, so neither can be rebuilt by appending.
    for (DpReference const* r : {&target, &source})
    {
        unsigned kind = kindOf(r->item);
        if (kind != KindList && kind != KindRefList)
            return KlyDatapoolStatus::WrongType;
    }
    // The source must be readable before the target loses its elements.
    unsigned n = 0;
    KlyDatapoolStatus st = GetLength(source, n);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // If clearing fails, the loop condition is false at once and that status is returned without
    // any append.
    st = ClearList(target);
    for (unsigned k = 0; st == KlyDatapoolStatus::OK && k < n; ++k)
    {
        // The copy keeps the source's item and context and changes only the element, so the
        // caller's reference is left as it was.
        DpReference from = source;
        from.element = k;
        if (family == FamilyString)
        {
            String value;
            st = ReadObject(from, sourceType, &value);
            if (st == KlyDatapoolStatus::OK)
                st = AppendObject(target, targetType, &value);
        }
        else if (family == FamilyResource)
        {
            KlyResourceHandle value;
            st = ReadObject(from, sourceType, &value);
            if (st == KlyDatapoolStatus::OK)
                st = AppendObject(target, targetType, &value);
        }
        else
        {
            uint8_t value[8] = {0};
            st = ReadValue(from, sourceType, value, sizeof(value));
            if (st == KlyDatapoolStatus::OK)
                st = AppendValue(target, targetType, value, sizeof(value));
        }
    }
    return st;
}
