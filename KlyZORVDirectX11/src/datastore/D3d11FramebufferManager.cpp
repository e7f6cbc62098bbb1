/*
 * Creates and destroys framebuffer records on the CPU side and leaves the Direct3D work to queued
 * commands. A record is allocated and filled in at once, but its views appear when its command
 * runs, so a new framebuffer is not ready for drawing on return. Commands keep the bare record
 * pointer, so a record has to outlive whatever was queued for it. Records come from the manager's
 * allocator, commands from the command buffer's. init has to succeed before the default
 * framebuffer exists, and shutdown takes it away again.
 */
#include "datastore/D3d11FramebufferManager.h"

#include <string.h>

#include <new>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "datastore/D3d11BufferManager.h"
#include "rendercontext/RenderContext.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/FramebufferManager";

Framebuffer* newFramebuffer(Allocator& allocator)
{
    void* raw = allocator.allocate(sizeof(Framebuffer), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    memset(raw, 0, sizeof(Framebuffer));
    return new (raw) Framebuffer();
}

// Placement new built the object, so the destructor is called by hand before the block goes back.
// The allocator has to be the one given to newFramebuffer, and the pointer must not be null.
void freeFramebuffer(Allocator& allocator, Framebuffer* framebuffer)
{
    framebuffer->~Framebuffer();
    allocator.free(framebuffer);
}

// Stores the render context's default views into the default framebuffer.
class DefaultViewsCommand : public Command
{
public:
    explicit DefaultViewsCommand(Framebuffer* framebuffer) : m_framebuffer(framebuffer) {}
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        RenderContext* context = commandRenderContext(context3);
        // Without a render context the views stay as they were and the command still reports done.
        if (context != nullptr)
        {
            m_framebuffer->renderTargetView = context->getDefaultRenderTargetView();
            m_framebuffer->depthStencilView = context->getDefaultDepthStencilView();
        }
        status = kCommandDone;
    }

private:
    Framebuffer* m_framebuffer;
};

bool queue(CommandBuffer& buffer, Command* command, bool firstGroup)
{
    return queueCommand(buffer, firstGroup ? CommandGroup::kFirst : CommandGroup::kLast, command);
}

} // namespace

FramebufferManager::~FramebufferManager()
{
    if (m_default != nullptr)
        freeFramebuffer(m_allocator, m_default);
}

bool FramebufferManager::init(CommandBuffer& commands)
{
    // The base class part comes first; if it fails, nothing has been allocated here yet.
    if (!zorv::FramebufferManager::init())
        return false;
    m_default = newFramebuffer(m_allocator);
    if (m_default == nullptr)
        return false;
    void* raw = commands.allocator->allocate(sizeof(DefaultViewsCommand), kTag, __LINE__);
    Command* command = raw != nullptr ? new (raw) DefaultViewsCommand(m_default) : nullptr;
    if (!queue(commands, command, true))
    {
        // No command holds the pointer at this point, so the framebuffer can be freed at once.
        // Clearing m_default keeps the destructor and shutdown from freeing it a second time.
        freeFramebuffer(m_allocator, m_default);
        m_default = nullptr;
        return false;
    }
    return true;
}

void FramebufferManager::shutdown()
{
    // Clearing the pointer lets a second shutdown, or the destructor after a shutdown, skip the
    // default framebuffer.
    if (m_default != nullptr)
    {
        freeFramebuffer(m_allocator, m_default);
        m_default = nullptr;
    }
    destroyTable();
}

FramebufferRecord* FramebufferManager::createFramebuffer(FramebufferDescriptor const& descriptor, void* argument)
{
    CommandBuffer* commands = static_cast<CommandBuffer*>(argument);
    Framebuffer* fb = newFramebuffer(m_allocator);
    if (fb == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::createFramebuffer]: Could not allocate memory for framebuffer.\n");
        return nullptr;
    }
    // The words are taken by position, in the same order as in descriptorByteSize; a change of
    // order has to be made in both places.
    fb->description = {descriptor.words[0], descriptor.words[1], descriptor.words[2], descriptor.words[3]};
    // The null test stands first because the command's allocator is read through the buffer. A
    // null buffer takes the same path, and leaves the same trace, as a command that could not be
    // queued.
    if (commands == nullptr || !queue(*commands, createFramebufferCommand(fb, *commands->allocator), true))
    {
        freeFramebuffer(m_allocator, fb);
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::createFramebuffer]: Could not allocate memory for command.\n");
        return nullptr;
    }
    return fb;
}

bool FramebufferManager::destroyFramebuffer(FramebufferRecord* framebuffer, void* context)
{
    CommandBuffer* commands = static_cast<CommandBuffer*>(context);
    if (framebuffer == nullptr)
        return false;
    Framebuffer* fb = static_cast<Framebuffer*>(framebuffer);
    // Once queued, the command owns the end of the record, which it frees through m_allocator. On
    // false nothing was freed here and the record is still allocated.
    if (commands == nullptr ||
        !queue(*commands, destroyFramebufferCommand(fb, m_allocator, *commands->allocator), false))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[FramebufferManager::destroyFramebuffer]: Could not allocate memory for command.\n");
        return false;
    }
    return true;
}

uint32_t FramebufferManager::descriptorByteSize(FramebufferDescriptor const& descriptor)
{
    return framebufferByteSize({descriptor.words[0], descriptor.words[1], descriptor.words[2], descriptor.words[3]});
}

} // namespace d3d11
} // namespace zorv
