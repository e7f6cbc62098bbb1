// Typed storage of plain lists (kind 2) of every element family, of
// item-reference lists (kind 7) and of script lists (lists of a function
// type), and the dispatch of element operations on them.
//
// What a list's value cell holds:
// - writable numeric, text and item-reference lists, and every resource
//   list: the root of a KlyChunkArray (null = empty list) whose elements are
//   the numbers (1, 2, 4 or 8 bytes), text buffers of the memory manager
//   (pointer-sized, null = empty text, owned by the list), resource values
//   (pointer-sized, one reference each) or item indexes (4 bytes);
// - read-only numeric, text and item-reference lists, and every script
//   list: the address of the item's value entry in a mapped value file,
//   whose list record is read in place (checked when it was loaded).
// Lists of data hold nothing: every operation answers Unknown.
//
// Numeric, text and resource lists are shared between the cells of an item
// after commit and update and copied (copy-on-write) before a side first
// changes them; item-reference lists never leave their side.
#include "DpListStore.h"

#include "DpCoreInternal.h"

#include <type_traits>

#include "container/KlyChunkArray.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly::tracing::TraceLevelError;
using kly_dp::rd32;
using kly_dp::handOutResource;
using kly_dp::releaseHandle;
using kly_dp::takeHandle;
using kly_dp::FormObject;

namespace {

enum class Store
{
    None,       // no storage (unresolved types, resources without a manager)
    Numbers,    // 1-, 2-, 4- or 8-byte numbers
    Texts,      // UTF-8 texts
    Resources,  // resource values
    Refs,       // item indexes (kind 7)
    Scripts,    // script records, always read in place
    Data        // nothing
};

// How the list of one item is stored.
struct Shape
{
    Store store = Store::None;
    unsigned width = 0;      // bytes per element in the chunk array
    unsigned fileWidth = 0;  // bytes per element in a list record
    bool inFile = false;     // the cell holds the address of the value entry
    bool isBool = false;
    KlyTypeResourceMgr* mgr = nullptr;
};

KlyType const* baseOf(KlyType const* t)
{
    if (t != nullptr && t->getClass() == KlyType::classTypedef)
        return static_cast<KlyTypeTypedef const*>(t)->getBaseType();
    return t;
}

// The element type of the item's class type when that is a list type.
KlyType const* elementTypeOf(DpCore const& dp, uint32_t item)
{
    KlyType const* t = baseOf(dp.typeOf(item));
    if (t == nullptr || t->getClass() != KlyType::classList)
        return nullptr;
    return static_cast<KlyTypeList const*>(t)->getElementType();
}

Shape shapeOf(DpCore const& dp, uint32_t item)
{
    Shape s;
    KlyTypeResourceMgr* mgr = nullptr;
    switch (dp.storageCode(item, &mgr))
    {
    case 4:
        s.store = Store::Numbers;
        s.width = 1;
        s.isBool = baseOf(elementTypeOf(dp, item))->getTypeId() == KLY_TYPE_BOOL;
        break;
    case 9:
        s.store = Store::Numbers;
        s.width = 2;
        break;
    case 14:
        s.store = Store::Numbers;
        s.width = 4;
        break;
    case 19:
        s.store = Store::Numbers;
        s.width = 8;
        break;
    case 24:
        if (mgr == nullptr)
            return s;
        s.store = Store::Resources;
        s.width = sizeof(KlyResourceValue);
        s.fileWidth = 4;  // stored resource numbers
        s.mgr = mgr;
        break;
    case 29:
        s.store = Store::Texts;
        s.width = sizeof(uintptr_t);
        s.fileWidth = 4;  // self-relative offsets to the texts
        break;
    case 34:
        s.store = Store::Data;
        return s;
    case 38:
        s.store = Store::Scripts;
        s.fileWidth = 4;  // self-relative offsets to the script records
        s.inFile = true;
        return s;
    case 40:
        s.store = Store::Refs;
        s.width = 4;
        break;
    default:
        return s;
    }
    if (s.fileWidth == 0)
        s.fileWidth = s.width;
    // Resource lists never refer into the value file.
    s.inFile = dp.isReadOnly(item) && s.store != Store::Resources;
    return s;
}

// The type that the items named by an item-reference list must have: the
// element type of the class's list type, or the class's type itself when
// that is not a list.
unsigned refTargetType(DpCore const& dp, uint32_t item)
{
    KlyType const* e = elementTypeOf(dp, item);
    return e != nullptr ? e->getTypeId() : dp.typeOf(item)->getTypeId();
}

// The smallest buffer of a buffer form; 0 when only the pointer counts.
unsigned minimumBuffer(Shape const& s)
{
    switch (s.store)
    {
    case Store::Numbers: return s.width;
    case Store::Resources: return sizeof(KlyResourceValue);
    case Store::Refs: return 4;
    default: return 0;
    }
}

uint64_t loadWidth(void const* p, unsigned width)
{
    switch (width)
    {
    case 1: return *static_cast<uint8_t const*>(p);
    case 2: { uint16_t v; memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; memcpy(&v, p, 4); return v; }
    default: { uint64_t v; memcpy(&v, p, 8); return v; }
    }
}

void storeWidth(void* p, unsigned width, uint64_t value)
{
    switch (width)
    {
    case 1: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(value); break;
    case 2: { uint16_t v = static_cast<uint16_t>(value); memcpy(p, &v, 2); break; }
    case 4: { uint32_t v = static_cast<uint32_t>(value); memcpy(p, &v, 4); break; }
    default: memcpy(p, &value, 8); break;
    }
}

char const* textOf(uint64_t element)
{
    return reinterpret_cast<char const*>(static_cast<uintptr_t>(element));
}

template <typename T>
T elementOf(KlyChunkArray<T> const&);

// The chunk array that a list cell holds, by element width. It works on the
// cell's root and never frees anything by itself: root() is what the cell
// holds after a change.
class CellArray
{
    // Runs f on the array of this width (defined first: the members below
    // deduce their results from it).
    template <typename F>
    auto apply(F f) const
    {
        switch (m_width)
        {
        case 1: return f(m_a1);
        case 2: return f(m_a2);
        case 4: return f(m_a4);
        default: return f(m_a8);
        }
    }

public:
    CellArray(uintptr_t root, unsigned width) : m_width(width)
    {
        apply([root](auto& a) { a.OccupyData(reinterpret_cast<void*>(root), false); });
    }
    ~CellArray()
    {
        apply([](auto& a) { a.YieldData(); });
    }
    CellArray(CellArray const&) = delete;
    CellArray& operator=(CellArray const&) = delete;

