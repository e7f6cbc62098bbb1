/*
 * Checks how AtlasPages keeps a texture and a vertex buffer per glyph atlas in step with a
 * GlyphCache and a StreamBuffer. The hooks log a token for each back-end call, so a whole
 * synchronisation is compared as one string, order included. One test walks a single AtlasPages
 * through new, unchanged, dirty and vanished atlases; the other lets first the page table and then
 * a texture fail. Both end by releasing the pages through the hooks, freeing the table and
 * counting the live blocks.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ZorvTestAllocator.h"
#include "zorv/AtlasPages.h"
#include "zorv/GlyphCache.h"
#include "zorv/LabelProcessor.h"

namespace {

struct FakeTexture
{
    int atlasWidth;
};
struct FakeBuffer
{
    uint32_t vertices;
};

// A back-end that logs the page calls; texture creation can be refused.
struct LoggingHooks
{
    static constexpr char const* kTag = "atlas_pages_test";

    // A deque keeps its elements in place while it grows at the back, so the pointers handed out
    // by createTexture and syncVertices stay valid; a vector could move them.
    std::deque<FakeTexture> textures;
    std::deque<FakeBuffer> buffers;
    bool refuseTexture = false;
    std::string log;

    FakeTexture* createTexture(zorv::GlyphCacheAtlas const& atlas)
    {
        // Logged before the refusal, so a refused attempt leaves a token too.
        log += "create" + std::to_string(atlas.width) + ";";
        if (refuseTexture)
            return nullptr;
        textures.push_back(FakeTexture{atlas.width});
        return &textures.back();
    }
    bool updateTexture(FakeTexture* t, zorv::GlyphCacheAtlas const&)
    {
        log += "update" + std::to_string(t->atlasWidth) + ";";
        return true;
    }
    void releaseTexture(FakeTexture* t) { log += "release" + std::to_string(t->atlasWidth) + ";"; }
    bool syncVertices(FakeBuffer*& slot, void const*, uint32_t count)
    {
        log += "vertices" + std::to_string(count) + ";";
        // A buffer is made at the first non-zero count and keeps that count for its destroy token;
        // until then the slot stays null.
        if (slot == nullptr && count > 0)
        {
            buffers.push_back(FakeBuffer{count});
            slot = &buffers.back();
        }
        return true;
    }
    void destroyVertices(FakeBuffer* b) { log += "destroy" + std::to_string(b->vertices) + ";"; }
};

struct Bitmap
{
    std::vector<uint8_t> pixels;
    // Points into `pixels`, so the Bitmap has to live as long as this is in use.
    KlyGlyphBitmap b;
    Bitmap(uint16_t w, uint16_t h) : pixels(static_cast<size_t>(w) * h, 9)
    {
        b = KlyGlyphBitmap{pixels.data(), w, h, 0, 0};
    }
};

// A glyph cache of `atlases` atlases of the width given, one big glyph
// each.
void fill(zorv::GlyphCache& cache, zorv::Allocator& a, uint16_t width, uint32_t atlases)
{
    ASSERT_TRUE(cache.init(a, width, 128, 1000));
    // For the widths used here a second glyph fits neither beside the first nor, with 100 of 128
    // rows taken, below it, so every registration opens an atlas.
    Bitmap big(static_cast<uint16_t>(width - 20), 100);
    for (uint32_t i = 0; i < atlases; ++i)
        ASSERT_NE(cache.registerGlyph(a, zorv::GlyphKey{1, i}, big.b), nullptr);
    ASSERT_EQ(cache.atlasCount(), atlases);
}

} // namespace

// New atlases get a texture, dirty ones an upload, clean ones none, and the
// pages of atlases that went away lose texture and buffer.
TEST(AtlasPages, PagesFollowTheGlyphCache)
{
    zorvtest::GuardedAllocator a;
    zorv::GlyphCache two;
    zorv::GlyphCache one;
    fill(two, a, 128, 2);
    fill(one, a, 64, 1);
    // `one` stands for `two` after its second atlas went away: its first
    // atlas holds what was uploaded already.
    one.atlas(0)->dirty = false;
    std::vector<zorv::LabelVertex> vertices(3);
    zorv::StreamBuffer::AtlasStream streams[2] = {{3, 0, 3, vertices.data()}, {0, 0, 0, nullptr}};
    zorv::StreamBuffer stream = {};
    stream.atlases = streams;
    stream.atlasCount = 2;

    struct Step
    {
        char const* name;
        zorv::GlyphCache* cache;
        bool dirtyFirst;
        uint32_t secondVertices;
        char const* log;
        uint32_t pages;
    };
    // The second page gets its first vertices in the third row, so its buffer is made with 2 and
    // the last row ends in destroy2.
    Step const steps[] = {
        {"new atlases", &two, false, 0, "create128;vertices3;create128;vertices0;", 2},
        {"nothing changed", &two, false, 0, "vertices3;vertices0;", 2},
        {"first atlas dirty", &two, true, 2, "update128;vertices3;vertices2;", 2},
        {"second atlas gone", &one, false, 2, "vertices3;release128;destroy2;", 1},
    };
    zorv::AtlasPages<FakeTexture, FakeBuffer> pages;
    LoggingHooks hooks;
    for (Step const& s : steps)
    {
        SCOPED_TRACE(s.name);
        hooks.log.clear();
        if (s.dirtyFirst)
            s.cache->atlas(0)->dirty = true;
        streams[1].count = s.secondVertices;
        streams[1].vertices = vertices.data();
        EXPECT_TRUE(pages.synchronise(*s.cache, stream, a, hooks));
        EXPECT_EQ(hooks.log, s.log);
        EXPECT_EQ(pages.count(), s.pages);
        EXPECT_FALSE(s.cache->atlas(0)->dirty);
        EXPECT_EQ(pages.texture(s.pages), nullptr);
        EXPECT_EQ(pages.vertices(s.pages), nullptr);
    }
    hooks.log.clear();
    pages.releaseFrom(0, hooks);
    // The first page still has the 128-wide texture and the 3-vertex buffer from the first step,
    // although its last cache was 64 wide.
    EXPECT_EQ(hooks.log, "release128;destroy3;");
    pages.freeTable(a);
    two.release(a);
    one.release(a);
    EXPECT_EQ(a.liveBlocks(), 0u);
}

// A refused texture fails the synchronisation and is asked for again the
// next time; no memory for the page table fails it with nothing made.
TEST(AtlasPages, RefusalsAreRetried)
{
    zorvtest::GuardedAllocator a;
    zorv::GlyphCache cache;
    fill(cache, a, 128, 1);
    zorv::StreamBuffer stream = {};
    zorv::AtlasPages<FakeTexture, FakeBuffer> pages;
    LoggingHooks hooks;

    a.failAfter(0);
    EXPECT_FALSE(pages.synchronise(cache, stream, a, hooks));
    // An empty log shows that the table is allocated before a hook is called.
    EXPECT_EQ(hooks.log, "");
    EXPECT_EQ(pages.count(), 0u);
    a.failAfter(-1);

    hooks.refuseTexture = true;
    EXPECT_FALSE(pages.synchronise(cache, stream, a, hooks));
    EXPECT_EQ(pages.texture(0), nullptr);
    hooks.refuseTexture = false;
    hooks.log.clear();
    EXPECT_TRUE(pages.synchronise(cache, stream, a, hooks));
    // The retry creates the texture, and a stream without atlases counts as 0 vertices.
    EXPECT_EQ(hooks.log, "create128;vertices0;");
    EXPECT_NE(pages.texture(0), nullptr);
    pages.releaseFrom(0, hooks);
    pages.freeTable(a);
    cache.release(a);
    EXPECT_EQ(a.liveBlocks(), 0u);
}
