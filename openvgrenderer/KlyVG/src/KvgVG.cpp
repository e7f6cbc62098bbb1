// The VG side of the vector graphics layer: the handle table, the context
// state and its parameters, matrices, paths, paints and path drawing on
// cairo.

#include <math.h>
#include <string.h>

#include "KvgCore.h"
#include "KvgDraw.h"

namespace kvg {

// Claims the first free slot, or appends a new one with generation 1. A reused slot keeps the
// generation that remove gave it, so handles to its former object stay invalid. Returns 0, which
// find never resolves, when the table is full or cannot grow.
uint32_t HandleTable::add(Kind kind, void* object)
{
    for (size_t i = 0; i < m_slots.size(); ++i)
    {
        if (m_slots[i].kind != Kind::None)
            continue;
        m_slots[i].kind = kind;
        m_slots[i].object = object;
        return handleOf(i);
    }
    // A handle stores index + 1 in its low 20 bits, so at most 1048575 slots can be addressed.
    if (m_slots.size() >= (1u << 20) - 1 || !m_slots.tryAppend(Slot{kind, 1, object}))
        return 0;
    return handleOf(m_slots.size() - 1);
}

// Resolves a handle by splitting it: the low 20 bits are the slot number counted from 1, the high
// 12 bits the generation. 0x00300005 means slot 4 with generation 3. A wrong kind, a stale
// generation or a number out of range gives null.
void* HandleTable::find(uint32_t handle, Kind kind) const
{
    uint32_t index = handle & ((1u << 20) - 1);
    if (index == 0 || index > m_slots.size())
        return nullptr;
    Slot const& slot = m_slots[index - 1];
    if (slot.kind != kind || slot.generation != (handle >> 20))
        return nullptr;
    return slot.object;
}

// Frees the slot without shrinking the array, so the other handles keep their index. The
// generation is not checked and the object is not freed: callers resolve the handle first and
// destroy the object themselves.
void HandleTable::remove(uint32_t handle)
{
    uint32_t index = handle & ((1u << 20) - 1);
    if (index == 0 || index > m_slots.size())
        return;
    Slot& slot = m_slots[index - 1];
    slot.kind = Kind::None;
    slot.object = nullptr;
    // Moving the generation on makes handles still held by the application fail in find. It runs
    // 1, 2, up to 4095 and then back to 1, since 4095 % 4095 + 1 is 1.
    slot.generation = static_cast<uint16_t>(slot.generation % 4095 + 1);  // 12 bits, never 0
}

namespace {

void setIdentity(float* m)
{
    static float const identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    memcpy(m, identity, sizeof(identity));
}

} // namespace

// Starts every matrix as identity, so drawing before any matrix call maps user units straight to
// surface pixels.
Context::Context()
{
    for (auto& m : matrices)
        setIdentity(m);
}

// Keeps the first error: later ones are dropped until kvgGetError resets the field. A null context
// is accepted and ignored.
void setVgError(Context* context, VGErrorCode code)
{
    if (context && context->error == VG_NO_ERROR)
        context->error = code;
}

// These three casts rely on find comparing the kind first: a paint handle passed where a path is
// expected gives null, not a wrongly typed pointer.
Path* findPath(VGPath handle) { return static_cast<Path*>(display().vgObjects.find(handle, Kind::Path)); }
Paint* findPaint(VGPaint handle) { return static_cast<Paint*>(display().vgObjects.find(handle, Kind::Paint)); }
Image* findImage(VGImage handle) { return static_cast<Image*>(display().vgObjects.find(handle, Kind::Image)); }

// Drops the reference that kvgPaintPattern took on the pattern surface, then frees the paint. The
// handle has to be removed separately.
void destroyPaint(Paint* paint)
{
    if (paint->pattern)
        cairo_surface_destroy(paint->pattern);
    unmake(paint);
}

// Gives up this image's reference to its pixels. A paint that uses the image as a pattern holds a
// reference of its own, so the surface can outlive the image.
void destroyImage(Image* image)
{
    cairo_surface_destroy(image->root);
    unmake(image);
}

// Destroys the objects of all three kinds and frees their slots. Calling remove inside the walk
// leaves the array's size alone, as it just marks the slot as free.
void destroyAllVgObjects()
{
    HandleTable& t = display().vgObjects;
    t.each(Kind::Path, [&](uint32_t h, void* o) { unmake(static_cast<Path*>(o)); t.remove(h); });
    t.each(Kind::Paint, [&](uint32_t h, void* o) { destroyPaint(static_cast<Paint*>(o)); t.remove(h); });
    t.each(Kind::Image, [&](uint32_t h, void* o) { destroyImage(static_cast<Image*>(o)); t.remove(h); });
}

// Returns the surface's cached cairo context, creating it on first use. A cairo context that has
// hit an error ignores all further drawing, so a failed one is thrown away and replaced here.
// Returns null when no working context can be made.
cairo_t* drawingState(Surface* surface)
{
    if (surface->cr && cairo_status(surface->cr) != CAIRO_STATUS_SUCCESS)
    {
        cairo_destroy(surface->cr);
        surface->cr = nullptr;
    }
    if (!surface->cr)
    {
        surface->cr = cairo_create(surface->back);
        if (cairo_status(surface->cr) != CAIRO_STATUS_SUCCESS)
        {
            // cairo_create hands back an object in an error state instead of null, so it has to be
            // destroyed too.
            cairo_destroy(surface->cr);
            surface->cr = nullptr;
        }
    }
    return surface->cr;
}

// Every entry point below opens with one of these, which takes the display mutex and picks up the
// calling thread's context. The creating and appending calls treat a set failing flag as running
// out of memory.
VgCall::VgCall(char const* name) : lock(display().mutex), context(thread().context), failing(hookFails(name)) {}

void VgCall::error(VGErrorCode code) { setVgError(context, code); }

bool finite(float const* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!isfinite(v[i]))
            return false;
    return true;
}