    uintptr_t root() const
    {
        return apply([](auto& a) { return reinterpret_cast<uintptr_t>(a.GetRoot()); });
    }
    unsigned count() const
    {
        return apply([](auto& a) { return a.GetCount(); });
    }
    uint64_t get(unsigned index) const
    {
        return apply([index](auto& a) {
            decltype(elementOf(a)) v = 0;
            a.Get(index, v);
            return static_cast<uint64_t>(v);
        });
    }
    void set(unsigned index, uint64_t value)
    {
        apply([index, value](auto& a) { a.Set(index, static_cast<decltype(elementOf(a))>(value)); });
    }
    bool insert(unsigned index, uint64_t value)
    {
        return apply([index, value](auto& a) {
            decltype(elementOf(a)) v = static_cast<decltype(elementOf(a))>(value);
            return a.Insert(index, &v, 1);
        });
    }
    bool resize(unsigned count)
    {
        return apply([count](auto& a) { return a.Resize(count); });
    }
    void remove(unsigned index, unsigned count)
    {
        apply([index, count](auto& a) { a.Remove(index, count); });
    }
    void free()
    {
        apply([](auto& a) { a.Free(); });
    }
    bool assign(CellArray const& other)
    {
        switch (m_width)
        {
        case 1: return m_a1.Assign(other.m_a1);
        case 2: return m_a2.Assign(other.m_a2);
        case 4: return m_a4.Assign(other.m_a4);
        default: return m_a8.Assign(other.m_a8);
        }
    }
    // Calls f(index, value) for every element in order, run by run.
    template <typename F>
    void forEach(F f) const
    {
        apply([&f](auto& a) {
            typedef decltype(elementOf(a)) T;
            typename std::remove_reference<decltype(a)>::type::ConstElementPtr run;
            unsigned position = 0, length = 0, index = 0;
            for (bool more = true; more;)
            {
                more = a.NextBlock(position, run, length);
                unsigned char const* bytes = static_cast<unsigned char const*>(static_cast<void const*>(run));
                for (unsigned k = 0; k < length; ++k)
                {
                    T v;
                    memcpy(&v, bytes + k * sizeof(T), sizeof(T));
                    f(index++, static_cast<uint64_t>(v));
                }
            }
        });
    }

private:
    unsigned m_width;
    mutable KlyChunkArray<uint8_t> m_a1;
    mutable KlyChunkArray<uint16_t> m_a2;
    mutable KlyChunkArray<uint32_t> m_a4;
    mutable KlyChunkArray<uint64_t> m_a8;
};

// A list record in a mapped value file: count elements from `elements`.
struct Record
{
    uint32_t count;
    uint8_t const* elements;
};

uint8_t const* relative(uint8_t const* field)
{
    return field + static_cast<int32_t>(rd32(field));
}

// The record of a value entry that was checked when it was loaded.
Record recordOf(uintptr_t entryAddress)
{
    uint8_t const* record = relative(reinterpret_cast<uint8_t const*>(entryAddress));
    return Record{rd32(record), relative(record + 4)};
}

// The text or script record that element k of a text or script list leads to.
uint8_t const* slotTarget(Record const& r, uint32_t k)
{
    return relative(r.elements + 4u * k);
}

// Finds the list record of a value entry and checks that it, its element
// area and every text or script record it leads to lie inside [begin, end).
bool checkRecord(Shape const& s, uint8_t const* entry, uint8_t const* begin, uint8_t const* end, Record& out)
{
    uint8_t const* record = kly_dp::relativeTarget(entry, begin, end, 8);
    if (record == nullptr)
        return false;
    uint32_t count = rd32(record);
    uint8_t const* elements =
        kly_dp::relativeTarget(record + 4, begin, end, static_cast<uint64_t>(count) * s.fileWidth);
    if (elements == nullptr)
        return false;
    if (s.store == Store::Texts || s.store == Store::Scripts)
    {
        for (uint32_t k = 0; k < count; ++k)
        {
            uint8_t const* target =
                kly_dp::relativeTarget(elements + 4u * k, begin, end, s.store == Store::Texts ? 1 : 4);
            if (target == nullptr)
                return false;
            size_t rest = static_cast<size_t>(end - target);
            if (s.store == Store::Texts ? memchr(target, 0, rest) == nullptr : rd32(target) > rest - 4)
                return false;
        }
    }
    out = Record{count, elements};
    return true;
}

bool sameRecord(Shape const& s, Record const& a, Record const& b)
{
    if (a.count != b.count)
        return false;
    if (s.store != Store::Texts && s.store != Store::Scripts)
        return memcmp(a.elements, b.elements, static_cast<size_t>(a.count) * s.fileWidth) == 0;
    for (uint32_t k = 0; k < a.count; ++k)
    {
        uint8_t const* x = slotTarget(a, k);
        uint8_t const* y = slotTarget(b, k);
        if (s.store == Store::Texts)
        {
            if (strcmp(reinterpret_cast<char const*>(x), reinterpret_cast<char const*>(y)) != 0)
                return false;
        }
        else if (rd32(x) != rd32(y) || memcmp(x + 4, y + 4, rd32(x)) != 0)
            return false;
    }
    return true;
}

// A copy of n bytes of text in a buffer of the memory manager; 0 for the
// empty text. False when memory runs out.
bool copyText(char const* text, size_t n, uint64_t& out)
{
    out = 0;
    if (n == 0)
        return true;
    char* buffer = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(n + 1)));
    if (buffer == nullptr)
        return false;
    memcpy(buffer, text, n);
    buffer[n] = 0;
    out = reinterpret_cast<uintptr_t>(buffer);
    return true;
}

