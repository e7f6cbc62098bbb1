// Geometry services of the scene abstractor: image placement inside a
// widget, the names and corners of drawn widgets, and widget <-> scene
// point conversion.

#include <math.h>

#include <algorithm>

#include "KlyWidgetModel.h"
#include "SceneAbstractorImpl.h"
#include "SceneAccessors.h"
#include "SceneConnectorImpl.h"

namespace kly {
namespace openvg {

namespace {

// Rounds to the nearest integer and limits the result to low..high. The limits are compared as
// floats before the cast, because converting an out-of-range float to int32_t is undefined.
int32_t clampTo(float value, int32_t low, int32_t high)
{
    // NaN is the one value that differs from itself. It becomes 0 when the range spans zero and
    // low otherwise, so a corner clamped to -800..1600 lands on 0.
    if (!(value == value))
        return low < 0 && high > 0 ? 0 : low;
    float r = roundf(value);
    if (r < float(low))
        return low;
    if (r > float(high))
        return high;
    return int32_t(r);
}

void rotationOf(double phi, KlyTransform2D& out)
{
    // In the column layout used here x' = c*x - s*y and y' = s*x + c*y, so a quarter turn takes
    // (1, 0) to (0, 1).
    float c = float(cos(phi)), s = float(sin(phi));
    out = KlyTransform2D{{c, s, -s, c, 0, 0}};
}

} // namespace

namespace {

// Moves (pos, size) for one axis: mode 0 keeps the start, 1 centres, 2 aligns
// to the end. An inner size larger than the outer one also grows size.
void alignAxis(int32_t& pos, int32_t& size, int32_t outer, int32_t inner, int32_t mode)
{
    // With outer 100 and inner 40, centring moves the start by 30 and end alignment by 60.
    int32_t d = mode == 1 ? (outer - inner) / 2 : mode == 2 ? outer - inner : 0;
    pos += d;
    if (outer < inner)
        size -= d;
}

} // namespace

void SceneAbstractorImpl::align(KlyRect& r, int32_t outerW, int32_t outerH, int32_t innerW, int32_t innerH,
                                int32_t h, int32_t v)
{
    // The horizontal mode already has alignAxis's numbering; the vertical one numbers centre and
    // start the other way round and is remapped.
    alignAxis(r.x, r.width, outerW, innerW, h);
    // Vertical modes: 0 centre, 1 top, 2 bottom.
    alignAxis(r.y, r.height, outerH, innerH, v == 0 ? 1 : v == 1 ? 0 : v);
}

// Takes the widget's rectangle in r and leaves the image's place there. Scaling never goes into r:
// its size stays in image units and the factors are multiplied into m, so a reader needs both
// results. Mode 0 aligns without scaling, mode 1 stretches the axes separately, mode 2 uses one
// factor for both, and other modes leave m alone.
void SceneAbstractorImpl::placeImage(KlyRect& r, KlyTransform2D& m, int32_t scaleMode, int32_t h, int32_t v,
                                     bool sizeKnown, uint32_t iw, uint32_t ih)
{
    // The widget's size has to be saved first, since r is overwritten with the image's size just
    // below.
    int32_t outerW = r.width, outerH = r.height;
    if (sizeKnown)
    {
        r.width = int32_t(iw);
        r.height = int32_t(ih);
    }
    else
    {
        // With the widget's size standing in, the factors come out as 1 and the alignment offsets
        // as 0, so r and m stay as they were.
        iw = uint32_t(outerW);
        ih = uint32_t(outerH);
    }
    float sx = 1, sy = 1;
    bool scaled = false;
    if (scaleMode == 0)
    {
        align(r, outerW, outerH, int32_t(iw), int32_t(ih), h, v);
        return;
    }
    if (scaleMode != 1 && scaleMode != 2)
        return;
    // A zero image size has no placement to scale.
    if (iw == 0 || ih == 0)
        return;
    // Float division: 100 / 200 is 0.5, not 0.
    float fx = uint32_t(outerW) == iw ? 1.0f : float(uint32_t(outerW)) / float(iw);
    float fy = uint32_t(outerH) == ih ? 1.0f : float(uint32_t(outerH)) / float(ih);
    if (scaleMode == 1)
    {
        sx = fx;
        sy = fy;
        scaled = sx != 1 || sy != 1;
    }
    else
    {
        // The smaller factor keeps the whole image inside the widget. A 400 x 400 image in a 200 x
        // 100 widget has factors 0.5 and 0.25; with 0.25 it covers 100 x 100, and centring moves
        // it right by 50.
        float s = fx < fy ? fx : fy;
        if (s != 1)
        {
            align(r, outerW, outerH, int32_t(uint32_t(float(iw) * s)), int32_t(uint32_t(float(ih) * s)), h, v);
            sx = sy = s;
            scaled = true;
        }
    }
    if (!scaled)
        return;
    // The aligned corner, taken through m, is the fixed point of the scaling below.
    float px = float(r.x), py = float(r.y);
    m.apply(px, py);
    // The angle by which m turns the x axis. Scaling must follow the image's own axes, so the
    // rotation is undone before it and restored after it.
    double theta = atan2(double(m.m[1]), double(m.m[0]));
    // preMultiply adds a step that acts after those already in m, so the steps run as written:
    // corner to the origin, turn back, scale, turn again, corner back to its place.
    KlyTransform2D t = KlyTransform2D{{1, 0, 0, 1, -px, -py}}, rot;
    m.preMultiply(t);
    rotationOf(-theta, rot);
    m.preMultiply(rot);
    m.preMultiply(KlyTransform2D{{sx, 0, 0, sy, 0, 0}});
    rotationOf(theta, rot);
    m.preMultiply(rot);
    m.preMultiply(KlyTransform2D{{1, 0, 0, 1, px, py}});
}

bool SceneAbstractorImpl::layoutImageContent(KlyWidgetModel* widget, KlyRect& r, KlyTransform2D& m)
{
    kly::UniquePtr<KlyImageAccessor> image;
    // If no accessor comes back, the defaults above give an unscaled placement that fills the
    // widget's rectangle.
    m_connector->createImageAccessor(image, widget);
    int32_t h = 0, v = 0, mode = 0, size[2] = {0, 0};
    bool known = false;
    if (image)
    {
        image->getAlignment(h, v);
        if (!image->getScaleMode(mode))
            mode = 0;
        // The image's own size from its image-information record; without
        // one the widget's size stands in.
        known = image->getImageDataSize(size, m_imageInfoType) && size[0] >= 0 && size[1] >= 0;
    }
    placeImage(r, m, mode, h, v, known, known ? uint32_t(size[0]) : 0u, known ? uint32_t(size[1]) : 0u);
    return true;
}

namespace {

// Computes the image's rectangle in r and takes p back through the inverse of the placement, so
// that out can be compared with r directly. With an image stretched to twice its width, a point 60
// right of the corner becomes 30.
bool placedPoint(SceneAbstractorImpl& a, KlyWidgetModel* w, int32_t const p[2], KlyRect& r, int32_t out[2])
{
    r = KlyRect{0, 0, 0, 0};
    KlyTransform2D m = KlyTransform2D::identity();
    if (!a.getLocalRect(w, r) || !a.layoutImageContent(w, r, m))
        return false;
    KlyTransform2D id = KlyTransform2D::identity(), inv;
    // An identity placement is skipped so that the integers stay exact; a float holds whole
    // numbers exactly only up to 2^24.
    bool same = true;
    for (int i = 0; i < 6; ++i)
        same = same && m.m[i] == id.m[i];
    out[0] = p[0];
    out[1] = p[1];
    if (!same)
    {
        // A stretched image in a widget of zero width has factor 0 and no inverse, so no point can
        // be placed.
        if (!m.inverse(inv))
            return false;
        float x = float(p[0]), y = float(p[1]);
        inv.apply(x, y);
        out[0] = clampToInt32(x);
        out[1] = clampToInt32(y);
    }
    return true;
}

} // namespace

bool SceneAbstractorImpl::isInImageContent(KlyWidgetModel* widget, int32_t const point[2])
{
    KlyRect r;
    int32_t q[2];
    if (!placedPoint(*this, widget, point, r, q))
        return false;
    // The right and bottom edges are outside: x 10 with width 20 holds 10 to 29.
    return r.x <= q[0] && q[0] < r.x + r.width && r.y <= q[1] && q[1] < r.y + r.height;
}

void SceneAbstractorImpl::toImageCoordinates(KlyWidgetModel* widget, int32_t const point[2], int32_t out[2])
{
    KlyRect r;
    int32_t q[2];
    if (!placedPoint(*this, widget, point, r, q))
    {
        out[0] = out[1] = -1;
        return;
    }
    // The result is not limited to the image; a point left of it gives a negative x.
    out[0] = q[0] - r.x;
    out[1] = q[1] - r.y;
}

void SceneAbstractorImpl::collectNamesAndQuads(kly::memory::GrowArray<kly::container::String>& names,
                                               kly::memory::GrowArray<int32_t>& quads)
{
    names.clear();
    quads.clear();
    struct Candidate
    {
        KlyWidgetModel* widget;
        int32_t layer;
        uint16_t order;
    };
    struct Ctx
    {
        SceneAbstractorImpl* self;
        kly::memory::GrowArray<Candidate> list;
    } ctx;
    ctx.self = this;
    forEachObject(
        [](void* p, KlyWidgetModel* w, KlyRenderObject* o) {
            Ctx& c = *static_cast<Ctx*>(p);
            uint16_t order = 0;
            // Widgets waiting for removal, without a draw number or with an empty screen rectangle
            // are left out.
            if (o == nullptr || c.self->m_pendingRemovals.find(w) != nullptr || !c.self->getDrawOrder(w, order) ||
                o->screenRect.empty())
                return;
            c.list.tryAppend(Candidate{w, o->layer, order});
        },
        &ctx);
    // The check also keeps &ctx.list[0] from being formed on an empty list. Lower layers come
    // first, then lower draw numbers.
    if (ctx.list.size() > 1)
        std::stable_sort(&ctx.list[0], &ctx.list[0] + ctx.list.size(), [](Candidate const& a, Candidate const& b) {
            return a.layer != b.layer ? a.layer < b.layer : a.order < b.order;
        });
    int32_t W = m_connector->getSceneWidth(), H = m_connector->getSceneHeight();
    for (size_t i = 0; i < ctx.list.size(); ++i)
    {
        KlyWidgetModel* w = ctx.list[i].widget;
        // The name is property 0 (KlyAbstractWidget's `name`); a widget's last
        // property is whatever its class declares last (a rectangle's fill
        // colour), which would drop every widget not ending in a string.
        kly::container::String name;
        if (!m_connector->getWidgetName(w, name))
            continue;
        KlyRenderObject* o = findObject(w);
        float x = float(o->origin[0]), y = float(o->origin[1]);
        float xs[4] = {x, x + float(o->size[0]), x + float(o->size[0]), x};
        float ys[4] = {y, y, y + float(o->size[1]), y + float(o->size[1])};
        int32_t quad[8];
        for (int k = 0; k < 4; ++k)
        {
            // Corners are converted one by one, since a rotated widget is no upright rectangle in
            // the scene.
            o->toScene(xs[k], ys[k]);
            quad[2 * k] = clampTo(xs[k], -W, 2 * W);
            quad[2 * k + 1] = clampTo(ys[k], -H, 2 * H);
        }
        // Names and quads stay paired: nothing is added unless all fits.
        if (!quads.tryReserve(quads.size() + 8) || !names.tryReserve(names.size() + 1))
            return;
        for (int k = 0; k < 8; ++k)
            quads.tryAppend(quad[k]);
        names.tryAppend(name);
    }
}

void SceneAbstractorImpl::transformPoint(int32_t out[2], KlyWidgetModel* widget, bool toScreen,
                                         int32_t const point[2])
{
    KlyRect dirty;
    // Brings the render objects up to date first. The null client has no record, so no events are
    // delivered, and registered clients are marked as having a changed scene if anything was
    // pending.
    processChangedWidgets(dirty, nullptr, true);
    KlyRenderObject* o = findObject(widget);
    if (o == nullptr)
    {
        out[0] = out[1] = 0;
        return;
    }
    if (!o->transformed)
    {
        out[0] = point[0];
        out[1] = point[1];
        return;
    }
    float x = float(point[0]), y = float(point[1]);
    if (toScreen)
        o->toScene(x, y);
    else
        o->fromScene(x, y);
    out[0] = clampToInt32(x);
    out[1] = clampToInt32(y);
}

int32_t SceneAbstractorImpl::transformCoordinate(KlyWidgetModel* widget, int32_t axis, bool toScreen, int32_t x,
                                                 int32_t y)
{
    // Both coordinates are needed even for one result, because a rotation mixes them. Axis 0
    // returns x, other values y.
    int32_t p[2] = {x, y}, out[2];
    transformPoint(out, widget, toScreen, p);
    return axis == 0 ? out[0] : out[1];
}

} // namespace openvg
} // namespace kly
