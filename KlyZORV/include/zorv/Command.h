#ifndef ZORV_COMMAND_H
#define ZORV_COMMAND_H

#include <stdint.h>

#include "zorv/Allocator.h"

namespace zorv {

// Status word of a command; statuses of several commands are ORed.
typedef uint32_t CommandStatus;
enum CommandStatusBits
{
    kCommandDone = 0,
    kCommandFailed = 1,
    kCommandCritical = 2
};

// A render command. The memory of a command is returned separately to the
// allocator it came from; the destructor is called in place.
class Command
{
public:
    virtual ~Command() {}
    // Performs the command and writes its status. The four values are the
    // back-end's execution context; every command gets the same ones.
    virtual void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) = 0;
    // For a frame whose commands cannot run (its render context cannot be
    // made current): what of this command is kept for a later frame. kept
    // gets a copy made with `persistent` that owns everything it reads, or
    // null when nothing needs keeping (a draw, or work done here on
    // `frame`, the allocator of the frame's blocks). False when the copy
    // could not be made. The command itself is destroyed afterwards as
    // usual.
    virtual bool keep(Allocator& persistent, Allocator& frame, Command*& kept)
    {
        (void)persistent;
        (void)frame;
        kept = nullptr;
        return true;
    }
};

// Frees one block through the fourth execution context (an Allocator).
class FreeMemoryCommand : public Command
{
public:
    explicit FreeMemoryCommand(void* block) : m_block(block) {}
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override;
    // A frame that cannot run frees the block at once: what read it keeps
    // copies of its own.
    bool keep(Allocator& persistent, Allocator& frame, Command*& kept) override;

private:
    void* m_block;
};

// One draw-queue entry.
struct CommandRef
{
    uint32_t low;
    uint32_t high;
    Command* command;
};

// Key low word, key high word, command pointer: 12 bytes on 32-bit targets.
static_assert(sizeof(void*) != 4 || sizeof(CommandRef) == 12, "draw-queue entry layout");

// The 64-bit sort key.
struct CommandKey
{
    uint32_t low;
    uint32_t high;

    enum Class
    {
        kTranslucent = 0,
        kOpaque = 1,
        kLayerSetup = 2
    };

    // Layer in bits 56-63, class in 32-55; opaque classes order by first
    // then second, the others by second then first.
    static CommandKey compose(uint8_t layer, uint32_t extra, uint32_t keyClass, uint16_t first, uint16_t second);
    static CommandRef make(CommandKey key, Command* command);
    static CommandKey fromValue(uint64_t value);
    uint64_t value() const { return (static_cast<uint64_t>(high) << 32) | low; }
};

// Fixed keys of the renderer front's last draw commands, below every
// widget draw and run in this order: overlay background, overlay text,
// read-back (the back buffer is still defined), swap.
static constexpr uint64_t kOverlayBackgroundCommandKey = 3;
static constexpr uint64_t kOverlayTextCommandKey = 2;
static constexpr uint64_t kReadBackCommandKey = 1;
static constexpr uint64_t kSwapCommandKey = 0;

template <typename T>
struct CommandQueueOf
{
    uint32_t capacity;
    uint32_t count;
    T* entries;
};
typedef CommandQueueOf<Command*> CommandQueue;
typedef CommandQueueOf<CommandRef> DrawQueue;

// The commands of one frame: setup (insertion order), draw (sorted) and
// teardown (insertion order).
struct CommandBuffer
{
    static constexpr uint32_t kInitialEntries = 2048;
    static constexpr uint32_t kGrowthStep = 1024;

    Allocator* allocator;
    CommandQueue setup;
    DrawQueue draw;
    CommandQueue teardown;

    // False when out of memory; nothing stays allocated then.
    static bool create(Allocator& allocator, CommandBuffer*& buffer);
    // Frees the queues and the record; commands still queued are not
    // destroyed.
    static void destroy(Allocator& allocator, CommandBuffer* buffer);

    // False when the queue cannot grow (the command is not queued; the
    // caller traces and keeps the memory with the frame).
    bool appendSetup(Command* command);
    bool appendDraw(CommandRef const& ref);
    bool appendDraw(CommandKey key, Command* command) { return appendDraw(CommandKey::make(key, command)); }
    bool appendTeardown(Command* command);

    // Draw queue by key, greatest first; equal keys keep insertion order.
    static void sort(CommandBuffer& buffer);
    // Runs setup, draw (skipped after a critical status, commands still
    // destroyed and freed) and teardown; the ORed status.
    static void execute(CommandStatus& status, CommandBuffer& buffer, void* context1, void* context2, void* context3,
                        void* context4);
};

} // namespace zorv

#endif
