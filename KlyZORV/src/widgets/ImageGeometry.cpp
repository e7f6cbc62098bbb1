/*
 * Works out where an image sits inside a widget, turns image pixels into tightly packed rows,
 * builds the grid of a nine-patch and sorts rectangles into draw lists. For a nine-patch, validate
 * has to come first, because the later steps read the ranges without checking them; gridSize then
 * gives the columns and rows that the vertex and index builders compare their arguments with. A
 * finished buffer can go to addBuffer, which ties its release to the teardown of a command buffer.
 * Pixel blocks and nine-patch buffers come from an allocator passed in by the caller, and their
 * builders report failure as null.
 */
#include "zorv/ImageGeometry.h"

#include <new>
#include <string.h>

#include "KlyImageInfo.h"
#include "zorv/WidgetCache.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {

namespace {
char const kNinePatchTag[] = "NinePatchHelper.cpp";
char const kImageTag[] = "ImageRenderer.cpp";

// Gives the distance from the start edge for content that leaves room free on an axis. With 40
// free, centre gives 20 and end gives 40; other values fall back to 0, the start.
float alignOffset(int32_t alignment, float room)
{
    switch (alignment)
    {
    case kAlignCenter:
        return room / 2.0f;
    case kAlignEnd:
        return room;
    default:
        return 0.0f;
    }
}

// One axis of scale mode 0: the image keeps its size; a wider image is
// cropped through the texture coordinates.
void originalAxis(float extent, float image, int32_t alignment, float& drawn, float& offset, float& scale,
                  float& texOffset)
{
    // The image fits, so the texture scale and offset stay as the caller set them; compute presets
    // 1 and 0, which shows the whole image.
    if (extent >= image)
    {
        drawn = image;
        offset = alignOffset(alignment, extent - image);
        return;
    }
    // The image is larger than the widget, so the extent is filled and the texture window shrinks.
    // For extent 50 and image 200 the scale is 0.25; centred, the window runs from 0.5 - 0.125 =
    // 0.375 to 0.625, and with end alignment it starts at 0.75. The offset is not written here and
    // keeps the caller's 0.
    drawn = extent;
    scale = extent / image;
    switch (alignment)
    {
    case kAlignCenter:
        texOffset = 0.5f - scale / 2.0f;
        break;
    case kAlignEnd:
        texOffset = 1.0f - scale;
        break;
    default:
        texOffset = 0.0f;
        break;
    }
}
} // namespace

// Writes drawn width, drawn height, x offset and y offset to out, in that order, and the texture
// window to t. An unknown mode leaves a size of 1 by 1 at offset 0.
void ImagePlacement::compute(float out[4], uint32_t imageWidth, uint32_t imageHeight, float w, float h,
                             int32_t scaleMode, int32_t horizontalAlignment, int32_t verticalAlignment,
                             TexCoordTransform& t)
{
    // Set before the switch because originalAxis writes these values just when it crops, and modes
    // 1 and 2 do not touch them.
    t.scaleU = t.scaleV = 1.0f;
    t.offsetU = t.offsetV = 0.0f;
    float iw = static_cast<float>(imageWidth);
    float ih = static_cast<float>(imageHeight);
    float dw = 1.0f, dh = 1.0f, ox = 0.0f, oy = 0.0f;
    switch (scaleMode)
    {
    case 0:
        originalAxis(w, iw, horizontalAlignment, dw, ox, t.scaleU, t.offsetU);
        originalAxis(h, ih, verticalAlignment, dh, oy, t.scaleV, t.offsetV);
        break;
    case 1:
        dw = w;
        dh = h;
        break;
    case 2:
    {
        // Keeps the aspect ratio by using the smaller of the two factors. An image of 100 by 100
        // in a widget of 200 by 100 gives a = 2 and b = 1, so it is drawn 100 by 100, with an x
        // offset of 50 when centred. A zero image side gives a factor of 0 instead of a division
        // by zero.
        float a = iw > 0.0f ? w / iw : 0.0f;
        float b = ih > 0.0f ? h / ih : 0.0f;
        if (b > a)
        {
            dw = w;
            dh = ih * a;
        }
        else
        {
            dw = iw * b;
            dh = h;
        }
        ox = alignOffset(horizontalAlignment, w - dw);
        oy = alignOffset(verticalAlignment, h - dh);
        break;
    }
    default:
        break;
    }
    out[0] = dw;
    out[1] = dh;
    out[2] = ox;
    out[3] = oy;
}

