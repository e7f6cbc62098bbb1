/*
 * Hands out memory whose byte size is stored in a header just before the returned pointer, so free
 * and reallocate need only that pointer. One allocator forwards to KlyMemoryManager; the other
 * carves entries from blocks of a parent allocator and reclaims them together. Its frame runs
 * beginFrame, allocations, then endFrame, which sizes the first block from the totals of recent
 * frames. The rest turns heap peaks and frame timings into lines of text.
 */
#include "zorv/Allocator.h"

#include <string.h>

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "system/KlyTime.h"

namespace zorv {

namespace {

char const kLinearTag[] = "LinearAllocator.cpp";

// Needs a non-null pointer returned by one of the allocators here, as the size is read in front of
// it.
uint32_t storedSize(void* block)
{
    uint32_t size;
    memcpy(&size, static_cast<unsigned char*>(block) - kAllocHeaderSize, sizeof size);
    return size;
}

} // namespace

// ---------------------------------------------------------------------------
// HeapAllocator

void* HeapAllocator::allocate(uint32_t size, char const*, int)
{
    // The second test keeps size + kAllocHeaderSize from wrapping to a small number, which would
    // yield a block too short for its caller.
    if (size == 0 || size > UINT32_MAX - kAllocHeaderSize)
        return nullptr;
    unsigned char* raw = static_cast<unsigned char*>(KlyMemoryManager::allocMem(size + kAllocHeaderSize));
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, kAllocHeaderSize);
    memcpy(raw, &size, sizeof size);
    m_used += size;
    raisePeak();
    return raw + kAllocHeaderSize;
}

void* HeapAllocator::reallocate(void* block, uint32_t size, char const* tag, int line)
{
    if (size == 0)
    {
        free(block);
        return nullptr;
    }
    if (block == nullptr)
        return allocate(size, tag, line);
    if (size > UINT32_MAX - kAllocHeaderSize)
        return nullptr;
    // The old size has to be read before reallocMem, since the old header may be gone once the
    // block has moved.
    uint32_t old = storedSize(block);
    unsigned char* raw = static_cast<unsigned char*>(
        KlyMemoryManager::reallocMem(static_cast<unsigned char*>(block) - kAllocHeaderSize, size + kAllocHeaderSize));
    if (raw == nullptr)
        return nullptr;
    memcpy(raw, &size, sizeof size);
    m_used = m_used - old + size;
    raisePeak();
    return raw + kAllocHeaderSize;
}

void HeapAllocator::free(void* block)
{
    if (block == nullptr)
        return;
    m_used -= storedSize(block);
    KlyMemoryManager::freeMem(static_cast<unsigned char*>(block) - kAllocHeaderSize);
}

// ---------------------------------------------------------------------------
// LinearAllocator

LinearAllocator::LinearAllocator(Allocator& parent)
    : m_parent(parent), m_first(nullptr), m_current(nullptr), m_ringIndex(0), m_inUse(0)
{
    for (unsigned i = 0; i < kRingSize; ++i)
        m_ring[i] = 0;
}

LinearAllocator::~LinearAllocator()
{
    releaseAll();
}

uint32_t LinearAllocator::advanceFor(uint32_t size)
{
    // Header, the size rounded up to the header size, and one header of
    // slack: (size + 47) & ~15, or (size + 23) & ~7 on the device build.
    uint32_t const h = kAllocHeaderSize;
    if (size == 0 || size > UINT32_MAX - 4 * h)
        return 0;
    // With a 16-byte header, a size of 20 gives 67 & ~15 = 64: 16 for the header, 32 for the
    // rounded data and 16 of slack.
    return (size + 3 * h - 1) & ~(h - 1);
}

LinearAllocator::Block* LinearAllocator::newBlock(uint32_t capacity)
{
    Block* block = static_cast<Block*>(m_parent.allocate(sizeof(Block), kLinearTag, 127));
    if (block == nullptr)
        return nullptr;
    block->start = static_cast<unsigned char*>(m_parent.allocate(capacity, kLinearTag, 127));
    if (block->start == nullptr)
    {
        // The descriptor is given back if its memory cannot be had, so a failed call leaves
        // nothing allocated.
        m_parent.free(block);
        return nullptr;
    }
    block->position = 0;
    block->capacity = capacity;
    block->next = nullptr;
    return block;
}

void LinearAllocator::freeBlock(Block* block)
{
    m_parent.free(block->start);
    m_parent.free(block);
}

