#ifndef KLY_MEMORY_MANAGER_H
#define KLY_MEMORY_MANAGER_H

#include <stddef.h>
#include "KlyExport.h"

// The one allocator of the process. Every deliverable allocates through it,
// so a block allocated in one plug-in may be freed in another.
class KLY_EXPORT KlyMemoryManager
{
public:
    // Block of at least size bytes; null for size 0 or when memory runs out.
    static void* allocMem(unsigned size);
    // Zeroed block of count * size bytes; null when either is 0, when the
    // product overflows or when memory runs out.
    static void* callocMem(unsigned count, unsigned size);
    // Resized block; size 0 frees and gives null; a null block allocates.
    // On failure null is returned and the old block stays valid.
    static void* reallocMem(void* block, unsigned size);
    static void freeMem(void* block);
    // The bytes a block of this allocator holds: the size it was last
    // allocated or resized to. A caller that needs no more writes into it
    // without a resize.
    static unsigned blockSize(void const* block);
    // Bytes currently taken from the system allocator, headers included.
    static unsigned long long getSysMemSize();
    // The highest value getSysMemSize has had.
    static unsigned long long getSysMemMaxSize();
};

extern "C" {
KLY_EXPORT void* kly_mem_malloc(size_t size);
KLY_EXPORT void* kly_mem_calloc(size_t count, size_t size);
KLY_EXPORT void* kly_mem_realloc(void* block, size_t size);
KLY_EXPORT void kly_mem_free(void* block);
KLY_EXPORT char* kly_mem_strdup(char const* text);

// kly_mem_malloc and kly_mem_calloc for libraries written against the C
// library's allocator, which answers a zero size with a block of its own and
// takes null for out of memory only: a zero size (count or size for calloc)
// is asked as one byte. The block is freed with kly_mem_free.
KLY_EXPORT void* kly_mem_malloc_zero_as_one(size_t size);
KLY_EXPORT void* kly_mem_calloc_zero_as_one(size_t count, size_t size);
}

#endif
