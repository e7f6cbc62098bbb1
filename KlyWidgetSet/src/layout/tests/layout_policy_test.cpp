/*
 * Checks the grid, absolute, flow and box policies against tables of expected positions and sizes,
 * and the layout manager against a sequence of changes. The policy tests build a container with
 * the Layout helper, set feature properties, run one evaluation directly and compare the children.
 * The manager test instead goes through adding, step markers and property changes, so it also
 * covers when a layout happens. Coordinates of -99 stand for children that the policy has not
 * placed.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <string>

#include "KlyWidgetHarness.h"
#include "layout/KlyLayoutManagerImpl.h"
#include "layout/KlyLayoutPolicies.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;
using klytest::WidgetHarness;

namespace {

struct Rect
{
    int32_t x, y, w, h;
    bool operator==(Rect const& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// Lets a failed comparison print the rectangles in readable form.
std::ostream& operator<<(std::ostream& os, Rect const& r)
{
    return os << "{" << r.x << "," << r.y << "," << r.w << "x" << r.h << "}";
}

Rect rectOf(HarnessWidget* w)
{
    return Rect{w->getInt("x"), w->getInt("y"), w->getInt("width"), w->getInt("height")};
}

// A container with a layout feature and children of the given sizes;
// a size of -1 marks an invisible child.
struct Layout
{
    // Declared first, so the harness exists before the widgets the constructor makes with it.
    WidgetHarness h;
    HarnessWidget* container;
    HarnessFeature* feature;
    HarnessFeature* margins = nullptr;
    std::vector<HarnessWidget*> children;

    Layout(char const* featureName, int32_t w, int32_t h0, std::vector<std::pair<int32_t, int32_t>> const& sizes)
    {
        container = h.make("KlyContainer");
        container->setInt("width", w);
        container->setInt("height", h0);
        feature = h.factory.feature(container, featureName, h.record(), false);
        for (auto const& s : sizes)
        {
            HarnessWidget* c = h.make("KlyRectangle", container);
            // A start position no case expects as a result, so a child the policy passed over can
            // be told from one placed at 0.
            c->setInt("x", -99);
            c->setInt("y", -99);
            // An invisible child gets 7 x 7, a size that shows whether the policy resized it.
            c->setInt("width", s.first < 0 ? 7 : s.first);
            c->setInt("height", s.second < 0 ? 7 : s.second);
            if (s.first < 0)
                c->setBool("visible", false);
            children.push_back(c);
        }
    }
    // Margins are a separate feature on the container and are added only in cases that need them,
    // so the other cases also cover its absence.
    void setMargins(int32_t l, int32_t t, int32_t r, int32_t b)
    {
        margins = h.factory.feature(container, "LayoutMargins", h.record(), false);
        margins->setInt("leftMargin", l);
        margins->setInt("topMargin", t);
        margins->setInt("rightMargin", r);
        margins->setInt("bottomMargin", b);
    }
    // Runs a single pass without a manager. init has to come first, as it gives the policy the
    // scene, factory and context used by the evaluation.
    void run(KlyLayoutPolicyBase& policy)
    {
        policy.init(&h.scene, &h.factory, &h.core.context);
        policy.evaluate(container, feature, &h.core.context);
    }
    std::vector<std::pair<int32_t, int32_t>> positions()
    {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (HarnessWidget* c : children)
            out.push_back(std::make_pair(c->getInt("x"), c->getInt("y")));
        return out;
    }
    std::vector<Rect> rects()
    {
        std::vector<Rect> out;
        for (HarnessWidget* c : children)
            out.push_back(rectOf(c));
        return out;
    }
};

std::vector<std::pair<int32_t, int32_t>> sized(unsigned n, int32_t w = 10, int32_t h = 10)
{
    return std::vector<std::pair<int32_t, int32_t>>(n, std::make_pair(w, h));
}

} // namespace

TEST(LayoutPolicyGrid, CasesTable)
{
    // In the grid cases -1 rows or columns means derived: 5 children in 2 columns need 3 rows, so
    // a height of 90 gives cells of 30. Gaps come off before dividing: (22 - 2) / 2 = 10 wide and
    // (24 - 4) / 2 = 10 high.
    struct Case
    {
        char const* name;
        unsigned children;
        int32_t cols, rows, hg, vg, w, h;
        std::vector<Rect> expect;
    } const cases[] = {
        {"5 children, 2 columns: 3 rows, sixth cell empty", 5, 2, -1, 0, 0, 100, 90,
         {{0, 0, 50, 30}, {50, 0, 50, 30}, {0, 30, 50, 30}, {50, 30, 50, 30}, {0, 60, 50, 30}}},
        {"both derived: one row", 3, -1, -1, 0, 0, 90, 10, {{0, 0, 30, 10}, {30, 0, 30, 10}, {60, 0, 30, 10}}},
        {"gaps wider than the container: cells 0", 2, 2, 1, 500, 0, 100, 10, {{0, 0, 0, 10}, {500, 0, 0, 10}}},
        {"4 cells, 6 children: the last two 0 x 0", 6, 2, 2, 0, 0, 20, 20,
         {{0, 0, 10, 10}, {10, 0, 10, 10}, {0, 10, 10, 10}, {10, 10, 10, 10}, {-99, -99, 0, 0}, {-99, -99, 0, 0}}},
        {"numRows -3 counts as derived", 2, 2, -3, 0, 0, 20, 10, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
        {"rows given, columns derived", 3, -1, 2, 2, 4, 22, 24, {{0, 0, 10, 10}, {12, 0, 10, 10}, {0, 14, 10, 10}}},
        {"no columns: nothing", 2, 0, -1, 0, 0, 20, 20, {{-99, -99, 10, 10}, {-99, -99, 10, 10}}},
        {"huge gap: positions clamp", 2, 2, 1, INT32_MAX, 0, 10, 10, {{0, 0, 0, 10}, {INT32_MAX, 0, 0, 10}}},
    };
    for (Case const& c : cases)
    {
        // Names the table row in a failure message, since all cases share the same expectation
        // line.
        SCOPED_TRACE(c.name);
        Layout l("LayoutPolicyGrid", c.w, c.h, sized(c.children));
        l.feature->setInt("numColumns", c.cols);
        l.feature->setInt("numRows", c.rows);
        l.feature->setInt("horizontalGap", c.hg);
        l.feature->setInt("verticalGap", c.vg);
        KlyLayoutPolicyGrid grid;
        l.run(grid);
        EXPECT_EQ(c.expect, l.rects());
    }
}

TEST(LayoutPolicyGrid, MarginsInvisibleChildrenAndFailedWrites)
{
    Layout l("LayoutPolicyGrid", 110, 60, {{10, 10}, {-1, -1}, {10, 10}});
    // The inner area is 110 - 5 - 5 = 100 by 60 - 10 - 10 = 40. Two columns and two rows make
    // cells of 50 x 20.
    l.setMargins(5, 10, 5, 10);
    l.feature->setInt("numColumns", 2);
    KlyLayoutPolicyGrid grid;
    l.run(grid);
    // The invisible child is passed over: the third takes the second cell
    // (rows are still derived from all three children).
    EXPECT_EQ(Rect({5, 10, 50, 20}), rectOf(l.children[0]));
    EXPECT_EQ(Rect({-99, -99, 7, 7}), rectOf(l.children[1]));
    EXPECT_EQ(Rect({55, 10, 50, 20}), rectOf(l.children[2]));

    // A failed write stops the pass.
    Layout f("LayoutPolicyGrid", 30, 10, sized(3));
    // The middle child refuses writes, so the first shows what happened before the failure and the
    // third what happened after it.
    f.children[1]->failWrites = true;
    KlyLayoutPolicyGrid grid2;
    f.run(grid2);
    EXPECT_EQ(Rect({0, 0, 10, 10}), rectOf(f.children[0]));
    EXPECT_EQ(Rect({-99, -99, 10, 10}), rectOf(f.children[2]));
}

TEST(LayoutPolicyAbsolute, CasesTable)
{
    {
        // Lists shorter than the children: only as many children laid out.
        Layout l("LayoutPolicyAbsolute", 100, 50, sized(3));
        l.feature->setList("itemLeftOffset", {10, 20, 30});
        // One entry fewer than there are children; this shortest list sets how many are laid out.
        l.feature->setList("itemTopOffset", {5, 6});
        l.feature->setList("itemRightOffset", {10, 20, 30});
        l.feature->setList("itemBottomOffset", {5, 6, 7});
        KlyLayoutPolicyAbsolute p;
        l.run(p);
        // Width is 100 - 10 - 10 = 80 and height 50 - 5 - 5 = 40, the container less both offsets.
        EXPECT_EQ(Rect({10, 5, 80, 40}), rectOf(l.children[0]));
        EXPECT_EQ(Rect({20, 6, 60, 38}), rectOf(l.children[1]));
        // Still at its start values, as the top offsets end after two entries.
        EXPECT_EQ(Rect({-99, -99, 10, 10}), rectOf(l.children[2]));
    }
    {
        // No space left: width lm, height tm (clamped before the margin).
        Layout l("LayoutPolicyAbsolute", 100, 50, sized(1));
        l.setMargins(4, 3, 0, 0);
        l.feature->setList("itemLeftOffset", {90});
        l.feature->setList("itemTopOffset", {60});
        l.feature->setList("itemRightOffset", {90});
        l.feature->setList("itemBottomOffset", {0});
        KlyLayoutPolicyAbsolute p;
        l.run(p);
        // The position is offset plus margin: 90 + 4 = 94 and 60 + 3 = 63.
        EXPECT_EQ(Rect({94, 63, 4, 3}), rectOf(l.children[0]));
    }
    {
        // Extreme offsets saturate instead of wrapping.
        Layout l("LayoutPolicyAbsolute", 100, 50, sized(1));
        l.setMargins(10, 0, 0, 0);
        l.feature->setList("itemLeftOffset", {INT32_MAX});
        l.feature->setList("itemTopOffset", {INT32_MIN});
        l.feature->setList("itemRightOffset", {INT32_MIN});
        l.feature->setList("itemBottomOffset", {0});
        KlyLayoutPolicyAbsolute p;
        l.run(p);
        // The left offset is already the largest int32, so adding the margin of 10 must leave it
        // there.
        EXPECT_EQ(INT32_MAX, l.children[0]->getInt("x"));
        EXPECT_EQ(INT32_MIN, l.children[0]->getInt("y"));
        // 90 - (10 + INT32_MAX) - INT32_MIN + 10 in 64 bits.
        EXPECT_EQ(91, l.children[0]->getInt("width"));
    }
}

// Covers wrapping, alignment, growth and skipped children. In the first case 40 + 5 + 40 = 85 fits
// into 90, but a third 40 does not, so it starts a row at 20 + 2 = 22. Centring two children of 20
// in 100 starts at (100 - 40) / 2 = 30, and the shorter one sits (30 - 10) / 2 = 10 down.
TEST(LayoutPolicyFlow, CasesTable)
{
    struct Case
    {
        char const* name;
        std::vector<std::pair<int32_t, int32_t>> children;
        int32_t dir, ha, va, hg, vg, w, h;
        bool viewPort;
        std::vector<std::pair<int32_t, int32_t>> expectPos;
        int32_t expectW, expectH;
    } const cases[] = {
        {"rows wrap, va 1 top", {{40, 10}, {40, 20}, {40, 10}}, 0, 0, 1, 5, 2, 90, 100, false,
         {{0, 0}, {45, 0}, {0, 22}}, 90, 100},
        {"first child wider than the row still starts it", {{200, 10}, {10, 10}}, 0, 0, 1, 0, 0, 100, 100, false,
         {{0, 0}, {0, 10}}, 100, 100},
        {"grows to the last row without ViewPort", {{60, 10}, {60, 10}}, 0, 0, 1, 0, 0, 100, 5, false,
         {{0, 0}, {0, 10}}, 100, 20},
        {"keeps its size with ViewPort", {{60, 10}, {60, 10}}, 0, 0, 1, 0, 0, 100, 5, true, {{0, 0}, {0, 10}}, 100, 5},
        {"never shrinks", {{10, 10}}, 0, 0, 1, 0, 0, 100, 500, false, {{0, 0}}, 100, 500},
        {"centered row, va 0 center", {{20, 10}, {20, 30}}, 0, 1, 0, 0, 0, 100, 100, false, {{30, 10}, {50, 0}}, 100, 100},
        {"trailing row, va 2 bottom", {{20, 10}, {20, 30}}, 0, 2, 2, 0, 0, 100, 100, false, {{60, 20}, {80, 0}}, 100, 100},
        {"invisible child adds no gap", {{20, 10}, {-1, -1}, {20, 10}}, 0, 0, 1, 5, 0, 100, 100, false,
         {{0, 0}, {-99, -99}, {25, 0}}, 100, 100},
        {"unknown va: not placed", {{20, 10}}, 0, 0, 7, 0, 0, 100, 100, false, {{-99, -99}}, 100, 100},
        {"vertical columns, ha 0", {{10, 40}, {20, 40}, {10, 40}}, 1, 0, 1, 3, 5, 100, 90, false,
         {{0, 0}, {0, 45}, {23, 0}}, 100, 90},
        {"vertical grows in width", {{30, 60}, {30, 60}}, 1, 0, 1, 0, 0, 10, 100, false, {{0, 0}, {30, 0}}, 60, 100},
        {"vertical centered, ha 1", {{10, 20}, {30, 20}}, 1, 1, 0, 0, 0, 100, 100, false, {{10, 30}, {0, 50}}, 100, 100},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Layout l("LayoutPolicyFlow", c.w, c.h, c.children);
        // The feature's presence alone is what counts: with it the container keeps its size,
        // without it the container grows to hold the rows.
        if (c.viewPort)
            l.h.factory.feature(l.container, "ViewPort", l.h.record(), false);
        l.feature->setInt("layoutDirection", c.dir);
        l.feature->setInt("horizontalChildAlign", c.ha);
        l.feature->setInt("verticalChildAlign", c.va);
        l.feature->setInt("horizontalGap", c.hg);
        l.feature->setInt("verticalGap", c.vg);
        KlyLayoutPolicyFlow flow;
        l.run(flow);
        EXPECT_EQ(c.expectPos, l.positions());
        // The container's size is checked too, because this policy may enlarge it.
        EXPECT_EQ(c.expectW, l.container->getInt("width"));
        EXPECT_EQ(c.expectH, l.container->getInt("height"));
    }
}

// The box sizes its container to the content. For the vertical case with margins 1, 2, 3, 4 the
// width is 1 + 20 + 3 = 24 and the height 2 + 5 + 2 + 8 + 4 = 21.
TEST(LayoutPolicyBox, CasesTable)
{
    struct Case
    {
        char const* name;
        std::vector<std::pair<int32_t, int32_t>> children;
        int32_t dir, gap;
        bool margins;
        std::vector<std::pair<int32_t, int32_t>> expectPos;
        int32_t expectW, expectH;
    } const cases[] = {
        {"horizontal", {{10, 5}, {20, 8}}, 0, 2, false, {{0, 0}, {12, 0}}, 32, 8},
        {"vertical with margins", {{10, 5}, {20, 8}}, 1, 2, true, {{1, 2}, {1, 9}}, 24, 21},
        {"no taking-part child, horizontal", {{-1, -1}}, 0, 4, true, {{-99, -99}}, 1 + 3 - 4, 2 + 4},
        {"other direction: 0 x 0", {{10, 5}}, 5, 2, false, {{0, 0}}, 0, 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The container starts at 500 x 500, far from any expected result, so a size that was
        // never written would show.
        Layout l("LayoutPolicyBox", 500, 500, c.children);
        if (c.margins)
            l.setMargins(1, 2, 3, 4);
        l.feature->setInt("layoutDirection", c.dir);
        l.feature->setInt("gap", c.gap);
        KlyLayoutPolicyBox box;
        l.run(box);
        EXPECT_EQ(c.expectPos, l.positions());
        EXPECT_EQ(c.expectW, l.container->getInt("width"));
        EXPECT_EQ(c.expectH, l.container->getInt("height"));
    }
}

TEST(LayoutManager, AddEvaluateWatchAndForget)
{
    WidgetHarness h;
    KlyLayoutManagerImpl manager(&h.scene, &h.core.context);
    // The pointers are kept beside the registration so that the test can read the watch counts.
    KlyLayoutPolicyGrid* grid = new KlyLayoutPolicyGrid();
    KlyLayoutPolicyBox* box = new KlyLayoutPolicyBox();
    uint16_t gridType = h.factory.getFeatureClassIndex("LayoutPolicyGrid");
    manager.registerPolicy(gridType, grid);
    manager.registerPolicy(h.factory.getFeatureClassIndex("LayoutPolicyBox"), box);
    HarnessWidget* c = h.make("KlyContainer");
    c->setInt("width", 40);
    c->setInt("height", 10);
    HarnessFeature* f = h.factory.feature(c, "LayoutPolicyGrid", h.record(), false);
    // Two layout features: only the first registered policy takes it.
    h.factory.feature(c, "LayoutPolicyBox", h.record(), false);
    HarnessWidget* a = h.make("KlyRectangle", c);
    HarnessWidget* b = h.make("KlyRectangle", c);
    // The children already exist at this point, so announcing the container must be enough to have
    // them laid out.
    manager.widgetAdded(c, h.record());
    EXPECT_EQ(0u, box->watchCount());
    EXPECT_GT(grid->watchCount(), 0u);
    // The first layout waits for the marker: two children share 40 x 10, so each gets 20 x 10.
    h.stepMarker();
    EXPECT_EQ(Rect({0, 0, 20, 10}), rectOf(a));
    EXPECT_EQ(Rect({20, 0, 20, 10}), rectOf(b));

    // A watched property re-lays the container out at once.
    f->change("numColumns", 1);
    EXPECT_EQ(Rect({0, 0, 40, 5}), rectOf(a));
    EXPECT_EQ(Rect({0, 5, 40, 5}), rectOf(b));
    c->setInt("width", 80);
    c->change("width", 80);
    EXPECT_EQ(80, a->getInt("width"));

    // A new child is watched and laid out at the next marker.
    HarnessWidget* d = h.make("KlyRectangle", c);
    manager.widgetAdded(d, h.record());
    h.stepMarker();
    // Three rows in a height of 10 give 10 / 3 = 3 in whole pixels, so the third starts at 6.
    EXPECT_EQ(Rect({0, 6, 80, 3}), rectOf(d));
    // The hidden child still counts when rows are derived: the new height of 30 is split into
    // three rows of 10, not two of 15.
    d->change("visible", 0);
    c->change("height", 30);
    EXPECT_EQ(Rect({0, 0, 80, 10}), rectOf(a));
    EXPECT_EQ(Rect({0, 10, 80, 10}), rectOf(b));

    // Removal forgets the container and its children.
    manager.widgetRemoved(c, h.record());
    EXPECT_EQ(0u, grid->watchCount());
    // A change after the removal must have no effect, so the rectangle checked next is the one
    // from before.
    f->change("numColumns", 2);
    EXPECT_EQ(Rect({0, 0, 80, 10}), rectOf(a));
}
