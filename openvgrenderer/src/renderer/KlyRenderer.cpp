/*
 * Keeps one render object per drawable widget and draws them layer by layer, for display and again
 * in flat colours that identify each widget for touch. Every layer has two lists sorted by draw
 * order: the active one is drawn, the parked one holds entries that lost their key to another
 * widget. Change notifications look up a widget's layer and key through the abstractor, move its
 * entry between these lists and re-read its properties. An entry is owned by the list that holds
 * it, and takeEntry passes that ownership to the caller. Two maps tie widgets to touch ids and are
 * kept in step as entries come and go. Until init supplies an abstractor, processChanges does
 * nothing.
 */
#include "KlyRenderer.h"

#include "KlyImageDecoder.h"
#include "KlyImageResourceLoader.h"
#include "KlyOpenVGTrace.h"
#include "KlyResourceAlloc.h"
#include "KlyResourcer.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"
#include "loader/KlyInterfaceToken.h"
#include "trace/KlyProfilingScope.h"
#include "zorv/ZorvTrace.h"

namespace kly {
namespace openvg {

namespace {
int const kGray = 0, kGrayAlpha = 1, kRgb = 5, kRgba = 9;

unsigned const kProfiling = kly::tracing::TraceLevelProfiling;

// Re-reads the widget's properties into its render object.
void evaluateObject(RenderObject* object)
{
    KlyProfilingScope profile(renderProfile(ProfileChangeObject), kProfiling);
    object->evaluate();
}
} // namespace

// --- factory ----------------------------------------------------------------------

RenderObject* ConnectorObjectFactory::create(KlyWidgetModel* widget)
{
    // A missing connector or abstractor means attach has not provided both yet, so nothing can be
    // built. The caller owns the returned object and must handle null, which also stands for a
    // widget of no drawable type.
    if (m_connector == nullptr || m_abstractor == nullptr || widget == nullptr)
        return nullptr;
    SceneConnectorImpl& c = *m_connector;
    UniquePtr<KlyBorderAccessor> border;
    UniquePtr<KlyFillAccessor> fill;
    UniquePtr<KlyRoundedAccessor> rounded;
    // The first matching type wins, in the order rectangle, image, label. The type is settled
    // before any accessor is made, so a widget of another type costs nothing more than these
    // tests.
    bool const rectangle = c.isRectangle(widget);
    bool const image = !rectangle && c.isImage(widget);
    bool const label = !rectangle && !image && c.isLabel(widget);
    if (!rectangle && !image && !label)
        return nullptr;
    c.createBorderAccessor(border, widget);
    c.createFillAccessor(fill, widget);
    c.createRoundedAccessor(rounded, widget);
    if (rectangle)
    {
        UniquePtr<KlyRectangleAccessor> r;
        c.createRectangleAccessor(r);
        // The casts to rvalue references hand the accessors over to the new object; the local
        // pointers must not be used after this call.
        return klyres::create<RectangleObject>(m_context, widget, m_abstractor, static_cast<decltype(r)&&>(r),
                                               static_cast<decltype(border)&&>(border),
                                               static_cast<decltype(fill)&&>(fill),
                                               static_cast<decltype(rounded)&&>(rounded));
    }
    if (image)
    {
        UniquePtr<KlyImageAccessor> i;
        c.createImageAccessor(i, widget);
        return klyres::create<ImageObject>(m_context, widget, m_abstractor, static_cast<decltype(i)&&>(i),
                                           static_cast<decltype(border)&&>(border), static_cast<decltype(fill)&&>(fill),
                                           static_cast<decltype(rounded)&&>(rounded));
    }
    UniquePtr<KlyLabelAccessor> l;
    c.createLabelAccessor(l, widget);
    return klyres::create<LabelObject>(m_context, widget, m_abstractor, static_cast<decltype(l)&&>(l),
                                       static_cast<decltype(border)&&>(border), static_cast<decltype(fill)&&>(fill),
                                       static_cast<decltype(rounded)&&>(rounded));
}

// --- list -------------------------------------------------------------------------

KlyRenderer::KlyRenderer(KlySceneRoot* scene, RenderContext& context, RenderObjectFactory* factory)
    : m_matrix{1, 0, 0, 0, -1, 0, 0, 480.0f, 1}, m_scene(scene), m_context(context), m_ownFactory(context),
      m_factory(factory != nullptr ? factory : &m_ownFactory)
{
}

KlyRenderer::~KlyRenderer()
{
    // Render objects hold a reference to the shared context, so the context must outlive this
    // renderer.
    clear();
}

void KlyRenderer::clear()
{
    // freeEntry looks up each widget's touch id in the maps, so the entries go first and the maps
    // are emptied last.
    for (int i = kLayers - 1; i >= 0; --i)
    {
        for (Layer* layer : {&m_active[i], &m_parked[i]})
        {
            for (Node& n : *layer)
                freeEntry(n.entry);
            layer->clear();
        }
    }
    m_idToWidget.clear();
    m_widgetToId.clear();
}

void KlyRenderer::init(int32_t width, int32_t height, uint32_t cacheSize, SceneConnectorImpl* connector,
                       OpenVGSceneAbstractor* abstractor)
{
    m_width = width;
    m_height = height;
    // The matrix is stored column by column, so element 7 is the vertical translation. With the -1
    // scale it gives y' = height - y: at height 480, scene y 0 lands on surface y 480 and y 480 on
    // 0. This turns a top-down scene into OpenVG's bottom-up surface.
    m_matrix[7] = static_cast<float>(height);
    m_abstractor = abstractor;
    // The size and abstractor are already stored here, but the built-in factory stays unattached
    // and so creates no objects.
    if (connector == nullptr || abstractor == nullptr)
        return;
    KlyResourcer* resourcer = m_context.resourcer;
    if (resourcer != nullptr)
    {
        KlyImageDecoder* decoder =
            static_cast<KlyImageDecoder*>(resourcer->getInterface(KLY_IID_IMAGE_DECODER, KLY_INTERFACE_TOKEN));
        if (decoder != nullptr)
        {
            // Both decoder calls must get the same four values in the same order, so that the
            // installed recoder and the looked-up memory format agree.
            decoder->installRecoder(resourcer, kGray, kGrayAlpha, kRgb, kRgba);
            m_imageFormat = decoder->memImageFormat(resourcer, kGray, kGrayAlpha, kRgb, kRgba);
        }
        m_imageInfoType = resourcer->findType("image_info");
    }
    // The format and type are passed by address, after the block above has had its chance to fill
    // them in. Without a resourcer they keep the values they had.
    abstractor->setImageFormatType(&m_imageFormat);
    abstractor->setImageInfoType(&m_imageInfoType);
    m_ownFactory.attach(connector, abstractor);
    if (m_context.images != nullptr && m_context.resourcer != nullptr)
        m_context.images->init(m_context.resourcer, cacheSize);
}

void KlyRenderer::processChanges(bool consume)
{
    // sceneChanged is asked first, so an unchanged scene costs no walk over the widgets.
    if (m_abstractor == nullptr || !m_abstractor->sceneChanged(this))
        return;
    KlyRect dirty = {0, 0, 0, 0};
    m_abstractor->processChangedWidgets(dirty, this, consume);
}

// --- layers -----------------------------------------------------------------------

long KlyRenderer::find(Layer const& layer, uint16_t key)
{
    // Binary search for the first key not below the wanted one; the layer must be sorted. With
    // keys 10, 20, 30, a search for 25 ends at index 2, finds 30 there and returns -1, while 20
    // returns 1.
    size_t lo = 0, hi = layer.size();
    while (lo < hi)
    {
        size_t mid = (lo + hi) / 2;
        if (layer[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < layer.size() && layer[lo].key == key ? static_cast<long>(lo) : -1;
}

bool KlyRenderer::put(Layer& layer, uint16_t key, Entry* entry)
{
    // The same search as in find, but its end position is also where a new key belongs, so
    // inserting there keeps the layer sorted.
    size_t lo = 0, hi = layer.size();
    while (lo < hi)
    {
        size_t mid = (lo + hi) / 2;
        if (layer[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < layer.size() && layer[lo].key == key)
    {
        // Replaces the pointer without freeing the old entry; the caller must have parked, freed
        // or taken it beforehand. This path needs no memory and cannot fail.
        layer[lo].entry = entry;
        return true;
    }
    // On failure the layer does not own the entry, so the caller has to free it.
    return layer.tryInsert(lo, Node{key, entry});
}

bool KlyRenderer::layerAndKey(KlyWidgetModel* widget, int32_t& layer, uint16_t& key)
{
    if (m_abstractor == nullptr || !m_abstractor->getLayer(widget, layer) || !m_abstractor->getDrawOrder(widget, key))
        return false;
    // The layer number is used directly as an array index by the callers, so one out of range
    // counts as no place at all.
    return layer >= 0 && layer < kLayers;
}

void KlyRenderer::freeEntry(Entry* entry)
{
    if (entry == nullptr)
        return;
    if (entry->object != nullptr)
    {
        // The touch id must be released while entry->widget can still be read. Both maps lose the
        // pair together, which makes the id available for another widget.
        uint32_t* id = m_widgetToId.find(entry->widget);
        if (id != nullptr)
        {
            m_idToWidget.erase(*id);
            m_widgetToId.erase(entry->widget);
        }
        klyres::destroy(entry->object);
    }
    klyres::destroy(entry);
}

KlyRenderer::Entry* KlyRenderer::takeEntry(KlyWidgetModel* widget)
{
    Entry* found = nullptr;
    // The parked lists are searched only when no active list has the widget. The caller gets
    // ownership of the result, or null when the widget is unknown.
    for (int pass = 0; pass < 2 && found == nullptr; ++pass)
    {
        for (int i = 0; i < kLayers; ++i)
        {
            Layer& layer = pass == 0 ? m_active[i] : m_parked[i];
            // Walking from the back keeps the positions still to be visited valid when an element
            // is removed. Further entries for the same widget are freed, so one at most is
            // returned.
            for (size_t n = layer.size(); n > 0; --n)
            {
                Node node = layer[n - 1];
                if (node.entry == nullptr || node.entry->widget != widget)
                    continue;
                layer.removeAt(n - 1);
                if (found == nullptr)
                    found = node.entry;
                else
                    freeEntry(node.entry);
                if (pass != 0)
                    continue;
                // A widget parked under the freed key takes it back.
                long parked = find(m_parked[i], node.key);
                // The entry is put into the active list before it leaves the parked one. If put
                // fails, it simply stays parked and is not lost.
                if (parked >= 0 && m_parked[i][static_cast<size_t>(parked)].entry != nullptr &&
                    put(m_active[i], node.key, m_parked[i][static_cast<size_t>(parked)].entry))
                    m_parked[i].removeAt(static_cast<size_t>(parked));
            }
        }
    }
    return found;
}

void KlyRenderer::park(int32_t layer, uint16_t key, Entry* entry)
{
    // An entry parked earlier under the key can never come back: it goes.
    long old = find(m_parked[layer], key);
    // Only the entry is freed; its slot still holds the old pointer until put overwrites it just
    // below, so nothing may read the slot in between.
    if (old >= 0)
        freeEntry(m_parked[layer][static_cast<size_t>(old)].entry);
    if (!put(m_parked[layer], key, entry))
        freeEntry(entry);
}

bool KlyRenderer::insertWidget(KlyWidgetModel* widget, int32_t layer, uint16_t key)
{
    // Places the widget under the key, reusing its entry from wherever it was or creating one.
    // False means the widget now has no entry, as every failure path frees what was taken or
    // created.
    KlyProfilingScope profile(renderProfile(ProfileInsertObject), kProfiling);
    Entry* entry = takeEntry(widget);
    if (entry == nullptr)
    {
        RenderObject* object = m_factory->create(widget);
        if (object == nullptr)
            return false;
        entry = klyres::create<Entry>(Entry{object, widget});
        if (entry == nullptr)
        {
            // No entry owns the object yet, so it is destroyed directly; from here on freeEntry
            // takes care of both.
            klyres::destroy(object);
            return false;
        }
        evaluateObject(object);
        if (!put(m_active[layer], key, entry))
        {
            freeEntry(entry);
            return false;
        }
        // The result is ignored on purpose of drawing: a widget without a touch id is still
        // displayed, but drawTouchScene skips it.
        insertTouchedWidget(widget);
        return true;
    }
    evaluateObject(entry->object);
    // The key may have been handed to a parked widget meanwhile.
    long at = find(m_active[layer], key);
    if (at >= 0)
    {
        // The active slot still points to the entry after parking. The put below overwrites that
        // slot, so the entry does not end up owned by two lists.
        park(layer, key, m_active[layer][static_cast<size_t>(at)].entry);
    }
    if (!put(m_active[layer], key, entry))
    {
        freeEntry(entry);
        return false;
    }
    return true;
}

void KlyRenderer::objectAdded(KlyWidgetModel* widget)
{
    KlyProfilingScope profile(renderProfile(ProfileObjectAdded), kProfiling);
    // An added widget takes the same path as a changed one, since objectChanged creates the entry
    // when there is none. A repeated add therefore only re-reads the properties.
    objectChanged(widget);
}

void KlyRenderer::objectChanged(KlyWidgetModel* widget)
{
    KlyProfilingScope profile(renderProfile(ProfileObjectChanged), kProfiling);
    int32_t layer = 0;
    uint16_t key = 0;
    if (!layerAndKey(widget, layer, key))
        return;
    Layer& active = m_active[layer];
    long at = find(active, key);
    if (at >= 0)
    {
        KlyProfilingScope present(renderProfile(ProfileAlreadyPresent), kProfiling);
        Entry* entry = active[static_cast<size_t>(at)].entry;
        if (entry == nullptr)
            m_changed = true;
        else if (entry->widget == widget)
        {
            evaluateObject(entry->object);
            m_changed = true;
        }
        else
        {
            // The key belongs to another widget: that one is parked.
            Entry* mine = takeEntry(widget);
            // takeEntry may have removed an earlier element of this same layer, which makes the
            // old index stale. If this widget sat at index 0 and the key's holder at index 1, the
            // holder is now at 0.
            at = find(active, key);
            if (at >= 0 && active[static_cast<size_t>(at)].entry == entry)
            {
                active.removeAt(static_cast<size_t>(at));
                park(layer, key, entry);
            }
            if (mine != nullptr)
            {
                evaluateObject(mine->object);
                if (put(active, key, mine))
                    m_changed = true;
                else
                    freeEntry(mine);
            }
            else if (insertWidget(widget, layer, key))
                m_changed = true;
        }
    }
    else
    {
        KlyProfilingScope absent(renderProfile(ProfileNotPresent), kProfiling);
        Layer& parked = m_parked[layer];
        long p = find(parked, key);
        // The key is free in the active list, but this widget may be parked under it. In that case
        // it is moved back with its existing render object and touch id.
        Entry* entry = p >= 0 ? parked[static_cast<size_t>(p)].entry : nullptr;
        if (p >= 0 && entry == nullptr)
            return;
        if (entry != nullptr && entry->widget == widget)
        {
            parked.removeAt(static_cast<size_t>(p));
            if (put(active, key, entry))
            {
                evaluateObject(entry->object);
                m_changed = true;
            }
            else
                freeEntry(entry);
        }
        else if (insertWidget(widget, layer, key))
        {
            // A parked key of another widget stays parked.
            m_changed = true;
        }
    }
    m_dirty = true;
}

void KlyRenderer::objectRemoved(KlyWidgetModel* widget)
{
    KlyProfilingScope profile(renderProfile(ProfileObjectRemoved), kProfiling);
    Entry* entry = takeEntry(widget);
    if (entry == nullptr)
    {
        m_changed = false;
        return;
    }
    if (entry->object != nullptr)
        m_changed = true;
    freeEntry(entry);
    m_dirty = true;
}

void KlyRenderer::objectReordered(KlyWidgetModel* widget)
{
    KlyProfilingScope profile(renderProfile(ProfileObjectReordered), kProfiling);
    // The entry is found by widget, because the abstractor already reports the new place. Say A
    // and B swap keys 1 and 2: reordering A takes it from 1, parks B under 2 and puts A there;
    // reordering B then finds it parked and puts it under 1.
    Entry* entry = takeEntry(widget);
    if (entry == nullptr)
    {
        m_changed = false;
        return;
    }
    int32_t layer = 0;
    uint16_t key = 0;
    if (!layerAndKey(widget, layer, key))
    {
        // Neither drawn nor findable any more.
        freeEntry(entry);
        m_dirty = true;
        m_changed = true;
        return;
    }
    long at = find(m_active[layer], key);
    if (at >= 0)
    {
        park(layer, key, m_active[layer][static_cast<size_t>(at)].entry);
    }
    if (!put(m_active[layer], key, entry))
        freeEntry(entry);
    m_dirty = true;
    m_changed = true;
}

RenderObject* KlyRenderer::findRenderObject(KlyWidgetModel* widget)
{
    // Layers are sorted by draw order and not by widget, so this is a linear search. Parked
    // widgets are not drawn and yield null.
    for (int i = 0; i < kLayers; ++i)
        for (Node const& n : m_active[i])
            if (n.entry != nullptr && n.entry->widget == widget)
                return n.entry->object;
    return nullptr;
}

// --- touch ids ----------------------------------------------------------------------

bool KlyRenderer::insertTouchedWidget(KlyWidgetModel* widget)
{
    uint32_t id = 0;
    // Id 0 means no id, both here and in touchId and touchWidget, so valid ids run from 1 to
    // kTouchIdLimit.
    if (m_idToWidget.count() < kTouchIdLimit)
    {
        uint32_t* known = m_widgetToId.find(widget);
        if (known != nullptr)
            id = *known;
        else
        {
            bool wrapped = false;
            for (;;)
            {
                // The counter moves on past freed ids and returns to them only after wrapping.
                // With a limit of 3, ids 1 and 3 taken and the counter at 4, it wraps to 1, skips
                // it and hands out 2. A second overflow ends the search.
                if (m_nextId > kTouchIdLimit)
                {
                    if (wrapped)
                        break;
                    wrapped = true;
                    m_nextId = 1;
                }
                uint32_t candidate = m_nextId++;
                if (m_idToWidget.find(candidate) == nullptr)
                {
                    id = candidate;
                    break;
                }
            }
        }
    }
    if (id != 0 && m_idToWidget.insert(id, widget))
    {
        if (m_widgetToId.insert(widget, id))
            return true;
        // The first map is rolled back when the second insert fails, so that no id leads to a
        // widget that does not know it.
        m_idToWidget.erase(id);
    }
    zorv::traceText(KLY_Renderer, kly::tracing::TraceLevelError,
                    "[KlyRenderer::insertTouchedWidget] Too many widgets for touch evaluation!");
    return false;
}

KlyWidgetModel* KlyRenderer::touchWidget(uint32_t id)
{
    KlyWidgetModel** w = id != 0 ? m_idToWidget.find(id) : nullptr;
    return w != nullptr ? *w : nullptr;
}

uint32_t KlyRenderer::touchId(KlyWidgetModel* widget)
{
    uint32_t* id = m_widgetToId.find(widget);
    return id != nullptr ? *id : 0;
}

bool KlyRenderer::needsTouchScene(KlyWidgetModel* widget)
{
    int32_t behaviour = -1;
    // A behaviour that was read and is not 1 settles the answer. If it is 1 or cannot be read, the
    // render object decides.
    if (m_abstractor != nullptr && m_abstractor->getTouchBehavior(widget, behaviour) && behaviour != 1)
        return false;
    RenderObject* object = findRenderObject(widget);
    return object != nullptr && object->needsTouchScene();
}

// --- drawing ------------------------------------------------------------------------

void KlyRenderer::layerState(bool antialiased)
{
    VgCalls& vg = m_context.vg;
    // OpenVG keeps a separate matrix per mode, so images and paths each need the flip loaded. The
    // path mode is set last and stays current.
    vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    vg.vgLoadMatrix(m_matrix);
    vg.vgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE);
    vg.vgLoadMatrix(m_matrix);
    vg.vgSeti(VG_RENDERING_QUALITY, antialiased ? VG_RENDERING_QUALITY_BETTER : VG_RENDERING_QUALITY_NONANTIALIASED);
    vg.vgSeti(VG_IMAGE_QUALITY, VG_IMAGE_QUALITY_BETTER);
    float const identity[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    vg.vgSetfv(VG_COLOR_TRANSFORM_VALUES, 8, identity);
    vg.vgSeti(VG_COLOR_TRANSFORM, VG_FALSE);
    // Anything may have set state since the last layer: from here on the
    // render objects skip only what they know.
    m_context.forget();
    // This must follow forget, which would drop it again. It records the transform switched off
    // above, so that objects wanting none can skip the call.
    m_context.colourTransformIs(false, identity);
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
    float const clear[4] = {0, 0, 0, 0};
    vg.vgSetfv(VG_TILE_FILL_COLOR, 4, clear);
    vg.vgSetfv(VG_CLEAR_COLOR, 4, clear);
}

void KlyRenderer::drawLayer(int i)
{
    if (i < 0 || i >= kLayers)
        return;
    layerState(true);
    // Keys ascend, so a widget with a higher draw order is painted later and covers those before
    // it.
    for (Node const& n : m_active[i])
        if (n.entry != nullptr && n.entry->object != nullptr && !n.entry->object->isAbstract())
            n.entry->object->draw();
}

void KlyRenderer::drawTouchScene()
{
    VgCalls& vg = m_context.vg;
    vg.vgSeti(VG_STROKE_CAP_STYLE, VG_CAP_BUTT);
    vg.vgSeti(VG_STROKE_JOIN_STYLE, VG_JOIN_MITER);
    vg.vgSetf(VG_STROKE_MITER_LIMIT, 4.0f);
    vg.vgSetf(VG_STROKE_LINE_WIDTH, 1.0f);
    vg.vgSeti(VG_RENDERING_QUALITY, VG_RENDERING_QUALITY_NONANTIALIASED);
    // vgClear respects scissoring, so a scissor left by an earlier draw would keep old ids on part
    // of the surface.
    vg.vgSeti(VG_SCISSORING, VG_FALSE);
    float const flip[9] = {1, 0, 0, 0, -1, 0, 0, static_cast<float>(m_height), 1};
    vg.vgLoadMatrix(flip);
    float const clear[4] = {0, 0, 0, 0};
    // Cleared pixels are all zero, and touchWidget answers id 0 with null, so a spot without a
    // widget hits nothing.
    vg.vgSetfv(VG_CLEAR_COLOR, 4, clear);
    vg.vgClear(0, 0, m_width, m_height);
    for (int i = 0; i < kLayers; ++i)
    {
        if (m_active[i].size() == 0)
            continue;
        // Antialiasing stays off because blended edge pixels would mix two colours into an id
        // belonging to neither widget.
        layerState(false);
        for (Node const& n : m_active[i])
        {
            if (n.entry == nullptr || n.entry->object == nullptr)
                continue;
            uint32_t id = touchId(n.entry->widget);
            // The id sits above the low byte, which is always 255: id 3 becomes 3 * 256 + 255 =
            // 1023, and dividing by 256 gives 3 back. Ids must stay below 2^24 to fit into the 32
            // bits.
            if (id != 0)
                n.entry->object->drawForTouch(id * 256u + 255u);
        }
    }
    // The touch scene now matches the lists; the next change to them sets the flag again.
    m_dirty = false;
}

} // namespace openvg
} // namespace kly
