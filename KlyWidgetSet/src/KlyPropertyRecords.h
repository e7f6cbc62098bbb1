#ifndef KLY_PROPERTY_RECORDS_H
#define KLY_PROPERTY_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "KlyPropertyContainer.h"
#include "memory/KlyMemoryManager.h"
#include "util/KlyFunctor.h"

// The records a property owns besides its value word, by implementation
// type, and the constant objects of the model file they point at. Records are
// allocated from the memory manager with every field zero; pointers are
// pointer-sized on every build.

// A link to a property of a container (a widget variable). The model stream
// sets only the path index; target and property index are set when the link
// is resolved.
struct Kly_WV_LinkProperty
{
    uint16_t propertyIndex;
    KlyPropertyContainer* target;
    uint32_t pathIndex;
};

// One resolved link of a virtual property's trigger list.
struct KlyResolvedLink
{
    uint16_t propertyIndex;
    KlyPropertyContainer* target;
};

// Implementation type 4. The constant objects (trigger list, scripts) lie in
// the model file and were checked against its end when the stream was read.
struct KlyVirtualProperty
{
    uint8_t const* triggerList;
    // Resolved links of the trigger list, filled by the factory.
    KlyResolvedLink* links;
    uint32_t linkCount;
    uint8_t const* triggerScript;
    uint8_t const* readScript;
    uint8_t const* writeScript;
};

// Implementation type 5: the read and write scripts work element by element,
// the length script answers the element count.
struct KlyVirtualListProperty : KlyVirtualProperty
{
    uint8_t const* lengthScript;
};

struct KlyLER_DP_C_Property
{
    uint32_t listItem;
    uint32_t index;
};
struct KlyLER_DP_DP_Property
{
    uint32_t listItem;
    uint32_t indexItem;
};
struct KlyLER_WV_DP_Property
{
    Kly_WV_LinkProperty link;
    uint32_t indexItem;
};
struct KlyLER_WV_C_Property
{
    Kly_WV_LinkProperty link;
    uint32_t index;
};
struct KlyLER_WV_WV_Property
{
    Kly_WV_LinkProperty listLink;
    Kly_WV_LinkProperty indexLink;
};
struct KlyLER_DP_WV_Property
{
    uint32_t listItem;
    Kly_WV_LinkProperty indexLink;
};

// Calls visit(Kly_WV_LinkProperty&) -> bool for every link a record of a
// link-carrying kind holds (LerWvWv: the list link, then the index link);
// true when every visit succeeded. Records of other kinds hold no link of
// their own (a virtual property's links come from its trigger list): false.
template <typename F>
bool kly_visitRecordLinks(uint32_t implementation, uintptr_t value, F visit)
{
    if (value == 0)
        return false;
    switch (implementation)
    {
    case KlyPropertyImpl_Link:
        return visit(*reinterpret_cast<Kly_WV_LinkProperty*>(value));
    case KlyPropertyImpl_LerWvDp:
        return visit(reinterpret_cast<KlyLER_WV_DP_Property*>(value)->link);
    case KlyPropertyImpl_LerWvC:
        return visit(reinterpret_cast<KlyLER_WV_C_Property*>(value)->link);
    case KlyPropertyImpl_LerWvWv:
    {
        KlyLER_WV_WV_Property* p = reinterpret_cast<KlyLER_WV_WV_Property*>(value);
        bool list = visit(p->listLink);
        bool index = visit(p->indexLink);
        return list && index;
    }
    case KlyPropertyImpl_LerDpWv:
        return visit(reinterpret_cast<KlyLER_DP_WV_Property*>(value)->indexLink);
    default:
        return false;
    }
}

// The resolved-link array of a virtual property with room for n links
// (allocated zeroed on first use, count 0); null when it cannot be had.
inline KlyResolvedLink* kly_resolvedLinks(KlyVirtualProperty& v, uint32_t n)
{
    if (v.links == nullptr)
    {
        void* block = KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(KlyResolvedLink) * n));
        if (block == nullptr)
            return nullptr;
        memset(block, 0, sizeof(KlyResolvedLink) * n);
        v.links = static_cast<KlyResolvedLink*>(block);
        v.linkCount = 0;
    }
    return v.links;
}

// An observer of one property, in a singly linked list (newest first) whose
// head is the record's observer field.
struct KlyPropertyObserver
{
    enum State : uint32_t
    {
        Idle = 0,
        Notifying = 1,
        RemovalRequested = 2
    };
    KlyPropertyObserver* next;
    uintptr_t observerId;
    KlyFunctor0<void> functor;
    uint32_t state;
};

