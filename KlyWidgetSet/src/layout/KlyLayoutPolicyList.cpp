/*
 * Shows a long list through a few recycled children: scroll properties become a first list index
 * plus a pixel offset, and the children are moved, shown and renumbered to match. A layout pass
 * enters at layout and runs fullUpdate, while property changes enter at featureChanged. Scrolling
 * from either side updates the list's State and the model first, then runs placeItems, then
 * adjustFocus, because focus is clamped with the visibility placeItems has just worked out. Flags
 * in State tell placeItems which child properties to rewrite. State also mirrors the scroll
 * properties, so the policy can tell its own writes from the model's.
 */
#include "layout/KlyLayoutPolicyList.h"

#include <math.h>
#include <new>

#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"

using kly::tracing::TraceLevelDebug;

namespace {

// Roles are handed to m_watches.watch with each property and come back in featureChanged, where
// they choose how much work a change causes.
uint16_t const RoleScroll = 2;
uint16_t const RoleFull = 3;
uint16_t const RoleLength = 4;
uint16_t const RoleRebase = 5;
uint16_t const RoleScrollValue = 6;

// Bits of State::flags. They collect until placeItems runs, which writes only the marked child
// properties and then clears them.
unsigned const FlagIndices = 1;
unsigned const FlagCross = 2;
unsigned const FlagMain = 4;
unsigned const FlagVisibility = 8;

// Division rounded towards minus infinity. C++ truncates towards zero, so -3 / 10 gives 0; here it
// gives -1, which lets a scroll backwards enter the previous row with a positive remainder.
int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Remainder in the range 0 to |b| - 1, for example -1 and 10 give 9. b must not be 0.
int64_t positiveMod(int64_t a, int64_t b)
{
    int64_t r = a % b;
    return r < 0 ? r + (b < 0 ? -b : b) : r;
}

// A float clamped into the int32 range before conversion.
int64_t toInt(float v)
{
    return klyws::saturate(static_cast<double>(v));
}

} // namespace

// The references in m_refs must stand in the order of the Ref enum, since the enum values index
// this array.
KlyLayoutPolicyList::KlyLayoutPolicyList()
    : KlyLayoutPolicyBase("KlyLayoutPolicyList"),
      m_refs{klyws::makeRef("LayoutPolicyList", "layoutDirection"), klyws::makeRef("LayoutPolicyList", "scrollOffset"),
             klyws::makeRef("LayoutPolicyList", "scrollOffsetRebase"), klyws::makeRef("LayoutPolicyList", "firstListIndex"),
             klyws::makeRef("LayoutPolicyList", "scrollIndex"), klyws::makeRef("LayoutPolicyList", "scrollValue"),
             klyws::makeRef("LayoutPolicyList", "scrollValueMax"), klyws::makeRef("LayoutPolicyList", "scrollValueMin"),
             klyws::makeRef("LayoutPolicyList", "bounceValue"), klyws::makeRef("LayoutPolicyList", "bounceValueMax"),
             klyws::makeRef("LayoutPolicyList", "segments"), klyws::makeRef("LayoutPolicyList", "listLength"),
             klyws::makeRef("LayoutPolicyList", "wrapAround")},
      m_listIndex(klyws::makeRef("LayoutPolicyListItem", "listIndex")),
      m_focusedIndex(klyws::makeRef("AutoFocus", "focusedIndex"))
{
    setOwnRefs(m_refs, RefCount);
}

KlyLayoutPolicyList::~KlyLayoutPolicyList()
{
    // The head moves on before the block is freed, because the next pointer lives inside that
    // block.
    while (State* s = m_states)
    {
        m_states = s->next;
        KlyMemoryManager::freeMem(s);
    }
}

bool KlyLayoutPolicyList::resolveOwn(KlyViewFactory* factory)
{
    // Only the list's own properties decide the result. The item index and the focus index are
    // optional: placeItems and adjustFocus skip them when the feature is absent.
    bool ok = factory->resolveFeatureProperties(m_refs, RefCount);
    factory->resolveFeatureProperties(&m_listIndex, 1);
    factory->resolveFeatureProperties(&m_focusedIndex, 1);
    return ok;
}

