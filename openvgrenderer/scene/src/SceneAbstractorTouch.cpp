// Touch evaluation of the scene abstractor: which drawn widget lies under a
// point, and the shared shape tests the variant chooses from.

#include "KlyImageInfo.h"
#include "KlyResourcer.h"
#include "KlyWidgetModel.h"
#include "SceneAbstractorImpl.h"
#include "SceneAccessors.h"
#include "SceneConnectorImpl.h"
#include "container/KlyString.h"

namespace kly {
namespace openvg {

// Finds the topmost widget that claims a scene point. evaluateTouch scans the render objects,
// filters them by screen rectangle, layer and draw order, and asks isTouchedBy about the remaining
// candidates. That call moves the point into widget coordinates and picks either the plain
// rectangle test or the precise one, which goes on to border, fill colours, image pixels or label
// text. Candidates come from the objects, draw order and pending removals that the abstractor
// keeps between frames, so the result is only as current as those.
kly::tracing::TraceChannel& sceneAbstractorTrace()
{
    static kly::tracing::TraceChannel channel("KLY_Renderer_SceneAbstractor", 2505, 0);
    return channel;
}

namespace {

// Half-open test: x 10 with width 5 covers 10 to 14. The sums are 64-bit so that a rectangle near
// the int32 limit cannot wrap, and a negative width or height holds no point.
bool inside(KlyRect const& r, int64_t x, int64_t y)
{
    return r.x <= x && x < int64_t(r.x) + r.width && r.y <= y && y < int64_t(r.y) + r.height;
}

} // namespace

KlyWidgetModel* SceneAbstractorImpl::evaluateTouch(uint16_t x, uint16_t y)
{
    if (x >= m_connector->getSceneWidth() || y >= m_connector->getSceneHeight())
        return nullptr;
    // The scan's running best. forEachObject takes a plain function pointer, so the lambda cannot
    // capture and gets its state through this struct. Layer starts at 0, which means objects on
    // negative layers are never hit.
    struct Hit
    {
        SceneAbstractorImpl* self;
        uint16_t x, y;
        KlyWidgetModel* best;
        int32_t layer;
        uint16_t order;
    } hit{this, x, y, nullptr, 0, 0};
    forEachObject(
        [](void* p, KlyWidgetModel* w, KlyRenderObject* o) {
            Hit& h = *static_cast<Hit*>(p);
            SceneAbstractorImpl* self = h.self;
            // Cheap checks first; the map lookups only for widgets under the point.
            if (o == nullptr || o->screenRect.empty() || o->layer < h.layer || !inside(o->screenRect, h.x, h.y))
                return;
            uint16_t order = 0;
            // A widget waiting for removal may still have its object, so it is skipped here; so is
            // one without a draw order.
            if ((self->m_pendingRemovals.count() != 0 && self->m_pendingRemovals.find(w) != nullptr) ||
                !self->getDrawOrder(w, order))
                return;
            // A higher layer wins whatever its order; within a layer the later drawn widget wins.
            // After a hit at layer 0, order 5, a widget at layer 1, order 2 replaces it, and order
            // 2 becomes the new bar. The >= lets a widget with order 0 on layer 0 be the first
            // hit.
            if (!(o->layer > h.layer || order >= h.order))
                return;
            // A fresh copy for each widget, because isTouchedBy overwrites the point with widget
            // coordinates.
            int32_t point[2] = {h.x, h.y};
            if (!self->isTouchedBy(w, point, self->m_touchMode))
                return;
            h.best = w;
            h.layer = o->layer;
            h.order = order;
        },
        &hit);
    // The handler is asked even when nothing was hit, so it must accept a null widget.
    if (m_touchHandler != nullptr)
        return m_touchHandler->evaluate(x, y, hit.best);
    if (sceneAbstractorTrace().isEnabled(kly::tracing::TraceLevelInfo))
        kly::tracing::TraceServer::trace(sceneAbstractorTrace(), kly::tracing::TraceLevelInfo,
                                         "Touch hint: No touch handler present for touch evaluation -> No further "
                                         "processing has to be done.");
    return hit.best;
}

bool SceneAbstractorImpl::boundsTest(KlyRenderObject const& object, int32_t const p[2])
{
    KlyRect r{object.origin[0], object.origin[1], object.size[0], object.size[1]};
    getTouchRect(object, r);
    return inside(r, p[0], p[1]);
}

bool SceneAbstractorImpl::preciseTest(KlyWidgetModel* w, KlyRenderObject const& object, int32_t const p[2])
{
    KlyRect r{object.origin[0], object.origin[1], object.size[0], object.size[1]};
    getTouchRect(object, r);
    if (!inside(r, p[0], p[1]))
        return false;
    // Relative to the touch rectangle. Subtracting after the inside check keeps each value between
    // 0 and the size minus 1, so it cannot overflow.
    int32_t q[2] = {p[0] - r.x, p[1] - r.y};
    // A false result here does not reject the point; it only passes the decision on to the test
    // for the widget's kind.
    if (borderBandTest(w, q, r))
        return true;
    if (m_connector->isRectangle(w))
        return touchTestRectangle(w);
    if (m_connector->isImage(w))
        return touchTestImage(w, q);
    if (m_connector->isLabel(w))
        return touchTestLabel(w);
    return false;
}

bool SceneAbstractorImpl::borderBandTest(KlyWidgetModel* w, int32_t const q[2], KlyRect const& r)
{
    kly::UniquePtr<KlyBorderAccessor> border;
    m_connector->createBorderAccessor(border, w);
    if (!border)
        return false;
    uint32_t colour = 0;
    int16_t thickness = 0;
    if (!border->getBorderColor(colour) || !border->getBorderThickness(thickness) || thickness == 0)
        return false;
    int32_t t = thickness;
    bool result = q[0] <= t || q[1] <= t;
    if (q[0] + t > r.width || q[1] + t > r.height)
        result = (colour & 0xFF) != 0;
    return result;
}

namespace {

// Whether one colour of the gradient is at least partly opaque.
bool gradientTest(SceneConnectorImpl& connector, KlyWidgetModel* w, bool radial)
{
    kly::UniquePtr<KlyFillAccessor> fill;
    connector.createFillAccessor(fill, w);
    uint32_t n = 0;
    if (!fill || !(radial ? fill->getRadialColorCount(n) : fill->getLinearColorCount(n)))
        return false;
    for (uint32_t i = 0; i < n; ++i)
    {
        // Starts at 0 so that a colour the accessor does not fill in counts as transparent. Alpha
        // is the low byte: 0xFF000080 makes the gradient touchable, 0xFF000000 does not.
        uint32_t colour = 0;
        if (radial)
            fill->getRadialColor(i, colour);
        else
            fill->getLinearColor(i, colour);
        if ((colour & 0xFF) != 0)
            return true;
    }
    return false;
}

} // namespace

bool SceneAbstractorImpl::linearGradientTest(KlyWidgetModel* w)
{
    return gradientTest(*m_connector, w, false);
}

bool SceneAbstractorImpl::radialGradientTest(KlyWidgetModel* w)
{
    return gradientTest(*m_connector, w, true);
}

bool pixelAlphaTest(KlyDecodedPixels const& image, int32_t x, int32_t y)
{
    // Coordinates outside the image or missing pixel data never read.
    if (image.data == nullptr || x < 0 || y < 0 || x >= image.width || y >= image.height)
        return false;
    // Widened before multiplying so that the offset of a row far down a large image does not wrap
    // at 32 bits.
    uint8_t const* row = image.data + size_t(y) * image.bytesPerRow;
    switch (image.kind)
    {
    case 0:
    case 2: return true;
    // Two bytes per pixel with alpha second: x 3 reads byte 7.
    case 1: return row[2 * size_t(x) + 1] != 0;
    case 3:
        // The format code gives pixel size and alpha position. For x 2, code 7 reads byte 8 (three
        // bytes, alpha last), code 8 reads byte 8 (four bytes, alpha first) and code 9 reads byte
        // 11 (four bytes, alpha last). Other codes count as not touched.
        switch (image.code)
        {
        case 7: return row[3 * size_t(x) + 2] != 0;
        case 8: return row[4 * size_t(x)] != 0;
        case 9: return row[4 * size_t(x) + 3] != 0;
        default: return false;
        }
    default: return false;
    }
}

// --- the OpenVG variant's tests ---------------------------------------------------

bool OpenVGSceneAbstractor::isTouchedBy(KlyWidgetModel* widget, int32_t point[2], int32_t mode)
{
    if (!isDrawable(widget))
        return false;
    KlyRenderObject* o = findObject(widget);
    if (o == nullptr)
        return false;
    if (o->transformed)
    {
        KlyTransform2D inv;
        // Without an inverse no widget point corresponds to the touch, so a widget scaled to zero
        // cannot be hit.
        if (!o->world.inverse(inv))
            return false;
        float x = float(point[0]), y = float(point[1]);
        inv.apply(x, y);
        point[0] = clampToInt32(x);
        point[1] = clampToInt32(y);
    }
    if (mode == 1)
        return boundsTest(*o, point);
    if (mode == 2)
        return preciseTest(widget, *o, point);
    // Modes other than 1 and 2 leave the choice to the widget's own touch behaviour. With -1,
    // containers, instantiators and views let the touch through to what lies beneath, while other
    // widgets react over their whole rectangle.
    switch (o->touchBehavior)
    {
    case 0: return boundsTest(*o, point);
    case 1: return preciseTest(widget, *o, point);
    case -1:
        if (m_connector->isContainer(widget) || m_connector->isInstantiator(widget) || m_connector->isView(widget))
            return false;
        return boundsTest(*o, point);
    default: return false;
    }
}

void OpenVGSceneAbstractor::getTouchRect(KlyRenderObject const& object, KlyRect& rect)
{
    // An empty clip rectangle means no narrowing, so the caller's rectangle stays as it is.
    if (object.clipRect.empty())
        return;
    KlyRect meet;
    if (intersectRects(object.clipRect, object.screenRect, meet))
        rect = KlyRect{0, 0, meet.width, meet.height};
    else
        rect = KlyRect{0, 0, -1, -1};
}

bool OpenVGSceneAbstractor::touchTestRectangle(KlyWidgetModel* widget)
{
    kly::UniquePtr<KlyRectangleAccessor> rect;
    m_connector->createRectangleAccessor(rect);
    uint32_t colour = 0;
    if (!rect || !rect->getFillColor(widget, colour))
        return false;
    kly::UniquePtr<KlyFillAccessor> fill;
    m_connector->createFillAccessor(fill, widget);
    if (!fill || !(fill->hasFillPattern() || fill->hasLinearGradient() || fill->hasRadialGradient()))
        return (colour & 0xFF) != 0;
    // With a gradient the plain colour no longer counts: an opaque fill colour does not make a
    // fully transparent gradient touchable.
    return linearGradientTest(widget) || radialGradientTest(widget);
}

bool OpenVGSceneAbstractor::touchTestImage(KlyWidgetModel* widget, int32_t const point[2])
{
    kly::UniquePtr<KlyImageAccessor> image;
    m_connector->createImageAccessor(image, widget);
    KlyResourceHandle handle;
    if (!image || !image->getImage(handle) || handle.getResourceMgr() == nullptr || handle.getValue() == 0)
        return false;
    KlyResourcer* resourcer = image->resourcer();
    uint8_t opaque = 0;
    int32_t size[2] = {0, 0};
    if (!KlyImageAccessor::imageDataRecord(resourcer, handle, m_imageInfoType, opaque, size))
        return m_connector->hasCapabilities(SceneConnectorImpl::CapabilityOpenVGSet);
    // Checked before opacity so that an opaque image is not hit in the part of the widget it
    // leaves uncovered.
    if (!isInImageContent(widget, point))
        return false;
    if (opaque != 0)
        return true;
    // A partly transparent image: the decoded pixel under the point decides.
    KlyResourceDataRef data;
    // Preset to failure, so a load that reports no status is not taken for a decoded image. The
    // pixels used below are reached through data, which must stay in scope until the alpha test is
    // done.
    unsigned status = KLY_RESOURCE_LOADER_FAILED;
    resourcer->getResourceFormatData(data, handle.getValue(), m_formatType, status);
    KlyImageInfo const* decoded = status == KLY_RESOURCE_OK ? klyAsImage(data.get()) : nullptr;
    if (decoded == nullptr)
        return false;
    KlyDecodedPixels pixels{int32_t(decoded->layout), int32_t(decoded->code), decoded->getPixels(),
                            decoded->bytesPerRow,     int32_t(decoded->width), int32_t(decoded->height)};
    int32_t uv[2];
    toImageCoordinates(widget, point, uv);
    return pixelAlphaTest(pixels, uv[0], uv[1]);
}

bool OpenVGSceneAbstractor::touchTestLabel(KlyWidgetModel* widget)
{
    kly::UniquePtr<KlyLabelAccessor> label;
    m_connector->createLabelAccessor(label, widget);
    kly::container::String text;
    // Glyph shapes play no part: a label with text is hit anywhere in its touch rectangle, one
    // with empty text nowhere.
    return label && label->getText(text) && !text.isEmpty();
}

} // namespace openvg
} // namespace kly
