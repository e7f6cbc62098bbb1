/*
 * Turns the widgets of a scene into OpenVG paths, paints and images and draws them. Evaluating an
 * object reads the model through accessors and the abstractor and rebuilds its cached handles;
 * drawing and touch drawing then use those caches, so an object must be evaluated before its first
 * drawing and after a model change. Subclasses run the base step first: matrix, clip and colour,
 * then border, then their own content. The objects share one render context, which supplies the
 * OpenVG calls, a fallback paint and a memory of the colour transform and fill rule that
 * suppresses redundant calls; it must outlive them.
 */
#include "KlyRenderObjects.h"

#include <math.h>
#include <stdio.h>

#include "KlyFontResource.h"
#include "KlyImageResourceLoader.h"
#include "KlyOpenVGFont.h"
#include "KlyOpenVGTrace.h"
#include "KlyResourceFile.h"
#include "KlyResourcer.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"
#include "report/KlyReport.h"
#include "trace/KlyProfilingScope.h"

namespace kly {
namespace openvg {

// Steps index the table directly, so its rows must stay in the order of the Profile constants. A
// step out of range gets channel 0 instead of reading past the table.
kly::tracing::TraceChannel& renderProfile(unsigned step)
{
    unsigned short const f = KLY_TRACE_ID_PRF_RenderProfileFirst;
    static kly::tracing::TraceChannel channels[RenderProfileCount] = {
        {"KLYPRF_OpenVGRenderer_Evaluate_VisualWidget", static_cast<unsigned short>(f + 0), 0},
        {"KLYPRF_OpenVGRenderer_Evaluate_BorderedWidget", static_cast<unsigned short>(f + 1), 0},
        {"KLYPRF_OpenVGRenderer_Evaluate_RectangleWidget", static_cast<unsigned short>(f + 2), 0},
        {"KLYPRF_OpenVGRenderer_Evaluate_Filling", static_cast<unsigned short>(f + 3), 0},
        {"KLYPRF_OpenVGRenderer_Evaluate_LabelWidget", static_cast<unsigned short>(f + 4), 0},
        {"KLYPRF_OpenVGRenderer_Evaluate_ImageWidget", static_cast<unsigned short>(f + 5), 0},
        {"KLYPRF_OpenVGRenderer_ObjectAdded", static_cast<unsigned short>(f + 6), 0},
        {"KLYPRF_OpenVGRenderer_ObjectChanged", static_cast<unsigned short>(f + 7), 0},
        {"KLYPRF_OpenVGRenderer_ObjectRemoved", static_cast<unsigned short>(f + 8), 0},
        {"KLYPRF_OpenVGRenderer_ObjectReordered", static_cast<unsigned short>(f + 9), 0},
        {"KLYPRF_OpenVGRenderer_ObjectChanged_AlreadyPresent", static_cast<unsigned short>(f + 10), 0},
        {"KLYPRF_OpenVGRenderer_ObjectChanged_NotPresent", static_cast<unsigned short>(f + 11), 0},
        {"KLYPRF_OpenVGRenderer_ChangeObject", static_cast<unsigned short>(f + 12), 0},
        {"KLYPRF_OpenVGRenderer_InsertObject", static_cast<unsigned short>(f + 13), 0},
    };
    return channels[step < RenderProfileCount ? step : 0];
}

namespace {

// Integer minimum, used by the clamping and clipping code below.
int32_t minInt(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

// Integer maximum, the counterpart for lower bounds.
int32_t maxInt(int32_t a, int32_t b)
{
    return a > b ? a : b;
}

// A path of 32-bit integer coordinates.
VGPath makeOrClearPath(VgCalls& vg, VGPath path, VGint segmentHint, VGint coordinateHint, VGbitfield capabilities)
{
    // An invalid handle means the object has no path yet. Creation can fail too, so callers test
    // the result again.
    if (path == VG_INVALID_HANDLE)
        return vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_32, 1.0f, 0.0f, segmentHint, coordinateHint,
                               capabilities);
    // Clearing keeps the handle but replaces the capabilities. That brings back the append right
    // which the builders drop once a path is finished; without it a rebuild could not add
    // segments.
    vg.vgClearPath(path, capabilities);
    return path;
}

// Takes the handle by reference and resets it, so a second call does nothing and a later
// evaluation knows to create the path anew.
void destroyPath(VgCalls& vg, VGPath& path)
{
    if (path != VG_INVALID_HANDLE)
        vg.vgDestroyPath(path);
    path = VG_INVALID_HANDLE;
}

// Same contract as destroyPath: an invalid handle is accepted, and the variable is invalid
// afterwards.
void destroyPaint(VgCalls& vg, VGPaint& paint)
{
    if (paint != VG_INVALID_HANDLE)
        vg.vgDestroyPaint(paint);
    paint = VG_INVALID_HANDLE;
}

// The rounded outline of a box of (w, h) at (x, y) with radii (rx, ry):
// appended as move-to, then four (line, arc) pairs.
void appendRoundedBox(VgCalls& vg, VGPath path, int32_t x, int32_t y, int32_t w, int32_t h, int32_t rx, int32_t ry)
{
    // Lengths of the straight parts between the arcs. For w = 100, h = 40 and radii 19 and 14 they
    // are 62 and 12. Radii beyond half the box would make them negative and run the outline
    // backwards, so callers limit them first.
    int32_t const lw = w - 2 * rx, lh = h - 2 * ry;
    // The outline starts at the bottom edge just after the left corner and runs counter-clockwise
    // with y pointing up. The segment order fixes how the coordinates are consumed: two for the
    // move, one for a line, five for an arc (both radii, rotation, relative end point), 26 in
    // total.
    VGubyte const segments[] = {VG_MOVE_TO_ABS,    VG_HLINE_TO_REL, VG_SCCWARC_TO_REL, VG_VLINE_TO_REL,
                                VG_SCCWARC_TO_REL, VG_HLINE_TO_REL, VG_SCCWARC_TO_REL, VG_VLINE_TO_REL,
                                VG_SCCWARC_TO_REL, VG_CLOSE_PATH};
    int32_t const coords[] = {x + rx, y,  lw,  rx, ry, 0, rx,  ry, lh,  rx,  ry,  0,   -rx, ry,
                              -lw,    rx, ry,  0,  -rx, -ry, -lh, rx, ry, 0,   rx,  -ry};
    vg.vgAppendPathData(path, static_cast<VGint>(sizeof segments), segments, coords);
}

// Picks one byte of a colour word and scales it to 0..1. Shifts 24, 16, 8 and 0 give red, green,
// blue and alpha, so 0xFF8000FF with shift 16 yields 128 / 255, about 0.5.
float channel(uint32_t colour, int shift)
{
    return static_cast<float>((colour >> shift) & 0xFF) / 255.0f;
}

} // namespace

// --- shared context ---------------------------------------------------------------

RenderContext::~RenderContext()
{
    release();
}

// Made on first request as opaque black and shared by the objects of this context. It may still
// return an invalid handle when creation fails; the next call then tries again.
VGPaint RenderContext::defaultPaint()
{
    if (paint == VG_INVALID_HANDLE)
    {
        paint = vg.vgCreatePaint();
        if (paint != VG_INVALID_HANDLE)
            vg.vgSetColor(paint, 0x000000FFu);
    }
    return paint;
}

// Can be called more than once; after it, defaultPaint makes a fresh paint on demand.
void RenderContext::release()
{
    destroyPaint(vg, paint);
}

// Only records the state, without any OpenVG call. It is for use when the transform is known to
// have these values already; a wrong record would make setColourTransform skip a call that is
// needed.
void RenderContext::colourTransformIs(bool on, float const values[8])
{
    m_transformKnown = true;
    m_transformOn = on;
    for (int i = 0; i < 8; ++i)
        m_transformValues[i] = values[i];
}

// Sends only what differs from the recorded state. A run of widgets without coloration passes the
// same neutral values with the switch off, so after the first of them no call is made.
void RenderContext::setColourTransform(bool on, float const values[8])
{
    // Starting from the known flag makes the comparison fail after forget(), so both the values
    // and the switch are sent again whatever the old record says.
    bool same = m_transformKnown;
    for (int i = 0; same && i < 8; ++i)
        same = m_transformValues[i] == values[i];
    if (!same)
        vg.vgSetfv(VG_COLOR_TRANSFORM_VALUES, 8, values);
    if (!same || m_transformOn != on)
        vg.vgSeti(VG_COLOR_TRANSFORM, on ? VG_TRUE : VG_FALSE);
    colourTransformIs(on, values);
}

// Goes through the cache, so code that sets the fill rule directly must call forget() afterwards
// or a later change may be skipped.
void RenderContext::setFillRule(VGint rule)
{
    if (m_fillRule != rule)
        vg.vgSeti(VG_FILL_RULE, rule);
    m_fillRule = rule;
}

// To be called after drawing that changes the OpenVG state behind the cache. Zero is neither of
// the two fill rules, so the next setFillRule is certain to send its value.
void RenderContext::forget()
{
    m_transformKnown = false;
    m_fillRule = 0;
}

// --- fill -----------------------------------------------------------------------

FillPaint::FillPaint(RenderContext& context, UniquePtr<KlyFillAccessor> accessor, bool disabled)
    : colourDisabled(disabled), m_context(context), m_accessor(static_cast<UniquePtr<KlyFillAccessor>&&>(accessor))
{
}

// Calls OpenVG, so the context must still exist and be current when an object is destroyed.
FillPaint::~FillPaint()
{
    destroyPaint(m_context.vg, paint);
}

// Keeps an existing paint, whose type is then changed in place when the fill switches between
// colour, gradient and pattern.
void FillPaint::makePaint()
{
    if (paint == VG_INVALID_HANDLE)
        paint = m_context.vg.vgCreatePaint();
}

// Reads the ramp and its geometry from the accessor and loads them into the paint. Returns true
// when the paint is ready; on failure the paint is gone and inUse is false, so apply() turns to
// the fallback paint.
bool FillPaint::gradient(bool linear)
{
    KlyFillAccessor& a = *m_accessor;
    inUse = true;
    // Linear gradients use four entries (start and end point), radial ones five (centre, focus,
    // radius). Zeros remain where a getter writes nothing.
    float g[5] = {0, 0, 0, 0, 0};
    uint32_t offsets = 0, colours = 0;
    int32_t spread = 0;
    if (linear)
    {
        a.getLinearStartX(g[0]);
        a.getLinearStartY(g[1]);
        a.getLinearEndX(g[2]);
        a.getLinearEndY(g[3]);
        a.getLinearRampCount(offsets);
        a.getLinearColorCount(colours);
        a.getLinearSpreadMode(spread);
    }
    else
    {
        a.getRadialCenterX(g[0]);
        a.getRadialCenterY(g[1]);
        a.getRadialFocusX(g[2]);
        a.getRadialFocusY(g[3]);
        a.getRadialRadius(g[4]);
        a.getRadialRampCount(offsets);
        a.getRadialColorCount(colours);
        a.getRadialSpreadMode(spread);
    }
    makePaint();
    // A stop needs both an offset and a colour, so the shorter list decides: 5 offsets with 3
    // colours give 3 stops. The cap below keeps the writes inside the stops array.
    uint32_t n = offsets < colours ? offsets : colours;
    if (n > kMaxStops)
    {
        if (rendererTrace().isEnabled(kly::tracing::TraceLevelWarning))
        {
            char text[128];
            snprintf(text, sizeof text, "[FillPaint::evaluate] Colour ramp of %u stops cut to %u", n,
                     static_cast<unsigned>(kMaxStops));
            kly::container::String s;
            s.appendUTF8(text);
            kly::tracing::TraceServer::trace(rendererTrace(), kly::tracing::TraceLevelWarning, s);
        }
        n = kMaxStops;
    }
    stopCount = n;
    // A ramp without stops cannot be drawn. Dropping the paint also removes a colour or gradient
    // left from an earlier evaluation.
    if (n == 0 || paint == VG_INVALID_HANDLE)
    {
        destroyPaint(m_context.vg, paint);
        inUse = false;
        return false;
    }
    for (uint32_t i = 0; i < n; ++i)
    {
        float offset = 0;
        uint32_t c = 0;
        if (linear)
        {
            a.getLinearRampValue(i, offset);
            a.getLinearColor(i, c);
        }
        else
        {
            a.getRadialRampValue(i, offset);
            a.getRadialColor(i, c);
        }
        // Five floats per stop: offset, red, green, blue, alpha. Stop 1 thus fills entries 5 to 9.
        // The offset is clamped, so 1.2 is stored as 1.0.
        stops[i * 5] = offset < 0.0f ? 0.0f : (offset > 1.0f ? 1.0f : offset);
        stops[i * 5 + 1] = channel(c, 24);
        stops[i * 5 + 2] = channel(c, 16);
        stops[i * 5 + 3] = channel(c, 8);
        stops[i * 5 + 4] = channel(c, 0);
    }
    VgCalls& vg = m_context.vg;
    // The type is chosen first, then the geometry with the value count that belongs to it, 4 or 5.
    vg.vgSetParameteri(paint, VG_PAINT_TYPE, linear ? VG_PAINT_TYPE_LINEAR_GRADIENT : VG_PAINT_TYPE_RADIAL_GRADIENT);
    vg.vgSetParameterfv(paint, linear ? VG_PAINT_LINEAR_GRADIENT : VG_PAINT_RADIAL_GRADIENT, linear ? 4 : 5, g);
    // Spread 1 repeats the ramp and 2 mirrors it; other values extend the end colours.
    VGint mode = spread == 1 ? VG_COLOR_RAMP_SPREAD_REPEAT
                             : (spread == 2 ? VG_COLOR_RAMP_SPREAD_REFLECT : VG_COLOR_RAMP_SPREAD_PAD);
    vg.vgSetParameteri(paint, VG_PAINT_COLOR_RAMP_SPREAD_MODE, mode);
    vg.vgSetParameterfv(paint, VG_PAINT_COLOR_RAMP_STOPS, static_cast<VGint>(n * 5), stops);
    return true;
}

// Chooses one kind of fill in a fixed order: pattern, linear gradient, radial gradient, plain
// colour. The word matters only for the last, so a widget with a gradient ignores its fill colour.
void FillPaint::evaluate(uint32_t word)
{
    KlyProfilingScope profile(renderProfile(ProfileEvaluateFilling), kly::tracing::TraceLevelProfiling);
    if (!m_accessor)
        return;
    KlyFillAccessor& a = *m_accessor;
    VgCalls& vg = m_context.vg;
    if (a.hasFillPattern())
    {
        // Cleared up front, so each early return below leaves the pattern marked as not in use.
        inUse = false;
        kind = kPattern;
        m_pattern.release();
        KlyResourceHandle handle;
        if (!a.getFillPattern(handle) || handle.getValue() == 0 || m_context.images == nullptr)
            return;
        KlyResourceDataRef loaded;
        if (!m_context.images->load(m_context.resourcer, handle.getValue(), loaded))
            return;
        KlyOpenVGImageObject* object = static_cast<KlyOpenVGImageResource*>(loaded.get())->object();
        if (object == nullptr)
            return;
        // A pattern paint needs a raster image handle, which is why a vector image is reported and
        // not used.
        if (object->isVector())
        {
            KlyReportMsg r(KlyReportMsgData::MsgTypeError);
            r.sender.appendUTF8("KlyOpenVGRenderer");
            r.text.appendUTF8("Vectorgraphics are not supported in fill patterns");
            return;
        }
        makePaint();
        int32_t mode = 0;
        a.getFillTileMode(mode);
        // Modes 1, 2 and 3 mean reflect, pad and fill; anything else, including a missing value,
        // repeats the tile.
        tiling = mode == 1 ? VG_TILE_REFLECT : (mode == 2 ? VG_TILE_PAD : (mode == 3 ? VG_TILE_FILL : VG_TILE_REPEAT));
        if (paint == VG_INVALID_HANDLE)
            return;
        vg.vgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_PATTERN);
        vg.vgSetParameteri(paint, VG_PAINT_PATTERN_TILING_MODE, tiling);
        vg.vgPaintPattern(paint, object->image());
        inUse = object->image() != VG_INVALID_HANDLE;
        // The reference keeps the image resource loaded while the paint draws from it, until the
        // next pattern evaluation or the end of this object.
        m_pattern = loaded;
        return;
    }
    if (a.hasLinearGradient())
    {
        kind = kLinear;
        gradient(true);
        return;
    }
    if (a.hasRadialGradient())
    {
        kind = kRadial;
        gradient(false);
        return;
    }
    // Image widgets set this flag: their fill may be a pattern or gradient, but a plain colour is
    // not taken over.
    if (colourDisabled)
        return;
    // The low byte is alpha. 0xFF000000 is red with alpha 0, so the fill counts as unused although
    // the paint is still updated.
    inUse = (word & 0xFF) != 0;
    makePaint();
    if (paint != VG_INVALID_HANDLE)
    {
        vg.vgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_COLOR);
        vg.vgSetColor(paint, word);
    }
    colour = word;
    kind = kColour;
}