KlyLayoutPolicyList::State const* KlyLayoutPolicyList::stateOf(KlyWidgetModel* list) const
{
    for (State* s = m_states; s != nullptr; s = s->next)
        if (s->list == list)
            return s;
    return nullptr;
}

unsigned KlyLayoutPolicyList::stateCount() const
{
    unsigned n = 0;
    for (State* s = m_states; s != nullptr; s = s->next)
        ++n;
    return n;
}

// Finds or creates the record of a list. Callers must handle null, which means the allocation
// failed. Records are separate blocks, so a State reference stays valid when other lists are
// added.
KlyLayoutPolicyList::State* KlyLayoutPolicyList::state(KlyWidgetModel* list)
{
    // One scroll step can ask for the same list several times, so the last hit is tried before the
    // chain is walked.
    if (m_last != nullptr && m_last->list == list)
        return m_last;
    for (State* s = m_states; s != nullptr; s = s->next)
        if (s->list == list)
            return m_last = s;
    void* block = KlyMemoryManager::allocMem(sizeof(State));
    if (block == nullptr)
        return nullptr;
    // The parentheses zero every field; only those that need another start value are set below.
    State* s = new (block) State();
    s->list = list;
    s->direction = 1;
    s->segments = 1;
    // -1 means that no child is known to be visible yet.
    s->lastVisibleChild = -1;
    s->reportedExpected = -1;
    s->reportedCount = -1;
    s->next = m_states;
    m_states = s;
    return m_last = s;
}

void KlyLayoutPolicyList::dropState(KlyWidgetModel* list)
{
    // Walking by the address of the link lets the head and the inner records be unlinked in the
    // same way.
    State** link = &m_states;
    while (*link != nullptr)
    {
        State* s = *link;
        if (s->list == list)
        {
            *link = s->next;
            // Without this the shortcut in state would hand out the freed record.
            if (m_last == s)
                m_last = nullptr;
            KlyMemoryManager::freeMem(s);
            return;
        }
        link = &s->next;
    }
}

// Ties each input property to a role. FirstListIndex and BounceValue have no entry, so the
// policy's writes to them do not come back through this table.
void KlyLayoutPolicyList::watchFeature(KlyWidgetModel* list, KlyWidgetFeatureModel* f)
{
    struct
    {
        Ref ref;
        uint16_t role;
    } const table[] = {{ScrollOffset, RoleScroll},     {ScrollIndex, RoleScroll},   {Direction, RoleFull},
                       {Segments, RoleFull},           {ScrollValueMin, RoleFull},  {ScrollValueMax, RoleFull},
                       {BounceValueMax, RoleFull},     {WrapAround, RoleFull},      {ListLength, RoleLength},
                       {Rebase, RoleRebase},           {ScrollValue, RoleScrollValue}};
    for (auto const& e : table)
        m_watches.watch(m_context, f, m_refs[e.ref].propertyIndex, list, e.role);
}

// Entry for property changes. The role picks the smallest sufficient update, from a plain scroll
// up to a full re-read of the settings.
void KlyLayoutPolicyList::featureChanged(KlyWidgetModel* list, uint16_t role)
{
    KlyWidgetFeatureModel* f = list->hasFeature(m_context, m_featureType);
    State* st = f != nullptr ? state(list) : nullptr;
    if (st == nullptr)
        return;
    // The previous value is put back at the end, so a change handled inside another one leaves the
    // outer list in place.
    KlyWidgetModel* outer = m_active;
    m_active = list;
    switch (role)
    {
    case RoleScroll:
        applyScroll(list, f, *st, false);
        break;
    case RoleFull:
        fullUpdate(list, f, *st);
        break;
    case RoleLength:
    {
        int32_t v = 0;
        if (readI(f, m_refs[ListLength], v))
        {
            st->listLength = v;
            // The offsets are unchanged here, so the scroll is forced: it clamps the position to
            // the new length, and the flag has all item indices written again.
            st->flags |= FlagIndices;
            applyScroll(list, f, *st, true);
        }
        break;
    }
    case RoleRebase:
        rebase(f, *st);
        break;
    case RoleScrollValue:
        scrollValueChanged(list, f, *st);
        break;
    default:
        break;
    }
    m_active = outer;
}

bool KlyLayoutPolicyList::writeInt(KlyPropertyContainer* c, PropertyRef const& r, int64_t v)
{
    return klyws::write(m_context, c, r, KLY_TYPE_INT32, klyws::saturate(v));
}

