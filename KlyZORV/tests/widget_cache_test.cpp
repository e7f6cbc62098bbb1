/*
 * Tests the cached drawing state of widgets and the table that collects it for a frame. The first
 * tests check the per-type properties, alignment codes, border limits and matrices of single
 * caches. The table tests then add caches by render type, force the lists to grow or fail to, and
 * pack widget corners into screen quads. The last one checks how a window caption is put together.
 */
#include <gtest/gtest.h>

#include <new>

#include "ZorvTestAllocator.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "zorv/Allocator.h"
#include "zorv/RendererConfig.h"
#include "zorv/WidgetCache.h"

using zorv::Matrix4;
using zorv::WidgetCache;
using zorv::WidgetTable;

namespace {

// Expects 16 values in column order, so a translation sits in elements 12 to 14.
void expectMatrix(Matrix4 const& m, std::vector<float> const& columnMajor)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(m.m[i], columnMajor[i], 1e-5f) << i;
}

} // namespace

TEST(RenderTypes, CacheAndDrawableColumns)
{
    // Both arrays are indexed by render type. A new type needs an entry in each, or the loop reads
    // past their ends.
    bool cache[] = {false, true, true, true, true, true, true, false, true, true, true, false};
    bool drawable[] = {false, true, true, true, true, false, false, false, false, true, false, false};
    for (int t = 0; t < zorv::kRenderTypeCount; ++t)
    {
        EXPECT_EQ(zorv::renderTypeHasCache(t), cache[t]) << t;
        EXPECT_EQ(zorv::renderTypeIsDrawable(t), drawable[t]) << t;
        // The constructor must derive the drawable flag from the type alone.
        WidgetCache c(nullptr, t);
        EXPECT_EQ((c.getFlags() & zorv::kFlagDrawable) != 0, drawable[t]) << t;
    }
    EXPECT_STREQ(zorv::kRenderTypeNames[4], "KlyLabel");
    EXPECT_STREQ(zorv::kRenderTypeNames[11], "KlyAbstractWidget");
}

TEST(Alignment, Map)
{
    EXPECT_EQ(zorv::mapHorizontalAlignment(0), 0);
    EXPECT_EQ(zorv::mapHorizontalAlignment(1), 1);
    EXPECT_EQ(zorv::mapHorizontalAlignment(2), 2);
    EXPECT_EQ(zorv::mapHorizontalAlignment(3), 0x7fffffff);
    EXPECT_EQ(zorv::mapHorizontalAlignment(-1), 0x7fffffff);
    // Unlike the horizontal codes, which map to themselves, the vertical codes 0 and 1 change
    // places. Values outside 0 to 2 give 0x7fffffff in both.
    EXPECT_EQ(zorv::mapVerticalAlignment(0), 1);
    EXPECT_EQ(zorv::mapVerticalAlignment(1), 0);
    EXPECT_EQ(zorv::mapVerticalAlignment(2), 2);
    EXPECT_EQ(zorv::mapVerticalAlignment(3), 0x7fffffff);
}

TEST(WidgetCache, BorderClamp)
{
    EXPECT_EQ(WidgetCache::clampBorder(60, 100, 40), 40u);
    // As an unsigned number -5 becomes 4294967291, so it counts as a huge border and is cut to the
    // smaller side, 40.
    EXPECT_EQ(WidgetCache::clampBorder(static_cast<uint32_t>(-5), 100, 40), 40u);
    EXPECT_EQ(WidgetCache::clampBorder(10, 0, 40), 0u);
    // A zero or negative side leaves no room for a border, so the result is 0 instead of a wrapped
    // number.
    EXPECT_EQ(WidgetCache::clampBorder(10, -3, 40), 0u);
    EXPECT_EQ(WidgetCache::clampBorder(3, 100, 40), 3u);
}

