/*
 * Computes positions and sizes for the children of a container in four arrangements on top of one
 * shared base. init resolves the property references and has to run first; initialize then watches
 * the container, its feature and its children. A later change reaches onWatch and usually
 * reevaluate, which drops the watches, runs evaluate and sets them again. evaluate reads the
 * container's size and hands it to the subclass's layout, which writes through setPos and setSize.
 * m_ok carries a failed write through the rest of a pass, and m_active names the container in
 * progress so that its own writes do not restart it.
 */
#include "layout/KlyLayoutPolicies.h"

#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

// The argument is a list of statements that append to a string named s, which the trace macro
// supplies. It should do nothing but append, so that the layout does not depend on tracing.
#define LP_DEBUG(build) KLYWS_TRACE(KLY_WidgetSet_LayoutManager, TraceLevelDebug, build)

namespace {

// Used for sizes and leftover space, which turn negative when margins, gaps or offsets exceed the
// room there is.
int64_t max0(int64_t v)
{
    return v < 0 ? 0 : v;
}

void appendInt(kly::container::String& s, int64_t v)
{
    // int64_t is long on some platforms and long long on others; the cast gives append the same
    // argument type on both.
    s.append(static_cast<long long>(v));
}

} // namespace

// The name is kept as a pointer and used by later traces, so it must outlive the policy; the
// subclasses here pass literals. The references made here get their indexes in init.
KlyLayoutPolicyBase::KlyLayoutPolicyBase(char const* name)
    : m_name(name),
      m_visible(klyws::makeRef("KlyAbstractVisualWidget", "visible")),
      m_x(klyws::makeRef("KlyAbstractVisualWidget", "x")),
      m_y(klyws::makeRef("KlyAbstractVisualWidget", "y")),
      m_width(klyws::makeRef("KlyAbstractVisualWidget", "width")),
      m_height(klyws::makeRef("KlyAbstractVisualWidget", "height")),
      m_topMargin(klyws::makeRef("LayoutMargins", "topMargin")),
      m_leftMargin(klyws::makeRef("LayoutMargins", "leftMargin")),
      m_rightMargin(klyws::makeRef("LayoutMargins", "rightMargin")),
      m_bottomMargin(klyws::makeRef("LayoutMargins", "bottomMargin")),
      m_watches(this, &KlyLayoutPolicyBase::onWatch)
{
}

void KlyLayoutPolicyBase::init(KlySceneRoot* scene, KlyViewFactory* viewFactory, KlyCoreContext* context)
{
    (void)scene;
    m_context = context;
    m_factory = viewFactory;
    m_watches.attach(context);
    // The resolver takes an array, so the references are copied into one and copied back
    // afterwards. The order in the array and the order of the assignments below must stay the
    // same.
    PropertyRef widget[5] = {m_visible, m_x, m_y, m_width, m_height};
    PropertyRef margins[4] = {m_leftMargin, m_topMargin, m_rightMargin, m_bottomMargin};
    bool ok = viewFactory != nullptr && viewFactory->resolveProperties(widget, 5);
    m_visible = widget[0];
    m_x = widget[1];
    m_y = widget[2];
    m_width = widget[3];
    m_height = widget[4];
    // The result for the margins is not checked: unlike the widget properties, margins that cannot
    // be resolved do not end init.
    if (viewFactory != nullptr)
        viewFactory->resolveFeatureProperties(margins, 4);
    m_leftMargin = margins[0];
    m_topMargin = margins[1];
    m_rightMargin = margins[2];
    m_bottomMargin = margins[3];
    // Returning here leaves m_featureType at 0xFFFF, and with that value reevaluate does nothing.
    if (!ok)
    {
        klyws::traceText(KLY_WidgetSet_LayoutManager, TraceLevelError,
                         "[KlyLayoutPolicyBase::init] Could not resolve the widget properties");
        return;
    }
    if (!resolveOwn(viewFactory))
        KLYWS_TRACE(KLY_WidgetSet_LayoutManager, TraceLevelError, s.appendUTF8("["); s.appendUTF8(m_name);
                    s.appendUTF8("::init] Could not resolve the feature properties"));
    // m_own points at the subclass's own array, the one resolveOwn has just worked on, so the type
    // index is read after that call and not in the constructor.
    if (m_ownCount > 0)
        m_featureType = m_own[0].typeIndex;
}