// The state is stored before the write: the notification it causes finds
// the values equal and stops.
void KlyLayoutPolicyList::store(KlyWidgetFeatureModel* f, Ref r, int64_t& field, int64_t value)
{
    // The field keeps the saturated value, the same one the property receives. With the raw value,
    // a later comparison would see a difference that no one made.
    field = klyws::saturate(value);
    writeInt(f, m_refs[r], field);
}

// Zero-based row of the last item: 12 items in 1 segment give 11, in 3 segments (12 - 1) / 3 = 3.
// The cast comes before the subtraction, so the smallest int32 length does not overflow.
int64_t KlyLayoutPolicyList::lastRow(State const& st)
{
    return st.segments <= 0 ? 0 : (static_cast<int64_t>(st.listLength) - 1) / st.segments;
}

// The row that is first when the list is scrolled to its end. With last row 11 and 4 rows in view
// it is 11 - 4 + 1 = 8; a list with fewer rows than the view gives 0.
int64_t KlyLayoutPolicyList::lastFirstRow(State const& st)
{
    int64_t v = lastRow(st) - st.rows + 1;
    return v < 0 ? 0 : v;
}

// The two size arguments go unused, since fullUpdate reads the list's size along the scroll
// direction itself.
void KlyLayoutPolicyList::layout(KlyWidgetModel* list, KlyWidgetFeatureModel* f, int32_t width, int32_t height)
{
    (void)width;
    (void)height;
    KLYWS_TRACE(KLY_WidgetSet_LayoutManager, TraceLevelDebug, s.appendUTF8("[KlyLayoutPolicyList::layout] ");
                klyws::appendWidget(s, m_context, list));
    State* st = state(list);
    if (st == nullptr)
        return;
    // Looked up on each layout pass and kept for adjustFocus, which also runs on later scroll
    // changes.
    st->autoFocus = klyws::featureOf(m_context, list, m_focusedIndex);
    int32_t v = 0;
    // Taken over before the update, so that updateScrollValue compares its result with what the
    // model really holds.
    if (readI(f, m_refs[ScrollValue], v))
        st->scrollValue = v;
    fullUpdate(list, f, *st);
}

// Reads all settings again, measures the view in rows, and places every child anew. Items are
// taken to be of equal size, that of the first child.
void KlyLayoutPolicyList::fullUpdate(KlyWidgetModel* list, KlyWidgetFeatureModel* f, State& st)
{
    // Set before the reads, so that after an early return the marks remain and the next placeItems
    // still rewrites everything.
    st.flags = FlagIndices | FlagCross | FlagMain | FlagVisibility;
    st.rows = st.overhang = st.viewport = 0;
    int32_t wrap = 0;
    bool wrapRead = false;
    if (!readI(f, m_refs[Direction], st.direction) || !readI(f, m_refs[ListLength], st.listLength) ||
        !readI(f, m_refs[Segments], st.segments) ||
        !(wrapRead = klyws::readBool(m_context, f, m_refs[WrapAround], st.wrapAround)) ||
        !readI(f, m_refs[ScrollValueMin], st.scrollValueMin) || !readI(f, m_refs[ScrollValueMax], st.scrollValueMax) ||
        !readI(f, m_refs[BounceValueMax], st.bounceValueMax))
        return;
    (void)wrap;
    (void)wrapRead;
    uint32_t n = list->getChildCount(m_context);
    if (n == 0)
        return;
    KlyWidgetModel* first = list->getChild(m_context, 0);
    int32_t w = 0, h = 0, lw = 0, lh = 0;
    if (!readI(first, m_width, w) || !readI(first, m_height, h))
        return;
    st.itemWidth = w;
    st.itemHeight = h;
    // Direction 1 scrolls vertically, any other value horizontally.
    st.itemExtent = st.direction == 1 ? h : w;
    if (st.direction == 1 ? readI(list, m_height, lh) : readI(list, m_width, lw))
        st.viewport = st.direction == 1 ? lh : lw;
    if (st.itemExtent > 0)
    {
        // Counts a partly covered row as a full one and keeps its hidden part as overhang. A
        // viewport of 35 with items of 10 gives 3 rows and remainder 5, so rows becomes 4 and
        // overhang 5.
        st.rows = st.viewport / st.itemExtent;
        int64_t r = st.viewport % st.itemExtent;
        if (r > 0)
        {
            st.rows += 1;
            st.overhang = st.itemExtent - r;
        }
    }
    applyScroll(list, f, st, true);
    // One row more than fits is needed, because a partly scrolled first row uncovers another at
    // the end: 4 rows and 2 segments ask for 10 children.
    int64_t expected = static_cast<int64_t>(st.segments) * (st.rows + 1);
    // Reported once per list until either count changes.
    if (n != expected && (expected != st.reportedExpected || n != st.reportedCount))
    {
        st.reportedExpected = expected;
        st.reportedCount = n;
        KlyReportMsg report(KlyReportMsgData::MsgTypeWarning);
        report.sender.appendUTF8("KlyLayoutPolicyList");
        report.text.appendUTF8("Property 'numItems' should be '");
        report.text.append(static_cast<long long>(expected));
        report.text.appendUTF8("' instead of '");
        report.text.append(n);
        report.text.appendUTF8("'.");
    }
    else if (n == expected)
        st.reportedExpected = st.reportedCount = -1;
}