// The surface transform: VG's origin is the bottom-left corner, y up.
cairo_matrix_t surfaceMatrix(Surface const* surface, float const* m)
{
    // VG matrices are column-major: m[0] and m[1] are the x axis, m[3] and m[4] the y axis, m[6]
    // and m[7] the translation. The last row is left out, as it is fixed at (0, 0, 1).
    cairo_matrix_t vg;
    cairo_matrix_init(&vg, m[0], m[1], m[3], m[4], m[6], m[7]);
    cairo_matrix_t flip;
    // Maps y to oy + height - y. With height 480 and oy 0, VG's y = 0 lands on row 480 and y = 480
    // on row 0.
    cairo_matrix_init(&flip, 1, 0, 0, -1, surface->ox, surface->oy + surface->height);
    cairo_matrix_t out;
    // cairo applies the first operand first, so points go through the VG matrix and are flipped
    // afterwards.
    cairo_matrix_multiply(&out, &vg, &flip);
    return out;
}

// Tells whether cairo will accept and invert the matrix. Setting a singular matrix would put the
// cairo context into its error state and lose the drawing.
bool usable(cairo_matrix_t const& m)
{
    double v[6] = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
    for (double d : v)
        if (!isfinite(d))
            return false;
    // Finite entries can still overflow in the product, so the determinant is tested as well.
    double det = m.xx * m.yy - m.xy * m.yx;
    return isfinite(det) && det != 0.0;
}

// Starts a draw: the drawing state, the scissor clip and the quality, in
// device space. False when nothing can be drawn.
cairo_t* beginDraw(Context* c)
{
    // A null return leaves no saved state behind, so endDraw must be called just for a non-null
    // one.
    Surface* s = c->draw;
    if (!s)
        return nullptr;
    cairo_t* cr = drawingState(s);
    if (!cr)
        return nullptr;
    // Every draw sets the whole state it uses, so only a scissor clip needs
    // a saved state to drop again.
    cairo_identity_matrix(cr);
    // The current path is not part of what cairo_save and cairo_restore cover, so leftovers have
    // to be cleared by hand.
    cairo_new_path(cr);
    if (c->scissoring)
    {
        cairo_save(cr);
        bool any = false;
        for (int i = 0; i < c->scissorCount; ++i)
        {
            // Each scissor rectangle is x, y, width, height from the bottom-left corner, so its
            // top row is height - y - h. With height 480, y 20 and h 50 it starts at row 410. The
            // sums are done in double so large integers cannot overflow.
            int32_t const* r = &c->scissor[i * 4];
            if (r[2] <= 0 || r[3] <= 0)
                continue;
            cairo_rectangle(cr, s->ox + static_cast<double>(r[0]),
                            s->oy + static_cast<double>(s->height) - r[1] - r[3], r[2], r[3]);
            any = true;
        }
        // Scissoring with no rectangle of positive size clips everything away. The state saved
        // above is restored here because the caller will not reach endDraw.
        if (!any)
        {
            cairo_new_path(cr);
            cairo_restore(cr);
            return nullptr;
        }
        // The winding rule makes the clip the union of the rectangles; even-odd would punch holes
        // where two of them overlap.
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr);
    }
    cairo_set_antialias(cr, c->renderingQuality == VG_RENDERING_QUALITY_NONANTIALIASED ? CAIRO_ANTIALIAS_NONE
                                                                                          : CAIRO_ANTIALIAS_DEFAULT);
    cairo_operator_t op = CAIRO_OPERATOR_OVER;
    // Modes without a case here draw as source-over.
    switch (c->blendMode)
    {
    case VG_BLEND_SRC: op = CAIRO_OPERATOR_SOURCE; break;
    case VG_BLEND_DST_OVER: op = CAIRO_OPERATOR_DEST_OVER; break;
    case VG_BLEND_MULTIPLY: op = CAIRO_OPERATOR_MULTIPLY; break;
    case VG_BLEND_SCREEN: op = CAIRO_OPERATOR_SCREEN; break;
    case VG_BLEND_DARKEN: op = CAIRO_OPERATOR_DARKEN; break;
    case VG_BLEND_LIGHTEN: op = CAIRO_OPERATOR_LIGHTEN; break;
    case VG_BLEND_ADDITIVE: op = CAIRO_OPERATOR_ADD; break;
    default: break;
    }
    cairo_set_operator(cr, op);
    return cr;
}

// Closes a draw that beginDraw started. The scissoring flag must not change in between, as it
// decides whether there is a saved state to restore.
void endDraw(Context* c, cairo_t* cr)
{
    cairo_new_path(cr);
    if (c->scissoring)
        cairo_restore(cr);
    // A cairo error (non-finite input) only loses this draw: the next one
    // starts from a new drawing state.
    drawingState(c->draw);
}

float clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Clamps each channel, then applies the context's scale (values 0 to 3) and bias (values 4 to 7)
// and clamps again. A channel of 0.5 with scale 2 and bias 0.25 gives 1.25 and ends as 1.
void transformColor(Context const* c, float const* in, float* out)
{
    for (int i = 0; i < 4; ++i)
    {
        float v = clamp01(in[i]);
        if (c->colorTransform)
            v = clamp01(v * c->colorTransformValues[i] + c->colorTransformValues[4 + i]);
        out[i] = v;
    }
}

