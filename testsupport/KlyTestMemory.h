#ifndef KLY_TEST_MEMORY_H
#define KLY_TEST_MEMORY_H

#include "memory/KlyMemoryManager.h"
#include "memory/KlyMemoryTestHooks.h"

namespace klytest {

// Remembers the memory manager's footprint at construction; leaked() tells
// how many bytes more are held now. Tests use it to show that an operation
// frees all it took.
class MemoryBalance
{
public:
    MemoryBalance() : m_start(KlyMemoryManager::getSysMemSize()) {}
    long long leaked() const
    {
        return static_cast<long long>(KlyMemoryManager::getSysMemSize()) -
               static_cast<long long>(m_start);
    }

private:
    unsigned long long m_start;
};

// Makes every allocation after the first `allowed` ones fail while in scope.
class FailAfter
{
public:
    explicit FailAfter(long allowed) { kly_mem_test_failAfter(allowed); }
    ~FailAfter() { kly_mem_test_failAfter(-1); }
    FailAfter(FailAfter const&) = delete;
    FailAfter& operator=(FailAfter const&) = delete;
};

} // namespace klytest

#endif
