/*
 * Implements a chained hash table over nodes that the caller owns: only the bucket array is
 * allocated, and neither remove nor destroy frees a node. Hashing and comparison come from the
 * functions given to init, which must agree, so that equal keys hash alike. A second table type
 * adds a list in insertion order, and a small growable memory buffer stands beside them. The
 * table's calls have to be given the same allocator, because growth frees the array that init
 * allocated.
 */
#include "zorv/HashTable.h"

#include <string.h>

namespace zorv {

namespace {
char const kHashTag[] = "HashTable.cpp";
char const kBlobTag[] = "Blob.cpp";
}

bool HashTable::init(Allocator& allocator, CompareFunction compare, HashFunction hash)
{
    m_compare = compare;
    m_hash = hash;
    m_count = 0;
    m_bucketCount = 0;
    m_buckets = static_cast<HashNode**>(allocator.allocate(kInitialBuckets * sizeof(HashNode*), kHashTag, 39));
    if (m_buckets == nullptr)
        return false;
    memset(static_cast<void*>(m_buckets), 0, kInitialBuckets * sizeof(HashNode*));
    m_bucketCount = kInitialBuckets;
    return true;
}

bool HashTable::rehash(Allocator& allocator)
{
    if (m_bucketCount > UINT32_MAX / 2 / sizeof(HashNode*))
        return false;
    uint32_t count = m_bucketCount * 2;
    // Allocated before anything is changed, so a failure leaves the old buckets intact.
    HashNode** buckets = static_cast<HashNode**>(allocator.allocate(count * sizeof(HashNode*), kHashTag, 122));
    if (buckets == nullptr)
        return false;
    memset(static_cast<void*>(buckets), 0, count * sizeof(HashNode*));
    for (uint32_t b = 0; b < m_bucketCount; ++b)
    {
        HashNode* n = m_buckets[b];
        while (n != nullptr)
        {
            HashNode* next = n->next;
            n->next = nullptr;
            // Nodes are moved, not copied, and each goes to the end of its new chain, so nodes
            // that stay together keep their order.
            HashNode** tail = &buckets[m_hash(n->key) % count];
            while (*tail != nullptr)
                tail = &(*tail)->next;
            *tail = n;
            n = next;
        }
    }
    allocator.free(m_buckets);
    m_buckets = buckets;
    m_bucketCount = count;
    return true;
}

HashNode* HashTable::insert(Allocator& allocator, HashNode* node)
{
    if (!isValid() || node == nullptr)
        return nullptr;
    // An equal key is answered before any growth, so a table that cannot
    // grow still reports what it holds.
    HashNode* held = find(node->key);
    if (held != nullptr)
        return held;
    // The count is tested before the new node is added: with 8 buckets, 6 held nodes give exactly
    // 0.75 and do not grow the table, while 7 give 0.875 and double it to 16.
    if (static_cast<float>(m_count) / static_cast<float>(m_bucketCount) > 0.75f && !rehash(allocator))
        return nullptr;
    // The bucket is computed after the possible rehash, since m_bucketCount may have doubled.
    HashNode** link = &m_buckets[m_hash(node->key) % m_bucketCount];
    while (*link != nullptr)
        link = &(*link)->next;
    node->next = nullptr;
    *link = node;
    ++m_count;
    return node;
}

HashNode* HashTable::find(void const* key) const
{
    if (!isValid())
        return nullptr;
    for (HashNode* n = m_buckets[m_hash(key) % m_bucketCount]; n != nullptr; n = n->next)
    {
        if (m_compare(n->key, key) == 0)
            return n;
    }
    return nullptr;
}

HashNode* HashTable::remove(void const* key)
{
    if (!isValid())
        return nullptr;
    // link points at the pointer that leads to the node, so the first node of a chain is unlinked
    // like any other.
    for (HashNode** link = &m_buckets[m_hash(key) % m_bucketCount]; *link != nullptr; link = &(*link)->next)
    {
        HashNode* n = *link;
        if (m_compare(n->key, key) == 0)
        {
            *link = n->next;
            n->next = nullptr;
            --m_count;
            return n;
        }
    }
    return nullptr;
}

void HashTable::destroy(Allocator& allocator)
{
    allocator.free(m_buckets);
    m_buckets = nullptr;
    m_bucketCount = 0;
    m_count = 0;
}

LinkedHashEntry* LinkedHashTable::insert(Allocator& allocator, LinkedHashEntry* entry)
{
    if (entry == nullptr)
        return nullptr;
    HashNode* held = m_table.insert(allocator, &entry->node);
    if (held != &entry->node)
        return fromNode(held);
    // Only an entry that went into the table joins the order list, so the
    // list never holds an entry the table does not.
    entry->previous = m_tail;
    entry->nextInOrder = nullptr;
    if (m_tail != nullptr)
        m_tail->nextInOrder = entry;
    else
        m_head = entry;
    m_tail = entry;
    return entry;
}

LinkedHashEntry* LinkedHashTable::remove(LinkedHashEntry* entry)
{
    if (entry == nullptr)
        return nullptr;
    // Looked up by key, so the entry unlinked and returned is the one the table holds, which may
    // differ from the argument.
    LinkedHashEntry* held = fromNode(m_table.remove(entry->node.key));
    if (held == nullptr)
        return nullptr;
    if (held->previous != nullptr)
        held->previous->nextInOrder = held->nextInOrder;
    else
        m_head = held->nextInOrder;
    if (held->nextInOrder != nullptr)
        held->nextInOrder->previous = held->previous;
    else
        m_tail = held->previous;
    held->previous = held->nextInOrder = nullptr;
    return held;
}

bool Blob::reserve(uint32_t bytes)
{
    // False also covers a capacity that is already large enough, so callers cannot read it as a
    // failed allocation alone.
    if (m_allocator == nullptr || bytes <= m_capacity)
        return false;
    void* grown = m_allocator->reallocate(m_data, bytes, kBlobTag, 35);
    if (grown == nullptr)
        return false;
    m_data = grown;
    m_capacity = bytes;
    return true;
}

void Blob::release()
{
    if (m_allocator != nullptr)
        m_allocator->free(m_data);
    m_data = nullptr;
    m_capacity = 0;
}

} // namespace zorv
