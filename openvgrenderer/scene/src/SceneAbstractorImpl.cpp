/*
 * Collects reports of changed, added, removed and reordered widgets and turns them into events and
 * dirty rectangles for the registered clients. The report methods just fill shared maps of changes
 * and removals and a draw-order flag. processChangedWidgets then does the work in a fixed order:
 * it walks the changed subtrees, takes out objects that are no longer visible, renumbers the draw
 * order and delivers what the asking client's record holds. Since the shared maps are emptied by
 * whichever client asks first, the news for the others is kept in their own records. The rectangle
 * and transform helpers at the top serve this work and the geometry services.
 */
#include "SceneAbstractorImpl.h"

#include <math.h>

#include <new>

#include "KlySceneRoot.h"
#include "KlyWidgetModel.h"
#include "SceneAccessors.h"
#include "SceneConnectorImpl.h"
#include "trace/KlyProfilingScope.h"

namespace kly {
namespace openvg {

namespace {

// Profiling channels of the frame steps; each record pair spans one step.
enum ProfileId : unsigned short
{
    // The values must stay consecutive and in the order of the channel table, because profile()
    // subtracts the first one to get its index.
    ProfileSceneChanged = 2530,
    ProfileProcessChangedWidgets,
    ProfilePropagateEvents,
    ProfileIterateOverChangedSubTrees,
    ProfileRemoveInvisibleObjects,
    ProfileProcessRemovals,
};

kly::tracing::TraceChannel& profile(unsigned step)
{
    static kly::tracing::TraceChannel channels[6] = {
        {"KLYPRF_Rendering_SceneAbstractor_SceneChanged", ProfileSceneChanged, 0},
        {"KLYPRF_Rendering_SceneAbstractor_ProcessChangedWidgets", ProfileProcessChangedWidgets, 0},
        {"KLYPRF_Rendering_SceneAbstractor_PropagateEvents", ProfilePropagateEvents, 0},
        {"KLYPRF_Rendering_SceneAbstractor_IterateOverChangedSubTrees", ProfileIterateOverChangedSubTrees, 0},
        {"KLYPRF_Rendering_SceneAbstractor_RemoveInvisibleObjects", ProfileRemoveInvisibleObjects, 0},
        {"KLYPRF_Rendering_SceneAbstractor_ProcessRemovals", ProfileProcessRemovals, 0},
    };
    // step must be one of the six ProfileId values; there is no range check here.
    return channels[step - ProfileSceneChanged];
}

} // namespace

kly::tracing::TraceChannel& sceneAbstractorProfile(unsigned step)
{
    // Here step counts from 0, and a number above 5 falls back to the first channel.
    return profile(ProfileSceneChanged + (step < 6 ? step : 0));
}

namespace {

template <typename T>
bool contains(kly::memory::GrowArray<T> const& list, T value)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == value)
            return true;
    return false;
}

// Keeps a value at its first position, so a widget reported several times between deliveries gives
// one event.
template <typename T>
void appendOnce(kly::memory::GrowArray<T>& list, T value)
{
    if (!contains(list, value))
        list.tryAppend(value);
}

// Removing the first match is enough for lists filled through appendOnce, which hold no
// duplicates.
template <typename T>
void removeValue(kly::memory::GrowArray<T>& list, T value)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == value)
        {
            list.removeAt(i);
            return;
        }
}

// The children of w, last first, so that popping visits them in index order.
void pushChildren(SceneConnectorImpl& c, KlyWidgetModel* w, kly::memory::GrowArray<KlyWidgetModel*>& stack)
{
    uint16_t n = c.getChildCount(w);
    // Counts from n down to 1 and uses i - 1 as the index, because an unsigned counter never drops
    // below zero to end the loop.
    for (uint16_t i = n; i > 0; --i)
    {
        KlyWidgetModel* child = c.getChild(w, static_cast<uint16_t>(i - 1));
        if (child != nullptr)
            stack.tryAppend(child);
    }
}

} // namespace

