#ifndef KLY_MAP_H
#define KLY_MAP_H

// KlyMap<K, V, Traits, Order>: the hash map of the system.
//
// Structure. A tree of fixed tables of 64 buckets. The root table is indexed
// by the low six bits of the 32-bit key hash; a bucket holds nothing, a
// chain of entries, or a child table indexed by the next six bits. When a new
// key arrives in a bucket whose chain already holds six entries, the chain
// moves into a new child table; a child table left with fewer than three
// entries and no child table of its own after an erase is folded back into
// its parent's bucket. Nothing is ever rehashed. Bucket shifts run 0, 6, ...,
// 30; a bucket at shift 30 is never split (there are no hash bits left to
// separate its keys), so keys whose hashes are equal in all 32 bits end in
// one chain at that depth and the tree stays at most six tables deep.
//
// Every entry is also on one circular list, which gives the iteration order:
//   KlyMapOrder::Tables     the entries of each table form one run of the
//                           list, the runs follow the tables' creation order
//                           and within a run entries stand in the order they
//                           were linked into that table (a split moves the
//                           bucket's entries, most recently inserted first,
//                           behind the child's entries).
//   KlyMapOrder::Insertion  the list is kept in insertion order whatever the
//                           tables do (an assignment keeps the place).
//
// Memory. Tables and entries are blocks of KlyMemoryManager; values and keys
// are constructed in place and destroyed on erase, clear and destruction.
// find never allocates. A map that never held an entry holds no memory.
// When an entry cannot be allocated, insert and findOrInsert report failure
// and the map is unchanged; when only the child table of a split cannot be
// allocated, the entry joins the overfull chain (the map stays correct and
// splits on a later insertion).
//
// Keys. Traits bring `static uint32_t hash(K const&)` and
// `static bool equal(K const& stored, K const& probe)`; the map compares the
// stored hash before it asks equal. KlyMapKeyTraits<K> picks the traits for
// uint32_t and uint8_t (value), T* (address), char const* (text),
// KlyMapGroupEventKey and KlyMapWordKey<N>. Type objects need
// KlyMapTypeKeyTraits<T> named explicitly. Text and type keys are pointers:
// the map keeps the pointer, the owner keeps the text or object alive for as
// long as the entry exists.
//
// Interface.
//   V* find(K const&)                    value of the key, or null
//   V* findOrInsert(K const&, bool* created = nullptr)
//                                        value of the key; a new entry gets a
//                                        value-initialised (zeroed) value;
//                                        null when memory runs out
//   bool insert(K const&, V const&)      insert or assign; false when memory
//                                        runs out
//   bool erase(K const&)                 true when an entry was removed
//   void clear()                         destroys every entry, frees all
//   unsigned count() const               number of entries
//   begin()/end()                        forward iteration over Entry
//                                        (key(), value()), range-for works
//
// Any insertion or erase may move entries between tables, and in Tables
// order on the list: iterators do not survive changes of the map. The map
// has no lock; its owner guards it. Value destructors must not use the map.

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <new>

#include "memory/KlyMemoryManager.h"
#include "container/KlyHash.h"

// Unsigned integer keys (32-bit numbers, bytes): the value is its own hash.
template <typename T>
struct KlyMapIntegerKeyTraits
{
    static uint32_t hash(T const& key) { return static_cast<uint32_t>(key); }
    static bool equal(T const& a, T const& b) { return a == b; }
};

// Pointer keys compared by address. Blocks are at least 8-byte aligned, so
// the low three bits carry no information and are dropped from the hash.
template <typename T>
struct KlyMapPointerKeyTraits
{
    static uint32_t hash(T* const& key)
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) >> 3);
    }
    static bool equal(T* const& a, T* const& b) { return a == b; }
};

// Event subscriptions: a (group id, event id) pair hashed by its event id.
struct KlyMapGroupEventKey
{
    uint32_t group;
    uint32_t event;
};

struct KlyMapGroupEventKeyTraits
{
    static uint32_t hash(KlyMapGroupEventKey const& key) { return key.event; }
    static bool equal(KlyMapGroupEventKey const& a, KlyMapGroupEventKey const& b)
    {
        return a.group == b.group && a.event == b.event;
    }
};

// A key of N 32-bit words (two or three in use): hashed as the exclusive or
// of its words, equal when every word is.
template <unsigned N>
struct KlyMapWordKey
{
    uint32_t words[N];
};

