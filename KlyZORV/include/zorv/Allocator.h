#ifndef ZORV_ALLOCATOR_H
#define ZORV_ALLOCATOR_H

#include <stdint.h>

namespace kly {
namespace container {
class String;
}
}

namespace zorv {

// Size of the header in front of every heap block and every frame entry:
// 8 bytes on the 32-bit ARM device build, 16 bytes on every other build.
#if defined(__arm__)
static constexpr unsigned kAllocHeaderSize = 8;
#else
static constexpr unsigned kAllocHeaderSize = 16;
#endif

// Every allocation of the render core goes through an Allocator, tagged with
// the source file that asks and a line number.
class Allocator
{
public:
    virtual ~Allocator() {}
    // Null for size 0 or when memory runs out.
    virtual void* allocate(uint32_t size, char const* tag, int line) = 0;
    // On failure null is returned and the old block stays valid.
    virtual void* reallocate(void* block, uint32_t size, char const* tag, int line) = 0;
    // A null block is ignored.
    virtual void free(void* block) = 0;
    virtual uint32_t usedBytes() const = 0;
    virtual uint32_t peakBytes() const = 0;
    virtual void resetPeak() = 0;
};

// An Allocator over the memory manager that counts the bytes it hands out.
class HeapAllocator : public Allocator
{
public:
    HeapAllocator() : m_used(0), m_peak(0) {}
    ~HeapAllocator() override {}
    void* allocate(uint32_t size, char const* tag, int line) override;
    void* reallocate(void* block, uint32_t size, char const* tag, int line) override;
    void free(void* block) override;
    uint32_t usedBytes() const override { return m_used; }
    uint32_t peakBytes() const override { return m_peak; }
    void resetPeak() override { m_peak = m_used; }

private:
    void raisePeak()
    {
        if (m_used > m_peak)
            m_peak = m_used;
    }

    uint32_t m_used;
    uint32_t m_peak;
};

// The per-frame bump allocator. Memory comes in blocks from the parent; the
// first block follows the largest frame of the last five frames that used
// memory, so that a steady frame needs exactly one block.
class LinearAllocator : public Allocator
{
public:
    static constexpr uint32_t kFirstBlockSize = 0x20000;
    static constexpr unsigned kRingSize = 5;

    struct Block
    {
        unsigned char* start;
        uint32_t position;
        uint32_t capacity;
        Block* next;
    };

    explicit LinearAllocator(Allocator& parent);
    ~LinearAllocator() override;

    // Clears this frame's ring slot and makes the first block when there is
    // none; false when that fails (the frame is then skipped).
    bool beginFrame();
    // Frees the chained blocks, sizes the first block to the recent peak and
    // rewinds it; what the frame did not give back is no longer in use.
    void endFrame();
    // Frees every block and clears the ring.
    void releaseAll();

    void* allocate(uint32_t size, char const* tag, int line) override;
    void* reallocate(void* block, uint32_t size, char const* tag, int line) override;
    void free(void* block) override;
    // The counters of the parent.
    uint32_t usedBytes() const override { return m_parent.usedBytes(); }
    uint32_t peakBytes() const override { return m_parent.peakBytes(); }
    void resetPeak() override { m_parent.resetPeak(); }

    // The bytes that an allocation of size advances the bump position by;
    // 0 when size is 0 or too large.
    static uint32_t advanceFor(uint32_t size);

    Block const* firstBlock() const { return m_first; }
    Block const* currentBlock() const { return m_current; }
    // Bytes handed out in this frame and not given back.
    uint32_t bytesInUse() const { return m_inUse; }
    uint32_t ringValue(unsigned i) const { return m_ring[i % kRingSize]; }
    unsigned ringIndex() const { return m_ringIndex; }

private:
    LinearAllocator(LinearAllocator const&) = delete;
    LinearAllocator& operator=(LinearAllocator const&) = delete;

    Block* newBlock(uint32_t capacity);
    void freeBlock(Block* block);

    Allocator& m_parent;
    Block* m_first;
    Block* m_current;
    uint32_t m_ring[kRingSize];
    unsigned m_ringIndex;
    uint32_t m_inUse;
};

// The memory of one renderer: the heap allocators of the widget caches, of
// the resources and managers, and of the frame allocator, and the frame
// allocator itself.
class RendererMemory
{
public:
    RendererMemory() : m_frame(m_heaps[2]) {}

    HeapAllocator& widgetCacheHeap() { return m_heaps[0]; }
    HeapAllocator& resourceHeap() { return m_heaps[1]; }
    HeapAllocator& frameHeap() { return m_heaps[2]; }
    LinearAllocator& frame() { return m_frame; }

    // "Total memory   " + (peak of the first + peak of the second) / 1024 + "kb".
    void getTotalMemoryText(kly::container::String& text) const;
    // "Persistent  memory   " + peak of the second / 1024 + "kb".
    void getPersistentMemoryText(kly::container::String& text) const;

private:
    HeapAllocator m_heaps[3];
    LinearAllocator m_frame;
};

// Frame times of a renderer and their averages over 10 frames.
class FrameStatistics
{
public:
    FrameStatistics(bool enabled, char const* rendererName);

    // Phase 0 at the start of a frame, 1 after recording, 2 after execution.
    void mark(unsigned phase);
    bool isEnabled() const { return m_enabled != 0; }

    // These three leave the text unchanged while statistics are disabled.
    void getCpuTimeText(kly::container::String& text) const;
    void getGpuTimeText(kly::container::String& text) const;
    void getFrameTimeText(kly::container::String& text) const;
    void getVersionText(kly::container::String& text) const;

    float cpuAverage() const { return m_cpuAverage; }
    float gpuAverage() const { return m_gpuAverage; }
    float frameAverage() const { return m_frameAverage; }
    unsigned frameCount() const { return m_count; }

private:
    uint8_t m_enabled;
    char const* m_name;
    uint32_t m_stamps[3];
    float m_cpuSum;
    float m_gpuSum;
    float m_frameSum;
    // Milliseconds wrap, so whether a previous end exists is a flag of its
    // own rather than a sign of the stamp.
    uint32_t m_previousEnd;
    bool m_hasPreviousEnd;
    unsigned m_count;
    float m_cpuAverage;
    float m_gpuAverage;
    float m_frameAverage;
};

// The product text of the version line.
extern char const* const kProductVersionText;

// The overlay's text from its eight lines.
struct OverlayRenderer
{
    static constexpr unsigned kLineCount = 8;
    // lines: buffer, texture, total memory, persistent memory, CPU, GPU,
    // frame time, version. Each line is followed by a line feed; the text's
    // length (characters) is written to length. False when out of memory.
    static bool joinLines(kly::container::String const* lines, kly::container::String& text, unsigned& length);
};

} // namespace zorv

#endif
