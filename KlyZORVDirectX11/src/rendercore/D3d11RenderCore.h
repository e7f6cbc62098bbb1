#ifndef ZORV_D3D11_RENDER_CORE_H
#define ZORV_D3D11_RENDER_CORE_H

#include "widgets/D3d11WidgetRenderer.h"
#include "zorv/RenderCoreDriver.h"
#include "zorv/WidgetCache.h"

namespace zorv {

class ResourceLoaderImpl;

namespace d3d11 {

class DataStore;
struct ViewCache;

// Drives the back-end's four widget renderers (rectangle, image, label,
// model) per frame and submits the clear of the frame's pass.
class RenderCore
{
public:
    // The view widget's renderer words: its view cache and whether that is
    // the data store's default one.
    static constexpr unsigned kViewWord = kRenderCoreViewWord;
    static constexpr unsigned kDefaultViewWord = kRenderCoreDefaultViewWord;

    RenderCore(WidgetRenderer& rectangles, WidgetRenderer& images, WidgetRenderer& labels, WidgetRenderer& models)
        : m_renderers(rectangles, images, labels, models)
    {
    }
    virtual ~RenderCore() {}

    // In the order rectangle, image, label, model; stops at the first
    // failure.
    bool init(DataStore& store, ResourceLoaderImpl* loader, CommandBuffer& commands, Allocator& frame);
    // In the order model, label, image, rectangle.
    void shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame);
    // A view widget without a view cache gets the default one.
    bool update(WidgetTable& table, ResourceLoaderImpl* loader, DataStore& store, CommandBuffer& commands,
                Allocator& frame);
    bool render(WidgetTable& table, DataStore& store, CommandBuffer& commands, Allocator& frame);
    // By the cache's render type: a view's two renderer words are cleared,
    // rectangles, images, labels and models go to their renderer.
    void releaseWidgetCache(WidgetCache& cache, DataStore& store, CommandBuffer& commands);

    // The view cache a frame is drawn with: the view widget's, else the
    // data store's default one (none before the first execution).
    static ViewCache* frameView(WidgetTable const& table, DataStore& store);

private:
    WidgetRendererSet<WidgetRenderer, DataStore, ViewCache> m_renderers;
};

} // namespace d3d11
} // namespace zorv

#endif
