#ifndef ZORV_GLES_RENDER_CORE_H
#define ZORV_GLES_RENDER_CORE_H

#include "commands/Commands.h"
#include "zorv/RenderCoreDriver.h"
#include "zorv/WidgetCache.h"

namespace zorv {

class ResourceLoaderImpl;

namespace gles20 {

// What every widget renderer of the back-end implements. Operations in
// table order.
class WidgetRenderer
{
public:
    virtual ~WidgetRenderer() {}
    virtual bool init(DataStore& store, CommandBuffer& buffer, Allocator& allocator) = 0;
    virtual void shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator) = 0;
    virtual bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView& view,
                        DataStore& store, CommandBuffer& buffer, Allocator& allocator) = 0;
    virtual bool render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore& store,
                        CommandBuffer& buffer, Allocator& allocator) = 0;
    virtual void release(WidgetCache* const* caches, uint32_t count, DataStore& store, CommandBuffer& buffer) = 0;
};

// Turns a frame's widget table into commands through four widget
// renderers: rectangles, images, labels and models.
class RenderCore
{
public:
    // The view cache's words: its RenderView and whether that is the data
    // store's default view.
    static constexpr unsigned kViewWord = kRenderCoreViewWord;
    static constexpr unsigned kDefaultViewWord = kRenderCoreDefaultViewWord;

    RenderCore(WidgetRenderer& rectangles, WidgetRenderer& images, WidgetRenderer& labels, WidgetRenderer& models)
        : m_renderers(rectangles, images, labels, models)
    {
    }

    bool init(DataStore& store, ResourceLoaderImpl* loader, CommandBuffer& buffer, Allocator& allocator);
    void shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator);
    bool update(WidgetTable& table, ResourceLoaderImpl* loader, DataStore& store, CommandBuffer& buffer,
                Allocator& allocator);
    bool render(WidgetTable& table, DataStore& store, CommandBuffer& buffer, Allocator& allocator);
    void release(WidgetCache& cache, DataStore& store, CommandBuffer& buffer);

    // The view a frame is drawn into: the view widget's, else the default.
    static RenderView* frameView(WidgetTable const& table, DataStore& store);

private:
    WidgetRendererSet<WidgetRenderer, DataStore, RenderView> m_renderers;
};

} // namespace gles20
} // namespace zorv

#endif
