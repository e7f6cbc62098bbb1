/*
 * Holds commands in three queues and runs them in a fixed order: setup, draw, teardown. Setup and
 * teardown commands run as they were appended, while draw commands carry a 64-bit key and run in
 * stored order, so sort has to come before execute if the keys are to matter. The buffer's
 * allocator supplies the queues and takes back each command once it has been run or skipped, so
 * commands must be allocated from it.
 */
#include "zorv/Command.h"

#include <string.h>

#include "zorv/Array.h"

namespace zorv {

namespace {

char const kBufferTag[] = "CommandBuffer.cpp";
char const kQueueTag[] = "CommandQueue.cpp";

template <typename T>
bool initQueue(Allocator& allocator, CommandQueueOf<T>& queue)
{
    uint32_t const bytes = CommandBuffer::kInitialEntries * sizeof(T);
    queue.entries = static_cast<T*>(allocator.allocate(bytes, kQueueTag, 52));
    if (queue.entries == nullptr)
        return false;
    memset(static_cast<void*>(queue.entries), 0, bytes);
    queue.capacity = CommandBuffer::kInitialEntries;
    queue.count = 0;
    return true;
}

template <typename T>
bool appendTo(Allocator& allocator, CommandQueueOf<T>& queue, T const& entry)
{
    return Array::append(allocator, queue.entries, queue.count, queue.capacity, entry, CommandBuffer::kGrowthStep);
}

// Commands are built by placement new, so the destructor is called by hand before the memory goes
// back.
void destroyAndFree(Allocator& allocator, Command* command)
{
    command->~Command();
    allocator.free(command);
}

// True when a runs before b: the greater key first.
inline uint64_t keyOf(CommandRef const& r)
{
    return (static_cast<uint64_t>(r.high) << 32) | r.low;
}

inline bool before(CommandRef const& a, CommandRef const& b)
{
    return keyOf(a) > keyOf(b);
}

// Stable: among equal keys the one queued first runs first.
void insertionSort(CommandRef* entries, uint32_t count)
{
    for (uint32_t i = 1; i < count; ++i)
    {
        CommandRef value = entries[i];
        uint32_t j = i;
        while (j > 0 && before(value, entries[j - 1]))
        {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = value;
    }
}

void mergeSort(CommandRef* entries, CommandRef* scratch, uint32_t count)
{
    // Runs of 16 by insertion, then bottom-up merges.
    uint32_t const run = 16;
    for (uint32_t i = 0; i < count; i += run)
        insertionSort(entries + i, count - i < run ? count - i : run);
    CommandRef* from = entries;
    CommandRef* to = scratch;
    // Each pass doubles the width of the sorted runs and swaps the two arrays. For 40 entries the
    // runs of 16, 16 and 8 become 32 and 8, then 40.
    for (uint32_t width = run; width < count; width *= 2)
    {
        for (uint32_t left = 0; left < count; left += 2 * width)
        {
            // Both bounds are clipped to count; a run without a partner is still copied, as the
            // next pass reads only the target array.
            uint32_t mid = left + width < count ? left + width : count;
            uint32_t right = left + 2 * width < count ? left + 2 * width : count;
            uint32_t i = left, j = mid, k = left;
            // The right entry is taken only when its key is strictly greater, which keeps equal
            // keys in queued order.
            while (i < mid && j < right)
                to[k++] = before(from[j], from[i]) ? from[j++] : from[i++];
            while (i < mid)
                to[k++] = from[i++];
            while (j < right)
                to[k++] = from[j++];
        }
        CommandRef* t = from;
        from = to;
        to = t;
        if (width > UINT32_MAX / 2)
            break;
    }
    // After an odd number of passes the result lies in scratch, as with 20 entries and their
    // single pass.
    if (from != entries)
        memcpy(static_cast<void*>(entries), from, count * sizeof(CommandRef));
}

void runQueue(CommandStatus& status, Allocator& allocator, CommandQueue& queue, void* c1, void* c2, void* c3, void* c4)
{
    for (uint32_t i = 0; i < queue.count; ++i)
    {
        Command* command = queue.entries[i];
        if (command == nullptr)
            continue;
        // Each command gets a fresh status, so it neither sees nor overwrites what earlier ones
        // reported.
        CommandStatus s = kCommandDone;
        // Commands receive the contexts in the order 2, 3, 1, 4; the draw loop in execute has to
        // use the same order.
        command->execute(s, c2, c3, c1, c4);
        status |= s;
        // The entry is cleared so that a second execution cannot destroy
        // the command again.
        queue.entries[i] = nullptr;
        destroyAndFree(allocator, command);
    }
}

} // namespace

void FreeMemoryCommand::execute(CommandStatus& status, void*, void*, void*, void* context4)
{
    if (context4 != nullptr)
        static_cast<Allocator*>(context4)->free(m_block);
    m_block = nullptr;
    status = kCommandDone;
}

// Nothing needs to outlive the frame here: the block is freed at once, and a null kept together
// with true means success.
bool FreeMemoryCommand::keep(Allocator&, Allocator& frame, Command*& kept)
{
    frame.free(m_block);
    m_block = nullptr;
    kept = nullptr;
    return true;
}

CommandKey CommandKey::compose(uint8_t layer, uint32_t extra, uint32_t keyClass, uint16_t first, uint16_t second)
{
    CommandKey key;
    key.high = (static_cast<uint32_t>(layer) << 24) | keyClass;
    // The lowest bit of keyClass decides which 16-bit value ranks higher. For first 2, second 3
    // and extra 0, an odd class gives low = 0x00020003 and an even one 0x00030002. The parts are
    // joined by OR, so bits of extra that overlap them merge.
    if ((keyClass & 1u) != 0)
        key.low = extra | (static_cast<uint32_t>(first) << 16) | second;
    else
        key.low = extra | (static_cast<uint32_t>(second) << 16) | first;
    return key;
}

CommandRef CommandKey::make(CommandKey key, Command* command)
{
    CommandRef ref;
    ref.low = key.low;
    ref.high = key.high;
    ref.command = command;
    return ref;
}

CommandKey CommandKey::fromValue(uint64_t value)
{
    CommandKey key;
    key.low = static_cast<uint32_t>(value);
    key.high = static_cast<uint32_t>(value >> 32);
    return key;
}

bool CommandBuffer::create(Allocator& allocator, CommandBuffer*& buffer)
{
    buffer = nullptr;
    void* raw = allocator.allocate(sizeof(CommandBuffer), kBufferTag, 30);
    if (raw == nullptr)
        return false;
    CommandBuffer* b = static_cast<CommandBuffer*>(raw);
    // Zeroed so that, if a queue cannot be allocated, the cleanup below passes null for the queues
    // not yet reached, which the allocators' free ignores.
    memset(static_cast<void*>(b), 0, sizeof *b);
    b->allocator = &allocator;
    if (!initQueue(allocator, b->setup) || !initQueue(allocator, b->draw) || !initQueue(allocator, b->teardown))
    {
        allocator.free(b->teardown.entries);
        allocator.free(b->draw.entries);
        allocator.free(b->setup.entries);
        allocator.free(b);
        return false;
    }
    buffer = b;
    return true;
}

void CommandBuffer::destroy(Allocator& allocator, CommandBuffer* buffer)
{
    if (buffer == nullptr)
        return;
    allocator.free(buffer->teardown.entries);
    allocator.free(buffer->draw.entries);
    allocator.free(buffer->setup.entries);
    allocator.free(buffer);
}

// On false the command was not queued and still belongs to the caller.
bool CommandBuffer::appendSetup(Command* command)
{
    return appendTo(*allocator, setup, command);
}

bool CommandBuffer::appendDraw(CommandRef const& ref)
{
    return appendTo(*allocator, draw, ref);
}

bool CommandBuffer::appendTeardown(Command* command)
{
    return appendTo(*allocator, teardown, command);
}

void CommandBuffer::sort(CommandBuffer& buffer)
{
    uint32_t count = buffer.draw.count;
    if (count < 2)
        return;
    if (count <= 16)
    {
        insertionSort(buffer.draw.entries, count);
        return;
    }
    uint64_t bytes = static_cast<uint64_t>(count) * sizeof(CommandRef);
    CommandRef* scratch = bytes <= UINT32_MAX ? static_cast<CommandRef*>(buffer.allocator->allocate(
                                                    static_cast<uint32_t>(bytes), kBufferTag, 0))
                                              : nullptr;
    if (scratch == nullptr)
    {
        // Without scratch memory the order is still right, only slower.
        insertionSort(buffer.draw.entries, count);
        return;
    }
    mergeSort(buffer.draw.entries, scratch, count);
    buffer.allocator->free(scratch);
}

void CommandBuffer::execute(CommandStatus& status, CommandBuffer& buffer, void* context1, void* context2,
                            void* context3, void* context4)
{
    status = kCommandDone;
    Allocator& allocator = *buffer.allocator;
    runQueue(status, allocator, buffer.setup, context1, context2, context3, context4);
    for (uint32_t i = 0; i < buffer.draw.count; ++i)
    {
        Command* command = buffer.draw.entries[i].command;
        if (command == nullptr)
            continue;
        // After a critical status, from setup or an earlier draw command, the remaining draw
        // commands are destroyed without being run. Teardown still runs in full.
        if ((status & kCommandCritical) == 0)
        {
            CommandStatus s = kCommandDone;
            command->execute(s, context2, context3, context1, context4);
            status |= s;
        }
        buffer.draw.entries[i].command = nullptr;
        destroyAndFree(allocator, command);
    }
    runQueue(status, allocator, buffer.teardown, context1, context2, context3, context4);
}

} // namespace zorv
