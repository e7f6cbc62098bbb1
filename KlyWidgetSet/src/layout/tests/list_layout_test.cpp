/*
 * Builds a small widget tree, runs the list layout policy on it and checks what comes back: child
 * positions, list indices, visibility and the scroll properties. A test constructs a List, presets
 * inputs with setInt or setBool, calls start() for the first layout and then drives the policy
 * through change(). Results are mostly read right after a change() without another evaluate(), so
 * the tests also prove that a changed property lays the list out again. The recurring geometry is
 * a viewport of 200 with items of 60; a length of 20 then leaves 20 * 60 - 200 = 1000 pixels to
 * scroll.
 */
#include <gtest/gtest.h>

#include <limits.h>

#include <algorithm>
#include <string>

#include "KlyTraceRecorder.h"
#include "KlyWidgetHarness.h"
#include "layout/KlyLayoutPolicyList.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::ReportRecorder;
using klytest::WidgetHarness;

namespace {

// A vertical list 100 x `height` with `count` children of 100 x `item`,
// each with a list index.
struct List
{
    // Declared before policy on purpose or not, the order matters: members are destroyed in
    // reverse, so the policy goes before the harness whose scene, factory and context start()
    // handed to it.
    WidgetHarness h;
    HarnessWidget* list;
    HarnessFeature* feature;
    // Stays null unless the list is built with autoFocus, so only such a test may use it.
    HarnessFeature* focus = nullptr;
    std::vector<HarnessWidget*> children;
    KlyLayoutPolicyList policy;

    // Builds the tree without running the policy, which leaves room for a test to preset further
    // inputs before start().
    List(int32_t height, int32_t item, unsigned count, int32_t length, bool autoFocus = false)
    {
        list = h.make("KlyContainer");
        list->setInt("width", 100);
        list->setInt("height", height);
        if (autoFocus)
        {
            h.factory.feature(list, "StateFocused", h.record(), false);
            focus = h.factory.feature(list, "AutoFocus", h.record(), false);
        }
        feature = h.factory.feature(list, "LayoutPolicyList", h.record(), false);
        feature->setInt("listLength", length);
        for (unsigned i = 0; i < count; ++i)
        {
            HarnessWidget* c = h.make("KlyRectangle", list);
            c->setInt("width", 100);
            c->setInt("height", item);
            // indices() reads this feature back as features[0], so a feature attached to the child
            // ahead of it would break that lookup.
            h.factory.feature(c, "LayoutPolicyListItem", h.record(), false);
            children.push_back(c);
        }
    }
    // Runs the first layout. The policy gets its scene, factory and context first, then the list
    // is registered, then evaluated; inputs preset before this call are part of that first layout.
    void start()
    {
        policy.init(&h.scene, &h.factory, &h.core.context);
        policy.initialize(list, feature, &h.core.context);
        policy.evaluate(list, feature, &h.core.context);
    }
    int32_t get(char const* name) { return feature->getInt(name); }
    // Values come in order of child creation, so entry i here, in indices() and in visible()
    // belongs to the same child.
    std::vector<int32_t> ys()
    {
        std::vector<int32_t> out;
        for (HarnessWidget* c : children)
            out.push_back(c->getInt("y"));
        return out;
    }
    std::vector<int32_t> indices()
    {
        std::vector<int32_t> out;
        for (HarnessWidget* c : children)
            out.push_back(static_cast<HarnessFeature*>(c->features[0])->getInt("listIndex"));
        return out;
    }
    std::vector<bool> visible()
    {
        std::vector<bool> out;
        for (HarnessWidget* c : children)
            out.push_back(c->getBool("visible"));
        return out;
    }
};

} // namespace

TEST(ListLayout, RowsOverhangAndTheItemCountReport)
{
    {
        // The recorder has to exist before start(), since the first layout is where a wrong child
        // count is reported.
        ReportRecorder reports;
        List l(200, 60, 5, 20);
        l.start();
        KlyLayoutPolicyList::State const* st = l.policy.stateOf(l.list);
        ASSERT_NE(nullptr, st);
        // 200 / 60 rounded up gives 4 rows. They take 240 pixels, which is 40 more than the
        // viewport and makes the overhang.
        EXPECT_EQ(4, st->rows);
        EXPECT_EQ(40, st->overhang);
        EXPECT_EQ(std::vector<int32_t>({0, 60, 120, 180, 240}), l.ys());
        EXPECT_EQ(std::vector<int32_t>({0, 1, 2, 3, 4}), l.indices());
        // Visibility depends on where a child starts: the fourth at 180 is cut by the edge at 200
        // but shown, the fifth at 240 is hidden.
        EXPECT_EQ(std::vector<bool>({true, true, true, true, false}), l.visible());
        // Five children are the 4 rows plus one spare, which covers the gap while the first row is
        // partly scrolled out, so there is nothing to report.
        EXPECT_TRUE(reports.reports().empty());
    }
    {
        ReportRecorder reports;
        List l(200, 60, 4, 20);
        l.start();
        // A second layout with the same shortage must not repeat the report, hence the count of
        // one below.
        l.policy.evaluate(l.list, l.feature, &l.h.core.context);
        auto r = reports.reports();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ("KlyLayoutPolicyList", r[0].sender);
        EXPECT_EQ("Property 'numItems' should be '5' instead of '4'.", r[0].text);
        // A changed count reports again.
        l.list->change("height", 300);
        // At height 300 the rows are 300 / 60 = 5, so the wanted count moves from 5 to 6 while the
        // list still has 4 children.
        EXPECT_EQ(2u, reports.reports().size());
    }
}

