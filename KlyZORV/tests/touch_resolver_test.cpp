#include <gtest/gtest.h>

#include <math.h>
#include <vector>

#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/OpacityMask.h"
#include "zorv/ResourceLoader.h"
#include "zorv/TouchResolver.h"

using zorv::TouchResolver;
using zorv::WidgetCache;

namespace {

// Masks by resource handle; handle 0 has none. The masks are owned here.
class MaskLoader : public zorv::ResourceLoaderImpl, public KlyResourceLoader
{
public:
    MaskLoader() : zorv::ResourceLoaderImpl(recognizers) {}
    bool loadOpacityMask(KlyResourceValue resource, KlyResourceDataRef& out) override
    {
        ++loads;
        if (resource == 0 || resource > masks.size())
            return false;
        out.reset(masks[resource - 1].get());
        return true;
    }
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const&, unsigned&) override { return out; }
    void deleteData(KlyResourceData*) override {}

    zorv::FormatRecognizerTable recognizers;
    std::vector<std::unique_ptr<zorv::OpacityMask>> masks;
    unsigned loads = 0;
};

} // namespace

TEST(TouchResolver, OverlapEdgesAndClip)
{
    zorvtest::GuardedAllocator a;
    TouchResolver r(a, nullptr);
    ASSERT_TRUE(r.init());
    zorvtest::WidgetBuilder b;
    WidgetCache& back = b.rectangle(0, 0, 100, 100, 0xFFFFFFFF);
    WidgetCache& front = b.rectangle(50, 50, 100, 100, 0xFFFFFFFF);
    WidgetCache& clipped = b.rectangle(200, 0, 100, 100, 0xFFFFFFFF);
    zorvtest::WidgetBuilder::clipTo(clipped, 200, 0, 250, 50);
    int ids[3];
    r.addWidget(back, &ids[0]);
    r.addWidget(front, &ids[1]);
    r.addWidget(clipped, &ids[2]);
    struct Case
    {
        uint32_t x, y;
        void const* want;
    };
    Case const cases[] = {
        {10, 10, &ids[0]},   // back only
        {75, 75, &ids[1]},   // overlap: the one drawn later
        {0, 0, &ids[0]},     // left and top edges hit
        {100, 10, nullptr},  // right edge of back (u = 1) misses
        {10, 100, nullptr},  // bottom edge
        {149, 149, &ids[1]},
        {220, 20, &ids[2]},  // inside the viewport's clip
        {260, 20, nullptr},  // inside the widget, outside its clip
        {400, 400, nullptr},
    };
    for (Case const& c : cases)
        EXPECT_EQ(r.resolve(c.x, c.y), c.want) << c.x << "," << c.y;
    r.clear();
    EXPECT_EQ(r.resolve(10, 10), nullptr);
    EXPECT_EQ(a.liveBlocks(), 1u); // the table's buckets
}

TEST(TouchResolver, RotatedHiddenRemovedAndEmptyWidgets)
{
    zorvtest::GuardedAllocator a;
    TouchResolver r(a, nullptr);
    ASSERT_TRUE(r.init());
    zorvtest::WidgetBuilder b;
    // A 100 x 100 square rotated by 45 degrees about its top-left corner at
    // (200, 0): its corners are (200, 0), (270.7, 70.7), (200, 141.4),
    // (129.3, 70.7).
    WidgetCache& rotated = b.rectangle(200, 0, 100, 100, 0xFFFFFFFF);
    float c = cosf(3.14159265f / 4), s = sinf(3.14159265f / 4);
    rotated.featureTransform = zorv::Matrix4::identity();
    rotated.featureTransform.at(0, 0) = c;
    rotated.featureTransform.at(0, 1) = -s;
    rotated.featureTransform.at(1, 0) = s;
    rotated.featureTransform.at(1, 1) = c;
    WidgetCache& hidden = b.rectangle(0, 0, 50, 50, 0xFFFFFFFF);
    hidden.flags &= ~zorv::kFlagVisible;
    WidgetCache& empty = b.rectangle(0, 0, 0, 0, 0xFFFFFFFF);
    WidgetCache& plain = b.rectangle(300, 300, 10, 10, 0xFFFFFFFF);
    int ids[4];
    r.addWidget(rotated, &ids[0]);
    r.addWidget(hidden, &ids[1]);
    r.addWidget(empty, &ids[2]);
    r.addWidget(plain, &ids[3]);
    EXPECT_EQ(r.count(), 2u);
    EXPECT_EQ(r.resolve(200, 70), &ids[0]);
    EXPECT_EQ(r.resolve(140, 70), &ids[0]);
    EXPECT_EQ(r.resolve(260, 10), nullptr); // inside the unrotated square only
    EXPECT_EQ(r.resolve(10, 10), nullptr);  // hidden
    EXPECT_EQ(r.resolve(0, 0), nullptr);    // 0 x 0 widget
    EXPECT_EQ(r.resolve(305, 305), &ids[3]);
    r.removeWidget(&ids[3]);
    EXPECT_EQ(r.resolve(305, 305), nullptr);
}

TEST(TouchResolver, MaskedImageLetsTouchesThroughItsHoles)
{
    zorvtest::GuardedAllocator a;
    MaskLoader loader;
    // 2 x 1 image: left pixel transparent, right opaque.
    loader.masks.emplace_back(new zorv::OpacityMask(1, &loader));
    uint8_t alpha[] = {0, 255};
    ASSERT_TRUE(loader.masks[0]->set(2, 1, alpha, 2, 2, 1, 0));
    TouchResolver r(a, &loader);
    ASSERT_TRUE(r.init());
    zorvtest::WidgetBuilder b;
    WidgetCache& under = b.rectangle(0, 0, 100, 100, 0xFFFFFFFF);
    WidgetCache& image = b.image(0, 0, 100, 100, 1, 1);
    image.flags |= zorv::kFlagTouchBehavior;
    WidgetCache& noMask = b.image(200, 0, 100, 100, 7, 1);
    noMask.flags |= zorv::kFlagTouchBehavior;
    int ids[3];
    r.addWidget(under, &ids[0]);
    r.addWidget(image, &ids[1]);
    r.addWidget(noMask, &ids[2]);
    EXPECT_EQ(r.resolve(25, 50), &ids[0]); // transparent half: falls through
    EXPECT_EQ(r.resolve(75, 50), &ids[1]);
    EXPECT_EQ(r.resolve(250, 50), nullptr); // its mask cannot be loaded
    r.clear();
    // Every mask reference went with the entries.
    EXPECT_EQ(loader.masks[0]->getTracker()->getStrongCount(), 0);
}

TEST(TouchResolver, MaskRangeFollowsPlacement)
{
    zorvtest::WidgetBuilder b;
    float range[4];
    // Original size 200 wide in 100, centred: the middle half of the mask.
    WidgetCache& c = b.image(0, 0, 100, 100, 1, 0, 1, 0);
    TouchResolver::maskRange(200, 100, c, range);
    EXPECT_FLOAT_EQ(range[0], 0.25f);
    EXPECT_FLOAT_EQ(range[1], 0.75f);
    EXPECT_FLOAT_EQ(range[2], 0.0f);
    EXPECT_FLOAT_EQ(range[3], 1.0f);
    c.image.scaleMode = 9;
    TouchResolver::maskRange(200, 100, c, range);
    EXPECT_FLOAT_EQ(range[1], 0.0f);
}
