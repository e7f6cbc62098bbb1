/*
 * Covers glyph storage from the shelf packer up to the cache. Registering a glyph reuses the item
 * stored under its key, or else packs a rectangle into an atlas and copies the pixels, opening
 * another atlas when the present one is full. Users report each use through glyphInfo with a pass
 * number and give glyphs back with unregisterGlyph. Eviction then frees unused items that are too
 * old and repacks the rest, so rectangles read earlier are out of date afterwards.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ZorvTestAllocator.h"
#include "ZorvTraceCapture.h"
#include "zorv/GlyphCache.h"
#include "zorv/ZorvTrace.h"

using zorv::GlyphCache;
using zorv::GlyphKey;
using zorv::PackedRect;

namespace {

struct Bitmap
{
    std::vector<uint8_t> pixels;
    KlyGlyphBitmap b;
    Bitmap(uint16_t w, uint16_t h, uint8_t value) : pixels(static_cast<size_t>(w) * h, value)
    {
        // An empty bitmap gets a null pixel pointer, which the cache accepts because the size is
        // zero as well.
        b = KlyGlyphBitmap{pixels.empty() ? nullptr : pixels.data(), w, h, 0, 0};
    }
};

// Turns a position inside the glyph into an index into the atlas, whose rows are `width` bytes
// long. It reads the item's current rectangle, so it also works after a rebuild.
uint8_t pixelAt(GlyphCache const& cache, zorv::GlyphHashTableItem const* item, int dx, int dy)
{
    zorv::GlyphCacheAtlas const* a = cache.atlas(item->atlas);
    return a->pixels[static_cast<size_t>(item->rect.y + dy) * a->width + item->rect.x + dx];
}

} // namespace

TEST(ShelfPacker, FirstFitShelvesWithPadding)
{
    zorvtest::GuardedAllocator a;
    zorv::ShelfFirstFitBinPacker p(a);
    p.init(256, 512);
    struct Step
    {
        uint16_t w, h;
        bool ok;
        PackedRect want;
    };
    // Padding is 1, so a glyph 20 high opens a shelf of 21, and the next glyph on that shelf
    // starts at 10 + 1 = 11. The last row would need 256 + 1 columns, so it is refused and sets
    // the full flag.
    Step const steps[] = {
        {10, 20, true, {0, 0, 10, 20}},     // opens a shelf of height 21
        {10, 21, true, {0, 21, 10, 21}},    // too tall for it: new shelf at 21
        {10, 20, true, {11, 0, 10, 20}},    // back into the first shelf
        {0, 0, true, {0, 0, 0, 0}},         // empty: no space
        {256, 5, false, {0, 0, 0, 0}},      // width + padding past the atlas
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i)
    {
        Step const& s = steps[i];
        PackedRect r;
        bool full = false;
        EXPECT_EQ(p.addRectangle(s.w, s.h, 1, r, full), s.ok) << i;
        EXPECT_EQ(full, !s.ok) << i;
        EXPECT_EQ(r.x, s.want.x) << i;
        EXPECT_EQ(r.y, s.want.y) << i;
        EXPECT_EQ(r.width, s.want.width) << i;
        EXPECT_EQ(r.height, s.want.height) << i;
    }
    // 233 more pixels still fit the first shelf (22 + 233 + 1 = 256).
    PackedRect r;
    bool full;
    ASSERT_TRUE(p.addRectangle(233, 20, 1, r, full));
    EXPECT_EQ(r.x, 22);
    EXPECT_EQ(r.y, 0);
    // Shelves of 21 and 22 rows: a new one starts at 43 and needs its
    // height plus padding below 512.
    EXPECT_FALSE(p.addRectangle(10, 512 - 43, 1, r, full));
    EXPECT_TRUE(full);
    EXPECT_TRUE(p.addRectangle(10, 512 - 44, 1, r, full));
    EXPECT_EQ(r.y, 43);
}

TEST(GlyphCache, EmptyGlyphsTakeNoSpaceAndPixelsAreCopied)
{
    zorvtest::GuardedAllocator a;
    GlyphCache cache;
    ASSERT_TRUE(cache.init(a, 256, 512, 1000));
    Bitmap space(0, 0, 0), g(5, 7, 0x42);
    zorv::GlyphHashTableItem* s = cache.registerGlyph(a, GlyphKey{1, 32}, space.b);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->rect.width, 0);
    EXPECT_EQ(s->rect.height, 0);
    zorv::GlyphHashTableItem* item = cache.registerGlyph(a, GlyphKey{1, 65}, g.b);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(pixelAt(cache, item, 4, 6), 0x42);
    EXPECT_TRUE(cache.atlas(0)->dirty);
    // A bitmap with null pixels and a size fails.
    KlyGlyphBitmap broken = {nullptr, 3, 3, 0, 0};
    EXPECT_EQ(cache.registerGlyph(a, GlyphKey{1, 66}, broken), nullptr);
    cache.release(a);
    EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST(GlyphCache, OversizedGlyphFailsWithAtMostOneExtraAtlas)
{
    zorvtest::GuardedAllocator a;
    zorvtest::TraceCapture traces({&KLY_ZORV_CriticalFailure, &KLY_ZORV_OutOfMemory});
    GlyphCache cache;
    ASSERT_TRUE(cache.init(a, 256, 256, 1000));
    // 300 columns fit no atlas that is 256 wide, so another one cannot help; the cache may try it
    // once and then has to give up.
    Bitmap small(10, 10, 1), wide(300, 10, 2);
    ASSERT_NE(cache.registerGlyph(a, GlyphKey{1, 1}, small.b), nullptr);
    EXPECT_EQ(cache.registerGlyph(a, GlyphKey{1, 2}, wide.b), nullptr);
    EXPECT_LE(cache.atlasCount(), 2u);
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, 4, "[ShelfFirstFitBinPacker::addRectangle] Size too big."));
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_CriticalFailure, 4, "[GlyphCacheAtlas::addGlyph] Could not add rectangle."));
    EXPECT_TRUE(traces.has(KLY_TRACE_ID_ZORV_OutOfMemory, 4, "[GlyphCache::registerGlyph]: Could not add glyph\n"));
    EXPECT_EQ(cache.find(GlyphKey{1, 2}), nullptr);
    cache.release(a);
    EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST(GlyphCache, FullAtlasOpensAnotherOfTheSameSize)
{
    zorvtest::GuardedAllocator a;
    GlyphCache cache;
    ASSERT_TRUE(cache.init(a, 128, 128, 1000));
    // After the first glyph and its padding, 27 columns and 27 rows of the 128 are left, so the
    // second glyph needs a new atlas.
    Bitmap big(100, 100, 7);
    zorv::GlyphHashTableItem* first = cache.registerGlyph(a, GlyphKey{1, 1}, big.b);
    zorv::GlyphHashTableItem* second = cache.registerGlyph(a, GlyphKey{1, 2}, big.b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->atlas, 0u);
    EXPECT_EQ(second->atlas, 1u);
    EXPECT_EQ(cache.atlas(1)->width, 128);
    cache.release(a);
}

TEST(GlyphCache, ReuseBeforeTheAgeEvictionAndRebuild)
{
    zorvtest::GuardedAllocator a;
    GlyphCache cache;
    ASSERT_TRUE(cache.init(a, 128, 128, 3));
    Bitmap ga(20, 20, 0xA0), gb(20, 20, 0xB0), gc(20, 20, 0xC0);
    auto* ia = cache.registerGlyph(a, GlyphKey{1, 'a'}, ga.b);
    auto* ib = cache.registerGlyph(a, GlyphKey{1, 'b'}, gb.b);
    auto* ic = cache.registerGlyph(a, GlyphKey{1, 'c'}, gc.b);
    ASSERT_TRUE(ia && ib && ic);
    // Glyphs of 20 columns plus 1 of padding start at 0, 21 and 42.
    EXPECT_EQ(ic->rect.x, 42);
    // Pass 0 becomes the last use of the three glyphs; evict measures their age from it.
    cache.glyphInfo(ia, 0);
    cache.glyphInfo(ib, 0);
    cache.glyphInfo(ic, 0);
    cache.unregisterGlyph(ia);
    cache.unregisterGlyph(ib);
    // The unused list takes new entries at its front, so b comes before a.
    EXPECT_EQ(cache.unusedHead(), ib);
    // Used again before its age: the same item, no pixel copy.
    unsigned long before = a.allocations();
    EXPECT_EQ(cache.registerGlyph(a, GlyphKey{1, 'b'}, gb.b), ib);
    EXPECT_EQ(a.allocations(), before);
    EXPECT_EQ(cache.usedHead(), ib);
    // Not older than the age: nothing goes.
    EXPECT_EQ(cache.evict(a, 3), 0u);
    // 'a' is older than 3 passes at pass 4: freed, the atlases rebuilt.
    EXPECT_EQ(cache.evict(a, 4), 1u);
    EXPECT_EQ(cache.find(GlyphKey{1, 'a'}), nullptr);
    EXPECT_EQ(cache.itemCount(), 2u);
    // Used list front to back: b then c, packed anew from x 0.
    EXPECT_EQ(ib->rect.x, 0);
    EXPECT_EQ(ic->rect.x, 21);
    // The rebuild moved b from x 21 to 0 and its pixels with it, while the item pointer stayed the
    // same.
    EXPECT_EQ(pixelAt(cache, ib, 19, 19), 0xB0);
    EXPECT_EQ(pixelAt(cache, ic, 0, 0), 0xC0);
    zorv::GlyphInfo info = cache.glyphInfo(ic, 5);
    EXPECT_EQ(info.rect.x, 21);
    EXPECT_EQ(info.atlasWidth, 128);
    cache.release(a);
    EXPECT_EQ(a.liveBlocks(), 0u);
}

TEST(GlyphCache, FailedAllocationsLeaveNothingBehind)
{
    for (long allowed = 0; allowed < 12; ++allowed)
    {
        zorvtest::GuardedAllocator a;
        GlyphCache cache;
        // The limit covers init, registration and eviction alike, so a higher number moves the
        // first refusal further along that path.
        a.failAfter(allowed);
        if (cache.init(a, 128, 128, 1))
        {
            Bitmap g(10, 10, 1);
            for (uint32_t i = 0; i < 4; ++i)
            {
                auto* item = cache.registerGlyph(a, GlyphKey{1, i}, g.b);
                if (item != nullptr && i % 2 == 0)
                    cache.unregisterGlyph(item);
            }
            cache.evict(a, 10);
        }
        // Runs after a failed init too, so release has to cope with a cache that is only partly
        // built.
        cache.release(a);
        EXPECT_EQ(a.liveBlocks(), 0u) << allowed;
        EXPECT_EQ(a.guardErrors(), 0u);
    }
}