namespace {

// Number of coordinates a segment consumes. The mask drops bit 0, the relative flag, so both forms
// of a command count the same. The default is the four arcs, with two radii, a rotation and an end
// point; it holds because validSegment has refused unknown commands.
int coordCount(uint8_t segment)
{
    switch (segment & 0x1E)
    {
    case VG_CLOSE_PATH: return 0;
    case VG_MOVE_TO: case VG_LINE_TO: case VG_SQUAD_TO: return 2;
    case VG_HLINE_TO: case VG_VLINE_TO: return 1;
    case VG_QUAD_TO: case VG_SCUBIC_TO: return 4;
    case VG_CUBIC_TO: return 6;
    default: return 5;
    }
}

// Accepts 0 to 25: a command number from 0 to 12 in the upper bits and the relative flag in bit 0.
bool validSegment(uint8_t segment) { return (segment >> 1) <= 12 && segment < 26; }

// Adds an arc by OpenVG's centre parameterisation; false when the ellipse
// (after radius scaling) reaches further than reach allows.
bool ellipticalArc(cairo_t* cr, double x0, double y0, double rh, double rv, double rotation, double x1, double y1,
                   bool ccw, bool large, double maxRadius)
{
    rh = fabs(rh);
    rv = fabs(rv);
    // An ellipse with a zero radius is flat and cannot be scaled to a unit circle, so the arc
    // becomes a straight line. This also keeps the divisions in toUnit valid.
    if (rh == 0 || rv == 0)
    {
        cairo_line_to(cr, x1, y1);
        return true;
    }
    // Coinciding end points add nothing, and returning here keeps 1 / dsq below from dividing by
    // zero.
    if (x0 == x1 && y0 == y1)
        return true;
    double angle = rotation * M_PI / 180.0;
    double cs = cos(angle), sn = sin(angle);
    // Into the unit circle space of the ellipse.
    auto toUnit = [&](double x, double y, double& ux, double& uy) {
        ux = (cs * x + sn * y) / rh;
        uy = (-sn * x + cs * y) / rv;
    };
    double ux0, uy0, ux1, uy1;
    toUnit(x0, y0, ux0, uy0);
    toUnit(x1, y1, ux1, uy1);
    // In unit circle space the ellipse is a circle of radius 1, so the two points fit on it only
    // if their distance is at most 2, that is dsq at most 4.
    double dx = ux1 - ux0, dy = uy1 - uy0;
    double dsq = dx * dx + dy * dy;
    double mx = (ux0 + ux1) / 2, my = (uy0 + uy1) / 2;
    double cx, cy;
    double sweep;
    double a0;
    if (dsq >= 4.0)
    {
        // Radii too small: scaled up until the points lie on one diameter.
        double grow = sqrt(dsq) / 2;
        // With dsq 16 the points are 4 apart, so both radii double and the distance shrinks to
        // exactly one diameter.
        rh *= grow;
        rv *= grow;
        // Written as a negated test so that NaN radii are refused too.
        if (!(rh < maxRadius && rv < maxRadius))
            return false;
        toUnit(x0, y0, ux0, uy0);
        toUnit(x1, y1, ux1, uy1);
        cx = (ux0 + ux1) / 2;
        cy = (uy0 + uy1) / 2;
        a0 = atan2(uy0 - cy, ux0 - cx);
        // The points are opposite each other, so either direction is a half turn and the large
        // flag makes no difference.
        sweep = M_PI;
    }
    else
    {
        // The centre lies on the chord's perpendicular bisector, sqrt(1 - dsq / 4) from its
        // midpoint. Dividing by the chord length gives s, ready to multiply the unnormalised (dx,
        // dy). For dsq 2, s is 0.5 and the centre is about 0.707 away.
        double s = sqrt(1.0 / dsq - 0.25);
        double candidates[2][2] = {{mx - s * dy, my + s * dx}, {mx + s * dy, my - s * dx}};
        cx = candidates[0][0];
        cy = candidates[0][1];
        sweep = 0;
        a0 = 0;
        // The two circles through both points give sweeps that add up to a full turn in the
        // requested direction, for example 90 and 270 degrees. The large flag picks between them.
        for (auto& cand : candidates)
        {
            double b0 = atan2(uy0 - cand[1], ux0 - cand[0]);
            double b1 = atan2(uy1 - cand[1], ux1 - cand[0]);
            double d = ccw ? b1 - b0 : b0 - b1;
            // Brings the angle difference into 0 to 2 pi, measured in the direction of travel.
            while (d < 0)
                d += 2 * M_PI;
            while (d >= 2 * M_PI)
                d -= 2 * M_PI;
            if ((d > M_PI) == large)
            {
                cx = cand[0];
                cy = cand[1];
                sweep = d;
                a0 = b0;
                break;
            }
        }
    }
    // Extreme radii overflow in the unit circle space: nothing is drawn.
    double const values[] = {cx, cy, a0, sweep, rh, rv, cs, sn};
    for (double v : values)
        if (!isfinite(v))
            return false;
    // Rotating and then scaling undoes toUnit, so a unit circle arc comes out as the ellipse. The
    // restore brings back the matrix but keeps the path, which cairo does not save with the state.
    cairo_save(cr);
    cairo_rotate(cr, angle);
    cairo_scale(cr, rh, rv);
    if (ccw)
        cairo_arc(cr, cx, cy, 1.0, a0, a0 + sweep);
    else
        cairo_arc_negative(cr, cx, cy, 1.0, a0, a0 - sweep);
    cairo_restore(cr);
    // Ends on the exact requested point, closing any gap that rounding left at the end of the arc.
    cairo_line_to(cr, x1, y1);
    return true;
}

} // namespace

// cairo's coordinates are 24.8 fixed point: geometry reaching further than
// this many device pixels would be clamped into a different shape and can
// take a very long time to rasterise, so such a draw draws nothing.
constexpr double kMaxDeviceExtent = 4194304.0;

// How far user-space values up to size reach in device space.
double deviceReach(cairo_matrix_t const& m, double size)
{
    // An upper bound that adds up both axes. With scale 2, an x translation of 10 and size 100 it
    // gives 100 * 4 + 10 = 410, although x itself reaches 210 at most.
    return size * (fabs(m.xx) + fabs(m.xy) + fabs(m.yx) + fabs(m.yy)) + fabs(m.x0) + fabs(m.y0);
}