bool KlyLayoutPolicyBase::resolveWithViewPort(KlyViewFactory* factory, PropertyRef* refs, unsigned count)
{
    // The result covers the policy's own references alone; a ViewPort type that cannot be resolved
    // does not count as a failure.
    bool ok = factory->resolveFeatureProperties(refs, count);
    // Only the feature type matters: a container with it keeps its size.
    PropertyRef xOffset = klyws::makeRef("ViewPort", "xOffset");
    factory->resolveFeatureProperties(&xOffset, 1);
    m_viewPortType = xOffset.typeIndex;
    return ok;
}

bool KlyLayoutPolicyBase::isVisualWidget(KlyWidgetModel* widget)
{
    return klyws::isKindOf(m_factory, widget, m_visible.typeIndex);
}

bool KlyLayoutPolicyBase::takesPart(KlyWidgetModel* child)
{
    // A child whose visible flag cannot be read is treated like a hidden one.
    bool visible = false;
    return isVisualWidget(child) && klyws::readBool(m_context, child, m_visible, visible) && visible;
}

bool KlyLayoutPolicyBase::hasViewPort(KlyWidgetModel* widget)
{
    // 0xFFFF means the type was not learned. Flow and Box learn it through resolveWithViewPort;
    // Grid and Absolute do not ask.
    return m_viewPortType != 0xFFFFu && widget != nullptr && widget->hasFeature(m_context, m_viewPortType) != nullptr;
}

bool KlyLayoutPolicyBase::readI(KlyPropertyContainer* c, PropertyRef const& r, int32_t& out)
{
    return klyws::readInt(m_context, c, r, out);
}

KlyLayoutPolicyBase::Margins KlyLayoutPolicyBase::readMargins(KlyWidgetModel* container)
{
    // A container without the margins feature gets four zeros. The values are read in the order
    // top, left, right, bottom, and a failed read returns those read so far with all still false.
    // Grid, Absolute and Flow shrink the content area only when all is true, while Box uses the
    // values as they are.
    Margins m;
    KlyWidgetFeatureModel* f = klyws::featureOf(m_context, container, m_topMargin);
    if (f == nullptr)
        return m;
    int32_t v = 0;
    if (!readI(f, m_topMargin, v))
        return m;
    m.top = v;
    if (!readI(f, m_leftMargin, v))
        return m;
    m.left = v;
    if (!readI(f, m_rightMargin, v))
        return m;
    m.right = v;
    if (!readI(f, m_bottomMargin, v))
        return m;
    m.bottom = v;
    m.all = true;
    return m;
}

bool KlyLayoutPolicyBase::setPos(KlyWidgetModel* child, int64_t x, int64_t y)
{
    // Clamping holds a result that is too large at the int32 limit instead of letting it wrap:
    // 3000000000 is written as 2147483647.
    int32_t cx = klyws::saturate(x), cy = klyws::saturate(y);
    LP_DEBUG(s.appendUTF8("[KlyLayoutPolicy::setPos] "); klyws::appendWidget(s, m_context, child); s.appendUTF8(" ");
             s.append(cx); s.appendUTF8(", "); s.append(cy));
    return klyws::write(m_context, child, m_x, KLY_TYPE_INT32, cx) &&
           klyws::write(m_context, child, m_y, KLY_TYPE_INT32, cy);
}

bool KlyLayoutPolicyBase::setSize(KlyWidgetModel* child, int64_t w, int64_t h)
{
    int32_t cw = klyws::saturate(w), ch = klyws::saturate(h);
    LP_DEBUG(s.appendUTF8("[KlyLayoutPolicy::setSize] "); klyws::appendWidget(s, m_context, child); s.appendUTF8(" ");
             s.append(cw); s.appendUTF8("x"); s.append(ch));
    // The second write is skipped if the first fails, so false can mean that the height has
    // changed and the width has not.
    return klyws::write(m_context, child, m_height, KLY_TYPE_INT32, ch) &&
           klyws::write(m_context, child, m_width, KLY_TYPE_INT32, cw);
}

