// Precise touch tests that look at what a rectangle paints: its fill colour,
// its border band and the colours of its gradients.

#include <gtest/gtest.h>

#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "SceneAbstractorImpl.h"
#include "openvg_scene_fixture.h"

using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

enum Gradient
{
    NoGradient,
    Linear,
    Radial
};

struct Paint
{
    // Colours are 0xRRGGBBAA: the lowest byte is the alpha that decides between clear and painted.
    uint32_t fill;
    int32_t borderThickness;  // 0: no border feature
    uint32_t borderColour;
    Gradient gradient;
    std::vector<uint32_t> gradientColours;
};

// A 100 x 50 rectangle at the view's origin, tested precisely.
FakeWidget& paint(TouchScene& s, Paint const& p)
{
    FakeWidget& r = s.add(s.view, s.m.rectangle, 0, 0, 100, 50);
    r.props.colours[s.m.widgetProperty(s.m.rectangle, "fillColor")] = p.fill;
    s.feature(r, "StateTouched").props.numbers[s.m.featureProperty("StateTouched", "touchBehavior")] = 1;
    if (p.borderThickness != 0)
    {
        klytest::FakeFeature& border = s.feature(r, "Border");
        border.props.numbers[s.m.featureProperty("Border", "borderThickness")] = p.borderThickness;
        border.props.colours[s.m.featureProperty("Border", "borderColor")] = p.borderColour;
    }
    // An empty colour list still sets the feature's property, which is what separates "radial
    // gradient without colours" from a rectangle with no gradient.
    if (p.gradient != NoGradient)
    {
        char const* name = p.gradient == Linear ? "LinearFillGradientFeature" : "RadialFillGradientFeature";
        std::vector<int32_t> colours;
        // The property list holds signed numbers; the cast keeps the 32 bits, so 0xFF000080 is
        // stored as -16777088 with its alpha byte intact.
        for (uint32_t c : p.gradientColours)
            colours.push_back(static_cast<int32_t>(c));
        s.feature(r, name).props.lists[s.m.featureProperty(name, "fillGradientColors")] = colours;
    }
    return r;
}

} // namespace

// With a thickness of 5 the right band is touched at x = 97 of 100 and the bottom band at y = 47
// of 50. The top case at y = 5 still counts as band, while x = 6 is already inside. A gradient
// replaces the fill in the decision: an opaque fill under clear gradient colours misses, and one
// colour with alpha 0x80 is enough to hit.
TEST(OpenVGTouchPaint, FillBorderBandAndGradients)
{
    uint32_t const opaque = 0x112233FFu, clear = 0x11223300u;
    struct Case
    {
        char const* what;
        Paint paint;
        uint16_t x, y;
        bool hit;
    } const cases[] = {
        {"opaque fill", {opaque, 0, 0, NoGradient, {}}, 50, 25, true},
        {"clear fill, border drawn: centre", {clear, 5, 0x000000FFu, NoGradient, {}}, 50, 25, false},
        {"clear fill, border drawn: left band", {clear, 5, 0x000000FFu, NoGradient, {}}, 2, 25, true},
        {"clear fill, border drawn: top band", {clear, 5, 0x000000FFu, NoGradient, {}}, 50, 5, true},
        {"clear fill, border drawn: right band", {clear, 5, 0x000000FFu, NoGradient, {}}, 97, 25, true},
        {"clear fill, border drawn: bottom band", {clear, 5, 0x000000FFu, NoGradient, {}}, 50, 47, true},
        {"clear fill, border drawn: just inside the band", {clear, 5, 0x000000FFu, NoGradient, {}}, 6, 25, false},
        {"linear gradient, one colour partly opaque", {clear, 0, 0, Linear, {0x00000000u, 0xFF000080u}}, 50, 25, true},
        {"linear gradient, all colours clear", {opaque, 0, 0, Linear, {0x00000000u, 0xFF000000u}}, 50, 25, false},
        {"radial gradient, opaque", {clear, 0, 0, Radial, {0x000000FFu}}, 50, 25, true},
        {"radial gradient, all clear", {opaque, 0, 0, Radial, {0xFFFFFF00u}}, 50, 25, false},
        {"radial gradient without colours", {opaque, 0, 0, Radial, {}}, 50, 25, false},
        // The band takes the border's colour into account on the right and
        // bottom only: the left band of a clear border still counts.
        {"clear border: left band", {clear, 5, 0xFFFFFF00u, Linear, {0x00000000u}}, 2, 25, true},
        {"clear border: right band", {clear, 5, 0xFFFFFF00u, Linear, {0x00000000u}}, 97, 25, false},
        {"clear border: bottom band", {clear, 5, 0xFFFFFF00u, Linear, {0x00000000u}}, 50, 47, false},
        {"clear border: centre", {clear, 5, 0xFFFFFF00u, Linear, {0x00000000u}}, 50, 25, false},
    };
    for (auto const& c : cases)
    {
        // The second argument makes the model declare the gradient features that paint() looks up
        // by name.
        TouchScene s(0, true);
        FakeWidget& r = paint(s, c.paint);
        s.frame();
        EXPECT_EQ(s.abstractor->evaluateTouch(c.x, c.y), c.hit ? &r : nullptr) << c.what;
    }
}

// Both rectangles have the same bounds, so only the paint of the upper one decides who gets the
// touch.
TEST(OpenVGTouchPaint, ClearRectangleLetsTheOneBelowTakeTheTouch)
{
    TouchScene s(0, true);
    // Added first, so it is painted first and lies underneath. It has no StateTouched feature; in
    // mode 0 a plain rectangle still takes touches.
    FakeWidget& below = s.add(s.view, s.m.rectangle, 0, 0, 100, 50);
    FakeWidget& above = paint(s, {0x11223300u, 5, 0x000000FFu, NoGradient, {}});
    s.frame();
    // The upper rectangle is the first candidate, but (50, 25) lies in its clear fill, away from
    // the border, so the search must go on to the next one.
    EXPECT_EQ(s.abstractor->evaluateTouch(50, 25), &below) << "the clear centre of the upper one";
    EXPECT_EQ(s.abstractor->evaluateTouch(2, 25), &above) << "its border band";
}
