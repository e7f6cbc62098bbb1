#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "KlyImageInfo.h"
#include "ZorvMemoryImages.h"
#include "ZorvTestAllocator.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/ImageCacheRecord.h"
#include "zorv/WidgetCache.h"

namespace {

struct FakeTexture
{
    int id;
};
struct FakeBuffer
{
    int id;
};
using Record = zorv::ImageCacheRecord<FakeTexture, FakeBuffer>;

// A back-end that logs the bookkeeping's calls; textures found cached are
// those of `cached`, and creation or grid building can be refused.
template <bool LoadsForCachedTexture>
struct LoggingHooks
{
    static constexpr bool kLoadsForCachedTexture = LoadsForCachedTexture;
    static constexpr char const* kTag = "image_cache_record_test";
    static constexpr char const* kOutOfMemoryText = "out of memory\n";

    zorvtest::GuardedAllocator memory;
    std::set<uintptr_t> cached;
    bool refuseTexture = false;
    bool refuseGrid = false;
    std::string log;
    FakeTexture texture = {1};
    FakeBuffer vertices = {2};
    FakeBuffer indices = {3};

    Record* cacheOf(zorv::WidgetCache const& w) { return static_cast<Record*>(w.renderData[0]); }
    void attach(zorv::WidgetCache& w, Record* c) { w.renderData[0] = c; }
    void detach(zorv::WidgetCache& w) { w.renderData[0] = nullptr; }
    zorv::Allocator& allocator() { return memory; }
    void releaseTexture(Record& c) { log += c.texture != nullptr ? "releaseTexture;" : ""; }
    void releaseGrid(Record& c)
    {
        log += c.ninePatchVertices != nullptr ? "releaseGrid;" : "";
        c.ninePatchVertices = c.ninePatchIndices = nullptr;
        c.indexCount = 0;
        c.grid.reset();
    }
    FakeTexture* findCached(uintptr_t resource)
    {
        log += "find;";
        return cached.count(resource) != 0 ? &texture : nullptr;
    }
    bool loadImage(zorv::ResourceLoaderImpl* loader, uintptr_t resource, KlyResourceDataRef& data)
    {
        log += "load;";
        return loader != nullptr && loader->loadImage(static_cast<KlyResourceValue>(resource), data);
    }
    bool createTexture(KlyImageInfo const&, KlyResourceDataRef const&, Record& c)
    {
        log += "create;";
        c.texture = refuseTexture ? nullptr : &texture;
        return c.texture != nullptr;
    }
    bool buildGrid(KlyImageInfo const&, zorv::WidgetCache const& w, Record& c)
    {
        log += "grid" + std::to_string(w.width) + ";";
        if (refuseGrid)
            return false;
        c.ninePatchVertices = &vertices;
        c.ninePatchIndices = &indices;
        c.indexCount = 6;
        return true;
    }
};

struct Case
{
    char const* name;
    bool loadsForCachedTexture;
    bool cached;
    int32_t scaleMode;
    bool refuseGrid;
    // Between the frames: the widget's width, its resource.
    int32_t secondWidth;
    uintptr_t secondResource;
    char const* firstFrame;
    char const* secondFrame;
    uint8_t gridFailed;
};

template <bool Loads>
void runCase(Case const& c)
{
    zorvtest::MemoryImageLoader loader;
    std::vector<uint8_t> rgb(30 * 20 * 3, 200);
    for (uintptr_t resource : {uintptr_t(2), uintptr_t(3)})
        loader.images[static_cast<KlyResourceValue>(resource)] = zorvtest::makeMemoryImage(
            KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 30, 20, 90, rgb, true, {{10, 20}}, {{5, 15}});
    LoggingHooks<Loads> hooks;
    if (c.cached)
        hooks.cached.insert(2);
    hooks.refuseGrid = c.refuseGrid;
    zorvtest::WidgetBuilder widgets;
    zorv::WidgetCache& w = widgets.image(0, 0, 90, 60, 2, c.scaleMode);
    using Book = zorv::ImageCacheBook<Record, LoggingHooks<Loads>>;
    auto frame = [&]() {
        hooks.log.clear();
        Record* r = Book::recordFor(w, w.image.resource, hooks);
        EXPECT_NE(r, nullptr);
        if (r != nullptr)
            Book::refresh(w, w.image.resource, w.image.scaleMode == 1, w.width, w.height, *r, &loader, hooks);
        return hooks.log;
    };
    EXPECT_EQ(frame(), c.firstFrame);
    w.width = c.secondWidth;
    w.image.resource = c.secondResource;
    EXPECT_EQ(frame(), c.secondFrame);
    Record const* r = hooks.cacheOf(w);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->grid.failed, c.gridFailed);
    EXPECT_EQ(r->imageWidth, c.loadsForCachedTexture || !c.cached || c.scaleMode == 1 ? 30u : 0u);
    zorv::WidgetCache* all[] = {&w};
    hooks.log.clear();
    Book::release(all, 1, hooks);
    EXPECT_EQ(hooks.cacheOf(w), nullptr);
    EXPECT_EQ(hooks.memory.usedBytes(), 0u);
}

