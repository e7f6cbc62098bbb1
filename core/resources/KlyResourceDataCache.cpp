/*
 * Keeps converted resource data by key and holds the sum of entry sizes near a limit. An entry
 * sits in two structures at once: a list ordered by use, and a chain of entries with the same hash
 * whose head is in the map. Lookups go by hash and then by matches. Entries join both structures
 * in put and leave them in destroy, which also keep m_total and m_count in step; put calls evict
 * when it needs room.
 */
#include "KlyResourceDataCache.h"

#include <new>

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"

KlyResourceDataCache::KlyResourceDataCache(unsigned maxSize, KlyResourceSizeMeasure* measure)
    : m_mru(nullptr), m_lru(nullptr), m_maxSize(maxSize), m_total(0), m_measure(measure), m_count(0)
{
}

KlyResourceDataCache::~KlyResourceDataCache()
{
    flush();
}

// equals of KlyResourceFile compares paths only, so the type id keeps two files with one path but
// different types apart. Records, whose equals answers false, match by identity alone.
bool KlyResourceDataCache::matches(KlyResourceData const* stored, KlyResourceData const* given)
{
    if (stored == given)
        return true;
    return stored->getTypeId() == given->getTypeId() && stored->equals(*given);
}

KlyResourceDataCache::Entry* KlyResourceDataCache::find(KlyResourceData const* key, uint32_t hash)
{
    Entry** head = m_map.find(hash);
    for (Entry* e = head != nullptr ? *head : nullptr; e != nullptr; e = e->chainNext)
    {
        if (matches(e->key.get(), key))
            return e;
    }
    return nullptr;
}

void KlyResourceDataCache::linkFront(Entry* e)
{
    e->prev = nullptr;
    e->next = m_mru;
    if (m_mru != nullptr)
        m_mru->prev = e;
    m_mru = e;
    if (m_lru == nullptr)
        m_lru = e;
}

void KlyResourceDataCache::unlink(Entry* e)
{
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        m_mru = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        m_lru = e->prev;
    e->prev = nullptr;
    e->next = nullptr;
}

// Uses the hash stored by put, because getHash of a key can change after a setPath. The size has
// to come off m_total before the entry is freed.
void KlyResourceDataCache::destroy(Entry* e)
{
    unlink(e);
    Entry** head = m_map.find(e->hash);
    if (head != nullptr)
    {
        Entry** link = head;
        while (*link != nullptr && *link != e)
            link = &(*link)->chainNext;
        if (*link == e)
            *link = e->chainNext;
        if (*head == nullptr)
            m_map.erase(e->hash);
    }
    m_total -= e->size;
    --m_count;
    e->~Entry();
    KlyMemoryManager::freeMem(e);
}

KlyResourceDataRef KlyResourceDataCache::get(KlyResourceDataRef const& key)
{
    if (key.isNull())
        return KlyResourceDataRef();
    Entry* e = find(key.get(), key->getHash());
    if (e == nullptr)
        return KlyResourceDataRef();
    unlink(e);
    linkFront(e);
    return e->value;
}

void KlyResourceDataCache::put(KlyResourceDataRef const& key, KlyResourceDataRef const& value)
{
    if (key.isNull() || value.isNull())
        return;
    uint32_t hash = key->getHash();
    Entry* e = find(key.get(), hash);
    if (e != nullptr)
    {
        unlink(e);
        linkFront(e);
        return;
    }
    unsigned size = 0;
    if (m_measure != nullptr)
        size = m_measure->measure(value);
    if (size == 0)
        size = value->getSize();
    // Refused before evict runs, so a value that can never fit does not push out the others.
    if (size > m_maxSize)
        return;
    // With a limit of 100, a total of 90 and a size of 30, after is 120 and evict is asked for 20.
    // If evict frees less, the entry is still added and the total stays above the limit.
    uint64_t after = static_cast<uint64_t>(m_total) + size;
    if (after > m_maxSize)
        evict(after - m_maxSize);
    // The total is kept in 32 bits: an entry that would carry it past that
    // is not made.
    if (static_cast<uint64_t>(m_total) + size > 0xFFFFFFFFull)
        return;

    void* block = KlyMemoryManager::allocMem(sizeof(Entry));
    if (block == nullptr)
        return;
    // The slot is taken before the entry is built, so a failure here leaves only a raw block to
    // free.
    Entry** head = m_map.findOrInsert(hash);
    if (head == nullptr)
    {
        KlyMemoryManager::freeMem(block);
        return;
    }
    e = new (block) Entry();
    e->size = size;
    e->key = key;
    e->value = value;
    e->hash = hash;
    e->chainNext = *head;
    *head = e;
    linkFront(e);
    m_total += size;
    ++m_count;
}

void KlyResourceDataCache::remove(KlyResourceDataRef const& key)
{
    if (key.isNull())
        return;
    Entry* e = find(key.get(), key->getHash());
    if (e != nullptr)
        destroy(e);
}

void KlyResourceDataCache::flush()
{
    while (m_mru != nullptr)
        destroy(m_mru);
}

void KlyResourceDataCache::removeIf(Predicate const& keep)
{
    Entry* e = m_mru;
    while (e != nullptr)
    {
        // destroy frees e, so its successor is read first.
        Entry* next = e->next;
        if (!keep(e->key.get(), e->value.get()))
            destroy(e);
        e = next;
    }
}

void KlyResourceDataCache::evict(uint64_t n)
{
    unsigned totalOnEntry = m_total;
    uint64_t freed = 0;
    Entry* e = m_lru;
    while (e != nullptr && freed < n)
    {
        Entry* towardsMru = e->prev;
        // Once the entry drops its own reference, only another holder can keep the value alive. A
        // successful lock therefore means it is in use, and the entry takes a reference back;
        // otherwise the value is gone and the entry follows.
        KlyResourceDataWeakRef weak(e->value);
        e->value.release();
        KlyResourceDataRef alive = weak.lock();
        if (!alive.isNull())
        {
            e->value = alive;
        }
        else
        {
            freed += e->size;
            destroy(e);
        }
        e = towardsMru;
    }
    if (freed < n)
    {
        KlyReportMsg report(KlyReportMsgData::MsgTypeWarning);
        report.sender.appendUTF8("KlyResourceDataCache");
        report.text.appendUTF8("The current scene is exceeding the resource cache limit. Current size: ");
        report.text.append(m_total);
        report.text.appendUTF8(", needed: ");
        report.text.append(totalOnEntry);
    }
}
