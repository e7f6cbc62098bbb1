#include "memory/KlyChunkPool.h"
#include "memory/KlyMemoryManager.h"

// AllocLinked and FreeLinked live with the memory manager, which counts the
// footprint of a whole chain at once.

void* KlyChunkPool::Link(void* chunk, void* chain)
{
    if (chunk == nullptr)
        return chain;
    if (chain == nullptr)
    {
        SetNext(chunk, chunk);
        return chunk;
    }
    SetNext(chunk, Next(chain));
    SetNext(chain, chunk);
    return chunk;
}

void* KlyChunkPool::LinkChains(void* a, void* b)
{
    if (a == nullptr)
        return b;
    if (b == nullptr)
        return a;
    void* firstA = Next(a);
    SetNext(a, Next(b));
    SetNext(b, firstA);
    return a;
}

void* KlyChunkPool::Unlink(void* chain)
{
    if (chain == nullptr)
        return nullptr;
    void* first = Next(chain);
    if (first == chain || first == nullptr)
        return nullptr;
    SetNext(chain, Next(first));
    SetNext(first, nullptr);
    return first;
}