template <unsigned N>
struct KlyMapWordKeyTraits
{
    static uint32_t hash(KlyMapWordKey<N> const& key)
    {
        uint32_t h = 0;
        for (unsigned i = 0; i < N; ++i)
            h ^= key.words[i];
        return h;
    }
    static bool equal(KlyMapWordKey<N> const& a, KlyMapWordKey<N> const& b)
    {
        for (unsigned i = 0; i < N; ++i)
        {
            if (a.words[i] != b.words[i])
                return false;
        }
        return true;
    }
};

// NUL-terminated text keys: the system's text hash; a null key hashes to 0
// and equals only another null key (so null and "" are different keys).
struct KlyMapTextKeyTraits
{
    static uint32_t hash(char const* const& key) { return kly_hashCString(key); }
    static bool equal(char const* const& a, char const* const& b)
    {
        if (a == b)
            return true;
        if (a == nullptr || b == nullptr)
            return false;
        return strcmp(a, b) == 0;
    }
};

// Type objects: T has `unsigned hash() const` and
// `bool deepEqual(T const*) const`. The map compares the stored hash first,
// so two types that deepEqual alone would confuse (equal structure under
// different names, whose hashes differ) stay different keys.
template <typename T>
struct KlyMapTypeKeyTraits
{
    static uint32_t hash(T const* const& key)
    {
        return key == nullptr ? 0u : static_cast<uint32_t>(key->hash());
    }
    static bool equal(T const* const& a, T const* const& b)
    {
        if (a == b)
            return true;
        if (a == nullptr || b == nullptr)
            return false;
        return a->deepEqual(b);
    }
};

// Default traits by key type; other key types name their traits.
template <typename K>
struct KlyMapKeyTraits;
template <>
struct KlyMapKeyTraits<uint32_t> : KlyMapIntegerKeyTraits<uint32_t>
{
};
template <>
struct KlyMapKeyTraits<uint8_t> : KlyMapIntegerKeyTraits<uint8_t>
{
};
template <typename T>
struct KlyMapKeyTraits<T*> : KlyMapPointerKeyTraits<T>
{
};
template <>
struct KlyMapKeyTraits<char const*> : KlyMapTextKeyTraits
{
};
template <>
struct KlyMapKeyTraits<KlyMapGroupEventKey> : KlyMapGroupEventKeyTraits
{
};
template <unsigned N>
struct KlyMapKeyTraits<KlyMapWordKey<N>> : KlyMapWordKeyTraits<N>
{
};

enum class KlyMapOrder
{
    Tables,
    Insertion
};

template <typename K, typename V, typename Traits = KlyMapKeyTraits<K>,
          KlyMapOrder Order = KlyMapOrder::Tables>
class KlyMap
{
    struct Link
    {
        Link* prev;
        Link* next;
    };

public:
    class Entry : private Link
    {
    public:
        K const& key() const { return m_key; }
        V& value() { return m_value; }
        V const& value() const { return m_value; }

    private:
        friend class KlyMap;
        friend struct KlyMapTestAccess;

        Entry(uint32_t hash, K const& key)
            : Link(), m_hash(hash), m_key(key), m_value(), m_chainNext(nullptr)
        {
        }
        Entry(uint32_t hash, K const& key, V const& value)
            : Link(), m_hash(hash), m_key(key), m_value(value), m_chainNext(nullptr)
        {
        }
        Entry(Entry const&) = delete;
        Entry& operator=(Entry const&) = delete;

        uint32_t m_hash;
        K m_key;
        V m_value;
        Entry* m_chainNext;  // next entry of the same bucket
    };

    class Iterator
    {
    public:
        Entry& operator*() const { return *entryOf(m_link); }
        Entry* operator->() const { return entryOf(m_link); }
        Iterator& operator++()
        {
            m_link = m_link->next;
            return *this;
        }
        bool operator==(Iterator const& other) const { return m_link == other.m_link; }
        bool operator!=(Iterator const& other) const { return m_link != other.m_link; }

    private:
        friend class KlyMap;
        explicit Iterator(Link* link) : m_link(link) {}
        Link* m_link;
    };

    class ConstIterator
    {
    public:
        Entry const& operator*() const { return *entryOf(m_link); }
        Entry const* operator->() const { return entryOf(m_link); }
        ConstIterator& operator++()
        {
            m_link = m_link->next;
            return *this;
        }
        bool operator==(ConstIterator const& other) const { return m_link == other.m_link; }
        bool operator!=(ConstIterator const& other) const { return m_link != other.m_link; }

    private:
        friend class KlyMap;
        explicit ConstIterator(Link const* link) : m_link(link) {}
        Link const* m_link;
    };

    KlyMap() : m_root(nullptr), m_last(nullptr), m_count(0)
    {
        m_list.prev = &m_list;
        m_list.next = &m_list;
    }
    ~KlyMap() { clear(); }
    KlyMap(KlyMap const&) = delete;
    KlyMap& operator=(KlyMap const&) = delete;

