// What the walk works out from a widget's paint: the coloration it inherits
// (channel-wise products, rounded down), widgets that paint nothing, and the
// extra draw order a visible border takes.

#include <gtest/gtest.h>

#include <set>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "SceneAbstractorImpl.h"
#include "openvg_scene_fixture.h"

using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

class Recorder : public SceneChangeListener
{
public:
    // A set keeps one entry per widget, so a widget reported in several passes still counts as 1.
    void objectAdded(KlyWidgetModel* w) override { added.insert(w); }
    void objectChanged(KlyWidgetModel*) override {}
    void objectRemoved(KlyWidgetModel*) override {}
    void objectReordered(KlyWidgetModel*) override {}
    void changesDelivered() override {}
    void visitWidget(KlyWidgetModel*) override {}
    std::set<KlyWidgetModel*> added;
};

// Sets the enabling flag together with the colour; the alpha is the lowest byte of rgba.
void colour(TouchScene& s, FakeWidget& w, uint32_t rgba)
{
    klytest::FakeFeature& f = s.feature(w, "Coloration");
    f.props.booleans[s.m.featureProperty("Coloration", "colorationEnabled")] = true;
    f.props.colours[s.m.featureProperty("Coloration", "colorationColor")] = rgba;
}

// Sets the feature even for thickness 0, so that case tests a border that is present but has no
// width.
void border(TouchScene& s, FakeWidget& w, int32_t thickness, uint32_t rgba)
{
    klytest::FakeFeature& f = s.feature(w, "Border");
    f.props.numbers[s.m.featureProperty("Border", "borderThickness")] = thickness;
    f.props.colours[s.m.featureProperty("Border", "borderColor")] = rgba;
}

} // namespace

// Each channel is outer * inner / 255. In the second case 0x03 * 0x80 is 384, and 384 / 255 gives
// 1 after rounding down; 0xFF * 0xFF stays 0xFF. Alpha is treated like the colours: 0x80 * 0x03
// also gives 1.
TEST(OpenVGWalkPaint, ColorationMultipliesDownTheTree)
{
    struct Case
    {
        char const* what;
        uint32_t outer, inner, expected;
    } const cases[] = {
        {"half of each channel", 0x80808080u, 0xFF4020FFu, 0x80201080u},
        {"products round down", 0x03FF0180u, 0x80FFFF03u, 0x01FF0101u},
        {"white keeps the inner colour", 0xFFFFFFFFu, 0x12345678u, 0x12345678u},
    };
    for (auto const& c : cases)
    {
        TouchScene s;
        FakeWidget& box = s.add(s.view, s.m.container, 0, 0, 100, 100);
        FakeWidget& r = s.add(box, s.m.rectangle, 10, 10, 20, 20);
        // Has no coloration of its own, so it must report the container's colour unchanged.
        FakeWidget& plain = s.add(box, s.m.rectangle, 40, 10, 20, 20);
        colour(s, box, c.outer);
        colour(s, r, c.inner);
        s.frame();
        uint32_t got = 0;
        // A failed ASSERT leaves the whole test, so the remaining cases do not run; the EXPECT
        // lines let them go on.
        ASSERT_TRUE(s.abstractor->getColoration(&r, got)) << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
        ASSERT_TRUE(s.abstractor->getColoration(&plain, got)) << c.what << ": inherited";
        EXPECT_EQ(got, c.outer) << c.what;
    }
}

// The limit lies between alpha 0 and alpha 1. The inner rectangle is still reported as added
// although the colour it inherits has alpha 0.
TEST(OpenVGWalkPaint, ColorationAlphaZeroPaintsNothingButItsChildrenAreWalked)
{
    TouchScene s;
    Recorder rec;
    s.abstractor->registerClient(&rec);
    FakeWidget& faded = s.add(s.view, s.m.container, 0, 0, 100, 100);
    FakeWidget& inner = s.add(faded, s.m.rectangle, 10, 10, 20, 20);
    FakeWidget& faint = s.add(s.view, s.m.container, 100, 0, 100, 100);
    colour(s, faded, 0xFFFFFF00u);
    colour(s, faint, 0xFFFFFF01u);
    s.frame();
    KlyRect dirty{};
    // frame() passes the fixture's own client, so this second pass names the recorder.
    s.abstractor->processChangedWidgets(dirty, &rec, true);
    EXPECT_EQ(rec.added.count(&faded), 0u) << "alpha 0: nothing to draw";
    EXPECT_EQ(rec.added.count(&inner), 1u) << "its child is visited";
    EXPECT_EQ(rec.added.count(&faint), 1u) << "alpha 1 draws";
    uint32_t got = 0;
    ASSERT_TRUE(s.abstractor->getColoration(&inner, got));
    EXPECT_EQ(got, 0xFFFFFF00u) << "the child inherits the colour";
}

// Two bordered widgets in a row show that each takes its extra order: with visible borders the
// orders run n, n + 2, n + 4, otherwise n, n + 1, n + 2.
TEST(OpenVGWalkPaint, VisibleBorderTakesItsOwnDrawOrder)
{
    struct Case
    {
        char const* what;
        int32_t thickness;
        uint32_t rgba;
        int steps;
    } const cases[] = {
        {"visible border", 3, 0x000000FFu, 2},
        {"clear border", 3, 0x00000000u, 1},
        {"thickness 0", 0, 0x000000FFu, 1},
    };
    for (auto const& c : cases)
    {
        TouchScene s;
        FakeWidget& a = s.add(s.view, s.m.rectangle, 0, 0, 20, 20);
        FakeWidget& b = s.add(s.view, s.m.rectangle, 30, 0, 20, 20);
        // Gets no border; it only marks where the order stands after the second bordered widget.
        FakeWidget& after = s.add(s.view, s.m.rectangle, 60, 0, 20, 20);
        border(s, a, c.thickness, c.rgba);
        border(s, b, c.thickness, c.rgba);
        s.frame();
        uint16_t oa = 0, ob = 0, oc = 0;
        ASSERT_TRUE(s.abstractor->getDrawOrder(&a, oa) && s.abstractor->getDrawOrder(&b, ob) &&
                    s.abstractor->getDrawOrder(&after, oc))
            << c.what;
        // The uint16_t operands are promoted to int, so a wrong order shows up as a negative
        // difference and not as a large unsigned one.
        EXPECT_EQ(ob - oa, c.steps) << c.what << ": first to second bordered widget";
        EXPECT_EQ(oc - ob, c.steps) << c.what << ": second bordered widget to the next";
    }
}
