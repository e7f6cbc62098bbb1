#ifndef KLY_OPENVG_SCENE_ABSTRACTOR_IMPL_H
#define KLY_OPENVG_SCENE_ABSTRACTOR_IMPL_H

// The renderer's model of what one scene shows: a render object per drawn
// widget (screen rectangle, world transform, clip, layer, colour, touch
// behaviour). Changes reported by the scene connector are collected between
// frames; once per frame the changed subtrees are walked again and every
// registered client gets the widgets that were added, changed, removed or
// reordered together with the screen area to repaint. No graphics calls;
// everything runs on the work loop of the core that owns the scene.

#include <stdint.h>

#include "KlyOpenVGChangeListener.h"
#include "KlySceneChangeListener.h"
#include "container/KlyMap.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "trace/KlyTraceServer.h"

class KlyCoreContext;
class KlyParameterStackImpl;
class KlyUserActionRegistry;
class KlyWidgetModel;

namespace kly {
namespace openvg {

class SceneConnectorImpl;

kly::tracing::TraceChannel& sceneAbstractorTrace();  // "KLY_Renderer_SceneAbstractor"
// The profiling channels of the frame steps, in this order: 0 SceneChanged,
// 1 ProcessChangedWidgets, 2 PropagateEvents, 3 IterateOverChangedSubTrees,
// 4 RemoveInvisibleObjects, 5 ProcessRemovals ("KLYPRF_Rendering_SceneAbstractor_" + step);
// steps from 6 on give step 0.
kly::tracing::TraceChannel& sceneAbstractorProfile(unsigned step);

// The renderer's second touch stage: may correct the widget the abstractor
// found (labels, vector images) from an off-screen touch scene.
class KlyTouchEvaluator
{
public:
    virtual KlyWidgetModel* evaluate(uint16_t x, uint16_t y, KlyWidgetModel* found) = 0;

protected:
    ~KlyTouchEvaluator() {}
};

// A decoded image as the pixel alpha test reads it. kind: 0 gray, 1 gray
// with alpha, 2 colour, 3 colour with alpha; code: the pixel format code.
struct KlyDecodedPixels
{
    int32_t kind;
    int32_t code;
    uint8_t const* data;
    uint32_t bytesPerRow;
    int32_t width;
    int32_t height;
};

// Whether the pixel at (x, y) is not fully transparent; false outside the
// image and without pixel data.
bool pixelAlphaTest(KlyDecodedPixels const& image, int32_t x, int32_t y);

struct KlyRect
{
    int32_t x, y, width, height;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(KlyRect const& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
    bool operator!=(KlyRect const& o) const { return !(*this == o); }
};

// The intersection of two rectangles; false when they do not share a pixel.
bool intersectRects(KlyRect const& a, KlyRect const& b, KlyRect& out);
// The smallest rectangle holding both.
KlyRect unionRects(KlyRect const& a, KlyRect const& b);

// A float as an int32, truncated toward zero; values past the int32 range
// give its ends and NaN gives 0 (a plain cast is undefined for those).
inline int32_t clampToInt32(float value)
{
    if (!(value == value))
        return 0;
    if (value >= 2147483648.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return int32_t(value);
}

// Six floats [a, b, c, d, e, f]: (x, y) -> (a x + c y + e, b x + d y + f).
struct KlyTransform2D
{
    float m[6];
    static KlyTransform2D identity() { return KlyTransform2D{{1, 0, 0, 1, 0, 0}}; }
    // False when an entry is infinite or NaN (a scaling of 0/0 or 1e30
    // squared): such a widget is neither drawn nor hit.
    bool finite() const;
    // this := t * this (t applied after this).
    void preMultiply(KlyTransform2D const& t);
    void apply(float& x, float& y) const;
    // False when the matrix cannot be inverted (determinant 0) or the
    // matrix or its inverse is not finite.
    bool inverse(KlyTransform2D& out) const;
};

// What the abstractor knows about one drawn widget.
class KlyRenderObject
{
public:
    virtual ~KlyRenderObject() {}
    bool isTransformed() const { return transformed; }
    // Applies the world transform (the identity when untransformed); leaves
    // the point when the transform is not finite.
    void toScene(float& x, float& y) const;
    // Applies the inverse world transform; leaves the point when it cannot
    // be inverted.
    void fromScene(float& x, float& y) const;
    KlyTransform2D worldOrIdentity() const { return transformed ? world : KlyTransform2D::identity(); }

    int32_t origin[2] = {0, 0};
    int32_t size[2] = {0, 0};
    bool coloured = false;
    uint32_t colour = 0;
    KlyRect screenRect = {0, 0, 0, 0};
    int32_t layer = 0;
    KlyRect clipRect = {0, 0, 0, 0};
    bool clipped = false;
    KlyWidgetModel* anchor = nullptr;
    int32_t touchBehavior = -1;
    int32_t viewportOffset[2] = {0, 0};
    bool transformed = false;
    KlyTransform2D world = KlyTransform2D::identity();
};

// Change bookkeeping, frame processing, draw order and the object queries;
// the storage of render objects and the subtree walk belong to a variant.
class SceneAbstractorImpl : public KlyOpenVGChangeListener
{
public:
    typedef KlyMap<KlyWidgetModel*, bool, KlyMapKeyTraits<KlyWidgetModel*>, KlyMapOrder::Insertion> WidgetFlags;

    struct ClientRecord
    {
        bool sceneChanged = false;
        bool removalsDelivered = false;
        KlyRect dirty = {0, 0, -1, -1};
        kly::memory::GrowArray<KlyWidgetModel*> added;
        kly::memory::GrowArray<KlyWidgetModel*> removed;
        kly::memory::GrowArray<KlyWidgetModel*> changed;
        kly::memory::GrowArray<KlyWidgetModel*> reordered;
    };

    // Registers the primary client and this abstractor as the connector's
    // change listener. touchMode: 2 in edit mode, else 0. With the scene's
    // widget-context record (the address of the word holding the widget
    // context) the four conversion functions are offered to the model's
    // scripts.
    SceneAbstractorImpl(SceneConnectorImpl* connector, SceneChangeListener* primary, int32_t touchMode,
                        KlyCoreContext* const* widgetContextRecord = nullptr);
    virtual ~SceneAbstractorImpl();

    // Queries about one widget's object; false without object.
    bool getPosition(KlyWidgetModel* widget, int32_t& x, int32_t& y);
    bool getSize(KlyWidgetModel* widget, int32_t& width, int32_t& height);
    bool getDrawOrder(KlyWidgetModel* widget, uint16_t& out);
    bool getColoration(KlyWidgetModel* widget, uint32_t& out);
    bool getLayer(KlyWidgetModel* widget, int32_t& out);
    bool getTouchBehavior(KlyWidgetModel* widget, int32_t& out);
    bool getScreenRect(KlyWidgetModel* widget, KlyRect& out);
    bool getClipRect(KlyWidgetModel* widget, KlyRect& out);
    bool getLocalRect(KlyWidgetModel* widget, KlyRect& out);
    bool getAnchor(KlyWidgetModel* widget, KlyWidgetModel*& out);
    // Every widget whose screen rectangle meets the rectangle, object order.
    void collectWidgetsInRect(KlyRect const& rect, kly::memory::GrowArray<KlyWidgetModel*>& out);
    void setImageInfoType(uint16_t const* id) { m_imageInfoType = *id; }
    uint16_t const* getImageInfoType() const { return &m_imageInfoType; }
    void setFreeze(bool freeze) { m_freeze = freeze; }
    int32_t touchMode() const { return m_touchMode; }

    // The topmost widget whose shape holds the point, corrected by the touch
    // handler when there is one; null outside the scene.
    KlyWidgetModel* evaluateTouch(uint16_t x, uint16_t y);
    void setTouchHandler(KlyTouchEvaluator* handler) { m_touchHandler = handler; }
    // The per-widget test; the point comes in scene coordinates and leaves
    // in widget coordinates.
    virtual bool isTouchedBy(KlyWidgetModel* widget, int32_t point[2], int32_t mode) = 0;
    // The rectangle the touch tests use, narrowed by the object's clip.
    virtual void getTouchRect(KlyRenderObject const& object, KlyRect& rect) = 0;
    virtual bool touchTestRectangle(KlyWidgetModel* widget) = 0;
    virtual bool touchTestImage(KlyWidgetModel* widget, int32_t const point[2]) = 0;
    virtual bool touchTestLabel(KlyWidgetModel* widget) = 0;
    // Point in widget coordinates.
    bool boundsTest(KlyRenderObject const& object, int32_t const point[2]);
    bool preciseTest(KlyWidgetModel* widget, KlyRenderObject const& object, int32_t const point[2]);
    bool borderBandTest(KlyWidgetModel* widget, int32_t const q[2], KlyRect const& r);
    bool linearGradientTest(KlyWidgetModel* widget);
    bool radialGradientTest(KlyWidgetModel* widget);

    // Places an image of size (iw, ih) (sizeKnown false: the widget's size)
    // in the rectangle r (the widget's rectangle on entry) and adds its
    // scaling to m; the image's pixel (u, v) lies at m (r.x + u, r.y + v).
    static void placeImage(KlyRect& r, KlyTransform2D& m, int32_t scaleMode, int32_t h, int32_t v, bool sizeKnown,
                           uint32_t iw, uint32_t ih);
    // The same with the widget's scale mode and alignment.
    bool layoutImageContent(KlyWidgetModel* widget, KlyRect& r, KlyTransform2D& m);
    static void align(KlyRect& r, int32_t outerW, int32_t outerH, int32_t innerW, int32_t innerH, int32_t h,
                      int32_t v);
    bool isInImageContent(KlyWidgetModel* widget, int32_t const point[2]);
    void toImageCoordinates(KlyWidgetModel* widget, int32_t const point[2], int32_t out[2]);
    // Names and screen corners (eight values per name) of the drawn
    // widgets in painting order.
    void collectNamesAndQuads(kly::memory::GrowArray<kly::container::String>& names,
                              kly::memory::GrowArray<int32_t>& quads);
    // Widget <-> scene conversion after running the pending frame work;
    // (0, 0) for a widget without object.
    void transformPoint(int32_t out[2], KlyWidgetModel* widget, bool toScreen, int32_t const point[2]);
    int32_t transformCoordinate(KlyWidgetModel* widget, int32_t axis, bool toScreen, int32_t x, int32_t y);

    // Change intake from the connector.
    void widgetAdded(KlyWidgetModel* widget) override;
    void widgetRemoved(KlyWidgetModel* widget, int32_t deleteObject) override;
    void widgetsReordered(KlyWidgetModel* widget) override;
    void featurePropertyChanged(KlyWidgetModel* widget, uint32_t n) override;
    void feature3DPropertyChanged(KlyWidgetModel* widget, uint32_t n) override;
    void featureSetPropertyChanged(KlyWidgetModel* widget, uint32_t n) override;
    void widgetPropertyChanged(KlyWidgetModel* widget, uint32_t n) override;
    void modelPropertyChanged(KlyWidgetModel* widget, uint32_t n) override;
    void customEffectChanged(KlyWidgetModel* widget) override;
    void processRemovals() override;

    SceneConnectorImpl* getConnector() const { return m_connector; }
    // Whether the client has anything to fetch.
    bool sceneChanged(SceneChangeListener* client);
    // Runs the frame's processing; delivers the client's lists (client may
    // be null). With consume the client's dirty rectangle is handed out.
    void processChangedWidgets(KlyRect& out, SceneChangeListener* client, bool consume);
    virtual void reset();

    void registerClient(SceneChangeListener* client);
    void unregisterClient(SceneChangeListener* client);
    void addWholeScene();
    void removeWholeScene();
    void visitAllWidgets();

    // Variant storage.
    virtual KlyRenderObject* findObject(KlyWidgetModel* widget) = 0;
    virtual KlyRenderObject* getOrCreateObject(KlyWidgetModel* widget, bool& created) = 0;
    virtual void forgetObject(KlyWidgetModel* widget) = 0;
    virtual KlyRenderObject** takeObjectSlot(KlyWidgetModel* widget) = 0;
    // The widgets of all objects in creation order; the callback may not
    // add or remove objects.
    virtual void forEachObject(void (*fn)(void* ctx, KlyWidgetModel* widget, KlyRenderObject* object), void* ctx) = 0;
    virtual void walkSubtree(KlyWidgetModel* widget, bool geometry) = 0;

    // Used by the walk.
    void addDirtyAll(KlyRect const& rect);
    void setVisibleContent(KlyWidgetModel* widget, bool value) { m_visibleContent.insert(widget, value); }
    bool isPendingChange(KlyWidgetModel* widget) { return m_changed.find(widget) != nullptr; }
    void appendAddedToAll(KlyWidgetModel* widget);
    void appendChangedToAll(KlyWidgetModel* widget);
    int32_t sceneWidth() const { return m_sceneWidth; }
    int32_t sceneHeight() const { return m_sceneHeight; }
    void setDrawOrderChanged() { m_drawOrderChanged = true; }
    ClientRecord* clientRecord(SceneChangeListener* client);

    // The relevance of the connector's reference records (1: geometry).
    static uint8_t relevance(unsigned record);

    // The script functions "transformToWidgetX", "transformToWidgetY",
    // "transformToScreenX" and "transformToScreenY": each pops y, x and a
    // widget and pushes the converted coordinate (0 when an argument is
    // missing or mistyped, or the abstractor is gone).
    static void scriptToWidgetX(void* target, KlyParameterStackImpl& stack);
    static void scriptToWidgetY(void* target, KlyParameterStackImpl& stack);
    static void scriptToScreenX(void* target, KlyParameterStackImpl& stack);
    static void scriptToScreenY(void* target, KlyParameterStackImpl& stack);

protected:
    void iterateOverChangedSubTrees();
    void removeInvisibleObjects();
    void applyPendingRemovals();
    void updateDrawOrder();
    void propagateEvents(SceneChangeListener* client, ClientRecord& record, bool consume);
    void addDirty(ClientRecord& record, KlyRect const& rect);
    void markChanged(KlyWidgetModel* widget, bool geometry);
    void propertyChanged(KlyWidgetModel* widget, unsigned index);
    bool hasGeometryAncestor(KlyWidgetModel* widget);
    bool hasVisibleBorder(KlyWidgetModel* widget);
    // Binds the script functions to this abstractor unless the record's
    // registry is bound already; unbinding rebinds them to a function answering 0.
    void bindScriptFunctions(KlyCoreContext* const* record);
    void unbindScriptFunctions();

    SceneConnectorImpl* m_connector;
    SceneChangeListener* m_primary;
    WidgetFlags m_visibleContent;
    WidgetFlags m_changed;
    WidgetFlags m_pendingRemovals;
    int32_t m_sceneWidth = -1;
    int32_t m_sceneHeight = -1;
    bool m_drawOrderChanged = false;
    KlyMap<KlyWidgetModel*, uint16_t, KlyMapKeyTraits<KlyWidgetModel*>, KlyMapOrder::Insertion> m_drawOrder;
    int32_t m_touchMode;
    KlyTouchEvaluator* m_touchHandler = nullptr;
    uint16_t m_imageInfoType = 0xFFFF;
    KlyMap<SceneChangeListener*, ClientRecord*, KlyMapKeyTraits<SceneChangeListener*>, KlyMapOrder::Insertion>
        m_clients;
    bool m_freeze = false;
    // Set while this abstractor is the one the registry's scripts reach.
    KlyUserActionRegistry* m_scriptRegistry = nullptr;
    uint32_t m_scriptIds[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
};

// The OpenVG variant: an insertion-ordered object index and the subtree
// walk with transforms, clips and visibility.
class OpenVGSceneAbstractor : public SceneAbstractorImpl
{
public:
    OpenVGSceneAbstractor(SceneConnectorImpl* connector, SceneChangeListener* primary, int32_t touchMode,
                          KlyCoreContext* const* widgetContextRecord = nullptr);
    ~OpenVGSceneAbstractor() override;

    void setImageFormatType(uint16_t const* id) { m_formatType = *id; }
    uint16_t const* getImageFormatType() const { return &m_formatType; }
    void reset() override;

    KlyRenderObject* findObject(KlyWidgetModel* widget) override;
    KlyRenderObject* getOrCreateObject(KlyWidgetModel* widget, bool& created) override;
    void forgetObject(KlyWidgetModel* widget) override;
    KlyRenderObject** takeObjectSlot(KlyWidgetModel* widget) override;
    void forEachObject(void (*fn)(void* ctx, KlyWidgetModel* widget, KlyRenderObject* object), void* ctx) override;
    void walkSubtree(KlyWidgetModel* widget, bool geometry) override;
    // Whether the widget is of a kind that is drawn.
    bool isDrawable(KlyWidgetModel* widget);
    bool isTouchedBy(KlyWidgetModel* widget, int32_t point[2], int32_t mode) override;
    void getTouchRect(KlyRenderObject const& object, KlyRect& rect) override;
    bool touchTestRectangle(KlyWidgetModel* widget) override;
    bool touchTestImage(KlyWidgetModel* widget, int32_t const point[2]) override;
    bool touchTestLabel(KlyWidgetModel* widget) override;

    // Transform provider: the world transform (identity when untransformed);
    // the flipped form maps to OpenVG's upward y axis.
    bool getWorldTransform(KlyWidgetModel* widget, float out[6]);
    bool getFlippedWorldTransform(KlyWidgetModel* widget, float out[6]);

private:
    uint16_t m_formatType = 0xFFFF;
    KlyMap<KlyWidgetModel*, KlyRenderObject*, KlyMapKeyTraits<KlyWidgetModel*>, KlyMapOrder::Insertion> m_objects;
};

} // namespace openvg
} // namespace kly

#endif
