// The OpenVG variant of the scene abstractor: the object index and the
// subtree walk that recomputes transforms, clips, colours and visibility.

#include <math.h>

#include <new>

#include "KlyWidgetModel.h"
#include "SceneAbstractorImpl.h"
#include "SceneAccessors.h"
#include "SceneConnectorImpl.h"
#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

namespace kly {
namespace openvg {

namespace {

// A last-in first-out stack keeping its first 7 entries inline, so that
// walks up to that depth allocate nothing.
template <typename T>
class InlineStack
{
public:
    // Returns false only when the overflow array cannot grow; the count then stays as it was, so
    // the stack is still consistent. Entries 1 to 7 go inline and the eighth becomes
    // m_overflow[0].
    bool push(T const& value)
    {
        if (m_count < Inline)
            m_inline[m_count] = value;
        else if (!m_overflow.tryAppend(value))
            return false;
        ++m_count;
        return true;
    }
    void pop()
    {
        if (m_count == 0)
            return;
        --m_count;
        // The count is already lowered here: going from 8 to 7 removes an overflow entry, going
        // from 7 to 6 only uncovers an inline one.
        if (m_count >= Inline)
            m_overflow.popBack();
    }
    bool empty() const { return m_count == 0; }
    // The stack must not be empty, since a count of 0 would index before the inline array. A count
    // of 7 reads m_inline[6], a count of 8 reads m_overflow[0].
    T& top() { return m_count > Inline ? m_overflow[m_count - Inline - 1] : m_inline[m_count - 1]; }

private:
    static unsigned const Inline = 7;
    T m_inline[Inline];
    unsigned m_count = 0;
    kly::memory::GrowArray<T> m_overflow;
};

// What visit pushed for one widget, so that leave pops exactly that.
enum Pushed : uint8_t
{
    PushedTransform = 1,
    PushedColour = 2,
    PushedLayer = 4,
    PushedClip = 8
};

// An entry stays on the work stack while the widget's children are walked; pushed is 0 until visit
// has run and then tells leave what to undo.
struct WorkEntry
{
    KlyWidgetModel* widget;
    uint8_t pushed;
};

// Multiplies two packed colours byte by byte, with 255 as the neutral factor. The division
// truncates: 0x80 times 0x80 is 16384, and 16384 / 255 gives 64, which is 0x40.
uint32_t multiplyColours(uint32_t a, uint32_t b)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        uint32_t x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
        out |= ((x * y) / 255) << shift;
    }
    return out;
}

// Gives the axis-aligned box around the object on screen. An object never marked as transformed
// keeps its exact integer rectangle; otherwise all four corners are transformed, because a
// rotation can make any of them the extreme one.
KlyRect screenBounds(KlyRenderObject const& o)
{
    KlyRect local{o.origin[0], o.origin[1], o.size[0], o.size[1]};
    if (!o.transformed)
        return local;
    // The empty rectangle makes visit treat the widget as having no place on the screen.
    if (!o.world.finite())
        return KlyRect{0, 0, 0, 0};
    float xs[4] = {float(local.x), float(local.x) + float(local.width), float(local.x) + float(local.width),
                   float(local.x)};
    float ys[4] = {float(local.y), float(local.y), float(local.y) + float(local.height),
                   float(local.y) + float(local.height)};
    float minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int i = 0; i < 4; ++i)
    {
        o.world.apply(xs[i], ys[i]);
        if (i == 0 || xs[i] < minX)
            minX = xs[i];
        if (i == 0 || xs[i] > maxX)
            maxX = xs[i];
        if (i == 0 || ys[i] < minY)
            minY = ys[i];
        if (i == 0 || ys[i] > maxY)
            maxY = ys[i];
    }
    // The edges are clamped to +-2^30 (a scaling of 1e30 must not overflow
    // the casts), so that the size fits and both edges stay where the scene
    // can see them.
    int32_t const limit = 0x3FFFFFFF;
    auto edge = [limit](float v) {
        int32_t e = clampToInt32(v);
        return e < -limit ? -limit : (e > limit ? limit : e);
    };
    int32_t x0 = edge(floorf(minX)), y0 = edge(floorf(minY));
    // Rounding goes outwards so that partly covered pixels belong to the box: edges 10.2 and 20.5
    // give x 10 and width 11. The widest case, from -0x3FFFFFFF to 0x3FFFFFFF, has the width
    // 0x7FFFFFFE, which still fits int32_t.
    return KlyRect{x0, y0, edge(ceilf(maxX)) - x0, edge(ceilf(maxY)) - y0};
}