// Little-endian reads of constant objects that were checked before.
inline uint16_t kly_propU16(uint8_t const* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t kly_propU32(uint8_t const* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A trigger list in the model file: u16 event count E, u16 item count I,
// u16 link count W, u16 unused, then E (group, event) pairs, I item ids and
// W path indices as u32 words.
struct KlyTriggerListView
{
    explicit KlyTriggerListView(uint8_t const* object) : p(object) {}
    uint32_t eventCount() const { return kly_propU16(p); }
    uint32_t itemCount() const { return kly_propU16(p + 2); }
    uint32_t linkCount() const { return kly_propU16(p + 4); }
    uint32_t eventGroup(uint32_t i) const { return kly_propU32(p + 8 + 8 * i); }
    uint32_t eventId(uint32_t i) const { return kly_propU32(p + 12 + 8 * i); }
    uint32_t item(uint32_t i) const { return kly_propU32(p + 8 + 8 * eventCount() + 4 * i); }
    uint32_t pathIndex(uint32_t i) const { return kly_propU32(p + 8 + 8 * eventCount() + 4 * itemCount() + 4 * i); }
    uint8_t const* p;
};

// A path object: u16 step count S, S u16 steps (0xFFFF the parent, else a
// child index), u16 feature (0xFFFF the widget itself), u16 property index.
struct KlyPathView
{
    explicit KlyPathView(uint8_t const* object) : p(object) {}
    uint32_t stepCount() const { return kly_propU16(p); }
    uint16_t step(uint32_t i) const { return kly_propU16(p + 2 + 2 * i); }
    uint16_t feature() const { return kly_propU16(p + 2 + 2 * stepCount()); }
    uint16_t propertyIndex() const { return kly_propU16(p + 4 + 2 * stepCount()); }
    uint8_t const* p;
};

// The model's constant-object table: object i lies at base + offsets[i] and
// exists for i < count. The table also knows where the mapped file ends, so
// an object whose fixed part or counts run past it is out of range. The
// table belongs to the model file; nobody frees it.
class KlyConstantObjectTable
{
public:
    KlyConstantObjectTable() : m_offsets(nullptr), m_base(nullptr), m_count(0), m_end(nullptr) {}
    // `offsets` points at count u32 words (in any alignment); `end` is the
    // first byte after the mapped file. Words of the offset array that lie
    // in the file but run past its end are not part of the table.
    KlyConstantObjectTable(void const* offsets, void const* base, uint32_t count, void const* end)
        : m_offsets(static_cast<uint8_t const*>(offsets)), m_base(static_cast<uint8_t const*>(base)),
          m_count(count), m_end(static_cast<uint8_t const*>(end))
    {
        if (m_offsets == nullptr || m_base == nullptr || m_end == nullptr || m_end < m_base)
        {
            m_count = 0;
            return;
        }
        if (m_offsets >= m_base && m_offsets <= m_end)
        {
            size_t words = static_cast<size_t>(m_end - m_offsets) / 4;
            if (words < m_count)
                m_count = static_cast<uint32_t>(words);
        }
    }

    uint32_t count() const { return m_count; }

    // The path object i, or null when i is out of range or the object runs
    // past the end of the file.
    uint8_t const* path(uint32_t i) const
    {
        uint8_t const* p = object(i, 2);
        if (p == nullptr)
            return nullptr;
        return fits(p, 2 + 2 * static_cast<size_t>(kly_propU16(p)) + 4) ? p : nullptr;
    }
    // The script object i (u32 length, then the byte code), or null.
    uint8_t const* script(uint32_t i) const
    {
        uint8_t const* p = object(i, 4);
        if (p == nullptr)
            return nullptr;
        return fits(p, 4 + static_cast<size_t>(kly_propU32(p))) ? p : nullptr;
    }
    // The trigger list i, or null.
    uint8_t const* triggerList(uint32_t i) const
    {
        uint8_t const* p = object(i, 8);
        if (p == nullptr)
            return nullptr;
        KlyTriggerListView v(p);
        size_t words = 2 * static_cast<size_t>(v.eventCount()) + v.itemCount() + v.linkCount();
        return fits(p, 8 + 4 * words) ? p : nullptr;
    }

private:
    uint8_t const* object(uint32_t i, size_t fixed) const
    {
        if (i >= m_count)
            return nullptr;
        uint32_t offset = kly_propU32(m_offsets + 4 * static_cast<size_t>(i));
        if (offset > static_cast<size_t>(m_end - m_base))
            return nullptr;
        uint8_t const* p = m_base + offset;
        return fits(p, fixed) ? p : nullptr;
    }
    bool fits(uint8_t const* p, size_t bytes) const { return bytes <= static_cast<size_t>(m_end - p); }

    uint8_t const* m_offsets;
    uint8_t const* m_base;
    uint32_t m_count;
    uint8_t const* m_end;
};

#endif
