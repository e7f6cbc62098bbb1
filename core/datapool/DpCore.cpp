// Loading and unloading the model and its values, the reader-side value
// cell, locked resolution, reference following and the debug queries.
#include "DpCoreInternal.h"
#include "DpFileHeader.h"

#include <new>

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly::tracing::TraceLevelError;
using kly_dp::allocArray;
using kly_dp::checkFileHeader;
using kly_dp::fits;
using kly_dp::rd32;

namespace {

// Turns a declaration image into a live set of cells and contexts, fills those from value files,
// and resolves references to the cell or list element they mean. LoadDeclaration has to succeed
// before anything else can work; Clear or Unload ends that state. Each item has a kind and a type,
// which storageCode folds into one number that picks the scalar, list or virtual loader. Work on a
// context's items runs under that context's mutex, which priv_ResolveLocked takes and priv_Unlock
// gives back.
void report(char const* text, unsigned const* number = nullptr)
{
    KlyReportMsg r(KlyReportMsgData::MsgTypeError);
    r.sender.appendUTF8("KlyDatapool");
    r.text.appendUTF8(text);
    if (number != nullptr)
        r.text.append(*number);
}

} // namespace

// The helper members get a reference to this core to work on its tables. m_contexts stays null
// until allocateModel has built the contexts, and freeContexts and isScriptRunning test for that.
DpCore::DpCore()
    : m_contexts(nullptr), m_debug(nullptr), m_wlists(*this), m_virtuals(*this), m_lists(*this), m_scalars(*this),
      m_cycle(*this)
{
}

DpCore::~DpCore()
{
    // Values are released too, so a core that goes away leaks nothing.
    Clear();
}

// Zero is the start value except in two cases. An item reference starts as 0xFFFFFFFF, which
// priv_FollowReferences rejects because it is not below m_itemCount, so an unset reference does
// not lead to item 0. A scalar of a resource type starts as its manager's null resource, which
// need not be zero.
void DpCore::initialCell(uint32_t item, Cell& cell) const
{
    cell = 0;
    unsigned kind = kindOf(item);
    if (kind == KindItemRef)
        cell = 0xFFFFFFFFu;
    else if (kind == KindScalar)
    {
        KlyType const* t = followTypedef(typeOf(item));
        if (t != nullptr && t->getClass() == KlyType::classResource)
        {
            KlyTypeResourceMgr* mgr = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
            if (mgr != nullptr)
                cell = mgr->nullResource();
        }
    }
}

bool DpCore::allocateModel()
{
    uint32_t const items = m_itemCount, shared = m_sharedCount, contexts = m_contextCount;
    if (!allocateCells())
        return false;
    for (uint32_t i = 0; i < items; ++i)
        initialCell(i, m_readerCells[i]);
    for (uint32_t i = 0; i < shared; ++i)
    {
        initialCell(i, m_writerCells[i]);
        // The shared copy is taken from the writer cell, so the two hold the same value before the
        // first exchange.
        m_sharedCells[i] = m_writerCells[i];
    }
    if (contexts > 0)
    {
        // The block is raw memory, so each Context is built by placement new and freeContexts
        // calls the destructors by hand. This is the last allocation, so m_contexts is still null
        // whenever allocateModel fails.
        void* block = KlyMemoryManager::callocMem(contexts, sizeof(Context));
        if (block == nullptr)
            return false;
        m_contexts = static_cast<Context*>(block);
        for (uint32_t c = 0; c < contexts; ++c)
            new (&m_contexts[c]) Context();
    }
    return true;
}

void DpCore::loadFailed(bool outOfMemory)
{
    // Running out of memory gives two messages, the cause and then the general one; other failures
    // give only the general one.
    if (outOfMemory)
        report("LoadDeclaration: Out of memory!");
    report("LoadDeclaration: Could not load the BDF file!");
}

