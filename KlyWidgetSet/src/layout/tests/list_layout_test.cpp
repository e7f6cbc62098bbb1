#include <gtest/gtest.h>

#include <limits.h>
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
    WidgetHarness h;
    HarnessWidget* list;
    HarnessFeature* feature;
    HarnessFeature* focus = nullptr;
    std::vector<HarnessWidget*> children;
    KlyLayoutPolicyList policy;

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
            h.factory.feature(c, "LayoutPolicyListItem", h.record(), false);
            children.push_back(c);
        }
    }
    void start()
    {
        policy.init(&h.scene, &h.factory, &h.core.context);
        policy.initialize(list, feature, &h.core.context);
        policy.evaluate(list, feature, &h.core.context);
    }
    int32_t get(char const* name) { return feature->getInt(name); }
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
        ReportRecorder reports;
        List l(200, 60, 5, 20);
        l.start();
        KlyLayoutPolicyList::State const* st = l.policy.stateOf(l.list);
        ASSERT_NE(nullptr, st);
        EXPECT_EQ(4, st->rows);
        EXPECT_EQ(40, st->overhang);
        EXPECT_EQ(std::vector<int32_t>({0, 60, 120, 180, 240}), l.ys());
        EXPECT_EQ(std::vector<int32_t>({0, 1, 2, 3, 4}), l.indices());
        EXPECT_EQ(std::vector<bool>({true, true, true, true, false}), l.visible());
        EXPECT_TRUE(reports.reports().empty());
    }
    {
        ReportRecorder reports;
        List l(200, 60, 4, 20);
        l.start();
        l.policy.evaluate(l.list, l.feature, &l.h.core.context);
        auto r = reports.reports();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ("KlyLayoutPolicyList", r[0].sender);
        EXPECT_EQ("Property 'numItems' should be '5' instead of '4'.", r[0].text);
        // A changed count reports again.
        l.list->change("height", 300);
        EXPECT_EQ(2u, reports.reports().size());
    }
}

TEST(ListLayout, ScriptedScrolls)
{
    struct Case
    {
        char const* name;
        int32_t bounceMax;
        bool wrap;
        int32_t length;
        std::vector<std::pair<char const*, int32_t>> writes;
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
    EXPECT_EQ(8, l.get("firstListIndex"));
    // Scrolling by offset writes the scroll value back.
    l.feature->change("scrollIndex", 0);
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
        std::vector<int32_t> before = l.ys();
        l.feature->change("scrollOffsetRebase", 1);
        EXPECT_EQ(2, l.get("scrollIndex"));
        EXPECT_EQ(10, l.get("scrollOffset"));
        EXPECT_FALSE(l.feature->getBool("scrollOffsetRebase"));
        EXPECT_EQ(before, l.ys());
        l.feature->change("scrollOffset", 10);
        EXPECT_EQ(2, l.get("firstListIndex"));
    }
    {
        List l(200, 60, 5, 20, true);
        l.focus->setInt("focusedIndex", 2);
        l.start();
        l.feature->change("scrollOffset", 60);
        EXPECT_EQ(1, l.get("firstListIndex"));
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
    EXPECT_EQ(0u, l.policy.watchCount());
    // The cache does not keep the dropped record: a new layout starts over.
    l.policy.evaluate(l.list, l.feature, &l.h.core.context);
    EXPECT_EQ(1u, l.policy.stateCount());
}

TEST(ListLayout, ExtremeValues)
{
    int32_t const values[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
    for (int32_t v : values)
        for (char const* name : {"scrollOffset", "scrollIndex", "listLength", "segments", "scrollValue",
                                 "scrollValueMax", "scrollValueMin", "bounceValueMax"})
        {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(v));
            List l(200, 60, 5, 20);
            l.feature->setInt("scrollValueMax", 1000);
            l.feature->setBool("wrapAround", v == 1);
            l.start();
            l.feature->change(name, v);
            l.feature->change("scrollOffset", INT32_MAX);
            l.feature->change("scrollValue", v / 2);
            l.feature->change("scrollOffsetRebase", 1);
            l.policy.evaluate(l.list, l.feature, &l.h.core.context);
        }
    List l(INT32_MAX, 1, 5, INT32_MAX);
    l.feature->setInt("segments", INT32_MAX);
    l.feature->setInt("scrollValueMax", INT32_MAX);
    l.feature->setInt("scrollValueMin", INT32_MIN);
    l.start();
    l.feature->change("scrollIndex", INT32_MAX);
    l.feature->change("scrollValue", INT32_MIN);
    SUCCEED();
}