// Carries the state of one walk. Each stack holds a value inherited from the ancestors, with the
// one in force for the current widget on top. visit pushes what a widget changes, its descendants
// read it, and leave pops it once the subtree is done.
class Walker
{
public:
    Walker(OpenVGSceneAbstractor& a, SceneConnectorImpl& c) : m_a(a), m_c(c) {}
    void run(KlyWidgetModel* start, bool geometry);

private:
    bool visit(KlyWidgetModel* w, uint8_t& pushed);
    void leave(uint8_t pushed);
    KlyTransform2D computeTransform(KlyWidgetModel* w, uint8_t const flags[7]);
    bool updateClip(KlyWidgetModel* w, KlyRenderObject& o, uint8_t& pushed);
    bool hasNothingToDraw(KlyWidgetModel* w);
    bool hiddenAncestor(KlyWidgetModel* w);
    // Every result of a stack push passes through here. The first failure is logged and sets
    // m_failed, which stays set and ends the walk; later failures are silent.
    bool push(bool ok)
    {
        if (!ok && !m_failed)
        {
            m_failed = true;
            kly::tracing::TraceServer::trace(sceneConnectorTrace(), kly::tracing::TraceLevelError,
                                             "[SceneAbstractor::walkSubtree] No memory available! Walk ended.");
        }
        return ok;
    }

    OpenVGSceneAbstractor& m_a;
    SceneConnectorImpl& m_c;
    InlineStack<KlyTransform2D> m_transforms;
    InlineStack<KlyRect> m_clips;
    InlineStack<int32_t> m_layers;
    InlineStack<uint32_t> m_colours;
    InlineStack<WorkEntry> m_work;
    float m_pivot[2] = {0, 0};
    // Set by visit for the current widget and read by computeTransform, so it must be reset for
    // each widget.
    int32_t m_position[2] = {0, 0};
    KlyWidgetModel* m_anchor = nullptr;
    bool m_failed = false;
};

// Seeds the stacks from the parent's stored object, so a walk can start in the middle of the tree
// without revisiting the ancestors. The parent's object must therefore be up to date. A widget
// without a parent is not walked.
void Walker::run(KlyWidgetModel* start, bool geometry)
{
    KlyWidgetModel* parent = m_c.getParent(start);
    if (parent == nullptr)
        return;
    KlyRenderObject* po = m_a.findObject(parent);
    m_anchor = start;
    if (po != nullptr)
    {
        bool ok = push(m_transforms.push(po->worldOrIdentity()));
        // An empty rectangle is what updateClip stores when no clip applies, so it must not be
        // pushed as a clip.
        if (ok && !po->clipRect.empty())
            ok = push(m_clips.push(po->clipRect));
        if (ok)
            ok = push(m_layers.push(po->layer));
        if (ok && po->coloured)
            ok = push(m_colours.push(po->colour));
        if (!ok)
            return;
        m_anchor = po->anchor;
    }
    // Without geometry only the start widget is refreshed; its descendants keep their stored
    // state.
    if (!geometry)
    {
        uint8_t pushed = 0;
        visit(start, pushed);
        leave(pushed);
        return;
    }
    if (!push(m_work.push(WorkEntry{start, 0})))
        return;
    // Names the widget whose subtree is complete. With children A and B under P, A is visited and
    // popped, which sets this to P; B is now on top and differs, so it is visited. Once B is
    // popped, P is on top and matches, so it is popped too.
    KlyWidgetModel* finished = nullptr;
    while (!m_work.empty() && !m_failed)
    {
        WorkEntry& top = m_work.top();
        KlyWidgetModel* t = top.widget;
        if (t == finished)
        {
            uint8_t pushed = top.pushed;
            m_work.pop();
            leave(pushed);
            finished = m_c.getParent(t);
            continue;
        }
        uint8_t pushed = 0;
        bool descend = visit(t, pushed);
        // The mask is kept in the entry because leave runs only after all descendants have been
        // handled.
        m_work.top().pushed = pushed;
        if (m_failed)
            break;
        bool any = false;
        if (descend)
        {
            uint16_t n = m_c.getChildCount(t);
            // Pushed from last to first, so that child 0 ends on top and the children are visited
            // in their own order.
            for (uint16_t i = n; i > 0 && !m_failed; --i)
            {
                KlyWidgetModel* child = m_c.getChild(t, uint16_t(i - 1));
                // An invisible child is left out together with its whole subtree.
                if (child != nullptr && m_c.isVisible(child))
                {
                    any = push(m_work.push(WorkEntry{child, 0})) || any;
                }
            }
        }
        // With no child pushed, the same entry is still on top, and the next round pops it.
        if (!any)
            finished = t;
    }
}