TEST(WidgetCache, GettersAndChildTransforms)
{
    WidgetCache c(nullptr, zorv::kRenderRectangle);
    c.x = 10;
    c.y = 20;
    c.worldTransform = Matrix4::translation(100, 200, 0);
    c.featureTransform = Matrix4::scale(2, 3, 1);
    // The clip holds left, top, right and bottom, while the rectangle form holds sizes: 25 - 5 =
    // 20 and 46 - 6 = 40.
    c.clip = {5, 6, 25, 46};
    c.childOffset[0] = -7;
    c.childOffset[1] = 9;
    zorv::IntRect r = c.getClipAsRect();
    EXPECT_EQ(r.x, 5);
    EXPECT_EQ(r.y, 6);
    EXPECT_EQ(r.width, 20);
    EXPECT_EQ(r.height, 40);
    int32_t ox, oy;
    c.getChildOffset(ox, oy);
    EXPECT_EQ(ox, -7);
    EXPECT_EQ(oy, 9);
    Matrix4 t;
    // Children get the world translation plus the widget's position, 100 + 10 and 200 + 20, with
    // the feature scale applied before it, so the scale does not touch the offset.
    c.getChildTransform(t);
    expectMatrix(t, {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 110, 220, 0, 1});
    // Changing just the type shows what each one leaves out: a model drops the feature transform,
    // and a custom effect passes on the identity.
    c.type = zorv::kRenderModel;
    c.getChildTransform(t);
    expectMatrix(t, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 110, 220, 0, 1});
    c.type = zorv::kRenderCustomEffect;
    c.getChildTransform(t);
    expectMatrix(t, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
}

TEST(WidgetCache, RectangleFillMatrixByHand)
{
    WidgetCache c(nullptr, zorv::kRenderRectangle);
    c.x = 10;
    c.y = 20;
    c.width = 100;
    c.height = 40;
    c.drawOrder = 5;
    c.rectangle.borderThickness = 4;
    Matrix4 widget, copy, fill;
    float size[4];
    // The widget and copy matrices carry position, with the draw order as z, but no size. Width,
    // height and the border (twice) come back in the size array instead.
    c.computeDrawMatrices(widget, copy, size, &fill);
    expectMatrix(widget, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 5, 1});
    expectMatrix(copy, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 5, 1});
    // translate(10 + 4, 20 + 4, 5) * scale(100 - 8, 40 - 8, 1)
    expectMatrix(fill, {92, 0, 0, 0, 0, 32, 0, 0, 0, 0, 1, 0, 14, 24, 5, 1});
    EXPECT_EQ(size[0], 100.0f);
    EXPECT_EQ(size[1], 40.0f);
    EXPECT_EQ(size[2], 4.0f);
    EXPECT_EQ(size[3], 4.0f);
}

TEST(WidgetTable, AddResultPerRenderTypeAndGrowth)
{
    zorvtest::GuardedAllocator alloc;
    // The table lives in frame memory taken from the guarded allocator, and the frame has to be
    // begun before anything is created in it.
    zorv::LinearAllocator frame(alloc);
    ASSERT_TRUE(frame.beginFrame());
    WidgetTable* table = nullptr;
    ASSERT_TRUE(WidgetTable::create(frame, table));
    std::vector<WidgetCache*> caches;
    for (int t = 0; t < zorv::kRenderTypeCount; ++t)
        caches.push_back(new WidgetCache(nullptr, t));
    WidgetCache readyLabel(nullptr, zorv::kRenderLabel);
    readyLabel.flags |= zorv::kFlagLabelReady;
    // A false result does not keep a cache out of the list of all widgets. The label from the loop
    // is not ready, so it returns true but is left out of the labels.
    bool results[] = {false, true, true, true, true, false, true, false, true, true, false, false};
    for (int t = 0; t < zorv::kRenderTypeCount; ++t)
        EXPECT_EQ(table->add(t, caches[t]), results[t]) << t;
    EXPECT_TRUE(table->add(zorv::kRenderLabel, &readyLabel));
    EXPECT_EQ(table->view, caches[1]);
    EXPECT_EQ(table->rectangles.count, 1u);
    EXPECT_EQ(table->images.count, 1u);
    EXPECT_EQ(table->labels.count, 1u); // only the ready one
    EXPECT_EQ(table->labels.entries[0], &readyLabel);
    EXPECT_EQ(table->models.count, 1u);
    // Twelve caches from the loop and the ready label make 13, so 12 is the last valid index.
    EXPECT_EQ(table->all.count, 13u);
    EXPECT_EQ(table->getWidget(0), caches[0]);
    EXPECT_EQ(table->getWidget(13), nullptr);
    // This brings the rectangles to 1 + 1100 = 1101 and the full list to 1113. Both pass 1024 and
    // double to 2048, and the last index is 1112.
    for (int i = 0; i < 1100; ++i)
        ASSERT_TRUE(table->add(zorv::kRenderRectangle, caches[2]));
    EXPECT_EQ(table->rectangles.capacity, 2048u);
    EXPECT_EQ(table->all.capacity, 2048u);
    EXPECT_EQ(table->getWidget(1112), caches[2]);
    // The table goes first, then the frame ends and gives its memory back. The table only points
    // at the caches, so they are deleted separately.
    WidgetTable::destroy(frame, table);
    frame.endFrame();
    frame.releaseAll();
    for (auto* c : caches)
        delete c;
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    EXPECT_EQ(alloc.guardErrors(), 0u);
}

