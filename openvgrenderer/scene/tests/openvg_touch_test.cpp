// Touch evaluation over scenes processed by the real connector and walk:
// competition between candidates, edges, rotated widgets, singular
// transforms, touch behaviours and the pixel alpha test.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <memory>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"
#include "openvg_scene_fixture.h"

using kly::openvg::KlyDecodedPixels;
using kly::openvg::KlyRect;
using kly::openvg::OpenVGSceneAbstractor;
using kly::openvg::SceneConnectorImpl;
using klytest::FakeWidget;
using namespace vgscenetest;

TEST(OpenVGTouch, CompetitionAndEdges)
{
    TouchScene s;
    FakeWidget& a = s.add(s.view, s.m.rectangle, 10, 10, 50, 50);
    FakeWidget& b = s.add(s.view, s.m.rectangle, 40, 40, 50, 50);
    FakeWidget& box = s.add(s.view, s.m.container, 0, 0, 200, 100);
    s.frame();
    struct Case
    {
        uint16_t x, y;
        KlyWidgetModel* expected;
    } const cases[] = {
        {20, 20, &a},  {45, 45, &b} /* painted later */, {89, 50, &b},
        {90, 50, nullptr} /* right edge excluded */, {199, 99, nullptr} /* container without touchBehavior */,
        {200, 50, nullptr} /* x = scene width */, {10, 100, nullptr},
    };
    for (Case const& k : cases)
        EXPECT_EQ(s.abstractor->evaluateTouch(k.x, k.y), k.expected) << k.x << "," << k.y;
    (void)box;

    // The handler has the last word, also for a miss.
    Handler h;
    h.answer = &box;
    s.abstractor->setTouchHandler(&h);
    EXPECT_EQ(s.abstractor->evaluateTouch(20, 20), &box);
    EXPECT_EQ(h.seen, &a);
    EXPECT_EQ(s.abstractor->evaluateTouch(150, 90), &box);
    EXPECT_EQ(h.seen, nullptr);
}

TEST(OpenVGTouch, ContainerTouchBehaviourAndModes)
{
    for (int32_t mode : {0, 1, 2})
    {
        SCOPED_TRACE(mode);
        TouchScene s(mode);
        FakeWidget& plain = s.add(s.view, s.m.container, 0, 0, 50, 50);
        FakeWidget& touchable = s.add(s.view, s.m.container, 100, 0, 50, 50);
        s.feature(touchable, "StateTouched").props.numbers[s.m.featureProperty("StateTouched", "touchBehavior")] = 0;
        s.frame();
        // Mode 0: the behaviour decides (-1 on a container: never). Mode 1:
        // bounds for all. Mode 2: precise, and a container has no shape.
        EXPECT_EQ(s.abstractor->evaluateTouch(10, 10), mode == 1 ? &plain : nullptr);
        EXPECT_EQ(s.abstractor->evaluateTouch(110, 10), mode == 2 ? nullptr : &touchable);
    }
}

TEST(OpenVGTouch, RotatedAndSingularWidgets)
{
    TouchScene s;
    FakeWidget& bar = s.add(s.view, s.m.rectangle, 0, 0, 100, 20);
    klytest::FakeFeature& rotation = s.feature(bar, "Rotation");
    rotation.props.booleans[s.m.featureProperty("Rotation", "rotationEnabled")] = true;
    rotation.props.floats[s.m.featureProperty("Rotation", "rotationAngleZ")] = 90;
    klytest::FakeFeature& pivot = s.feature(bar, "Pivot");
    pivot.props.floats[s.m.featureProperty("Pivot", "pivotX")] = 50;
    pivot.props.floats[s.m.featureProperty("Pivot", "pivotY")] = 10;
    FakeWidget& flat = s.add(s.view, s.m.rectangle, 150, 0, 40, 40);
    klytest::FakeFeature& scaling = s.feature(flat, "Scaling");
    scaling.props.booleans[s.m.featureProperty("Scaling", "scalingEnabled")] = true;
    scaling.props.floats[s.m.featureProperty("Scaling", "scalingX")] = 0;
    scaling.props.floats[s.m.featureProperty("Scaling", "scalingY")] = 100;
    s.frame();
    EXPECT_EQ(s.abstractor->evaluateTouch(50, 50), &bar) << "inside the rotated shape";
    EXPECT_EQ(s.abstractor->evaluateTouch(5, 10), nullptr) << "inside the unrotated bounds only";
    EXPECT_EQ(s.abstractor->evaluateTouch(150, 10), nullptr) << "determinant 0";
    int32_t point[2] = {50, 50};
    EXPECT_TRUE(s.abstractor->isTouchedBy(&bar, point, 1));
    // (50, 50) lies at (10, 10) of the bar; truncation toward zero may
    // give 9 for a result just below 10.
    EXPECT_NEAR(point[0], 10, 1) << "mapped into widget coordinates";
    EXPECT_NEAR(point[1], 10, 1);
}