// Tests the ancestors up to the root, but not the widget itself.
bool Walker::hiddenAncestor(KlyWidgetModel* w)
{
    for (KlyWidgetModel* p = m_c.getParent(w); p != nullptr; p = m_c.getParent(p))
        if (!m_c.isVisible(p))
            return true;
    return false;
}

// Recomputes the widget's stored state, reports differences and returns whether its children
// should be walked. The pushed mask is valid on a false return too, so the caller must still hand
// it to leave. Parents must be visited before children, since the viewport offset and touch
// behaviour are read from the parent's object.
bool Walker::visit(KlyWidgetModel* w, uint8_t& pushed)
{
    bool pending = m_a.isPendingChange(w);
    m_position[0] = m_position[1] = 0;
    if (!m_c.isVisualScene(w))
    {
        int32_t zero = 0;
        // A negative value pushes nothing, so the inherited layer stays in force.
        if (m_c.getZeroValue(w, zero) && zero >= 0)
        {
            if (!push(m_layers.push(zero)))
                return false;
            pushed |= PushedLayer;
        }
        int32_t position[2] = {0, 0};
        if (m_c.isAbstractVisualWidget(w) && m_c.getPosition(w, position))
        {
            m_position[0] = position[0];
            m_position[1] = position[1];
        }
    }
    // As used here, entry 0 enables the coloration, 1 the translation, 2 the rotation, 3 the
    // scaling, 4 the shearing and 5 the pivot.
    uint8_t flags[7];
    m_c.getFeatureFlags(w, flags);
    // computeTransform reads the parent's matrix from the top of the stack, so it has to finish
    // before the push; afterwards the top is this widget's world matrix.
    if (!push(m_transforms.push(computeTransform(w, flags))))
        return false;
    pushed |= PushedTransform;
    uint32_t colour = 0;
    if (flags[0] != 0 && m_c.getColorationColor(w, colour))
    {
        // The stack holds finished products, so multiplying by the top alone covers all coloured
        // ancestors.
        if (!m_colours.empty())
            colour = multiplyColours(colour, m_colours.top());
        if (!push(m_colours.push(colour)))
            return false;
        pushed |= PushedColour;
    }
    // A widget without an object does not get one below a hidden ancestor, whereas an existing
    // object is still kept up to date.
    if (m_a.findObject(w) == nullptr && hiddenAncestor(w))
        return false;
    bool created = false;
    KlyRenderObject* o = m_a.getOrCreateObject(w, created);
    if (o == nullptr)
    {
        // Pushes nothing; it only records and logs the lack of memory, which ends the walk.
        push(false);
        return false;
    }
    o->anchor = m_anchor;
    bool empty = hasNothingToDraw(w);
    m_a.setVisibleContent(w, !empty);

    // Starting from the pending flag reports a change that none of the comparisons below can see.
    bool changed = pending;
    int32_t size[2] = {0, 0};
    if (m_c.getSize(w, size) && (size[0] != o->size[0] || size[1] != o->size[1]))
    {
        o->size[0] = size[0];
        o->size[1] = size[1];
        changed = true;
    }
    KlyTransform2D const& world = m_transforms.top();
    // Comparing against the identity for an object without a matrix keeps it unmarked while its
    // world is the identity, so screenBounds can go on using the exact integer rectangle.
    KlyTransform2D current = o->worldOrIdentity();
    bool differs = false;
    for (int i = 0; i < 6; ++i)
        differs = differs || world.m[i] != current.m[i];
    if (differs)
    {
        o->world = world;
        o->transformed = true;
        changed = true;
    }
    // A transform that is not finite places the widget nowhere: neither
    // drawn nor hit (its screen bounds are empty).
    if (!world.finite())
    {
        empty = true;
        m_a.setVisibleContent(w, false);
    }
    int32_t layer = m_layers.empty() ? 0 : m_layers.top();
    if (layer != o->layer)
    {
        o->layer = layer;
        changed = true;
    }
    if (m_colours.empty())
    {
        if (o->coloured)
        {
            o->coloured = false;
            changed = true;
        }
    }
    else if (!o->coloured || o->colour != m_colours.top())
    {
        o->coloured = true;
        o->colour = m_colours.top();
        changed = true;
    }
    // Has to come after size and world are stored, because the clip is built from the screen
    // bounds they give.
    if (updateClip(w, *o, pushed))
        changed = true;
    if (m_failed)
        return false;
    int32_t behaviour = -1;
    if (!m_c.getTouchBehavior(w, behaviour))
    {
        // Without a value of its own the widget takes over its parent's, or -1 if the parent has
        // no object.
        KlyRenderObject* po = m_a.findObject(m_c.getParent(w));
        behaviour = po != nullptr ? po->touchBehavior : -1;
    }
    if (behaviour != o->touchBehavior)
    {
        o->touchBehavior = behaviour;
        changed = true;
    }
    bool hidden = empty || o->clipped;
    if (created || changed)
    {
        // The old rectangle is marked dirty before it is overwritten and the new one afterwards; a
        // widget that moves needs both its former and its new place redrawn.
        m_a.addDirtyAll(o->screenRect);
        o->screenRect = screenBounds(*o);
        KlyRect scene{0, 0, m_a.sceneWidth(), m_a.sceneHeight()}, meet;
        bool sceneKnown = m_a.sceneWidth() > 0 && m_a.sceneHeight() > 0;
        if (o->screenRect.empty() || (sceneKnown && !intersectRects(o->screenRect, scene, meet)))
        {
            m_a.setVisibleContent(w, false);
            // Children can lie outside their parent's rectangle, so being off the scene does not
            // end the descent. Only a viewport entirely outside the inherited clip does, as
            // nothing below it can show.
            return !o->clipped;
        }
        m_a.addDirtyAll(o->screenRect);
    }
    if (hidden)
        return !o->clipped;
    // A new widget is listed as added only, even if its values also count as changed.
    if (created)
    {
        m_a.appendAddedToAll(w);
        return true;
    }
    if (changed)
        m_a.appendChangedToAll(w);
    return true;
}

