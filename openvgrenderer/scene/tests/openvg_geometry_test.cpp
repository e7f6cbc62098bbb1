// Geometry services over scenes processed by the real connector and walk:
// widget <-> screen conversion, image placement, names and corners.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "SceneAbstractorImpl.h"
#include "SceneConnectorImpl.h"
#include "openvg_scene_fixture.h"

using kly::openvg::KlyTransform2D;
using kly::openvg::SceneAbstractorImpl;
using kly::openvg::KlyRect;
using kly::openvg::OpenVGSceneAbstractor;
using kly::openvg::SceneConnectorImpl;
using klytest::FakeWidget;
using namespace vgscenetest;

// Checks geometry answers on small scenes: points converted between widget and screen, the
// rectangle and transform of a placed image, the image pixel under a point, and the corner points
// of named widgets. All but the placement table go through a scene's abstractor, so pending
// widgets must be processed first, by an explicit frame or by the conversion itself. Placement is
// a static function that works on the rectangle and transform passed in and needs no scene.
// Widgets never added to a scene serve as the case without an object.
TEST(OpenVGGeometry, WidgetToScreenAndBack)
{
    TouchScene s;
    FakeWidget& w = s.add(s.view, s.m.rectangle, 10, 20, 30, 30);
    FakeWidget& turned = s.add(s.view, s.m.rectangle, 50, 0, 40, 40);
    klytest::FakeFeature& rotation = s.feature(turned, "Rotation");
    rotation.props.booleans[s.m.featureProperty("Rotation", "rotationEnabled")] = true;
    rotation.props.floats[s.m.featureProperty("Rotation", "rotationAngleZ")] = 30;
    FakeWidget stranger(s.m.rectangle);
    // No explicit frame: the conversion runs the pending frame work itself.
    s.abstractor->widgetAdded(&s.view);
    // The second argument picks the axis of the result (0 is x, 1 is y), the third the direction,
    // with true towards the screen: 1 + 10 = 11, and back 22 - 20 = 2.
    EXPECT_EQ(s.abstractor->transformCoordinate(&w, 0, true, 1, 2), 11);
    EXPECT_EQ(s.abstractor->transformCoordinate(&w, 1, false, 11, 22), 2);
    EXPECT_EQ(s.abstractor->transformCoordinate(&stranger, 0, true, 5, 5), 0) << "no object";
    int32_t p[2] = {20, 10}, screen[2], back[2];
    s.abstractor->transformPoint(screen, &turned, true, p);
    s.abstractor->transformPoint(back, &turned, false, screen);
    // Points are whole numbers, so going through the 30 degree rotation and back may lose a unit
    // to rounding.
    EXPECT_NEAR(back[0], 20, 1);
    EXPECT_NEAR(back[1], 10, 1);
    EXPECT_NE(screen[0], 70) << "rotated, not only moved";
}

