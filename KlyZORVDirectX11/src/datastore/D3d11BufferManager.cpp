/*
 * Creates, updates and destroys vertex, index and constant buffers, either at once on a render
 * context or later through commands. The deferred calls run no Direct3D themselves: they pack the
 * record and its arguments into a BufferCommand, append it to the command buffer, and its
 * execution calls the same GPU functions that the immediate forms build on. A record therefore
 * exists before its GPU buffer does, and a null buffer pointer marks that state. Records come from
 * the manager's allocator and commands from the command buffer's, so each must be freed through
 * its own.
 */
#include "datastore/D3d11BufferManager.h"

#include <string.h>

#include <new>

#include "D3d11Trace.h"
#include "rendercontext/RenderContext.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/BufferManager";

// One buffer command: creation, update or destruction of a record.
class BufferCommand : public Command
{
public:
    // Selects the GPU call made by execute; data and size mean nothing to a destroy, which is
    // queued with null and 0.
    enum Kind
    {
        kCreate,
        kUpdate,
        kDestroy
    };
    BufferCommand(Kind kind, BufferManager& manager, Buffer* buffer, void const* data, uint32_t size)
        : m_kind(kind), m_manager(manager), m_buffer(buffer), m_data(data), m_size(size)
    {
    }
    // Runs the stored operation on the render context taken from the third argument. A missing
    // context counts as a failure, just like a failed GPU call, and both end in kCommandCritical.
    void execute(CommandStatus& status, void* context2, void* context3, void* context1, void* context4) override
    {
        (void)context2;
        (void)context1;
        (void)context4;
        RenderContext* context = commandRenderContext(context3);
        bool ok = false;
        if (context != nullptr)
        {
            switch (m_kind)
            {
            case kCreate: ok = BufferManager::createGpuBuffer(*m_buffer, m_data, *context); break;
            case kUpdate: ok = BufferManager::updateGpuBuffer(*m_buffer, m_data, m_size, *context); break;
            // This frees the record, so m_buffer dangles afterwards and nothing after the switch
            // may read it.
            case kDestroy: ok = m_manager.destroyAtOnce(m_buffer, *context); break;
            }
        }
        status = ok ? kCommandDone : kCommandCritical;
    }

private:
    Kind m_kind;
    BufferManager& m_manager;
    Buffer* m_buffer;
    // Borrowed pointer: the bytes are read when the command executes, not when it is recorded.
    void const* m_data;
    uint32_t m_size;
};

// Builds the command in memory from the command buffer's allocator, or returns null when that is
// exhausted. It is not yet queued; the caller must append it or hand it to dropCommand.
BufferCommand* makeCommand(CommandBuffer& commands, BufferCommand::Kind kind, BufferManager& manager, Buffer* buffer,
                           void const* data, uint32_t size)
{
    void* raw = commands.allocator->allocate(sizeof(BufferCommand), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    return new (raw) BufferCommand(kind, manager, buffer, data, size);
}

// Undoes makeCommand for a command that could not be appended. Placement new needs the explicit
// destructor call before the memory goes back to the same allocator.
void dropCommand(CommandBuffer& commands, BufferCommand* command)
{
    command->~BufferCommand();
    commands.allocator->free(command);
}

// Makes an unlinked record that has the descriptor's type, usage and size but no GPU buffer. The
// size matters later, since updates compare against it to decide whether the data fits.
Buffer* newRecord(Allocator& allocator, BufferDescriptor const& descriptor)
{
    void* raw = allocator.allocate(sizeof(Buffer), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, sizeof(Buffer));
    Buffer* b = new (raw) Buffer();
    b->previous = nullptr;
    b->next = nullptr;
    b->type = descriptor.type;
    b->usage = descriptor.usage;
    b->size = descriptor.size;
    b->buffer = nullptr;
    return b;
}

} // namespace

// On an unknown type the output is left untouched, so callers must check the result before using
// the flags.
bool bufferBindFlags(uint32_t type, uint32_t& bindFlags)
{
    switch (type)
    {
    case kVertexBuffer: bindFlags = D3D11_BIND_VERTEX_BUFFER; return true;
    case kIndexBuffer: bindFlags = D3D11_BIND_INDEX_BUFFER; return true;
    case kConstantBuffer: bindFlags = D3D11_BIND_CONSTANT_BUFFER; return true;
    default: return false;
    }
}

// Only dynamic buffers get CPU write access; the other two usages ask for none. An unknown usage
// leaves both outputs unchanged.
bool bufferUsage(uint32_t usage, D3D11_USAGE& d3dUsage, uint32_t& cpuAccess)
{
    switch (usage)
    {
    case kBufferUsageDefault: d3dUsage = D3D11_USAGE_DEFAULT; cpuAccess = 0; return true;
    case kBufferUsageImmutable: d3dUsage = D3D11_USAGE_IMMUTABLE; cpuAccess = 0; return true;
    case kBufferUsageDynamic: d3dUsage = D3D11_USAGE_DYNAMIC; cpuAccess = D3D11_CPU_ACCESS_WRITE; return true;
    default: return false;
    }
}

// Translates type and usage first, so a record with an unsupported value fails before the render
// context is asked for anything.
bool BufferManager::createGpuBuffer(Buffer& buffer, void const* data, RenderContext& context)
{
    uint32_t bindFlags = 0;
    D3D11_USAGE usage = D3D11_USAGE_DEFAULT;
    uint32_t cpuAccess = 0;
    if (!bufferBindFlags(buffer.type, bindFlags) || !bufferUsage(buffer.usage, usage, cpuAccess))
        return false;
    HRESULT const result = context.createBuffer(data, buffer.size, bindFlags, cpuAccess, usage, &buffer.buffer);
    if (FAILED(result))
    {
        // Keeps null as the sign of a missing GPU buffer, which makes a later update of this
        // record fail cleanly instead of using a stale pointer.
        buffer.buffer = nullptr;
        return false;
    }
    return true;
}