// Makes the paint current for the next path. Without a usable paint of its own it sets the shared
// one to opaque black, so the call never leaves the previous object's paint in place as long as a
// fallback can be made. The even-odd rule is set here too; text has to change it afterwards.
void FillPaint::apply()
{
    VgCalls& vg = m_context.vg;
    m_context.setFillRule(VG_EVEN_ODD);
    if (inUse && paint != VG_INVALID_HANDLE)
    {
        vg.vgSetPaint(paint, VG_FILL_PATH | VG_STROKE_PATH);
        return;
    }
    VGPaint fallback = m_context.defaultPaint();
    if (fallback != VG_INVALID_HANDLE)
    {
        vg.vgSetColor(fallback, 0x000000FFu);
        vg.vgSetPaint(fallback, VG_FILL_PATH);
    }
}

// --- visual -----------------------------------------------------------------------

VisualObject::~VisualObject()
{
    destroyPaint(m_context.vg, m_touchPaint);
}

// Caches everything the drawing needs from the model, so draw() itself asks the abstractor only
// for clip and screen rectangles.
void VisualObject::evaluate()
{
    KlyProfilingScope profile(renderProfile(ProfileEvaluateVisual), kly::tracing::TraceLevelProfiling);
    float t[6] = {1, 0, 0, 1, 0, 0};
    // The defaults are written again on failure because the call may have changed part of the
    // array.
    if (!m_abstractor->getFlippedWorldTransform(m_widget, t))
    {
        t[0] = 1, t[1] = 0, t[2] = 0, t[3] = 1, t[4] = 0, t[5] = 0;
    }
    // Expands the six affine values to the column-by-column 3 x 3 matrix of OpenVG. A pure move
    // {1, 0, 0, 1, 30, 50} becomes three columns ending with 30, 50, 1.
    float const m[9] = {t[0], t[1], 0, t[2], t[3], 0, t[4], t[5], 1};
    for (int i = 0; i < 9; ++i)
        matrix[i] = m[i];
    KlyRect r = {0, 0, 0, 0};
    // When the call fails, the rectangle of the previous evaluation stays.
    if (m_abstractor->getLocalRect(m_widget, r))
    {
        rect[0] = r.x, rect[1] = r.y, rect[2] = r.width, rect[3] = r.height;
    }
    uint32_t c = 0;
    colorationEnabled = m_abstractor->getColoration(m_widget, c);
    coloration = c;
}