// The text of a buffer form ends at its first NUL or after size bytes.
size_t boundedLength(char const* text, unsigned size)
{
    size_t n = 0;
    while (n < size && text[n] != 0)
        ++n;
    return n;
}

// The new text of a write, append or insert as an element buffer.
bool makeText(int form, void const* source, unsigned size, uint64_t& out)
{
    if (form == FormObject)
    {
        String const& s = *static_cast<String const*>(source);
        return copyText(s.getUTF8(), s.getSize() - 1, out);
    }
    char const* text = static_cast<char const*>(source);
    return copyText(text, boundedLength(text, size), out);
}

bool sameText(uint64_t stored, int form, void const* source, unsigned size)
{
    char const* s = textOf(stored);
    if (form == FormObject)
        return String(const_cast<char*>(s), true).equals(*static_cast<String const*>(source));
    char const* text = static_cast<char const*>(source);
    size_t n = boundedLength(text, size);
    if (s == nullptr)
        return n == 0;
    return strlen(s) == n && memcmp(s, text, n) == 0;
}

KlyDatapoolStatus readText(char const* text, int form, void* destination, unsigned size)
{
    String borrowed(const_cast<char*>(text), true);
    if (form != FormObject)
        borrowed.toUTF8(static_cast<char*>(destination), size);
    else if (!static_cast<String*>(destination)->assign(borrowed))
        return KlyDatapoolStatus::OutOfMemory;
    return KlyDatapoolStatus::OK;
}

// What an element owns besides its bytes.
void releaseElement(Shape const& s, uint64_t element)
{
    if (s.store == Store::Texts)
        KlyMemoryManager::freeMem(reinterpret_cast<void*>(static_cast<uintptr_t>(element)));
    else if (s.store == Store::Resources)
        releaseHandle(s.mgr, element);
}