void ImagePlacement::compute(Matrix4& matrix, uint32_t imageWidth, uint32_t imageHeight, WidgetCache const& cache,
                             TexCoordTransform& transform)
{
    float p[4];
    compute(p, imageWidth, imageHeight, static_cast<float>(cache.width), static_cast<float>(cache.height),
            cache.image.scaleMode, cache.image.horizontalAlignment, cache.image.verticalAlignment, transform);
    // The drawn size becomes the scale and the offset the translation. The order of the product
    // matters, since the two do not commute.
    matrix = Matrix4::translation(p[2], p[3], 0.0f) * Matrix4::scale(p[0], p[1], 1.0f);
}

// Maps a pixel format to a texture format number. A result of 0 means there is no match, and
// widenImageToRgba refuses an image whose layout gives it.
uint32_t imageTextureFormat(uint32_t pixelFormat)
{
    switch (pixelFormat)
    {
    case 0:
        return 1;
    case 1:
        return 3;
    case 2:
        return 4;
    case 3:
        return 5;
    default:
        return 0;
    }
}

// Keeps the lowest bit of the word and drops the rest: 6 gives 0 and 7 gives 1.
uint32_t imageTextureFlags(uint32_t flagWord)
{
    return flagWord & 1u;
}

// Expands an image to four bytes per pixel in the order R, G, B, A, with no gaps between rows.
// Success gives a new block from frame, even when the source already has that order. Null means
// that the image was refused or the memory ran out.
uint8_t* widenImageToRgba(KlyImageInfo const& image, Allocator& frame)
{
    // RGBX and XBGR carry an unused fourth byte, so with the RGBA layout they are stepped at 4
    // bytes per pixel without asking klyImageBytesPerPixel.
    bool const padded = image.code == KLY_PIXEL_RGBX || image.code == KLY_PIXEL_XBGR;
    uint32_t const bpp =
        padded && image.layout == KLY_IMAGE_LAYOUT_RGBA ? 4u : klyImageBytesPerPixel(image.layout, image.code);
    // The copy loop below picks whole bytes, so the packed 565 codes cannot go through it.
    if (imageTextureFormat(image.layout) == 0 || bpp == 0 || image.code == KLY_PIXEL_RGB565 ||
        image.code == KLY_PIXEL_RGB565A)
        return nullptr;
    uint8_t const* source = image.getPixels();
    // The zero checks must come before the size sums, since height - 1 would wrap for a height of
    // 0.
    if (source == nullptr || image.width == 0 || image.height == 0 ||
        image.bytesPerRow < static_cast<uint64_t>(image.width) * bpp)
        return nullptr;
    // The last row counts without its padding: 2 rows of 3 RGB pixels at 12 bytes per row need 12
    // + 9 = 21 bytes.
    uint64_t const needed =
        static_cast<uint64_t>(image.bytesPerRow) * (image.height - 1) + static_cast<uint64_t>(image.width) * bpp;
    uint64_t const out = static_cast<uint64_t>(image.width) * image.height * 4u;
    // The upper limit on the output also keeps the cast to 32 bits below from losing bits.
    if (needed > image.pixelData->getBufferSize() || out > 0x7FFFFFFFu)
        return nullptr;
    uint8_t* block = static_cast<uint8_t*>(frame.allocate(static_cast<uint32_t>(out), kImageTag, __LINE__));
    if (block == nullptr)
        return nullptr;
    // Source byte of R, G, B and A (-1: opaque) by pixel code.
    int r = 0, g = 0, b = 0, a = -1;
    // Codes without an alpha byte leave a at -1, so the unused byte of RGBX and XBGR is ignored
    // and 255 is written.
    switch (image.code)
    {
    case KLY_PIXEL_GRAY_ALPHA: a = 1; break;
    case KLY_PIXEL_BGR: r = 2; g = 1; b = 0; break;
    case KLY_PIXEL_RGB: case KLY_PIXEL_RGBX: r = 0; g = 1; b = 2; break;
    case KLY_PIXEL_XBGR: r = 3; g = 2; b = 1; break;
    case KLY_PIXEL_ABGR: r = 3; g = 2; b = 1; a = 0; break;
    case KLY_PIXEL_RGBA: r = 0; g = 1; b = 2; a = 3; break;
    default: break;
    }
    for (uint32_t y = 0; y < image.height; ++y)
    {
        uint8_t const* s = source + static_cast<size_t>(y) * image.bytesPerRow;
        uint8_t* d = block + static_cast<size_t>(y) * image.width * 4u;
        for (uint32_t x = 0; x < image.width; ++x, s += bpp, d += 4)
        {
            // Pixels of one or two bytes are treated as grey: the gray-alpha pair 80, 200 becomes
            // 80, 80, 80, 200. A BGR pixel 1, 2, 3 takes the other branch and becomes 3, 2, 1,
            // 255.
            if (bpp <= 2)
            {
                d[0] = d[1] = d[2] = s[0];
            }
            else
            {
                d[0] = s[r];
                d[1] = s[g];
                d[2] = s[b];
            }
            d[3] = a >= 0 ? s[a] : 255;
        }
    }
    return block;
}