// Used to turn top-down scene coordinates into bottom-up surface coordinates; 0 without a
// connector.
int32_t VisualObject::sceneHeight() const
{
    SceneConnectorImpl* connector = m_abstractor->getConnector();
    return connector != nullptr ? connector->getSceneHeight() : 0;
}

// Loads the matrix into the current matrix mode, so the path mode must be selected beforehand.
// Scissoring is switched on here but not off: the drawing methods of the subclasses do that at
// their end, otherwise the rectangle would cut the next widget.
void VisualObject::clip()
{
    VgCalls& vg = m_context.vg;
    vg.vgLoadMatrix(matrix);
    KlyRect c = {0, 0, 0, 0};
    if (m_abstractor->getClipRect(m_widget, c))
    {
        vg.vgSeti(VG_SCISSORING, VG_TRUE);
        // Scissor rectangles count from the bottom of the surface. With a scene height of 480, a
        // clip at y = 10 with height 100 starts at 480 - 100 - 10 = 370.
        VGint const r[4] = {c.x, sceneHeight() - c.height - c.y, c.width, c.height};
        vg.vgSetiv(VG_SCISSOR_RECTS, 4, r);
    }
}

void VisualObject::draw()
{
    if (colorationEnabled)
    {
        // Four scale factors followed by four offsets. The coloration multiplies the channels and
        // the offsets stay zero; a red byte of 0x80 halves the red.
        float const v[8] = {channel(coloration, 24), channel(coloration, 16), channel(coloration, 8),
                            channel(coloration, 0), 0, 0, 0, 0};
        m_context.setColourTransform(true, v);
    }
    else
    {
        float const v[8] = {1, 1, 1, 1, 0, 0, 0, 0};
        m_context.setColourTransform(false, v);
    }
    clip();
}

