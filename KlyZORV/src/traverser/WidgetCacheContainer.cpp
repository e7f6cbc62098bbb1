/*
 * Creates, refreshes and destroys the caches attached to a widget tree. createCaches must run
 * before traverse, since a widget without an attached cache is neither updated nor listed.
 * traverse then walks the tree with parents before children: it recomputes a cache from the
 * widget's properties and the parent's state, files it in the WidgetTable, registers it for touch,
 * and hands its own transform, clip, offset, flags and colour down. A single counter shared by the
 * whole walk supplies the draw order. invalidateLabels and destroyCaches follow the same tree and
 * also take the widgets out of the touch resolver.
 */
#include "zorv/WidgetCacheContainer.h"

#include <math.h>
#include <new>
#include <string.h>

#include "KlyWidgetModel.h"
#include "zorv/LabelProcessor.h"
#include "zorv/TouchResolver.h"
#include "zorv/ZorvTrace.h"

namespace zorv {

namespace {

char const kCacheTag[] = "WidgetCache.cpp";

typedef WidgetPropertyReader R;

// The reader's feature class of each cache feature slot.
R::FeatureClass const kCacheFeatureClasses[kFeatureCount] = {
    R::kRotation,       R::kTranslation,    R::kScaling,   R::kShearing,  R::kPivot,
    R::kStateTouched,   R::kModelExtension, R::kColoration, R::kViewPort, R::kTextTruncation,
    R::kMultiLine,      R::kScaleMode,      R::kBorder};

// The test is negated so that NaN also yields -32768. Limiting the value before the cast matters
// because converting an out-of-range double to an integer is undefined in C++.
int16_t clampInt16(double v)
{
    if (!(v >= -32768.0))
        return -32768;
    if (v > 32767.0)
        return 32767;
    return static_cast<int16_t>(v);
}

// For sums of 32-bit values, which the caller adds in 64 bits: 40000 becomes 32767 instead of
// wrapping to a negative edge.
int16_t clampInt16(int64_t v)
{
    return v < -32768 ? static_cast<int16_t>(-32768) : v > 32767 ? static_cast<int16_t>(32767) : static_cast<int16_t>(v);
}

// The comparison is exact. A matrix that is off by a rounding error counts as not identity, which
// costs one product but never changes a result.
bool isIdentity(Matrix4 const& m)
{
    static Matrix4 const identity = Matrix4::identity();
    for (int i = 0; i < 16; ++i)
        if (m.m[i] != identity.m[i])
            return false;
    return true;
}

// m x translation(x, y, 0) without a full product.
Matrix4 translated(Matrix4 const& m, float x, float y)
{
    // Only elements 12 to 15 change, because a translation leaves the other three columns alone.
    // For the identity with x = 10 and y = 20, elements 12 and 13 become 10 and 20.
    Matrix4 r = m;
    for (int row = 0; row < 4; ++row)
        r.m[12 + row] = m.m[row] * x + m.m[4 + row] * y + m.m[12 + row];
    return r;
}

// The child transform of a cache (see WidgetCache::getChildTransform), with
// the product left out where a factor is the identity.
void childTransform(WidgetCache const& cache, bool featureIdentity, Matrix4& out)
{
    // Has to stay in step with WidgetCache::getChildTransform: packScreenQuads uses that one, the
    // walk uses this one, and a difference would make reported outlines disagree with the real
    // placement.
    switch (cache.type)
    {
    case kRenderView:
    case kRenderRectangle:
    case kRenderImage:
    case kRenderLabel:
    case kRenderInstantiator:
    case kRenderContainer:
        out = translated(cache.worldTransform, static_cast<float>(cache.x), static_cast<float>(cache.y));
        if (!featureIdentity)
            out = out * cache.featureTransform;
        break;
    case kRenderModel:
        out = translated(cache.worldTransform, static_cast<float>(cache.x), static_cast<float>(cache.y));
        break;
    default:
        out = Matrix4::identity();
        break;
    }
}

KlyWidgetFeatureModel* feature(WidgetCache const& cache, WidgetFeature f)
{
    return static_cast<KlyWidgetFeatureModel*>(cache.features[f]);
}

} // namespace

WidgetCacheContainer::WidgetCacheContainer(Allocator& allocator, void* handle, KlyViewFactory* factory)
    : m_allocator(allocator), m_counterWarned(false)
{
    // The caches keep a pointer to this reader, so they must not outlive the container.
    m_reader.init(handle, factory);
}

// The widget's attachment holds the cache address as an integer; 0 means that the widget has no
// cache.
WidgetCache* WidgetCacheContainer::cacheOf(KlyWidgetModel* widget)
{
    return widget != nullptr ? reinterpret_cast<WidgetCache*>(widget->getAttachment()) : nullptr;
}

WidgetCache* WidgetCacheContainer::createCache(KlyWidgetModel* widget, KlyCoreContext* context, int32_t type)
{
    // The raw block comes from the container's allocator and the object is built in place, which
    // is why destroyCache calls the destructor by hand and then frees the block.
    void* block = m_allocator.allocate(sizeof(WidgetCache), kCacheTag, 58);
    if (block == nullptr)
        return nullptr;
    WidgetCache* cache = new (block) WidgetCache(&m_reader, type);
    // The feature objects are looked up once here and stay in their slots. A widget without a
    // given feature simply carries what the reader returned for it, and update reads its values
    // through these slots in every traversal.
    for (int f = 0; f < kFeatureCount; ++f)
        cache->features[f] = m_reader.feature(widget, context, kCacheFeatureClasses[f]);
    return cache;
}

void WidgetCacheContainer::destroyCache(WidgetCache* cache)
{
    // Only label caches own further memory, the two text buffers made by copyText. The type must
    // be checked before label is touched, and the buffers must go before the cache that holds
    // their addresses.
    if (cache->type == kRenderLabel)
    {
        m_allocator.free(cache->label.text);
        m_allocator.free(cache->label.truncationSymbol);
        cache->label.text = cache->label.truncationSymbol = nullptr;
    }
    cache->~WidgetCache();
    m_allocator.free(cache);
}

void WidgetCacheContainer::createCaches(KlyWidgetModel* widget, KlyCoreContext* context, uint32_t& counter)
{
    if (widget == nullptr)
        return;
    // A widget that already has a cache keeps it, so the call can be repeated after the tree has
    // grown; the children are visited either way.
    if (cacheOf(widget) == nullptr)
    {
        int32_t type = m_reader.renderType(widget);
        WidgetCache* cache = renderTypeHasCache(type) ? createCache(widget, context, type) : nullptr;
        widget->setAttachment(reinterpret_cast<uintptr_t>(cache));
        // Widgets whose type has no cache are counted too, while the walk uses up draw orders only
        // for widgets with a cache. The count is therefore an upper bound for a fresh tree, not an
        // exact number.
        ++counter;
    }
    uint32_t count = widget->getChildCount(context);
    for (uint32_t i = 0; i < count; ++i)
        createCaches(widget->getChild(context, i), context, counter);
}

void WidgetCacheContainer::invalidateLabels(KlyWidgetModel* widget, KlyCoreContext* context, TouchResolver* touch)
{
    if (widget == nullptr)
        return;
    // Not limited to labels: the whole subtree leaves the touch resolver, and the next traversal
    // adds the touchable widgets again.
    if (touch != nullptr)
        touch->removeWidget(widget);
    WidgetCache* cache = cacheOf(widget);
    if (cache != nullptr && cache->type == kRenderLabel)
    {
        // Only marks the layout for rework; nothing is laid out or freed here. A label that has no
        // layout yet needs no mark.
        LabelRenderCache* layout = LabelRenderer::labelCache(*cache);
        if (layout != nullptr)
            layout->reprocess = true;
    }
    uint32_t count = widget->getChildCount(context);
    for (uint32_t i = 0; i < count; ++i)
        invalidateLabels(widget->getChild(context, i), context, touch);
}

// The release callback decides about ownership. When it returns true, or when there is none, the
// cache is destroyed here; when it returns false, the cache lives on and the callback's side has
// to dispose of it.
void WidgetCacheContainer::destroyCaches(KlyWidgetModel* widget, KlyCoreContext* context, TouchResolver* touch,
                                         ReleaseCallback release, void* data)
{
    if (widget == nullptr)
        return;
    WidgetCache* cache = cacheOf(widget);
    // The pointer is read first and the attachment cleared before the cache can be freed, so the
    // widget never points to released memory, not even while the callback runs.
    widget->setAttachment(0);
    if (touch != nullptr)
        touch->removeWidget(widget);
    if (cache != nullptr)
    {
        if (release == nullptr || release(*cache, data))
            destroyCache(cache);
    }
    uint32_t count = widget->getChildCount(context);
    for (uint32_t i = 0; i < count; ++i)
        destroyCaches(widget->getChild(context, i), context, touch, release, data);
}

void WidgetCacheContainer::traverse(KlyWidgetModel* widget, KlyCoreContext* context, WidgetTable& table,
                                    TouchResolver* touch, Matrix4 const& parentTransform, uint32_t& counter,
                                    ClipRect const& parentClip, int32_t const parentChildOffset[2],
                                    uint32_t parentFlags, Color4 const& parentColor)
{
    // Reset per traversal, so the warning about too few draw orders appears at most once per call
    // however many widgets are affected.
    m_counterWarned = false;
    TraversalState state;
    state.transform = parentTransform;
    // The state keeps the address of the caller's counter, so after the walk the caller sees what
    // is left of it.
    state.counter = &counter;
    state.clip = parentClip;
    state.childOffset[0] = parentChildOffset[0];
    state.childOffset[1] = parentChildOffset[1];
    state.flags = parentFlags;
    state.color = parentColor;
    walk(widget, context, table, touch, state);
}

void WidgetCacheContainer::walk(KlyWidgetModel* widget, KlyCoreContext* context, WidgetTable& table,
                                TouchResolver* touch, TraversalState const& parent)
{
    if (widget == nullptr)
        return;
    uint32_t count = widget->getChildCount(context);
    WidgetCache* cache = cacheOf(widget);
    if (cache == nullptr)
    {
        TraversalState child = parent;
        // Below a widget without a cache the transform starts again from the identity, while clip,
        // offset, flags, colour and counter pass through from the parent. Such a widget uses up no
        // draw order.
        child.transform = Matrix4::identity();
        for (uint32_t i = 0; i < count; ++i)
            walk(widget->getChild(context, i), context, table, touch, child);
        return;
    }
    // Must come before the table and touch steps, which read the flags, type data and draw order
    // it sets. The counter's present value is this widget's draw order.
    update(*cache, widget, context, parent.transform, *parent.counter, parent.clip, parent.childOffset, parent.flags,
           parent.color);
    // Containers and instantiators are never drawable, so they are listed whether visible or not.
    // Other types need both flags at once.
    if (cache->type == kRenderContainer || cache->type == kRenderInstantiator ||
        (cache->flags & (kFlagVisible | kFlagDrawable)) == (kFlagVisible | kFlagDrawable))
        table.add(cache->type, cache);
    TraversalState child;
    childTransform(*cache, isIdentity(cache->featureTransform), child.transform);
    if ((cache->flags & kFlagTouchable) != 0 && touch != nullptr)
        touch->addWidget(*cache, widget);
    // Orders count down, so a parent gets a higher value than its descendants. Starting from 3,
    // the first three widgets get 3, 2 and 1, and any further ones get 0.
    if (*parent.counter > 0)
        --*parent.counter;
    else if (!m_counterWarned)
    {
        m_counterWarned = true;
        traceText(KLY_ZORV_Warning, kly::tracing::TraceLevelWarning,
                  "[WidgetCacheContainer::traverse] More widgets than draw order values: the rest share 0\n");
    }
    // The pointer is shared, not the number, so a sibling continues where the previous subtree
    // stopped.
    child.counter = parent.counter;
    child.clip = cache->clip;
    child.childOffset[0] = cache->childOffset[0];
    child.childOffset[1] = cache->childOffset[1];
    child.flags = cache->flags;
    child.color = cache->color;
    for (uint32_t i = 0; i < count; ++i)
        walk(widget->getChild(context, i), context, table, touch, child);
}

// Returns the upright box around the transformed widget. All four corners are needed because a
// rotation can make any of them the outermost: a 100 by 50 widget turned by 90 degrees yields a
// box 50 wide and 100 high.
ClipRect WidgetCacheContainer::boundingClip(Matrix4 const& transform, int32_t width, int32_t height)
{
    float const w = static_cast<float>(width), h = static_cast<float>(height);
    float const corners[4][2] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int c = 0; c < 4; ++c)
    {
        float p[3];
        transform.transformPoint(corners[c][0], corners[c][1], 0.0f, p);
        // The first corner seeds all four limits. Without that the starting zeros would count as a
        // point, and a widget far from the origin would get a box reaching back to it.
        if (c == 0 || p[0] < minX)
            minX = p[0];
        if (c == 0 || p[0] > maxX)
            maxX = p[0];
        if (c == 0 || p[1] < minY)
            minY = p[1];
        if (c == 0 || p[1] > maxY)
            maxY = p[1];
    }
    // Clamped in double before the conversion, so far-off widgets do not
    // wrap around.
    ClipRect r = {clampInt16(floor(minX)), clampInt16(floor(minY)), clampInt16(ceil(maxX)), clampInt16(ceil(maxY))};
    return r;
}