bool LinearAllocator::beginFrame()
{
    // The slot may still hold the total of an older frame; without this reset the new frame would
    // be added on top of it.
    m_ring[m_ringIndex] = 0;
    if (m_first == nullptr)
    {
        m_first = newBlock(kFirstBlockSize);
        if (m_first == nullptr)
            return false;
    }
    m_current = m_first;
    return true;
}

void* LinearAllocator::allocate(uint32_t size, char const*, int)
{
    if (size == 0 || m_current == nullptr)
        return nullptr;
    uint32_t advance = advanceFor(size);
    if (advance == 0)
        return nullptr;
    // A chained block is as large as the advance, so the entry and its
    // slack always lie inside the block it is written to.
    if (m_current->capacity - m_current->position < advance)
    {
        // The new block goes right behind the current one and becomes current, so the rest of the
        // old block stays unused until the frame ends.
        Block* block = newBlock(advance > kFirstBlockSize ? advance : kFirstBlockSize);
        if (block == nullptr)
            return nullptr;
        block->next = m_current->next;
        m_current->next = block;
        m_current = block;
    }
    unsigned char* header = m_current->start + m_current->position;
    memset(header, 0, kAllocHeaderSize);
    memcpy(header, &size, sizeof size);
    m_current->position += advance;
    // The slot sums the advances of the frame across its blocks, which is the size one block would
    // need to hold them all. It saturates at UINT32_MAX rather than wrapping to a small total.
    uint32_t& slot = m_ring[m_ringIndex];
    slot = slot > UINT32_MAX - advance ? UINT32_MAX : slot + advance;
    m_inUse += size;
    return header + kAllocHeaderSize;
}

void* LinearAllocator::reallocate(void* block, uint32_t size, char const* tag, int line)
{
    if (size == 0)
    {
        free(block);
        return nullptr;
    }
    // A new entry is taken even when shrinking. If that fails, the old block stays as it was and
    // the caller still holds it.
    void* fresh = allocate(size, tag, line);
    if (fresh == nullptr)
        return nullptr;
    if (block != nullptr)
    {
        uint32_t old = storedSize(block);
        memcpy(fresh, block, old < size ? old : size);
        free(block);
    }
    return fresh;
}

void LinearAllocator::free(void* block)
{
    if (block == nullptr)
        return;
    // Only the count changes; the bytes become available again when endFrame rewinds the block.
    m_inUse -= storedSize(block);
}

void LinearAllocator::endFrame()
{
    if (m_first == nullptr)
        return;
    Block* block = m_first->next;
    while (block != nullptr)
    {
        Block* next = block->next;
        freeBlock(block);
        block = next;
    }
    m_first->next = nullptr;
    m_current = m_first;

    uint32_t peak = 0;
    for (unsigned i = 0; i < kRingSize; ++i)
    {
        if (m_ring[i] > peak)
            peak = m_ring[i];
    }
    // A peak of 0 must not reach the parent: in the allocators here, reallocating to size 0 frees
    // the block, and m_first->start would dangle.
    if (peak > 0)
    {
        uint32_t const h = kAllocHeaderSize;
        uint32_t size = peak > UINT32_MAX - (h - 1) ? (UINT32_MAX & ~(h - 1)) : (peak + h - 1) & ~(h - 1);
        uint32_t capacity = m_first->capacity;
        // Grows when the peak does not fit and shrinks only below four fifths, so small drops
        // cause no reallocation. With a capacity of 64000, a size of 56000 gives 0.875 and is left
        // alone, while 48000 gives 0.75 and shrinks the block.
        if (size > capacity || static_cast<float>(size) / static_cast<float>(capacity) < 0.8f)
        {
            unsigned char* memory =
                static_cast<unsigned char*>(m_parent.reallocate(m_first->start, size, kLinearTag, 162));
            if (memory != nullptr)
            {
                m_first->start = memory;
                m_first->capacity = size;
            }
        }
    }
    m_first->position = 0;
    // The rewound block holds nothing any more: a frame's unreturned bytes
    // are that frame's alone.
    m_inUse = 0;
    // A frame that allocated nothing does not advance, so idle frames do not push earlier totals
    // out of the ring.
    if (m_ring[m_ringIndex] != 0)
        m_ringIndex = (m_ringIndex + 1) % kRingSize;
}

