// Typed storage of windowed lists (kind 3) of every element family: length,
// windows, element reads and writes, clear, element sizes, and the copy,
// release and copy-on-write of their records.
//
// The value cell holds null (the empty list: length 0, no windows) or a
// DpWListRecord; DpWindowedList works on it. Numbers are stored at their
// width, texts as pointer-sized buffers of the memory manager owned by the
// list (null = ""), resources as resource values holding one reference each.
// Lists of data hold nothing: every operation answers Unknown. No value file
// carries windowed lists.
//
// Records are shared between the cells of an item after commit and update
// and copied (copy-on-write) before a side first changes them.
#include "DpWindowedListStore.h"

#include "DpCoreInternal.h"

#include "DpWindowedList.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly_dp::handOutResource;
using kly_dp::releaseHandle;
using kly_dp::takeHandle;

namespace {

// The forms of the dispatch: an object (a number of the element width, a
// String or a KlyResourceHandle) or a buffer of a given size.
int const FormObject = 0;

enum class Elements
{
    None,  // no storage: data, unresolved types, resources without a manager
    Stored
};

// The element policy of a windowed-list item.
Elements policyOf(DpCore const& dp, uint32_t item, DpWListPolicy& policy, bool& isBool)
{
    KlyTypeResourceMgr* mgr = nullptr;
    isBool = false;
    switch (dp.storageCode(item, &mgr))
    {
    case 6:
    {
        policy = DpWListPolicy::numbers(1);
        KlyType const* t = dp.typeOf(item);
        if (t != nullptr && t->getClass() == KlyType::classTypedef)
            t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
        KlyType const* e = static_cast<KlyTypeList const*>(t)->getElementType();
        if (e != nullptr && e->getClass() == KlyType::classTypedef)
            e = static_cast<KlyTypeTypedef const*>(e)->getBaseType();
        isBool = e != nullptr && e->getTypeId() == KLY_TYPE_BOOL;
        return Elements::Stored;
    }
    case 11: policy = DpWListPolicy::numbers(2); return Elements::Stored;
    case 16: policy = DpWListPolicy::numbers(4); return Elements::Stored;
    case 21: policy = DpWListPolicy::numbers(8); return Elements::Stored;
    case 26:
        if (mgr == nullptr)
            return Elements::None;
        policy = DpWListPolicy::resources(mgr);
        return Elements::Stored;
    case 31: policy = DpWListPolicy::texts(); return Elements::Stored;
    default: return Elements::None;  // 36 (data) and types without storage
    }
}

DpWListRecord* recordOf(DpStoreHost::Cell cell)
{
    return reinterpret_cast<DpWListRecord*>(cell);
}

// The smallest buffer of the buffer forms: the element width, the size of a
// resource value; texts need only the pointer.
unsigned minimumBuffer(DpWListPolicy const& p)
{
    return p.kind == DpWListPolicy::Text ? 0u : p.width;
}

// The prologue of an operation on a windowed-list item: its element policy,
// then the result of the access check of the read or write (access). Lists
// without storage answer Unknown.
KlyDatapoolStatus begin(DpCore const& dp, DpReference const& ref, KlyDatapoolStatus access,
                        DpWListPolicy& policy, bool& isBool)
{
    if (policyOf(dp, ref.item, policy, isBool) == Elements::None)
        return KlyDatapoolStatus::Unknown;
    return access;
}

// The prologue of an element read or write through a buffer: a missing
// buffer is refused first, then a buffer form smaller than an element, then
// the access check's result.
KlyDatapoolStatus beginElement(DpCore const& dp, DpReference const& ref, KlyDatapoolStatus access, int form,
                               void const* buffer, unsigned size, DpWListPolicy& policy, bool& isBool)
{
    if (policyOf(dp, ref.item, policy, isBool) == Elements::None)
        return buffer == nullptr ? KlyDatapoolStatus::InvalidBuffer : KlyDatapoolStatus::Unknown;
    if (buffer == nullptr || (form != FormObject && size < minimumBuffer(policy)))
        return KlyDatapoolStatus::InvalidBuffer;
    return access;
}

// The text that a write hands over: the String of the object form, or the
// UTF-8 text of the buffer form, which ends at its NUL or after size bytes.
bool newText(int form, void const* source, unsigned size, String& text)
{
    if (form == FormObject)
    {
        text.occupyData(const_cast<char*>(static_cast<String const*>(source)->getUTF8()), true);
        return true;
    }
    char const* utf8 = static_cast<char const*>(source);
    unsigned n = 0;
    while (n < size && utf8[n] != 0)
        ++n;
    if (n < size)
    {
        text.occupyData(const_cast<char*>(utf8), true);
        return true;
    }
    char* copy = static_cast<char*>(KlyMemoryManager::allocMem(n + 1));
    if (copy == nullptr)
        return false;
    memcpy(copy, utf8, n);
    copy[n] = 0;
    text.occupyData(copy, false);
    return true;
}

} // namespace