// Edges that merely touch count as empty: 0 to 100 and 100 to 200 share no pixel. In that case out
// is left untouched, so the caller must look at the result first.
bool WidgetCacheContainer::intersect(ClipRect const& a, ClipRect const& b, ClipRect& out)
{
    ClipRect r = {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
                  a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
    if (r.left >= r.right || r.top >= r.bottom)
        return false;
    out = r;
    return true;
}

// Keeps a private copy of the text between frames. The byte count includes the terminator while
// size does not, so "abc" takes 4 bytes and gives a size of 3. An empty text still gets a buffer
// of one byte.
bool WidgetCacheContainer::copyText(kly::container::String const& text, char*& buffer, uint32_t& size)
{
    unsigned bytes = text.getSize();
    if (bytes == 0)
        bytes = 1;
    // The same text as last frame: nothing to copy.
    if (buffer != nullptr && size + 1 == bytes && memcmp(buffer, text.getUTF8(), bytes - 1) == 0)
        return true;
    // A different text of equal length is written into the existing buffer; only a change of
    // length goes to the allocator.
    void* block = buffer != nullptr && size + 1 == bytes ? buffer : m_allocator.reallocate(buffer, bytes, kCacheTag, 510);
    if (block == nullptr)
    {
        // The old buffer stays in place but is cut to an empty text. With size at 0 the label does
        // not count as ready, and a longer text no longer matches, so the next update tries again.
        size = 0;
        if (buffer != nullptr)
            buffer[0] = 0;
        return false;
    }
    buffer = static_cast<char*>(block);
    text.toUTF8(buffer, bytes);
    size = bytes - 1;
    return true;
}

// The steps build on each other: clipping needs the position, size and feature transform, the
// colour needs the coloration flag, and the type values need the size. All inherited input comes
// through the arguments, so the parent has to be updated first.
void WidgetCacheContainer::update(WidgetCache& cache, KlyWidgetModel* widget, KlyCoreContext* context,
                                  Matrix4 const& parentTransform, uint32_t order, ClipRect const& parentClip,
                                  int32_t const parentChildOffset[2], uint32_t parentFlags, Color4 const& parentColor)
{
    R const& r = m_reader;
    // 1-3: placement.
    cache.worldTransform = parentChildOffset[0] == 0 && parentChildOffset[1] == 0
                               ? parentTransform
                               : translated(parentTransform, static_cast<float>(parentChildOffset[0]),
                                            static_cast<float>(parentChildOffset[1]));
    cache.drawOrder = order;
    r.position(widget, context, cache.x, cache.y);
    r.size(widget, context, cache.width, cache.height);

    // 4: flags.
    uint32_t const before = cache.flags;
    // Only the drawable bit, fixed at construction, survives from the last update. The others are
    // worked out afresh, including kFlagLabelReady, which would otherwise stay set after a label
    // lost its text.
    uint32_t flags = before & kFlagDrawable;
    // A hidden parent hides its whole subtree, whatever the descendants' own property says.
    if (r.visible(widget, context) && (parentFlags & kFlagVisible) != 0)
        flags |= kFlagVisible;
    if (cache.type == kRenderLabel)
    {
        LabelRenderCache* layout = LabelRenderer::labelCache(cache);
        // The exclusive or leaves the bit set only if the visibility differs between the last
        // update and this one, in either direction.
        if (layout != nullptr)
            layout->visibilityChanged = ((before ^ flags) & kFlagVisible) != 0;
    }
    KlyWidgetFeatureModel* touched = feature(cache, kFeatureStateTouched);
    if (r.touchable(touched, context))
        flags |= kFlagTouchable;
    KlyWidgetFeatureModel* coloration = feature(cache, kFeatureColoration);
    if (r.colorationEnabled(coloration, context))
        flags |= kFlagColoration;
    KlyWidgetFeatureModel* viewPort = feature(cache, kFeatureViewPort);
    if (R::viewPortPresent(viewPort))
        flags |= kFlagViewPortClip;
    if (touched != nullptr && r.touchBehavior(touched, context) >= 1)
        flags |= kFlagTouchBehavior;

    // 5: P x T x Sh x S x R x P'.
    bool const is3D = cache.type == kRenderModel;
    // Models use the 3D variants of the reader's calls and the other types the 2D ones, with the
    // same order of factors.
    Matrix4 pivot, pivotInverse, factor;
    bool const hasPivot = is3D ? r.pivot3D(feature(cache, kFeaturePivot), context, pivot, pivotInverse)
                               : r.pivot2D(feature(cache, kFeaturePivot), context, pivot, pivotInverse);
    Matrix4 m = hasPivot ? pivot : Matrix4::identity();
    // The rightmost factor acts first on a point: it is moved to the pivot, rotated, scaled,
    // sheared, translated and moved back. A factor whose read returns false is skipped, so a
    // widget without features ends with the identity, and the walk then saves a product.
    if (is3D ? r.translation3D(feature(cache, kFeatureTranslation), context, factor)
             : r.translation2D(feature(cache, kFeatureTranslation), context, factor))
        m = m * factor;
    if (is3D ? r.shearing3D(feature(cache, kFeatureShearing), context, factor)
             : r.shearing2D(feature(cache, kFeatureShearing), context, factor))
        m = m * factor;
    if (is3D ? r.scaling3D(feature(cache, kFeatureScaling), context, factor)
             : r.scaling2D(feature(cache, kFeatureScaling), context, factor))
        m = m * factor;
    if (is3D ? r.rotation3D(feature(cache, kFeatureRotation), context, factor)
             : r.rotation2D(feature(cache, kFeatureRotation), context, factor))
        m = m * factor;
    if (hasPivot)
        m = m * pivotInverse;
    cache.featureTransform = m;

    // 6: colour.
    cache.color = parentColor;
    if ((flags & kFlagColoration) != 0)
    {
        uint32_t rgba = 0;
        r.colorationColor(coloration, context, rgba);
        // Colours multiply down the tree, so a tint on a parent also affects its descendants. A
        // widget without coloration passes its parent's colour on unchanged.
        cache.color = parentColor * Color4::fromRGBA(rgba);
    }

    // 7: clip and child offset.
    cache.clip = parentClip;
    cache.childOffset[0] = cache.childOffset[1] = 0;
    int32_t xOffset = 0, yOffset = 0;
    // Both offsets must be readable; otherwise the widget keeps its parent's clip and hands on a
    // zero offset.
    if (r.xOffset(viewPort, context, xOffset) && r.yOffset(viewPort, context, yOffset))
    {
        Matrix4 box = parentTransform * Matrix4::translation(static_cast<float>(cache.x), static_cast<float>(cache.y), 0.0f);
        if (!is3D)
            box = box * cache.featureTransform;
        ClipRect own = boundingClip(box, cache.width, cache.height);
        ClipRect overlap;
        if (intersect(own, parentClip, overlap))
            cache.clip = overlap;
        // The offset does not move this widget. Its children add it to their world transform in
        // the placement step, so an xOffset of -50 shifts the content 50 units left inside the
        // view port.
        cache.childOffset[0] = xOffset;
        cache.childOffset[1] = yOffset;
    }
    // Inherited, so that descendants of a view port carry the flag even without a view port of
    // their own.
    flags |= parentFlags & kFlagViewPortClip;

    // 8: names: the widget's "name" property (the last property of a class
    // is some other value, and reading it as text fails every frame).
    flags |= parentFlags & kFlagCollectNames;
    if ((flags & kFlagCollectNames) != 0)
        r.name(widget, context, cache.name);
    // Has to be stored before the type values are read, because the label case adds
    // kFlagLabelReady directly to cache.flags and a later assignment would erase it.
    cache.flags = flags;

    // 9: type values.
    readTypeValues(cache, widget, context);
}

void WidgetCacheContainer::readTypeValues(WidgetCache& cache, KlyWidgetModel* widget, KlyCoreContext* context)
{
    R const& r = m_reader;
    switch (cache.type)
    {
    case kRenderView:
        // A view replaces the clip found before with its own rectangle, and its children inherit
        // that. With x = 100 and a width of 800 the edges are 100 and 900. The sum is made in 64
        // bits so that large values are clamped and do not overflow.
        cache.clip = ClipRect{clampInt16(static_cast<int64_t>(cache.x)), clampInt16(static_cast<int64_t>(cache.y)),
                              clampInt16(static_cast<int64_t>(cache.x) + cache.width),
                              clampInt16(static_cast<int64_t>(cache.y) + cache.height)};
        break;
    case kRenderRectangle:
    {
        WidgetCache::Rectangle& rect = cache.rectangle;
        rect.fillColor = Color4::fromRGBA(r.color(widget, context, R::kRectangleFillColor));
        KlyWidgetFeatureModel* border = feature(cache, kFeatureBorder);
        // Uses the size read earlier in this update, so the border shrinks along with the widget.
        rect.borderThickness = WidgetCache::clampBorder(static_cast<uint32_t>(r.borderThickness(border, context)),
                                                        cache.width, cache.height);
        rect.borderColor = Color4::fromRGBA(r.borderColor(border, context));
        break;
    }
    case kRenderImage:
    {
        WidgetCache::Image& image = cache.image;
        image.horizontalAlignment = mapHorizontalAlignment(r.alignment(widget, context, R::kImageHorizontalAlign));
        image.verticalAlignment = mapVerticalAlignment(r.alignment(widget, context, R::kImageVerticalAlign));
        image.resource = r.image(widget, context);
        r.scaleMode(feature(cache, kFeatureScaleMode), context, image.scaleMode);
        break;
    }
    case kRenderLabel:
    {
        WidgetCache::Label& label = cache.label;
        kly::container::String text;
        r.text(widget, context, r.propertyIndex(R::kLabelText), text);
        // The result need not be checked here: a failed copy leaves textSize at 0, which keeps the
        // label from becoming ready below.
        copyText(text, label.text, label.textSize);
        label.textColor = Color4::fromRGBA(r.color(widget, context, R::kLabelTextColor));
        label.font = r.font(widget, context);
        label.horizontalAlignment = mapHorizontalAlignment(r.alignment(widget, context, R::kLabelHorizontalAlign));
        label.verticalAlignment = mapVerticalAlignment(r.alignment(widget, context, R::kLabelVerticalAlign));
        KlyWidgetFeatureModel* truncation = feature(cache, kFeatureTextTruncation);
        r.truncationPolicy(truncation, context, label.truncationPolicy);
        kly::container::String symbol;
        if (r.truncationSymbol(truncation, context, symbol) && !symbol.isEmpty())
            copyText(symbol, label.truncationSymbol, label.truncationSymbolSize);
        else
            label.truncationSymbolSize = 0;
        KlyWidgetFeatureModel* multiLine = feature(cache, kFeatureMultiLine);
        label.hasMultiLine = multiLine != nullptr;
        r.lineGap(multiLine, context, label.lineGap);
        r.maxLineCount(multiLine, context, label.maxLineCount);
        // WidgetTable::add checks this flag, so a label with an empty text or no font never enters
        // the label list.
        if (label.text != nullptr && label.textSize >= 1 && label.font != 0)
            cache.flags |= kFlagLabelReady;
        break;
    }
    case kRenderModel:
    {
        cache.model.resource = r.model(widget, context);
        KlyWidgetFeatureModel* extension = feature(cache, kFeatureModelExtension);
        cache.normalized = r.normalized(extension, context);
        cache.animationEnabled = r.animationEnabled(extension, context);
        // Without the extension feature the time is -1, the same value a new cache starts with.
        cache.animationTime = extension != nullptr ? r.animationTime(extension, context) : -1;
        break;
    }
    default:
        break;
    }
}

} // namespace zorv