// Writes in place when the data fits, otherwise replaces the GPU buffer. With a record of 256
// bytes, an update of 100 keeps the buffer and the size 256; one of 400 makes a new buffer and
// sets the size to 400, after which 300 fits in place. The size never shrinks.
bool BufferManager::updateGpuBuffer(Buffer& buffer, void const* data, uint32_t size, RenderContext& context)
{
    if (buffer.buffer == nullptr)
        return false;
    // The record's size is the GPU buffer's (set when it was made or grown):
    // an update that fits needs no query of the buffer.
    if (buffer.size >= size)
        return SUCCEEDED(context.updateBuffer(data, size, buffer.buffer));
    D3D11_BUFFER_DESC desc;
    buffer.buffer->GetDesc(&desc);
    // The data no longer fits: a new buffer of the same kind holds it.
    ID3D11Buffer* larger = nullptr;
    if (FAILED(context.createBuffer(data, size, desc.BindFlags, desc.CPUAccessFlags, desc.Usage, &larger)) ||
        larger == nullptr)
        return false;
    // The old buffer is released only once its replacement exists, so a failed creation leaves the
    // record's buffer and size as they were. Pointers obtained from d3dBuffer before this point no
    // longer match the record.
    context.releaseObject(buffer.buffer);
    buffer.buffer = larger;
    buffer.size = size;
    return true;
}

// Returns a record whose GPU buffer already exists, or null; when the GPU creation fails the new
// record is freed, so the caller has nothing to clean up.
Buffer* BufferManager::createAtOnce(BufferDescriptor const& descriptor, void const* data, RenderContext& context)
{
    Buffer* b = newRecord(allocator(), descriptor);
    if (b == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[d3d11::BufferManager::create] Could not create the buffer handle.\n");
        return nullptr;
    }
    if (!createGpuBuffer(*b, data, context))
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[d3d11::BufferManager::create] Could not create the GPU buffer resource.\n");
        freeHandle(b);
        return nullptr;
    }
    return b;
}

// The record is returned before the GPU buffer is made, so d3dBuffer gives null for it until the
// command has executed. A failure at execution shows up in the command's status, not here, and the
// record stays allocated.
BufferRecord* BufferManager::createBuffer(BufferDescriptor const& descriptor, void const* data, void* argument)
{
    CommandBuffer* commands = static_cast<CommandBuffer*>(argument);
    Buffer* b = newRecord(allocator(), descriptor);
    if (b == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[d3d11::BufferManager::create] Failed to create a buffer resource handle.\n");
        return nullptr;
    }
    BufferCommand* command =
        commands != nullptr ? makeCommand(*commands, BufferCommand::kCreate, *this, b, data, descriptor.size) : nullptr;
    // A null command buffer leaves command null, and the short circuit then keeps commands from
    // being dereferenced.
    if (command == nullptr || !commands->appendSetup(command))
    {
        if (command != nullptr)
            dropCommand(*commands, command);
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[d3d11::BufferManager::create] Could not create the create command.\n");
        // No command refers to the record at this point, so it can be freed directly.
        freeHandle(b);
        return nullptr;
    }
    return b;
}

// True means only that the update was queued. The data pointer is kept as it is, so the bytes must
// stay valid and unchanged until execution, and the record's size does not change before then.
bool BufferManager::updateBuffer(BufferRecord* record, void const* data, uint32_t size, void* context)
{
    CommandBuffer* commands = static_cast<CommandBuffer*>(context);
    if (record == nullptr || commands == nullptr)
        return false;
    BufferCommand* command =
        makeCommand(*commands, BufferCommand::kUpdate, *this, static_cast<Buffer*>(record), data, size);
    if (command == nullptr || !commands->appendSetup(command))
    {
        if (command != nullptr)
            dropCommand(*commands, command);
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[d3d11::BufferManager::update] Could not create the update command.\n");
        return false;
    }
    return true;
}

// Frees the record alone and does not release its GPU buffer; destroyAtOnce does that beforehand.
void BufferManager::freeHandle(BufferRecord* record)
{
    if (record == nullptr)
        return;
    Buffer* b = static_cast<Buffer*>(record);
    b->~Buffer();
    allocator().free(b);
}

bool BufferManager::destroyAtOnce(BufferRecord* record, RenderContext& context)
{
    if (record == nullptr)
        return true;
    // The GPU buffer has to be released first, because its pointer is lost with the record.
    context.releaseObject(static_cast<Buffer*>(record)->buffer);
    freeHandle(record);
    return true;
}

// A null record is accepted as nothing to do. Once the command is queued, the record stays
// allocated until it executes, and the caller must not queue a second destroy for it.
bool BufferManager::destroyBuffer(BufferRecord* record, void* context)
{
    CommandBuffer* commands = static_cast<CommandBuffer*>(context);
    if (record == nullptr)
        return true;
    BufferCommand* command =
        commands != nullptr ? makeCommand(*commands, BufferCommand::kDestroy, *this, static_cast<Buffer*>(record),
                                          nullptr, 0)
                            : nullptr;
    if (command == nullptr || !commands->appendTeardown(command))
    {
        if (command != nullptr)
            dropCommand(*commands, command);
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[d3d11::BufferManager::destroy] Could not allocate the destroy command\n");
    }
    return true;
}

} // namespace d3d11
} // namespace zorv
