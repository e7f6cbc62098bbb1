/*
 * Draws images through OpenVG, either from pixels or from a record of paths and paints. The raster
 * object uploads its pixels into a VGImage when constructed and does not need them afterwards. The
 * vector object keeps a pointer to its record, which must outlive it, and makes its OpenVG paths
 * and paints from it while drawing. Both can also draw their shape in a single touch paint instead
 * of their own colours. They own their OpenVG handles until destruction and report an estimated
 * cost, which the resourcer's cache uses as their size.
 */
#include "KlyOpenVGImageObjects.h"

#include <string.h>

#include "KlyVectorImageData.h"
#include "memory/KlyMemoryManager.h"

namespace kly {
namespace openvg {

// Code 8 is an rgba word and 9 an abgr word only as the bytes lie on a
// little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel codes 8 and 9 assume little-endian words");

namespace {

// Bits charged for a pixel in costOf, which is not always the format's own size: VG_BW_1 counts as
// 8 and VG_A_1 as 4. Formats not listed count as 32.
uint32_t bitsOf(VGImageFormat f)
{
    switch (f)
    {
    case VG_sRGB_565: case VG_sRGBA_5551: case VG_sRGBA_4444: case VG_sARGB_1555: case VG_sARGB_4444:
    case VG_sBGR_565: case VG_sBGRA_5551: case VG_sBGRA_4444: case VG_sABGR_1555: case VG_sABGR_4444:
        return 16;
    case VG_sL_8: case VG_lL_8: case VG_A_8: case VG_BW_1: return 8;
    case VG_A_1: case VG_A_4: return 4;
    default: return 32;
    }
}

// Compares bytes, so a matrix holding -0.0 is not taken for the identity. That costs only a
// needless multiplication.
bool isIdentity(float const* m)
{
    static float const identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    return memcmp(m, identity, sizeof(identity)) == 0;
}

// A negative b gives 0 instead of becoming a huge unsigned number: minU(100, -5) is 0 and
// minU(100, 30) is 30.
uint32_t minU(uint32_t a, int32_t b) { return b < 0 ? 0 : (a < static_cast<uint32_t>(b) ? a : static_cast<uint32_t>(b)); }

} // namespace

// The constructor uploads with this format too, so it has to agree with the bytes of the source.
// VG_sABGR_8888 names a word from its top byte down, which on a little-endian machine puts R, G,
// B, A in memory. Pixel codes matter only for layouts other than 0, 1 and 2, where anything but 8
// is taken as abgr.
VGImageFormat KlyOpenVGRasterImage::formatOf(uint32_t layout, uint32_t pixelCode)
{
    if (layout == 0)
        return VG_sL_8;  // gray: white-on-alpha would lose the gray; luminance keeps it
    if (layout == 1)
        return VG_sABGR_8888;  // gray and alpha, expanded
    if (layout == 2)
        return VG_sRGB_565;
    return pixelCode == 8 ? VG_sRGBA_8888 : VG_sABGR_8888;
}

// Rounds the width up to 16 and the height up to 4 pixels, then adds a fixed 200 bytes. A 565
// image of 100 x 50 counts as 112 x 52, which is 11648 bytes, and costs 11848.
uint32_t KlyOpenVGRasterImage::costOf(VGImageFormat format, uint32_t width, uint32_t height)
{
    uint64_t w = (static_cast<uint64_t>(width) + 15) / 16 * 16;
    uint64_t h = (static_cast<uint64_t>(height) + 3) / 4 * 4;
    uint64_t bytes = (bitsOf(format) * w * h + 7) / 8 + 200;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

KlyOpenVGRasterImage::KlyOpenVGRasterImage(VgCalls& vg, KlyRasterSource const& source)
    : m_vg(vg), m_width(source.width), m_height(source.height)
{
    m_format = formatOf(source.layout, source.pixelCode);
    // Without pixels or with a side of 0 or above 8192 there is no image handle, and both draw
    // methods then return at once. The limit also keeps the casts to VGint in range.
    if (!source.pixels || source.width == 0 || source.height == 0 || source.width > 8192 || source.height > 8192)
        return;
    m_image = m_vg.vgCreateImage(m_format, static_cast<VGint>(source.width), static_cast<VGint>(source.height),
                                 VG_IMAGE_QUALITY_BETTER);
    if (m_image == VG_INVALID_HANDLE)
        return;
    VGint w = static_cast<VGint>(source.width), h = static_cast<VGint>(source.height);
    if (source.layout == 1)
    {
        // Gray and alpha: one row at a time into abgr words (r = g = b = gray).
        uint32_t* row = static_cast<uint32_t*>(kly_mem_calloc(source.width, 4));
        if (!row)
            return;
        for (uint32_t y = 0; y < source.height; ++y)
        {
            uint8_t const* in = source.pixels + static_cast<size_t>(y) * source.width * 2;
            for (uint32_t x = 0; x < source.width; ++x)
            {
                uint32_t g = in[x * 2], a = in[x * 2 + 1];
                // Gray 0x80 with alpha 0xFF becomes 0xFF808080.
                row[x] = (a << 24) | (g << 16) | (g << 8) | g;
            }
            // OpenVG copies the row during the call, so the same buffer can serve the next row and
            // be freed after the loop.
            m_vg.vgImageSubData(m_image, row, w * 4, VG_sABGR_8888, 0, static_cast<VGint>(y), w, 1);
        }
        kly_mem_free(row);
    }
    else
    {
        // The stride is the width times the pixel size, so the source rows must have no padding;
        // makeRaster checks this before it builds the source.
        VGint bytes = source.layout == 0 ? 1 : (source.layout == 2 ? 2 : 4);
        m_vg.vgImageSubData(m_image, source.pixels, bytes * w, m_format, 0, 0, w, h);
    }
    m_cost = costOf(m_format, source.width, source.height);
}

KlyOpenVGRasterImage::~KlyOpenVGRasterImage()
{
    if (m_image != VG_INVALID_HANDLE)
        m_vg.vgDestroyImage(m_image);
}

// The rectangle selects a part of the image, in image pixels. One that starts at 0, 0 and covers
// at least the full size takes the short way without a child image.
void KlyOpenVGRasterImage::draw(int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (m_image == VG_INVALID_HANDLE)
        return;
    if (x == 0 && y == 0 && width >= static_cast<int32_t>(m_width) && height >= static_cast<int32_t>(m_height))
    {
        m_vg.vgDrawImage(m_image);
        return;
    }
    // The part is clipped to the image: a rectangle reaching past its edge
    // would be refused as a whole.
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= m_width || static_cast<uint32_t>(y) >= m_height)
        return;
    // For a 100 x 50 image, a part at x 90 that is 30 wide gives a child 10 wide. A width or
    // height of 0 or less becomes 0, for which OpenVG returns no handle. The child shares the
    // pixels of its parent, so nothing is copied.
    VGImage child = m_vg.vgChildImage(m_image, x, y, static_cast<VGint>(minU(m_width - static_cast<uint32_t>(x), width)),
                                      static_cast<VGint>(minU(m_height - static_cast<uint32_t>(y), height)));
    if (child == VG_INVALID_HANDLE)
        return;
    m_vg.vgDrawImage(child);
    m_vg.vgDestroyImage(child);
}

// Copies the image's alpha into a one-bit mask and multiplies that by the touch paint, so covered
// pixels get the plain touch colour and no image colours. Images without alpha count as fully
// covered. The paint and the image mode stay changed on return.
void KlyOpenVGRasterImage::drawTouch(int32_t x, int32_t y, int32_t width, int32_t height, VGPaint touchPaint)
{
    if (m_image == VG_INVALID_HANDLE)
        return;
    VGImage mask = m_vg.vgCreateImage(VG_A_1, width, height, VG_IMAGE_QUALITY_NONANTIALIASED);
    if (mask == VG_INVALID_HANDLE)
        return;
    m_vg.vgCopyImage(mask, 0, 0, m_image, x, y, static_cast<VGint>(minU(m_width, width)),
                     static_cast<VGint>(minU(m_height, height)), VG_FALSE);  // the copy clips itself
    m_vg.vgSetPaint(touchPaint, VG_FILL_PATH | VG_STROKE_PATH);
    m_vg.vgSeti(VG_IMAGE_MODE, VG_DRAW_IMAGE_MULTIPLY);
    m_vg.vgDrawImage(mask);
    m_vg.vgDestroyImage(mask);
}

// Worked out from the record alone, so the cost is known before a path or paint exists. A path
// costs 240 plus 12 a segment, so one gradient paint (630) and one path of 10 segments (360) cost
// 990.
uint32_t KlyOpenVGVectorImage::costOf(KlyVectorImageRecord const* record)
{
    if (!record)
        return 0;
    uint64_t cost = 0;
    for (uint32_t i = 0; i < record->paintCount; ++i)
    {
        cost += 390;
        KlyVectorImageGradient const* p = record->getPaint(i);
        if (p && (p->paintType == VG_PAINT_TYPE_LINEAR_GRADIENT || p->paintType == VG_PAINT_TYPE_RADIAL_GRADIENT))
            cost += 240;
    }
    for (uint32_t i = 0; i < record->pathCount; ++i)
    {
        KlyVectorImagePath const* p = record->getPath(i);
        uint32_t segments = p ? p->record.segmentCount : 0;
        cost += 240 + static_cast<uint32_t>(segments * 8 * 1.5);
    }
    return cost > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cost);
}

KlyOpenVGVectorImage::KlyOpenVGVectorImage(VgCalls& vg, KlyVectorImageRecord const* record)
    : m_vg(vg), m_record(record), m_cost(costOf(record))
{
}

uint32_t KlyOpenVGVectorImage::width() const
{
    // A size that is not positive is reported as 0, since a negative one must not reach the
    // unsigned cast.
    return m_record != nullptr && m_record->width > 0 ? static_cast<uint32_t>(m_record->width) : 0;
}

uint32_t KlyOpenVGVectorImage::height() const
{
    return m_record != nullptr && m_record->height > 0 ? static_cast<uint32_t>(m_record->height) : 0;
}

KlyOpenVGVectorImage::~KlyOpenVGVectorImage()
{
    for (VGPath p : m_paths)
        if (p != VG_INVALID_HANDLE)
            m_vg.vgDestroyPath(p);
    for (VGPaint p : m_paints)
        if (p != VG_INVALID_HANDLE)
            m_vg.vgDestroyPaint(p);
}

// Returns the paint in the slot of the same index, owned by this object. The slots can be fewer
// than the record's paints when memory ran out in drawPaths, hence the check against both counts.
VGPaint KlyOpenVGVectorImage::paintOf(int32_t index)
{
    if (index < 0 || static_cast<uint32_t>(index) >= m_record->paintCount || static_cast<size_t>(index) >= m_paints.size())
        return VG_INVALID_HANDLE;
    VGPaint& cached = m_paints[static_cast<size_t>(index)];
    if (cached != VG_INVALID_HANDLE || m_built)
        return cached;
    KlyVectorImageGradient const* record = m_record->getPaint(static_cast<unsigned>(index));
    if (!record)
        return VG_INVALID_HANDLE;
    cached = m_vg.vgCreatePaint();
    if (cached == VG_INVALID_HANDLE)
        return cached;
    bool linear = record->paintType == VG_PAINT_TYPE_LINEAR_GRADIENT;
    bool radial = record->paintType == VG_PAINT_TYPE_RADIAL_GRADIENT;
    if (!linear && !radial)
    {
        // For a plain colour the first four geometry values are its red, green, blue and alpha.
        // The type need not be set because a new OpenVG paint is a colour paint.
        m_vg.vgSetParameterfv(cached, VG_PAINT_COLOR, 4, record->geometry);
        return cached;
    }
    KlyVectorImageColorRamp ramp;
    if (!m_record->getRamp(record->rampIndex, ramp))
        return cached;  // a ramp out of range leaves the default paint
    m_vg.vgSetParameteri(cached, VG_PAINT_TYPE, static_cast<VGint>(record->paintType));
    // A linear gradient takes its two end points as 4 values; a radial one takes centre, focus and
    // radius as 5.
    m_vg.vgSetParameterfv(cached, linear ? VG_PAINT_LINEAR_GRADIENT : VG_PAINT_RADIAL_GRADIENT, linear ? 4 : 5,
                          record->geometry);
    m_vg.vgSetParameteri(cached, VG_PAINT_COLOR_RAMP_SPREAD_MODE, static_cast<VGint>(record->spreadMode));
    // Testing firstStop first keeps the subtraction from wrapping. With 10 stops in the record, a
    // ramp of 3 stops starting at 8 fails, as only 2 are left, and the paint keeps OpenVG's
    // default ramp. A stop is five floats, so the last test keeps the product within VGint.
    if (ramp.firstStop <= m_record->stopCount && ramp.stopCount <= m_record->stopCount - ramp.firstStop &&
        ramp.stopCount <= 0x7FFFFFFF / 5)
        m_vg.vgSetParameterfv(cached, VG_PAINT_COLOR_RAMP_STOPS, static_cast<VGint>(ramp.stopCount * 5),
                              m_record->stops[ramp.firstStop].values);
    return cached;
}

// While the cache is being filled a path's position is simply the order of the calls, so the first
// pass must ask for the indexes once each, from 0 upwards. A path that cannot be made is stored as
// an invalid handle to keep the later positions right.
VGPath KlyOpenVGVectorImage::pathOf(uint32_t index)
{
    if (m_built)
        return index < m_paths.size() ? m_paths[index] : VG_INVALID_HANDLE;
    KlyVectorImagePath const* record = m_record->getPath(index);
    VGPath path = VG_INVALID_HANDLE;
    if (record)
    {
        uint32_t n = record->record.segmentCount;
        path = m_vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, static_cast<VGint>(n),
                                 static_cast<VGint>(record->coordinateCount), VG_PATH_CAPABILITY_APPEND_TO);
        kly::memory::GrowArray<VGubyte> commands;
        if (path != VG_INVALID_HANDLE && n > 0 && commands.tryReserve(n))
        {
            // OpenVG wants the commands as bytes, so the low byte of each stored segment is copied
            // out first.
            for (uint32_t i = 0; i < n; ++i)
                (void)commands.tryAppend(static_cast<VGubyte>(record->segments[i] & 0xFF));
            m_vg.vgAppendPathData(path, static_cast<VGint>(n), commands.data(), record->coordinates);
        }
    }
    // A path that could not be stored would have no owner to destroy it, so it is given up at
    // once.
    if (!m_paths.tryAppend(path) && path != VG_INVALID_HANDLE)
    {
        m_vg.vgDestroyPath(path);
        path = VG_INVALID_HANDLE;
    }
    return path;
}

