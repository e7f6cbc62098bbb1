#ifndef ZORV_TOUCH_RESOLVER_H
#define ZORV_TOUCH_RESOLVER_H

#include <stdint.h>

#include "KlyResourceData.h"
#include "KlyTouchResolver.h"
#include "zorv/Allocator.h"
#include "zorv/HashTable.h"
#include "zorv/Matrix.h"
#include "zorv/WidgetCache.h"

namespace zorv {

class ResourceLoaderImpl;

// One touchable widget of the last frame.
struct HitTestEntry
{
    LinkedHashEntry link;
    Matrix4 inverse;
    void const* widget;
    KlyResourceDataRef mask;
    float uStart, uEnd, vStart, vEnd;
    float minX, maxX, minY, maxY;
};

// Maps a screen point to the frontmost widget drawn there. Operations in
// table order: destructor, resolve.
class TouchResolver : public KlyTouchResolver
{
public:
    TouchResolver(Allocator& allocator, ResourceLoaderImpl* loader);
    ~TouchResolver() override;
    // The widget under (x, y), or null.
    void const* resolve(uint32_t x, uint32_t y) override;

    bool init();
    void clear();
    // Visible widgets only; a widget whose transform cannot be inverted (a
    // 0 x 0 widget, say) gets no entry.
    void addWidget(WidgetCache const& cache, void const* widget);
    void removeWidget(void const* widget);
    uint32_t count() const { return m_table.count(); }

    // The mask range of an image of (iw, ih) in a widget of (w, h).
    static void maskRange(uint32_t imageWidth, uint32_t imageHeight, WidgetCache const& cache, float range[4]);
    // False when the determinant's magnitude is below 1e-6.
    static bool invert(Matrix4 const& m, Matrix4& out);

private:
    void destroyEntry(HitTestEntry* entry);

    Allocator& m_allocator;
    ResourceLoaderImpl* m_loader;
    LinkedHashTable m_table;
};

} // namespace zorv

#endif