// Prepares matrix, clip and a paint in the widget's touch colour but draws nothing. The subclasses
// test m_touchPaint, which stays invalid if it cannot be created.
void VisualObject::drawForTouch(uint32_t colour)
{
    clip();
    if (m_touchPaint == VG_INVALID_HANDLE)
        m_touchPaint = m_context.vg.vgCreatePaint();
    if (m_touchPaint != VG_INVALID_HANDLE)
        m_context.vg.vgSetColor(m_touchPaint, colour);
}

// --- bordered ---------------------------------------------------------------------

BorderedObject::~BorderedObject()
{
    destroyPath(m_context.vg, m_borderPath);
    destroyPaint(m_context.vg, m_borderPaint);
}

// The base evaluation must come first, because the border path depends on the width and height it
// reads.
void BorderedObject::evaluate()
{
    KlyProfilingScope profile(renderProfile(ProfileEvaluateBordered), kly::tracing::TraceLevelProfiling);
    VisualObject::evaluate();
    if (m_rounded)
    {
        rounded = m_rounded->hasRounded();
        m_rounded->getArcHeight(arcHeight);
        m_rounded->getArcWidth(arcWidth);
    }
    // Reset before the query, since bordered stays set once a border was seen. When a border
    // disappears, the zero thickness is what stops the old path from being drawn.
    thickness = 0;
    int16_t t = 0;
    if (m_border && m_border->getBorderThickness(t) && t != 0)
    {
        uint32_t colour = 0;
        m_border->getBorderColor(colour);
        bordered = true;
        if (m_borderPaint == VG_INVALID_HANDLE)
            m_borderPaint = m_context.vg.vgCreatePaint();
        if (m_borderPaint != VG_INVALID_HANDLE)
            m_context.vg.vgSetColor(m_borderPaint, colour);
        thickness = t;
    }
    buildBorderPath();
}

// Turns the arc width and height, which are diameters, into radii for the contour that lies inset
// from the box. For a 100 x 40 box with arcs 30 x 60 and inset 4, the height is cut to 20, giving
// radii 15 and 10.
void BorderedObject::radii(int32_t inset, int32_t& rx, int32_t& ry) const
{
    int32_t const w = width(), h = height();
    int32_t aw = minInt(maxInt(arcWidth, 0), w / 2);
    int32_t ah = minInt(maxInt(arcHeight, 0), h / 2);
    // The arcs stay within the inner box, so no straight part runs backwards.
    aw = maxInt(minInt(aw, w - 2 * inset), 0);
    ah = maxInt(minInt(ah, h - 2 * inset), 0);
    rx = aw / 2;
    ry = ah / 2;
}

// Builds the border as one path holding an outer and an inner contour. Without a border it returns
// early and leaves an older path untouched; draw() repeats the same test.
void BorderedObject::buildBorderPath()
{
    if (!bordered || thickness <= 0)
        return;
    int32_t const w = width(), h = height();
    // A border cannot be thicker than half the box: 8 on a 20 x 10 box becomes 5. The result is
    // stored back because the fill path takes its inset from the same field.
    int32_t t = minInt(thickness, h / 2);
    t = minInt(t, w / 2);
    thickness = t;
    VgCalls& vg = m_context.vg;
    m_borderPath = makeOrClearPath(vg, m_borderPath, 22, 22, VG_PATH_CAPABILITY_APPEND_TO);
    if (m_borderPath == VG_INVALID_HANDLE)
        return;
    if (!rounded)
    {
        VGubyte segments[13];
        segments[0] = VG_MOVE_TO_ABS;
        for (int i = 1; i <= 10; ++i)
            segments[i] = VG_LINE_TO_ABS;
        segments[11] = VG_CLOSE_PATH;
        // One closed line of 11 points: around the outer edge, in at (0, t), around the inner edge
        // and back out the same way. The two passes along the seam enclose no area, and the
        // even-odd rule leaves the middle empty.
        int32_t const coords[] = {0, 0, w, 0, w, h, 0, h, 0, t, t, t, t, h - t, w - t, h - t, w - t, t, 0, t, 0, 0};
        vg.vgAppendPathData(m_borderPath, 12, segments, coords);
    }
    else
    {
        int32_t rx = 0, ry = 0;
        radii(t, rx, ry);
        // Outer contour with radii grown by t, inner contour with the plain
        // radii; the even-odd rule leaves the ring.
        appendRoundedBox(vg, m_borderPath, 0, 0, w, h, t + rx, t + ry);
        appendRoundedBox(vg, m_borderPath, t, t, w - 2 * t, h - 2 * t, rx, ry);
    }
    // The finished path needs no more segments. The next evaluation regains the right through
    // makeOrClearPath.
    vg.vgRemovePathCapabilities(m_borderPath, VG_PATH_CAPABILITY_APPEND_TO);
}