TEST(OpenVGGeometry, ImagePlacementTable)
{
    // The axes are coded differently: h is 0 leading, 1 centred, 2 trailing, while v is 0 centred,
    // 1 top, 2 bottom. In mode 0 a 50 wide image is centred at (100 - 50) / 2 = 25, and a 200 wide
    // one starts at (100 - 200) / 2 = -50. Keeping the aspect of 200 x 100 gives scale 0.5, a
    // drawn height of 50 and y = 25. A zero size leaves the scale at 1.
    struct Case
    {
        char const* what;
        int32_t mode, h, v;
        uint32_t iw, ih;
        KlyRect expected;
        float scale;
    } const cases[] = {
        {"own size centred", 0, 1, 0, 50, 50, {25, 25, 50, 50}, 1},
        {"own size trailing, bottom", 0, 2, 2, 50, 50, {50, 50, 50, 50}, 1},
        {"own size leading, top", 0, 0, 1, 50, 50, {0, 0, 50, 50}, 1},
        {"larger than the widget, centred: moves left and grows", 0, 1, 1, 200, 50, {-50, 0, 250, 50}, 1},
        {"keep aspect 200 x 100", 2, 0, 0, 200, 100, {0, 25, 200, 100}, 0.5f},
        {"fit to size 200 x 100", 1, 0, 0, 200, 100, {0, 0, 200, 100}, 0.5f},
        {"keep aspect with a zero size", 2, 0, 0, 0, 100, {0, 0, 0, 100}, 1},
    };
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.what);
        KlyRect r{0, 0, 100, 100};
        KlyTransform2D m = KlyTransform2D::identity();
        // Both r and m are changed in place. In the scaled rows r leaves with the unscaled image
        // size and m holds the scale, so both are needed to know the drawn area.
        SceneAbstractorImpl::placeImage(r, m, k.mode, k.h, k.v, true, k.iw, k.ih);
        EXPECT_EQ(r.x, k.expected.x);
        EXPECT_EQ(r.y, k.expected.y);
        EXPECT_EQ(r.width, k.expected.width);
        EXPECT_EQ(r.height, k.expected.height);
        EXPECT_FLOAT_EQ(m.m[0], k.scale);
    }
    // Scaling happens around the image origin: pixel (0, 0) stays put.
    KlyRect r{0, 0, 100, 100};
    KlyTransform2D m = KlyTransform2D::identity();
    SceneAbstractorImpl::placeImage(r, m, 2, 0, 0, true, 200, 100);
    float x = float(r.x), y = float(r.y);
    // Scaling around the coordinate origin instead would turn y 25 into 12.5.
    m.apply(x, y);
    EXPECT_FLOAT_EQ(x, 0);
    EXPECT_FLOAT_EQ(y, 25);
}

TEST(OpenVGGeometry, ImageContentOfAnImageWidget)
{
    TouchScene s;
    FakeWidget& image = s.add(s.view, s.m.image, 0, 0, 100, 100);
    s.frame();
    // The right edge is exclusive: x 99 is the last column of a 100 wide widget and x 100 is
    // already outside.
    int32_t in[2] = {99, 99}, out[2] = {100, 0}, pixel[2];
    EXPECT_TRUE(s.abstractor->isInImageContent(&image, in));
    EXPECT_FALSE(s.abstractor->isInImageContent(&image, out));
    s.abstractor->toImageCoordinates(&image, in, pixel);
    EXPECT_EQ(pixel[0], 99);
    FakeWidget stranger(s.m.image);
    s.abstractor->toImageCoordinates(&stranger, in, pixel);
    // pixel[0] still held 99 from the call before, so the -1 must have been written by this call.
    EXPECT_EQ(pixel[0], -1);
    EXPECT_EQ(pixel[1], -1);
}

TEST(OpenVGGeometry, NamesAndClampedQuadsInPaintingOrder)
{
    TouchScene s;  // 200 x 100
    FakeWidget& a = s.add(s.view, s.m.rectangle, 10, 10, 20, 20);
    FakeWidget& huge = s.add(s.view, s.m.rectangle, -1000, 5, 5000, 10);
    FakeWidget& unnamed = s.add(s.view, s.m.rectangle, 0, 0, 5, 5);
    a.props.strings[0] = "a";
    huge.props.strings[0] = "huge";
    // A string as the last property is not a name.
    unnamed.props.strings[7] = "not a name";
    s.frame();
    kly::memory::GrowArray<kly::container::String> names;
    kly::memory::GrowArray<int32_t> quads;
    s.abstractor->collectNamesAndQuads(names, quads);
    ASSERT_EQ(names.size(), 2u) << "a widget without name is skipped";
    ASSERT_EQ(quads.size(), 16u);
    std::vector<int32_t> q(&quads[0], &quads[0] + 16);
    // Each widget gives four x, y pairs, clockwise from the top left. The huge one spans x -1000
    // to 4000 and is cut to one scene width beyond either side, -200 to 400; its y values lie
    // within range and stay.
    EXPECT_EQ(q, (std::vector<int32_t>{10, 10, 30, 10, 30, 30, 10, 30, -200, 5, 400, 5, 400, 15, -200, 15}));
    EXPECT_STREQ(names[0].getUTF8(), "a");
    EXPECT_STREQ(names[1].getUTF8(), "huge");
}