bool KlyLayoutPolicyBase::setWidth(KlyWidgetModel* widget, int64_t w)
{
    int32_t cw = klyws::saturate(w);
    LP_DEBUG(s.appendUTF8("[KlyLayoutPolicy::setWidth] "); klyws::appendWidget(s, m_context, widget); s.appendUTF8(" ");
             s.append(cw));
    return klyws::write(m_context, widget, m_width, KLY_TYPE_INT32, cw);
}

bool KlyLayoutPolicyBase::setHeight(KlyWidgetModel* widget, int64_t h)
{
    int32_t ch = klyws::saturate(h);
    LP_DEBUG(s.appendUTF8("[KlyLayoutPolicy::setHeight] "); klyws::appendWidget(s, m_context, widget); s.appendUTF8(" ");
             s.append(ch));
    return klyws::write(m_context, widget, m_height, KLY_TYPE_INT32, ch);
}

void KlyLayoutPolicyBase::watchWidget(KlyWidgetModel* widget)
{
    // x and y are not watched, since they are results of a layout and not input to it; setPos
    // therefore triggers none of these watches. The widget is passed as its own owner, which is
    // where reevaluate starts its search for the container.
    m_watches.watch(m_context, widget, m_visible.propertyIndex, widget, RoleWidget);
    m_watches.watch(m_context, widget, m_height.propertyIndex, widget, RoleWidget);
    m_watches.watch(m_context, widget, m_width.propertyIndex, widget, RoleWidget);
}

void KlyLayoutPolicyBase::watchFeature(KlyWidgetModel* container, KlyWidgetFeatureModel* feature)
{
    // The owner is the container and not the feature, so the callback receives the widget that has
    // to be laid out.
    for (unsigned i = 0; i < m_ownCount; ++i)
        m_watches.watch(m_context, feature, m_own[i].propertyIndex, container, RoleFeature);
}

void KlyLayoutPolicyBase::initialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context)
{
    (void)context;
    if (container == nullptr || m_context == nullptr)
        return;
    // The check keeps a repeated call, such as one from a walk that restarts at the parent, from
    // adding a second set of watches.
    if (!m_watches.has(container, RoleWidget))
    {
        watchWidget(container);
        if (feature != nullptr)
            watchFeature(container, feature);
    }
    // Children get the same role as the container, because their size and visibility decide the
    // arrangement as well. When one changes, reevaluate reaches the container through getParent.
    uint32_t n = container->getChildCount(m_context);
    for (uint32_t i = 0; i < n; ++i)
    {
        KlyWidgetModel* child = container->getChild(m_context, i);
        if (isVisualWidget(child) && !m_watches.has(child, RoleWidget))
            watchWidget(child);
    }
}

void KlyLayoutPolicyBase::evaluate(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, KlyCoreContext* context)
{
    (void)context;
    if (!isVisualWidget(container))
        return;
    // The flag must be readable, but its value is not tested: a hidden container is laid out too.
    bool visible = false;
    int32_t w = 0, h = 0;
    if (!klyws::readBool(m_context, container, m_visible, visible) || !readI(container, m_width, w) ||
        !readI(container, m_height, h))
        return;
    // Calls can nest: writing a child's size may fire the watch of a child that is itself a
    // container of this policy, and that child is then evaluated inside this layout. Restoring the
    // outer container afterwards keeps its remaining writes from starting it again.
    KlyWidgetModel* outer = m_active;
    m_active = container;
    m_ok = true;
    layout(container, feature, w, h);
    m_active = outer;
}

void KlyLayoutPolicyBase::unwatchAll(KlyWidgetModel* container)
{
    // The container loses both roles, its feature watches included. Children go through forget,
    // which removes the widget role alone, so a child that is a container itself keeps the watches
    // on its feature.
    m_watches.unwatch(m_context, container, KlyWatchList::AnyRole);
    uint32_t n = container->getChildCount(m_context);
    for (uint32_t i = 0; i < n; ++i)
    {
        KlyWidgetModel* child = container->getChild(m_context, i);
        if (isVisualWidget(child))
            forget(child, m_context);
    }
}

