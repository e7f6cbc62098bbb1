/*
 * Builds and tears down the default view cache that the data store holds. The init command creates
 * the cache with its constant buffer and puts the pointer into the store's slot; the destroy
 * command frees it through the same slot and clears it. Both do their work on execution, because
 * they need the render context handed to them there. A creation that stops halfway is undone by
 * the same destroyViewCache that ends a complete cache.
 */
#include "datastore/SystemObjects.h"

#include <new>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "datastore/D3d11DataStore.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/SystemObjects";

class DestroyDefaultViewCacheCommand : public Command
{
public:
    explicit DestroyDefaultViewCacheCommand(DataStore& store) : m_store(store) {}
    void execute(CommandStatus& status, void*, void* context3, void*, void*) override
    {
        // Working through the slot's address lets the command clear the store's pointer, so
        // nothing reads the freed cache afterwards. An empty slot is fine, as destroyViewCache
        // ignores null.
        ViewCache** slot = m_store.defaultViewCacheAddress();
        destroyViewCache(m_store, *slot, commandRenderContext(context3));
        *slot = nullptr;
        status = kCommandDone;
    }

private:
    DataStore& m_store;
};

} // namespace

void InitSystemObjectViewCacheCommand::execute(CommandStatus& status, void*, void* context3, void*, void*)
{
    RenderContext* context = commandRenderContext(context3);
    // The slot is written on failure too, so it then holds null rather than an older pointer.
    ViewCache* view = context != nullptr ? createDefaultViewCache(m_store, *context) : nullptr;
    *m_store.defaultViewCacheAddress() = view;
    status = view != nullptr ? kCommandDone : kCommandCritical;
}

ViewCache* InitSystemObjectViewCacheCommand::createDefaultViewCache(DataStore& store, RenderContext& context)
{
    Allocator& allocator = store.getAllocator();
    ViewCache* view = nullptr;
    bool ok = false;
    // Runs once; a break from any step leaves ok false and leads to the shared cleanup below.
    do
    {
        void* raw = allocator.allocate(sizeof(ViewCache), kTag, __LINE__);
        if (raw == nullptr)
            break;
        view = new (raw) ViewCache();
        D3D11_VIEWPORT viewport;
        if (!context.getViewport(viewport))
            break;
        Framebuffer* target = store.getFramebufferManager().defaultFramebuffer();
        if (target == nullptr)
            break;
        view->renderTarget = target;
        view->setup(viewport.TopLeftX, viewport.TopLeftY, viewport.Width, viewport.Height,
                    store.capabilities().depthRange);
        float const black[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // The flags follow the format of the framebuffer's depth view, so stencil is cleared only
        // if that format has it.
        view->setClear(ViewCache::clearFlagsOf(target->depthStencilView), black, 1.0f, 0);
        // An immutable buffer takes its contents at creation and cannot be updated later, so setup
        // must have filled view->data before this point.
        BufferDescriptor const descriptor = {kConstantBuffer, kBufferUsageImmutable,
                                             static_cast<uint32_t>(sizeof(ViewData))};
        view->viewConstantBuffer = store.getBufferManager().createAtOnce(descriptor, &view->data, context);
        ok = view->viewConstantBuffer != nullptr;
    } while (false);
    if (ok)
        return view;
    traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
              "[InitSystemObjectViewCacheCommand::createDefaultViewCache] Failed to allocate a ViewCache\n");
    // The constructor sets viewConstantBuffer to null, so this works whichever step failed; if the
    // allocation itself failed, view is null and nothing happens.
    destroyViewCache(store, view, &context);
    return nullptr;
}

void destroyViewCache(DataStore& store, ViewCache* view, RenderContext* context)
{
    if (view == nullptr)
        return;
    if (view->viewConstantBuffer != nullptr)
    {
        // With a context the buffer manager destroys buffer and handle together. Without one the
        // Direct3D reference is dropped directly, and the handle is freed after its pointer is
        // cleared.
        if (context != nullptr)
        {
            store.getBufferManager().destroyAtOnce(view->viewConstantBuffer, *context);
        }
        else
        {
            if (view->viewConstantBuffer->buffer != nullptr)
                view->viewConstantBuffer->buffer->Release();
            view->viewConstantBuffer->buffer = nullptr;
            store.getBufferManager().freeHandle(view->viewConstantBuffer);
        }
        view->viewConstantBuffer = nullptr;
    }
    // The cache was built by placement new in allocator memory, so the destructor is called by
    // hand before the block is freed.
    view->~ViewCache();
    store.getAllocator().free(view);
}

bool queueDestroyDefaultViewCache(DataStore& store, CommandBuffer& commands)
{
    return queueNewCommand<DestroyDefaultViewCacheCommand>(commands, CommandGroup::kLast, kTag, store);
}

} // namespace d3d11
} // namespace zorv