// Adds the path to cairo in user space; false for non-finite data or
// geometry out of reach.
bool buildPath(cairo_t* cr, Path const* p)
{
    if (!finite(p->coords.data(), static_cast<int>(p->coords.size())))
        return false;
    double largest = 0;
    for (float v : p->coords)
        largest = fabs(v) > largest ? fabs(v) : largest;
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    // The negated comparison also refuses a reach that came out as NaN.
    if (!(deviceReach(m, largest) < kMaxDeviceExtent))
        return false;
    // The largest user-space radius whose arc stays within reach.
    double norm = deviceReach(m, 1) - fabs(m.x0) - fabs(m.y0);
    // Solves the reach formula for the size: the translation is taken off first, then the rest is
    // divided by the matrix's scale. With scale 2 and no translation the norm is 4 and the largest
    // radius 1048576.
    double maxRadius = (kMaxDeviceExtent - fabs(m.x0) - fabs(m.y0)) / (norm > 0 ? norm : 1);
    float const* v = p->coords.data();
    double sx = 0, sy = 0, ox = 0, oy = 0, px = 0, py = 0;  // start, current, last control
    uint8_t previous = VG_MOVE_TO;
    // A path whose first segment is not a move starts at the origin. When it does start with a
    // move, that one replaces this.
    cairo_move_to(cr, 0, 0);
    for (uint8_t command : p->segments)
    {
        // Bit 0 marks relative coordinates, which are measured from the current point before the
        // segment.
        bool rel = (command & 1) != 0;
        uint8_t seg = command & 0x1E;
        double bx = rel ? ox : 0, by = rel ? oy : 0;
        switch (seg)
        {
        case VG_CLOSE_PATH:
            cairo_close_path(cr);
            // Closing puts the current point back at the start of the subpath, and a following
            // relative segment counts from there.
            ox = px = sx;
            oy = py = sy;
            break;
        case VG_MOVE_TO:
            ox = px = sx = v[0] + bx;
            oy = py = sy = v[1] + by;
            cairo_move_to(cr, ox, oy);
            break;
        case VG_LINE_TO:
            ox = px = v[0] + bx;
            oy = py = v[1] + by;
            cairo_line_to(cr, ox, oy);
            break;
        case VG_HLINE_TO:
            ox = px = v[0] + bx;
            // Lines leave the last control point on the current point, so no old curve control is
            // carried past them.
            py = oy;
            cairo_line_to(cr, ox, oy);
            break;
        case VG_VLINE_TO:
            oy = py = v[0] + by;
            px = ox;
            cairo_line_to(cr, ox, oy);
            break;
        case VG_QUAD_TO:
        case VG_SQUAD_TO:
        {
            double qx, qy, ex, ey;
            if (seg == VG_QUAD_TO)
            {
                qx = v[0] + bx;
                qy = v[1] + by;
                ex = v[2] + bx;
                ey = v[3] + by;
            }
            else
            {
                // A smooth segment mirrors the previous control point about the current point:
                // with the current x at 10 and the control at 7 it gives 13. After anything but a
                // quadratic, the control point is the current point itself.
                bool smooth = previous == VG_QUAD_TO || previous == VG_SQUAD_TO;
                qx = smooth ? 2 * ox - px : ox;
                qy = smooth ? 2 * oy - py : oy;
                ex = v[0] + bx;
                ey = v[1] + by;
            }
            // cairo has just cubic curves, so the quadratic is raised by one degree, each control
            // lying two thirds of the way from an end to the quadratic's control. From (0,0) by
            // (3,6) to (6,0) the controls are (2,4) and (4,4).
            cairo_curve_to(cr, ox + 2.0 / 3 * (qx - ox), oy + 2.0 / 3 * (qy - oy), ex + 2.0 / 3 * (qx - ex),
                           ey + 2.0 / 3 * (qy - ey), ex, ey);
            // The quadratic's own control is remembered, not the cubic ones, because a following
            // smooth segment mirrors that point.
            px = qx;
            py = qy;
            ox = ex;
            oy = ey;
            break;
        }
        case VG_CUBIC_TO:
        case VG_SCUBIC_TO:
        {
            double c1x, c1y;
            // The smooth form stores no first control point, so its second control and end point
            // begin at v itself and not two floats later.
            float const* rest = v;
            if (seg == VG_CUBIC_TO)
            {
                c1x = v[0] + bx;
                c1y = v[1] + by;
                rest = v + 2;
            }
            else
            {
                bool smooth = previous == VG_CUBIC_TO || previous == VG_SCUBIC_TO;
                c1x = smooth ? 2 * ox - px : ox;
                c1y = smooth ? 2 * oy - py : oy;
            }
            double c2x = rest[0] + bx, c2y = rest[1] + by, ex = rest[2] + bx, ey = rest[3] + by;
            cairo_curve_to(cr, c1x, c1y, c2x, c2y, ex, ey);
            px = c2x;
            py = c2y;
            ox = ex;
            oy = ey;
            break;
        }
        default:
        {
            double ex = v[3] + bx, ey = v[4] + by;
            bool ccw = seg == VG_SCCWARC_TO || seg == VG_LCCWARC_TO;
            bool large = seg == VG_LCCWARC_TO || seg == VG_LCWARC_TO;
            // A refused arc abandons the path halfway. kvgDrawPath then skips fill and stroke, and
            // endDraw clears what was added so far.
            if (!ellipticalArc(cr, ox, oy, v[0], v[1], v[2], ex, ey, ccw, large, maxRadius))
                return false;
            ox = px = ex;
            oy = py = ey;
            break;
        }
        }
        // Reading stays within the coordinates because kvgAppendPathData stores exactly this many
        // for each segment.
        v += coordCount(command);
        previous = seg;
    }
    return true;
}

// Creates an empty image surface the size of cr's target, with a context that has the same matrix
// and antialiasing. The caller must destroy both. On failure both results are null. The clip is
// not copied; it takes effect when the result is drawn through cr.
cairo_t* scratchLike(cairo_t* cr, cairo_format_t format, cairo_surface_t** surface)
{
    cairo_surface_t* target = cairo_get_target(cr);
    *surface = cairo_image_surface_create(format, cairo_image_surface_get_width(target),
                                          cairo_image_surface_get_height(target));
    if (cairo_surface_status(*surface) != CAIRO_STATUS_SUCCESS)
    {
        cairo_surface_destroy(*surface);
        *surface = nullptr;
        return nullptr;
    }
    cairo_t* scratch = cairo_create(*surface);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    cairo_set_matrix(scratch, &m);
    cairo_set_antialias(scratch, cairo_get_antialias(cr));
    return scratch;
}

namespace {

cairo_extend_t extendOf(VGColorRampSpreadMode spread)
{
    return spread == VG_COLOR_RAMP_SPREAD_REPEAT    ? CAIRO_EXTEND_REPEAT
           : spread == VG_COLOR_RAMP_SPREAD_REFLECT ? CAIRO_EXTEND_REFLECT
                                                     : CAIRO_EXTEND_PAD;
}

// The usable ramp: stops in [0, 1] with non-decreasing offsets; none gives
// black to white.
int rampStops(Paint const* p, float* out)
{
    // Each stop is five floats, the offset followed by the colour, and out needs room for every
    // stop of the paint and at least two. A stop that goes backwards is skipped: offsets 0, 0.6,
    // 0.4, 1 leave 0, 0.6, 1. Equal offsets are kept and give a hard edge.
    int n = 0;
    float last = 0;
    for (int i = 0; i < p->stopCount; ++i)
    {
        float const* s = &p->stops[i * 5];
        if (!finite(s, 5) || s[0] < 0 || s[0] > 1 || s[0] < last)
            continue;
        memcpy(&out[n * 5], s, sizeof(float) * 5);
        last = s[0];
        ++n;
    }
    if (n == 0)
    {
        float const fallback[10] = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
        memcpy(out, fallback, sizeof(fallback));
        n = 2;
    }
    return n;
}

} // namespace