void KlyLayoutPolicyBase::deinitialize(KlyWidgetModel* container, KlyWidgetFeatureModel* feature,
                                       KlyCoreContext* context)
{
    (void)feature;
    (void)context;
    if (container == nullptr)
        return;
    unwatchAll(container);
    dropState(container);
}

void KlyLayoutPolicyBase::forget(KlyWidgetModel* widget, KlyCoreContext* context)
{
    (void)context;
    m_watches.unwatch(m_context, widget, RoleWidget);
}

void KlyLayoutPolicyBase::reevaluate(KlyWidgetModel* widget)
{
    LP_DEBUG(s.appendUTF8("[KlyLayoutPolicy::reevaluate] "); klyws::appendWidget(s, m_context, widget));
    if (m_context == nullptr || widget == nullptr || m_featureType == 0xFFFFu)
        return;
    KlyWidgetModel* container = widget;
    // A widget's own feature takes precedence over its parent's. For a nested container of the
    // same kind, a size change thus lays out its own children and not those of the outer
    // container.
    KlyWidgetFeatureModel* feature = widget->hasFeature(m_context, m_featureType);
    if (feature == nullptr)
    {
        container = widget->getParent();
        feature = container != nullptr ? container->hasFeature(m_context, m_featureType) : nullptr;
    }
    // The container's own writes notify its watches: it is being laid out
    // with the values they announce.
    if (feature == nullptr || container == m_active)
        return;
    // The watches go first so that the writes made by evaluate do not call back through them.
    // initialize comes last and also picks up children that were not watched before.
    unwatchAll(container);
    evaluate(container, feature, m_context);
    initialize(container, feature, m_context);
}

void KlyLayoutPolicyBase::featureChanged(KlyWidgetModel* container, uint16_t role)
{
    (void)role;
    reevaluate(container);
}

void KlyLayoutPolicyBase::onWatch(void* policy, KlyWidgetModel* owner, uint16_t role)
{
    // The cast must name the same class as the pointer given to m_watches in the constructor,
    // because a void pointer carries no type to adjust from.
    KlyLayoutPolicyBase* self = static_cast<KlyLayoutPolicyBase*>(policy);
    // Roles other than RoleWidget go to the virtual featureChanged, so a subclass can add roles of
    // its own and react to them separately.
    if (role == RoleWidget)
        self->reevaluate(owner);
    else
        self->featureChanged(owner, role);
}

// Grid

KlyLayoutPolicyGrid::KlyLayoutPolicyGrid()
    : KlyLayoutPolicyBase("KlyLayoutPolicyGrid"),
      m_refs{klyws::makeRef("LayoutPolicyGrid", "horizontalGap"), klyws::makeRef("LayoutPolicyGrid", "verticalGap"),
             klyws::makeRef("LayoutPolicyGrid", "numColumns"), klyws::makeRef("LayoutPolicyGrid", "numRows")}
{
    // layout addresses these references by index, with the columns at 2 and the rows at 3, so the
    // initializer order and the reads there must change together.
    setOwnRefs(m_refs, 4);
}

bool KlyLayoutPolicyGrid::resolveOwn(KlyViewFactory* factory)
{
    return factory->resolveFeatureProperties(m_refs, 4);
}