    V* find(K const& key)
    {
        Entry* e = findEntry(key);
        return e == nullptr ? nullptr : &e->m_value;
    }
    V const* find(K const& key) const
    {
        Entry* e = findEntry(key);
        return e == nullptr ? nullptr : &e->m_value;
    }

    V* findOrInsert(K const& key, bool* created = nullptr)
    {
        bool isNew = false;
        Entry* e = findOrCreate(key, nullptr, &isNew);
        if (created != nullptr)
            *created = isNew;
        return e == nullptr ? nullptr : &e->m_value;
    }

    bool insert(K const& key, V const& value)
    {
        bool isNew = false;
        Entry* e = findOrCreate(key, &value, &isNew);
        if (e == nullptr)
            return false;
        if (!isNew)
            e->m_value = value;
        return true;
    }

    bool erase(K const& key)
    {
        if (m_root == nullptr)
            return false;
        uint32_t hash = Traits::hash(key);
        Position pos = Position();
        locate(key, hash, pos);
        Entry* e = pos.entry;
        if (e == nullptr)
            return false;
        Table* t = pos.table;
        if (pos.before != nullptr)
            pos.before->m_chainNext = e->m_chainNext;
        else
            t->buckets[pos.index] = chainWord(e->m_chainNext);
        unlinkNode(t, e, true);
        destroyEntry(e);
        --m_count;
        if (pos.parent != nullptr && t->entryCount < FoldLimit && t->childCount == 0)
            foldBack(pos.parent, bucketIndex(hash, pos.shift - BucketBits), t);
        return true;
    }

    void clear()
    {
        Link* link = m_list.next;
        while (link != &m_list)
        {
            Link* next = link->next;
            destroyEntry(entryOf(link));
            link = next;
        }
        m_list.prev = &m_list;
        m_list.next = &m_list;
        m_count = 0;
        Table* t = m_root;
        while (t != nullptr)
        {
            Table* next = t->next;
            t->~Table();
            KlyMemoryManager::freeMem(t);
            t = next;
        }
        m_root = nullptr;
        m_last = nullptr;
    }

    unsigned count() const { return m_count; }

    Iterator begin() { return Iterator(m_list.next); }
    Iterator end() { return Iterator(&m_list); }
    ConstIterator begin() const { return ConstIterator(m_list.next); }
    ConstIterator end() const { return ConstIterator(&m_list); }

private:
    friend struct KlyMapTestAccess;

    static constexpr unsigned BucketBits = 6;
    static constexpr unsigned BucketCount = 1u << BucketBits;
    static constexpr uint32_t BucketMask = BucketCount - 1;
    // A chain that already holds this many entries splits on the next
    // insertion into it.
    static constexpr unsigned SplitLength = 6;
    // A child table with fewer entries than this (and no child) folds back.
    static constexpr unsigned FoldLimit = 3;

    // Bucket words: 0 empty, entry | ChainTag, table | TableTag.
    static constexpr uintptr_t TagMask = 3;
    static constexpr uintptr_t ChainTag = 1;
    static constexpr uintptr_t TableTag = 2;

    struct Table
    {
        uint32_t entryCount;  // entries whose chain hangs in this table
        uint32_t childCount;  // buckets holding a child table
        Entry* first;         // this table's run on the list (Tables order)
        Entry* last;
        Table* prev;          // tables in creation order, root first
        Table* next;
        uintptr_t buckets[BucketCount];
    };

    // Where a key is, or would go.
    struct Position
    {
        Table* parent;
        Table* table;
        unsigned shift;
        unsigned index;
        Entry* entry;        // the key's entry, or null
        Entry* before;       // entry ahead of it in the chain, or null
        unsigned chainLength;  // entries walked (the whole chain when absent)
    };

    static_assert(alignof(Entry) >= 4 && alignof(Table) >= 4,
                  "bucket words keep their tag in the two low bits");
    static_assert(alignof(Entry) <= 16 && alignof(Table) <= 16,
                  "memory manager blocks are 16-byte aligned");

    static Entry* entryOf(Link* link) { return static_cast<Entry*>(link); }
    static Entry const* entryOf(Link const* link) { return static_cast<Entry const*>(link); }
    static Link* linkOf(Entry* e) { return static_cast<Link*>(e); }

    static unsigned bucketIndex(uint32_t hash, unsigned shift)
    {
        return shift < 32 ? (hash >> shift) & BucketMask : 0u;
    }
    // A child at shift + 6 would see no further hash bits.
    static bool canSplit(unsigned shift) { return shift + BucketBits < 32; }