// Returns the rows without padding between them and copies just when it has to. If repacked is
// true, the result is a new block from frameAllocator; otherwise it is the caller's own pointer or
// null, so the flag must be read before anything is freed.
void const* packImageRows(void const* pixels, uint64_t available, uint32_t width, uint32_t height,
                          uint32_t bytesPerPixel, uint32_t stride, Allocator& frameAllocator, bool& repacked)
{
    repacked = false;
    uint64_t row = static_cast<uint64_t>(width) * bytesPerPixel;
    // A stride shorter than a row would make rows overlap, so it is refused.
    if (pixels == nullptr || row > UINT32_MAX || stride < row)
        return nullptr;
    // The last row needs only its pixels, not the whole stride.
    uint64_t needed = height > 0 ? static_cast<uint64_t>(stride) * (height - 1) + row : 0;
    if (needed > available)
        return nullptr;
    // With no padding, or with at most one row, the source is already tight.
    if (stride == row || height <= 1)
        return pixels;
    // For rows of 3 pixels at 4 bytes, stride 16 and height 2, the source must hold 16 + 12 = 28
    // bytes and 24 are written.
    uint64_t total = row * height;
    if (total > UINT32_MAX)
        return nullptr;
    unsigned char* block =
        static_cast<unsigned char*>(frameAllocator.allocate(static_cast<uint32_t>(total), kImageTag, 120));
    if (block == nullptr)
        return nullptr;
    unsigned char const* src = static_cast<unsigned char const*>(pixels);
    for (uint32_t y = 0; y < height; ++y)
        memcpy(block + static_cast<size_t>(row) * y, src + static_cast<size_t>(stride) * y, static_cast<size_t>(row));
    repacked = true;
    return block;
}

// ---------------------------------------------------------------------------
// Nine-patch

uint32_t NinePatchHelper::lineCount(StretchRanges r, uint32_t size)
{
    // Without ranges the grid has just its two outer lines. Otherwise a range adds a start and an
    // end line, and an image edge adds one more unless a range touches it: size 10 with range 3 to
    // 6 has 4 lines, with range 0 to 4 it has 3. The arrays filled by textureLines and
    // positionLines are sized by this count.
    if (r.count == 0)
        return 2;
    uint32_t n = 2 * r.count;
    if (r.ranges[0].first != 0)
        ++n;
    if (r.ranges[r.count - 1].last != size - 1)
        ++n;
    return n;
}

