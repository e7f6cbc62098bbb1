// Frame allocator and command buffer sequences: allocations of 0 to 1 MB,
// frees and reallocations inside frames, commands with random statuses in
// the three queues, sorted and executed. Checks that entries stay inside
// the parent's blocks (guard bytes), that every command is destroyed once,
// that draws never run after a critical setup status and that nothing
// leaks.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <vector>

#include "ZorvTestAllocator.h"
#include "zorv/Command.h"

namespace {

// Takes the fuzz input apart from front to back, first byte highest: bytes 01 02 read with next(2)
// give 258. When the input runs out early, the value is built from the bytes that were left, and
// is 0 if there were none, so callers need no length check.
struct Reader
{
    uint8_t const* p;
    size_t n;
    uint32_t next(uint32_t bytes)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < bytes && n > 0; ++i, --n)
            v = v << 8 | *p++;
        return v;
    }
};

// Counters that all commands of one buffer share by reference, so the tally must outlive every one
// of them.
struct Tally
{
    unsigned executed = 0;
    unsigned destroyed = 0;
    bool drawAfterCritical = false;
    bool critical = false;
};

class FuzzCommand : public zorv::Command
{
public:
    FuzzCommand(Tally& t, uint32_t status, bool draw) : m_t(t), m_status(status), m_draw(draw) {}
    ~FuzzCommand() override { ++m_t.destroyed; }
    void execute(zorv::CommandStatus& status, void*, void*, void*, void*) override
    {
        ++m_t.executed;
        if (m_draw && m_t.critical)
            m_t.drawAfterCritical = true;
        status = m_status;
        // Bit 2 marks the critical statuses, here 2 and 3. A teardown command sets the flag as
        // well, so a draw that ran after such a teardown would also be reported.
        if ((m_status & 2u) != 0 && !m_draw)
            m_t.critical = true;
    }

private:
    Tally& m_t;
    uint32_t m_status;
    bool m_draw;
};

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    Reader r{data, size};
    zorvtest::GuardedAllocator parent;
    {
        zorv::LinearAllocator frame(parent);
        std::vector<std::pair<unsigned char*, uint32_t>> live;
        // Every pass takes at least the op byte, so the loop ends with the input.
        while (r.n > 0)
        {
            uint32_t op = r.next(1) % 6;
            if (op == 0)
            {
                frame.endFrame();
                // Ending the frame invalidates its entries, so their pointers must not reach free
                // or reallocate afterwards.
                live.clear();
                if (!frame.beginFrame())
                    break;
            }
            else if (op == 1)
            {
                if (frame.currentBlock() == nullptr && !frame.beginFrame())
                    break;
                // Sizes run from 0 to 1048575; the bytes 10 00 05 give 5.
                uint32_t s = r.next(3) % (1u << 20);
                unsigned char* p = static_cast<unsigned char*>(frame.allocate(s, "fuzz", 1));
                if (s == 0)
                    check(p == nullptr);
                if (p != nullptr)
                {
                    // Filling the full requested size makes an entry that is too short for it
                    // damage the parent's guard bytes, which the last check counts.
                    memset(p, 0x5A, s);
                    live.push_back({p, s});
                }
            }
            else if (op == 2 && !live.empty())
            {
                size_t i = r.next(2) % live.size();
                frame.free(live[i].first);
                live.erase(live.begin() + static_cast<long>(i));
            }
            else if (op == 3 && !live.empty())
            {
                size_t i = r.next(2) % live.size();
                uint32_t s = r.next(3) % (1u << 20);
                unsigned char* p = static_cast<unsigned char*>(frame.reallocate(live[i].first, s, "fuzz", 2));
                // Size 0 releases the entry and success replaces it, so both drop the old pointer.
                // A failed reallocation to a nonzero size leaves the old entry valid, and it stays
                // in the list.
                if (s == 0 || p != nullptr)
                    live.erase(live.begin() + static_cast<long>(i));
                if (p != nullptr)
                {
                    memset(p, 0x6B, s);
                    live.push_back({p, s});
                }
            }
            else if (op == 4)
            {
                // The limit of 0 to 3 stays in force over later operations until op 5 or the
                // cleanup resets it with -1.
                parent.failAfter(static_cast<long>(r.next(1) % 4));
            }
            else if (op == 5)
            {
                parent.failAfter(-1);
                // One command buffer over the frame allocator.
                if (frame.currentBlock() == nullptr && !frame.beginFrame())
                    break;
                zorv::CommandBuffer* buffer = nullptr;
                if (!zorv::CommandBuffer::create(frame, buffer))
                    continue;
                Tally tally;
                unsigned made = 0;
                uint32_t count = r.next(1);
                for (uint32_t c = 0; c < count && r.n > 0; ++c)
                {
                    uint32_t kind = r.next(1) % 3;
                    uint32_t status = r.next(1) % 4;
                    void* raw = frame.allocate(sizeof(FuzzCommand), "fuzz", 3);
                    if (raw == nullptr)
                        break;
                    // The object lives in frame memory, so nothing deletes it: its destructor has
                    // to be called explicitly, by the buffer once it is queued.
                    FuzzCommand* cmd = new (raw) FuzzCommand(tally, status, kind == 1);
                    // Only the chosen branch is evaluated, so a draw takes eight more input bytes
                    // for its key and the other kinds take none.
                    bool queued = kind == 0 ? buffer->appendSetup(cmd)
                                : kind == 1 ? buffer->appendDraw(zorv::CommandKey::fromValue(
                                                                     uint64_t(r.next(4)) << 32 | r.next(4)),
                                                                 cmd)
                                            : buffer->appendTeardown(cmd);
                    if (!queued)
                    {
                        // A refused command still belongs to this loop. Its destructor raises the
                        // tally, so that is taken back to keep destroyed comparable with made,
                        // which counts queued commands only.
                        cmd->~FuzzCommand();
                        --tally.destroyed;
                        frame.free(raw);
                    }
                    else
                    {
                        ++made;
                    }
                }
                zorv::CommandBuffer::sort(*buffer);
                for (uint32_t i = 1; i < buffer->draw.count; ++i)
                {
                    zorv::CommandRef const& a = buffer->draw.entries[i - 1];
                    zorv::CommandRef const& b = buffer->draw.entries[i];
                    // Draws must be in descending key order, high word first: (2, 0) comes before
                    // (1, 9). Equal keys may stand in either order.
                    check(a.high > b.high || (a.high == b.high && a.low >= b.low));
                }
                zorv::CommandStatus status = 0;
                zorv::CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, &frame);
                // Tested before the buffer is destroyed, so execute itself must have destroyed
                // every queued command, including draws it did not run.
                check(tally.destroyed == made);
                check(!tally.drawAfterCritical);
                zorv::CommandBuffer::destroy(frame, buffer);
            }
        }
        parent.failAfter(-1);
        frame.endFrame();
        // Hands the blocks back to the parent, whose live count must be 0 below.
        frame.releaseAll();
    }
    check(parent.liveBlocks() == 0);
    check(parent.guardErrors() == 0);
    return 0;
}