// The far edges are summed in 64 bits, so a large position plus a large size cannot overflow.
bool intersectRects(KlyRect const& a, KlyRect const& b, KlyRect& out)
{
    int64_t x0 = a.x > b.x ? a.x : b.x;
    int64_t y0 = a.y > b.y ? a.y : b.y;
    int64_t x1 = static_cast<int64_t>(a.x) + a.width;
    int64_t bx1 = static_cast<int64_t>(b.x) + b.width;
    if (bx1 < x1)
        x1 = bx1;
    int64_t y1 = static_cast<int64_t>(a.y) + a.height;
    int64_t by1 = static_cast<int64_t>(b.y) + b.height;
    if (by1 < y1)
        y1 = by1;
    // Rectangles that merely touch do not meet: x 0 with width 10 and x 10 with width 5 overlap by
    // 0. out is left unwritten then.
    if (x1 - x0 < 1 || y1 - y0 < 1)
        return false;
    out = KlyRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                  static_cast<int32_t>(y1 - y0)};
    return true;
}

// The smallest rectangle around both: (0, 0, 10, 10) and (20, 5, 10, 10) give (0, 0, 30, 15).
// There is no test for empty input, whose position would still stretch the result, so callers have
// to sort that out first.
KlyRect unionRects(KlyRect const& a, KlyRect const& b)
{
    int64_t x0 = a.x < b.x ? a.x : b.x;
    int64_t y0 = a.y < b.y ? a.y : b.y;
    int64_t x1 = static_cast<int64_t>(a.x) + a.width;
    int64_t bx1 = static_cast<int64_t>(b.x) + b.width;
    if (bx1 > x1)
        x1 = bx1;
    int64_t y1 = static_cast<int64_t>(a.y) + a.height;
    int64_t by1 = static_cast<int64_t>(b.y) + b.height;
    if (by1 > y1)
        y1 = by1;
    return KlyRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
                   static_cast<int32_t>(y1 - y0)};
}

// Replaces this transform by t * this, so t acts on a point after the present steps. The elements
// are stored by column, with the translation in 4 and 5.
void KlyTransform2D::preMultiply(KlyTransform2D const& t)
{
    float const* p = t.m;
    // The result is built aside because later elements still need the old values, and t may be
    // this same object.
    float r[6];
    r[0] = p[0] * m[0] + p[2] * m[1];
    r[1] = p[1] * m[0] + p[3] * m[1];
    r[2] = p[0] * m[2] + p[2] * m[3];
    r[3] = p[1] * m[2] + p[3] * m[3];
    r[4] = p[0] * m[4] + p[2] * m[5] + p[4];
    r[5] = p[1] * m[4] + p[3] * m[5] + p[5];
    for (int i = 0; i < 6; ++i)
        m[i] = r[i];
}

void KlyTransform2D::apply(float& x, float& y) const
{
    // Both results are computed before either is stored, as y still needs the old x.
    float nx = m[0] * x + m[2] * y + m[4];
    float ny = m[1] * x + m[3] * y + m[5];
    x = nx;
    y = ny;
}

bool KlyTransform2D::finite() const
{
    for (int i = 0; i < 6; ++i)
        if (!isfinite(m[i]))
            return false;
    return true;
}

// Writes out only on success. For a scale of 2 with a translation of 10 the determinant is 4, and
// the inverse has scale 0.5 and translation -5.
bool KlyTransform2D::inverse(KlyTransform2D& out) const
{
    if (!finite())
        return false;
    float a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5];
    float det = a * d - c * b;
    if (det == 0.0f || !isfinite(det))
        return false;
    float k = 1.0f / det;
    KlyTransform2D inverted{{d * k, -b * k, -c * k, a * k, (c * f - e * d) * k, -(a * f - e * b) * k}};
    // A tiny determinant passes the zero test, yet its reciprocal can overflow: 1e-40 would give
    // infinity.
    if (!inverted.finite())
        return false;
    out = inverted;
    return true;
}

void KlyRenderObject::toScene(float& x, float& y) const
{
    // A transform that is not finite places nothing: the point stays.
    if (transformed && world.finite())
        world.apply(x, y);
}

void KlyRenderObject::fromScene(float& x, float& y) const
{
    // Without an inverse the point stays as it was, and the caller is not told.
    KlyTransform2D inv;
    if (transformed && world.inverse(inv))
        inv.apply(x, y);
}

// --- the abstractor base -----------------------------------------------------

uint8_t SceneAbstractorImpl::relevance(unsigned record)
{
    // Tells whether a change of this record counts as geometry, which also makes the walk of the
    // widget cover its descendants. Indices share one numbering: the widget's own properties are 0
    // to 15, and the notification methods below add their offsets. Feature property 3, for
    // instance, arrives as 19 and counts as geometry, while feature property 1 arrives as 17 and
    // does not.
    if (record <= 4)
        return 1;
    if (record == 15 || record == 19 || record == 20)
        return 1;
    if (record >= 26 && record <= 49)
        return 1;
    if (record >= 51 && record <= 61)
        return 1;
    return 0;
}

