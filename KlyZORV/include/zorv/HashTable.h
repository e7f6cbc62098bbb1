#ifndef ZORV_HASH_TABLE_H
#define ZORV_HASH_TABLE_H

#include <stdint.h>

#include "zorv/Allocator.h"

namespace zorv {

// Stored objects are their own nodes: each begins with this header.
struct HashNode
{
    HashNode* next;
    void const* key;
};

static_assert(sizeof(HashNode) == 2 * sizeof(void*), "node header: next and key pointers");

// A chained hash table of intrusive nodes. Compare answers 0 for equal
// keys.
class HashTable
{
public:
    typedef int (*CompareFunction)(void const* a, void const* b);
    typedef uint32_t (*HashFunction)(void const* key);

    static constexpr uint32_t kInitialBuckets = 16;

    HashTable() : m_compare(nullptr), m_hash(nullptr), m_buckets(nullptr), m_bucketCount(0), m_count(0) {}

    bool init(Allocator& allocator, CompareFunction compare, HashFunction hash);
    // The node, the node already stored under an equal key, or null when
    // the table could not grow (then nothing changed).
    HashNode* insert(Allocator& allocator, HashNode* node);
    HashNode* find(void const* key) const;
    HashNode* remove(void const* key);
    // Frees the buckets; the nodes belong to their owners.
    void destroy(Allocator& allocator);

    bool isEmpty() const { return m_count == 0; }
    bool isValid() const { return m_buckets != nullptr && m_compare != nullptr && m_hash != nullptr; }
    uint32_t count() const { return m_count; }
    uint32_t bucketCount() const { return m_bucketCount; }

    // Visits every node, bucket by bucket.
    template <typename F>
    void forEach(F f) const
    {
        for (uint32_t b = 0; b < m_bucketCount; ++b)
        {
            for (HashNode* n = m_buckets[b]; n != nullptr;)
            {
                HashNode* next = n->next;
                f(n);
                n = next;
            }
        }
    }

private:
    bool rehash(Allocator& allocator);

    CompareFunction m_compare;
    HashFunction m_hash;
    HashNode** m_buckets;
    uint32_t m_bucketCount;
    uint32_t m_count;
};

// The header of a LinkedHashTable entry: hash link, key, order links.
struct LinkedHashEntry
{
    HashNode node;
    LinkedHashEntry* previous;
    LinkedHashEntry* nextInOrder;

    LinkedHashEntry() : previous(nullptr), nextInOrder(nullptr)
    {
        node.next = nullptr;
        node.key = nullptr;
    }
};

static_assert(sizeof(LinkedHashEntry) == 4 * sizeof(void*), "entry header: hash link, key and two order links");

// A HashTable whose entries also keep their insertion order.
class LinkedHashTable
{
public:
    LinkedHashTable() : m_head(nullptr), m_tail(nullptr) {}

    bool init(Allocator& allocator, HashTable::CompareFunction compare, HashTable::HashFunction hash)
    {
        m_head = m_tail = nullptr;
        return m_table.init(allocator, compare, hash);
    }
    // The entry the table holds for the key afterwards: this one, one
    // stored before under an equal key (this one is then not linked
    // anywhere), or null when the table could not grow.
    LinkedHashEntry* insert(Allocator& allocator, LinkedHashEntry* entry);
    LinkedHashEntry* find(void const* key) const { return fromNode(m_table.find(key)); }
    // Removes the table's entry for the entry's key.
    LinkedHashEntry* remove(LinkedHashEntry* entry);
    LinkedHashEntry* first() const { return m_head; }
    LinkedHashEntry* next(LinkedHashEntry* entry) const { return entry != nullptr ? entry->nextInOrder : nullptr; }
    static void setKey(LinkedHashEntry* entry, void const* key) { entry->node.key = key; }
    bool isEmpty() const { return m_table.isEmpty(); }
    bool isValid() const { return m_table.isValid(); }
    uint32_t count() const { return m_table.count(); }
    // Entries are not freed.
    void destroy(Allocator& allocator)
    {
        m_table.destroy(allocator);
        m_head = m_tail = nullptr;
    }

private:
    static LinkedHashEntry* fromNode(HashNode* node) { return reinterpret_cast<LinkedHashEntry*>(node); }

    HashTable m_table;
    LinkedHashEntry* m_head;
    LinkedHashEntry* m_tail;
};

// A growable memory block.
class Blob
{
public:
    Blob() : m_allocator(nullptr), m_data(nullptr), m_capacity(0) {}
    void init(Allocator& allocator)
    {
        m_allocator = &allocator;
        m_data = nullptr;
        m_capacity = 0;
    }
    // True only when the block grew (to exactly bytes); false when it was
    // large enough already or could not grow.
    bool reserve(uint32_t bytes);
    void release();
    void* data() const { return m_data; }
    uint32_t capacity() const { return m_capacity; }

private:
    Allocator* m_allocator;
    void* m_data;
    uint32_t m_capacity;
};

// 32-bit FNV-1a.
static constexpr uint32_t kFnvOffsetBasis = 0x811c9dc5u;
static constexpr uint32_t kFnvPrime = 16777619u;
inline uint32_t fnv1a(uint32_t hash, void const* bytes, uint32_t count)
{
    unsigned char const* p = static_cast<unsigned char const*>(bytes);
    for (uint32_t i = 0; i < count; ++i)
        hash = (hash ^ p[i]) * kFnvPrime;
    return hash;
}
inline uint32_t fnv1aText(uint32_t hash, char const* text)
{
    for (unsigned char const* p = reinterpret_cast<unsigned char const*>(text); *p != 0; ++p)
        hash = (hash ^ *p) * kFnvPrime;
    return hash;
}
inline uint32_t fnv1aWord(uint32_t hash, uint32_t value)
{
    unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return fnv1a(hash, bytes, 4);
}

} // namespace zorv

#endif
