/*
 * Exercises CommandBuffer from recording to destruction, along with command keys, growing arrays
 * and the data store's init command. Recorder commands are built in the test allocator, appended
 * as setup, draw or teardown, sorted by key and executed; their shared log shows what ran, in
 * which order, and what was destroyed. Failure tests limit the allocations and then compare
 * counts, capacities and live blocks. Where a queue is filled with fake pointers, its count has to
 * go back to zero before destroy, because no command object lies behind them.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "KlyTestMemory.h"
#include "ZorvTestAllocator.h"
#include "zorv/Array.h"
#include "zorv/Command.h"
#include "zorv/DataStore.h"

using zorv::CommandBuffer;
using zorv::CommandKey;
using zorv::CommandStatus;

namespace {

// Records its name when executed and when destroyed.
class Recorder : public zorv::Command
{
public:
    Recorder(std::vector<std::string>& log, std::string name, CommandStatus status)
        : m_log(log), m_name(name), m_status(status)
    {
    }
    ~Recorder() override { m_log.push_back("~" + m_name); }
    void execute(CommandStatus& status, void* c2, void* c3, void* c1, void* c4) override
    {
        m_log.push_back(m_name);
        // The contexts are stored in the order of the parameters, c2, c3, c1, c4. The list is
        // static, so it outlives the destroyed Recorder and holds what the last executed command
        // received.
        contexts = {c2, c3, c1, c4};
        status = m_status;
    }
    static std::vector<void*> contexts;

private:
    // Held by reference and written by the destructor too, so the log has to outlive the command.
    std::vector<std::string>& m_log;
    std::string m_name;
    CommandStatus m_status;
};
std::vector<void*> Recorder::contexts;

// Builds the command by placement new in a block of the allocator, so ending it takes a destructor
// call and a separate free; the tests expect the buffer to have done both.
Recorder* make(zorv::Allocator& a, std::vector<std::string>& log, std::string name, CommandStatus status = 0)
{
    void* raw = a.allocate(sizeof(Recorder), "test", 1);
    return new (raw) Recorder(log, name, status);
}

std::vector<std::string> executed(std::vector<std::string> const& log)
{
    std::vector<std::string> r;
    for (auto const& s : log)
        if (s[0] != '~')
            r.push_back(s);
    return r;
}

// Counts the destructor entries of one name, so a double destruction shows up as 2 and a missed
// one as 0.
size_t destroyed(std::vector<std::string> const& log, std::string const& name)
{
    size_t n = 0;
    for (auto const& s : log)
        n += s == "~" + name;
    return n;
}

} // namespace

TEST(CommandKey, Compose)
{
    // The third argument goes into the high word and also decides how the last two are packed:
    // with 1 the low word is 18 * 65536 + 52 = 1179700, with 0 they swap to 52 * 65536 + 18 =
    // 3407890.
    CommandKey k = CommandKey::compose(3, 0, 1, 18, 52);
    EXPECT_EQ(k.high, 3u * (1u << 24) + 1u);
    EXPECT_EQ(k.low, 18u * 65536u + 52u);
    k = CommandKey::compose(3, 0, 0, 18, 52);
    EXPECT_EQ(k.high, 3u * (1u << 24));
    EXPECT_EQ(k.low, 52u * 65536u + 18u);
    k = CommandKey::compose(0, 0x80000000u, 2, 0, 0);
    EXPECT_EQ(k.value(), (uint64_t(2) << 32) | 0x80000000u);
}

TEST(CommandBuffer, SortOrderAndEqualKeysInInsertionOrder)
{
    zorvtest::GuardedAllocator alloc;
    CommandBuffer* buffer = nullptr;
    ASSERT_TRUE(CommandBuffer::create(alloc, buffer));
    std::vector<std::string> log;
    struct Row
    {
        uint8_t layer;
        uint32_t cls;
        uint32_t low;
        char const* name;
    };
    // Larger keys run first, and the high word counts before the low one: third has high word
    // 0x01000002, first 0x01000001, second 0x01000000 and fourth 0x00000001. So second's low word
    // of 7 does not lift it above first with its 5.
    Row rows[] = {{1, 1, 5, "first"}, {1, 0, 7, "second"}, {1, 2, 0, "third"}, {0, 1, 9, "fourth"}};
    for (auto const& r : rows)
    {
        CommandKey key = {r.low, (uint32_t(r.layer) << 24) | r.cls};
        ASSERT_TRUE(buffer->appendDraw(key, make(alloc, log, r.name)));
    }
    // Read-back and swap go last, read-back first.
    ASSERT_TRUE(buffer->appendDraw(CommandKey::fromValue(zorv::kReadBackCommandKey), make(alloc, log, "readback")));
    ASSERT_TRUE(buffer->appendDraw(CommandKey::fromValue(zorv::kSwapCommandKey), make(alloc, log, "swap")));
    // 40 draws with one key: they run in the order they were recorded, also
    // across the merge runs.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(buffer->appendDraw(CommandKey::compose(0, 0, 0, 3, 4), make(alloc, log, "eq" + std::to_string(i))));
    CommandBuffer::sort(*buffer);
    CommandStatus status = 99;
    int c1, c2, c3, c4;
    CommandBuffer::execute(status, *buffer, &c1, &c2, &c3, &c4);
    EXPECT_EQ(status, 0u);
    std::vector<std::string> want = {"third", "first", "second", "fourth"};
    for (int i = 0; i < 40; ++i)
        want.push_back("eq" + std::to_string(i));
    want.push_back("readback");
    want.push_back("swap");
    EXPECT_EQ(executed(log), want);
    EXPECT_EQ(Recorder::contexts, (std::vector<void*>{&c2, &c3, &c1, &c4}));
    CommandBuffer::destroy(alloc, buffer);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    EXPECT_EQ(alloc.guardErrors(), 0u);
}

TEST(CommandBuffer, CriticalSetupSuppressesDrawsButRunsTeardown)
{
    zorvtest::GuardedAllocator alloc;
    CommandBuffer* buffer = nullptr;
    ASSERT_TRUE(CommandBuffer::create(alloc, buffer));
    std::vector<std::string> log;
    // A merely failed setup command does not stop the next one; the critical status after it is
    // what blocks the draws.
    ASSERT_TRUE(buffer->appendSetup(make(alloc, log, "setupFail", zorv::kCommandFailed)));
    ASSERT_TRUE(buffer->appendSetup(make(alloc, log, "setupCritical", zorv::kCommandCritical)));
    ASSERT_TRUE(buffer->appendDraw(CommandKey::compose(0, 0, 1, 1, 1), make(alloc, log, "draw1")));
    ASSERT_TRUE(buffer->appendDraw(CommandKey::compose(0, 0, 0, 1, 1), make(alloc, log, "draw2")));
    ASSERT_TRUE(buffer->appendTeardown(make(alloc, log, "teardown")));
    CommandBuffer::sort(*buffer);
    CommandStatus status = 0;
    CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, nullptr);
    // The two setup statuses are merged into 3, and the teardown command's 0 does not clear them.
    EXPECT_EQ(status, 3u);
    EXPECT_NE(status & 2u, 0u);
    EXPECT_EQ(executed(log), (std::vector<std::string>{"setupFail", "setupCritical", "teardown"}));
    // Draws that were skipped are still destroyed, once each, so their blocks do not leak.
    for (char const* n : {"setupFail", "setupCritical", "draw1", "draw2", "teardown"})
        EXPECT_EQ(destroyed(log, n), 1u) << n;
    // A second execution finds nothing left to run or destroy.
    CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(destroyed(log, "draw1"), 1u);
    CommandBuffer::destroy(alloc, buffer);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST(CommandBuffer, FreeMemoryCommandFreesThroughTheFourthContext)
{
    zorvtest::GuardedAllocator alloc;
    zorvtest::GuardedAllocator other;
    CommandBuffer* buffer = nullptr;
    ASSERT_TRUE(CommandBuffer::create(alloc, buffer));
    // The block comes from `other` and the command from `alloc`, so the two counts tell whether
    // the command used the fourth context or the buffer's own allocator.
    void* block = other.allocate(64, "t", 1);
    void* raw = alloc.allocate(sizeof(zorv::FreeMemoryCommand), "t", 1);
    ASSERT_TRUE(buffer->appendTeardown(new (raw) zorv::FreeMemoryCommand(block)));
    CommandStatus status = 7;
    CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, &other);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(other.liveBlocks(), 0u);
    CommandBuffer::destroy(alloc, buffer);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST(CommandBuffer, CreateFailuresLeaveNothing)
{
    // Record, setup, draw, teardown: fail each in turn.
    for (long allowed = 0; allowed < 4; ++allowed)
    {
        // Opened before the heap allocator and read after it has gone, so that anything the
        // allocator itself leaves behind counts as well.
        klytest::MemoryBalance balance;
        {
            zorv::HeapAllocator heap;
            CommandBuffer* buffer = nullptr;
            {
                klytest::FailAfter fail(allowed);
                EXPECT_FALSE(CommandBuffer::create(heap, buffer)) << allowed;
            }
            EXPECT_EQ(heap.usedBytes(), 0u) << allowed;
        }
        EXPECT_EQ(balance.leaked(), 0) << allowed;
    }
    zorvtest::GuardedAllocator alloc;
    CommandBuffer* buffer = nullptr;
    ASSERT_TRUE(CommandBuffer::create(alloc, buffer));
    EXPECT_EQ(buffer->setup.capacity, 2048u);
    EXPECT_EQ(buffer->draw.capacity, 2048u);
    EXPECT_EQ(buffer->teardown.capacity, 2048u);
    // The sites name the allocating calls: one block for the buffer record, then one for each of
    // the three queues. If those calls move within their sources, these strings have to follow.
    EXPECT_EQ(alloc.sites(), (std::vector<std::string>{"CommandBuffer.cpp:30", "CommandQueue.cpp:52",
                                                       "CommandQueue.cpp:52", "CommandQueue.cpp:52"}));
    CommandBuffer::destroy(alloc, buffer);
}

TEST(CommandBuffer, FailedAppendAnswersFalse)
{
    zorvtest::GuardedAllocator alloc;
    CommandBuffer* buffer = nullptr;
    ASSERT_TRUE(CommandBuffer::create(alloc, buffer));
    std::vector<std::string> log;
    int dummy;
    // Fills the setup queue to its first capacity, so that the next append has to grow it. The
    // fake pointers are not followed, as nothing here is executed.
    for (uint32_t i = 0; i < 2048; ++i)
        ASSERT_TRUE(buffer->appendSetup(reinterpret_cast<zorv::Command*>(&dummy)));
    alloc.failAfter(0);
    EXPECT_FALSE(buffer->appendSetup(reinterpret_cast<zorv::Command*>(&dummy)));
    EXPECT_EQ(buffer->setup.count, 2048u);
    EXPECT_EQ(buffer->setup.capacity, 2048u);
    alloc.failAfter(-1);
    EXPECT_TRUE(buffer->appendSetup(reinterpret_cast<zorv::Command*>(&dummy)));
    EXPECT_EQ(buffer->setup.capacity, 3072u);
    buffer->setup.count = 0;
    CommandBuffer::destroy(alloc, buffer);
}

TEST(Array, ReserveAndInitRows)
{
    struct Row
    {
        uint32_t capacity;
        uint32_t required;
        uint32_t step;
        uint32_t result;
    };
    // Capacity grows in whole steps until the request fits: from 2048, a request for 5000 takes
    // three steps of 1024 and ends at 5120. An exact fit, 2048 of 2048, grows nothing, and a
    // capacity of 0 starts from a null array.
    Row rows[] = {{2048, 2049, 1024, 3072}, {2048, 5000, 1024, 5120}, {2048, 2048, 1024, 2048},
                  {0, 1, 16, 16},           {16, 17, 16, 32}};
    for (auto const& r : rows)
    {
        zorvtest::GuardedAllocator alloc;
        uint32_t* entries = nullptr;
        uint32_t capacity = 0;
        if (r.capacity != 0)
        {
            ASSERT_TRUE(zorv::Array::init(alloc, entries, r.capacity, capacity));
        }
        EXPECT_TRUE(zorv::Array::reserve(alloc, entries, r.required, capacity, r.step));
        EXPECT_EQ(capacity, r.result) << r.required;
        EXPECT_EQ(alloc.sizeOf(entries), r.result * 4u);
        alloc.free(entries);
    }
    zorvtest::GuardedAllocator alloc;
    // The junk values show that init with no entries still writes both outputs.
    uint32_t* entries = reinterpret_cast<uint32_t*>(1);
    uint32_t capacity = 7;
    EXPECT_TRUE(zorv::Array::init(alloc, entries, 0, capacity));
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(capacity, 0u);
    // A failed reservation keeps pointer, capacity and contents.
    ASSERT_TRUE(zorv::Array::init(alloc, entries, 4, capacity));
    entries[3] = 42;
    // Keeps the block reachable: the init that fails below is handed the same `entries` variable,
    // so the block is freed through this copy.
    uint32_t* before = entries;
    alloc.failAfter(0);
    EXPECT_FALSE(zorv::Array::reserve(alloc, entries, 5, capacity, 4));
    EXPECT_EQ(entries, before);
    EXPECT_EQ(capacity, 4u);
    EXPECT_EQ(entries[3], 42u);
    EXPECT_FALSE(zorv::Array::init(alloc, entries, 4, capacity));
    EXPECT_EQ(capacity, 0u);
    alloc.failAfter(-1);
    alloc.free(before);
    // Byte sizes beyond 32 bits are refused.
    EXPECT_FALSE(zorv::Array::init(alloc, entries, 0x40000000u, capacity));
}

namespace {

struct Store : zorv::DataStore
{
};

// Answers with a preset result and notes which store it was given, so a test can steer the outcome
// and check the target.
struct InitContext : zorv::DataStoreInitContext
{
    bool result = true;
    zorv::DataStore* seen = nullptr;
    bool initializeDataStore(zorv::DataStore& store) override
    {
        seen = &store;
        return result;
    }
};

} // namespace

TEST(DataStore, InitCommandStatuses)
{
    for (bool ok : {true, false})
    {
        zorvtest::GuardedAllocator alloc;
        CommandBuffer* buffer = nullptr;
        ASSERT_TRUE(CommandBuffer::create(alloc, buffer));
        Store store;
        ASSERT_TRUE(zorv::DataStore::recordInitCommand(store, *buffer));
        EXPECT_EQ(alloc.sites().back(), "DataStore.cpp:26");
        InitContext context;
        context.result = ok;
        CommandStatus status = 0;
        // The data store's command reads the first execution context.
        CommandBuffer::execute(status, *buffer, &context, nullptr, nullptr, nullptr);
        EXPECT_EQ(context.seen, &store);
        // A false answer from the context becomes status 2, the same bit that is checked after a
        // critical setup command.
        EXPECT_EQ(status, ok ? 0u : 2u);
        CommandBuffer::destroy(alloc, buffer);
        EXPECT_EQ(alloc.liveBlocks(), 0u);
    }
}

TEST(DataStore, InitCommandThatCannotBeQueuedLeavesNothing)
{
    zorvtest::GuardedAllocator alloc;
    CommandBuffer* buffer = nullptr;
    ASSERT_TRUE(CommandBuffer::create(alloc, buffer));
    Store store;
    alloc.failAfter(0);
    EXPECT_FALSE(zorv::DataStore::recordInitCommand(store, *buffer));
    alloc.failAfter(-1);
    int dummy;
    // Fakes a full queue, so that recording needs two allocations: the command and then the
    // growth.
    buffer->setup.count = 2048;
    for (uint32_t i = 0; i < 2048; ++i)
        buffer->setup.entries[i] = reinterpret_cast<zorv::Command*>(&dummy);
    size_t live = alloc.liveBlocks();
    alloc.failAfter(1); // the command, not the queue's growth
    EXPECT_FALSE(zorv::DataStore::recordInitCommand(store, *buffer));
    // An unchanged count means that the command made before the failed growth was freed again.
    EXPECT_EQ(alloc.liveBlocks(), live);
    alloc.failAfter(-1);
    buffer->setup.count = 0;
    CommandBuffer::destroy(alloc, buffer);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}