void KlyLayoutPolicyGrid::layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t W, int32_t H)
{
    LP_DEBUG(s.appendUTF8("[Grid] "); klyws::appendWidget(s, m_context, container));
    int32_t hg = 0, vg = 0, numRows = 0, numColumns = 0;
    if (!readI(feature, m_refs[0], hg) || !readI(feature, m_refs[1], vg) || !readI(feature, m_refs[3], numRows) ||
        !readI(feature, m_refs[2], numColumns))
    {
        KLYWS_TRACE(KLY_WidgetSet_LayoutManager, TraceLevelError, s.appendUTF8("[Grid] failure reading grid properties of ");
                    klyws::appendFeature(s, m_context, feature));
        return;
    }
    int64_t n = container->getChildCount(m_context);
    // Zero rows or columns leave the children as they are. The test also keeps zero out of the
    // divisions below.
    if (n == 0 || numRows == 0 || numColumns == 0)
        return;
    Margins m = readMargins(container);
    int64_t w = W, h = H;
    if (m.all)
    {
        w = W - m.left - m.right;
        h = H - m.top - m.bottom;
    }
    // Values below -1 mean nothing more than -1: derived from the count.
    int64_t cols = numColumns < -1 ? -1 : numColumns;
    int64_t rows = numRows < -1 ? -1 : numRows;
    // A negative count is derived by rounding up, and n includes children that do not take part.
    // With 7 children, 3 columns and rows -1 give 7 / 3 + 1 = 3 rows; 2 rows and columns -1 give 4
    // columns. If both are -1, there is one row with 7 columns. From here on both counts are at
    // least 1.
    if (cols < 0)
    {
        if (rows == -1)
        {
            rows = 1;
            cols = n;
        }
        else
            cols = n / rows + (n % rows != 0 ? 1 : 0);
    }
    else if (rows == -1)
        rows = n / cols + (n % cols != 0 ? 1 : 0);
    // The gaps between cells come off before dividing. A width of 320 with 3 columns and a gap of
    // 10 gives (320 - 20) / 3 = 100. The division drops the remainder, so a width of 321 also
    // gives 100 and leaves one unit unused at the right.
    int64_t cellW = max0((w - (cols > 1 ? (cols - 1) * hg : 0)) / cols);
    int64_t cellH = max0((h - (rows > 1 ? (rows - 1) * vg : 0)) / rows);
    // Both counts can be large int32 values; their product needs the 64 bits.
    int64_t cells = rows * cols;
    int64_t cell = 0;
    for (int64_t i = 0; i < n && m_ok; ++i)
    {
        KlyWidgetModel* child = container->getChild(m_context, static_cast<uint32_t>(i));
        // Once the cells are used up, the remaining visual children shrink to 0x0, hidden ones
        // included, and keep their position. This happens only when both counts were given and are
        // too small, as with 2 x 2 cells for 5 visible children.
        if (cell >= cells)
        {
            if (isVisualWidget(child))
                m_ok = setSize(child, 0, 0);
            continue;
        }
        // A child that does not take part is passed over: the next one
        // takes the cell.
        if (!takesPart(child))
            continue;
        // Cells fill row by row. With 3 columns, cell 4 is row 1, column 1; at a cell width of 100
        // and a gap of 10 its x is the left margin plus 110.
        int64_t r = cell / cols, c = cell % cols;
        ++cell;
        // A failed position write skips the size write and, through m_ok, ends the loop.
        m_ok = setPos(child, m.left + c * (cellW + hg), m.top + r * (cellH + vg)) && setSize(child, cellW, cellH);
    }
}

// Absolute

KlyLayoutPolicyAbsolute::KlyLayoutPolicyAbsolute()
    : KlyLayoutPolicyBase("KlyLayoutPolicyAbsolute"),
      m_refs{klyws::makeRef("LayoutPolicyAbsolute", "itemLeftOffset"),
             klyws::makeRef("LayoutPolicyAbsolute", "itemTopOffset"),
             klyws::makeRef("LayoutPolicyAbsolute", "itemRightOffset"),
             klyws::makeRef("LayoutPolicyAbsolute", "itemBottomOffset")}
{
    setOwnRefs(m_refs, 4);
}

bool KlyLayoutPolicyAbsolute::resolveOwn(KlyViewFactory* factory)
{
    return factory->resolveFeatureProperties(m_refs, 4);
}