bool DpCore::LoadDeclaration(uint8_t const* image, uint32_t size, KlyTypeManager* typeManager,
                             KlyDebugDatabase* debugDatabase)
{
    // A loaded declaration stays: refusing the second one must not take the
    // live datapool away.
    if (m_image != nullptr)
    {
        loadFailed(false);
        return false;
    }
    // Everything that can be refused without touching the core is checked before adoptDeclaration.
    // Later failures have to go through Unload to take the adopted tables back.
    if (!validateDeclaration(image, size) || typeManager == nullptr)
    {
        loadFailed(false);
        return false;
    }
    adoptDeclaration(image, size);

    bool outOfMemory = false;
    bool failed = false;
    if (m_classCount > 0)
    {
        m_types = allocArray<KlyType const*>(m_classCount);
        if (m_types == nullptr)
            outOfMemory = true;
        // The loop goes on after an unknown type, so one attempt reports every type ID that is
        // missing. Only a failed allocation stops it at once.
        for (uint32_t d = 0; !outOfMemory && d < m_classCount; ++d)
        {
            unsigned id = tableWord(m_typeTable, d);
            m_types[d] = typeManager->getType(id);
            if (m_types[d] == nullptr)
            {
                report("LoadDeclaration: Could not resolve type ID ", &id);
                failed = true;
            }
        }
    }
    // With an unresolved type the cells are not allocated at all, since initialCell looks at the
    // item types.
    if (!outOfMemory && !failed && !allocateModel())
        outOfMemory = true;
    if (outOfMemory || failed)
    {
        loadFailed(outOfMemory);
        Unload();
        return false;
    }
    // Set only on success.
    m_debug = debugDatabase;
    return true;
}

void DpCore::freeContexts()
{
    if (m_contexts == nullptr)
        return;
    // Needs m_contextCount, so it has to run before forgetDeclaration.
    for (uint32_t c = 0; c < m_contextCount; ++c)
        m_contexts[c].~Context();
    KlyMemoryManager::freeMem(m_contexts);
    m_contexts = nullptr;
}

void DpCore::Unload()
{
    // A running script still uses its context, its holder and its byte code.
    if (priv_virtual_RefuseRelease("[DpCore::Unload]"))
        return;
    freeContexts();
    m_cycle.FreeReportLists();
    // Observer lists are blocks of their own; values are the caller's to
    // release (Clear) before the cells go.
    for (uint32_t i = 0; m_readerFlags != nullptr && i < m_itemCount; ++i)
        if (m_readerFlags[i] & FlagObserverList)
            m_cycle.FreeObserverList(i);
    freeCells();
    // Comes after the loops and frees above, which still need the item and context counts.
    forgetDeclaration();
    m_debug = nullptr;
}

void DpCore::Clear()
{
    // Clear asks for itself and does not leave it to Unload, because the values would already be
    // released by the time Unload refused.
    if (priv_virtual_RefuseRelease("[DpCore::Clear]"))
        return;
    for (uint32_t i = 0; m_readerFlags != nullptr && i < m_itemCount; ++i)
        if (m_readerFlags[i] & FlagObserverList)
            m_cycle.FreeObserverList(i);
    // Values are released while the cells and the declaration still exist; Unload then takes those
    // away.
    for (uint32_t i = 0; i < m_itemCount; ++i)
        priv_ReleaseItem(i);
    Unload();
}