void BorderedObject::draw()
{
    VisualObject::draw();
    if (!bordered || thickness <= 0 || m_borderPath == VG_INVALID_HANDLE)
        return;
    VgCalls& vg = m_context.vg;
    // The middle of the ring stays empty only under this rule; under non-zero winding the two
    // contours would be filled as one solid box.
    m_context.setFillRule(VG_EVEN_ODD);
    VGPaint p = m_borderPaint != VG_INVALID_HANDLE ? m_borderPaint : m_context.defaultPaint();
    vg.vgSetPaint(p, VG_FILL_PATH | VG_STROKE_PATH);
    vg.vgDrawPath(m_borderPath, VG_FILL_PATH);
}

// Draws the same ring as draw(), but in the touch colour and without setting up the widget's
// coloration.
void BorderedObject::drawForTouch(uint32_t colour)
{
    VisualObject::drawForTouch(colour);
    if (!bordered || thickness <= 0 || m_borderPath == VG_INVALID_HANDLE || m_touchPaint == VG_INVALID_HANDLE)
        return;
    VgCalls& vg = m_context.vg;
    m_context.setFillRule(VG_EVEN_ODD);
    vg.vgSetPaint(m_touchPaint, VG_FILL_PATH | VG_STROKE_PATH);
    vg.vgDrawPath(m_borderPath, VG_FILL_PATH);
}

// --- rectangle --------------------------------------------------------------------

RectangleObject::RectangleObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor,
                                 UniquePtr<KlyRectangleAccessor> rectangle, UniquePtr<KlyBorderAccessor> border,
                                 UniquePtr<KlyFillAccessor> fill, UniquePtr<KlyRoundedAccessor> rounded)
    : BorderedObject(context, widget, abstractor, static_cast<UniquePtr<KlyBorderAccessor>&&>(border),
                     static_cast<UniquePtr<KlyRoundedAccessor>&&>(rounded)),
      m_accessor(static_cast<UniquePtr<KlyRectangleAccessor>&&>(rectangle)),
      m_fill(context, static_cast<UniquePtr<KlyFillAccessor>&&>(fill), false)
{
}

// Removes only the fill path; border and paints are released by the base classes and the fill
// member.
RectangleObject::~RectangleObject()
{
    destroyPath(m_context.vg, m_fillPath);
}

// The border is evaluated first because it settles the thickness by which the fill is inset. If no
// fill colour is delivered, the previous fill and path remain.
void RectangleObject::evaluate()
{
    KlyProfilingScope profile(renderProfile(ProfileEvaluateRectangle), kly::tracing::TraceLevelProfiling);
    BorderedObject::evaluate();
    uint32_t colour = 0;
    if (m_accessor && m_accessor->getFillColor(m_widget, colour))
    {
        m_fill.evaluate(colour);
        buildFillPath();
    }
}

// Covers the area inside the border, or the whole box without one, so that the two do not overlap.
void RectangleObject::buildFillPath()
{
    VgCalls& vg = m_context.vg;
    VGbitfield const caps = VG_PATH_CAPABILITY_APPEND_TO | VG_PATH_CAPABILITY_PATH_BOUNDS |
                            VG_PATH_CAPABILITY_PATH_TRANSFORMED_BOUNDS;
    m_fillPath = makeOrClearPath(vg, m_fillPath, 6, 6, caps);
    if (m_fillPath == VG_INVALID_HANDLE)
        return;
    int32_t const a = bordered ? thickness : 0;
    int32_t const w = width(), h = height();
    if (!rounded)
    {
        VGubyte const segments[] = {VG_MOVE_TO_ABS,  VG_HLINE_TO_REL, VG_VLINE_TO_REL,
                                    VG_HLINE_TO_ABS, VG_VLINE_TO_ABS, VG_CLOSE_PATH};
        // Mixes relative and absolute lines. For a 100 x 40 box with a = 4 the points are (4, 4),
        // (96, 4), (96, 36), (4, 36) and back to (4, 4).
        int32_t const coords[] = {a, a, w - 2 * a, h - 2 * a, a, a};
        vg.vgAppendPathData(m_fillPath, 6, segments, coords);
    }
    else
    {
        int32_t rx = 0, ry = 0;
        // The same inset as for the inner contour of the border gives the same radii, so the
        // corners of fill and border meet.
        radii(a, rx, ry);
        appendRoundedBox(vg, m_fillPath, a, a, w - 2 * a, h - 2 * a, rx, ry);
    }
    vg.vgRemovePathCapabilities(m_fillPath, VG_PATH_CAPABILITY_APPEND_TO);
}

void RectangleObject::draw()
{
    BorderedObject::draw();
    if (m_fillPath != VG_INVALID_HANDLE && !m_fill.isEmpty())
    {
        m_fill.apply();
        m_context.vg.vgDrawPath(m_fillPath, VG_FILL_PATH);
    }
    // Ends the clip that VisualObject::clip may have started, also when no fill was drawn.
    m_context.vg.vgSeti(VG_SCISSORING, VG_FALSE);
}

// An empty fill is left out here as in draw(), so the inside of a rectangle without a visible fill
// takes no touch colour.
void RectangleObject::drawForTouch(uint32_t colour)
{
    VgCalls& vg = m_context.vg;
    // clip() does not switch scissoring off for a widget without a clip rectangle, so it has to be
    // off on entry.
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
    BorderedObject::drawForTouch(colour);
    if (m_fillPath != VG_INVALID_HANDLE && !m_fill.isEmpty() && m_touchPaint != VG_INVALID_HANDLE)
    {
        m_context.setFillRule(VG_EVEN_ODD);
        vg.vgSetPaint(m_touchPaint, VG_FILL_PATH | VG_STROKE_PATH);
        vg.vgDrawPath(m_fillPath, VG_FILL_PATH);
    }
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
}

// --- label ------------------------------------------------------------------------

