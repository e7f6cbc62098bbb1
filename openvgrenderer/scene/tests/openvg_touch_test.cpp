// Touch evaluation over scenes processed by the real connector and walk:
// competition between candidates, edges, rotated widgets, singular
// transforms, touch behaviours and the pixel alpha test.

#include <gtest/gtest.h>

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