void KlyLayoutPolicyAbsolute::layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t W, int32_t H)
{
    LP_DEBUG(s.appendUTF8("[Absolute] "); klyws::appendWidget(s, m_context, container));
    Margins m = readMargins(container);
    int64_t w = W, h = H;
    if (m.all)
    {
        w = W - m.left - m.right;
        h = H - m.top - m.bottom;
    }
    uint32_t count = container->getChildCount(m_context);
    // The four offset lists are indexed by child, so the shortest one limits how many children are
    // placed: 5 children with lists of 5, 5, 3 and 5 entries place the first 3. A list whose
    // length cannot be read ends the layout before a child has moved.
    for (PropertyRef const& r : m_refs)
    {
        uint32_t length = 0;
        if (!r.isResolved() || feature->getListLength(m_context, r.propertyIndex, length) != KlyPropertyStatus::OK)
            return;
        if (length < count)
            count = length;
    }
    for (uint32_t i = 0; i < count && m_ok; ++i)
    {
        // The index i counts hidden children too, so hiding one does not shift the offsets of
        // those after it.
        KlyWidgetModel* child = container->getChild(m_context, i);
        if (!takesPart(child))
            continue;
        int32_t off[4] = {0, 0, 0, 0}; // left, top, right, bottom
        // A failed read ends the pass; children handled earlier keep their new geometry.
        for (unsigned k = 0; k < 4; ++k)
            if (feature->readListValue(m_context, m_refs[k].propertyIndex, i, KLY_TYPE_INT32, &off[k], 4) !=
                KlyPropertyStatus::OK)
                return;
        LP_DEBUG(s.appendUTF8("[Absolute] "); klyws::appendFeature(s, m_context, feature); s.appendUTF8(" at index:");
                 s.append(i); s.appendUTF8(" t:"); s.append(off[1]); s.appendUTF8(" l:"); s.append(off[0]);
                 s.appendUTF8(" r:"); s.append(off[2]); s.appendUTF8(" b:"); s.append(off[3]));
        // x already contains the left margin while w excludes it, so the margin is added back to
        // the width. With W 200, margins of 10 and offsets 5 left and 15 right, w is 180, x is 15
        // and the width is 180 - 15 - 15 + 10 = 160. The right edge is then at 175, which is 15
        // short of the margin at 190. Heights work the same way.
        int64_t x = m.left + off[0], y = m.top + off[1];
        m_ok = setPos(child, x, y) && setSize(child, max0(w - x - off[2]) + m.left, max0(h - y - off[3]) + m.top);
    }
}

// Flow

KlyLayoutPolicyFlow::KlyLayoutPolicyFlow()
    : KlyLayoutPolicyBase("KlyLayoutPolicyFlow"),
      m_refs{klyws::makeRef("LayoutPolicyFlow", "horizontalGap"), klyws::makeRef("LayoutPolicyFlow", "horizontalChildAlign"),
             klyws::makeRef("LayoutPolicyFlow", "verticalGap"), klyws::makeRef("LayoutPolicyFlow", "verticalChildAlign"),
             klyws::makeRef("LayoutPolicyFlow", "layoutDirection")}
{
    setOwnRefs(m_refs, 5);
}

bool KlyLayoutPolicyFlow::resolveOwn(KlyViewFactory* factory)
{
    return resolveWithViewPort(factory, m_refs, 5);
}

void KlyLayoutPolicyFlow::layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t W, int32_t H)
{
    LP_DEBUG(s.appendUTF8("[KlyLayoutPolicyFlow::layout] "); klyws::appendWidget(s, m_context, container));
    // The first property that cannot be read ends the loop, and those after it keep these
    // defaults: no gaps, leading and top alignment, rows.
    int32_t v[5] = {0, 0, 0, 1, 0}; // hg, ha, vg, va, dir
    for (unsigned k = 0; k < 5; ++k)
        if (!readI(feature, m_refs[k], v[k]))
            break;
    if (container->getChildCount(m_context) == 0)
        return;
    // Only direction 1 gives columns; other values lay out rows.
    flow(container, W, H, v[4] == 1, v[0], v[1], v[2], v[3]);
}