TEST(WidgetTable, FullListDropsTheEntry)
{
    zorvtest::GuardedAllocator alloc;
    WidgetTable* table = nullptr;
    ASSERT_TRUE(WidgetTable::create(alloc, table));
    WidgetCache c(nullptr, zorv::kRenderImage);
    // Fills the list to its starting capacity, so the next add has to allocate. When that fails,
    // the entry is refused and the 1024 present stay.
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE(table->add(zorv::kRenderImage, &c));
    alloc.failAfter(0);
    EXPECT_FALSE(table->add(zorv::kRenderImage, &c));
    alloc.failAfter(-1);
    EXPECT_EQ(table->images.count, 1024u);
    WidgetTable::destroy(alloc, table);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    // Creation that fails partway must return the blocks it already took.
    alloc.failAfter(3);
    EXPECT_FALSE(WidgetTable::create(alloc, table));
    alloc.failAfter(-1);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST(WidgetTable, PackScreenQuadsClamps)
{
    zorvtest::GuardedAllocator alloc;
    WidgetTable* table = nullptr;
    ASSERT_TRUE(WidgetTable::create(alloc, table));
    WidgetCache near(nullptr, zorv::kRenderRectangle);
    near.x = 10;
    near.y = 20;
    near.width = 30;
    near.height = 40;
    // The half-pixel shifts put the edges at 10.5, 19.5, 40.5 and 59.5, so each one depends on the
    // rounding rule.
    near.worldTransform = Matrix4::translation(0.5f, -0.5f, 0);
    near.name.appendUTF8("near");
    WidgetCache far(nullptr, zorv::kRenderImage);
    far.x = 5000;
    far.y = -3000;
    far.width = 10;
    far.height = 10;
    far.name.appendUTF8("far");
    table->add(near.type, &near);
    table->add(far.type, &far);
    KlyChunkStringArray names;
    KlyChunkArray<uint32_t> quads;
    ASSERT_TRUE(WidgetTable::packScreenQuads(*table, names, quads, 800, 480));
    ASSERT_EQ(names.GetLength(), 2u);
    ASSERT_EQ(quads.GetCount(), 16u);
    std::vector<uint32_t> raw(16);
    quads.Read(0, raw.data(), 16);
    // The quads are stored unsigned; converting back to signed makes -480 readable again.
    std::vector<int32_t> q(raw.begin(), raw.end());
    // Halves away from zero: 10.5 -> 11, 19.5 -> 20.
    EXPECT_EQ(std::vector<int32_t>(q.begin(), q.begin() + 8), (std::vector<int32_t>{11, 20, 41, 20, 41, 60, 11, 60}));
    // For an 800 x 480 screen, x is limited to 2 * 800 = 1600 and y to -480. All four corners of
    // this widget lie beyond both, so its quad shrinks to a point.
    EXPECT_EQ(std::vector<int32_t>(q.begin() + 8, q.end()),
              (std::vector<int32_t>{1600, -480, 1600, -480, 1600, -480, 1600, -480}));
    kly::container::String n;
    // Names and quads share their order: name 1 belongs to the second group of eight numbers.
    names.GetStringEx(1, n);
    EXPECT_STREQ(n.getUTF8(), "far");
    WidgetTable::destroy(alloc, table);
}

TEST(WindowCaption, Rows)
{
    struct Row
    {
        char const* caption;
        char const* project;
        char const* scene;
        char const* expected;
    };
    // A caption that is set replaces everything else. Otherwise scene and project are joined, and
    // an empty or null project is dropped together with its separator.
    Row rows[] = {{"", "Demo", "Main", "Main - Demo - QW Varnok KLY"},
                  {"", "", "Main", "Main - QW Varnok KLY"},
                  {nullptr, nullptr, "Main", "Main - QW Varnok KLY"},
                  {"My window", "Demo", "Main", "My window"}};
    for (auto const& r : rows)
    {
        zorv::RendererConfig config = {};
        config.windowCaption = r.caption;
        config.projectName = r.project;
        EXPECT_STREQ(zorv::WindowCaption::make(config, r.scene).getUTF8(), r.expected);
    }
}