KlyDatapoolStatus DpCore::LoadValues(unsigned contextId, uint8_t const* im, uint32_t size,
                                     unsigned fileIndex, FileUsageCallback const& usage,
                                     unsigned group, bool loadAll)
{
    // Checks run from cheap to specific: context, file header, target context, fingerprint, then
    // the group's tables. None of the refusals up to the script test changes a cell. Past that
    // point the result is OK even if single items are skipped.
    unsigned index;
    KlyDatapoolStatus st = priv_FindContext(contextId, index);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (!checkFileHeader(im, size, kly_dp::kValueFormat, kly_dp::kValueVersion, ValueHeaderSize))
    {
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelError, "[DpCore::LoadValues] invalid value file");
        return KlyDatapoolStatus::Unknown;
    }
    kly_dp::ValueHeader header;
    kly_dp::readValueHeader(im, size, header);  // the size was checked above
    uint32_t fileContext = header.context;
    // A file for every context names items in index form, the form Enumerate also hands out with
    // plain item indexes. A file for one context must match the low 16 bits of contextId, and its
    // references go without that flag.
    unsigned word = contextId & 0xFF;
    if (fileContext == kly_dp::kEveryContext)
        word |= KlyDpIndexForm;
    else if ((fileContext & 0xFFFF) != (contextId & 0xFFFF))
        return KlyDatapoolStatus::InvalidContext;
    // The fingerprint ties a value file to the declaration it belongs to. Item numbers from
    // another declaration could name items of a different type.
    if (memcmp(header.file.fingerprint, m_image + kly_dp::kFingerprintOffset, kly_dp::kFingerprintSize) != 0)
        return KlyDatapoolStatus::WrongChecksum;

    // The value tables of the group must lie inside the file.
    uint32_t sets = header.setCount;
    uint32_t starts = header.groupStarts, counts = header.groupCounts, itemsTable = header.itemTable,
             cellsTable = header.cellTable;
    // The group number is checked before it indexes the two tables, and the tables before rd32
    // reads from them.
    if (group >= sets || !fits(starts, sets, 4, size) || !fits(counts, sets, 4, size))
    {
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelError,
                      "[DpCore::LoadValues] no such group in the value file: ", group);
        return KlyDatapoolStatus::IndexOutOfRange;
    }
    uint32_t first = rd32(im + starts + 4u * group);
    uint32_t count = rd32(im + counts + 4u * group);
    // The sum is taken in 64 bits. A first of 0xFFFFFFFF with a count of 2 would wrap to 1 in 32
    // bits and pass the checks below.
    uint64_t endValue = static_cast<uint64_t>(first) + count;
    if (!fits(itemsTable, endValue, 4, size) || !fits(cellsTable, endValue, 4, size))
    {
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelError,
                      "[DpCore::LoadValues] value tables outside the file");
        return KlyDatapoolStatus::Unknown;
    }

    Context& ctx = m_contexts[index];
    // Held until the method returns, so other users of this context's mutex do not see a
    // half-loaded group. scriptDepth is read under the same lock.
    KlyUserspaceMutexLock lock(ctx.mutex);
    if (ctx.scriptDepth != 0)
        return KlyDatapoolStatus::Unknown;
    m_usage = usage;
    for (uint32_t v = first; v < endValue; ++v)
    {
        DpReference ref(word, rd32(im + itemsTable + 4u * v));
        // Entries that do not resolve are skipped, not treated as an error. Without loadAll only
        // read-only items are taken, so values that can change at run time keep their current
        // state.
        if (priv_Resolve(ref) != KlyDatapoolStatus::OK)
            continue;
        if (!loadAll && !isReadOnly(ref.item))
            continue;
        unsigned code = storageCode(ref.item);
        klyres::trace(KLY_Dp_Core, kly::tracing::TraceLevelDebug, "[DpCore::LoadValues] loading ",
                      static_cast<unsigned>(ref.item));
        uint8_t const* entry = im + cellsTable + 4u * v;
        // From 2 to 36 the codes come in blocks of five, and (code - 2) % 5 is the shape: 0
        // scalar, 1 virtual scalar, 2 list, 3 virtual list, 4 windowed list. Code 24 gives 2, so
        // it goes to the list loader. The codes from 37 up follow no such pattern and are listed
        // one by one.
        switch (code)
        {
        case 2: case 7: case 12: case 17: case 22: case 27: case 32: case 37: case 39: case 41:
        case 42:
            m_scalars.Load(ref, fileIndex, usage, entry, im, im + size);
            break;
        case 4: case 9: case 14: case 19: case 24: case 29: case 34: case 38: case 40:
            m_lists.Load(ref, fileIndex, usage, entry, im, im + size);
            break;
        case 3: case 5: case 8: case 10: case 13: case 15: case 18: case 20: case 23: case 25: case 28:
        case 30: case 33: case 35:
            m_virtuals.Load(ref, fileIndex, usage, entry, im, im + size);
            break;
        default:
            // Windowed lists and code 0 load nothing.
            break;
        }
    }
    return KlyDatapoolStatus::OK;
}

