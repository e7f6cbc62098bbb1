#ifndef KLY_RESOURCE_DATA_CACHE_H
#define KLY_RESOURCE_DATA_CACHE_H

#include <stdint.h>

#include "container/KlyMap.h"
#include "util/KlyFunctor.h"
#include "KlyResourceData.h"

// The size measure of resource data caches: a renderer registers one under
// interface id 84 in a model's resourcer. Its first operation takes a strong
// reference to a data object (released again when it returns) and answers
// the object's size; 0 means no answer, and the cache then asks the data's
// own getSize.
class KlyResourceSizeMeasure
{
public:
    virtual unsigned measure(KlyResourceDataRef data) = 0;

protected:
    ~KlyResourceSizeMeasure() {}
};

// Keeps converted data of one resource type within a size budget, also for
// resources whose holders have let it go, keyed by the resource's origin
// data. Least recently used entries go first, but only those whose value
// nobody else holds.
//
// Entries with equal key hashes share one chain of the hash map, so keys
// that collide are all kept and each is found and removed by itself.
//
// No lock: the cache is used under its resourcer's lock.
class KlyResourceDataCache
{
public:
    // Answers false for the entries to remove.
    typedef KlyFunctor2<bool, KlyResourceData const*, KlyResourceData const*> Predicate;

    KlyResourceDataCache(unsigned maxSize, KlyResourceSizeMeasure* measure);
    ~KlyResourceDataCache();

    // The value of the matching entry (which becomes the most recently
    // used), or the empty reference.
    KlyResourceDataRef get(KlyResourceDataRef const& key);
    // Adds an entry, or only refreshes the entry of a matching key.
    void put(KlyResourceDataRef const& key, KlyResourceDataRef const& value);
    void remove(KlyResourceDataRef const& key);
    void flush();
    // Removes every entry for which the predicate (key, value) answers false.
    void removeIf(Predicate const& keep);
    // Frees at least n units of entries whose value nobody else holds,
    // least recently used first; reports when it cannot.
    void evict(uint64_t n);

    unsigned getMaxSize() const { return m_maxSize; }
    unsigned getTotal() const { return m_total; }
    unsigned getCount() const { return m_count; }
    KlyResourceSizeMeasure* getMeasure() const { return m_measure; }

private:
    struct Entry
    {
        Entry* prev;  // towards the most recently used end
        Entry* next;  // towards the least recently used end
        unsigned size;
        KlyResourceDataRef key;
        KlyResourceDataRef value;
        uint32_t hash;
        Entry* chainNext;  // next entry of the same hash
    };

    KlyResourceDataCache(KlyResourceDataCache const&) = delete;
    KlyResourceDataCache& operator=(KlyResourceDataCache const&) = delete;

    static bool matches(KlyResourceData const* stored, KlyResourceData const* given);
    Entry* find(KlyResourceData const* key, uint32_t hash);
    void linkFront(Entry* e);
    void unlink(Entry* e);
    // Unlinks from list and map, frees the entry and takes its size off.
    void destroy(Entry* e);

    Entry* m_mru;
    Entry* m_lru;
    KlyMap<uint32_t, Entry*> m_map;
    unsigned m_maxSize;
    unsigned m_total;
    KlyResourceSizeMeasure* m_measure;
    unsigned m_count;
};

#endif