// Undoes one visit. The stacks are independent, so the order of the pops does not matter, but the
// mask must be the one that visit filled in.
void Walker::leave(uint8_t pushed)
{
    if (pushed & PushedTransform)
        m_transforms.pop();
    if (pushed & PushedColour)
        m_colours.pop();
    if (pushed & PushedLayer)
        m_layers.pop();
    if (pushed & PushedClip)
        m_clips.pop();
}

// Builds the world matrix step by step, each preMultiply applying after the earlier ones: pivot to
// the origin, rotation, scaling, shearing, pivot back, translation, position and finally the
// parent's world. Changing this order changes where widgets land.
KlyTransform2D Walker::computeTransform(KlyWidgetModel* w, uint8_t const flags[7])
{
    KlyTransform2D m = KlyTransform2D::identity();
    m_pivot[0] = m_pivot[1] = 0;
    // The pivot matters only to rotation, scaling and shearing; a plain translation skips the
    // whole block.
    if (flags[2] != 0 || flags[3] != 0 || flags[4] != 0)
    {
        float pivot[2];
        if (flags[5] != 0 && m_c.getPivot2D(w, pivot))
        {
            m_pivot[0] = pivot[0];
            m_pivot[1] = pivot[1];
        }
        bool pivoted = m_pivot[0] != 0 || m_pivot[1] != 0;
        if (pivoted)
            m.preMultiply(KlyTransform2D{{1, 0, 0, 1, -m_pivot[0], -m_pivot[1]}});
        float angle = 0;
        if (flags[2] != 0 && m_c.getRotationZ(w, angle) && angle != 0)
        {
            // Converts degrees to radians with the sign reversed: 90 gives about -1.5708, so c is
            // about 0, s is -1 and the matrix is {0, -1, 1, 0, 0, 0}.
            float theta = angle * -1.0f * 3.1415927f / 180.0f;
            float c = float(cos(double(theta))), s = float(sin(double(theta)));
            m.preMultiply(KlyTransform2D{{c, s, -s, c, 0, 0}});
        }
        float scaling[2];
        // Scaling is in percent, so 150 becomes the factor 1.5 and 100 on both axes needs no
        // matrix.
        if (flags[3] != 0 && m_c.getScaling2D(w, scaling) && (scaling[0] != 100 || scaling[1] != 100))
            m.preMultiply(KlyTransform2D{{scaling[0] / 100, 0, 0, scaling[1] / 100, 0, 0}});
        float shearing[2];
        if (flags[4] != 0 && m_c.getShearing2D(w, shearing))
        {
            // Also in percent and with the sign reversed: 50 becomes -0.5.
            float h = shearing[0] / -100, v = shearing[1] / -100;
            m.preMultiply(KlyTransform2D{{1, h, v, 1, 0, 0}});
        }
        if (pivoted)
            m.preMultiply(KlyTransform2D{{1, 0, 0, 1, m_pivot[0], m_pivot[1]}});
    }
    float move[2];
    if (flags[1] != 0 && m_c.getTranslation2D(w, move) && (move[0] != 0 || move[1] != 0))
        m.preMultiply(KlyTransform2D{{1, 0, 0, 1, move[0], move[1]}});
    int32_t px = m_position[0], py = m_position[1];
    KlyRenderObject* po = m_a.findObject(m_c.getParent(w));
    if (po != nullptr)
    {
        // The parent's viewport offset shifts its children, not the parent itself: position 10
        // with offset -30 places the child at -20.
        px += po->viewportOffset[0];
        py += po->viewportOffset[1];
    }
    if (px != 0 || py != 0)
        m.preMultiply(KlyTransform2D{{1, 0, 0, 1, float(px), float(py)}});
    if (!m_transforms.empty())
    {
        KlyTransform2D world = m;
        world.preMultiply(m_transforms.top());
        return world;
    }
    return m;
}