LabelObject::LabelObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor,
                         UniquePtr<KlyLabelAccessor> label, UniquePtr<KlyBorderAccessor> border,
                         UniquePtr<KlyFillAccessor> fill, UniquePtr<KlyRoundedAccessor> rounded)
    : BorderedObject(context, widget, abstractor, static_cast<UniquePtr<KlyBorderAccessor>&&>(border),
                     static_cast<UniquePtr<KlyRoundedAccessor>&&>(rounded)),
      m_accessor(static_cast<UniquePtr<KlyLabelAccessor>&&>(label)),
      m_fill(context, static_cast<UniquePtr<KlyFillAccessor>&&>(fill), false)
{
}

LabelObject::~LabelObject()
{
    destroyPath(m_context.vg, m_textPath);
}

// Collects text, alignment, truncation and line settings, lets the font write the glyph outlines
// into the text path, and finally evaluates the text colour as a fill. Drawing then needs no font
// access.
void LabelObject::evaluate()
{
    KlyProfilingScope profile(renderProfile(ProfileEvaluateLabel), kly::tracing::TraceLevelProfiling);
    BorderedObject::evaluate();
    int32_t const t = ring();
    KlyOpenVGTextDescription d;
    // The text is laid out in the area that remains inside the border.
    d.boxWidth = width() - 2 * t;
    d.boxHeight = height() - 2 * t;
    KlyResourceHandle fontHandle;
    if (m_accessor)
    {
        m_accessor->getFont(fontHandle);
        m_accessor->getText(d.text);
        m_accessor->getAlignment(d.horizontalAlignment, d.verticalAlignment);
        d.truncate = m_accessor->hasTextTruncation() ? 1 : 0;
        if (d.truncate)
        {
            m_accessor->getTruncationPolicy(d.truncationPolicy);
            m_accessor->getTruncationSymbol(d.truncationSymbol);
        }
        d.multiLine = m_accessor->hasMultiLine() ? 1 : 0;
        if (d.multiLine)
        {
            m_accessor->getLineGap(d.lineGap);
            m_accessor->getMaxLineCount(d.maxLineCount);
        }
    }
    VgCalls& vg = m_context.vg;
    // Glyph outlines use float coordinates, so this path is not made with the integer helper used
    // for boxes.
    if (m_textPath == VG_INVALID_HANDLE)
        m_textPath = vg.vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0, 1,
                                     VG_PATH_CAPABILITY_APPEND_TO);
    else
        vg.vgClearPath(m_textPath, VG_PATH_CAPABILITY_APPEND_TO);
    d.path = m_textPath;
    // Stay zero if no font is at hand, in which case drawText sees no overflow.
    textWidth = textHeight = 0;
    // The font of the property: its file and size from the model's resourcer.
    KlyResourcer* resourcer = m_context.resourcer;
    // Counts as failed until the resourcer reports otherwise. A handle that is zero or belongs to
    // another resource manager is never looked up and keeps this status.
    uint32_t status = KLY_RESOURCE_LOADER_FAILED;
    KlyResourceDataRef data;
    if (resourcer != nullptr && fontHandle.getValue() != 0 &&
        fontHandle.getResourceMgr() == static_cast<KlyTypeResourceMgr*>(resourcer))
    {
        unsigned s = KLY_RESOURCE_LOADER_FAILED;
        resourcer->getResourceFormatData(data, fontHandle.getValue(), resourcer->findType("font"), s);
        status = s;
    }
    if (m_textPath != VG_INVALID_HANDLE && m_context.font != nullptr)
    {
        if (!data.isNull() && data->getDataClass() == KlyResourceData::ClassFont)
        {
            KlyFontResourceData const* f = static_cast<KlyFontResourceData const*>(data.get());
            KlyFontFile file(f->getPath(), f->getFontSize());
            m_context.font->drawText(&file, KLY_RESOURCE_OK, d, textWidth, textHeight);
        }
        else
        {
            // Without font data the font is still called, with a null file and an error status. A
            // lookup that succeeded but gave data of another class is turned into a failure, so OK
            // is never passed with a null file.
            m_context.font->drawText(nullptr, status == KLY_RESOURCE_OK ? static_cast<uint32_t>(KLY_RESOURCE_LOADER_FAILED) : status, d,
                                     textWidth, textHeight);
        }
    }
    uint32_t colour = 0;
    if (m_accessor && m_accessor->getTextColor(colour))
        m_fill.evaluate(colour);
}

// Expects the widget matrix and the fill paint or touch paint to be set already. Shared by normal
// and touch drawing, so both cover the same pixels.
void LabelObject::drawText()
{
    VgCalls& vg = m_context.vg;
    int32_t const t = ring();
    int32_t const innerW = width() - 2 * t, innerH = height() - 2 * t;
    scissored = false;
    // Text that fits needs no extra scissor. Only text larger than the inner box is cut to it,
    // combined with the widget's clip.
    if (textWidth > innerW || textHeight > innerH)
    {
        KlyRect s = {0, 0, 0, 0};
        if (m_abstractor->getScreenRect(m_widget, s))
        {
            s.x += t, s.y += t, s.width -= 2 * t, s.height -= 2 * t;
            KlyRect c = {0, 0, 0, 0};
            if (m_abstractor->getClipRect(m_widget, c))
            {
                bool const overlap = s.x <= c.x + c.width && c.x <= s.x + s.width && s.y <= c.y + c.height &&
                                     c.y <= s.y + s.height;
                KlyRect both = c;
                if (overlap)
                {
                    // Intersection by larger start and smaller end. Text at (10, 10) sized 100 x
                    // 20 and a clip at (50, 0) sized 200 x 25 give (50, 10) sized 60 x 15.
                    int32_t x0 = maxInt(s.x, c.x), y0 = maxInt(s.y, c.y);
                    int32_t x1 = minInt(s.x + s.width, c.x + c.width), y1 = minInt(s.y + s.height, c.y + c.height);
                    both = KlyRect{x0, y0, x1 - x0, y1 - y0};
                }
                s = both;
            }
            vg.vgSeti(VG_SCISSORING, VG_TRUE);
            // Flipped to bottom-up coordinates: with a scene height of 480, y = 10 and height 15
            // start at 455.
            VGint const r[4] = {s.x, sceneHeight() - s.y - s.height, s.width, s.height};
            vg.vgSetiv(VG_SCISSOR_RECTS, 4, r);
            scissored = true;
        }
    }
    // Moves the origin inside the border. Nothing has to be undone, since each object loads its
    // own matrix in clip().
    vg.vgTranslate(static_cast<float>(t), static_cast<float>(t));
    // Must follow m_fill.apply(), which selects even-odd. Under that rule, overlapping contours of
    // a glyph would leave holes.
    m_context.setFillRule(VG_NON_ZERO);
    vg.vgDrawPath(m_textPath, VG_FILL_PATH);
    m_context.setFillRule(VG_EVEN_ODD);
}