void releaseElements(Shape const& s, CellArray const& a)
{
    if (s.store == Store::Texts || s.store == Store::Resources)
        a.forEach([&s](unsigned, uint64_t v) { releaseElement(s, v); });
}

// The prologue of an element operation on a list item: its shape, then the
// result of the access check of the read or write (access). Lists of data
// and of scripts and lists without storage answer Unknown.
KlyDatapoolStatus beginElements(DpCore const& dp, DpReference const& ref, KlyDatapoolStatus access, Shape& s)
{
    s = shapeOf(dp, ref.item);
    if (s.store == Store::None || s.store == Store::Data || s.store == Store::Scripts)
        return KlyDatapoolStatus::Unknown;
    return access;
}

// The resource value that a write hands over: the value of the
// KlyResourceHandle of the object form, or the value in the buffer.
KlyResourceValue resourceFrom(int form, void const* src)
{
    KlyResourceValue v;
    if (form == FormObject)
        v = static_cast<KlyResourceHandle const*>(src)->getValue();
    else
        memcpy(&v, src, sizeof(v));
    return v;
}

void traceRefused(uint32_t item)
{
    klyres::trace(KLY_Dp_Core, TraceLevelError, "[DpCore::LoadValues] malformed list record refused for item ",
                  static_cast<unsigned>(item));
}

void traceOutOfMemory(uint32_t item)
{
    klyres::trace(KLY_Dp_Core, TraceLevelError, "[DpCore::LoadValues] out of memory, list kept for item ",
                  static_cast<unsigned>(item));
}

} // namespace

// --- Length, read, size ------------------------------------------------------

KlyDatapoolStatus DpListStore::GetLength(DpReference const& ref, unsigned& count)
{
    count = 0;
    Shape s = shapeOf(m_host.core(), ref.item);
    if (s.store == Store::None || s.store == Store::Data)
        return KlyDatapoolStatus::Unknown;
    KlyDatapoolStatus st = m_host.checkRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Cell cell = *m_host.sideCell(ref.contextIndex, ref.item);
    if (s.store == Store::Scripts)
    {
        // Asking for the number of scripts does not observe the list.
        if (cell == 0)
            return KlyDatapoolStatus::Unknown;
        count = recordOf(cell).count;
        return KlyDatapoolStatus::OK;
    }
    if (!s.inFile)
        count = CellArray(cell, s.width).count();
    else if (cell != 0)
        count = recordOf(cell).count;
    else
        st = KlyDatapoolStatus::DataMiss;
    if (!ref.silent)
        m_host.indicateRead(ref);
    return st;
}

KlyDatapoolStatus DpListStore::Read(DpReference const& ref, int form, void* dst, unsigned size)
{
    Shape s;
    KlyDatapoolStatus st = beginElements(m_host.core(), ref, m_host.checkRead(ref), s);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Cell cell = *m_host.sideCell(ref.contextIndex, ref.item);
    uint32_t e = ref.element;
    if (s.inFile)
    {
        if (cell == 0)
            st = KlyDatapoolStatus::DataMiss;
        else
        {
            Record r = recordOf(cell);
            if (e >= r.count)
                st = KlyDatapoolStatus::IndexOutOfRange;
            else if (s.store == Store::Texts)
                st = readText(reinterpret_cast<char const*>(slotTarget(r, e)), form, dst, size);
            else
                storeWidth(dst, s.width, loadWidth(r.elements + e * s.fileWidth, s.fileWidth));
        }
    }
    else
    {
        CellArray a(cell, s.width);
        if (e >= a.count())
            st = KlyDatapoolStatus::IndexOutOfRange;
        else if (s.store == Store::Texts)
            st = readText(textOf(a.get(e)), form, dst, size);
        else if (s.store == Store::Resources)
        {
            handOutResource(s.mgr, a.get(e), form == FormObject, dst);
        }
        else
            storeWidth(dst, s.width, a.get(e));
    }
    if (!ref.silent)
        m_host.indicateRead(ref);
    return st;
}

KlyDatapoolStatus DpListStore::GetElementSize(DpReference const& ref, unsigned& size)
{
    Shape s = shapeOf(m_host.core(), ref.item);
    if (s.store != Store::Texts)
        return KlyDatapoolStatus::Unknown;
    KlyDatapoolStatus st = m_host.checkRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Cell cell = *m_host.sideCell(ref.contextIndex, ref.item);
    uint32_t e = ref.element;
    char const* text;
    if (s.inFile)
    {
        if (cell == 0)
            return KlyDatapoolStatus::DataMiss;
        Record r = recordOf(cell);
        if (e >= r.count)
            return KlyDatapoolStatus::IndexOutOfRange;
        text = reinterpret_cast<char const*>(slotTarget(r, e));
    }
    else
    {
        CellArray a(cell, s.width);
        if (e >= a.count())
            return KlyDatapoolStatus::IndexOutOfRange;
        text = textOf(a.get(e));
    }
    size = String(const_cast<char*>(text), true).getSize();
    return KlyDatapoolStatus::OK;
}

