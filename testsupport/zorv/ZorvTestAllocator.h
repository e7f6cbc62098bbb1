#ifndef ZORV_TEST_ALLOCATOR_H
#define ZORV_TEST_ALLOCATOR_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "zorv/Allocator.h"

namespace zorvtest {

// An Allocator for tests: counts blocks and bytes, puts guard bytes after
// every block and checks them on free and reallocation, can fail every
// allocation after a number of successful ones, and remembers the tag and
// line of each live block.
class GuardedAllocator : public zorv::Allocator
{
public:
    static constexpr unsigned kGuardBytes = 16;

    GuardedAllocator() : m_used(0), m_peak(0), m_failAfter(-1), m_guardErrors(0), m_allocations(0) {}
    ~GuardedAllocator() override;

    void* allocate(uint32_t size, char const* tag, int line) override;
    void* reallocate(void* block, uint32_t size, char const* tag, int line) override;
    void free(void* block) override;
    uint32_t usedBytes() const override { return m_used; }
    uint32_t peakBytes() const override { return m_peak; }
    void resetPeak() override { m_peak = m_used; }

    // Every allocation after the next `allowed` ones fails; -1 never.
    void failAfter(long allowed) { m_failAfter = allowed; }
    size_t liveBlocks() const { return m_blocks.size(); }
    unsigned guardErrors() const { return m_guardErrors; }
    unsigned long allocations() const { return m_allocations; }
    // "tag:line" of every allocation made, in order.
    std::vector<std::string> const& sites() const { return m_sites; }
    uint32_t sizeOf(void* block) const;

private:
    struct Block
    {
        uint32_t size;
        std::string tag;
        int line;
    };
    bool mayAllocate();
    bool checkGuard(void* block, uint32_t size);

    std::map<void*, Block> m_blocks;
    uint32_t m_used;
    uint32_t m_peak;
    long m_failAfter;
    unsigned m_guardErrors;
    unsigned long m_allocations;
    std::vector<std::string> m_sites;
};

} // namespace zorvtest

#endif