// Scalings whose transform is not finite (0/0, infinities) place the widget
// nowhere: it is neither drawn (never handed to a client, no quad) nor hit,
// and conversions leave the point. Finite extremes keep their meaning with
// bounds and conversions clamped to the int32 range. Every float-to-int step
// is checked by the sanitizer build.
TEST(OpenVGTouch, NonFiniteAndExtremeScalings)
{
    class Recording : public NullClient
    {
    public:
        void objectAdded(KlyWidgetModel* w) override { added.push_back(w); }
        std::vector<KlyWidgetModel*> added;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    int32_t const top = std::numeric_limits<int32_t>::max(), bottom = std::numeric_limits<int32_t>::min();
    // The widget: (50, 0), 100 x 100, scaled in x; (20, 10) of it goes to the
    // screen, (60, 30) of the screen comes back and is touched.
    struct Case
    {
        char const* what;
        float scalingX;
        bool drawn, hit;
        int32_t screenX, backX;
    } const cases[] = {
        {"0/0", nan, false, false, 20, 60},
        {"+infinity", inf, false, false, 20, 60},
        {"-infinity", -inf, false, false, 20, 60},
        {"1e30", 1e30f, true, true, top, 0},
        {"-1e30: reaches x 50 from far left", -1e30f, true, false, bottom, 0},
        {"1e-30: no width left", 1e-30f, false, false, 50, top},
        {"200", 200, true, true, 90, 5},
    };
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        TouchScene s(1);
        Recording client;
        s.abstractor->registerClient(&client);
        FakeWidget& below = s.add(s.view, s.m.rectangle, 0, 0, 200, 100);
        FakeWidget& w = s.add(s.view, s.m.rectangle, 50, 0, 100, 100);
        w.props.strings[0] = "w";  // the name (property 0)
        below.props.strings[0] = "below";
        klytest::FakeFeature& scaling = s.feature(w, "Scaling");
        scaling.props.booleans[s.m.featureProperty("Scaling", "scalingEnabled")] = true;
        scaling.props.floats[s.m.featureProperty("Scaling", "scalingX")] = k.scalingX;
        scaling.props.floats[s.m.featureProperty("Scaling", "scalingY")] = 100;
        s.frame();
        KlyRect dirty{};
        s.abstractor->processChangedWidgets(dirty, &client, true);
        bool drawn = false, belowDrawn = false;
        for (KlyWidgetModel* a : client.added)
        {
            drawn = drawn || a == &w;
            belowDrawn = belowDrawn || a == &below;
        }
        EXPECT_EQ(drawn, k.drawn);
        EXPECT_TRUE(belowDrawn);
        EXPECT_EQ(s.abstractor->evaluateTouch(60, 30), k.hit ? &w : &below);
        EXPECT_EQ(s.abstractor->transformCoordinate(&w, 0, true, 20, 10), k.screenX);
        EXPECT_EQ(s.abstractor->transformCoordinate(&w, 1, true, 20, 10), 10);
        EXPECT_EQ(s.abstractor->transformCoordinate(&w, 0, false, 60, 30), k.backX);
        kly::memory::GrowArray<kly::container::String> names;
        kly::memory::GrowArray<int32_t> quads;
        s.abstractor->collectNamesAndQuads(names, quads);
        bool listed = false;
        for (size_t i = 0; i < names.size(); ++i)
            listed = listed || std::string(names[i].getUTF8()) == "w";
        EXPECT_EQ(listed, k.drawn);
        for (int32_t q : quads)
        {
            EXPECT_GE(q, -200);
            EXPECT_LE(q, 400);
        }
        s.abstractor->unregisterClient(&client);
    }
}

TEST(OpenVGTouch, PixelAlphaByKindAndCode)
{
    // Two pixels per row, two rows; the second pixel of the first row is
    // transparent wherever its alpha sits.
    uint8_t data[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case
    {
        int32_t kind, code, x, y;
        bool expected;
    } const cases[] = {
        {0, 0, 1, 0, true},   {2, 0, 1, 0, true},   {1, 0, 0, 0, true},  {1, 0, 1, 0, true},
        {3, 7, 1, 0, false},  {3, 8, 1, 0, false},  {3, 9, 1, 0, false}, {3, 9, 0, 0, true},
        {3, 9, 1, 1, true},   {3, 5, 0, 0, false},  {4, 0, 0, 0, false},
        {3, 9, 2, 0, false} /* outside: never read */, {3, 9, 0, 2, false}, {3, 9, -1, 0, false},
    };
    for (Case const& k : cases)
    {
        KlyDecodedPixels image{k.kind, k.code, data, 8, 2, 2};
        EXPECT_EQ(kly::openvg::pixelAlphaTest(image, k.x, k.y), k.expected)
            << k.kind << "/" << k.code << " at " << k.x << "," << k.y;
    }
    KlyDecodedPixels empty{0, 0, nullptr, 0, 2, 2};
    EXPECT_FALSE(kly::openvg::pixelAlphaTest(empty, 0, 0));
}