// One routine for both directions: "main" runs along a line (x for rows,
// y for columns), "cross" from line to line.
void KlyLayoutPolicyFlow::flow(KlyWidgetModel* container, int64_t W, int64_t H, bool vertical, int32_t hg, int32_t ha,
                               int32_t vg, int32_t va)
{
    uint32_t n = container->getChildCount(m_context);
    Margins m = readMargins(container);
    // Without a complete set of margins the full size is used and lines start at 0.
    int64_t mainSize = vertical ? H : W;
    int64_t mainLead = 0, cross = 0;
    if (m.all)
    {
        mainSize = vertical ? H - m.top - m.bottom : W - m.left - m.right;
        mainLead = vertical ? m.top : m.left;
        cross = vertical ? m.left : m.top;
    }
    int64_t mainGap = vertical ? vg : hg;
    int64_t crossGap = vertical ? hg : vg;
    // Alignment along the line: rows use ha (1 center, 2 trailing),
    // columns va (0 center, 2 bottom). Across: rows va (1 top, 0 center,
    // 2 bottom), columns ha (0 leading, 1 center, 2 trailing).
    int32_t along = vertical ? (va == 0 ? 1 : (va == 2 ? 2 : 0)) : (ha == 1 ? 1 : (ha == 2 ? 2 : 0));
    int32_t acrossMode = vertical ? (ha == 0 ? 0 : (ha == 1 ? 1 : (ha == 2 ? 2 : -1)))
                                  : (va == 1 ? 0 : (va == 0 ? 1 : (va == 2 ? 2 : -1)));
    PropertyRef const& mainRef = vertical ? m_height : m_width;
    PropertyRef const& crossRef = vertical ? m_width : m_height;
    uint32_t i = 0;
    while (i < n)
    {
        int64_t lineMain = 0, lineCross = 0;
        uint32_t j = i;
        // First pass over a line: take children until the next one would overflow. With room for
        // 100, a gap of 10 and three children of 40, the sums are 40, 90 and 140, so the third
        // starts a new line. The first child is accepted even if it is too large, which guarantees
        // that j moves past i and the outer loop ends.
        for (; j < n; ++j)
        {
            int64_t g = lineMain + (j != i ? mainGap : 0);
            KlyWidgetModel* child = container->getChild(m_context, j);
            int32_t size = 0, other = 0;
            bool part = takesPart(child);
            // Takes back the gap added for a child that does not take part. At the start of a line
            // no gap was added, so the sum drops to -gap, and the next child's gap brings it back
            // to 0.
            if (!part)
                g -= mainGap;
            else if (m_ok)
            {
                readI(child, mainRef, size);
                readI(child, crossRef, other);
                g += size;
                if (size < 1)
                    g -= mainGap;
            }
            // Once a write failed the rest is measured 0 wide, gap kept.
            if (g > mainSize && j != i)
                break;
            if (part && other > lineCross)
                lineCross = other;
            lineMain = g;
        }
        // Space left on the line goes before the first child: for a line of 90 in 100, centering
        // gives 5 and trailing gives 10. A line longer than the room starts at 0.
        int64_t offset = along == 1 ? max0((mainSize - lineMain) / 2) : (along == 2 ? max0(mainSize - lineMain) : 0);
        int64_t pos = offset + mainLead;
        // The second pass places the children, which had to wait until the line's total length and
        // its largest cross size were known.
        for (uint32_t k = i; k < j && m_ok; ++k)
        {
            KlyWidgetModel* child = container->getChild(m_context, k);
            if (!takesPart(child))
                continue;
            int32_t size = 0, other = 0;
            if (!readI(child, mainRef, size) || !readI(child, crossRef, other))
                continue;
            if (acrossMode < 0)
                continue;
            // Each child is aligned within its own line and not within the container: a height of
            // 20 in a line of 50 is centered 15 below the line's start.
            int64_t at = cross + (acrossMode == 1 ? max0((lineCross - other) / 2)
                                                  : (acrossMode == 2 ? max0(lineCross - other) : 0));
            m_ok = vertical ? setPos(child, at, pos) : setPos(child, pos, at);
            pos += size + mainGap;
        }
        cross += lineCross + crossGap;
        i = j;
    }
    // The loop adds a gap after the last line too, which is removed here. With a top margin of 5,
    // rows of 20 and 30 and a gap of 10, cross ends at 75 and end is 65.
    int64_t end = cross - crossGap;
    if (hasViewPort(container) || !m_ok)
        return;
    // The container grows across the lines and is not shrunk when they need less. It is m_active
    // at this point, so the write does not start its layout again.
    if (vertical && W < end)
        setWidth(container, end);
    else if (!vertical && H < end)
        setHeight(container, end);
}

