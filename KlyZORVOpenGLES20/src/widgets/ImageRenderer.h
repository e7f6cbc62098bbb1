/*
 * Declares the back-end that draws image widgets, with what it keeps split in two. Data of a
 * single widget sits in an ImageCache reached through the widget's renderData, while the pipelines
 * and the quad are members shared by the widgets of one renderer. The private loading, nine-patch
 * and buffer functions therefore take the cache to work on as a parameter.
 */
#ifndef ZORV_GLES_IMAGE_RENDERER_H
#define ZORV_GLES_IMAGE_RENDERER_H

#include "KlyResourceData.h"
#include "rendercore/RenderCore.h"
#include "widgets/WidgetDraw.h"
#include "zorv/ImageCacheRecord.h"
#include "zorv/ImageGeometry.h"

class KlyImageInfo;

namespace zorv {
namespace gles20 {

// The per-widget data of an image (renderData word 0 of its cache).
using ImageCache = ImageCacheRecord<Texture, Buffer>;

// Images: one textured quad per widget, or the nine-patch grid.
class ImageRenderer : public WidgetRenderer
{
public:
    // Index into WidgetCache::renderData; imageCache reads the same word.
    static constexpr unsigned kRenderDataWord = 0;

    bool init(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    void shutdown(DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView& view,
                DataStore& store, CommandBuffer& buffer, Allocator& allocator) override;
    bool render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore& store,
                CommandBuffer& buffer, Allocator& allocator) override;
    void release(WidgetCache* const* caches, uint32_t count, DataStore& store, CommandBuffer& buffer) override;

    // The cast from the stored pointer is unchecked, so the word must hold an ImageCache or null;
    // null comes back as null.
    static ImageCache* imageCache(WidgetCache const& c)
    {
        return static_cast<ImageCache*>(c.renderData[kRenderDataWord]);
    }
    // Texture formats that carry alpha.
    static bool formatHasAlpha(uint32_t format);

private:
    bool loadImageAndCreateTexture(KlyImageInfo const& image, uintptr_t resource, KlyResourceDataRef const& data,
                                   ImageCache& cache, DataStore& store, CommandBuffer& buffer, Allocator& frame);
    bool processNinePatch(KlyImageInfo const& image, WidgetCache const& widget, ImageCache& cache, DataStore& store,
                          CommandBuffer& buffer, Allocator& frame);
    void releaseBuffers(ImageCache& cache, DataStore& store, CommandBuffer& buffer);
    struct CacheHooks;
    friend struct CacheHooks;

    WidgetPipelines m_pipes;
    // A raw pointer that is not freed with the renderer: destroying a buffer takes the store and
    // command buffer, which shutdown receives.
    Buffer* m_quad = nullptr;
};

} // namespace gles20
} // namespace zorv

#endif