SceneAbstractorImpl::SceneAbstractorImpl(SceneConnectorImpl* connector, SceneChangeListener* primary,
                                         int32_t touchMode, KlyCoreContext* const* widgetContextRecord)
    : m_connector(connector), m_primary(primary), m_touchMode(touchMode)
{
    if (primary != nullptr)
        registerClient(primary);
    m_connector->setChangeListener(this);
    // addDirty clips to this stored size.
    m_sceneWidth = m_connector->getSceneWidth();
    m_sceneHeight = m_connector->getSceneHeight();
    if (widgetContextRecord != nullptr)
        bindScriptFunctions(widgetContextRecord);
}

SceneAbstractorImpl::~SceneAbstractorImpl()
{
    unbindScriptFunctions();
    // The records belong to this object; the clients they are keyed by do not and are not deleted.
    for (auto& e : m_clients)
        delete e.value();
    m_clients.clear();
}

SceneAbstractorImpl::ClientRecord* SceneAbstractorImpl::clientRecord(SceneChangeListener* client)
{
    // Null for a client that is not registered. Null itself can never be registered, so it has no
    // record either.
    ClientRecord** r = m_clients.find(client);
    return r != nullptr ? *r : nullptr;
}

void SceneAbstractorImpl::registerClient(SceneChangeListener* client)
{
    // A second registration is ignored and keeps the existing record with its undelivered events.
    if (client == nullptr || m_clients.find(client) != nullptr)
        return;
    ClientRecord* record = new (std::nothrow) ClientRecord();
    // A record that found no place in the map would have no owner, so it is freed and the client
    // stays unregistered.
    if (record != nullptr && !m_clients.insert(client, record))
        delete record;
}

void SceneAbstractorImpl::unregisterClient(SceneChangeListener* client)
{
    ClientRecord* record = clientRecord(client);
    if (record == nullptr)
        return;
    m_clients.erase(client);
    delete record;
}

// Generates a lookup that answers false, with the outputs untouched, when the widget has no render
// object. The parameter must be called widget, because the generated code uses that name. The
// values are those of the last processing; pending changes are not applied first.
#define KLY_OBJECT_QUERY(name, params, body)                                                                       \
    bool SceneAbstractorImpl::name params                                                                          \
    {                                                                                                              \
        KlyRenderObject* o = findObject(widget);                                                                   \
        if (o == nullptr)                                                                                          \
            return false;                                                                                          \
        body;                                                                                                      \
        return true;                                                                                               \
    }

// The outer parentheses keep the comma inside one macro argument.
KLY_OBJECT_QUERY(getPosition, (KlyWidgetModel * widget, int32_t& x, int32_t& y), (x = o->origin[0], y = o->origin[1]))
KLY_OBJECT_QUERY(getSize, (KlyWidgetModel * widget, int32_t& width, int32_t& height),
                 (width = o->size[0], height = o->size[1]))
KLY_OBJECT_QUERY(getLayer, (KlyWidgetModel * widget, int32_t& out), out = o->layer)
KLY_OBJECT_QUERY(getTouchBehavior, (KlyWidgetModel * widget, int32_t& out), out = o->touchBehavior)
KLY_OBJECT_QUERY(getScreenRect, (KlyWidgetModel * widget, KlyRect& out), out = o->screenRect)
KLY_OBJECT_QUERY(getLocalRect, (KlyWidgetModel * widget, KlyRect& out),
                 out = (KlyRect{o->origin[0], o->origin[1], o->size[0], o->size[1]}))
KLY_OBJECT_QUERY(getAnchor, (KlyWidgetModel * widget, KlyWidgetModel*& out), out = o->anchor)

#undef KLY_OBJECT_QUERY

bool SceneAbstractorImpl::getDrawOrder(KlyWidgetModel* widget, uint16_t& out)
{
    // Numbers are kept apart from the render objects: updateDrawOrder also numbers widgets that
    // have none.
    uint16_t* v = m_drawOrder.find(widget);
    if (v == nullptr)
        return false;
    out = *v;
    return true;
}