// Strips a single typedef level. If the result is still a typedef, familyOfBase finds no family
// for it and storageCode gives 0. Null passes through.
KlyType const* DpCore::followTypedef(KlyType const* type)
{
    if (type != nullptr && type->getClass() == KlyType::classTypedef)
        return static_cast<KlyTypeTypedef const*>(type)->getBaseType();
    return type;
}

// Maps a type to the family that decides how its values are stored. Resource and function types
// are told by their class, base types by their id. An unlisted id gives FamilyNone, and so does
// null.
DpCore::Family DpCore::familyOfBase(KlyType const* t)
{
    if (t == nullptr)
        return FamilyNone;
    switch (t->getClass())
    {
    case KlyType::classResource:
        return FamilyResource;
    case KlyType::classFunction:
        return FamilyScript;
    case KlyType::classBase:
        switch (t->getTypeId())
        {
        case 0: case 1: case 5:
            return Family8;
        case 2: case 6:
            return Family16;
        case 3: case 7: case 9:
            return Family32;
        case 4: case 8: case 10:
            return Family64;
        case 11:
            return FamilyString;
        case 12:
            return FamilyData;
        default:
            return FamilyNone;
        }
    default:
        return FamilyNone;
    }
}

unsigned DpCore::storageCode(uint32_t item, KlyTypeResourceMgr** manager) const
{
    // Cleared first, so the caller gets null on every path that does not reach the resource
    // family.
    if (manager != nullptr)
        *manager = nullptr;
    unsigned kind = kindOf(item);
    // Reference kinds have fixed codes, and their type is not looked at.
    switch (kind)
    {
    case KindItemRef: return 39;
    case KindRefList: return 40;
    case KindElementRefConst: return 41;
    case KindElementRefItem: return 42;
    default: break;
    }
    KlyType const* t = followTypedef(typeOf(item));
    if (t == nullptr)
        return 0;
    unsigned shape;
    switch (kind)
    {
    case KindScalar: shape = 0; break;
    case KindVirtualScalar: shape = 1; break;
    case KindList: shape = 2; break;
    case KindVirtualList: shape = 3; break;
    case KindWindowedList: shape = 4; break;
    default: return 0;
    }
    // A virtual scalar of type void shares code 3 with the 8-bit virtual scalars, so the same
    // loader serves both.
    if (kind == KindVirtualScalar && t->getTypeId() == KLY_TYPE_VOID)
        return 3;
    // Shapes 2 to 4 are lists: the declared type must be a list type, and the family is that of
    // its element, which may be a typedef itself.
    if (shape >= 2)
    {
        if (t->getClass() != KlyType::classList)
            return 0;
        t = followTypedef(static_cast<KlyTypeList const*>(t)->getElementType());
    }
    Family f = familyOfBase(t);
    // Script values exist only as scalars and plain lists; the other shapes have no code.
    if (f == FamilyScript)
        return kind == KindScalar ? 37 : kind == KindList ? 38 : 0;
    unsigned base;
    switch (f)
    {
    case Family8: base = 2; break;
    case Family16: base = 7; break;
    case Family32: base = 12; break;
    case Family64: base = 17; break;
    case FamilyResource:
        base = 22;
        if (manager != nullptr)
            *manager = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
        break;
    case FamilyString: base = 27; break;
    case FamilyData: base = 32; break;
    default: return 0;
    }
    // A list of 32-bit elements gives 12 + 2 = 14, and a windowed list of data gives 32 + 4 = 36,
    // the highest code of this scheme.
    return base + shape;
}

DpCore::Family DpCore::familyOf(uint32_t item, KlyTypeResourceMgr** manager) const
{
    unsigned code = storageCode(item, manager);
    if (code == 39)
        return FamilyItemRef;
    if (code == 41 || code == 42)
        return FamilyElementRef;
    if (code == 37)
        return FamilyScript;
    if (code < 2 || code > 36)
        return FamilyNone;
    static Family const byGroup[] = {Family8, Family16, Family32, Family64, FamilyResource, FamilyString,
                                     FamilyData};
    // Undoes the sum in storageCode: code 24 gives (24 - 2) / 5 = 4, FamilyResource. The order of
    // the array must match the order of the bases there.
    return byGroup[(code - 2) / 5];
}