// Compares the model's scroll position with State and does nothing if they agree. Callers pass
// force when something other than the position has changed.
void KlyLayoutPolicyList::applyScroll(KlyWidgetModel* list, KlyWidgetFeatureModel* f, State& st, bool force)
{
    int32_t o = 0, k = 0;
    if (!readI(f, m_refs[ScrollOffset], o) || !readI(f, m_refs[ScrollIndex], k))
        return;
    if (o == st.scrollOffset && k == st.scrollIndex && !force)
        return;
    // Taken before scroll overwrites it, since adjustFocus needs the distance moved.
    int64_t old = st.firstListIndex;
    scroll(f, st, k, o);
    placeItems(list, st);
    adjustFocus(st, old);
}

// Applies the difference between the new and the stored scroll position to the current one.
// Working with differences lets rebase change the numbers without moving the list.
void KlyLayoutPolicyList::scroll(KlyWidgetFeatureModel* f, State& st, int64_t k, int64_t o)
{
    int64_t first = st.firstListIndex + k - st.scrollIndex;
    // While the list is held at an edge, scrollOffset may include the bounce but subOffset does
    // not, so it is taken out here. With subOffset 0, bounce 3 and the offset going from -3 to -1,
    // delta is 0 + 2 - 3 = -1, still one pixel before the start.
    int64_t delta = st.subOffset + o - st.scrollOffset - (st.bounceValueMax > 0 ? st.bounceValue : 0);
    st.scrollOffset = o;
    st.scrollIndex = k;
    int64_t rowsMoved = 0;
    if (st.itemExtent > 0)
    {
        // Whole rows go into the index and the rest, 0 to itemExtent - 1, stays as pixels. For
        // items of 10, a delta of -3 becomes one row back and 7 pixels.
        rowsMoved = floorDiv(delta, st.itemExtent);
        delta -= rowsMoved * st.itemExtent;
    }
    int64_t step = rowsMoved * st.segments;
    int64_t overflow = 0;
    // The part of the index beyond int32 is kept, so that clampEnd can still count how far past
    // the end the scroll went.
    if (step > 0 && first + step > INT32_MAX)
    {
        overflow = first + step - INT32_MAX;
        first = INT32_MAX;
    }
    else
        first = klyws::saturate(first + step);
    int64_t row = st.segments <= 0 ? 0 : first / st.segments;
    if (delta != st.subOffset)
    {
        st.subOffset = delta;
        st.flags |= FlagMain;
    }
    bool under = first < 0;
    int64_t lfr = lastFirstRow(st);
    // Past the end means a later first row than allowed, or the right row with more pixels
    // scrolled off than the overhang.
    bool over = lfr < row || (lfr == row && st.overhang < st.subOffset) || overflow > 0;
    int64_t bounce = 0;
    // A wrapping list has no edges, so bounce stays 0. The length test also keeps the modulo away
    // from zero: with 10 items, index -1 becomes 9 and index 12 becomes 2.
    if (st.wrapAround)
    {
        if (st.listLength >= 1 && under)
            first = positiveMod(first, st.listLength);
        else if (st.listLength >= 1 && over)
            first = first % st.listLength;
    }
    else if (under)
        clampStart(f, st, row, first, bounce);
    else if (over)
        clampEnd(f, st, row, overflow, first, bounce);
    if (first != st.firstListIndex)
    {
        st.flags |= FlagIndices;
        store(f, FirstListIndex, st.firstListIndex, first);
    }
    // Must follow the clamping and the store of firstListIndex, because it computes from the final
    // index and subOffset.
    updateScrollValue(f, st);
    if (bounce != st.bounceValue)
        store(f, BounceValue, st.bounceValue, bounce);
}