bool SceneAbstractorImpl::getColoration(KlyWidgetModel* widget, uint32_t& out)
{
    KlyRenderObject* o = findObject(widget);
    if (o == nullptr || !o->coloured)
        return false;
    out = o->colour;
    return true;
}

bool SceneAbstractorImpl::getClipRect(KlyWidgetModel* widget, KlyRect& out)
{
    KlyRenderObject* o = findObject(widget);
    // An empty clip rectangle is reported as having no clip at all.
    if (o == nullptr || o->clipRect.empty())
        return false;
    out = o->clipRect;
    return true;
}

void SceneAbstractorImpl::collectWidgetsInRect(KlyRect const& rect, kly::memory::GrowArray<KlyWidgetModel*>& out)
{
    struct Ctx
    {
        SceneAbstractorImpl* self;
        KlyRect rect;
        kly::memory::GrowArray<KlyWidgetModel*>* out;
    } ctx{this, rect, &out};
    // Matches are added to out without clearing it, in the order forEachObject visits them, not in
    // draw order.
    forEachObject(
        [](void* p, KlyWidgetModel* w, KlyRenderObject* o) {
            Ctx* c = static_cast<Ctx*>(p);
            KlyRect meet;
            if (o != nullptr && intersectRects(o->screenRect, c->rect, meet))
                c->out->tryAppend(w);
        },
        &ctx);
}

// --- dirty rectangles ----------------------------------------------------------

void SceneAbstractorImpl::addDirty(ClientRecord& record, KlyRect const& rect)
{
    // The first rectangle is taken as it is. Joining (50, 50, 10, 10) with the empty mark at 0, 0
    // would dirty 60 x 60 instead of 10 x 10.
    KlyRect r = record.dirty.empty() ? rect : unionRects(record.dirty, rect);
    KlyRect scene{0, 0, m_sceneWidth, m_sceneHeight};
    // When nothing lies inside the scene, the negative size marks the record as having no dirty
    // area.
    if (!intersectRects(r, scene, record.dirty))
        record.dirty = KlyRect{0, 0, -1, -1};
}

void SceneAbstractorImpl::addDirtyAll(KlyRect const& rect)
{
    if (rect.empty())
        return;
    for (auto& e : m_clients)
        addDirty(*e.value(), rect);
}

void SceneAbstractorImpl::appendAddedToAll(KlyWidgetModel* widget)
{
    for (auto& e : m_clients)
        appendOnce(e.value()->added, widget);
}

void SceneAbstractorImpl::appendChangedToAll(KlyWidgetModel* widget)
{
    for (auto& e : m_clients)
    {
        appendOnce(e.value()->changed, widget);
        // Makes sceneChanged() answer true for this client even after the shared change map has
        // been emptied.
        e.value()->sceneChanged = true;
    }
}

// --- change intake ---------------------------------------------------------------

void SceneAbstractorImpl::markChanged(KlyWidgetModel* widget, bool geometry)
{
    bool* v = m_changed.find(widget);
    // The geometry mark sticks: a colour change after a move must not turn the entry back into a
    // plain change.
    if (v != nullptr)
        *v = *v || geometry;
    else
        m_changed.insert(widget, geometry);
}

void SceneAbstractorImpl::widgetAdded(KlyWidgetModel* widget)
{
    // The freeze holds back additions; the other report methods do not look at it.
    if (m_freeze)
        return;
    m_drawOrderChanged = true;
    if (m_connector->isViewManager(widget))
    {
        // A view manager is not recorded itself; its children are entered in its place.
        uint16_t n = m_connector->getChildCount(widget);
        for (uint16_t i = 0; i < n; ++i)
            markChanged(m_connector->getChild(widget, i), true);
        return;
    }
    markChanged(widget, true);
}

void SceneAbstractorImpl::widgetRemoved(KlyWidgetModel* widget, int32_t deleteObject)
{
    // Decides whether applyPendingRemovals also deletes the render object.
    bool flag = deleteObject != 0;
    if (m_connector->isViewManager(widget))
    {
        uint16_t n = m_connector->getChildCount(widget);
        for (uint16_t i = 0; i < n; ++i)
            m_pendingRemovals.insert(m_connector->getChild(widget, i), flag);
        return;
    }
    m_pendingRemovals.insert(widget, flag);
}

void SceneAbstractorImpl::widgetsReordered(KlyWidgetModel*)
{
    m_drawOrderChanged = true;
}

