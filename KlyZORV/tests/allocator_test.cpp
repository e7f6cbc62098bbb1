/*
 * Tests the frame and heap allocators, the frame timing, the memory texts and the joining of
 * overlay lines. The linear allocator tests run frames between beginFrame and endFrame and look at
 * block capacity, ring values and bytes in use, with allocation failures injected at chosen
 * points. The timing tests drive a manual clock, so the expected averages are exact sums. Where
 * leaks are counted, the count is read after the allocators have released their memory.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "KlyTestMemory.h"
#include "ZorvTestAllocator.h"
#include "container/KlyString.h"
#include "system/KlyManualClock.h"
#include "zorv/Allocator.h"

using zorv::kAllocHeaderSize;
using zorv::LinearAllocator;

namespace {

// The end may equal the end of the block, so an entry that fills its block to the last byte still
// counts as inside.
bool inside(LinearAllocator::Block const* b, void const* p, uint32_t size)
{
    unsigned char const* c = static_cast<unsigned char const*>(p);
    return c >= b->start && c + size <= b->start + b->capacity;
}

} // namespace

TEST(LinearAllocator, AdvanceTable)
{
    struct Row
    {
        uint32_t size;
        uint32_t advance;
    };
    // 16-byte headers: (size + 47) & ~15; device build: (size + 23) & ~7.
    std::vector<Row> rows = kAllocHeaderSize == 16 ? std::vector<Row>{{1, 48}, {16, 48}, {17, 64}, {32, 64}}
                                                   : std::vector<Row>{{1, 24}, {8, 24}, {9, 32}, {16, 32}};
    // A fresh allocator per row makes the position and the ring value show one entry alone. The
    // bytes in use count the requested size, without header or rounding.
    for (auto const& r : rows)
    {
        zorv::HeapAllocator heap;
        LinearAllocator frame(heap);
        ASSERT_TRUE(frame.beginFrame());
        ASSERT_NE(frame.allocate(r.size, "t", 1), nullptr);
        EXPECT_EQ(frame.currentBlock()->position, r.advance) << r.size;
        EXPECT_EQ(frame.ringValue(frame.ringIndex()), r.advance) << r.size;
        EXPECT_EQ(frame.bytesInUse(), r.size);
    }
    EXPECT_EQ(LinearAllocator::advanceFor(0), 0u);
    // Adding the header and rounding to this size would wrap past 32 bits; the expected answer is
    // 0, not a small number.
    EXPECT_EQ(LinearAllocator::advanceFor(0xFFFFFFF0u), 0u);
}

TEST(LinearAllocator, ZeroSizeAndNoBlockGiveNull)
{
    zorv::HeapAllocator heap;
    LinearAllocator frame(heap);
    EXPECT_EQ(frame.allocate(16, "t", 1), nullptr); // before beginFrame
    ASSERT_TRUE(frame.beginFrame());
    EXPECT_EQ(frame.allocate(0, "t", 1), nullptr);
}

// A request too big for the first block gets a chained block, and endFrame replaces the chain with
// one first block of the larger size. The same request in the next frame then has to fit without
// chaining.
TEST(LinearAllocator, LargeRequestChainsThenFirstBlockGrows)
{
    zorv::HeapAllocator heap;
    LinearAllocator frame(heap);
    uint32_t const big = 0x30000;
    // Equals the advance of big: with 16-byte headers, 0x30000 + 47 rounded down to a multiple of
    // 16 is 0x30020.
    uint32_t const chained = big + 2 * kAllocHeaderSize; // 0x30020 with 16-byte headers
    ASSERT_TRUE(frame.beginFrame());
    EXPECT_EQ(frame.firstBlock()->capacity, LinearAllocator::kFirstBlockSize);
    void* p = frame.allocate(big, "t", 1);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(frame.currentBlock(), frame.firstBlock());
    EXPECT_EQ(frame.currentBlock()->capacity, chained);
    frame.endFrame();
    EXPECT_EQ(frame.firstBlock()->next, nullptr);
    EXPECT_EQ(frame.firstBlock()->capacity, chained);

    ASSERT_TRUE(frame.beginFrame());
    p = frame.allocate(big, "t", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(frame.currentBlock(), frame.firstBlock());
    EXPECT_TRUE(inside(frame.firstBlock(), p, big));
    frame.endFrame();
}

// After a frame that used less than the first block holds, endFrame has to bring the block down to
// the size in use.
TEST(LinearAllocator, SmallFrameShrinksTheFirstBlock)
{
    zorv::HeapAllocator heap;
    LinearAllocator frame(heap);
    ASSERT_TRUE(frame.beginFrame());
    // One entry whose advance is exactly 0x8000.
    ASSERT_NE(frame.allocate(0x8000 - 2 * kAllocHeaderSize, "t", 1), nullptr);
    frame.endFrame();
    EXPECT_EQ(frame.firstBlock()->capacity, 0x8000u);
    // 0x7000 of 0x8000 is above 80 %: the block stays.
    ASSERT_TRUE(frame.beginFrame());
    // Nothing is allocated in this frame, so the capacity must stay as it was.
    frame.endFrame();
    EXPECT_EQ(frame.firstBlock()->capacity, 0x8000u);
}

TEST(LinearAllocator, EmptyFramesKeepTheRing)
{
    zorv::HeapAllocator heap;
    LinearAllocator frame(heap);
    ASSERT_TRUE(frame.beginFrame());
    ASSERT_NE(frame.allocate(100, "t", 1), nullptr);
    frame.endFrame();
    // The frame with one entry stored its use in slot 0 and moved on to slot 1. The empty frames
    // that follow must not move the index, or they would push real values out of the ring.
    EXPECT_EQ(frame.ringIndex(), 1u);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(frame.beginFrame());
        frame.endFrame();
        EXPECT_EQ(frame.ringIndex(), 1u);
    }
    // The peak of the last five frames that used memory still holds the
    // block at its size.
    EXPECT_EQ(frame.ringValue(0), LinearAllocator::advanceFor(100));
}

TEST(LinearAllocator, RequestJustAboveTheChainSizeStaysInsideItsBlock)
{
    zorvtest::GuardedAllocator parent;
    LinearAllocator frame(parent);
    ASSERT_TRUE(frame.beginFrame());
    // One byte past a round size makes the rounding count. With 16-byte headers the size plus two
    // headers is 0x30021, but the advance is 0x30030, so a block of the unrounded sum would be too
    // short.
    uint32_t const big = 0x30001;
    void* a = frame.allocate(big, "t", 1);
    ASSERT_NE(a, nullptr);
    LinearAllocator::Block const* block = frame.currentBlock();
    EXPECT_TRUE(inside(block, a, big));
    EXPECT_GE(block->capacity, LinearAllocator::advanceFor(big));
    // Writes the full entry, so that an overrun would damage the guards that the parent checks at
    // the end.
    memset(a, 0x11, big);
    void* b = frame.allocate(1, "t", 1);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(inside(frame.currentBlock(), b, 1));
    memset(b, 0x22, 1);
    // Headers written by the allocator and the bytes of both entries stay
    // inside the blocks the parent handed out.
    frame.endFrame();
    frame.releaseAll();
    EXPECT_EQ(parent.guardErrors(), 0u);
    EXPECT_EQ(parent.liveBlocks(), 0u);
}

TEST(LinearAllocator, FailedGrowthKeepsTheFirstBlock)
{
    klytest::MemoryBalance balance;
    {
        zorv::HeapAllocator heap;
        LinearAllocator frame(heap);
        ASSERT_TRUE(frame.beginFrame());
        ASSERT_NE(frame.allocate(0x30000, "t", 1), nullptr);
        {
            // The inner scope limits the failure to endFrame, where the larger first block is
            // requested. The frame must then go on with its old block.
            klytest::FailAfter fail(0);
            frame.endFrame();
        }
        EXPECT_EQ(frame.firstBlock()->capacity, LinearAllocator::kFirstBlockSize);
        ASSERT_TRUE(frame.beginFrame());
        void* p = frame.allocate(0x100, "t", 1);
        ASSERT_NE(p, nullptr);
        // Writing to the entry shows that the kept block is still usable memory, not just a
        // pointer with the right capacity.
        memset(p, 0, 0x100);
        frame.endFrame();
        frame.releaseAll();
        EXPECT_EQ(heap.usedBytes(), 0u);
    }
    // Read after the inner scope, when the frame and the heap have been destroyed.
    EXPECT_EQ(balance.leaked(), 0);
}

TEST(LinearAllocator, FirstBlockFailureFailsTheFrame)
{
    zorvtest::GuardedAllocator parent;
    LinearAllocator frame(parent);
    parent.failAfter(1); // the block record, not its memory
    EXPECT_FALSE(frame.beginFrame());
    // The record was allocated before its memory failed, so it must have been given back.
    EXPECT_EQ(parent.liveBlocks(), 0u);
    parent.failAfter(-1);
    EXPECT_TRUE(frame.beginFrame());
    // Pins the tag and number passed to the parent for its latest request; a change to either
    // breaks this test.
    EXPECT_EQ(parent.sites()[parent.sites().size() - 1], "LinearAllocator.cpp:127");
}

// Bytes a frame keeps count for that frame only: the next frame starts at 0.
TEST(LinearAllocator, UnreturnedBytesCountForTheirFrameOnly)
{
    zorv::HeapAllocator heap;
    LinearAllocator frame(heap);
    ASSERT_TRUE(frame.beginFrame());
    ASSERT_NE(frame.allocate(100, "t", 1), nullptr);
    EXPECT_EQ(frame.bytesInUse(), 100u);
    frame.endFrame();
    // The 100 bytes were not freed by hand; endFrame has to reset the count.
    EXPECT_EQ(frame.bytesInUse(), 0u);
    ASSERT_TRUE(frame.beginFrame());
    void* fresh = frame.allocate(8, "t", 2);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(frame.bytesInUse(), 8u);
    frame.free(fresh);
    EXPECT_EQ(frame.bytesInUse(), 0u);
    frame.endFrame();
}

// A successful reallocation moves the contents and the count to the new entry, while a failed one
// leaves the old entry valid and still owned by the caller.
TEST(LinearAllocator, ReallocateCopiesAndKeepsOldOnFailure)
{
    zorvtest::GuardedAllocator parent;
    LinearAllocator frame(parent);
    ASSERT_TRUE(frame.beginFrame());
    char* a = static_cast<char*>(frame.allocate(8, "t", 1));
    ASSERT_NE(a, nullptr);
    memcpy(a, "abcdefgh", 8);
    char* b = static_cast<char*>(frame.reallocate(a, 4, "t", 2));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(b, "abcd", 4), 0);
    // The count is 4 and not 12, so the old 8 bytes were taken off.
    EXPECT_EQ(frame.bytesInUse(), 4u);
    // A chained block that cannot be made: null, the old entry untouched.
    parent.failAfter(0);
    EXPECT_EQ(frame.reallocate(b, 0x40000, "t", 3), nullptr);
    EXPECT_EQ(memcmp(b, "abcd", 4), 0);
    EXPECT_EQ(frame.bytesInUse(), 4u);
    parent.failAfter(-1);
    frame.free(b);
    EXPECT_EQ(frame.bytesInUse(), 0u);
    frame.endFrame();
}

// Follows used and peak bytes through a series of calls. Resizing 100 to 200 next to a block of 50
// gives 250, and the peak is also 250 rather than 350, so the old and new sizes are not counted
// together.
TEST(HeapAllocator, CountsUsedAndPeak)
{
    klytest::MemoryBalance balance;
    {
        zorv::HeapAllocator heap;
        EXPECT_EQ(heap.allocate(0, "t", 1), nullptr);
        void* a = heap.allocate(100, "t", 1);
        void* b = heap.allocate(50, "t", 1);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(heap.usedBytes(), 150u);
        a = heap.reallocate(a, 200, "t", 2);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(heap.usedBytes(), 250u);
        EXPECT_EQ(heap.peakBytes(), 250u);
        heap.free(b);
        EXPECT_EQ(heap.usedBytes(), 200u);
        EXPECT_EQ(heap.peakBytes(), 250u);
        heap.resetPeak();
        // The peak restarts from the bytes still in use, not from 0.
        EXPECT_EQ(heap.peakBytes(), 200u);
        // A new size of 0 acts as a free and returns null, so the pointer must not be freed again.
        EXPECT_EQ(heap.reallocate(a, 0, "t", 3), nullptr);
        EXPECT_EQ(heap.usedBytes(), 0u);
        heap.free(nullptr);
    }
    EXPECT_EQ(balance.leaked(), 0);
}

// The caller must keep its old pointer when null comes back, as the block is still live and still
// counted.
TEST(HeapAllocator, FailedReallocationKeepsTheBlock)
{
    zorv::HeapAllocator heap;
    char* a = static_cast<char*>(heap.allocate(16, "t", 1));
    ASSERT_NE(a, nullptr);
    memcpy(a, "0123456789abcdef", 16);
    {
        klytest::FailAfter fail(0);
        EXPECT_EQ(heap.reallocate(a, 1 << 20, "t", 2), nullptr);
    }
    EXPECT_EQ(memcmp(a, "0123456789abcdef", 16), 0);
    EXPECT_EQ(heap.usedBytes(), 16u);
    heap.free(a);
}

TEST(FrameStatistics, AveragesMoveEveryTenthFrame)
{
    KlyManualClock clock(1000 * 1000);
    zorv::FrameStatistics stats(true, "OpenGLRenderer");
    // Simulates one frame: mark 0 to mark 1 is the CPU time, mark 1 to mark 2 the GPU time, and
    // the gap runs before the next start. The frame time is measured between ends, so it includes
    // the gap.
    auto frame = [&](unsigned cpu, unsigned gpu, unsigned gap) {
        stats.mark(0);
        clock.advanceMs(cpu);
        stats.mark(1);
        clock.advanceMs(gpu);
        stats.mark(2);
        clock.advanceMs(gap);
    };
    for (int i = 0; i < 9; ++i)
    {
        frame(4, 2, 10);
        // The averages stay at 0 until the tenth frame completes the first group.
        EXPECT_EQ(stats.cpuAverage(), 0.0f) << i;
    }
    frame(4, 2, 10);
    EXPECT_FLOAT_EQ(stats.cpuAverage(), 4.0f);
    EXPECT_FLOAT_EQ(stats.gpuAverage(), 2.0f);
    // Nine gaps between ten frame ends, each 16 ms, divided by 10.
    EXPECT_FLOAT_EQ(stats.frameAverage(), 9 * 16 / 10.0f);
    for (int i = 0; i < 9; ++i)
        frame(8, 2, 6);
    // After nine more frames the old average must still show.
    EXPECT_FLOAT_EQ(stats.cpuAverage(), 4.0f);
    frame(8, 2, 6);
    EXPECT_FLOAT_EQ(stats.cpuAverage(), 8.0f);
    // The first interval of this group spans the old gap of 10 plus 8 + 2, which is 20; the other
    // nine are 8 + 2 + 6 = 16. That makes 164 / 10 = 16.4.
    EXPECT_FLOAT_EQ(stats.frameAverage(), (20 + 9 * 16) / 10.0f);
}

TEST(FrameStatistics, FrameTimeCountsFromAnEndStampOfZero)
{
    // The clock reads 0 at the first frame's end; the next frame still
    // counts the time since then.
    KlyManualClock clock(0);
    zorv::FrameStatistics stats(true, "R");
    for (int i = 0; i < 10; ++i)
    {
        stats.mark(0);
        stats.mark(1);
        stats.mark(2);
        clock.advanceMs(20);
    }
    // Nine intervals of 20 ms over ten frames give 18. If a stamp of 0 were taken as no stamp, one
    // interval would be lost and the result would be 16.
    EXPECT_FLOAT_EQ(stats.frameAverage(), 9 * 20 / 10.0f);
}

// With statistics off, marks are not counted and the three time getters leave the text alone, but
// the version text is still written.
TEST(FrameStatistics, DisabledLeavesTextsAndTimes)
{
    KlyManualClock clock(5000 * 1000);
    zorv::FrameStatistics stats(false, "OpenGLRenderer");
    for (int i = 0; i < 10; ++i)
        stats.mark(2);
    EXPECT_EQ(stats.frameCount(), 0u);
    kly::container::String text("keep");
    stats.getCpuTimeText(text);
    stats.getGpuTimeText(text);
    stats.getFrameTimeText(text);
    EXPECT_STREQ(text.getUTF8(), "keep");
    EXPECT_FALSE(stats.isEnabled());
    stats.getVersionText(text);
    EXPECT_STREQ(text.getUTF8(), "OpenGLRenderer   QW Varnok KLY 6.3.1.115240");
}

TEST(RendererMemory, StatisticsTexts)
{
    zorv::RendererMemory memory;
    void* a = memory.widgetCacheHeap().allocate(3000, "t", 1);
    void* b = memory.resourceHeap().allocate(2100, "t", 1);
    kly::container::String text("old");
    memory.getTotalMemoryText(text);
    // 3000 + 2100 = 5100 bytes are about 4.98 kb, and the fraction is dropped. The earlier text
    // "old" must be replaced, not added to.
    EXPECT_STREQ(text.getUTF8(), "Total memory   4kb");
    memory.getPersistentMemoryText(text);
    EXPECT_STREQ(text.getUTF8(), "Persistent  memory   2kb");
    memory.widgetCacheHeap().free(a);
    memory.resourceHeap().free(b);

    zorv::FrameStatistics stats(true, "OpenGLRenderer");
    stats.getCpuTimeText(text);
    // The number is appended by the same String call, so the test does not depend on how a float
    // is printed.
    kly::container::String expected("CPU Time [ms]   ");
    expected.append(0.0f);
    EXPECT_STREQ(text.getUTF8(), expected.getUTF8());
    stats.getGpuTimeText(text);
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // check that ignores the number.
    EXPECT_EQ(std::string(text.getUTF8()).rfind("GPU Time  [ms]   ", 0), 0u);
    stats.getFrameTimeText(text);
    EXPECT_EQ(std::string(text.getUTF8()).rfind("Frame Time [ms]   ", 0), 0u);
}

// The lines are joined in array order with a newline after each one, including the last.
TEST(OverlayRenderer, JoinLines)
{
    kly::container::String lines[8];
    char const* texts[8] = {"b", "t", "total", "persistent", "cpu", "gpu", "frame", "version"};
    for (int i = 0; i < 8; ++i)
        lines[i].appendUTF8(texts[i]);
    kly::container::String text;
    unsigned length = 0;
    ASSERT_TRUE(zorv::OverlayRenderer::joinLines(lines, text, length));
    EXPECT_STREQ(text.getUTF8(), "b\nt\ntotal\npersistent\ncpu\ngpu\nframe\nversion\n");
    // The texts have 1 + 1 + 5 + 10 + 3 + 3 + 5 + 7 = 35 characters, and 8 newlines make 43.
    EXPECT_EQ(length, 43u);
}
