/*
 * Puts a 16-byte header in front of blocks from the C library's heap and keeps the live and peak
 * byte counts in atomics. The public entry points turn away zero sizes, hand the work to rawAlloc,
 * rawRealloc and rawFree, and log a failed request. AllocLinked and FreeLinked build and free
 * their blocks directly but with the same header, so chunks and ordinary blocks can be released by
 * either side. The test hook sits in front of the heap calls and can refuse them by count.
 */
#include "memory/KlyMemoryManager.h"
#include "memory/KlyChunkPool.h"
#include "memory/KlyMemoryTestHooks.h"
#include "memory/KlyLog.h"

#include <atomic>
#include <stdlib.h>
#include <string.h>

// The allocator underneath is the C library's, which is thread-safe. Every
// block carries a header with its size, so the footprint is counted exactly:
// the bytes of every live block plus its header.
namespace {

// A header of 16 bytes keeps the payload aligned as malloc's own blocks are.
struct alignas(16) BlockHeader
{
    // Payload bytes without the header; the footprint adds sizeof(BlockHeader) to it.
    size_t size;
};
static_assert(sizeof(BlockHeader) == 16, "header keeps 16-byte alignment");

// Live bytes and their peak. Both count headers, so one block of 100 bytes stands for 116.
std::atomic<unsigned long long> g_current(0);
std::atomic<unsigned long long> g_maximum(0);
// Allocations still allowed before the hook refuses; 0 refuses at once and -1 switches the hook
// off.
std::atomic<long> g_failAfter(-1);
std::atomic<unsigned long> g_refused(0);

// A failed exchange reloads max, so the loop ends once this value is stored or another thread has
// stored a higher one. With now 500 and max 300, a rival storing 600 makes the exchange fail, max
// becomes 600 and nothing is written.
void addFootprint(unsigned long long bytes)
{
    unsigned long long now = g_current.fetch_add(bytes) + bytes;
    unsigned long long max = g_maximum.load();
    while (now > max && !g_maximum.compare_exchange_weak(max, now))
    {
    }
}

void subFootprint(unsigned long long bytes)
{
    g_current.fetch_sub(bytes);
}

// True when the test hook refuses this allocation.
bool injectedFailure()
{
    // Starting from 2, two calls take the counter to 1 and 0 and pass; the third finds 0 and is
    // refused. The 0 stays, so later calls are refused too until the hook is set again.
    long left = g_failAfter.load();
    while (left >= 0)
    {
        if (left == 0)
        {
            g_refused.fetch_add(1);
            return true;
        }
        // A failed exchange reloads left and the loop tests it again, because another thread may
        // have used the last allowance.
        if (g_failAfter.compare_exchange_weak(left, left - 1))
            return false;
    }
    return false;
}

void reportFailure(unsigned long long size)
{
    kly::log::message(kly::log::LogError,
                      "KlyMemoryManager: failed to allocate %u bytes from operating system.",
                      static_cast<unsigned>(size));
}

void* rawAlloc(size_t size, bool zero)
{
    // Adding the header to one of the 16 largest sizes would wrap to a tiny total. The test comes
    // before the hook, so such a request uses up no allowance.
    if (size > static_cast<size_t>(-1) - sizeof(BlockHeader))
        return nullptr;
    if (injectedFailure())
        return nullptr;
    size_t total = size + sizeof(BlockHeader);
    BlockHeader* h = static_cast<BlockHeader*>(zero ? calloc(1, total) : malloc(total));
    if (h == nullptr)
        return nullptr;
    h->size = size;
    addFootprint(total);
    return h + 1;
}

BlockHeader* headerOf(void* block)
{
    return static_cast<BlockHeader*>(block) - 1;
}

void rawFree(void* block)
{
    if (block == nullptr)
        return;
    // The size must be read before free, since the header goes back with the block.
    BlockHeader* h = headerOf(block);
    subFootprint(h->size + sizeof(BlockHeader));
    free(h);
}

void* rawRealloc(void* block, size_t size)
{
    if (block == nullptr)
        return rawAlloc(size, false);
    if (size == 0)
    {
        rawFree(block);
        return nullptr;
    }
    if (size > static_cast<size_t>(-1) - sizeof(BlockHeader))
        return nullptr;
    BlockHeader* h = headerOf(block);
    size_t old = h->size;
    // Only growth asks the hook; a shrink or an equal size goes on even while allocations are
    // refused.
    if (size > old && injectedFailure())
        return nullptr;
    // The header moves along with the payload. On failure the old block still holds its old size,
    // so neither header nor footprint may change before the null test.
    BlockHeader* n = static_cast<BlockHeader*>(realloc(h, size + sizeof(BlockHeader)));
    if (n == nullptr)
        return nullptr;
    n->size = size;
    // The header is already counted, so just the payload difference moves: 10 to 1000 adds 990,
    // 1000 to 12 takes off 988.
    if (size > old)
        addFootprint(size - old);
    else
        subFootprint(old - size);
    return n + 1;
}

} // namespace

unsigned KlyMemoryManager::blockSize(void const* block)
{
    if (block == nullptr)
        return 0;
    size_t size = (static_cast<BlockHeader const*>(block) - 1)->size;
    // The result is 32 bits wide, so larger blocks made through kly_mem_malloc report the highest
    // unsigned value.
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(size);
}

