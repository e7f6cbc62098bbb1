#ifndef ZORV_IMAGE_CACHE_RECORD_H
#define ZORV_IMAGE_CACHE_RECORD_H

#include <stdint.h>
#include <string.h>

#include "KlyImageInfo.h"
#include "KlyResourceData.h"
#include "zorv/Allocator.h"
#include "zorv/ImageGeometry.h"
#include "zorv/ZorvTrace.h"

namespace zorv {

struct WidgetCache;
class ResourceLoaderImpl;

// The per-widget data of an image widget, over a back-end's texture and
// buffer records.
template <class TextureT, class BufferT>
struct ImageCacheRecord
{
    uintptr_t resource;
    TextureT* texture;
    BufferT* ninePatchVertices;
    BufferT* ninePatchIndices;
    uint32_t indexCount;
    // The size of the image last loaded for the widget.
    uint32_t imageWidth;
    uint32_t imageHeight;
    // The size the nine-patch grid was built for; failed: not drawn.
    NinePatchGridSize grid;
};

// The bookkeeping of image caches that every back-end shares: which record
// a widget has, when its texture and grid go, when the image is loaded,
// the texture looked up or created and the grid rebuilt. The back-end's
// hooks (an object `Hooks` with these members) do the API work:
//   Record* cacheOf(WidgetCache const&);  void attach(WidgetCache&, Record*);
//   void detach(WidgetCache&);            Allocator& allocator();
//   void releaseTexture(Record&);         void releaseGrid(Record&);  (also
//     resets indexCount and the grid size)
//   TextureT* findCached(uintptr_t resource);
//   bool loadImage(ResourceLoaderImpl*, uintptr_t resource, KlyResourceDataRef&);  (traces its failure)
//   bool createTexture(KlyImageInfo const&, KlyResourceDataRef const&, Record&);  (traces its failure)
//   bool buildGrid(KlyImageInfo const&, WidgetCache const&, Record&);
//   static constexpr bool kLoadsForCachedTexture: the image is loaded for a
//     texture found cached also when no grid is wanted (the back-end places
//     the quad by the image's size).
//   static char const* const kOutOfMemoryText; static char const* const kTag;
template <class Record, class Hooks>
class ImageCacheBook
{
public:
    // The record of a widget, made on its first update; null (traced) when
    // no memory is left.
    static Record* recordFor(WidgetCache& widget, uintptr_t resource, Hooks& hooks)
    {
        Record* c = hooks.cacheOf(widget);
        if (c != nullptr)
            return c;
        c = static_cast<Record*>(hooks.allocator().allocate(sizeof(Record), Hooks::kTag, __LINE__));
        if (c == nullptr)
        {
            traceText(KLY_ZORV_OutOfMemory, kly::tracing::TraceLevelError, Hooks::kOutOfMemoryText);
            return nullptr;
        }
        memset(static_cast<void*>(c), 0, sizeof *c);
        c->resource = resource;
        c->grid.reset();
        hooks.attach(widget, c);
        return c;
    }

    // Brings one widget's texture and nine-patch grid up to date: a new
    // resource drops both; a grid is built whenever the widget wants one and
    // its size differs from the grid's, also for a texture found cached (a
    // second widget of the image) and for a resized widget; a grid that
    // cannot be built is not drawn.
    static void refresh(WidgetCache& widget, uintptr_t resource, bool wantsGrid, int32_t width, int32_t height,
                        Record& c, ResourceLoaderImpl* loader, Hooks& hooks)
    {
        if (c.resource != resource)
        {
            hooks.releaseTexture(c);
            c.texture = nullptr;
            c.resource = resource;
            hooks.releaseGrid(c);
        }
        bool const gridStale = c.grid.stale(wantsGrid, width, height);
        if (c.texture != nullptr && !gridStale)
            return;
        if (gridStale)
            hooks.releaseGrid(c);
        if (!Hooks::kLoadsForCachedTexture)
        {
            if (c.texture == nullptr)
                c.texture = hooks.findCached(c.resource);
            if (c.texture != nullptr && !wantsGrid)
            {
                c.grid.settle(width, height, false);
                return;
            }
        }
        KlyResourceDataRef data;
        if (!hooks.loadImage(loader, c.resource, data))
            return;
        KlyImageInfo const* image = klyAsImage(data.get());
        if (image == nullptr)
            return;
        c.imageWidth = image->width;
        c.imageHeight = image->height;
        if (c.texture == nullptr)
        {
            if (Hooks::kLoadsForCachedTexture)
                c.texture = hooks.findCached(c.resource);
            if (c.texture == nullptr && !hooks.createTexture(*image, data, c))
                return;
        }
        if (wantsGrid && !image->ninePatch.isNull() &&
            (image->ninePatch->horizontal.GetCount() > 0 || image->ninePatch->vertical.GetCount() > 0))
        {
            bool const built = hooks.buildGrid(*image, widget, c);
            if (!built)
                hooks.releaseGrid(c);
            c.grid.settle(width, height, !built);
        }
        else
        {
            c.grid.settle(width, height, false);
        }
    }

    // Releases the widgets' textures, grids and records.
    static void release(WidgetCache* const* widgets, uint32_t count, Hooks& hooks)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            Record* c = hooks.cacheOf(*widgets[i]);
            if (c == nullptr)
                continue;
            hooks.releaseTexture(*c);
            c->texture = nullptr;
            hooks.releaseGrid(*c);
            hooks.allocator().free(c);
            hooks.detach(*widgets[i]);
        }
    }
};

} // namespace zorv

#endif