// While an item has observers, its reader cell holds a pointer to the DpObserverList and the value
// lives inside that block. Code that wants the value has to come through here, since reading the
// cell directly would give the pointer. The returned address is good only as long as that list
// exists. The item number is not checked.
DpCore::Cell* DpCore::priv_ValueCell(uint32_t item)
{
    if (m_readerFlags[item] & FlagObserverList)
        return &reinterpret_cast<DpObserverList*>(m_readerCells[item])->value;
    return &m_readerCells[item];
}

DpCore::Cell* DpCore::sideCell(unsigned contextIndex, uint32_t item)
{
    // Writer cells are used directly because observer lists sit only in reader-side cells.
    return usesWriterSide(contextIndex, item) ? &m_writerCells[item] : priv_ValueCell(item);
}

// --- Resolution -----------------------------------------------------------

KlyDatapoolStatus DpCore::priv_ResolveLocked(DpReference& ref, unsigned mode)
{
    // On OK the mutex of ref.contextIndex stays locked and the caller must call priv_Unlock. On
    // any other status it is not held. Mode 0 keeps the reference as it is, 1 follows references
    // but leaves reference lists alone, and 2 follows the elements of those too.
    KlyDatapoolStatus st = priv_Resolve(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    m_contexts[ref.contextIndex].mutex.lock();
    if (mode > 0)
    {
        st = priv_FollowReferences(ref, mode - 1);
        if (st != KlyDatapoolStatus::OK)
        {
            // ref.contextIndex still names the locked mutex, because priv_FollowReferences changes
            // only the item and the element.
            m_contexts[ref.contextIndex].mutex.unlock();
            return st;
        }
    }
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::priv_ResolvePairLocked(DpReference& target, DpReference& source,
                                                 unsigned targetMode, unsigned sourceMode)
{
    KlyDatapoolStatus st = priv_Resolve(target);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // One lock serves both references, as they must belong to the same context. A source in
    // another context is refused, so this method does not hold two context mutexes at once. On
    // failure the lock is released below.
    m_contexts[target.contextIndex].mutex.lock();
    st = priv_Resolve(source);
    if (st == KlyDatapoolStatus::OK && source.contextIndex != target.contextIndex)
        st = KlyDatapoolStatus::InvalidContext;
    if (st == KlyDatapoolStatus::OK && targetMode > 0)
        st = priv_FollowReferences(target, targetMode - 1);
    if (st == KlyDatapoolStatus::OK && sourceMode > 0)
        st = priv_FollowReferences(source, sourceMode - 1);
    if (st != KlyDatapoolStatus::OK)
        m_contexts[target.contextIndex].mutex.unlock();
    return st;
}

void DpCore::priv_Unlock(DpReference const& ref)
{
    // An index outside the contexts unlocks nothing.
    if (ref.contextIndex < m_contextCount)
        m_contexts[ref.contextIndex].mutex.unlock();
}

// Follows reference items to the item or list element they lead to. Index
// items of kind-9 references are reached with a stack of the list items
// still waiting for their index, each with the hop count at which it was
// pushed (restored when its index is known). Pushed hop counts rise from
// the bottom of the stack to the top, so it never holds more than MaxHops
// entries and lives inline.
KlyDatapoolStatus DpCore::priv_FollowReferences(DpReference& ref, unsigned mode)
{
    // Relies on the reference kinds being consecutive numbers from KindItemRef to
    // KindElementRefItem. Any other item is already its own target.
    unsigned kind = kindOf(ref.item);
    if (kind < KindItemRef || kind > KindElementRefItem)
        return KlyDatapoolStatus::OK;
    if (kind == KindRefList)
    {
        // Mode 0 lets the caller work on the reference list itself. Otherwise one element must be
        // named, as a whole list leads to no single target.
        if (mode == 0)
            return KlyDatapoolStatus::OK;
        if (ref.element == DpReference::WholeItem)
            return KlyDatapoolStatus::WrongType;
    }
    if ((kind == KindElementRefConst || kind == KindElementRefItem) && ref.element != DpReference::WholeItem)
        return KlyDatapoolStatus::WrongType;

    uint32_t stack[MaxHops + 1];
    unsigned stackHops[MaxHops + 1];
    unsigned depth = 0;
    unsigned hops = 0;
    DpReference cur = ref;
    for (;;)
    {
        kind = kindOf(cur.item);
        bool isRef = kind >= KindItemRef && kind <= KindElementRefItem;
        if (!isRef)
        {
            if (depth == 0)
            {
                // ref is written only here, so on every error the caller's item and element are
                // unchanged.
                ref.item = cur.item;
                ref.element = cur.element;
                return KlyDatapoolStatus::OK;
            }
            // An index item of a kind-9 reference.
            uint32_t value;
            KlyDatapoolStatus st = priv_ReadIndexItem(cur, value);
            if (st != KlyDatapoolStatus::OK)
                return st;
            --depth;
            cur.item = stack[depth];
            hops = stackHops[depth];
            cur.element = value;
            continue;
        }
        // An item that refers back to itself, directly or through others, uses up its hops and
        // ends here instead of looping forever.
        if (hops == MaxHops)
            return KlyDatapoolStatus::RoutingLoop;
        ++hops;
        // Starts as an invalid item number, so a word that is not filled in fails the range check
        // below.
        uint32_t words[2] = {0xFFFFFFFFu, 0};
        KlyDatapoolStatus st = priv_ReadRefWord(cur, kind, words);
        if (st != KlyDatapoolStatus::OK)
            return st;
        if (words[0] >= m_itemCount)
            return KlyDatapoolStatus::Unknown;
        switch (kind)
        {
        case KindItemRef:
        case KindRefList:
            cur.item = words[0];
            cur.element = DpReference::WholeItem;
            break;
        case KindElementRefConst:
            cur.item = words[0];
            cur.element = words[1];
            break;
        default:  // KindElementRefItem
            // Both items are checked before either is used: the list above, its index item here.
            if (words[1] >= m_itemCount)
                return KlyDatapoolStatus::Unknown;
            stack[depth] = words[0];
            stackHops[depth] = hops;
            ++depth;
            cur.item = words[1];
            cur.element = DpReference::WholeItem;
            break;
        }
    }
}

// --- Queries --------------------------------------------------------------

unsigned DpCore::GetNames(DpReference const& ref, String& contextName, String& itemName)
{
    // Any failed read check is returned as InvalidContext, and the strings are then left alone.
    // After that the result is 1 whether or not names were found.
    if (priv_CheckRead(ref) != KlyDatapoolStatus::OK)
        return static_cast<unsigned>(KlyDatapoolStatus::InvalidContext);
    bool found = false;
    if (m_debug != nullptr && m_image != nullptr && m_contextNameKeys != 0 && m_itemNameKeys != 0)
    {
        // Context names are string entries; an item's key is a record id
        // (its location record serves reports), its name that id's text
        // record.
        found = m_debug->getText(tableWord(m_contextNameKeys, ref.contextIndex), contextName) &&
                m_debug->getRecordText(tableWord(m_itemNameKeys, ref.item), itemName);
    }
    if (!found)
    {
        // The caller gets both names or neither. If only the context name was found, it is cleared
        // again.
        contextName.clear();
        itemName.clear();
    }
    return 1;
}

unsigned DpCore::GetDebugRecord(DpReference const& ref, bool& found, uint32_t& word0, uint32_t& word1)
{
    // Set before the check, so it is valid on every return. word0 and word1 are written only when
    // found is true.
    found = false;
    if (priv_CheckRead(ref) != KlyDatapoolStatus::OK)
        return static_cast<unsigned>(KlyDatapoolStatus::InvalidContext);
    if (m_debug != nullptr && m_image != nullptr && m_itemNameKeys != 0)
    {
        void const* record = m_debug->getRecord(tableWord(m_itemNameKeys, ref.item), 1, 8, 8);
        if (record != nullptr)
        {
            word0 = rd32(record);
            word1 = rd32(static_cast<uint8_t const*>(record) + 4);
            found = true;
        }
    }
    return 1;
}

// --- Contexts: script contexts, enumeration ------------------------------------

KlyDatapoolStatus DpCore::SetScriptContext(unsigned contextWord, KlyCoreContext* context)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // Scripts of this context use the pointer, so it is swapped only under the context's mutex.
    KlyUserspaceMutexLock lock(m_contexts[h].mutex);
    m_contexts[h].scriptContext = context;
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpCore::Enumerate(unsigned contextWord, bool asReader, bool asWriter,
                                    EnumerateCallback const& callback)
{
    unsigned h;
    KlyDatapoolStatus st = priv_FindContext(contextWord, h);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // The callback gets the context's low byte in index form together with the plain item index, a
    // pair that can be used as a reference.
    unsigned word = (contextWord & 0xFF) | KlyDpIndexForm;
    // No mutex is taken here, because readers and writers come from the declaration. An item that
    // matches both as reader and as writer is reported once.
    for (uint32_t i = 0; i < m_itemCount; ++i)
        if ((asReader && readerOf(i) == h) || (asWriter && writerOf(i) == h))
            callback(word, i);
    return KlyDatapoolStatus::OK;
}

// --- Scripts running ----------------------------------------------------------

bool DpCore::isScriptRunning()
{
    // Locks one context at a time and lets go before it looks at the next. Without contexts the
    // answer is false, which lets Unload clean up after a failed load.
    for (uint32_t c = 0; m_contexts != nullptr && c < m_contextCount; ++c)
    {
        Context& ctx = m_contexts[c];
        bool running;
        {
            KlyUserspaceMutexLock lock(ctx.mutex);
            running = ctx.scriptDepth != 0;
        }
        if (running)
            return true;
    }
    return false;
}

bool DpCore::priv_virtual_RefuseRelease(char const* operation)
{
    // True means the caller must return without changing anything; operation only names it in the
    // trace.
    if (!isScriptRunning())
        return false;
    klyres::trace(KLY_Dp_Core, TraceLevelError, operation, " refused: a script is running");
    return true;
}

// --- Windowed lists: the entry points of the access operations ----------------

KlyDatapoolStatus DpCore::SetWindowedLength(DpReference& ref, unsigned length)
{
    // This and the next three methods look at the kind first, so m_wlists is only handed windowed
    // lists. ref.item is used as it comes and must already be resolved.
    if (kindOf(ref.item) != KindWindowedList)
        return KlyDatapoolStatus::WrongType;
    return m_wlists.SetLength(ref, length);
}

KlyDatapoolStatus DpCore::SetWindow(DpReference& ref, uint8_t window, unsigned start, unsigned count)
{
    if (kindOf(ref.item) != KindWindowedList)
        return KlyDatapoolStatus::WrongType;
    return m_wlists.SetWindow(ref, window, start, count);
}

KlyDatapoolStatus DpCore::GetWindow(DpReference& ref, uint8_t window, unsigned& start, unsigned& count)
{
    if (kindOf(ref.item) != KindWindowedList)
        return KlyDatapoolStatus::WrongType;
    return m_wlists.GetWindow(ref, window, start, count);
}

KlyDatapoolStatus DpCore::EnumerateWindows(DpReference& ref, WindowCallback const& callback)
{
    if (kindOf(ref.item) != KindWindowedList)
        return KlyDatapoolStatus::WrongType;
    // The windows are copied out first and the callbacks run on the copy, so a callback that
    // changes the windows does not disturb this loop.
    KlyChunkArray<uint32_t> words;
    KlyDatapoolStatus st = m_wlists.GetWindows(ref, words);
    if (st != KlyDatapoolStatus::OK)
        return st;
    // The words come in groups of three. Writing the test as k + 3 <= count avoids count - 3,
    // which would wrap for an empty list. With 6 words, k takes the values 0 and 3.
    for (unsigned k = 0; k + 3 <= words.GetCount(); k += 3)
    {
        uint32_t w[3];
        words.Read(k, w, 3);
        callback(w[0], w[1], w[2]);
    }
    return KlyDatapoolStatus::OK;
}