// Pulls the list back to item 0. Any excess beyond bounceValueMax is also taken out of
// scrollOffset, so scrolling back responds at once.
void KlyLayoutPolicyList::clampStart(KlyWidgetFeatureModel* f, State& st, int64_t row, int64_t& first, int64_t& bounce)
{
    // Pixels before the start: row -1 with subOffset 7 and items of 10 gives 10 - 7 = 3. With a
    // bounce limit of 2, scrollOffset is raised by 1 and the bounce is 2.
    int64_t c = -row * st.itemExtent - st.subOffset;
    if (st.bounceValueMax <= 0)
    {
        store(f, ScrollOffset, st.scrollOffset, st.scrollOffset + c);
        bounce = st.bounceValue + c;
    }
    else if (st.bounceValueMax < c)
    {
        store(f, ScrollOffset, st.scrollOffset, st.scrollOffset + c - st.bounceValueMax);
        bounce = st.bounceValueMax;
    }
    else
        bounce = c;
    first = 0;
    if (st.subOffset != 0)
    {
        st.subOffset = 0;
        st.flags |= FlagMain;
    }
}

// Counterpart of clampStart for the end of the list, where the bounce is negative.
void KlyLayoutPolicyList::clampEnd(KlyWidgetFeatureModel* f, State& st, int64_t row, int64_t overflow, int64_t& first,
                                   int64_t& bounce)
{
    int64_t lfr = lastFirstRow(st);
    // With overhang 5, the last allowed row and subOffset 8 this gives 5 - 8 = -3, three pixels
    // too far. Rows lost to the index limit are counted in.
    int64_t h = st.overhang + (lfr - row - (st.segments <= 0 ? 0 : overflow / st.segments)) * st.itemExtent - st.subOffset;
    if (st.bounceValueMax > 0)
    {
        if (h < -static_cast<int64_t>(st.bounceValueMax))
        {
            store(f, ScrollOffset, st.scrollOffset, st.scrollOffset + h + st.bounceValueMax);
            h = -static_cast<int64_t>(st.bounceValueMax);
        }
    }
    else
    {
        store(f, ScrollOffset, st.scrollOffset, st.scrollOffset + h);
        h = st.bounceValue + h;
    }
    // The resting position at the end: last allowed row first, shifted by the overhang, so the
    // last row ends exactly at the viewport's edge.
    first = static_cast<int64_t>(st.segments) * lfr;
    if (st.subOffset != st.overhang)
    {
        st.subOffset = st.overhang;
        st.flags |= FlagMain;
    }
    bounce = klyws::saturate(h);
}

// Maps the position to the scrollValue range. It leaves the value alone when the range is empty,
// items have no extent, or there are fewer rows than fill the view.
void KlyLayoutPolicyList::updateScrollValue(KlyWidgetFeatureModel* f, State& st)
{
    if (st.scrollValueMin == st.scrollValueMax || st.itemExtent == 0 || steps(st) < 0)
        return;
    float extent = static_cast<float>(st.itemExtent);
    int64_t firstRow = st.segments <= 0 ? 0 : st.firstListIndex / st.segments;
    float range = static_cast<float>(static_cast<int64_t>(st.scrollValueMax) - st.scrollValueMin);
    // Position in rows over the largest position. With 12 items of 10 in a viewport of 35, that
    // maximum is 7 + 1 + 0.5 = 8.5; row 4 with subOffset 2 is 4.2 / 8.5, so a range of 0 to 100
    // gives 49.
    float share = (static_cast<float>(st.subOffset) / extent + static_cast<float>(firstRow)) /
                  (static_cast<float>(st.overhang) / extent + static_cast<float>(steps(st)) + 1.0f);
    int64_t v = toInt(roundf(share * range)) + st.scrollValueMin;
    // The minimum may be larger than the maximum for a reversed scale, so the side to clamp
    // depends on their order.
    if (st.scrollValueMax >= st.scrollValueMin)
    {
        if (v > st.scrollValueMax)
            v = st.scrollValueMax;
    }
    else if (v < st.scrollValueMax)
        v = st.scrollValueMax;
    if (v != st.scrollValue)
        store(f, ScrollValue, st.scrollValue, v);
}