void* KlyMemoryManager::allocMem(unsigned size)
{
    if (size == 0)
        return nullptr;
    void* p = rawAlloc(size, false);
    if (p == nullptr)
        reportFailure(size);
    return p;
}

void* KlyMemoryManager::callocMem(unsigned count, unsigned size)
{
    if (count == 0 || size == 0)
        return nullptr;
    // Two 32-bit factors cannot overflow 64 bits, so the product is exact and can be compared with
    // what size_t holds.
    unsigned long long total = static_cast<unsigned long long>(count) * size;
    void* p = nullptr;
    if (total <= static_cast<size_t>(-1))
        p = rawAlloc(static_cast<size_t>(total), true);
    if (p == nullptr)
        reportFailure(total);
    return p;
}

void* KlyMemoryManager::reallocMem(void* block, unsigned size)
{
    // Handled before rawRealloc, whose null would otherwise be logged as a failed allocation.
    if (size == 0)
    {
        rawFree(block);
        return nullptr;
    }
    void* p = rawRealloc(block, size);
    if (p == nullptr)
        reportFailure(size);
    return p;
}

void KlyMemoryManager::freeMem(void* block)
{
    rawFree(block);
}

// A chain's chunks are blocks of their own (any of them may be freed alone
// with freeMem); the footprint of the chain is counted once.
void* KlyChunkPool::AllocLinked(unsigned count, unsigned size)
{
    if (count == 0)
        return nullptr;
    if (size < MinChunkSize)
        size = MinChunkSize;
    size_t const total = size + sizeof(BlockHeader);
    void* last = nullptr;
    unsigned long long taken = 0;
    for (unsigned i = 0; i < count; ++i)
    {
        // The hook is asked once per chunk, so a chain can fail halfway.
        BlockHeader* h = injectedFailure() ? nullptr : static_cast<BlockHeader*>(malloc(total));
        if (h == nullptr)
        {
            // The chunks made so far were never counted.
            void* next = last != nullptr ? Next(last) : nullptr;
            // The ring is walked from the chunk after last, reading each link before its chunk is
            // freed. last marks the end and is therefore freed after the loop.
            while (next != nullptr && next != last)
            {
                void* after = Next(next);
                free(headerOf(next));
                next = after;
            }
            if (last != nullptr)
                free(headerOf(last));
            reportFailure(size);
            return nullptr;
        }
        h->size = size;
        taken += total;
        last = Link(h + 1, last);
    }
    // Counted once the whole chain exists: three chunks with a final size of 64 add 240 in one
    // step.
    addFootprint(taken);
    return last;
}

// Each chunk's own header gives its size, so chunks of different sizes may share a chain. A single
// chunk linked to itself or to null skips the loop and is freed below it.
void KlyChunkPool::FreeLinked(void* chain)
{
    if (chain == nullptr)
        return;
    unsigned long long given = 0;
    void* next = Next(chain);
    while (next != nullptr && next != chain)
    {
        void* after = Next(next);
        BlockHeader* h = headerOf(next);
        given += h->size + sizeof(BlockHeader);
        free(h);
        next = after;
    }
    BlockHeader* h = headerOf(chain);
    given += h->size + sizeof(BlockHeader);
    free(h);
    subFootprint(given);
}

unsigned long long KlyMemoryManager::getSysMemSize()
{
    return g_current.load();
}

unsigned long long KlyMemoryManager::getSysMemMaxSize()
{
    return g_maximum.load();
}

extern "C" {

void* kly_mem_malloc(size_t size)
{
    if (size == 0)
        return nullptr;
    void* p = rawAlloc(size, false);
    if (p == nullptr)
        reportFailure(size);
    return p;
}

void* kly_mem_calloc(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return nullptr;
    // Dividing avoids the overflow it looks for. With a 64-bit size_t, 2^32 times 2^32 is refused
    // because the limit for that size is 2^32 - 1.
    if (count > static_cast<size_t>(-1) / size)
    {
        reportFailure(static_cast<unsigned long long>(count) * size);
        return nullptr;
    }
    void* p = rawAlloc(count * size, true);
    if (p == nullptr)
        reportFailure(static_cast<unsigned long long>(count) * size);
    return p;
}

void* kly_mem_realloc(void* block, size_t size)
{
    if (size == 0)
    {
        rawFree(block);
        return nullptr;
    }
    void* p = rawRealloc(block, size);
    if (p == nullptr)
        reportFailure(size);
    return p;
}

void kly_mem_free(void* block)
{
    rawFree(block);
}

char* kly_mem_strdup(char const* text)
{
    if (text == nullptr)
        return nullptr;
    // The terminator is included, so an empty text asks for one byte and does not run into the
    // null for size 0.
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(kly_mem_malloc(n));
    if (copy != nullptr)
        memcpy(copy, text, n);
    return copy;
}

void* kly_mem_malloc_zero_as_one(size_t size)
{
    return kly_mem_malloc(size == 0 ? 1 : size);
}

void* kly_mem_calloc_zero_as_one(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        return kly_mem_calloc(1, 1);
    return kly_mem_calloc(count, size);
}

void kly_mem_test_failAfter(long allowed)
{
    // Any negative value becomes -1, the state in which injectedFailure lets everything through.
    g_failAfter.store(allowed < 0 ? -1 : allowed);
    g_refused.store(0);
}

unsigned long kly_mem_test_refused(void)
{
    return g_refused.load();
}

void kly_mem_test_resetMaximum(void)
{
    g_maximum.store(g_current.load());
}

} // extern "C"