// Sets the paint as cairo's source in the current user space. False when
// nothing should be drawn.
bool setPaintSource(Context* c, cairo_t* cr, VGPaint handle, float const* paintToUser)
{
    static Paint const defaultPaint;
    Paint const* p = findPaint(handle);
    // The context keeps handles, not pointers, so a paint destroyed after it was selected is
    // simply not found here and the default paint takes its place.
    if (!p)
        p = &defaultPaint;
    cairo_matrix_t toUser;
    cairo_matrix_init(&toUser, paintToUser[0], paintToUser[1], paintToUser[3], paintToUser[4], paintToUser[6],
                      paintToUser[7]);
    bool invertible = usable(toUser);
    cairo_matrix_t userToPaint = toUser;
    // cairo's pattern matrix goes from user space to pattern space, the opposite of VG's paint
    // matrix, so the inverse is needed.
    if (invertible)
        cairo_matrix_invert(&userToPaint);
    float color[4];
    // Without an inverse a gradient or pattern cannot be placed, so the paint's plain colour is
    // used.
    if (p->type == VG_PAINT_TYPE_COLOR || !invertible)
    {
        transformColor(c, p->color, color);
        cairo_set_source_rgba(cr, color[0], color[1], color[2], color[3]);
        return true;
    }
    if (p->type == VG_PAINT_TYPE_PATTERN)
        return setPatternSource(c, cr, p, userToPaint);
    float stops[kMaxRampStops * 5];
    int n = rampStops(p, stops);
    cairo_pattern_t* pattern = nullptr;
    bool degenerate = false;
    if (p->type == VG_PAINT_TYPE_LINEAR_GRADIENT)
    {
        float const* g = p->linear;
        // Two equal end points give the gradient no direction.
        degenerate = !finite(g, 4) || (g[0] == g[2] && g[1] == g[3]);
        if (!degenerate)
            pattern = cairo_pattern_create_linear(g[0], g[1], g[2], g[3]);
    }
    else
    {
        float const* g = p->radial;
        degenerate = !finite(g, 5) || g[4] <= 0;
        if (!degenerate)
        {
            double cx = g[0], cy = g[1], fx = g[2], fy = g[3], r = g[4];
            double dx = fx - cx, dy = fy - cy;
            double d = sqrt(dx * dx + dy * dy);
            // A focus outside the circle moves onto it, just inside.
            if (d > r * 0.999)
            {
                // For a radius of 100 and a focus 150 from the centre, k is 0.666 and the focus
                // ends up 99.9 away in the same direction. The distance cannot be zero here, since
                // it is above a positive value.
                double k = r * 0.999 / d;
                fx = cx + dx * k;
                fy = cy + dy * k;
            }
            pattern = cairo_pattern_create_radial(fx, fy, 0, cx, cy, r);
        }
    }
    if (degenerate)
    {
        // A gradient without extent takes the colour of its last stop; the colour starts one float
        // after the stop's offset.
        transformColor(c, &stops[(n - 1) * 5 + 1], color);
        cairo_set_source_rgba(cr, color[0], color[1], color[2], color[3]);
        return true;
    }
    for (int i = 0; i < n; ++i)
    {
        // The colour transform is applied to the stops, so cairo interpolates between colours that
        // are already transformed.
        transformColor(c, &stops[i * 5 + 1], color);
        cairo_pattern_add_color_stop_rgba(pattern, stops[i * 5], color[0], color[1], color[2], color[3]);
    }
    cairo_pattern_set_extend(pattern, extendOf(p->spread));
    cairo_pattern_set_matrix(pattern, &userToPaint);
    // cairo ties the source to the matrix in force at this moment, so the caller has to set the
    // user matrix first. The context takes its own reference, which is why the pattern can be
    // released right after.
    cairo_set_source(cr, pattern);
    cairo_pattern_destroy(pattern);
    return true;
}

