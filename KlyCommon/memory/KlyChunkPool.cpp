#include "memory/KlyChunkPool.h"
#include "memory/KlyMemoryManager.h"

void* KlyChunkPool::AllocLinked(unsigned count, unsigned size)
{
    if (count == 0)
        return nullptr;
    if (size < MinChunkSize)
        size = MinChunkSize;
    void* last = nullptr;
    for (unsigned i = 0; i < count; ++i)
    {
        void* chunk = KlyMemoryManager::allocMem(size);
        if (chunk == nullptr)
        {
            FreeLinked(last);
            return nullptr;
        }
        last = Link(chunk, last);
    }
    return last;
}

void KlyChunkPool::FreeLinked(void* chain)
{
    if (chain == nullptr)
        return;
    void* next = Next(chain);
    while (next != nullptr && next != chain)
    {
        void* after = Next(next);
        KlyMemoryManager::freeMem(next);
        next = after;
    }
    KlyMemoryManager::freeMem(chain);
}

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
