#ifndef ZORV_WIDGET_CACHE_H
#define ZORV_WIDGET_CACHE_H

#include <stdint.h>

#include "container/KlyString.h"
#include "zorv/Allocator.h"
#include "zorv/Matrix.h"

class KlyChunkStringArray;
template <typename T>
class KlyChunkArray;

namespace zorv {

class WidgetPropertyReader;

// Render types: the index of the first widget type of this list that a
// widget's class is or derives from.
enum RenderType
{
    kRenderViewManager = 0,
    kRenderView = 1,
    kRenderRectangle = 2,
    kRenderImage = 3,
    kRenderLabel = 4,
    kRenderCustomEffect = 5,
    kRenderInstantiator = 6,
    kRenderVisualScene = 7,
    kRenderContainer = 8,
    kRenderModel = 9,
    kRenderAbstractVisualWidget = 10,
    kRenderAbstractWidget = 11,
    kRenderTypeCount = 12
};

// The widget type names of the render types, in list order.
extern char const* const kRenderTypeNames[kRenderTypeCount];
// Whether widgets of the type get a cache.
bool renderTypeHasCache(int type);
// Views, rectangles, images, labels and models.
bool renderTypeIsDrawable(int type);

enum WidgetCacheFlags
{
    kFlagVisible = 1,
    kFlagDrawable = 2,
    kFlagTouchable = 4,
    kFlagColoration = 8,
    kFlagViewPortClip = 16,
    kFlagCollectNames = 32,
    kFlagTouchBehavior = 64,
    kFlagLabelReady = 128
};

// Internal alignments of images and labels.
enum Alignment
{
    kAlignStart = 0,
    kAlignCenter = 1,
    kAlignEnd = 2,
    kAlignInvalid = 0x7fffffff
};
// horizontalAlign 0, 1, 2 -> start, centre, end.
int32_t mapHorizontalAlignment(int32_t value);
// verticalAlign 0 (center), 1 (top), 2 (bottom) -> centre, start, end.
int32_t mapVerticalAlignment(int32_t value);

// The features a cache looks up once, in this order.
enum WidgetFeature
{
    kFeatureRotation,
    kFeatureTranslation,
    kFeatureScaling,
    kFeatureShearing,
    kFeaturePivot,
    kFeatureStateTouched,
    kFeatureModelExtension,
    kFeatureColoration,
    kFeatureViewPort,
    kFeatureTextTruncation,
    kFeatureMultiLine,
    kFeatureScaleMode,
    kFeatureBorder,
    kFeatureCount
};

struct ClipRect
{
    int16_t left;
    int16_t top;
    int16_t right;
    int16_t bottom;
};

struct IntRect
{
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// The render-side record of one widget.
struct WidgetCache
{
    WidgetPropertyReader* reader;
    void* renderData[3];
    int32_t type;
    int32_t width;
    int32_t height;
    int32_t x;
    int32_t y;
    uint32_t drawOrder;
    uint32_t flags;
    kly::container::String name;
    Matrix4 featureTransform;
    Matrix4 worldTransform;
    void* features[kFeatureCount];
    bool normalized;
    bool animationEnabled;
    int32_t animationTime;
    Color4 color;
    ClipRect clip;
    int32_t childOffset[2];

    struct Rectangle
    {
        Color4 fillColor;
        uint32_t borderThickness;
        Color4 borderColor;
    };
    struct Image
    {
        int32_t scaleMode;
        int32_t horizontalAlignment;
        int32_t verticalAlignment;
        uintptr_t resource;
    };
    struct Label
    {
        char* text;
        uint32_t textSize;
        Color4 textColor;
        int32_t horizontalAlignment;
        int32_t verticalAlignment;
        char* truncationSymbol;
        uint32_t truncationSymbolSize;
        int32_t truncationPolicy;
        int32_t lineGap;
        int32_t maxLineCount;
        bool hasMultiLine;
        uintptr_t font;
    };
    struct Model
    {
        uintptr_t resource;
    };
    union
    {
        Rectangle rectangle;
        Image image;
        Label label;
        Model model;
    };

    // Type, drawable bit, identity transforms, white, the full clip and no
    // type values.
    WidgetCache(WidgetPropertyReader* reader, int32_t renderType);
    ~WidgetCache();

    int32_t getType() const { return type; }
    uint32_t getFlags() const { return flags; }
    Color4 const& getColor() const { return color; }
    ClipRect const& getClipRect() const { return clip; }
    IntRect getClipAsRect() const;
    void getChildOffset(int32_t& ox, int32_t& oy) const
    {
        ox = childOffset[0];
        oy = childOffset[1];
    }
    // Views, rectangles, images, labels, instantiators and containers:
    // world * translation(x, y, 0) * feature transform; models world *
    // translation(x, y, 0); other types identity.
    void getChildTransform(Matrix4& out) const;
    // widget = world * translation(x, y, draw order) * feature transform;
    // for rectangles also the size vector (width, height, border, border)
    // and the fill matrix widget * translation(border, border, 0) *
    // scale(width - 2 border, height - 2 border, 1). size and fill may be
    // null; for other types they are left unchanged.
    void computeDrawMatrices(Matrix4& widget, Matrix4& widgetCopy, float* size, Matrix4* fill) const;

    // The border thickness of a rectangle: min(thickness read as unsigned,
    // max(0, min(width, height))).
    static uint32_t clampBorder(uint32_t thickness, int32_t width, int32_t height);
};

// The caches of one frame's drawable widgets, by kind, and all of them in
// traversal order.
struct WidgetTable
{
    static constexpr uint32_t kGrowthStep = 1024;

    struct List
    {
        WidgetCache** entries;
        uint32_t count;
        uint32_t capacity;
    };

    WidgetCache* view;
    List rectangles;
    List images;
    List labels;
    List models;
    List all;
    Allocator* allocator;

    static bool create(Allocator& frameAllocator, WidgetTable*& table);
    static void destroy(Allocator& frameAllocator, WidgetTable* table);
    // See the render types: views become the view, 2/3/4/9 go to their
    // list (labels only when ready), every cache to the all-list.
    bool add(int32_t renderType, WidgetCache* cache);
    WidgetCache* getWidget(uint32_t index) const { return index < all.count ? all.entries[index] : nullptr; }

    // Names and screen quads (8 integers per widget: the corners top-left,
    // top-right, bottom-right, bottom-left) of the all-list, coordinates
    // clamped to [-w, 2w] and [-h, 2h] and stored as two's-complement words
    // (the remote frame buffer's quad array). False when out of memory.
    static bool packScreenQuads(WidgetTable const& table, KlyChunkStringArray& names, KlyChunkArray<uint32_t>& quads,
                                uint16_t screenWidth, uint16_t screenHeight);

private:
    bool append(List& list, WidgetCache* cache);
};

} // namespace zorv

#endif
