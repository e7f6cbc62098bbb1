/*
 * Collects item numbers in chunks and hands whole chains between lists without copying; after a
 * hand-over the next append starts a new chunk.
 */
#include "KlyDpItemList.h"

#include "memory/KlyChunkPool.h"
#include "memory/KlyMemoryManager.h"

bool KlyDpItemList::append(uint32_t number)
{
    if (number == End)
        return false;
    if (m_chain != nullptr && m_headOpen)
    {
        uint32_t* numbers = numbersOf(m_chain);
        for (unsigned i = 0; i < NumbersPerChunk; ++i)
        {
            // The first End marks the free slot; a full chunk has none and falls through to a new
            // one.
            if (numbers[i] == End)
            {
                numbers[i] = number;
                return true;
            }
        }
    }
    void* chunk = KlyMemoryManager::allocMem(ChunkSize);
    if (chunk == nullptr)
        return false;
    uint32_t* numbers = numbersOf(chunk);
    numbers[0] = number;
    // Readers stop at the first End, so unused slots must hold it.
    for (unsigned i = 1; i < NumbersPerChunk; ++i)
        numbers[i] = End;
    KlyChunkPool::SetNext(chunk, chunk);
    m_chain = KlyChunkPool::Link(chunk, m_chain);
    m_headOpen = true;
    return true;
}

void* KlyDpItemList::take()
{
    void* chain = m_chain;
    m_chain = nullptr;
    m_headOpen = false;
    return chain;
}

void KlyDpItemList::adopt(void* chain)
{
    // Frees first, so chain must not be the one this list already holds.
    free();
    m_chain = chain;
    m_headOpen = false;
}

void KlyDpItemList::link(void* chain)
{
    if (chain == nullptr)
        return;
    m_chain = m_chain == nullptr ? chain : KlyChunkPool::LinkChains(m_chain, chain);
    m_headOpen = false;
}

void KlyDpItemList::free()
{
    KlyChunkPool::FreeLinked(m_chain);
    m_chain = nullptr;
    m_headOpen = false;
}