void LinearAllocator::releaseAll()
{
    Block* block = m_first;
    while (block != nullptr)
    {
        Block* next = block->next;
        freeBlock(block);
        block = next;
    }
    // With m_current null, allocate returns null until beginFrame builds a new first block.
    m_first = m_current = nullptr;
    for (unsigned i = 0; i < kRingSize; ++i)
        m_ring[i] = 0;
    m_ringIndex = 0;
    m_inUse = 0;
}

// ---------------------------------------------------------------------------
// RendererMemory

void RendererMemory::getTotalMemoryText(kly::container::String& text) const
{
    unsigned long long total =
        static_cast<unsigned long long>(m_heaps[0].peakBytes()) + m_heaps[1].peakBytes();
    text.clear();
    text.appendUTF8("Total memory   ");
    text.append(total / 1024u);
    text.appendUTF8("kb");
}

void RendererMemory::getPersistentMemoryText(kly::container::String& text) const
{
    text.clear();
    text.appendUTF8("Persistent  memory   ");
    text.append(m_heaps[1].peakBytes() / 1024u);
    text.appendUTF8("kb");
}

// ---------------------------------------------------------------------------
// FrameStatistics

char const* const kProductVersionText = "QW Varnok KLY 6.3.1.115240";

FrameStatistics::FrameStatistics(bool enabled, char const* rendererName)
    : m_enabled(enabled ? 1 : 0), m_name(rendererName), m_cpuSum(0.0f), m_gpuSum(0.0f), m_frameSum(0.0f),
      m_previousEnd(0), m_hasPreviousEnd(false), m_count(0), m_cpuAverage(0.0f), m_gpuAverage(0.0f),
      m_frameAverage(0.0f)
{
    m_stamps[0] = m_stamps[1] = m_stamps[2] = 0;
}

// Phases 0, 1 and 2 have to be marked in that order, because phase 2 works with the stamps of the
// other two. Stamps of 100, 104 and 110 add 4 to the CPU sum and 6 to the GPU sum.
void FrameStatistics::mark(unsigned phase)
{
    if (!m_enabled || phase > 2)
        return;
    m_stamps[phase] = KlyTime::getCurrentTime();
    if (phase != 2)
        return;
    // Unsigned differences stay right across a wrap of the milliseconds.
    m_cpuSum += static_cast<float>(m_stamps[1] - m_stamps[0]);
    m_gpuSum += static_cast<float>(m_stamps[2] - m_stamps[1]);
    if (m_hasPreviousEnd)
        m_frameSum += static_cast<float>(m_stamps[2] - m_previousEnd);
    ++m_count;
    m_previousEnd = m_stamps[2];
    m_hasPreviousEnd = true;
    // The averages change once per ten frames and hold their value in between, so the texts stay
    // steady; they read 0 until the first ten are done.
    if (m_count >= 10)
    {
        m_cpuAverage = m_cpuSum / 10.0f;
        m_gpuAverage = m_gpuSum / 10.0f;
        m_frameAverage = m_frameSum / 10.0f;
        m_cpuSum = m_gpuSum = m_frameSum = 0.0f;
        m_count = 0;
    }
}

void FrameStatistics::getCpuTimeText(kly::container::String& text) const
{
    if (!m_enabled)
        return;
    text.clear();
    text.appendUTF8("CPU Time [ms]   ");
    text.append(m_cpuAverage);
}

void FrameStatistics::getGpuTimeText(kly::container::String& text) const
{
    if (!m_enabled)
        return;
    text.clear();
    text.appendUTF8("GPU Time  [ms]   ");
    text.append(m_gpuAverage);
}

void FrameStatistics::getFrameTimeText(kly::container::String& text) const
{
    if (!m_enabled)
        return;
    text.clear();
    text.appendUTF8("Frame Time [ms]   ");
    text.append(m_frameAverage);
}

void FrameStatistics::getVersionText(kly::container::String& text) const
{
    text.clear();
    text.appendUTF8(m_name != nullptr ? m_name : "");
    text.appendUTF8("   ");
    text.appendUTF8(kProductVersionText);
}

bool OverlayRenderer::joinLines(kly::container::String const* lines, kly::container::String& text, unsigned& length)
{
    text.clear();
    bool ok = true;
    for (unsigned i = 0; i < kLineCount; ++i)
    {
        // append stands before ok so that a failure does not stop later lines from being appended;
        // the result still reports it.
        ok = text.append(lines[i]) && ok;
        ok = text.appendUnicode(0x0A) && ok;
    }
    length = text.getLength();
    return ok;
}

} // namespace zorv