void SceneAbstractorImpl::propertyChanged(KlyWidgetModel* widget, unsigned index)
{
    // Indices past the record table and changes of a view manager itself are dropped.
    if (index >= SceneConnectorImpl::RecordCount || m_connector->isViewManager(widget))
        return;
    markChanged(widget, relevance(index) != 0);
}

void SceneAbstractorImpl::featurePropertyChanged(KlyWidgetModel* widget, uint32_t n)
{
    propertyChanged(widget, 16 + n);
}

void SceneAbstractorImpl::feature3DPropertyChanged(KlyWidgetModel* widget, uint32_t n)
{
    propertyChanged(widget, 51 + n);
}

void SceneAbstractorImpl::featureSetPropertyChanged(KlyWidgetModel* widget, uint32_t n)
{
    propertyChanged(widget, 65 + n);
}

void SceneAbstractorImpl::widgetPropertyChanged(KlyWidgetModel* widget, uint32_t n)
{
    // Index 16 is where the feature properties begin, so a larger n would be taken for one of
    // them.
    if (n <= 15)
        propertyChanged(widget, n);
}

void SceneAbstractorImpl::modelPropertyChanged(KlyWidgetModel* widget, uint32_t n)
{
    propertyChanged(widget, 50 + n);
}

void SceneAbstractorImpl::customEffectChanged(KlyWidgetModel* widget)
{
    // Always counted as geometry, without asking relevance().
    if (!m_connector->isViewManager(widget))
        markChanged(widget, true);
}

// --- frame processing ----------------------------------------------------------------

bool SceneAbstractorImpl::sceneChanged(SceneChangeListener* client)
{
    KlyProfilingScope scope(profile(ProfileSceneChanged), kly::tracing::TraceLevelProfiling);
    // Unprocessed changes concern everyone, so the answer is true whichever client asks.
    if (m_changed.count() != 0 || m_pendingRemovals.count() != 0)
        return true;
    if (m_drawOrderChanged)
    {
        // This query has a side effect: renumbering puts reorder events and dirty rectangles into
        // the client records. The answer is true even if no number moved.
        updateDrawOrder();
        return true;
    }
    ClientRecord* r = clientRecord(client);
    // Removals may already have been delivered through processRemovals; the client still has to
    // come back for its changesDelivered call.
    return r != nullptr && (r->sceneChanged || r->removalsDelivered);
}

// Updates the shared state, then delivers the client's events. With consume false the event lists
// are still delivered and emptied, but the dirty rectangle and the flags stay for a later call.
void SceneAbstractorImpl::processChangedWidgets(KlyRect& out, SceneChangeListener* client, bool consume)
{
    KlyProfilingScope scope(profile(ProfileProcessChangedWidgets), kly::tracing::TraceLevelProfiling);
    // The other clients are flagged now, because the maps that show the change are emptied further
    // down.
    if (m_changed.count() != 0 || m_pendingRemovals.count() != 0)
        for (auto& e : m_clients)
            if (e.key() != client)
                e.value()->sceneChanged = true;
    iterateOverChangedSubTrees();
    removeInvisibleObjects();
    // Cleared only after removeInvisibleObjects, which reads both maps to decide what goes.
    m_changed.clear();
    m_visibleContent.clear();
    out = KlyRect{0, 0, 0, 0};
    ClientRecord* r = clientRecord(client);
    // Without a record the call just brings the shared state up to date; transformPoint uses it
    // this way.
    if (r == nullptr)
        return;
    {
        KlyProfilingScope scope(profile(ProfilePropagateEvents), kly::tracing::TraceLevelProfiling);
        // Lowered before the callbacks, so that a change raised while they run is not lost.
        if (consume)
            r->sceneChanged = false;
        propagateEvents(client, *r, consume);
    }
    if (consume)
    {
        out = r->dirty;
        // A negative size makes the next addDirty start afresh instead of joining with the old
        // area.
        r->dirty.width = -1;
        r->dirty.height = -1;
    }
}

void SceneAbstractorImpl::reset()
{
    // Pending removals, the draw-order flag and the client records are kept.
    m_changed.clear();
}

bool SceneAbstractorImpl::hasGeometryAncestor(KlyWidgetModel* widget)
{
    // Starts at the parent, so the widget's own mark does not count. Ancestors with a plain change
    // are passed over, as their mark does not cover descendants.
    for (KlyWidgetModel* p = m_connector->getParent(widget); p != nullptr; p = m_connector->getParent(p))
    {
        bool* v = m_changed.find(p);
        if (v != nullptr && *v)
            return true;
    }
    return false;
}