// Checks what the other methods take for granted: ranges are inclusive, lie inside the image, and
// ascend without sharing a pixel. Ranges that touch, such as 0 to 2 and 3 to 5, pass. No ranges on
// an axis is valid too.
bool NinePatchHelper::validate(uint32_t imageWidth, uint32_t imageHeight) const
{
    StretchRanges axes[2] = {m_horizontal, m_vertical};
    uint32_t sizes[2] = {imageWidth, imageHeight};
    uint64_t vertices = 1;
    for (unsigned a = 0; a < 2; ++a)
    {
        StretchRanges r = axes[a];
        if (r.count > 0 && (r.ranges == nullptr || sizes[a] == 0))
            return false;
        for (uint32_t i = 0; i < r.count; ++i)
        {
            StretchRange const& s = r.ranges[i];
            bool bad = s.first > s.last || s.last >= sizes[a] || (i > 0 && s.first <= r.ranges[i - 1].last);
            if (bad)
            {
                traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                          "[NinePatchHelper - validate] Stretch ranges out of order or outside the image");
                return false;
            }
        }
        // The ranges of this axis have passed by now, so lineCount can read them and size - 1
        // cannot wrap while ranges exist.
        vertices *= lineCount(r, sizes[a]);
    }
    if (vertices > kMaxGridVertices)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[NinePatchHelper - validate] Nine patch grid too large for 16-bit indices");
        return false;
    }
    return true;
}

void NinePatchHelper::gridSize(uint32_t imageWidth, uint32_t imageHeight, uint32_t& columns, uint32_t& rows) const
{
    columns = lineCount(m_horizontal, imageWidth);
    rows = lineCount(m_vertical, imageHeight);
}

// Counts the indices of one triangle strip over the grid. A band between two rows takes 2 per
// column, and two extra indices join one band to the next. For 4 by 4 lines that is 3 * 8 + 2 * 2
// = 28, the same as 5 * 3 * 2 - 2.
uint32_t NinePatchHelper::indexCount(uint32_t columns, uint32_t rows)
{
    if (rows < 2 || columns == 0)
        return 0;
    return (columns + 1) * (rows - 1) * 2 - 2;
}

// Writes the grid lines as texture coordinates from 0 to 1. Since last is inclusive, the end line
// lies one pixel after it: size 10 with range 3 to 6 gives 0, 0.3, 0.7, 1. A range that touches an
// edge shares the edge's line, which keeps the number of lines equal to lineCount.
void NinePatchHelper::textureLines(StretchRanges r, uint32_t size, float* out, uint32_t count)
{
    uint32_t n = 0;
    float s = static_cast<float>(size);
    if (n < count)
        out[n++] = 0.0f;
    for (uint32_t i = 0; i < r.count && n < count; ++i)
    {
        if (r.ranges[i].first != 0)
            out[n++] = static_cast<float>(r.ranges[i].first) / s;
        if (r.ranges[i].last != size - 1 && n < count)
            out[n++] = static_cast<float>(r.ranges[i].last + 1) / s;
    }
    if (n < count)
        out[n++] = 1.0f;
}

bool NinePatchHelper::positionLines(StretchRanges r, uint32_t size, float widgetSize, float* out, uint32_t count)
{
    if (r.count == 0)
    {
        textureLines(r, size, out, count);
        return true;
    }
    float s = static_cast<float>(size);
    // The line list with each range's end line at its last pixel, and
    // whether the segment that ends at each line stretches.
    uint32_t n = 0;
    out[n++] = 0.0f;
    float stretched = 0.0f;
    for (uint32_t i = 0; i < r.count; ++i)
    {
        float start = static_cast<float>(r.ranges[i].first) / s;
        float end = r.ranges[i].last == size - 1 ? 1.0f : static_cast<float>(r.ranges[i].last) / s;
        stretched += end - start;
        if (r.ranges[i].first != 0 && n < count)
            out[n++] = start;
        if (r.ranges[i].last != size - 1 && n < count)
            out[n++] = static_cast<float>(r.ranges[i].last) / s;
    }
    if (n < count)
        out[n++] = 1.0f;
    // Guards the division by stretched below. A lone range 3 to 3 of size 10 starts and ends at
    // 0.3, so its length is 0 and the call fails.
    if (!(stretched > 0.0f))
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[NinePatchHelper - calculateStretchRangeVertices] Error creating nine patch stretches");
        return false;
    }
    float fixed = 1.0f - stretched;
    // A widget without size gives ratio 0, so the fixed segments vanish and the stretching ones
    // take the full length.
    float ratio = widgetSize > 0.0f ? s / widgetSize : 0.0f;
    // Segments alternate between fixed and stretching, so knowing the first one settles the rest.
    bool stretch = r.ranges[0].first == 0;
    float previous = out[0];
    float position = 0.0f;
    out[0] = 0.0f;
    for (uint32_t i = 1; i < n; ++i)
    {
        // The array is rewritten in place, so the old value must be read before the new position
        // replaces it.
        float length = out[i] - previous;
        previous = out[i];
        if (stretch)
            position += length / stretched * (1.0f - fixed * ratio);
        else
            position += length * ratio;
        stretch = !stretch;
        // In a widget of 2 the example's first line would be 0.3 * 5 = 1.5 and is cut to 1. The
        // running position is not cut, so the later sums stay right.
        out[i] = position < 0.0f ? 0.0f : (position > 1.0f ? 1.0f : position);
    }
    return true;
}