// A widget with both a viewport offset and a size narrows the clip for itself and its descendants;
// any other just records the inherited one. Returns whether the recorded clip differs from the
// previous walk's. The clip is a bounding box, so a rotated viewport clips to the box around it.
bool Walker::updateClip(KlyWidgetModel* w, KlyRenderObject& o, uint8_t& pushed)
{
    o.clipped = false;
    int32_t offset[2], size[2];
    if (m_c.getViewPortOffset(w, offset) && m_c.getSize(w, size))
    {
        KlyRect b = screenBounds(o), meet;
        KlyRect entry = b;
        if (!m_clips.empty())
        {
            // For example, bounds 0, 0, 100, 100 and a clip 50, 50, 100, 100 leave 50, 50, 50, 50.
            if (intersectRects(b, m_clips.top(), meet))
                entry = meet;
            else
            {
                // With no overlap the inherited clip is pushed again, so that leave finds an entry
                // to pop, and the clipped flag makes visit stop the descent.
                entry = m_clips.top();
                o.clipped = true;
                m_a.setVisibleContent(w, false);
            }
        }
        if (!push(m_clips.push(entry)))
            return false;
        pushed |= PushedClip;
        o.viewportOffset[0] = offset[0];
        o.viewportOffset[1] = offset[1];
    }
    KlyRect clip = m_clips.empty() ? KlyRect{0, 0, 0, 0} : m_clips.top();
    bool changed = clip != o.clipRect;
    o.clipRect = clip;
    return changed;
}

// Looks only at what the widget paints itself, not at its children. Alpha is the lowest byte of a
// colour, so 0xFF000000 is fully transparent.
bool Walker::hasNothingToDraw(KlyWidgetModel* w)
{
    uint32_t colour = 0;
    // Comes first because a fully transparent coloration hides the border as well as the content.
    if (m_c.getColorationColor(w, colour) && (colour & 0xFF) == 0)
        return true;
    kly::UniquePtr<KlyBorderAccessor> border;
    m_c.createBorderAccessor(border, w);
    int16_t thickness = 0;
    uint32_t borderColour = 0;
    // A visible border is enough to draw the widget, even around an empty text or a missing image.
    if (border && border->getBorderThickness(thickness) && thickness != 0 && border->getBorderColor(borderColour) &&
        (borderColour & 0xFF) != 0)
        return false;
    if (m_c.isLabel(w))
    {
        kly::UniquePtr<KlyLabelAccessor> label;
        m_c.createLabelAccessor(label, w);
        kly::container::String text;
        return !(label && label->getText(text) && !text.isEmpty());
    }
    if (m_c.isImage(w))
    {
        kly::UniquePtr<KlyImageAccessor> image;
        m_c.createImageAccessor(image, w);
        KlyResourceHandle handle;
        return !(image && image->getImage(handle) && handle.getResourceMgr() != nullptr && handle.getValue() != 0);
    }
    if (m_c.isRectangle(w))
    {
        kly::UniquePtr<KlyFillAccessor> fill;
        m_c.createFillAccessor(fill, w);
        // A pattern or gradient counts as content whatever the fill colour's alpha is.
        if (fill && (fill->hasFillPattern() || fill->hasLinearGradient() || fill->hasRadialGradient()))
            return false;
        kly::UniquePtr<KlyRectangleAccessor> rect;
        m_c.createRectangleAccessor(rect);
        uint32_t fillColour = 0;
        // A fill colour that cannot be read is taken as visible, so the rectangle is drawn rather
        // than dropped.
        if (!rect || !rect->getFillColor(w, fillColour))
            return false;
        return (fillColour & 0xFF) == 0;
    }
    return !m_c.isAbstractVisualWidget(w);
}

} // namespace