void SceneAbstractorImpl::iterateOverChangedSubTrees()
{
    KlyProfilingScope scope(profile(ProfileIterateOverChangedSubTrees), kly::tracing::TraceLevelProfiling);
    // The walk may mark nothing new; entries are only read here.
    for (auto& e : m_changed)
    {
        KlyWidgetModel* w = e.key();
        // If a panel and its label both changed and the panel's change is geometry, the label is
        // left to the panel's walk. Views are walked in their own right even then.
        if (!m_connector->isView(w) && hasGeometryAncestor(w))
            continue;
        // A hidden widget gets no walk; its existing objects are dealt with by
        // removeInvisibleObjects.
        if (!m_connector->isVisible(w))
            continue;
        walkSubtree(w, e.value());
    }
}

void SceneAbstractorImpl::removeInvisibleObjects()
{
    KlyProfilingScope scope(profile(ProfileRemoveInvisibleObjects), kly::tracing::TraceLevelProfiling);
    forEachObject(
        [](void* p, KlyWidgetModel* w, KlyRenderObject*) {
            SceneAbstractorImpl* self = static_cast<SceneAbstractorImpl*>(p);
            bool* visible = self->m_visibleContent.find(w);
            if (visible != nullptr && *visible)
                return;
            // An object missing from m_visibleContent may simply not have been walked. Only a
            // changed widget, or one under a geometry change, can be judged by that map; others
            // must stay. The object is deleted when there is no entry and merely taken out when
            // the entry says false.
            if (self->m_changed.find(w) != nullptr || self->hasGeometryAncestor(w))
                self->m_pendingRemovals.insert(w, visible == nullptr);
        },
        this);
    // Applied after the loop, so the object table is not altered while it is being visited.
    // Renumbering comes last because removals raise the draw-order flag.
    applyPendingRemovals();
    updateDrawOrder();
}

void SceneAbstractorImpl::applyPendingRemovals()
{
    for (auto& e : m_pendingRemovals)
    {
        KlyWidgetModel* w = e.key();
        KlyRenderObject** slot = takeObjectSlot(w);
        if (slot != nullptr && *slot != nullptr)
        {
            // The area has to be read before the object is deleted, or the place it covered would
            // not be redrawn.
            addDirtyAll((*slot)->screenRect);
            if (e.value())
            {
                delete *slot;
                forgetObject(w);
            }
        }
        m_drawOrder.erase(w);
        m_drawOrderChanged = true;
        for (auto& c : m_clients)
        {
            ClientRecord& r = *c.value();
            // The removal replaces whatever the client had not yet been told about this widget, so
            // no add, reorder or change event follows for it from before the removal.
            appendOnce(r.removed, w);
            removeValue(r.added, w);
            removeValue(r.reordered, w);
            removeValue(r.changed, w);
        }
        m_changed.erase(w);
    }
    m_pendingRemovals.clear();
}

// Delivers removals to the registered clients at once, without walking changed widgets or sending
// other events.
void SceneAbstractorImpl::processRemovals()
{
    KlyProfilingScope scope(profile(ProfileProcessRemovals), kly::tracing::TraceLevelProfiling);
    applyPendingRemovals();
    for (auto& c : m_clients)
    {
        ClientRecord& r = *c.value();
        if (r.removed.empty())
            continue;
        for (size_t i = 0; i < r.removed.size(); ++i)
            c.key()->objectRemoved(r.removed[i]);
        r.removed.clear();
        // Remembers that changesDelivered is still owed; propagateEvents calls it the next time
        // this client is served.
        r.removalsDelivered = true;
    }
}

void SceneAbstractorImpl::propagateEvents(SceneChangeListener* client, ClientRecord& r, bool consume)
{
    if (!r.removed.empty())
        r.removalsDelivered = true;
    // Removals go first: a widget taken out and added again between two deliveries is in both
    // lists, and the client must end up holding it.
    for (size_t i = 0; i < r.removed.size(); ++i)
        client->objectRemoved(r.removed[i]);
    r.removed.clear();
    for (size_t i = 0; i < r.added.size(); ++i)
        client->objectAdded(r.added[i]);
    r.added.clear();
    for (size_t i = 0; i < r.reordered.size(); ++i)
        client->objectReordered(r.reordered[i]);
    r.reordered.clear();
    for (size_t i = 0; i < r.changed.size(); ++i)
        client->objectChanged(r.changed[i]);
    r.changed.clear();
    // changesDelivered is sent only if removals were reported, either just now or earlier by
    // processRemovals. If consume is false the flag stays, and the next delivery calls it again.
    if (r.removalsDelivered)
    {
        client->changesDelivered();
        if (consume)
            r.removalsDelivered = false;
    }
}