namespace {

// Strokes the current path; dashes continue across subpaths unless the
// phase resets, so each subpath then starts where the previous one ended.
void strokePath(Context* c, cairo_t* cr)
{
    cairo_set_line_width(cr, c->lineWidth);
    cairo_set_line_cap(cr, c->capStyle == VG_CAP_ROUND    ? CAIRO_LINE_CAP_ROUND
                           : c->capStyle == VG_CAP_SQUARE ? CAIRO_LINE_CAP_SQUARE
                                                          : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, c->joinStyle == VG_JOIN_ROUND    ? CAIRO_LINE_JOIN_ROUND
                            : c->joinStyle == VG_JOIN_BEVEL ? CAIRO_LINE_JOIN_BEVEL
                                                            : CAIRO_LINE_JOIN_MITER);
    // A miter limit below 1 has no meaning, as a miter is at least as long as the line is wide.
    cairo_set_miter_limit(cr, c->miterLimit < 1 ? 1 : c->miterLimit);
    double dashes[kMaxDashCount];
    // Dashes come in on and off pairs, so the last entry of an odd count is ignored: 5 entries are
    // used as 4.
    int count = c->dashCount & ~1;
    double total = 0;
    for (int i = 0; i < count; ++i)
    {
        dashes[i] = c->dash[i] < 0 ? 0 : c->dash[i];
        total += dashes[i];
    }
    // cairo treats negative lengths or an all-zero pattern as an error that would end the draw.
    // Negative entries were set to 0 above, and a pattern with no length is stroked solid.
    if (count == 0 || total <= 0 || !isfinite(total))
    {
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_stroke_preserve(cr);
        return;
    }
    // Subpath lengths in user space, from a flattened copy of the path.
    cairo_path_t* flat = cairo_copy_path_flat(cr);
    if (flat->status != CAIRO_STATUS_SUCCESS)
    {
        cairo_path_destroy(flat);
        return;
    }
    kly::memory::GrowArray<double> lengths;
    double length = 0, lx = 0, ly = 0, mx = 0, my = 0, sum = 0;
    bool started = false;
    // header.length counts the header together with its points, so adding it reaches the next
    // element; the points start at d[1].
    for (int i = 0; i < flat->num_data; i += flat->data[i].header.length)
    {
        cairo_path_data_t const* d = &flat->data[i];
        switch (d->header.type)
        {
        case CAIRO_PATH_MOVE_TO:
            // A move ends the subpath before it, so its length is stored now. The last one is
            // stored after the loop.
            if (started)
                (void)lengths.tryAppend(length);
            started = true;
            length = 0;
            lx = mx = d[1].point.x;
            ly = my = d[1].point.y;
            break;
        case CAIRO_PATH_LINE_TO:
            length += hypot(d[1].point.x - lx, d[1].point.y - ly);
            lx = d[1].point.x;
            ly = d[1].point.y;
            break;
        case CAIRO_PATH_CLOSE_PATH:
            // The closing edge is stroked as well, so it uses up dash length like any other line.
            length += hypot(mx - lx, my - ly);
            lx = mx;
            ly = my;
            break;
        default: break;
        }
    }
    if (started)
        (void)lengths.tryAppend(length);
    cairo_path_destroy(flat);
    for (double l : lengths)
        sum += l;
    // A pattern so fine that the stroke would hold millions of dashes is
    // drawn solid: its dashes could not be told apart, and making them would
    // stall the caller.
    if (!(sum / total < 1e5))
    {
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_stroke_preserve(cr);
        return;
    }
    cairo_set_dash(cr, dashes, count, c->dashPhase);
    // cairo restarts the dash pattern at the given offset for every subpath, which is just what a
    // phase reset asks for, so one stroke is enough.
    if (c->dashPhaseReset)
    {
        cairo_stroke_preserve(cr);
        return;
    }
    // One stroke per subpath with the phase advanced by the lengths before
    // it, all into one coverage mask so overlaps blend once.
    cairo_path_t* path = cairo_copy_path(cr);
    // This copy keeps its curves, so the stroke is made from the real shape; the flattened one
    // served for measuring.
    if (path->status != CAIRO_STATUS_SUCCESS)
    {
        cairo_path_destroy(path);
        return;
    }
    cairo_new_path(cr);
    cairo_surface_t* maskSurface = nullptr;
    cairo_t* m = scratchLike(cr, CAIRO_FORMAT_A8, &maskSurface);
    if (!m)
    {
        // Without a mask nothing is stroked, but the caller's path is put back as it was.
        cairo_append_path(cr, path);
        cairo_path_destroy(path);
        return;
    }
    // scratchLike carries over the matrix and antialiasing but not the stroke settings, so these
    // are copied here.
    cairo_set_line_width(m, cairo_get_line_width(cr));
    cairo_set_line_cap(m, cairo_get_line_cap(cr));
    cairo_set_line_join(m, cairo_get_line_join(cr));
    cairo_set_miter_limit(m, cairo_get_miter_limit(cr));
    cairo_set_source_rgba(m, 0, 0, 0, 1);
    double phase = c->dashPhase;
    size_t sub = 0;
    bool open = false;
    // Strokes the pending subpath, then advances the phase by its length. With a pattern 10 long
    // and subpaths of 7 and 4, the second starts at phase 7 and a third at 11, which is 1 into the
    // pattern. Both walks split at moves, so sub finds the matching length.
    auto flush = [&]() {
        if (!open)
            return;
        cairo_set_dash(m, dashes, count, phase);
        // Stroking also empties the mask's path, so the next subpath is not drawn together with
        // this one.
        cairo_stroke(m);
        if (sub < lengths.size())
            phase += lengths[sub];
        ++sub;
        open = false;
    };
    for (int i = 0; i < path->num_data; i += path->data[i].header.length)
    {
        cairo_path_data_t const* d = &path->data[i];
        switch (d->header.type)
        {
        case CAIRO_PATH_MOVE_TO:
            flush();
            cairo_move_to(m, d[1].point.x, d[1].point.y);
            open = true;
            break;
        case CAIRO_PATH_LINE_TO: cairo_line_to(m, d[1].point.x, d[1].point.y); break;
        case CAIRO_PATH_CURVE_TO:
            cairo_curve_to(m, d[1].point.x, d[1].point.y, d[2].point.x, d[2].point.y, d[3].point.x, d[3].point.y);
            break;
        case CAIRO_PATH_CLOSE_PATH: cairo_close_path(m); break;
        }
    }
    // No move follows the last subpath, so it is stroked here.
    flush();
    cairo_destroy(m);
    // The mask is in device space; the source stays locked to user space.
    cairo_matrix_t user;
    cairo_get_matrix(cr, &user);
    // Under the identity matrix the mask's pixels line up one to one with the target's.
    cairo_identity_matrix(cr);
    cairo_mask_surface(cr, maskSurface, 0, 0);
    // The copied path is in user coordinates, so the user matrix must be back before it is
    // appended.
    cairo_set_matrix(cr, &user);
    cairo_surface_destroy(maskSurface);
    cairo_append_path(cr, path);
    cairo_path_destroy(path);
}

// Turns the matrix mode into an index into the context's matrices: 0 for paths, 2 for fill paint
// and 3 for stroke paint, the ones kvgDrawPath reads.
int matrixIndex(VGMatrixMode mode) { return static_cast<int>(mode) - VG_MATRIX_PATH_USER_TO_SURFACE; }

} // namespace

} // namespace kvg

using namespace kvg;