OpenVGSceneAbstractor::OpenVGSceneAbstractor(SceneConnectorImpl* connector, SceneChangeListener* primary,
                                             int32_t touchMode, KlyCoreContext* const* widgetContextRecord)
    : SceneAbstractorImpl(connector, primary, touchMode, widgetContextRecord)
{
}

OpenVGSceneAbstractor::~OpenVGSceneAbstractor()
{
    // The index holds plain pointers, so the objects still in it are deleted here.
    for (auto& e : m_objects)
        delete e.value();
    m_objects.clear();
    // The connector is not touched: the renderer may have deleted it already.
}

void OpenVGSceneAbstractor::reset()
{
    SceneAbstractorImpl::reset();
    m_objects.clear();
}

KlyRenderObject* OpenVGSceneAbstractor::findObject(KlyWidgetModel* widget)
{
    KlyRenderObject** o = m_objects.find(widget);
    return o != nullptr ? *o : nullptr;
}

// Sets created only for an object made by this call. Null means that the object or its index entry
// could not be allocated; visit then ends the walk.
KlyRenderObject* OpenVGSceneAbstractor::getOrCreateObject(KlyWidgetModel* widget, bool& created)
{
    created = false;
    KlyRenderObject* o = findObject(widget);
    if (o != nullptr)
        return o;
    o = new (std::nothrow) KlyRenderObject();
    if (o == nullptr)
        return nullptr;
    if (!m_objects.insert(widget, o))
    {
        delete o;
        return nullptr;
    }
    created = true;
    // A new object has no place in the draw order yet.
    setDrawOrderChanged();
    return o;
}

// Removes only the index entry; the object itself is not deleted here.
void OpenVGSceneAbstractor::forgetObject(KlyWidgetModel* widget)
{
    m_objects.erase(widget);
}

// Returns the slot inside the index rather than the object, so the caller can alter what the index
// holds; null if the widget has no entry.
KlyRenderObject** OpenVGSceneAbstractor::takeObjectSlot(KlyWidgetModel* widget)
{
    return m_objects.find(widget);
}

// The callback runs during the iteration, so it must not add or remove entries.
void OpenVGSceneAbstractor::forEachObject(void (*fn)(void* ctx, KlyWidgetModel* widget, KlyRenderObject* object), void* ctx)
{
    for (auto& e : m_objects)
        fn(ctx, e.key(), e.value());
}

void OpenVGSceneAbstractor::walkSubtree(KlyWidgetModel* widget, bool geometry)
{
    // Each walk gets a fresh Walker, so no stack entry or failure carries over from an earlier
    // one.
    Walker walker(*this, *m_connector);
    walker.run(widget, geometry);
}

bool OpenVGSceneAbstractor::isDrawable(KlyWidgetModel* widget)
{
    return m_connector->isContainer(widget) || m_connector->isLabel(widget) || m_connector->isRectangle(widget) ||
           m_connector->isImage(widget) || m_connector->isInstantiator(widget) || m_connector->isView(widget);
}

// Gives the matrix stored by the last walk, without recomputing it. For a widget without an object
// it returns false and leaves out untouched.
bool OpenVGSceneAbstractor::getWorldTransform(KlyWidgetModel* widget, float out[6])
{
    KlyRenderObject* o = findObject(widget);
    if (o == nullptr)
        return false;
    KlyTransform2D t = o->worldOrIdentity();
    for (int i = 0; i < 6; ++i)
        out[i] = t.m[i];
    return true;
}

bool OpenVGSceneAbstractor::getFlippedWorldTransform(KlyWidgetModel* widget, float out[6])
{
    if (!getWorldTransform(widget, out))
        return false;
    // Entries 1, 3 and 5 produce y, so replacing y by height - y negates the first two and
    // subtracts the third from the height: with a scene height of 480, an offset of 100 becomes
    // 380.
    out[1] = -out[1];
    out[3] = -out[3];
    out[5] = float(m_connector->getSceneHeight()) - out[5];
    return true;
}

} // namespace openvg
} // namespace kly