bool SceneAbstractorImpl::hasVisibleBorder(KlyWidgetModel* widget)
{
    kly::UniquePtr<KlyBorderAccessor> border;
    m_connector->createBorderAccessor(border, widget);
    int16_t thickness = 0;
    uint32_t colour = 0;
    // The tests run left to right, so a missing accessor is never used. A border with thickness 0
    // or a colour whose low byte is 0 does not count as visible.
    return border && border->getBorderThickness(thickness) && thickness != 0 && border->getBorderColor(colour) &&
           (colour & 0xFF) != 0;
}

void SceneAbstractorImpl::updateDrawOrder()
{
    if (!m_drawOrderChanged)
        return;
    // Lowered before the walk; later reports raise it again.
    m_drawOrderChanged = false;
    KlyWidgetModel* root = m_connector->getSceneRoot();
    if (root == nullptr)
        return;
    // Pre-order over the whole scene with an explicit stack.
    kly::memory::GrowArray<KlyWidgetModel*> stack;
    if (!stack.tryAppend(root))
        return;
    uint16_t counter = 1;
    while (!stack.empty())
    {
        KlyWidgetModel* w = stack[stack.size() - 1];
        stack.popBack();
        uint16_t* old = m_drawOrder.find(w);
        bool hadOld = old != nullptr;
        // Copied before the insert below writes a new number under the same key.
        uint16_t oldValue = hadOld ? *old : 0;
        m_drawOrder.insert(w, counter);
        uint16_t mine = counter;
        counter = static_cast<uint16_t>(counter + 1);
        // A visible border takes up a number of its own: if the widget has 5, its first child gets
        // 7 and 6 stays with the border.
        if (hasVisibleBorder(w))
            counter = static_cast<uint16_t>(counter + 1);
        // Newly numbered widgets, those whose number did not move and those without a render
        // object cause no reorder event.
        if (hadOld && oldValue != mine && findObject(w) != nullptr)
        {
            for (auto& c : m_clients)
            {
                ClientRecord& r = *c.value();
                // This client has not yet heard of the widget; the pending add event is enough.
                if (contains(r.added, w))
                    continue;
                bool created = false;
                KlyRenderObject* o = getOrCreateObject(w, created);
                if (o != nullptr && !o->screenRect.empty())
                    addDirty(r, o->screenRect);
                appendOnce(r.reordered, w);
            }
        }
        // Pushed after the widget has its number, so parents are numbered before their children,
        // and a subtree is finished before the next sibling.
        pushChildren(*m_connector, w, stack);
    }
}

// --- whole-scene operations --------------------------------------------------------------

void SceneAbstractorImpl::addWholeScene()
{
    KlyWidgetModel* root = m_connector->getSceneRoot();
    // Reports the root through the connector's scene listener, as for a single added widget,
    // instead of filling the maps here.
    if (root != nullptr)
        m_connector->sceneListener()->widgetAdded(root, m_connector->creationRecord());
}

void SceneAbstractorImpl::removeWholeScene()
{
    KlyWidgetModel* root = m_connector->getSceneRoot();
    if (root != nullptr)
        m_connector->sceneListener()->widgetRemoved(root, m_connector->creationRecord());
}

void SceneAbstractorImpl::visitAllWidgets()
{
    KlyWidgetModel* root = m_connector->getSceneRoot();
    // Only the primary client is visited; clients registered later are not called.
    if (root == nullptr || m_primary == nullptr)
        return;
    kly::memory::GrowArray<KlyWidgetModel*> stack;
    if (!stack.tryAppend(root))
        return;
    while (!stack.empty())
    {
        KlyWidgetModel* w = stack[stack.size() - 1];
        stack.popBack();
        m_primary->visitWidget(w);
        // Gives the same parent-first order as updateDrawOrder.
        pushChildren(*m_connector, w, stack);
    }
}

} // namespace openvg
} // namespace kly
