#ifndef ZORV_IMAGE_GEOMETRY_H
#define ZORV_IMAGE_GEOMETRY_H

#include <stdint.h>

#include "zorv/Allocator.h"
#include "zorv/Command.h"
#include "zorv/Matrix.h"
#include "zorv/ResourceManagers.h"

class KlyImageInfo;

namespace zorv {

// The widget size an image cache's nine-patch grid was built for, the rule
// both image renderers follow: a grid is built (again) whenever the widget
// wants one and its size differs from the grid's, whether the texture was
// loaded now or found cached; a grid that could not be built is not drawn
// until the size changes.
struct NinePatchGridSize
{
    int32_t width;
    int32_t height;
    uint8_t failed;

    void reset()
    {
        width = height = -1;
        failed = 0;
    }
    bool stale(bool wantsGrid, int32_t widgetWidth, int32_t widgetHeight) const
    {
        return wantsGrid && (width != widgetWidth || height != widgetHeight);
    }
    void settle(int32_t widgetWidth, int32_t widgetHeight, bool buildFailed)
    {
        width = widgetWidth;
        height = widgetHeight;
        failed = buildFailed ? 1 : 0;
    }
};

struct WidgetCache;

// Scale, then offset of the texture coordinates of a placed image.
struct TexCoordTransform
{
    float scaleU;
    float scaleV;
    float offsetU;
    float offsetV;
};

// Where an image lands inside its widget and which part of it shows.
struct ImagePlacement
{
    // The placement matrix translation(ox, oy, 0) * scale(dw, dh, 1) for
    // the unit quad in the widget's local space, from the cache's scale mode
    // (0 original size, 1 fit, 2 keep aspect) and internal alignments.
    static void compute(Matrix4& matrix, uint32_t imageWidth, uint32_t imageHeight, WidgetCache const& cache,
                        TexCoordTransform& transform);
    // The same from plain values; also gives the drawn size and offset.
    static void compute(float out[4], uint32_t imageWidth, uint32_t imageHeight, float width, float height,
                        int32_t scaleMode, int32_t horizontalAlignment, int32_t verticalAlignment,
                        TexCoordTransform& transform);
};

// Texture format of an image pixel format: 0 -> 1, 1 -> 3, 2 -> 4, 3 -> 5,
// anything else 0.
uint32_t imageTextureFormat(uint32_t pixelFormat);
// Texture flags of an image: bit 0 (opaque) of its flag word only.
uint32_t imageTextureFlags(uint32_t flagWord);

// The pixels of a decoded image as tightly packed 8-bit RGBA (gray is
// spread over the three colours, a missing alpha is 255) in a frame block
// of width * height * 4 bytes. A pixel's width and byte order follow its
// pixel code: the recoder hands the four-byte rgb codes over with the rgba
// layout. Null for the 5-6-5 codes, a code the layout cannot hold, no
// pixels, rows shorter than the width, a pixel buffer shorter than its rows
// (checked before anything is read), sizes past 31 bits or no memory.
uint8_t* widenImageToRgba(KlyImageInfo const& image, Allocator& frameAllocator);

// Rows of a pixel block of `available` bytes packed to exactly
// width * bytesPerPixel bytes each. When the stride already equals that row
// size the source is answered as it is (repacked false). Otherwise a
// frame-allocator block is filled; null on overflow (stride below the row
// size, sizes past 32 bits), for a block that does not hold every row
// (checked before anything is read) or without memory.
void const* packImageRows(void const* pixels, uint64_t available, uint32_t width, uint32_t height,
                          uint32_t bytesPerPixel, uint32_t stride, Allocator& frameAllocator, bool& repacked);

// First and last stretchable pixel, both inclusive.
struct StretchRange
{
    uint32_t first;
    uint32_t last;
};

struct StretchRanges
{
    StretchRange const* ranges;
    uint32_t count;
};

struct NinePatchVertex
{
    float x;
    float y;
    float u;
    float v;
};

// Grid, vertices and index strip of nine-patch images.
class NinePatchHelper
{
public:
    // Grid lines of one axis are limited so that the grid's vertices stay
    // addressable by 16-bit indices.
    static constexpr uint32_t kMaxGridVertices = 65536;

    NinePatchHelper(StretchRanges horizontal, StretchRanges vertical) : m_horizontal(horizontal), m_vertical(vertical)
    {
    }

    // Ranges that are ascending, do not overlap, lie inside the image and
    // give a grid of at most kMaxGridVertices vertices. Anything else is
    // refused with a trace.
    bool validate(uint32_t imageWidth, uint32_t imageHeight) const;
    void gridSize(uint32_t imageWidth, uint32_t imageHeight, uint32_t& columns, uint32_t& rows) const;
    static uint32_t indexCount(uint32_t columns, uint32_t rows);
    static uint16_t* getNinePatchIndexBuffer(uint32_t count, uint32_t columns, uint32_t rows, Allocator& allocator);
    // columns * rows vertices; positions are fractions of the widget size.
    NinePatchVertex* getNinePatchVertexBuffer(uint32_t imageWidth, uint32_t imageHeight, float widgetWidth,
                                              float widgetHeight, uint32_t columns, uint32_t rows,
                                              Allocator& allocator) const;
    // Queues the block's release after the frame's uploads; when that is
    // not possible the block is freed at once and the result is false.
    static bool addBuffer(void* block, CommandBuffer& buffer, Allocator& allocator);

    // Per axis: texture coordinates of the grid lines (count lines).
    static void textureLines(StretchRanges ranges, uint32_t size, float* out, uint32_t count);
    // Per axis: the positions of the grid lines for a widget extent; false
    // when the ranges leave nothing to stretch.
    static bool positionLines(StretchRanges ranges, uint32_t size, float widgetSize, float* out, uint32_t count);
    static uint32_t lineCount(StretchRanges ranges, uint32_t size);

private:
    StretchRanges m_horizontal;
    StretchRanges m_vertical;
};

// The split of a frame's rectangles into fill and border lists.
struct RectanglePartition
{
    enum Group
    {
        kTranslucent = 0,
        kOpaque = 1,
        kTranslucentClipped = 2,
        kOpaqueClipped = 3
    };
    struct Range
    {
        uint32_t begin;
        uint32_t end;
    };
    // fill and border hold 2n entries each.
    static void partition(WidgetCache* const* caches, uint32_t n, WidgetCache const** fill,
                          WidgetCache const** border, Range fillRanges[4], Range borderRanges[4]);
};

} // namespace zorv

#endif
