/*
 * Wraps malloc and free with a record of each live block in m_blocks, from which sizes, byte
 * counts and guard positions are taken. Misuse is counted in m_guardErrors instead of stopping the
 * run, so a test has to read that count. Pointers without a record are not passed on to the C
 * library.
 */
#include "ZorvTestAllocator.h"

#include <stdlib.h>
#include <string.h>

namespace zorvtest {

namespace {
unsigned char const kGuard = 0xA5;
}

// Returns blocks still live to the C library, without checking their guards.
GuardedAllocator::~GuardedAllocator()
{
    for (auto& b : m_blocks)
        ::free(b.first);
}

bool GuardedAllocator::mayAllocate()
{
    // After failAfter(2) two calls pass and lower the count to 0, where it stays, so later ones
    // fail. A negative count is left alone and sets no limit.
    if (m_failAfter == 0)
        return false;
    if (m_failAfter > 0)
        --m_failAfter;
    return true;
}

bool GuardedAllocator::checkGuard(void* block, uint32_t size)
{
    unsigned char const* g = static_cast<unsigned char const*>(block) + size;
    for (unsigned i = 0; i < kGuardBytes; ++i)
    {
        if (g[i] != kGuard)
        {
            ++m_guardErrors;
            return false;
        }
    }
    return true;
}

uint32_t GuardedAllocator::sizeOf(void* block) const
{
    auto it = m_blocks.find(block);
    return it != m_blocks.end() ? it->second.size : 0;
}

void* GuardedAllocator::allocate(uint32_t size, char const* tag, int line)
{
    // The size is tested first, so a request for 0 bytes uses up none of the allowed allocations.
    if (size == 0 || !mayAllocate())
        return nullptr;
    unsigned char* p = static_cast<unsigned char*>(::malloc(size_t(size) + kGuardBytes));
    if (p == nullptr)
        return nullptr;
    // A non-zero fill makes reads of uninitialised memory show up.
    memset(p, 0xCD, size);
    memset(p + size, kGuard, kGuardBytes);
    m_blocks[p] = Block{size, tag != nullptr ? tag : "", line};
    m_sites.push_back(std::string(tag != nullptr ? tag : "") + ":" + std::to_string(line));
    ++m_allocations;
    m_used += size;
    if (m_used > m_peak)
        m_peak = m_used;
    return p;
}

void* GuardedAllocator::reallocate(void* block, uint32_t size, char const* tag, int line)
{
    if (size == 0)
    {
        free(block);
        return nullptr;
    }
    if (block == nullptr)
        return allocate(size, tag, line);
    auto it = m_blocks.find(block);
    if (it == m_blocks.end())
    {
        ++m_guardErrors;
        return nullptr;
    }
    // On failure here or in malloc the old block stays live and still belongs to the caller.
    if (!mayAllocate())
        return nullptr;
    uint32_t old = it->second.size;
    checkGuard(block, old);
    // The new block is taken while the old one exists, so the address changes on each successful
    // call, even when shrinking.
    unsigned char* p = static_cast<unsigned char*>(::malloc(size_t(size) + kGuardBytes));
    if (p == nullptr)
        return nullptr;
    memcpy(p, block, old < size ? old : size);
    if (size > old)
        memset(p + old, 0xCD, size - old);
    memset(p + size, kGuard, kGuardBytes);
    m_blocks.erase(it);
    ::free(block);
    m_blocks[p] = Block{size, tag != nullptr ? tag : "", line};
    m_sites.push_back(std::string(tag != nullptr ? tag : "") + ":" + std::to_string(line));
    ++m_allocations;
    // Growing a 40-byte block to 60 with 100 in use gives 120. The peak leaves out the moment when
    // both blocks exist.
    m_used = m_used - old + size;
    if (m_used > m_peak)
        m_peak = m_used;
    return p;
}

void GuardedAllocator::free(void* block)
{
    if (block == nullptr)
        return;
    auto it = m_blocks.find(block);
    if (it == m_blocks.end())
    {
        // An unknown pointer, such as one already freed, is counted and left untouched.
        ++m_guardErrors;
        return;
    }
    checkGuard(block, it->second.size);
    m_used -= it->second.size;
    m_blocks.erase(it);
    ::free(block);
}

} // namespace zorvtest