    static Entry* chainOf(uintptr_t word) { return reinterpret_cast<Entry*>(word & ~TagMask); }
    static Table* tableOf(uintptr_t word) { return reinterpret_cast<Table*>(word & ~TagMask); }
    static uintptr_t chainWord(Entry* head)
    {
        return head == nullptr ? 0 : reinterpret_cast<uintptr_t>(head) | ChainTag;
    }

    Entry* findEntry(K const& key) const
    {
        Table const* t = m_root;
        if (t == nullptr)
            return nullptr;
        uint32_t hash = Traits::hash(key);
        uintptr_t word = t->buckets[hash & BucketMask];
        unsigned shift = 0;
        while ((word & TagMask) == TableTag)
        {
            t = tableOf(word);
            shift += BucketBits;
            word = t->buckets[bucketIndex(hash, shift)];
        }
        for (Entry* e = chainOf(word); e != nullptr; e = e->m_chainNext)
        {
            if (e->m_hash == hash && Traits::equal(e->m_key, key))
                return e;
        }
        return nullptr;
    }

    // Descends along the bucket path of hash and walks the chain for key.
    void locate(K const& key, uint32_t hash, Position& pos) const
    {
        Table* parent = nullptr;
        Table* t = m_root;
        unsigned shift = 0;
        unsigned index = bucketIndex(hash, 0);
        while ((t->buckets[index] & TagMask) == TableTag)
        {
            parent = t;
            t = tableOf(t->buckets[index]);
            shift += BucketBits;
            index = bucketIndex(hash, shift);
        }
        pos.parent = parent;
        pos.table = t;
        pos.shift = shift;
        pos.index = index;
        pos.entry = nullptr;
        pos.before = nullptr;
        pos.chainLength = 0;
        Entry* before = nullptr;
        for (Entry* e = chainOf(t->buckets[index]); e != nullptr; e = e->m_chainNext)
        {
            ++pos.chainLength;
            if (e->m_hash == hash && Traits::equal(e->m_key, key))
            {
                pos.entry = e;
                pos.before = before;
                return;
            }
            before = e;
        }
    }

    static Table* newTable()
    {
        void* block = KlyMemoryManager::allocMem(sizeof(Table));
        return block == nullptr ? nullptr : new (block) Table();
    }

    static void destroyEntry(Entry* e)
    {
        e->~Entry();
        KlyMemoryManager::freeMem(e);
    }

    // value null: value-initialised value.
    Entry* findOrCreate(K const& key, V const* value, bool* created)
    {
        uint32_t hash = Traits::hash(key);
        Position pos = Position();
        if (m_root != nullptr)
        {
            locate(key, hash, pos);
            if (pos.entry != nullptr)
                return pos.entry;
        }
        // The entry first: when it cannot be had, nothing has changed.
        void* block = KlyMemoryManager::allocMem(sizeof(Entry));
        if (block == nullptr)
            return nullptr;
        if (m_root == nullptr)
        {
            Table* root = newTable();
            if (root == nullptr)
            {
                KlyMemoryManager::freeMem(block);
                return nullptr;
            }
            m_root = root;
            m_last = root;
            pos.parent = nullptr;
            pos.table = root;
            pos.shift = 0;
            pos.index = bucketIndex(hash, 0);
            pos.chainLength = 0;
        }
        Table* target = pos.table;
        unsigned shift = pos.shift;
        if (pos.chainLength >= SplitLength && canSplit(shift))
        {
            Table* child = newTable();
            if (child != nullptr)
            {
                child->prev = m_last;
                m_last->next = child;
                m_last = child;
                splitBucket(target, pos.index, child, shift + BucketBits);
                target = child;
                shift += BucketBits;
            }
        }
        Entry* e = value == nullptr ? new (block) Entry(hash, key)
                                    : new (block) Entry(hash, key, *value);
        linkNode(e, target, bucketIndex(hash, shift), true);
        ++m_count;
        *created = true;
        return e;
    }

    static void listInsertAfter(Link* anchor, Link* link)
    {
        link->prev = anchor;
        link->next = anchor->next;
        anchor->next->prev = link;
        anchor->next = link;
    }

    static void listRemove(Link* link)
    {
        link->prev->next = link->next;
        link->next->prev = link->prev;
        link->prev = nullptr;
        link->next = nullptr;
    }