TEST(ListLayout, ScriptedScrolls)
{
    struct Case
    {
        char const* name;
        // Limits how far the content may be pulled beyond an end. With 30, an offset of -50 is
        // held at -30 and bounceValue is 30; with 0 the offset goes back to 0 while bounceValue
        // still tells the full 50.
        int32_t bounceMax;
        // With wrapping the first index is taken modulo the length and kept non-negative: for
        // length 10, -10 gives 0 and -1 gives 9.
        bool wrap;
        int32_t length;
        // Applied in order after start(), each through change(), so the policy reacts to them one
        // at a time.
        std::vector<std::pair<char const*, int32_t>> writes;
        // Only the listed properties are compared. An offset of 130 is 2 * 60 + 10, hence index 2.
        // The far end is 1000 = 16 * 60 + 40, hence index 16, even with a bounce of 30 on top;
        // bounceValue is positive over the start and negative past the end. A scrollIndex of 30
        // written past the end keeps its value although the layout stops at 16.
        std::vector<std::pair<char const*, int32_t>> expect;
    } const cases[] = {
        {"down 130: two rows and 10", 0, false, 20, {{"scrollOffset", 130}},
         {{"firstListIndex", 2}, {"bounceValue", 0}, {"scrollOffset", 130}}},
        {"over the start with bounce 30", 30, false, 20, {{"scrollOffset", -50}},
         {{"firstListIndex", 0}, {"bounceValue", 30}, {"scrollOffset", -30}}},
        {"over the start with bounce 0", 0, false, 20, {{"scrollOffset", -50}},
         {{"firstListIndex", 0}, {"bounceValue", 50}, {"scrollOffset", 0}}},
        {"wrap back by ten items", 0, true, 10, {{"scrollIndex", -10}}, {{"firstListIndex", 0}, {"bounceValue", 0}}},
        {"wrap back by one item", 0, true, 10, {{"scrollIndex", -1}}, {{"firstListIndex", 9}}},
        {"past the end without bounce", 0, false, 20, {{"scrollIndex", 30}},
         {{"firstListIndex", 16}, {"scrollIndex", 30}}},
        {"past the end with bounce 30", 30, false, 20, {{"scrollOffset", 2000}},
         {{"firstListIndex", 16}, {"bounceValue", -30}}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        List l(200, 60, 5, c.length);
        l.feature->setInt("bounceValueMax", c.bounceMax);
        l.feature->setBool("wrapAround", c.wrap);
        l.start();
        for (auto const& w : c.writes)
            l.feature->change(w.first, w.second);
        for (auto const& e : c.expect)
            EXPECT_EQ(e.second, l.get(e.first)) << e.first;
    }
}

// Maps scrollValue 0 to 100 onto the 1000 pixels of scroll. The value 100 means 1000 = 16 * 60 +
// 40, so the first child shows item 16 at -40 and the last item, 19, sits at 140 and ends exactly
// at 200. The spare child starts at 200 and gets index 20, one past the last item.
TEST(ListLayout, ScrollValueMaxShowsTheLastItemFlush)
{
    List l(200, 60, 5, 20);
    l.feature->setInt("scrollValueMax", 100);
    l.start();
    EXPECT_EQ(0, l.get("scrollValue"));
    l.feature->change("scrollValue", 100);
    EXPECT_EQ(16, l.get("firstListIndex"));
    EXPECT_EQ(40, l.policy.stateOf(l.list)->subOffset);
    EXPECT_EQ(std::vector<int32_t>({-40, 20, 80, 140, 200}), l.ys());
    EXPECT_EQ(std::vector<int32_t>({16, 17, 18, 19, 20}), l.indices());
    // Back to the middle: the scroll position follows.
    l.feature->change("scrollValue", 50);
    // Half of the scale is 500 = 8 * 60 + 20, which puts item 8 first.
    EXPECT_EQ(8, l.get("firstListIndex"));
    // Scrolling by offset writes the scroll value back.
    l.feature->change("scrollIndex", 0);
    // The position is scrollIndex rows plus scrollOffset pixels, so both have to be zero to be
    // back at the start.
    l.feature->change("scrollOffset", 0);
    EXPECT_EQ(0, l.get("firstListIndex"));
    EXPECT_EQ(0, l.get("scrollValue"));
}

TEST(ListLayout, ShortListRebaseAndFocus)
{
    {
        // Extra children get indices at and above the length and stay
        // visible inside the viewport.
        List l(200, 60, 5, 2);
        l.start();
        EXPECT_EQ(std::vector<int32_t>({0, 1, 2, 3, 4}), l.indices());
        EXPECT_EQ(std::vector<bool>({true, true, true, true, false}), l.visible());
    }
    {
        List l(200, 60, 5, 20);
        l.start();
        l.feature->change("scrollOffset", 130);
        // A rebase only splits the position differently, 130 into index 2 and offset 10, so the
        // children must stay where they are.
        std::vector<int32_t> before = l.ys();
        l.feature->change("scrollOffsetRebase", 1);
        EXPECT_EQ(2, l.get("scrollIndex"));
        EXPECT_EQ(10, l.get("scrollOffset"));
        // The property works as a trigger: the policy clears it once the rebase is done, so it can
        // be set again.
        EXPECT_FALSE(l.feature->getBool("scrollOffsetRebase"));
        EXPECT_EQ(before, l.ys());
        // Offsets now count from the new base: 2 * 60 + 10 is still item 2, where an offset of 10
        // from index 0 would show item 0.
        l.feature->change("scrollOffset", 10);
        EXPECT_EQ(2, l.get("firstListIndex"));
    }
    {
        List l(200, 60, 5, 20, true);
        l.focus->setInt("focusedIndex", 2);
        l.start();
        l.feature->change("scrollOffset", 60);
        EXPECT_EQ(1, l.get("firstListIndex"));
        // focusedIndex counts children, not list items. Scrolling by one row moves item 2 from
        // child 2 to child 1, and the focus follows the item.
        EXPECT_EQ(1, l.focus->getInt("focusedIndex"));
    }
}

TEST(ListLayout, StateIsDroppedWithTheList)
{
    List l(200, 60, 5, 20);
    l.start();
    EXPECT_EQ(1u, l.policy.stateCount());
    l.policy.deinitialize(l.list, l.feature, &l.h.core.context);
    EXPECT_EQ(0u, l.policy.stateCount());
    // Watches must go together with the state, or a later property change would still reach a list
    // that has been deinitialized.
    EXPECT_EQ(0u, l.policy.watchCount());
    // The cache does not keep the dropped record: a new layout starts over.
    l.policy.evaluate(l.list, l.feature, &l.h.core.context);
    EXPECT_EQ(1u, l.policy.stateCount());
}

// What every layout must give, whatever its inputs: rows of `item` pixels
// one after the other (all children in one row when a row holds them all),
// after a rebase from -scrollOffset with the first child showing
// scrollIndex; list indices counted on from the first (modulo the length
// with wrapAround, 0 without a length), a first index inside the list, the
// children that start inside the viewport visible and the others not, the
// scroll value on its scale. Without items per row nothing is shown.
void expectConsistentLayout(List& l, int32_t viewport, int32_t item, bool rebased = true)
{
    std::vector<int32_t> ys = l.ys(), indices = l.indices();
    std::vector<bool> visible = l.visible();
    int32_t const segments = l.get("segments"), length = l.get("listLength"), first = l.get("firstListIndex");
    bool const wrap = l.feature->getBool("wrapAround");
    // Has to come before the row computation below, which divides by segments.
    if (segments < 1)
    {
        EXPECT_EQ(std::vector<bool>(ys.size(), false), visible);
        return;
    }
    // Without a rebase scrollIndex and scrollOffset may hold any split of the position, or a value
    // beyond the ends, so they say nothing direct about the first child.
    if (rebased)
    {
        EXPECT_EQ(l.get("scrollIndex"), first);
        // Widened before negating, because the negative of INT32_MIN does not fit in 32 bits.
        EXPECT_EQ(-static_cast<int64_t>(l.get("scrollOffset")), ys[0]);
    }
    // Together with the next check this keeps the first y in (-item, 0]: the first row covers the
    // top edge, with no gap above it and no row wholly scrolled out.
    EXPECT_LE(ys[0], 0);
    EXPECT_GT(static_cast<int64_t>(ys[0]) + item, 0);
    for (size_t i = 0; i < ys.size(); ++i)
    {
        int64_t const row = segments >= static_cast<int32_t>(ys.size()) ? 0 : static_cast<int64_t>(i) / segments;
        EXPECT_EQ(ys[0] + row * item, ys[i]) << i;
        int64_t const index = static_cast<int64_t>(first) + static_cast<int64_t>(i);
        // The length test comes first so that the modulo never divides by zero. Without wrapping
        // the index may run past the length, as 20 does in a list of 20.
        int64_t const expected = length < 1 ? 0 : wrap ? index % length : index;
        EXPECT_EQ(expected, indices[i]) << i;
        EXPECT_EQ(ys[i] < viewport, visible[i]) << i;
    }
    EXPECT_GE(first, 0);
    EXPECT_LE(first, length < 1 ? 0 : length - 1);
    // The scale may be given upside down, for example a minimum of INT32_MAX with a maximum of
    // 1000, so the bounds are sorted first.
    int32_t const low = std::min(l.get("scrollValueMin"), l.get("scrollValueMax"));
    int32_t const high = std::max(l.get("scrollValueMin"), l.get("scrollValueMax"));
    EXPECT_GE(l.get("scrollValue"), low);
    EXPECT_LE(l.get("scrollValue"), high);
}

// Extreme values of every input, each followed by a scroll to the end, a
// scroll value and a rebase: the layout stays consistent. A scroll to the end
// shows the last item flush (index 16 at -40 for 20 items of 60 in 200); over
// a list of 2^31 - 1 items it moves by whole rows (2^31 - 1 = 35,791,394 x 60
// + 7).
TEST(ListLayout, ExtremeValues)
{
    int32_t const values[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
    for (int32_t v : values)
        for (char const* name : {"scrollOffset", "scrollIndex", "listLength", "segments", "scrollValue",
                                 "scrollValueMax", "scrollValueMin", "bounceValueMax"})
        {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(v));
            // A fresh list for each pair of property and value, so that no extreme carries over
            // into the next one.
            List l(200, 60, 5, 20);
            l.feature->setInt("scrollValueMax", 1000);
            l.feature->setBool("wrapAround", v == 1);
            l.start();
            l.feature->change(name, v);
            l.feature->change("scrollOffset", INT32_MAX);
            // Halving keeps the large values large but turns -1 and 1 into 0, as integer division
            // rounds toward zero.
            l.feature->change("scrollValue", v / 2);
            // Needed for the default mode of expectConsistentLayout, which compares scrollIndex
            // and scrollOffset with the first child.
            l.feature->change("scrollOffsetRebase", 1);
            l.policy.evaluate(l.list, l.feature, &l.h.core.context);
            expectConsistentLayout(l, 200, 60);
        }
    struct End
    {
        char const* name;
        int32_t value;
        // Expected split after the rebase: first whole rows, then the pixels left over in offset.
        int32_t first;
        int32_t offset;
    } const ends[] = {
        {"scrollOffset", INT32_MIN, 16, 40},
        {"scrollOffset", 0, 16, 40},
        {"listLength", INT32_MAX, 35791394, 7},
    };
    for (End const& e : ends)
    {
        SCOPED_TRACE(e.name);
        List l(200, 60, 5, 20);
        l.start();
        l.feature->change(e.name, e.value);
        // For 20 items this is held at 1000. For INT32_MAX items the end lies far beyond the
        // 32-bit range, so the offset itself is the position.
        l.feature->change("scrollOffset", INT32_MAX);
        l.feature->change("scrollOffsetRebase", 1);
        l.policy.evaluate(l.list, l.feature, &l.h.core.context);
        EXPECT_EQ(e.first, l.get("firstListIndex"));
        EXPECT_EQ(e.offset, l.get("scrollOffset"));
        expectConsistentLayout(l, 200, 60);
    }
    List l(INT32_MAX, 1, 5, INT32_MAX);
    // All items fall into a single row of one pixel, so there is nothing to scroll and index 0
    // must stay first whatever is written.
    l.feature->setInt("segments", INT32_MAX);
    l.feature->setInt("scrollValueMax", INT32_MAX);
    // The scale now spans 2^32 - 1, more than int32_t can hold, so the mapping has to cope with a
    // range wider than its properties.
    l.feature->setInt("scrollValueMin", INT32_MIN);
    l.start();
    l.feature->change("scrollIndex", INT32_MAX);
    l.feature->change("scrollValue", INT32_MIN);
    // No rebase was made here, so the comparison with scrollIndex and scrollOffset is left out.
    expectConsistentLayout(l, INT32_MAX, 1, false);
    EXPECT_EQ(0, l.get("firstListIndex"));
    EXPECT_EQ(INT32_MIN, l.get("scrollValue"));
}
