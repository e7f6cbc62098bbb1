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
    bool ok = m_rectangles.init(store, buffer, allocator);
    ok = m_images.init(store, buffer, allocator) && ok;
    ok = m_labels.init(store, buffer, allocator) && ok;
    ok = m_models.init(store, buffer, allocator) && ok;
    return ok;
}

void RenderCore::shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator)
{
    m_labels.shutdown(store, buffer, allocator);
    m_images.shutdown(store, buffer, allocator);
    m_rectangles.shutdown(store, buffer, allocator);
    m_models.shutdown(store, buffer, allocator);
}

RenderView* RenderCore::frameView(WidgetTable const& table, DataStore& store)
{
    if (table.view != nullptr && table.view->renderData[kViewWord] != nullptr)
        return static_cast<RenderView*>(table.view->renderData[kViewWord]);
    return store.defaultView();
}

bool RenderCore::update(WidgetTable& table, ResourceLoaderImpl* loader, DataStore& store, CommandBuffer& buffer,
                        Allocator& allocator)
{
    if (table.view != nullptr && table.view->renderData[kViewWord] == nullptr)
    {
        table.view->renderData[kViewWord] = store.defaultView();
        table.view->renderData[kDefaultViewWord] = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
    }
    RenderView* view = frameView(table, store);
    if (view == nullptr)
        return false;
    bool ok = m_rectangles.update(table.rectangles.entries, table.rectangles.count, loader, *view, store, buffer,
                                  allocator);
    ok = m_images.update(table.images.entries, table.images.count, loader, *view, store, buffer, allocator) && ok;
    ok = m_labels.update(table.labels.entries, table.labels.count, loader, *view, store, buffer, allocator) && ok;
    ok = m_models.update(table.models.entries, table.models.count, loader, *view, store, buffer, allocator) && ok;
    return ok;
}

bool RenderCore::render(WidgetTable& table, DataStore& store, CommandBuffer& buffer, Allocator& allocator)
{
    RenderView* view = frameView(table, store);
    if (view == nullptr)
        return false;
    bool ok = true;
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
            clear->~ClearCommand();
            buffer.allocator->free(raw);
            ok = false;
        }
    }
    ok = m_rectangles.render(table.rectangles.entries, table.rectangles.count, *view, store, buffer, allocator) && ok;
    ok = m_images.render(table.images.entries, table.images.count, *view, store, buffer, allocator) && ok;
    ok = m_labels.render(table.labels.entries, table.labels.count, *view, store, buffer, allocator) && ok;
    ok = m_models.render(table.models.entries, table.models.count, *view, store, buffer, allocator) && ok;
    if (!ok)
        traceText(KLY_ZORV_RenderCore, TraceLevelWarning, "One or more widget renderers failed\n");
    return ok;
}

void RenderCore::release(WidgetCache& cache, DataStore& store, CommandBuffer& buffer)
{
    WidgetCache* list[1] = {&cache};
    switch (cache.type)
    {
    case kRenderRectangle:
        m_rectangles.release(list, 1, store, buffer);
        break;
    case kRenderImage:
        m_images.release(list, 1, store, buffer);
        break;
    case kRenderLabel:
        m_labels.release(list, 1, store, buffer);
        break;
    case kRenderModel:
        m_models.release(list, 1, store, buffer);
        break;
    case kRenderView:
        cache.renderData[kViewWord] = nullptr;
        cache.renderData[kDefaultViewWord] = nullptr;
        break;
    default:
        break;
    }
}

} // namespace gles20
} // namespace zorv