extern "C" {

// Returns the stored error and clears it, which lets setVgError record the next one. Without a
// current context there is nowhere to store an error, so that case is reported directly.
VGErrorCode kvgGetError(void)
{
    VgCall call("vgGetError");
    if (!call.context)
        return VG_NO_CONTEXT_ERROR;
    VGErrorCode e = call.context->error;
    call.context->error = VG_NO_ERROR;
    return e;
}

void kvgLoadMatrix(VGfloat const* m)
{
    VgCall call("vgLoadMatrix");
    if (!call.context)
        return;
    // The pointer must be aligned to 4 bytes, the size of a float; a misaligned one is reported
    // like a null one.
    if (!m || (reinterpret_cast<uintptr_t>(m) & 3))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    float* dst = call.context->matrices[matrixIndex(call.context->matrixMode)];
    memcpy(dst, m, sizeof(float) * 9);
    // Every mode is affine: the last row stays (0, 0, 1).
    dst[2] = dst[5] = 0;
    dst[8] = 1;
}

void kvgGetMatrix(VGfloat* m)
{
    VgCall call("vgGetMatrix");
    if (!call.context)
        return;
    if (!m || (reinterpret_cast<uintptr_t>(m) & 3))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    memcpy(m, call.context->matrices[matrixIndex(call.context->matrixMode)], sizeof(float) * 9);
}

// The new transform is applied to points before the existing one. After a translation by 10 and
// then a scale by 2, x = 1 becomes 2 and then 12. The result is built in a separate array because
// every entry needs the old values of m.
static void multiply(float* m, float const* r)
{
    // Column-major 3x3: m = m * r, affine.
    float out[9];
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            out[col * 3 + row] = m[0 * 3 + row] * r[col * 3 + 0] + m[1 * 3 + row] * r[col * 3 + 1] +
                                 m[2 * 3 + row] * r[col * 3 + 2];
    // Set outright because 0 times an infinite entry would leave NaN in the last row.
    out[2] = out[5] = 0;
    out[8] = 1;
    memcpy(m, out, sizeof(out));
}

void kvgMultMatrix(VGfloat const* m)
{
    VgCall call("vgMultMatrix");
    if (!call.context)
        return;
    if (!m || (reinterpret_cast<uintptr_t>(m) & 3))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    float r[9];
    // A local copy lets the last row be made affine without touching the caller's array.
    memcpy(r, m, sizeof(r));
    r[2] = r[5] = 0;
    r[8] = 1;
    multiply(call.context->matrices[matrixIndex(call.context->matrixMode)], r);
}

void kvgTranslate(VGfloat tx, VGfloat ty)
{
    VgCall call("vgTranslate");
    if (!call.context)
        return;
    // In column-major order the translation fills the third column, elements 6 and 7.
    float r[9] = {1, 0, 0, 0, 1, 0, tx, ty, 1};
    multiply(call.context->matrices[matrixIndex(call.context->matrixMode)], r);
}

void kvgScale(VGfloat sx, VGfloat sy)
{
    VgCall call("vgScale");
    if (!call.context)
        return;
    float r[9] = {sx, 0, 0, 0, sy, 0, 0, 0, 1};
    multiply(call.context->matrices[matrixIndex(call.context->matrixMode)], r);
}

VGPath kvgCreatePath(VGint pathFormat, VGPathDatatype datatype, VGfloat scale, VGfloat bias, VGint, VGint,
                     VGbitfield capabilities)
{
    VgCall call("vgCreatePath");
    if (!call.context)
        return VG_INVALID_HANDLE;
    // The comma operator records the error and then yields the invalid handle as the return value.
    if (pathFormat != VG_PATH_FORMAT_STANDARD)
        return call.error(VG_UNSUPPORTED_PATH_FORMAT_ERROR), VG_INVALID_HANDLE;
    if (datatype < VG_PATH_DATATYPE_S_8 || datatype > VG_PATH_DATATYPE_F || scale == 0 || !isfinite(scale) ||
        !isfinite(bias))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR), VG_INVALID_HANDLE;
    // With the 8 and 16 bit types refused, kvgAppendPathData can count on 4 bytes per coordinate.
    if (datatype == VG_PATH_DATATYPE_S_8 || datatype == VG_PATH_DATATYPE_S_16)
        return call.error(VG_UNSUPPORTED_PATH_FORMAT_ERROR), VG_INVALID_HANDLE;
    Path* path = call.failing ? nullptr : make<Path>();
    uint32_t handle = path ? display().vgObjects.add(Kind::Path, path) : 0;
    if (!handle)
    {
        // Reached both when the allocation failed, with path null, and when the table had no room,
        // where the new path must be freed again.
        unmake(path);
        return call.error(VG_OUT_OF_MEMORY_ERROR), VG_INVALID_HANDLE;
    }
    path->datatype = datatype;
    path->scale = scale;
    path->bias = bias;
    path->capabilities = capabilities & VG_PATH_CAPABILITY_ALL;
    return handle;
}

// Empties the path but keeps its handle, datatype, scale and bias. The capabilities are replaced,
// so ones removed earlier can be granted again.
void kvgClearPath(VGPath handle, VGbitfield capabilities)
{
    VgCall call("vgClearPath");
    if (!call.context)
        return;
    Path* p = findPath(handle);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR);
    p->segments.clear();
    p->coords.clear();
    p->capabilities = capabilities & VG_PATH_CAPABILITY_ALL;
}

void kvgDestroyPath(VGPath handle)
{
    VgCall call("vgDestroyPath");
    if (!call.context)
        return;
    Path* p = findPath(handle);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR);
    // The lookup above has verified the generation, which remove itself does not do.
    display().vgObjects.remove(handle);
    unmake(p);
}

void kvgRemovePathCapabilities(VGPath handle, VGbitfield capabilities)
{
    VgCall call("vgRemovePathCapabilities");
    if (!call.context)
        return;
    Path* p = findPath(handle);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR);
    p->capabilities &= ~capabilities;
}

// Appends segments and their coordinates as a whole or not at all: everything is checked and the
// memory reserved before the path is changed.
void kvgAppendPathData(VGPath handle, VGint numSegments, VGubyte const* segments, void const* data)
{
    VgCall call("vgAppendPathData");
    if (!call.context)
        return;
    Path* p = findPath(handle);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR);
    if (!(p->capabilities & VG_PATH_CAPABILITY_APPEND_TO))
        return call.error(VG_PATH_CAPABILITY_ERROR);
    if (numSegments <= 0 || !segments)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    size_t coords = 0;
    // The first pass checks every command and adds up the coordinates. One bad command refuses the
    // entire call.
    for (VGint i = 0; i < numSegments; ++i)
    {
        if (!validSegment(segments[i]))
            return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        coords += static_cast<size_t>(coordCount(segments[i]));
    }
    // A null data pointer is fine when no segment needs coordinates, as with nothing but close
    // commands.
    if (coords > 0 && (!data || (reinterpret_cast<uintptr_t>(data) & 3)))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    size_t oldSegments = p->segments.size(), oldCoords = p->coords.size();
    // With room reserved in both arrays the appends below cannot run out of memory, so segments
    // and coordinates stay in step, as buildPath requires.
    if (call.failing || !p->segments.tryReserve(oldSegments + static_cast<size_t>(numSegments)) ||
        !p->coords.tryReserve(oldCoords + coords))
        return call.error(VG_OUT_OF_MEMORY_ERROR);
    for (VGint i = 0; i < numSegments; ++i)
        (void)p->segments.tryAppend(segments[i]);
    // Scale and bias are applied once on entry, so buildPath reads finished values. A raw 100 with
    // scale 0.5 and bias 10 is stored as 60.
    for (size_t i = 0; i < coords; ++i)
    {
        float raw;
        if (p->datatype == VG_PATH_DATATYPE_F)
            memcpy(&raw, static_cast<uint8_t const*>(data) + i * 4, 4);
        else
        {
            int32_t value;
            memcpy(&value, static_cast<uint8_t const*>(data) + i * 4, 4);
            raw = static_cast<float>(value);
        }
        (void)p->coords.tryAppend(raw * p->scale + p->bias);
    }
}

