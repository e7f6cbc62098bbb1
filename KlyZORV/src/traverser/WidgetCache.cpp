/*
 * Keeps the render state of single widgets and sorts them into lists for drawing. A WidgetCache
 * holds placement, flags and type data, and combines them on request into the matrix its children
 * start from and the matrices it is drawn with. These results are only as current as
 * worldTransform, the position and featureTransform, so those fields must be filled first.
 * WidgetTable files cache pointers by render type and also in one list of all in call order; it
 * does not own the caches. packScreenQuads walks that full list to report widget outlines in
 * screen pixels.
 */
#include "zorv/WidgetCache.h"

#include <math.h>
#include <string.h>

#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "zorv/Array.h"
#include "zorv/ZorvTrace.h"

namespace zorv {

namespace {
char const kContainerTag[] = "WidgetCacheContainer.cpp";
}

char const* const kRenderTypeNames[kRenderTypeCount] = {
    "KlyViewManager", "KlyView",      "KlyRectangle",  "KlyImage",
    "KlyLabel",       "KlyCustomEffect", "KlyInstantiator", "KlyVisualScene",
    "KlyContainer",   "KlyModel",     "KlyAbstractVisualWidget", "KlyAbstractWidget"};

bool renderTypeHasCache(int type)
{
    return type >= 0 && type < kRenderTypeCount && type != kRenderViewManager && type != kRenderVisualScene &&
           type != kRenderAbstractWidget;
}

// A type can have a cache and still not be drawable, as containers and instantiators do. The
// constructor turns this answer into kFlagDrawable.
bool renderTypeIsDrawable(int type)
{
    return type == kRenderView || type == kRenderRectangle || type == kRenderImage || type == kRenderLabel ||
           type == kRenderModel;
}

int32_t mapHorizontalAlignment(int32_t value)
{
    // Values 0 to 2 pass through unchanged; anything else, negative numbers included, becomes
    // kAlignInvalid.
    return value >= 0 && value <= 2 ? value : static_cast<int32_t>(kAlignInvalid);
}

int32_t mapVerticalAlignment(int32_t value)
{
    switch (value)
    {
    case 0:
        return kAlignCenter;
    case 1:
        return kAlignStart;
    case 2:
        return kAlignEnd;
    default:
        return kAlignInvalid;
    }
}

WidgetCache::WidgetCache(WidgetPropertyReader* propertyReader, int32_t renderType)
    : reader(propertyReader), type(renderType), width(0), height(0), x(0), y(0), drawOrder(0),
      flags(renderTypeIsDrawable(renderType) ? static_cast<uint32_t>(kFlagDrawable) : 0u), featureTransform(Matrix4::identity()),
      worldTransform(Matrix4::identity()), normalized(false), animationEnabled(false), animationTime(-1)
{
    renderData[0] = renderData[1] = renderData[2] = nullptr;
    for (auto& f : features)
        f = nullptr;
    color = Color4{1.0f, 1.0f, 1.0f, 1.0f};
    // The widest clip to the right and below that 16-bit edges can express, so nothing there is
    // cut off until a real clip is set.
    clip = ClipRect{0, 0, 32767, 32767};
    childOffset[0] = childOffset[1] = 0;
    // The text pointers must start as null: the container tests them before reusing a buffer and
    // frees them when a label cache is destroyed.
    memset(static_cast<void*>(&label), 0, sizeof label);
    if (renderType == kRenderRectangle)
        memset(static_cast<void*>(&rectangle), 0, sizeof rectangle);
}

WidgetCache::~WidgetCache() {}

IntRect WidgetCache::getClipAsRect() const
{
    // Width and height are computed in 32 bits. A clip from -32768 to 32767 is 65535 wide, which
    // 16 signed bits could not hold.
    IntRect r = {clip.left, clip.top, static_cast<int32_t>(clip.right) - clip.left,
                 static_cast<int32_t>(clip.bottom) - clip.top};
    return r;
}

void WidgetCache::getChildTransform(Matrix4& out) const
{
    switch (type)
    {
    case kRenderView:
    case kRenderRectangle:
    case kRenderImage:
    case kRenderLabel:
    case kRenderInstantiator:
    case kRenderContainer:
        // The rightmost factor acts first on a point: the feature transform works in the widget's
        // own space, then the position moves the result, then the parent's space applies.
        out = worldTransform * Matrix4::translation(static_cast<float>(x), static_cast<float>(y), 0.0f) *
              featureTransform;
        break;
    case kRenderModel:
        // A model passes only its position on; its feature transform does not reach the children.
        out = worldTransform * Matrix4::translation(static_cast<float>(x), static_cast<float>(y), 0.0f);
        break;
    default:
        out = Matrix4::identity();
        break;
    }
}

void WidgetCache::computeDrawMatrices(Matrix4& widget, Matrix4& widgetCopy, float* size, Matrix4* fill) const
{
    // The draw order becomes the z translation, which is what sets this matrix apart from the
    // child transform.
    widget = worldTransform *
             Matrix4::translation(static_cast<float>(x), static_cast<float>(y), static_cast<float>(drawOrder)) *
             featureTransform;
    widgetCopy = widget;
    if (type != kRenderRectangle)
        return;
    // The fill is the rectangle without its border. With a width of 100, a height of 40 and a
    // border of 5 it starts at (5, 5) and measures 90 by 30.
    float border = static_cast<float>(rectangle.borderThickness);
    if (size != nullptr)
    {
        size[0] = static_cast<float>(width);
        size[1] = static_cast<float>(height);
        size[2] = border;
        size[3] = border;
    }
    if (fill != nullptr)
    {
        *fill = widget * Matrix4::translation(border, border, 0.0f) *
                Matrix4::scale(static_cast<float>(width) - 2.0f * border, static_cast<float>(height) - 2.0f * border,
                               1.0f);
    }
}

// Limits a border to the smaller side, and to 0 when a side is zero or negative. A thickness of 50
// on a 100 by 40 widget gives 40.
uint32_t WidgetCache::clampBorder(uint32_t thickness, int32_t width, int32_t height)
{
    int32_t smaller = width < height ? width : height;
    uint32_t limit = smaller > 0 ? static_cast<uint32_t>(smaller) : 0u;
    return thickness < limit ? thickness : limit;
}

// ---------------------------------------------------------------------------
// WidgetTable

bool WidgetTable::create(Allocator& frameAllocator, WidgetTable*& table)
{
    table = nullptr;
    WidgetTable* t = static_cast<WidgetTable*>(frameAllocator.allocate(sizeof(WidgetTable), kContainerTag, 38));
    if (t == nullptr)
        return false;
    // Zeroing comes before the first list is set up, so that after a failure halfway destroy finds
    // null in the lists not reached yet, not garbage.
    memset(static_cast<void*>(t), 0, sizeof *t);
    t->allocator = &frameAllocator;
    List* lists[5] = {&t->rectangles, &t->images, &t->labels, &t->models, &t->all};
    for (List* l : lists)
    {
        if (!Array::init(frameAllocator, l->entries, kGrowthStep, l->capacity))
        {
            destroy(frameAllocator, t);
            return false;
        }
        l->count = 0;
    }
    // The caller's pointer is set only once all five lists exist; on failure it stays null.
    table = t;
    return true;
}

void WidgetTable::destroy(Allocator& frameAllocator, WidgetTable* table)
{
    if (table == nullptr)
        return;
    // Only the pointer arrays and the table itself are released. The caches they point to belong
    // to the container that created them.
    frameAllocator.free(table->all.entries);
    frameAllocator.free(table->models.entries);
    frameAllocator.free(table->labels.entries);
    frameAllocator.free(table->images.entries);
    frameAllocator.free(table->rectangles.entries);
    frameAllocator.free(table);
}

bool WidgetTable::append(List& list, WidgetCache* cache)
{
    if (!Array::append(*allocator, list.entries, list.count, list.capacity, cache, kGrowthStep))
    {
        traceText(KLY_ZORV_OutOfMemory, kly::tracing::TraceLevelError, "Out of memory!\n");
        return false;
    }
    return true;
}

bool WidgetTable::add(int32_t renderType, WidgetCache* cache)
{
    bool result = false;
    switch (renderType)
    {
    case kRenderView:
        // There is one slot for the view, not a list, so a later view replaces an earlier one.
        view = cache;
        result = true;
        break;
    case kRenderRectangle:
        result = append(rectangles, cache);
        break;
    case kRenderImage:
        result = append(images, cache);
        break;
    case kRenderLabel:
        // A label without text or font is left out of the label list, but that counts as success,
        // not as an error.
        result = (cache->flags & kFlagLabelReady) != 0 ? append(labels, cache) : true;
        break;
    case kRenderModel:
        result = append(models, cache);
        break;
    case kRenderInstantiator:
    case kRenderContainer:
        result = true;
        break;
    default:
        result = false;
        break;
    }
    // The full list is filled for any type, so it also holds containers, instantiators and labels
    // that are not ready.
    append(all, cache);
    return result;
}

namespace {

int32_t roundClamp(float value, int32_t limit)
{
    // Halves away from zero, then into [-limit, 2 * limit].
    double r = value >= 0.0f ? floor(static_cast<double>(value) + 0.5) : ceil(static_cast<double>(value) - 0.5);
    double lo = -static_cast<double>(limit), hi = 2.0 * limit;
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up at
    // the lower bound and never reaches the integer cast.
    if (!(r >= lo))
        r = lo;
    // With a limit of 800, a value of 5000 becomes 1600 and -5000 becomes -800.
    if (r > hi)
        r = hi;
    return static_cast<int32_t>(r);
}

} // namespace

// Appends eight numbers and one name per cache, so entry i of the names belongs to quads 8 * i to
// 8 * i + 7 if both arrays start empty. It stops at the first failed append and leaves what was
// already added.
bool WidgetTable::packScreenQuads(WidgetTable const& table, KlyChunkStringArray& names, KlyChunkArray<uint32_t>& quads,
                                  uint16_t screenWidth, uint16_t screenHeight)
{
    for (uint32_t i = 0; i < table.all.count; ++i)
    {
        WidgetCache const* cache = table.all.entries[i];
        Matrix4 t;
        // This matrix already contains the widget's position, so the corners below are given in
        // local coordinates starting at (0, 0).
        cache->getChildTransform(t);
        float const w = static_cast<float>(cache->width), h = static_cast<float>(cache->height);
        float const corners[4][2] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
        uint32_t values[8];
        for (int c = 0; c < 4; ++c)
        {
            float p[3];
            t.transformPoint(corners[c][0], corners[c][1], 0.0f, p);
            // Negative coordinates are stored as their unsigned 32-bit pattern: -3 becomes
            // 4294967293, and a reader has to cast it back to signed.
            values[2 * c] = static_cast<uint32_t>(roundClamp(p[0], screenWidth));
            values[2 * c + 1] = static_cast<uint32_t>(roundClamp(p[1], screenHeight));
        }
        if (!quads.Append(values, 8))
            return false;
        if (!names.AppendStringEx(cache->name))
            return false;
    }
    return true;
}

} // namespace zorv
