// HashTable and LinkedHashTable operations against a std::map oracle:
// inserts (also of equal keys), finds, removes and failed growth. The
// linked table's iteration must give the oracle's insertion order.

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "ZorvTestAllocator.h"
#include "zorv/HashTable.h"

namespace {

// The header must stay the first member: the final walk casts a header pointer straight back to
// its Entry.
struct Entry
{
    zorv::LinkedHashEntry header;
    uint32_t key;
};

int compare(void const* a, void const* b)
{
    uint32_t x = *static_cast<uint32_t const*>(a), y = *static_cast<uint32_t const*>(b);
    // Compares instead of subtracting, since an unsigned difference would wrap and give the wrong
    // sign.
    return x < y ? -1 : x > y ? 1 : 0;
}

// A weak hash, so that chains get long.
uint32_t hash(void const* key)
{
    // Keeps six bits, so the keys 1, 65 and 129 all get hash 1.
    return *static_cast<uint32_t const*>(key) & 0x3Fu;
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    zorvtest::GuardedAllocator alloc;
    zorv::LinkedHashTable table;
    if (!table.init(alloc, &compare, &hash))
        return 0;
    std::map<uint32_t, Entry*> oracle;
    std::list<uint32_t> order;
    // The table links the entries themselves, so they must keep their addresses. The pool owns
    // them through pointers, which growth of the vector does not disturb, and keeps removed and
    // refused ones until the end.
    std::vector<std::unique_ptr<Entry>> pool;
    for (size_t i = 0; i + 2 < size; i += 3)
    {
        uint32_t op = data[i] % 4;
        uint32_t key = uint32_t(data[i + 1]) << 8 | data[i + 2];
        if (op == 0 || op == 3)
        {
            // Op 3 inserts while allocation fails; the limit is lifted right after the insert, so
            // it affects no other operation.
            alloc.failAfter(op == 3 ? 0 : -1);
            pool.emplace_back(new Entry());
            Entry* e = pool.back().get();
            e->key = key;
            e->header.node.key = &e->key;
            zorv::LinkedHashEntry* held = table.insert(alloc, &e->header);
            alloc.failAfter(-1);
            auto it = oracle.find(key);
            if (it != oracle.end())
            {
                // An equal key must return the entry already held, even when allocation fails. For
                // a new key a null result is accepted and the oracle stays unchanged.
                check(held == &it->second->header);
            }
            else if (held != nullptr)
            {
                check(held == &e->header);
                oracle[key] = e;
                order.push_back(key);
            }
        }
        else if (op == 1)
        {
            zorv::LinkedHashEntry* found = table.find(&key);
            auto it = oracle.find(key);
            check(it == oracle.end() ? found == nullptr : found == &it->second->header);
        }
        else
        {
            // The probe was never inserted, so removal has to go by key and return the stored
            // entry, not the probe.
            Entry probe;
            probe.key = key;
            probe.header.node.key = &probe.key;
            zorv::LinkedHashEntry* removed = table.remove(&probe.header);
            auto it = oracle.find(key);
            if (it == oracle.end())
            {
                check(removed == nullptr);
            }
            else
            {
                check(removed == &it->second->header);
                oracle.erase(it);
                order.remove(key);
            }
        }
        check(table.count() == oracle.size());
    }
    auto it = order.begin();
    for (zorv::LinkedHashEntry* e = table.first(); e != nullptr; e = table.next(e), ++it)
    {
        check(it != order.end());
        check(reinterpret_cast<Entry*>(e)->key == *it);
    }
    // Catches a table that ends its iteration before the oracle does.
    check(it == order.end());
    table.destroy(alloc);
    check(alloc.liveBlocks() == 0);
    return 0;
}