// Builds the strip in the vertex order of getNinePatchVertexBuffer, row by row. The count must
// equal indexCount, because it sets the size of the block that the loops fill.
uint16_t* NinePatchHelper::getNinePatchIndexBuffer(uint32_t count, uint32_t columns, uint32_t rows,
                                                   Allocator& allocator)
{
    if (count != indexCount(columns, rows) || static_cast<uint64_t>(columns) * rows > kMaxGridVertices)
        return nullptr;
    // An empty strip still asks for 2 bytes, so that null can mean out of memory.
    uint16_t* indices =
        static_cast<uint16_t*>(allocator.allocate(count > 0 ? count * 2u : 2u, kNinePatchTag, 110));
    if (indices == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[NinePatchHelper - getNinePatchIndexBuffer] Out of memory.                                                  Error allocating temporary for nine patch index buffer");
        return nullptr;
    }
    uint32_t n = 0;
    for (uint32_t r = 0; r + 1 < rows; ++r)
    {
        for (uint32_t c = 0; c < columns; ++c)
        {
            indices[n++] = static_cast<uint16_t>(r * columns + c);
            indices[n++] = static_cast<uint16_t>((r + 1) * columns + c);
        }
        if (r + 2 < rows)
        {
            // Repeats the last index of this band and the first of the next, which yields
            // triangles without area. Two columns and three rows give 0 2 1 3, 3 2, 2 4 3 5. The
            // pair also keeps the index count of a band even, so the winding does not flip.
            indices[n++] = static_cast<uint16_t>((r + 1) * columns + columns - 1);
            indices[n++] = static_cast<uint16_t>((r + 1) * columns);
        }
    }
    return indices;
}

// Returns columns times rows vertices that the caller then owns, or null with the temporary memory
// given back. Columns and rows must match the ranges, since they size the arrays.
NinePatchVertex* NinePatchHelper::getNinePatchVertexBuffer(uint32_t imageWidth, uint32_t imageHeight,
                                                           float widgetWidth, float widgetHeight, uint32_t columns,
                                                           uint32_t rows, Allocator& allocator) const
{
    if (columns != lineCount(m_horizontal, imageWidth) || rows != lineCount(m_vertical, imageHeight) ||
        static_cast<uint64_t>(columns) * rows > kMaxGridVertices)
        return nullptr;
    float* lines = static_cast<float*>(allocator.allocate((columns + rows) * 2u * sizeof(float), kNinePatchTag, 70));
    if (lines == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[NinePatchHelper - getNinePatchVertexBuffer] Out of memory.                                                  Error allocating temporary memory for nine patch vertex buffer");
        return nullptr;
    }
    // One block holds the four line arrays one after the other; with 4 columns and 4 rows they
    // start at floats 0, 4, 8 and 12.
    float* xs = lines;
    float* ys = xs + columns;
    float* us = ys + rows;
    float* vs = us + columns;
    NinePatchVertex* vertices =
        static_cast<NinePatchVertex*>(allocator.allocate(columns * rows * sizeof(NinePatchVertex), kNinePatchTag, 81));
    if (vertices == nullptr)
    {
        allocator.free(lines);
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[NinePatchHelper - getNinePatchVertexBuffer] Out of memory.                                                  Error allocating temporary for nine patch vertex buffer");
        return nullptr;
    }
    textureLines(m_horizontal, imageWidth, us, columns);
    textureLines(m_vertical, imageHeight, vs, rows);
    if (!positionLines(m_horizontal, imageWidth, widgetWidth, xs, columns) ||
        !positionLines(m_vertical, imageHeight, widgetHeight, ys, rows))
    {
        allocator.free(vertices);
        allocator.free(lines);
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[NinePatchHelper - getNinePatchVertexBuffer] Error creating nine patch vertex buffers");
        return nullptr;
    }
    for (uint32_t r = 0; r < rows; ++r)
    {
        for (uint32_t c = 0; c < columns; ++c)
        {
            NinePatchVertex& v = vertices[r * columns + c];
            v.x = xs[c];
            v.y = ys[r];
            v.u = us[c];
            v.v = vs[r];
        }
    }
    allocator.free(lines);
    return vertices;
}