    // The list element after which the run of the empty table t begins: the
    // last entry of the nearest earlier table with entries, else the element
    // before the first entry of the nearest later one, else the list's end.
    Link* anchorForEmpty(Table const* t)
    {
        for (Table const* p = t->prev; p != nullptr; p = p->prev)
        {
            if (p->last != nullptr)
                return linkOf(p->last);
        }
        for (Table const* n = t->next; n != nullptr; n = n->next)
        {
            if (n->first != nullptr)
                return linkOf(n->first)->prev;
        }
        return m_list.prev;
    }

    // Puts e in front of the chain of bucket index of t and on the list.
    // fresh: e is a new entry (not one moving between tables).
    void linkNode(Entry* e, Table* t, unsigned index, bool fresh)
    {
        e->m_chainNext = chainOf(t->buckets[index]);
        t->buckets[index] = chainWord(e);
        ++t->entryCount;
        if constexpr (Order == KlyMapOrder::Tables)
        {
            Link* anchor = t->last != nullptr ? linkOf(t->last) : anchorForEmpty(t);
            listInsertAfter(anchor, linkOf(e));
            if (t->first == nullptr)
                t->first = e;
            t->last = e;
        }
        else if (fresh)
        {
            listInsertAfter(m_list.prev, linkOf(e));
        }
    }

    // Takes e out of t's count (and, in Tables order, out of t's run and the
    // list). leaving: e leaves the map (in Insertion order only then does it
    // leave the list). The caller has taken e out of its chain.
    void unlinkNode(Table* t, Entry* e, bool leaving)
    {
        --t->entryCount;
        if constexpr (Order == KlyMapOrder::Tables)
        {
            if (t->entryCount == 0)
            {
                t->first = nullptr;
                t->last = nullptr;
            }
            else
            {
                if (t->first == e)
                    t->first = entryOf(linkOf(e)->next);
                if (t->last == e)
                    t->last = entryOf(linkOf(e)->prev);
            }
            listRemove(linkOf(e));
        }
        else if (leaving)
        {
            listRemove(linkOf(e));
        }
        e->m_chainNext = nullptr;
    }

    // Hangs child in bucket index of t and moves the bucket's chain into it,
    // front to back.
    void splitBucket(Table* t, unsigned index, Table* child, unsigned childShift)
    {
        Entry* e = chainOf(t->buckets[index]);
        t->buckets[index] = reinterpret_cast<uintptr_t>(child) | TableTag;
        ++t->childCount;
        while (e != nullptr)
        {
            Entry* next = e->m_chainNext;
            unlinkNode(t, e, false);
            linkNode(e, child, bucketIndex(e->m_hash, childShift), false);
            e = next;
        }
    }

    // Folds the child table t (fewer than FoldLimit entries, no children),
    // hanging in bucket index of parent, back into that bucket and frees it.
    void foldBack(Table* parent, unsigned index, Table* t)
    {
        t->prev->next = t->next;  // t is never the root, so prev exists
        if (t->next != nullptr)
            t->next->prev = t->prev;
        else
            m_last = t->prev;
        --parent->childCount;

        Entry* moved[FoldLimit - 1];
        unsigned n = 0;
        if constexpr (Order == KlyMapOrder::Tables)
        {
            // The run, in list order, taken off the list.
            Entry* e = t->first;
            while (n < t->entryCount)
            {
                Entry* next = n + 1 < t->entryCount ? entryOf(linkOf(e)->next) : nullptr;
                listRemove(linkOf(e));
                moved[n++] = e;
                e = next;
            }
        }
        else
        {
            for (unsigned b = 0; b < BucketCount && n < t->entryCount; ++b)
            {
                for (Entry* e = chainOf(t->buckets[b]); e != nullptr; e = e->m_chainNext)
                    moved[n++] = e;
            }
        }

        for (unsigned i = 0; i < n; ++i)
            moved[i]->m_chainNext = i + 1 < n ? moved[i + 1] : nullptr;
        parent->buckets[index] = chainWord(n > 0 ? moved[0] : nullptr);
        parent->entryCount += n;

        if constexpr (Order == KlyMapOrder::Tables)
        {
            if (n > 0)
            {
                // The run goes behind the parent's entries.
                Link* anchor =
                    parent->last != nullptr ? linkOf(parent->last) : anchorForEmpty(parent);
                for (unsigned i = 0; i < n; ++i)
                {
                    listInsertAfter(anchor, linkOf(moved[i]));
                    anchor = linkOf(moved[i]);
                }
                if (parent->first == nullptr)
                    parent->first = moved[0];
                parent->last = moved[n - 1];
            }
        }

        t->~Table();
        KlyMemoryManager::freeMem(t);
    }

    Table* m_root;  // null while the map has no table
    Table* m_last;  // the table created most recently
    Link m_list;    // sentinel of the entry list: next is first, prev is last
    uint32_t m_count;
};

#endif