// What one widget's texture and grid go through over two frames.
TEST(ImageCacheBook, TexturesAndGridsFollowTheWidget)
{
    Case const cases[] = {
        // A texture found cached needs no image unless the back-end places
        // by the image's size or a grid is wanted.
        {"cached, no grid", false, true, 0, false, 90, 2, "find;", "", 0},
        {"cached, no grid, placed by image size", true, true, 0, false, 90, 2, "load;find;", "", 0},
        // The second widget of an image finds the texture cached and still
        // gets a grid of its own size.
        {"cached, grid", false, true, 1, false, 90, 2, "find;load;grid90;", "", 0},
        {"cached, grid, placed by image size", true, true, 1, false, 90, 2, "load;find;grid90;", "", 0},
        // A resized widget gets its grid rebuilt on the texture it has.
        {"resized", false, false, 1, false, 40, 2, "find;load;create;grid90;", "releaseGrid;load;grid40;", 0},
        {"resized, placed by image size", true, false, 1, false, 40, 2, "load;find;create;grid90;",
         "releaseGrid;load;grid40;", 0},
        // A grid that cannot be built is marked and not retried at the same
        // size.
        {"grid refused", false, false, 1, true, 90, 2, "find;load;create;grid90;", "", 1},
        {"grid refused, then resized", true, false, 1, true, 40, 2, "load;find;create;grid90;", "load;grid40;", 1},
        // A new resource drops texture and grid first.
        {"new resource", false, false, 1, false, 90, 3, "find;load;create;grid90;",
         "releaseTexture;releaseGrid;find;load;create;grid90;", 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.loadsForCachedTexture)
            runCase<true>(c);
        else
            runCase<false>(c);
    }
}

// No memory for a record: the widget gets none and a later frame tries
// again.
TEST(ImageCacheBook, NoRecordWithoutMemory)
{
    LoggingHooks<false> hooks;
    zorvtest::WidgetBuilder widgets;
    zorv::WidgetCache& w = widgets.image(0, 0, 90, 60, 2, 1);
    using Book = zorv::ImageCacheBook<Record, LoggingHooks<false>>;
    hooks.memory.failAfter(0);
    EXPECT_EQ(Book::recordFor(w, 2, hooks), nullptr);
    EXPECT_EQ(hooks.cacheOf(w), nullptr);
    hooks.memory.failAfter(-1);
    Record* r = Book::recordFor(w, 2, hooks);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hooks.cacheOf(w), r);
    EXPECT_EQ(r->resource, 2u);
    EXPECT_EQ(r->texture, nullptr);
    zorv::WidgetCache* all[] = {&w};
    Book::release(all, 1, hooks);
}

} // namespace