// --- Write, append, insert, remove, clear --------------------------------------
// A change that needs memory it cannot get answers OutOfMemory and leaves the
// list as it was: the new element (its text, its resource reference) is made
// before the copy-on-write step and given up again when a step fails.

KlyDatapoolStatus DpListStore::Write(DpReference const& ref, int form, void const* src, unsigned size)
{
    Shape s;
    KlyDatapoolStatus st = beginElements(m_host.core(), ref, m_host.checkWrite(ref), s);
    if (st != KlyDatapoolStatus::OK)
        return st;
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;
    uint32_t e = ref.element;
    Cell* cell = m_host.sideCell(h, item);
    uint64_t value = 0;
    if (s.store == Store::Refs)
    {
        uint32_t v = rd32(src);
        st = m_host.validateReference(KlyDatapoolStatus::OK, h, item, refTargetType(m_host.core(), item), v);
        if (st != KlyDatapoolStatus::OK)
            return st;
        value = v;
    }
    else if (s.store == Store::Numbers)
        value = loadWidth(src, s.width);
    else if (s.store == Store::Resources)
        value = resourceFrom(form, src);
    {
        CellArray a(*cell, s.width);
        if (e >= a.count())
            return KlyDatapoolStatus::IndexOutOfRange;
        uint64_t stored = a.get(e);
        bool same = s.store == Store::Texts       ? sameText(stored, form, src, size)
                    : s.store == Store::Resources ? s.mgr->isSameResource(static_cast<KlyResourceValue>(stored),
                                                                         static_cast<KlyResourceValue>(value))
                                                  : stored == value;
        if (same)
            return KlyDatapoolStatus::OK;
        if (s.store == Store::Refs)
        {
            // Item-reference lists are never shared: no copy-on-write step.
            a.set(e, value);
            m_host.replaceObserver(h, static_cast<uint32_t>(stored), static_cast<uint32_t>(value), item);
            m_host.indicateChange(ref);
            return KlyDatapoolStatus::OK;
        }
    }
    if (s.store == Store::Texts && !makeText(form, src, size, value))
        return KlyDatapoolStatus::OutOfMemory;
    bool replaced;
    if (!m_host.detach(ref, true, replaced))
    {
        if (s.store == Store::Texts)
            releaseElement(s, value);
        return KlyDatapoolStatus::OutOfMemory;
    }
    cell = m_host.sideCell(h, item);
    CellArray a(*cell, s.width);
    if (s.store == Store::Resources)
        value = takeHandle(s.mgr, value);
    releaseElement(s, a.get(e));
    a.set(e, value);
    m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpListStore::Append(DpReference const& ref, int form, void const* source, unsigned size)
{
    return Add(ref, true, form, source, size);
}

KlyDatapoolStatus DpListStore::Insert(DpReference const& ref, int form, void const* source, unsigned size)
{
    return Add(ref, false, form, source, size);
}

KlyDatapoolStatus DpListStore::Add(DpReference const& ref, bool append, int form, void const* src, unsigned size)
{
    Shape s;
    KlyDatapoolStatus st = beginElements(m_host.core(), ref, m_host.checkWrite(ref), s);
    if (st != KlyDatapoolStatus::OK)
        return st;
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;
    uint64_t value = 0;
    if (s.store == Store::Refs)
    {
        uint32_t v = rd32(src);
        st = m_host.validateReference(KlyDatapoolStatus::OK, h, item, refTargetType(m_host.core(), item), v);
        if (st != KlyDatapoolStatus::OK)
            return st;
        value = v;
    }
    Cell* cell = m_host.sideCell(h, item);
    unsigned count = CellArray(*cell, s.width).count();
    uint32_t index = append ? count : ref.element;
    if (index > count)
        return KlyDatapoolStatus::IndexOutOfRange;
    if (s.store == Store::Refs)
    {
        CellArray a(*cell, s.width);
        if (!a.insert(index, value))
            return KlyDatapoolStatus::OutOfMemory;
        *cell = a.root();
        m_host.addObserver(h, static_cast<uint32_t>(value), item);
        m_host.indicateChange(ref);
        return KlyDatapoolStatus::OK;
    }
    switch (s.store)
    {
    case Store::Numbers:
        value = loadWidth(src, s.width);
        break;
    case Store::Texts:
        if (!makeText(form, src, size, value))
            return KlyDatapoolStatus::OutOfMemory;
        break;
    default:  // Store::Resources
        value = takeHandle(s.mgr, resourceFrom(form, src));
        break;
    }
    bool replaced;
    bool ok = m_host.detach(ref, true, replaced);
    if (ok)
    {
        cell = m_host.sideCell(h, item);
        CellArray a(*cell, s.width);
        ok = a.insert(index, value);
        if (ok)
            *cell = a.root();
    }
    if (!ok)
    {
        releaseElement(s, value);
        return KlyDatapoolStatus::OutOfMemory;
    }
    m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpListStore::Remove(DpReference const& ref, unsigned n)
{
    Shape s;
    KlyDatapoolStatus st = beginElements(m_host.core(), ref, m_host.checkWrite(ref), s);
    if (st != KlyDatapoolStatus::OK)
        return st;
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;
    Cell* cell = m_host.sideCell(h, item);
    unsigned count = CellArray(*cell, s.width).count();
    uint32_t index = ref.element;
    // Nothing at or past the end: a successful no-op.
    if (index >= count || n == 0)
        return KlyDatapoolStatus::OK;
    if (n > count - index)
        n = count - index;
    if (s.store != Store::Refs)
    {
        bool replaced;
        if (!m_host.detach(ref, true, replaced))
            return KlyDatapoolStatus::OutOfMemory;
        cell = m_host.sideCell(h, item);
    }
    CellArray a(*cell, s.width);
    for (uint32_t k = index; k < index + n; ++k)
    {
        if (s.store == Store::Refs)
            m_host.removeObserver(h, static_cast<uint32_t>(a.get(k)), item);
        else
            releaseElement(s, a.get(k));
    }
    a.remove(index, n);
    *cell = a.root();
    m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

KlyDatapoolStatus DpListStore::Clear(DpReference const& ref)
{
    Shape s;
    KlyDatapoolStatus st = beginElements(m_host.core(), ref, m_host.checkWrite(ref), s);
    if (st != KlyDatapoolStatus::OK)
        return st;
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;
    Cell* cell = m_host.sideCell(h, item);
    if (CellArray(*cell, s.width).count() == 0)
        return KlyDatapoolStatus::OK;
    if (s.store == Store::Refs)
    {
        CellArray a(*cell, s.width);
        a.forEach([&](unsigned, uint64_t v) { m_host.removeObserver(h, static_cast<uint32_t>(v), item); });
        a.free();
    }
    else
    {
        // Without a copy the step cannot fail; when it replaced the cell the
        // old list stays with the cell that shares it.
        bool replaced;
        m_host.detach(ref, false, replaced);
        cell = m_host.sideCell(h, item);
        if (!replaced)
            Free(item, *cell);
    }
    *cell = 0;
    m_host.indicateChange(ref);
    return KlyDatapoolStatus::OK;
}

// --- Scripts -------------------------------------------------------------------

KlyDatapoolStatus DpListStore::Execute(DpReference const& ref, uint32_t element)
{
    KlyDatapoolStatus st = m_host.checkRead(ref);
    if (st != KlyDatapoolStatus::OK)
        return st;
    unsigned h = ref.contextIndex;
    Cell cell = *m_host.sideCell(h, ref.item);
    if (m_host.scriptContext(h) == nullptr || cell == 0)
        return KlyDatapoolStatus::Unknown;
    Record r = recordOf(cell);
    if (element >= r.count)
        return KlyDatapoolStatus::IndexOutOfRange;
    uint8_t const* script = slotTarget(r, element);
    uint32_t count = rd32(script);
    if (count == 0)
        return KlyDatapoolStatus::NoScript;
    return m_host.runScript(h, script + 4, count) ? KlyDatapoolStatus::OK : KlyDatapoolStatus::Unknown;
}

// --- Loading from a value file ---------------------------------------------------

void DpListStore::Load(DpReference const& ref, unsigned fileIndex, FileUsageCallback const& usage,
                            uint8_t const* entry, uint8_t const* begin, uint8_t const* end)
{
    if (entry == nullptr)
        return;
    Shape s = shapeOf(m_host.core(), ref.item);
    if (s.store == Store::None || s.store == Store::Data)
        return;
    uint32_t item = ref.item;
    unsigned h = ref.contextIndex;
    Record fresh;
    if (!checkRecord(s, entry, begin, end, fresh) || (!s.inFile && fresh.count > KlyChunkArray<uint8_t>::MaxCount))
    {
        traceRefused(item);
        return;
    }
    Cell* cell = m_host.sideCell(h, item);

    if (s.inFile)
    {
        // Read in place: the cell takes the entry's address and the file
        // stays in use while the cell refers to it.
        uint8_t* source = m_host.sideSourcePtr(h, item);
        bool had = *cell != 0;
        Record old = had ? recordOf(*cell) : Record{0, nullptr};
        bool changed = !had || !sameRecord(s, old, fresh);
        if (had && s.store == Store::Refs)
            for (uint32_t k = 0; k < old.count; ++k)
                m_host.removeObserver(h, rd32(old.elements + 4u * k), item);
        if (had || *source != DpCore::NoFile)
            m_host.releaseFileUse(source);
        *source = static_cast<uint8_t>(fileIndex);
        usage(fileIndex, +1);
        cell = m_host.sideCell(h, item);
        *cell = reinterpret_cast<Cell>(entry);
        if (s.store == Store::Refs)
            for (uint32_t k = 0; k < fresh.count; ++k)
                m_host.addObserver(h, rd32(fresh.elements + 4u * k), item);
        if (changed)
            m_host.indicateChange(ref);
        return;
    }

    // Writable storage (and every resource list): compare, then rebuild.
    bool changed;
    {
        CellArray current(*cell, s.width);
        changed = current.count() != fresh.count;
        for (uint32_t k = 0; !changed && k < fresh.count; ++k)
        {
            uint64_t stored = current.get(k);
            uint8_t const* at = fresh.elements + k * s.fileWidth;
            switch (s.store)
            {
            case Store::Texts:
                changed = !String(const_cast<char*>(textOf(stored)), true)
                               .equalsUTF8(reinterpret_cast<char const*>(relative(at)));
                break;
            case Store::Resources:
            {
                KlyResourceValue v = s.mgr->getResource(rd32(at));
                changed = !s.mgr->isSameResource(static_cast<KlyResourceValue>(stored), v);
                releaseHandle(s.mgr, v);
                break;
            }
            default:
                changed = stored != loadWidth(at, s.fileWidth);
                break;
            }
        }
    }
    // Item-reference lists are rebuilt in any case (their observations with
    // them); the others only when the values differ.
    if (!changed && s.store != Store::Refs)
        return;

    // The new list is made first: when memory runs out the old one stays.
    CellArray built(0, s.width);
    if (!built.resize(fresh.count))
    {
        traceOutOfMemory(item);
        return;
    }
    bool complete = true;
    for (uint32_t k = 0; k < fresh.count; ++k)
    {
        uint8_t const* at = fresh.elements + k * s.fileWidth;
        uint64_t v = 0;
        if (complete)
        {
            switch (s.store)
            {
            case Store::Texts:
            {
                char const* text = reinterpret_cast<char const*>(relative(at));
                complete = copyText(text, strlen(text), v);
                break;
            }
            case Store::Resources:
                v = s.mgr->getResource(rd32(at));
                break;
            default:
                v = loadWidth(at, s.fileWidth);
                break;
            }
        }
        if (!complete && s.store == Store::Resources)
            v = s.mgr->nullResource();
        built.set(k, v);  // the elements after a failure are empty texts
    }
    if (!complete)
    {
        releaseElements(s, built);
        built.free();
        traceOutOfMemory(item);
        return;
    }

    if (s.store == Store::Refs)
    {
        CellArray old(*cell, s.width);
        old.forEach([&](unsigned, uint64_t v) { m_host.removeObserver(h, static_cast<uint32_t>(v), item); });
        old.free();
        cell = m_host.sideCell(h, item);
        *cell = built.root();
        built.forEach([&](unsigned, uint64_t v) { m_host.addObserver(h, static_cast<uint32_t>(v), item); });
    }
    else
    {
        // Read-only resource lists never share their storage.
        bool replaced = false;
        if (!m_host.core().isReadOnly(item))
            m_host.detach(ref, false, replaced);
        cell = m_host.sideCell(h, item);
        if (!replaced)
            Free(item, *cell);
        *cell = built.root();
    }
    if (changed)
        m_host.indicateChange(ref);
}

// --- Copy, free, release -----------------------------------------------------------

bool DpListStore::Copy(uint32_t item, Cell source, Cell& copy)
{
    copy = 0;
    if (source == 0)
        return true;
    Shape s = shapeOf(m_host.core(), item);
    if (s.inFile || s.store == Store::None || s.store == Store::Data)
    {
        // Nothing to copy: the cell refers into a value file.
        copy = source;
        return true;
    }
    CellArray from(source, s.width);
    CellArray to(0, s.width);
    if (s.store == Store::Numbers || s.store == Store::Refs)
    {
        if (!to.assign(from))
            return false;
        copy = to.root();
        return true;
    }
    unsigned n = from.count();
    if (!to.resize(n))
        return false;
    bool complete = true;
    for (unsigned k = 0; k < n; ++k)
    {
        uint64_t v = 0;
        if (s.store == Store::Resources)
            v = takeHandle(s.mgr, from.get(k));
        else if (complete)
        {
            char const* text = textOf(from.get(k));
            complete = copyText(text, text != nullptr ? strlen(text) : 0, v);
        }
        to.set(k, v);
    }
    if (!complete)
    {
        releaseElements(s, to);
        to.free();
        return false;
    }
    copy = to.root();
    return true;
}

void DpListStore::Free(uint32_t item, Cell cell)
{
    if (cell == 0)
        return;
    Shape s = shapeOf(m_host.core(), item);
    if (s.inFile || s.store == Store::None || s.store == Store::Data)
        return;
    CellArray a(cell, s.width);
    releaseElements(s, a);
    a.free();
}

void DpListStore::ReleaseCells(uint32_t item, Cell* const* cells, unsigned n)
{
    // A list that several cells share is freed once.
    for (unsigned k = 0; k < n; ++k)
    {
        Cell c = *cells[k];
        if (c != 0)
        {
            for (unsigned j = k + 1; j < n; ++j)
                if (*cells[j] == c)
                    *cells[j] = 0;
            Free(item, c);
        }
        *cells[k] = 0;
    }
}

// --- Dispatch of element operations on kinds 2 and 7 ---------------------------------
// The callers have checked the kind and the type id (checkListType).

KlyDatapoolStatus DpListStore::ReadElement(DpReference& ref, int form, void* dst, unsigned size)
{
    Shape s = shapeOf(m_host.core(), ref.item);
    if (s.store == Store::None || s.store == Store::Scripts)
        return KlyDatapoolStatus::Unknown;
    if (dst == nullptr || (form != FormObject && size < minimumBuffer(s)))
        return KlyDatapoolStatus::InvalidBuffer;
    if (s.store == Store::Data)
        return KlyDatapoolStatus::Unknown;
    KlyDatapoolStatus st = Read(ref, form, dst, size);
    if (s.isBool && st == KlyDatapoolStatus::OK)
        *static_cast<uint8_t*>(dst) = *static_cast<uint8_t*>(dst) != 0 ? 1 : 0;
    return st;
}

KlyDatapoolStatus DpListStore::WriteElement(DpReference& ref, int form, void const* src, unsigned size)
{
    Shape s = shapeOf(m_host.core(), ref.item);
    if (s.store == Store::None || s.store == Store::Scripts)
        return KlyDatapoolStatus::Unknown;
    if (src == nullptr || (form != FormObject && size < minimumBuffer(s)))
        return KlyDatapoolStatus::InvalidBuffer;
    if (s.store == Store::Data)
        return KlyDatapoolStatus::Unknown;
    if (s.isBool)
    {
        uint8_t b = *static_cast<uint8_t const*>(src) != 0 ? 1 : 0;
        return Write(ref, form, &b, 1);
    }
    return Write(ref, form, src, size);
}

KlyDatapoolStatus DpListStore::AddElement(DpReference& ref, unsigned typeId, bool append, int form,
                                         void const* src, unsigned size)
{
    KlyDatapoolStatus st = m_host.checkListType(ref, typeId);
    if (st != KlyDatapoolStatus::OK)
        return st;
    Shape s = shapeOf(m_host.core(), ref.item);
    if (s.store == Store::None || s.store == Store::Scripts)
        return KlyDatapoolStatus::Unknown;
    if (src == nullptr ||
        (form != FormObject && (size < minimumBuffer(s) || (s.store == Store::Texts && size == 0))))
        return KlyDatapoolStatus::InvalidBuffer;
    if (s.store == Store::Data)
        return KlyDatapoolStatus::Unknown;
    uint8_t b;
    if (s.isBool)
    {
        b = *static_cast<uint8_t const*>(src) != 0 ? 1 : 0;
        src = &b;
    }
    return append ? Append(ref, form, src, size) : Insert(ref, form, src, size);
}

KlyDatapoolStatus DpListStore::ElementSize(DpReference& ref, unsigned& size)
{
    Shape s = shapeOf(m_host.core(), ref.item);
    if (s.store == Store::None || s.store == Store::Scripts || s.store == Store::Data)
        return KlyDatapoolStatus::Unknown;
    if (s.store == Store::Texts)
        return GetElementSize(ref, size);
    KlyDatapoolStatus st = m_host.checkRead(ref);
    if (st == KlyDatapoolStatus::OK)
        size = minimumBuffer(s);
    return st;
}

KlyDatapoolStatus DpListStore::ExecuteElement(DpReference& ref)
{
    // Only lists of a function type hold scripts.
    if (shapeOf(m_host.core(), ref.item).store != Store::Scripts)
        return KlyDatapoolStatus::WrongType;
    return Execute(ref, ref.element);
}