void KlyLayoutPolicyList::scrollValueChanged(KlyWidgetModel* list, KlyWidgetFeatureModel* f, State& st)
{
    if (st.scrollValueMin == st.scrollValueMax)
        return;
    int32_t v = 0;
    if (!readI(f, m_refs[ScrollValue], v) || v == st.scrollValue)
        return;
    int64_t old = st.firstListIndex;
    setScrollValue(f, st, v);
    placeItems(list, st);
    adjustFocus(st, old);
}

// Inverse of updateScrollValue: derives index and pixels from a scroll value, then brings the
// other scroll properties into line.
void KlyLayoutPolicyList::setScrollValue(KlyWidgetFeatureModel* f, State& st, int64_t v)
{
    int64_t lo = st.scrollValueMin < st.scrollValueMax ? st.scrollValueMin : st.scrollValueMax;
    int64_t hi = st.scrollValueMin < st.scrollValueMax ? st.scrollValueMax : st.scrollValueMin;
    int64_t fv = v < lo ? lo : (v > hi ? hi : v);
    if (st.segments != 0 && st.itemExtent != 0 && steps(st) >= 0)
    {
        int64_t first = 0, sub = 0;
        // The end is set exactly instead of through float arithmetic. An empty range also lands
        // here, so the division below has a non-zero divisor.
        if (fv == st.scrollValueMax)
        {
            first = static_cast<int64_t>(st.segments) * (steps(st) + 1);
            sub = st.overhang;
        }
        else
        {
            float extent = static_cast<float>(st.itemExtent);
            // With a maximum of 8.5 rows, value 50 of 0 to 100 gives about 4.25: row 4, plus about
            // a quarter of an item in pixels.
            float p = (static_cast<float>(st.overhang) / extent + static_cast<float>(steps(st)) + 1.0f) /
                      static_cast<float>(static_cast<int64_t>(st.scrollValueMax) - st.scrollValueMin) *
                      static_cast<float>(fv - st.scrollValueMin);
            first = klyws::saturate(static_cast<int64_t>(st.segments) * toInt(p));
            sub = toInt((p - floorf(p)) * extent);
        }
        if (sub != st.subOffset)
        {
            st.subOffset = sub;
            st.flags |= FlagMain;
        }
        // scrollIndex is kept where possible and the distance goes into scrollOffset: index 0,
        // target row 4, items of 10 and sub 2 give offset 42. Beyond the limit the product could
        // leave the int32 range, so the target becomes the new scrollIndex.
        int64_t rowsBetween = (first - st.scrollIndex) / st.segments;
        int64_t limit = 2130706432 / st.itemExtent;
        int64_t index = st.scrollIndex, offset = 0;
        if ((rowsBetween < 0 ? -rowsBetween : rowsBetween) > limit)
        {
            index = first;
            offset = sub;
        }
        else
            offset = sub + rowsBetween * st.itemExtent;
        if (index != st.scrollIndex)
            store(f, ScrollIndex, st.scrollIndex, index);
        if (klyws::saturate(offset) != st.scrollOffset)
            store(f, ScrollOffset, st.scrollOffset, offset);
        if (first != st.firstListIndex)
        {
            st.flags |= FlagIndices;
            store(f, FirstListIndex, st.firstListIndex, first);
        }
        // The second test matters when State is already at the limit: at 100 of 100, a model value
        // of 130 clamps to 100 and must still be written back.
        if (fv != st.scrollValue || fv != v)
            store(f, ScrollValue, st.scrollValue, fv);
        if (st.bounceValue != 0)
            store(f, BounceValue, st.bounceValue, 0);
        st.flags |= FlagMain;
        return;
    }
    if (fv != st.scrollValue || fv != v)
        store(f, ScrollValue, st.scrollValue, fv);
}