// Takes over block in either case. After true, the teardown command holds it; after false, it has
// already been freed through allocator and must not be used again.
bool NinePatchHelper::addBuffer(void* block, CommandBuffer& buffer, Allocator& allocator)
{
    void* raw = buffer.allocator->allocate(sizeof(FreeMemoryCommand), kNinePatchTag, 129);
    if (raw == nullptr)
    {
        allocator.free(block);
        return false;
    }
    FreeMemoryCommand* command = new (raw) FreeMemoryCommand(block);
    if (!buffer.appendTeardown(command))
    {
        // The command was built with placement new, so its destructor is called by hand before its
        // memory goes back to the allocator it came from.
        command->~FreeMemoryCommand();
        buffer.allocator->free(raw);
        allocator.free(block);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Rectangles

void RectanglePartition::partition(WidgetCache* const* caches, uint32_t n, WidgetCache const** fill,
                                   WidgetCache const** border, Range fillRanges[4], Range borderRanges[4])
{
    // The fill and border arrays need room for 2 * n pointers: the first n for caches without
    // viewport clipping, the rest for clipped ones. In each half, blended entries grow from the
    // front and opaque ones from the back, in reverse order. A cache adds at most one entry per
    // array, so the two ends cannot cross. With n = 3, no clipping and just cache 1 blended, fill
    // holds caches 1, 2, 0 and its ranges are 0 to 1 and 1 to 3.
    uint32_t fillFront[2] = {0, n}, fillBack[2] = {n, 2 * n};
    uint32_t borderFront[2] = {0, n}, borderBack[2] = {n, 2 * n};
    for (uint32_t i = 0; i < n; ++i)
    {
        WidgetCache const* c = caches[i];
        unsigned group = (c->flags & kFlagViewPortClip) != 0 ? 1u : 0u;
        float a = c->color.a;
        float fillAlpha = c->rectangle.fillColor.a * a;
        float borderAlpha = c->rectangle.borderColor.a * a;
        uint32_t t = c->rectangle.borderThickness;
        // The border drawn is at most half the smaller side; a fill with
        // nothing left inside it is not drawn.
        int32_t smaller = c->width < c->height ? c->width : c->height;
        uint32_t half = smaller > 0 ? static_cast<uint32_t>(smaller) / 2u : 0u;
        uint32_t drawn = t < half ? t : half;
        // A 10 by 6 widget with thickness 4 draws a border of 3, which leaves 6 - 6 = 0 and no
        // fill; thickness 2 leaves 2 and keeps it. The signed 64-bit type matters because drawn is
        // unsigned, and a negative rest would otherwise read as a large positive one.
        bool inside = c->width - 2 * static_cast<int64_t>(drawn) > 0 && c->height - 2 * static_cast<int64_t>(drawn) > 0;
        if (fillAlpha > 0.0f && inside)
        {
            if (fillAlpha == 1.0f)
                fill[--fillBack[group]] = c;
            else
                fill[fillFront[group]++] = c;
        }
        if (t > 0 && borderAlpha > 0.0f)
        {
            if (borderAlpha == 1.0f)
                border[--borderBack[group]] = c;
            else
                border[borderFront[group]++] = c;
        }
    }
    for (unsigned g = 0; g < 2; ++g)
    {
        // Ranges are half open. Entries 0 and 1 are the blended and opaque parts without clipping,
        // 2 and 3 the same with clipping.
        uint32_t start = g * n, end = (g + 1) * n;
        fillRanges[2 * g] = {start, fillFront[g]};
        fillRanges[2 * g + 1] = {fillBack[g], end};
        borderRanges[2 * g] = {start, borderFront[g]};
        borderRanges[2 * g + 1] = {borderBack[g], end};
    }
}

} // namespace zorv