void LabelObject::draw()
{
    BorderedObject::draw();
    if (m_textPath != VG_INVALID_HANDLE && !m_fill.isEmpty())
    {
        m_fill.apply();
        drawText();
    }
    m_context.vg.vgSeti(VG_SCISSORING, VG_FALSE);
}

// Draws the border and the glyphs but no background, so a label is hit only where one of them
// covers the pixel.
void LabelObject::drawForTouch(uint32_t colour)
{
    VgCalls& vg = m_context.vg;
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
    BorderedObject::drawForTouch(colour);
    if (m_textPath != VG_INVALID_HANDLE && m_touchPaint != VG_INVALID_HANDLE)
    {
        // Switched off directly so that the touch colour is not altered by a coloration. As this
        // bypasses the cache, the record is dropped right after.
        vg.vgSeti(VG_COLOR_TRANSFORM, VG_FALSE);
        m_context.forget();
        vg.vgSetPaint(m_touchPaint, VG_FILL_PATH | VG_STROKE_PATH);
        drawText();
    }
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
}

namespace {
// Returns before building any string when the info level is off. The widget path stays empty
// without a connector.
void touchHint(char const* what, OpenVGSceneAbstractor* abstractor, KlyWidgetModel* widget)
{
    kly::tracing::TraceChannel& channel = rendererTrace();
    if (!channel.isEnabled(kly::tracing::TraceLevelInfo))
        return;
    kly::container::String s;
    s.appendUTF8("Touch hint: ");
    s.appendUTF8(what);
    s.appendUTF8(" widget present on the touched pixel leading to usage of off-screen touch scene: ");
    kly::container::String path;
    if (abstractor->getConnector() != nullptr)
        abstractor->getConnector()->describeWidget(path, widget);
    s.append(path);
    kly::tracing::TraceServer::trace(channel, kly::tracing::TraceLevelInfo, s);
}
} // namespace

// Always true: the glyph shapes cannot be told from the widget's rectangle, so the pixel has to be
// looked up in the drawn touch scene.
bool LabelObject::needsTouchScene()
{
    touchHint("Label", m_abstractor, m_widget);
    return true;
}

// --- image ------------------------------------------------------------------------

ImageObject::ImageObject(RenderContext& context, KlyWidgetModel* widget, OpenVGSceneAbstractor* abstractor,
                         UniquePtr<KlyImageAccessor> image, UniquePtr<KlyBorderAccessor> border,
                         UniquePtr<KlyFillAccessor> fill, UniquePtr<KlyRoundedAccessor> rounded)
    : BorderedObject(context, widget, abstractor, static_cast<UniquePtr<KlyBorderAccessor>&&>(border),
                     static_cast<UniquePtr<KlyRoundedAccessor>&&>(rounded)),
      m_accessor(static_cast<UniquePtr<KlyImageAccessor>&&>(image)),
      m_fill(context, static_cast<UniquePtr<KlyFillAccessor>&&>(fill), true)
{
}

// The loaded image and the fill release themselves as members; only the plain paint handle needs a
// call.
ImageObject::~ImageObject()
{
    destroyPaint(m_context.vg, m_paint);
}

// Null when nothing was loaded. evaluate() replaces m_loaded, so the pointer must not be kept
// across it.
KlyOpenVGImageObject* ImageObject::image() const
{
    return m_loaded.isNull() ? nullptr : static_cast<KlyOpenVGImageResource const*>(m_loaded.get())->object();
}

// Computes scale, target offset and source offset of an image in its box. Mode 0 keeps the size, 1
// stretches both axes, 2 uses the smaller scale for both. Centring is 1 horizontally but 0
// vertically; 2 aligns to the far end on either axis.
ImageObject::Layout ImageObject::layout(int32_t mode, int32_t horizontal, int32_t vertical, uint32_t iw, uint32_t ih,
                                        int32_t w, int32_t h)
{
    Layout l;
    if (iw == 0 || ih == 0)
        return l;
    float const fiw = static_cast<float>(iw), fih = static_cast<float>(ih);
    if (mode == 1 || mode == 2)
    {
        l.scaleX = static_cast<float>(w) / fiw;
        l.scaleY = static_cast<float>(h) / fih;
        // A 200 x 100 image in a 100 x 100 box has scales 0.5 and 1, so both become 0.5. The
        // result is 100 x 50, and vertical centring sets destY to 25.
        if (mode == 2)
            l.scaleX = l.scaleY = l.scaleX < l.scaleY ? l.scaleX : l.scaleY;
    }
    float bw = static_cast<float>(w), bh = static_cast<float>(h);
    if (l.scaleX == 1.0f || mode == 2)
    {
        float const sw = fiw * l.scaleX;
        // Keep-aspect compares with the scaled width: the scaled image never
        // overflows its box.
        float const against = mode == 2 ? sw : fiw;
        // An image wider than the box is cropped by moving the source start, a narrower one is
        // shifted in the box. Unscaled and centred, 200 pixels in a box of 100 start at source
        // column 50.
        if (bw < against)
            l.sourceX = horizontal == 1 ? (sw - bw) / 2 : (horizontal == 2 ? sw - bw : 0);
        else
        {
            l.destX = horizontal == 1 ? (bw - sw) / 2 : (horizontal == 2 ? bw - sw : 0);
            bw = static_cast<float>(static_cast<int32_t>(sw));
        }
    }
    if (l.scaleY == 1.0f || mode == 2)
    {
        float const sh = fih * l.scaleY;
        float const against = mode == 2 ? sh : fih;
        if (bh < against)
            l.sourceY = vertical == 0 ? (sh - bh) / 2 : (vertical == 2 ? sh - bh : 0);
        else
        {
            l.destY = vertical == 0 ? (bh - sh) / 2 : (vertical == 2 ? bh - sh : 0);
            bh = static_cast<float>(static_cast<int32_t>(sh));
        }
    }
    // Source offsets are kept only for an unscaled image that is larger than its box on at least
    // one axis. In the scaling modes the whole image is drawn.
    if (!(mode == 0 && (bw < fiw || bh < fih)))
        l.sourceX = l.sourceY = 0;
    return l;
}