// Box

KlyLayoutPolicyBox::KlyLayoutPolicyBox()
    : KlyLayoutPolicyBase("KlyLayoutPolicyBox"),
      m_refs{klyws::makeRef("LayoutPolicyBox", "gap"), klyws::makeRef("LayoutPolicyBox", "layoutDirection")}
{
    setOwnRefs(m_refs, 2);
}

bool KlyLayoutPolicyBox::resolveOwn(KlyViewFactory* factory)
{
    return resolveWithViewPort(factory, m_refs, 2);
}

void KlyLayoutPolicyBox::layout(KlyWidgetModel* container, KlyWidgetFeatureModel* feature, int32_t W, int32_t H)
{
    (void)W;
    (void)H;
    LP_DEBUG(s.appendUTF8("[BoxLayout] layout "); klyws::appendWidget(s, m_context, container));
    int32_t gap = 0, dir = 0;
    // After a failed read the loop still runs, but m_ok keeps the children from being moved and
    // the container from being resized.
    m_ok = readI(feature, m_refs[0], gap) && readI(feature, m_refs[1], dir);
    uint32_t n = container->getChildCount(m_context);
    if (n == 0)
        return;
    Margins m = readMargins(container);
    LP_DEBUG(s.appendUTF8("[BoxLayout] margin t:"); appendInt(s, m.top); s.appendUTF8(", l:"); appendInt(s, m.left);
             s.appendUTF8(", r:"); appendInt(s, m.right); s.appendUTF8(", b:"); appendInt(s, m.bottom));
    int64_t x = m.left, y = m.top, extent = 0;
    for (uint32_t i = 0; i < n; ++i)
    {
        KlyWidgetModel* child = container->getChild(m_context, i);
        if (!takesPart(child))
            continue;
        int32_t w = 0, h = 0;
        // An unreadable child size ends the pass. Children before it stay moved, and the container
        // keeps its size because the bounding box is incomplete.
        if (!readI(child, m_width, w) || !readI(child, m_height, h))
            return;
        if (m_ok)
            m_ok = setPos(child, x, y);
        LP_DEBUG(s.appendUTF8("[BoxLayout] on child "); s.append(i); s.appendUTF8(" "); klyws::appendWidget(s, m_context, child);
                 s.appendUTF8(" x:"); appendInt(s, x); s.appendUTF8(" y:"); appendInt(s, y); s.appendUTF8(" w:");
                 s.append(w); s.appendUTF8(" h:"); s.append(h));
        // One coordinate advances by size plus gap while the other stays at its margin; extent
        // collects the largest size across the line.
        if (dir == 0)
        {
            x += gap + static_cast<int64_t>(w);
            extent = h > extent ? h : extent;
        }
        else if (dir == 1)
        {
            y += gap + static_cast<int64_t>(h);
            extent = w > extent ? w : extent;
        }
    }
    if (hasViewPort(container) || !m_ok)
        return;
    int64_t width = 0, height = 0;
    if (dir == 0)
    {
        // x stands one gap past the last child and already includes the left margin. With margins
        // of 5, a gap of 10 and children of 50x20 and 30x40, x runs 5, 65, 105, so the width is
        // 105 - 10 + 5 = 100 and the height 40 + 5 + 5 = 50.
        width = x - gap + m.right;
        height = extent + m.top + m.bottom;
    }
    else if (dir == 1)
    {
        width = extent + m.left + m.right;
        height = y - gap + m.bottom;
    }
    LP_DEBUG(s.appendUTF8("[BoxLayout] update of bounding box "); klyws::appendWidget(s, m_context, container);
             s.appendUTF8(" w:"); appendInt(s, width); s.appendUTF8(" h:"); appendInt(s, height));
    // Unlike Flow, this writes both dimensions and can also shrink the container, since the size
    // passed to layout plays no part in the result.
    setSize(container, width, height);
}