// --- Reading operations ---------------------------------------------------------

KlyDatapoolStatus DpWindowedListStore::GetLength(DpReference const& ref, unsigned& length)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = begin(m_host.core(), ref, m_host.checkRead(ref), policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpWListRecord const* record = recordOf(*m_host.sideCell(ref.contextIndex, ref.item));
    length = record != nullptr ? record->length : 0u;
    if (!ref.silent)
        m_host.indicateRead(ref);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpWindowedListStore::GetWindow(DpReference const& ref, uint8_t window, unsigned& start,
                                               unsigned& count)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = begin(m_host.core(), ref, m_host.checkRead(ref), policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpWindowedList list(recordOf(*m_host.sideCell(ref.contextIndex, ref.item)), policy, true);
    uint32_t s = 0, c = 0;
    list.GetWindow(window, s, c);
    start = s;
    count = c;
    if (!ref.silent)
        m_host.indicateRead(ref);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpWindowedListStore::GetWindows(DpReference const& ref, KlyChunkArray<uint32_t>& windows)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = begin(m_host.core(), ref, m_host.checkRead(ref), policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpWindowedList list(recordOf(*m_host.sideCell(ref.contextIndex, ref.item)), policy, true);
    if (!list.GetWindows(windows))
        st = KlyDatapoolStatus::Unknown;
    if (!ref.silent)
        m_host.indicateRead(ref);
    return st;
}

KlyDatapoolStatus DpWindowedListStore::Read(DpReference const& ref, int form, void* dst, unsigned size)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = beginElement(m_host.core(), ref, m_host.checkRead(ref), form, dst, size, policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpWindowedList list(recordOf(*m_host.sideCell(ref.contextIndex, ref.item)), policy, true);
    uint64_t element = 0;
    switch (list.Read(ref.element, &element))
    {
    case DpWindowedList::OutOfRange:
        st = KlyDatapoolStatus::IndexOutOfRange;
        break;
    case DpWindowedList::Found:
        break;
    default:
        st = KlyDatapoolStatus::CacheMiss;
        break;
    }
    uintptr_t word = 0;
    memcpy(&word, &element, sizeof word);
    switch (policy.kind)
    {
    case DpWListPolicy::Plain:
        if (st == KlyDatapoolStatus::OK)
        {
            memcpy(dst, &element, policy.width);
            if (isBool)
                *static_cast<uint8_t*>(dst) = *static_cast<uint8_t*>(dst) != 0 ? 1 : 0;
        }
        break;
    case DpWListPolicy::Text:
    {
        // A miss empties a text destination.
        String text(st == KlyDatapoolStatus::OK ? reinterpret_cast<void*>(word) : nullptr, true);
        if (form == FormObject)
        {
            if (!static_cast<String*>(dst)->assign(text) && st == KlyDatapoolStatus::OK)
                st = KlyDatapoolStatus::OutOfMemory;
        }
        else
            text.toUTF8(static_cast<char*>(dst), size);
        break;
    }
    case DpWListPolicy::Resource:
        if (st == KlyDatapoolStatus::OK)
        {
            handOutResource(policy.manager, word, form == FormObject, dst);
        }
        break;
    }
    if (!ref.silent)
        m_host.indicateRead(ref);
    return st;
}

KlyDatapoolStatus DpWindowedListStore::GetElementSize(DpReference const& ref, unsigned& size)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = begin(m_host.core(), ref, m_host.checkRead(ref), policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (policy.kind != DpWListPolicy::Text)
    {
        // Numbers and resource values have their fixed width.
        size = policy.width;
        return KlyDatapoolStatus::OK;
    }
    DpWindowedList list(recordOf(*m_host.sideCell(ref.contextIndex, ref.item)), policy, true);
    uintptr_t text = 0;
    switch (list.Read(ref.element, &text))
    {
    case DpWindowedList::OutOfRange:
        return KlyDatapoolStatus::IndexOutOfRange;
    case DpWindowedList::Found:
        size = String(reinterpret_cast<void*>(text), true).getSize();
        return KlyDatapoolStatus::OK;
    default:
        return KlyDatapoolStatus::CacheMiss;
    }
}

// --- Modifying operations -------------------------------------------------------

KlyDatapoolStatus DpWindowedListStore::SetLength(DpReference const& ref, unsigned length)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = begin(m_host.core(), ref, m_host.checkWrite(ref), policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    DpWListRecord const* current = recordOf(*m_host.sideCell(ref.contextIndex, ref.item));
    if ((current != nullptr ? current->length : 0u) == length)
        return KlyDatapoolStatus::OK;
    bool replaced;
    if (!m_host.detach(ref, true, replaced))
        return KlyDatapoolStatus::OutOfMemory;
    Cell* cell = m_host.sideCell(ref.contextIndex, ref.item);
    DpWindowedList list(recordOf(*cell), policy, false);
    DpWindowedList::Result r = list.SetLength(length);
    *cell = reinterpret_cast<Cell>(list.GiveBack());
    // Only the record of an empty list is allocated here.
    if (r == DpWindowedList::NoMemory)
        return KlyDatapoolStatus::OutOfMemory;
    if (r == DpWindowedList::Failed)
        return KlyDatapoolStatus::Unknown;
    if (r == DpWindowedList::Changed)
        m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpWindowedListStore::SetWindow(DpReference const& ref, uint8_t window, unsigned start,
                                               unsigned count)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = begin(m_host.core(), ref, m_host.checkWrite(ref), policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    {
        // Windows that would be refused, windows that are set already and
        // unknown windows deleted need no private copy.
        DpWindowedList current(recordOf(*m_host.sideCell(ref.contextIndex, ref.item)), policy, true);
        if (!current.Accepts(window, start, count))
            return KlyDatapoolStatus::IndexOutOfRange;
        uint32_t s = 0, c = 0;
        current.GetWindow(window, s, c);
        if (c == count && (c == 0 || s == start))
            return KlyDatapoolStatus::OK;
    }
    bool replaced;
    if (!m_host.detach(ref, true, replaced))
        return KlyDatapoolStatus::OutOfMemory;
    Cell* cell = m_host.sideCell(ref.contextIndex, ref.item);
    DpWindowedList list(recordOf(*cell), policy, false);
    DpWindowedList::Result r = list.SetWindow(window, start, count);
    *cell = reinterpret_cast<Cell>(list.GiveBack());
    switch (r)
    {
    case DpWindowedList::Changed:
        m_host.indicateChange(ref);
        return KlyDatapoolStatus::OK;
    case DpWindowedList::Unchanged:
        return KlyDatapoolStatus::OK;
    case DpWindowedList::NoMemory:
        return KlyDatapoolStatus::OutOfMemory;
    default:
        return KlyDatapoolStatus::IndexOutOfRange;
    }
}

KlyDatapoolStatus DpWindowedListStore::Write(DpReference const& ref, int form, void const* src, unsigned size)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = beginElement(m_host.core(), ref, m_host.checkWrite(ref), form, src, size, policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;

    // The new element as the list stores it, and whether it equals the
    // stored one.
    uint64_t element = 0;
    String text;
    KlyResourceValue resource = 0;
    switch (policy.kind)
    {
    case DpWListPolicy::Plain:
        memcpy(&element, src, policy.width);
        if (isBool)
            element = (element & 0xFF) != 0 ? 1 : 0;
        break;
    case DpWListPolicy::Text:
        if (!newText(form, src, size, text))
            return KlyDatapoolStatus::OutOfMemory;
        break;
    case DpWListPolicy::Resource:
        if (form == FormObject)
            resource = static_cast<KlyResourceHandle const*>(src)->getValue();
        else
            memcpy(&resource, src, sizeof resource);
        break;
    }
    {
        DpWindowedList current(recordOf(*m_host.sideCell(h, item)), policy, true);
        uint32_t position;
        if (ref.element >= current.GetLength())
            return KlyDatapoolStatus::IndexOutOfRange;
        if (!current.Locate(ref.element, position))
            return KlyDatapoolStatus::CacheMiss;
        uint64_t stored = 0;
        if (current.Read(ref.element, &stored) == DpWindowedList::Found)
        {
            uintptr_t word = 0;
            memcpy(&word, &stored, sizeof word);
            bool equal = false;
            switch (policy.kind)
            {
            case DpWListPolicy::Plain:
                equal = memcmp(&stored, &element, policy.width) == 0;
                break;
            case DpWListPolicy::Text:
                equal = String(reinterpret_cast<void*>(word), true).equals(text);
                break;
            case DpWListPolicy::Resource:
                equal = policy.manager->isSameResource(static_cast<KlyResourceValue>(word), resource);
                break;
            }
            if (equal)
                return KlyDatapoolStatus::OK;
        }
    }

    // Make what the list will own before anything changes.
    if (policy.kind == DpWListPolicy::Text)
    {
        String own;
        if (!own.assign(text))
            return KlyDatapoolStatus::OutOfMemory;
        void* buffer = own.yieldData();
        if (buffer == nullptr && text.getSize() > 1)
            return KlyDatapoolStatus::OutOfMemory;
        uintptr_t word = reinterpret_cast<uintptr_t>(buffer);
        memcpy(&element, &word, sizeof word);
    }
    else if (policy.kind == DpWListPolicy::Resource)
    {
        uintptr_t word = takeHandle(policy.manager, resource);
        memcpy(&element, &word, sizeof word);
    }
    auto drop = [&]() {
        uintptr_t word = 0;
        memcpy(&word, &element, sizeof word);
        if (policy.kind == DpWListPolicy::Text)
            KlyMemoryManager::freeMem(reinterpret_cast<void*>(word));
        else if (policy.kind == DpWListPolicy::Resource)
            releaseHandle(policy.manager, static_cast<KlyResourceValue>(word));
    };

    bool replaced;
    if (!m_host.detach(ref, true, replaced))
    {
        drop();
        return KlyDatapoolStatus::OutOfMemory;
    }
    Cell* cell = m_host.sideCell(h, item);
    DpWindowedList list(recordOf(*cell), policy, false);
    DpWindowedList::Access a = list.Write(ref.element, &element);
    *cell = reinterpret_cast<Cell>(list.GiveBack());
    if (a != DpWindowedList::Found)
    {
        drop();
        return KlyDatapoolStatus::Unknown;
    }
    m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpWindowedListStore::Clear(DpReference const& ref)
{
    DpWListPolicy policy;
    bool isBool;
    KlyDatapoolStatus st = begin(m_host.core(), ref, m_host.checkWrite(ref), policy, isBool);
    if (st != KlyDatapoolStatus::OK)
        return st;
    if (*m_host.sideCell(ref.contextIndex, ref.item) == 0)
        return KlyDatapoolStatus::OK;
    bool replaced;
    m_host.detach(ref, false, replaced);  // without copy: cannot fail
    Cell* cell = m_host.sideCell(ref.contextIndex, ref.item);
    if (!replaced)
        Free(ref.item, *cell);
    *cell = 0;
    m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

// --- Cells: copy-on-write, commit and update, release ------------------------------

bool DpWindowedListStore::Copy(uint32_t item, Cell source, Cell& copy)
{
    copy = 0;
    DpWListPolicy policy;
    bool isBool;
    if (source == 0 || policyOf(m_host.core(), item, policy, isBool) == Elements::None)
        return true;
    DpWindowedList from(recordOf(source), policy, true);
    DpWindowedList to(nullptr, policy, false);
    bool ok = to.CopyFrom(from);
    copy = reinterpret_cast<Cell>(to.GiveBack());
    return ok;
}

void DpWindowedListStore::Free(uint32_t item, Cell cell)
{
    DpWListPolicy policy;
    bool isBool;
    // Lists without storage never get a record.
    if (cell == 0 || policyOf(m_host.core(), item, policy, isBool) == Elements::None)
        return;
    DpWindowedList list(recordOf(cell), policy, false);
    list.Free();
}

void DpWindowedListStore::ReleaseCells(uint32_t item, Cell* const* cells, unsigned count)
{
    for (unsigned k = 0; k < count; ++k)
    {
        Cell c = *cells[k];
        if (c == 0)
            continue;
        // A record that several cells share is freed once.
        for (unsigned j = k + 1; j < count; ++j)
            if (*cells[j] == c)
                *cells[j] = 0;
        Free(item, c);
        *cells[k] = 0;
    }
}
