/*
 * Declares the renderer that turns image widgets into draw commands. What belongs to one widget
 * lives in an ImageCache reached through that widget's own renderer words, while the renderer
 * itself holds the command factory and one constant buffer shared by its draws. init comes before
 * render, which hands m_params to the factory, and update fills the records that render reads.
 */
#ifndef ZORV_D3D11_IMAGE_RENDERER_H
#define ZORV_D3D11_IMAGE_RENDERER_H

#include "commands/WidgetDrawCommands.h"
#include "widgets/D3d11WidgetRenderer.h"
#include "zorv/ImageCacheRecord.h"
#include "zorv/ImageGeometry.h"

class KlyImageInfo;

namespace zorv {

struct TextureRecord;

namespace d3d11 {

// The per-widget data of an image (renderer word 0 of its cache, word 1
// the marker 1).
using ImageCache = ImageCacheRecord<TextureRecord, Buffer>;

// Images: one quad per widget, or its nine-patch grid, sampling a texture
// cached under the image resource.
class ImageRenderer : public WidgetRenderer
{
public:
    static constexpr unsigned kCacheWord = 0;
    static constexpr unsigned kMarkerWord = 1;

    bool init(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool shutdown(DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache& pass,
                DataStore& store, CommandBuffer& commands, Allocator& frame) override;
    bool render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore& store,
                CommandBuffer& commands, Allocator& frame) override;
    bool release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer& commands) override;

    // Gives null for a widget that has no record attached. The cast is unchecked, so pass only
    // widgets whose cache word is written by this renderer.
    static ImageCache* imageCache(WidgetCache const& widget)
    {
        return static_cast<ImageCache*>(widget.renderData[kCacheWord]);
    }

private:
    bool loadImageAndCreateTexture(KlyImageInfo const& image, ImageCache& cache, DataStore& store,
                                   CommandBuffer& commands, Allocator& frame);
    bool processNinePatch(KlyImageInfo const& image, WidgetCache const& widget, ImageCache& cache, DataStore& store,
                          CommandBuffer& commands, Allocator& frame);
    void releaseNinePatch(ImageCache& cache, DataStore& store, CommandBuffer& commands);
    struct CacheHooks;
    friend struct CacheHooks;

    ImageDrawCommandFactory m_factory;
    // Made by init and destroyed by shutdown; null outside that span.
    Buffer* m_params = nullptr;
};

} // namespace d3d11
} // namespace zorv

#endif