// Builds the path once in user space, fills it, then strokes it on top. Bad handles and modes set
// a VG error; a surface, matrix or geometry that cannot be drawn draws nothing and sets none.
void kvgDrawPath(VGPath handle, VGbitfield paintModes)
{
    VgCall call("vgDrawPath");
    Context* c = call.context;
    if (!c)
        return;
    Path* p = findPath(handle);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR);
    if (paintModes == 0 || (paintModes & ~static_cast<VGbitfield>(VG_FILL_PATH | VG_STROKE_PATH)))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    cairo_t* cr = beginDraw(c);
    if (!cr)
        return;
    cairo_matrix_t m = surfaceMatrix(c->draw, c->matrices[0]);
    if (usable(m))
    {
        // The user matrix is set after beginDraw, whose scissor clip is built in device space.
        cairo_set_matrix(cr, &m);
        cairo_new_path(cr);
        if (buildPath(cr, p))
        {
            if (paintModes & VG_FILL_PATH)
            {
                cairo_set_fill_rule(cr, c->fillRule == VG_NON_ZERO ? CAIRO_FILL_RULE_WINDING
                                                                   : CAIRO_FILL_RULE_EVEN_ODD);
                // The preserving fill keeps the path for the stroke that may follow.
                if (setPaintSource(c, cr, c->fillPaint, c->matrices[2]))
                    cairo_fill_preserve(cr);
            }
            // A miter can extend past the path by the line width times the miter limit, halved, so
            // that product bounds the stroke's extra reach. A width of 10 with limit 4 is tested
            // as size 40.
            double reach = deviceReach(m, c->lineWidth * (c->miterLimit > 1 ? c->miterLimit : 1));
            if ((paintModes & VG_STROKE_PATH) && c->lineWidth > 0 && reach < kMaxDeviceExtent &&
                setPaintSource(c, cr, c->strokePaint, c->matrices[3]))
                strokePath(c, cr);
        }
    }
    // Runs even when nothing was drawn, because the clip saved by beginDraw still has to be
    // dropped.
    endDraw(c, cr);
}

VGPaint kvgCreatePaint(void)
{
    VgCall call("vgCreatePaint");
    if (!call.context)
        return VG_INVALID_HANDLE;
    Paint* paint = call.failing ? nullptr : make<Paint>();
    uint32_t handle = paint ? display().vgObjects.add(Kind::Paint, paint) : 0;
    if (!handle)
    {
        unmake(paint);
        return call.error(VG_OUT_OF_MEMORY_ERROR), VG_INVALID_HANDLE;
    }
    return handle;
}

void kvgDestroyPaint(VGPaint handle)
{
    VgCall call("vgDestroyPaint");
    if (!call.context)
        return;
    Paint* p = findPaint(handle);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR);
    // A context may still hold this handle; once it is removed, drawing with it falls back to the
    // default paint.
    display().vgObjects.remove(handle);
    destroyPaint(p);
}

void kvgSetPaint(VGPaint handle, VGbitfield paintModes)
{
    VgCall call("vgSetPaint");
    if (!call.context)
        return;
    // The invalid handle is allowed on purpose: it selects the default paint in setPaintSource.
    if (handle != VG_INVALID_HANDLE && !findPaint(handle))
        return call.error(VG_BAD_HANDLE_ERROR);
    if (paintModes == 0 || (paintModes & ~static_cast<VGbitfield>(VG_FILL_PATH | VG_STROKE_PATH)))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    if (paintModes & VG_FILL_PATH)
        call.context->fillPaint = handle;
    if (paintModes & VG_STROKE_PATH)
        call.context->strokePaint = handle;
}

void kvgSetColor(VGPaint handle, VGuint rgba)
{
    VgCall call("vgSetColor");
    if (!call.context)
        return;
    Paint* p = findPaint(handle);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR);
    // Red sits in the top byte and alpha in the lowest. 0xFF800040 becomes 1, 0.502, 0 and 0.251.
    for (int i = 0; i < 4; ++i)
        p->color[i] = static_cast<float>((rgba >> (24 - 8 * i)) & 0xFF) / 255.0f;
}

void kvgPaintPattern(VGPaint handle, VGImage pattern)
{
    VgCall call("vgPaintPattern");
    if (!call.context)
        return;
    Paint* p = findPaint(handle);
    Image* image = pattern == VG_INVALID_HANDLE ? nullptr : findImage(pattern);
    // An invalid pattern handle is a request to remove the pattern, so it is an error just when it
    // names something that is not found.
    if (!p || (pattern != VG_INVALID_HANDLE && !image))
        return call.error(VG_BAD_HANDLE_ERROR);
    if (image && boundCount(image->root))
        return call.error(VG_IMAGE_IN_USE_ERROR);
    // The old reference goes first. Setting the same image again still works, because the image
    // keeps its own reference to the surface.
    if (p->pattern)
        cairo_surface_destroy(p->pattern);
    p->pattern = nullptr;
    if (!image)
        return;
    // The paint refers to the surface and copies the offset and size, not the Image itself, so it
    // keeps working after the image is destroyed.
    p->pattern = cairo_surface_reference(image->root);
    p->patOx = image->ox;
    p->patOy = image->oy;
    p->patWidth = image->width;
    p->patHeight = image->height;
}

} // extern "C"