// Plays the record's paths in order, for both the normal and the touch pass. Path and paint
// matrices are applied on top of the caller's, which are put back at the end.
void KlyOpenVGVectorImage::drawPaths(VGPaint touchPaint, bool touch)
{
    if (!m_record)
        return;
    float m[9], p[9];
    // Reads whichever matrix is current, so the caller must have the path matrix mode selected. In
    // another mode the wrong matrix would be saved and later loaded as the path matrix.
    m_vg.vgGetMatrix(m);
    m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_FILL_PAINT_TO_USER);
    m_vg.vgGetMatrix(p);
    m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    // The slots are made before the first paint is, because paintOf holds a reference into the
    // array while it fills a slot.
    if (!m_paintsSized)
    {
        for (uint32_t i = 0; i < m_record->paintCount; ++i)
            if (!m_paints.tryAppend(VG_INVALID_HANDLE))
                break;
        m_paintsSized = true;
    }
    for (uint32_t i = 0; i < m_record->pathCount; ++i)
    {
        KlyVectorImagePath const* path = m_record->getPath(i);
        if (!path)
        {
            if (!m_built)
                pathOf(i);  // keeps the cache in record order
            continue;
        }
        KlyVectorImagePathRecord const& r = path->record;
        if (!touch)
        {
            // Reloading the caller's paint matrix stops one path's paint matrix from carrying over
            // to the next. The mode has to be back on the path matrix before the loads below.
            m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_FILL_PAINT_TO_USER);
            m_vg.vgLoadMatrix(p);
            if (!isIdentity(r.paintMatrix))
                m_vg.vgMultMatrix(r.paintMatrix);
            m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
        }
        m_vg.vgLoadMatrix(m);
        m_vg.vgMultMatrix(r.pathMatrix);
        m_vg.vgSeti(VG_STROKE_CAP_STYLE, static_cast<VGint>(r.capStyle));
        m_vg.vgSeti(VG_STROKE_JOIN_STYLE, static_cast<VGint>(r.joinStyle));
        if (r.joinStyle == VG_JOIN_MITER)
            m_vg.vgSetf(VG_STROKE_MITER_LIMIT, r.miterLimit);
        m_vg.vgSetf(VG_STROKE_LINE_WIDTH, r.lineWidth);
        // A negative or too large paint index means that the path has no stroke or no fill.
        bool hasStroke = r.strokePaint >= 0 && static_cast<uint32_t>(r.strokePaint) < m_record->paintCount;
        bool hasFill = r.fillPaint >= 0 && static_cast<uint32_t>(r.fillPaint) < m_record->paintCount;
        VGPaint stroke = VG_INVALID_HANDLE, fill = VG_INVALID_HANDLE;
        if (hasStroke)
        {
            if (!touch)
            {
                stroke = paintOf(r.strokePaint);
                if (stroke != VG_INVALID_HANDLE)
                    m_vg.vgSetPaint(stroke, VG_STROKE_PATH);
            }
            if (r.dashCount > 0)
            {
                m_vg.vgSetfv(VG_STROKE_DASH_PATTERN, static_cast<VGint>(r.dashCount), path->dashes);
                m_vg.vgSetf(VG_STROKE_DASH_PHASE, r.dashPhase);
                m_vg.vgSeti(VG_STROKE_DASH_PHASE_RESET, VG_FALSE);
            }
        }
        if (hasFill)
        {
            m_vg.vgSeti(VG_FILL_RULE, static_cast<VGint>(r.fillRule));
            if (!touch)
            {
                fill = paintOf(r.fillPaint);
                if (fill != VG_INVALID_HANDLE)
                    m_vg.vgSetPaint(fill, VG_FILL_PATH);
            }
        }
        VGPath vgPath = pathOf(i);
        if (vgPath != VG_INVALID_HANDLE)
        {
            VGbitfield modes = 0;
            if (touch)
            {
                // The touch pass goes by the paint indexes alone and makes no paints; the normal
                // pass draws only the parts whose paint handle exists.
                modes = (hasStroke ? VG_STROKE_PATH : 0) | (hasFill ? VG_FILL_PATH : 0);
                if (modes)
                    m_vg.vgSetPaint(touchPaint, modes);
            }
            else
            {
                // With only one paint present, it is set for the other part as well. What gets
                // drawn does not change, since modes still names just the part that has a paint.
                if (fill != VG_INVALID_HANDLE && stroke == VG_INVALID_HANDLE)
                    m_vg.vgSetPaint(fill, VG_STROKE_PATH);
                if (stroke != VG_INVALID_HANDLE && fill == VG_INVALID_HANDLE)
                    m_vg.vgSetPaint(stroke, VG_FILL_PATH);
                modes = (stroke != VG_INVALID_HANDLE ? VG_STROKE_PATH : 0) | (fill != VG_INVALID_HANDLE ? VG_FILL_PATH : 0);
            }
            if (modes)
                m_vg.vgDrawPath(vgPath, modes);
        }
        // The dash pattern is context state, so without this reset the next undashed path would be
        // stroked with dashes.
        if (hasStroke && r.dashCount > 0)
        {
            m_vg.vgSetfv(VG_STROKE_DASH_PATTERN, 0, nullptr);
            m_vg.vgSetf(VG_STROKE_DASH_PHASE, 0);
        }
    }
    // The paint matrix is restored first so that the path matrix mode is the one selected on
    // return, as it was on entry.
    m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_FILL_PAINT_TO_USER);
    m_vg.vgLoadMatrix(p);
    m_vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    m_vg.vgLoadMatrix(m);
    // The colour transform is off after this, so a caller that wants it for a later draw has to
    // switch it on again.
    m_vg.vgSeti(VG_COLOR_TRANSFORM, VG_FALSE);
    m_built = true;
}

// The part rectangle is ignored here and in drawTouch: a vector image is drawn whole, placed by
// the current matrix.
void KlyOpenVGVectorImage::draw(int32_t, int32_t, int32_t, int32_t) { drawPaths(VG_INVALID_HANDLE, false); }

void KlyOpenVGVectorImage::drawTouch(int32_t, int32_t, int32_t, int32_t, VGPaint touchPaint)
{
    drawPaths(touchPaint, true);
}

} // namespace openvg
} // namespace kly
