#ifndef ZORV_WIDGET_CACHE_CONTAINER_H
#define ZORV_WIDGET_CACHE_CONTAINER_H

#include <stdint.h>

#include "zorv/Allocator.h"
#include "zorv/Matrix.h"
#include "zorv/WidgetCache.h"
#include "zorv/WidgetPropertyReader.h"

class KlyCoreContext;
class KlyWidgetModel;

namespace zorv {

class TouchResolver;

// The values a parent hands to its children during the frame walk.
struct TraversalState
{
    Matrix4 transform;
    uint32_t* counter;
    ClipRect clip;
    int32_t childOffset[2];
    uint32_t flags;
    Color4 color;
};

// Owns the widget caches of one renderer: creates them when widgets join
// the scene, refreshes them once per frame from the widget model, and
// destroys them when widgets leave. A widget's cache lives in its
// attachment word.
class WidgetCacheContainer
{
public:
    // Called for every cache of a removed widget (the renderer records the
    // release of its GPU resources there). True: the container destroys the
    // cache now; false: the callback keeps it and destroys it later with
    // destroyCache.
    typedef bool (*ReleaseCallback)(WidgetCache& cache, void* data);

    WidgetCacheContainer(Allocator& allocator, void* handle, KlyViewFactory* factory);

    WidgetPropertyReader& reader() { return m_reader; }
    Allocator& allocator() { return m_allocator; }

    static WidgetCache* cacheOf(KlyWidgetModel* widget);

    // Pre-order over the subtree: every widget without a cache gets one
    // when its render type has caches; counter grows once per widget that
    // had no cache on entry.
    void createCaches(KlyWidgetModel* widget, KlyCoreContext* context, uint32_t& counter);
    // The frame walk from the widget (see WidgetCache::update). counter is
    // the draw order counter, decremented once per cached widget; it stops
    // at 0 (the first time in a walk is traced).
    void traverse(KlyWidgetModel* widget, KlyCoreContext* context, WidgetTable& table, TouchResolver* touch,
                  Matrix4 const& parentTransform, uint32_t& counter, ClipRect const& parentClip,
                  int32_t const parentChildOffset[2], uint32_t parentFlags, Color4 const& parentColor);
    // Pre-order: leaves the touch resolver; a label with layout data is
    // marked for a new layout.
    void invalidateLabels(KlyWidgetModel* widget, KlyCoreContext* context, TouchResolver* touch);
    // Pre-order: clears the slot, leaves the touch resolver, hands the cache
    // to the callback and destroys it unless the callback keeps it.
    void destroyCaches(KlyWidgetModel* widget, KlyCoreContext* context, TouchResolver* touch,
                       ReleaseCallback release, void* data);

    // Frees a cache that no widget holds any more.
    void destroyCache(WidgetCache* cache);

    // Refreshes one cache from its widget and the parent's values.
    void update(WidgetCache& cache, KlyWidgetModel* widget, KlyCoreContext* context, Matrix4 const& parentTransform,
                uint32_t order, ClipRect const& parentClip, int32_t const parentChildOffset[2], uint32_t parentFlags,
                Color4 const& parentColor);

    // The screen bounding box of (x, y, width, height) under the transform,
    // floor for left and top, ceil for right and bottom, clamped to int16.
    static ClipRect boundingClip(Matrix4 const& transform, int32_t width, int32_t height);
    // The overlap of two clips; false when they do not overlap.
    static bool intersect(ClipRect const& a, ClipRect const& b, ClipRect& out);

private:
    WidgetCache* createCache(KlyWidgetModel* widget, KlyCoreContext* context, int32_t type);
    void walk(KlyWidgetModel* widget, KlyCoreContext* context, WidgetTable& table, TouchResolver* touch,
              TraversalState const& parent);
    void readTypeValues(WidgetCache& cache, KlyWidgetModel* widget, KlyCoreContext* context);
    bool copyText(kly::container::String const& text, char*& buffer, uint32_t& size);

    Allocator& m_allocator;
    WidgetPropertyReader m_reader;
    bool m_counterWarned;
};

} // namespace zorv

#endif