void ImageObject::drawnSize(int32_t mode, Layout const& l, uint32_t iw, uint32_t ih, int32_t w, int32_t h,
                            int32_t& dw, int32_t& dh)
{
    // Unscaled images are cut to the box: width 200 with source start 50 in a box of 100 gives
    // min(150, 100) = 100. Otherwise the full image size is used, because the matrix does the
    // scaling.
    if (mode == 0)
    {
        dw = minInt(static_cast<int32_t>(static_cast<float>(iw) - l.sourceX), w);
        dh = minInt(static_cast<int32_t>(static_cast<float>(ih) - l.sourceY), h);
    }
    else
    {
        dw = static_cast<int32_t>(iw);
        dh = static_cast<int32_t>(ih);
    }
}

void ImageObject::evaluate()
{
    KlyProfilingScope profile(renderProfile(ProfileEvaluateImage), kly::tracing::TraceLevelProfiling);
    BorderedObject::evaluate();
    // Releases the old image first, so a widget whose handle became zero or fails to load ends up
    // without an image.
    m_loaded.release();
    KlyResourceHandle handle;
    if (m_accessor && m_accessor->getImage(handle) && handle.getValue() != 0 && m_context.images != nullptr)
        m_context.images->load(m_context.resourcer, handle.getValue(), m_loaded);
    KlyOpenVGImageObject* object = image();
    imageWidth = object != nullptr ? object->width() : 0;
    imageHeight = object != nullptr ? object->height() : 0;
    scaleMode = 0;
    if (m_accessor)
    {
        m_accessor->getAlignment(horizontal, vertical);
        m_accessor->getScaleMode(scaleMode);
    }
    // The word has no effect, since this fill was built with plain colour disabled; the call picks
    // up a pattern or gradient.
    m_fill.evaluate(0);
    int32_t const t = ring();
    // Needs the border thickness and the image size, so it comes last. A missing image has size 0
    // and gets the default layout.
    placed = layout(scaleMode, horizontal, vertical, imageWidth, imageHeight, width() - 2 * t, height() - 2 * t);
}

// Copies the path matrix, already loaded by clip(), to the image matrix and adds the placement. It
// leaves the image matrix mode selected, so callers must switch back to the path mode.
void ImageObject::imageTransform()
{
    VgCalls& vg = m_context.vg;
    float m[9];
    vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    vg.vgGetMatrix(m);
    vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    vg.vgLoadMatrix(m);
    int32_t const t = ring();
    if (t != 0)
        vg.vgTranslate(static_cast<float>(t), static_cast<float>(t));
    if (placed.destX != 0 || placed.destY != 0)
        vg.vgTranslate(placed.destX, placed.destY);
    // Comes last so that it acts on the image first and the offsets stay in box units. With scale
    // 0.5 and destY 25, image point (200, 100) lands at (100, 75).
    if (placed.scaleX != 1 || placed.scaleY != 1)
        vg.vgScale(placed.scaleX, placed.scaleY);
}

void ImageObject::draw()
{
    VgCalls& vg = m_context.vg;
    // The base class loads its matrix into the current mode, so the path matrix must be selected
    // before it runs.
    vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    BorderedObject::draw();
    m_fill.apply();
    KlyOpenVGImageObject* object = image();
    if (object != nullptr)
    {
        imageTransform();
        // One paint per image object, made on its first drawing.
        if (m_paint == VG_INVALID_HANDLE)
            m_paint = vg.vgCreatePaint();
        VGPaint paint = m_paint;
        if (m_fill.isEmpty())
        {
            if (paint != VG_INVALID_HANDLE)
            {
                // White is neutral in multiply mode, so the paint itself does not tint the image.
                float const white[4] = {1, 1, 1, 1};
                vg.vgSetParameterfv(paint, VG_PAINT_COLOR, 4, white);
                vg.vgSetPaint(paint, VG_FILL_PATH | VG_STROKE_PATH);
            }
            vg.vgSeti(VG_IMAGE_MODE, colorationEnabled ? VG_DRAW_IMAGE_MULTIPLY : VG_DRAW_IMAGE_NORMAL);
        }
        else
        {
            // Here the image is multiplied with its pattern or gradient, which must be the current
            // paint.
            m_fill.apply();
            vg.vgSeti(VG_IMAGE_MODE, VG_DRAW_IMAGE_MULTIPLY);
        }
        int32_t const t = ring();
        int32_t dw = 0, dh = 0;
        drawnSize(scaleMode, placed, imageWidth, imageHeight, width() - 2 * t, height() - 2 * t, dw, dh);
        // Source offsets can be fractions after centring, for example 12.5, and are rounded to
        // whole pixels.
        object->draw(static_cast<int32_t>(lroundf(placed.sourceX)), static_cast<int32_t>(lroundf(placed.sourceY)), dw,
                     dh);
        // A vector image sets fill rules and the colour transform itself.
        m_context.forget();
        // Restores the modes that other objects rely on when they load their matrix and draw.
        vg.vgSeti(VG_IMAGE_MODE, VG_DRAW_IMAGE_NORMAL);
        vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    }
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
}

// Uses the same placement and size as draw(), so the touch area matches the visible image. The
// fill is not drawn here.
void ImageObject::drawForTouch(uint32_t colour)
{
    VgCalls& vg = m_context.vg;
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
    vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    BorderedObject::drawForTouch(colour);
    KlyOpenVGImageObject* object = image();
    if (object != nullptr && m_touchPaint != VG_INVALID_HANDLE)
    {
        imageTransform();
        int32_t const t = ring();
        int32_t dw = 0, dh = 0;
        drawnSize(scaleMode, placed, imageWidth, imageHeight, width() - 2 * t, height() - 2 * t, dw, dh);
        object->drawTouch(static_cast<int32_t>(lroundf(placed.sourceX)),
                          static_cast<int32_t>(lroundf(placed.sourceY)), dw, dh, m_touchPaint);
        m_context.forget();
        vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    }
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
}

// Only a vector image asks for the touch scene; a raster image or a missing one answers false.
bool ImageObject::needsTouchScene()
{
    KlyOpenVGImageObject* object = image();
    if (object == nullptr || !object->isVector())
        return false;
    touchHint("Vector image", m_abstractor, m_widget);
    return true;
}

} // namespace openvg
} // namespace kly
