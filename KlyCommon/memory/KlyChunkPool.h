#ifndef KLY_CHUNK_POOL_H
#define KLY_CHUNK_POOL_H

#include "KlyExport.h"

// Static operations on circular chains of chunks. A chunk is a block from the
// memory manager whose first pointer-sized word links to the next chunk; a
// chain is handed around as a pointer to its last chunk, whose link points
// to the first. Null is the empty chain.
class KLY_EXPORT KlyChunkPool
{
public:
    // Smallest chunk: room for the link and some payload.
    static unsigned const MinChunkSize = 16;

    // A chain of count chunks of max(size, 16) bytes in allocation order;
    // null for count 0 or when any allocation fails (nothing is kept then).
    static void* AllocLinked(unsigned count, unsigned size);
    // Frees every chunk of the chain; null is ignored.
    static void FreeLinked(void* chain);
    // Appends chunk at the end of chain and returns the new chain.
    static void* Link(void* chunk, void* chain);
    // Splices two chains: b's chunks first, then a's; a's last stays last.
    static void* LinkChains(void* a, void* b);
    // Takes the first chunk out of the chain; null for an empty chain or a
    // chain of one chunk.
    static void* Unlink(void* chain);

    // The link word of a chunk.
    static void* Next(void const* chunk)
    {
        return *static_cast<void* const*>(chunk);
    }
    static void SetNext(void* chunk, void* next)
    {
        *static_cast<void**>(chunk) = next;
    }
};

#endif