// Renames the current position without moving any item: index 0 with offset 42 and items of 10,
// showing item 4 first, becomes index 4 with offset 2. This keeps scrollOffset from growing
// without end.
void KlyLayoutPolicyList::rebase(KlyWidgetFeatureModel* f, State& st)
{
    if (st.itemExtent <= 0)
        return;
    klyws::write(m_context, f, m_refs[Rebase], KLY_TYPE_BOOL, false);
    if (st.scrollIndex != st.firstListIndex)
        store(f, ScrollIndex, st.scrollIndex, st.firstListIndex);
    int64_t offset = positiveMod(st.scrollOffset, st.itemExtent);
    if (offset != st.scrollOffset)
        store(f, ScrollOffset, st.scrollOffset, offset);
}

// Lays the children out row by row from subOffset pixels before the view. With 2 segments, items
// of 50 x 10 and subOffset 2, vertical children start at (0,-2), (50,-2), (0,8), (50,8).
void KlyLayoutPolicyList::placeItems(KlyWidgetModel* list, State& st)
{
    bool vertical = st.direction == 1;
    PropertyRef const& crossRef = vertical ? m_x : m_y;
    PropertyRef const& mainRef = vertical ? m_y : m_x;
    int64_t crossSize = vertical ? st.itemWidth : st.itemHeight;
    int64_t mainSize = vertical ? st.itemHeight : st.itemWidth;
    int64_t index = st.firstListIndex;
    int64_t m = -st.subOffset, c = 0;
    int64_t segment = 0;
    uint32_t n = list->getChildCount(m_context);
    for (uint32_t i = 0; i < n; ++i)
    {
        KlyWidgetModel* child = list->getChild(m_context, i);
        if (child == nullptr)
            break;
        int64_t item = st.listLength < 1 ? 0 : (st.wrapAround ? (index < 0 ? 0 : index % st.listLength) : index);
        if (st.flags & FlagCross)
            writeInt(child, crossRef, c);
        if (st.flags & FlagMain)
            writeInt(child, mainRef, m);
        // A child counts as visible if it starts before the end of the viewport. Only children
        // that cross lastVisibleChild are written, unless the visibility flag asks for all.
        if (m < st.viewport && st.segments > 0)
        {
            if (static_cast<int64_t>(i) > st.lastVisibleChild || (st.flags & FlagVisibility))
            {
                klyws::write(m_context, child, m_visible, KLY_TYPE_BOOL, true);
                st.lastVisibleChild = i;
            }
        }
        else
        {
            if (static_cast<int64_t>(i) <= st.lastVisibleChild || (st.flags & FlagVisibility))
                klyws::write(m_context, child, m_visible, KLY_TYPE_BOOL, false);
            if (static_cast<int64_t>(i) <= st.lastVisibleChild)
            {
                st.lastVisibleChild = static_cast<int64_t>(i) - 1;
                // lastVisibleChild has just dropped below this child, so without the flag the
                // children after it would no longer be recognised as shown and would not be
                // hidden.
                st.flags |= FlagVisibility;
            }
        }
        if (st.flags & FlagIndices)
            if (KlyWidgetFeatureModel* itemFeature = klyws::featureOf(m_context, child, m_listIndex))
                writeInt(itemFeature, m_listIndex, item);
        ++index;
        if (++segment < st.segments)
            c += crossSize;
        else
        {
            segment = 0;
            c = 0;
            m += mainSize;
        }
    }
    st.flags = 0;
}

// Keeps the focus on the same list item although the children now stand for other ones. If the
// first index goes from 4 to 6, child 3 becomes child 1.
void KlyLayoutPolicyList::adjustFocus(State& st, int64_t old)
{
    int32_t focused = 0;
    if (st.autoFocus == nullptr || !readI(st.autoFocus, m_focusedIndex, focused))
        return;
    int64_t v = static_cast<int64_t>(focused) + old - st.firstListIndex;
    if (v < 0)
        v = 0;
    // An item scrolled out of view passes the focus to the nearest visible child; with no visible
    // child the index becomes -1.
    if (v > st.lastVisibleChild)
        v = st.lastVisibleChild;
    if (v != focused)
        writeInt(st.autoFocus, m_focusedIndex, v);
}
