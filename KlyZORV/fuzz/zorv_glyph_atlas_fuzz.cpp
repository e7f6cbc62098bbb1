// Glyph bitmaps of any size from outside input through the shelf packer,
// the atlases, registration, release and eviction with atlas rebuilds. A
// glyph's pixels always stay where its rectangle says, also after a
// rebuild, and nothing is lost or leaked.

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "ZorvTestAllocator.h"
#include "zorv/GlyphCache.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Reads one pixel of a glyph, given relative to its rectangle. Atlas rows are width bytes apart,
// one byte per pixel: a rectangle at x 3, y 2 in a 128 wide atlas starts at 2 * 128 + 3 = 259. The
// rectangle must not be empty.
uint8_t at(zorv::GlyphCache const& cache, zorv::GlyphHashTableItem const* item, uint32_t dx, uint32_t dy)
{
    zorv::GlyphCacheAtlas const* a = cache.atlas(item->atlas);
    return a->pixels[static_cast<size_t>(item->rect.y + dy) * a->width + item->rect.x + dx];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 4)
        return 0;
    zorvtest::GuardedAllocator a;
    zorv::GlyphCache cache;
    uint16_t w = static_cast<uint16_t>(128 + (data[0] % 3) * 64);
    uint16_t h = static_cast<uint16_t>(128 + (data[1] % 3) * 64);
    if (!cache.init(a, w, h, 1 + data[2] % 4))
        return 0;
    std::map<uint32_t, std::pair<zorv::GlyphHashTableItem*, uint8_t>> live;
    uint32_t pass = 0;
    // Each operation takes four bytes after the three setup bytes; an incomplete group at the end
    // is ignored.
    for (size_t i = 3; i + 3 < size; i += 4)
    {
        uint8_t op = data[i] % 4;
        uint32_t glyph = data[i + 1] % 32;
        if (op <= 1)
        {
            // Sides reach 159, more than the smallest atlas side of 128, so registration may fail,
            // and a null item is accepted.
            uint16_t gw = data[i + 2] % 160, gh = data[i + 3] % 160;
            // Values 1 to 32 differ per glyph and are never 0, so neither blank atlas space nor
            // another glyph's pixels can pass for this one.
            uint8_t value = static_cast<uint8_t>(glyph + 1);
            std::vector<uint8_t> pixels(static_cast<size_t>(gw) * gh, value);
            KlyGlyphBitmap b = {pixels.empty() ? nullptr : pixels.data(), gw, gh, 0, 0};
            zorv::GlyphHashTableItem* item = cache.registerGlyph(a, zorv::GlyphKey{1, glyph}, b);
            if (item != nullptr && live.find(glyph) == live.end())
                live[glyph] = {item, value};
            else if (item != nullptr)
                cache.unregisterGlyph(item); // one reference per glyph here
        }
        else if (op == 2)
        {
            auto it = live.find(glyph);
            if (it != live.end())
            {
                cache.unregisterGlyph(it->second.first);
                live.erase(it);
            }
        }
        else
        {
            // Every live glyph is looked up with the same pass number that evict gets, and the
            // checks below then require all of them to have survived.
            for (auto& e : live)
                cache.glyphInfo(e.second.first, pass);
            cache.evict(a, pass);
            pass += 1 + data[i + 2] % 4;
        }
        for (auto& e : live)
        {
            zorv::GlyphHashTableItem const* item = e.second.first;
            check(cache.find(zorv::GlyphKey{1, e.first}) == item);
            check(item->atlas < cache.atlasCount());
            // For an empty rectangle, width - 1u would wrap to 4294967295.
            if (item->rect.width > 0 && item->rect.height > 0)
            {
                check(at(cache, item, 0, 0) == e.second.second);
                check(at(cache, item, item->rect.width - 1u, item->rect.height - 1u) == e.second.second);
            }
        }
    }
    // Glyphs still in the map are not unregistered first, so release has to free them too.
    cache.release(a);
    check(a.liveBlocks() == 0 && a.guardErrors() == 0);
    return 0;
}
