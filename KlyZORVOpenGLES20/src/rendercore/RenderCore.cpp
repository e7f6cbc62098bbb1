/*
 * Passes each stage of a frame on to the set of widget renderers and adds the clear that the
 * frame's view asks for. For each table update has to run before render, since it attaches the
 * store's default view that both then look up through frameView. Failures are collected instead of
 * ending a pass early, so one failing renderer does not keep the others from their turn.
 */
#include "rendercore/RenderCore.h"

#include <new>

#include "GlesTrace.h"

using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "RenderCore.cpp";
}

bool RenderCore::init(DataStore& store, ResourceLoaderImpl*, CommandBuffer& buffer, Allocator& allocator)
{
    bool ok = m_renderers.rectangles.init(store, buffer, allocator);
    // The call stands before "&& ok", so each renderer is initialised even when an earlier one
    // failed; the other way round it would be skipped.
    ok = m_renderers.images.init(store, buffer, allocator) && ok;
    ok = m_renderers.labels.init(store, buffer, allocator) && ok;
    ok = m_renderers.models.init(store, buffer, allocator) && ok;
    return ok;
}

void RenderCore::shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator)
{
    m_renderers.labels.shutdown(store, buffer, allocator);
    m_renderers.images.shutdown(store, buffer, allocator);
    m_renderers.rectangles.shutdown(store, buffer, allocator);
    m_renderers.models.shutdown(store, buffer, allocator);
}

RenderView* RenderCore::frameView(WidgetTable const& table, DataStore& store)
{
    return renderCoreFrameView(table, store.defaultView());
}

bool RenderCore::update(WidgetTable& table, ResourceLoaderImpl* loader, DataStore& store, CommandBuffer& buffer,
                        Allocator& allocator)
{
    attachDefaultView(table, store.defaultView());
    RenderView* view = frameView(table, store);
    if (view == nullptr)
        return false;
    return m_renderers.update(table, loader, *view, store, buffer, allocator);
}

bool RenderCore::render(WidgetTable& table, DataStore& store, CommandBuffer& buffer, Allocator& allocator)
{
    RenderView* view = frameView(table, store);
    if (view == nullptr)
        return false;
    bool ok = true;
    // The command comes from the buffer's own allocator, not from the allocator parameter, and the
    // failure path below frees it there too.
    void* raw = buffer.allocator->allocate(sizeof(ClearCommand), kTag, __LINE__);
    if (raw == nullptr)
    {
        ok = false;
    }
    else
    {
        ClearCommand* clear = new (raw) ClearCommand();
        clear->mask = view->clearMask;
        clear->framebuffer = view->target;
        clear->stencil = view->clearStencil;
        for (unsigned i = 0; i < 4; ++i)
            clear->color[i] = view->clearColor[i];
        clear->depth = view->clearDepth;
        // A clear that cannot be queued fails the pass: a frame without its
        // clear would show the previous frame's pixels.
        if (!buffer.appendDraw(CommandKey::compose(view->layer, 0, CommandKey::kLayerSetup, 0, 0), clear))
        {
            // Placement new has no matching delete, so a command the buffer did not take is
            // destroyed by hand before its memory goes back.
            clear->~ClearCommand();
            buffer.allocator->free(raw);
            ok = false;
        }
    }
    ok = m_renderers.render(table, *view, store, buffer, allocator) && ok;
    if (!ok)
        traceText(KLY_ZORV_RenderCore, TraceLevelWarning, "One or more widget renderers failed\n");
    return ok;
}

void RenderCore::release(WidgetCache& cache, DataStore& store, CommandBuffer& buffer)
{
    m_renderers.release(cache, store, buffer);
}

} // namespace gles20
} // namespace zorv
