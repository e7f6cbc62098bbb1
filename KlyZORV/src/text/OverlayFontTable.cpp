/*
 * Packs the glyphs of a fixed character range from one font into an atlas and turns strings into
 * textured quads. On init the text engine shapes the whole range in one run, and the addGlyph
 * callback copies the bitmaps into the atlas while filling the entry table. layoutText later
 * shapes a string with the same font and finds the atlas rectangles by glyph index. Until init
 * returns kReady the table is empty and layoutText writes nothing.
 */
#include "zorv/OverlayFontTable.h"

#include <stdlib.h>
#include <string.h>

#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {

namespace {
char const kTag[] = "OverlayFontTable.cpp";

// Carries the state of one fill through the callback's void pointer. written is both the next free
// slot and, once the engine is done, the final entry count.
struct FillContext
{
    OverlayFontTable::Entry* entries;
    uint32_t count;
    uint32_t written;
    GlyphCacheAtlas* atlas;
};

bool addGlyph(void* user, uint32_t position, uint32_t glyphIndex, KlyGlyphBitmap const& bitmap)
{
    FillContext& c = *static_cast<FillContext*>(user);
    // The array was sized from the glyph count, so a surplus callback must stop here rather than
    // write past its end.
    if (c.written >= c.count)
        return false;
    // Null pixels are accepted only when the bitmap has no area, as for a space.
    if (bitmap.pixels == nullptr && bitmap.width != 0 && bitmap.height != 0)
        return false;
    PackedRect r;
    bool full = false;
    if (!c.atlas->addGlyph(bitmap.pixels, bitmap.width, bitmap.width, bitmap.height, r, full))
        return false;
    // The slot is claimed only after the atlas took the bitmap, so a failure leaves no half-filled
    // entry in the count.
    OverlayFontTable::Entry& e = c.entries[c.written++];
    // This works because init appends the characters in code order: position 3 is the character
    // kFirstCode + 3.
    e.code = OverlayFontTable::kFirstCode + position;
    // x sits in the low half and y in the high half, so x 10 and y 2 give 0x0002000A. size is
    // packed the same way, and layoutText unpacks both.
    e.position = static_cast<uint32_t>(r.x) | (static_cast<uint32_t>(r.y) << 16);
    e.size = static_cast<uint32_t>(bitmap.width) | (static_cast<uint32_t>(bitmap.height) << 16);
    e.glyph = glyphIndex;
    e.left = bitmap.left;
    e.top = bitmap.top;
    return true;
}

int byCode(void const* a, void const* b)
{
    // The codes are unsigned 32-bit, so the difference is taken in 64 bits, where it can be
    // negative without wrapping.
    int64_t d = static_cast<int64_t>(static_cast<OverlayFontTable::Entry const*>(a)->code) -
                static_cast<OverlayFontTable::Entry const*>(b)->code;
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}
} // namespace

char const* const OverlayFontTable::kFontFile = "monitoring/PT_Sans_Narrow.ttf";

OverlayFontTable::~OverlayFontTable()
{
    if (m_allocator != nullptr)
        releaseTexture(*m_allocator);
}

// One fortieth of the display height, held between 10 and 40: 1080 gives 27, 320 gives 8 and is
// raised to 10, 2160 gives 54 and is cut to 40.
uint32_t OverlayFontTable::fontSizeFor(uint32_t displayHeight)
{
    uint32_t size = displayHeight / 40;
    return size < 10 ? 10 : (size > 40 ? 40 : size);
}

// Returns kNoFont when the font, the shaping result or the atlas space is lacking, and kFailed
// when the engine, the atlas, the memory or a usable glyph count is. Each of these paths leaves
// the table empty.
OverlayFontTable::InitResult OverlayFontTable::init(FontSource& fonts, uint32_t displayHeight, Allocator& allocator)
{
    // Drops what an earlier init built, so that its font, atlas and entries are not lost when the
    // members are overwritten.
    releaseTexture(allocator);
    m_allocator = &allocator;
    m_size = fontSizeFor(displayHeight);
    m_font = fonts.acquireFontFile(kFontFile, m_size);
    if (m_font == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelWarning, "[OverlayFontTable::init] loading default font failed!");
        return kNoFont;
    }
    kly::container::String text;
    for (uint32_t c = kFirstCode; c <= kLastCode; ++c)
        text.appendUnicode(c);
    KlyTextMeasureRequest request;
    request.font = m_font;
    // The largest signed 32-bit width, so that the whole range is not limited by line length.
    request.width = 0x7fffffff;
    KlyTextEngine* engine = fonts.textEngine();
    if (engine == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError, "[OverlayFontTable::init] Failed to get TextEngine!");
        releaseTexture(allocator);
        return kFailed;
    }
    KlyTextGlyphs* result = nullptr;
    engine->process(result, text, request);
    if (result == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelWarning, "[OverlayFontTable::init] KlyTextEngine::process failed!");
        releaseTexture(allocator);
        return kNoFont;
    }
    KlyGlyphList glyphs = result->getGlyphs();
    m_atlas = GlyphCacheAtlas::create(allocator, kAtlasSize, kAtlasSize);
    if (m_atlas == nullptr || glyphs.count == 0 || glyphs.count > 0xFFFF)
    {
        result->release();
        releaseTexture(allocator);
        return kFailed;
    }
    Entry* entries = static_cast<Entry*>(allocator.allocate(glyphs.count * sizeof(Entry), kTag, 346));
    if (entries == nullptr)
    {
        result->release();
        releaseTexture(allocator);
        return kFailed;
    }
    // The context lives on this stack frame, and its count is read as soon as the engine call
    // returns.
    FillContext fill = {entries, glyphs.count, 0, m_atlas};
    bool ok = engine->forEachGlyphBitmap(request, glyphs, KlyGlyphBitmapCallback{addGlyph, &fill});
    // The glyph list came from result, so result is kept until the bitmaps have been produced.
    result->release();
    if (!ok)
    {
        // Glyphs that do not all fit the atlas (large display heights):
        // the overlay runs without text rather than not at all.
        allocator.free(entries);
        // entries has not reached m_entries yet, which is why it is freed separately; this call
        // gives back the atlas and the font.
        releaseTexture(allocator);
        traceText(KLY_ZORV_CriticalFailure, TraceLevelWarning,
                  "[OverlayFontTable::init] glyphs do not fit the atlas; the overlay shows no text");
        return kNoFont;
    }
    // findCode does a binary search and needs ascending codes.
    qsort(entries, fill.written, sizeof(Entry), byCode);
    m_entries = entries;
    m_count = fill.written;
    m_upload = true;
    return kReady;
}

// Finds the first entry whose code is not below the wanted one. With codes 32, 33, 35 and a search
// for 34, lo ends at the entry for 35, which does not match, so the result is null. A code above
// all others ends at m_count, hence the bounds test before the read.
OverlayFontTable::Entry const* OverlayFontTable::findCode(uint32_t code) const
{
    uint32_t lo = 0, hi = m_count;
    while (lo < hi)
    {
        uint32_t mid = lo + (hi - lo) / 2;
        if (m_entries[mid].code < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_count && m_entries[lo].code == code ? &m_entries[lo] : nullptr;
}

// The table is ordered by code, not by glyph index, so this has to be a linear scan.
OverlayFontTable::Entry const* OverlayFontTable::findGlyph(uint32_t glyph) const
{
    for (uint32_t i = 0; i < m_count; ++i)
        if (m_entries[i].glyph == glyph)
            return &m_entries[i];
    return nullptr;
}

// Returns the number of vertices written, six for each visible glyph. box is only ever widened, so
// the caller must set it to starting bounds before the call.
uint32_t OverlayFontTable::layoutText(kly::container::String const& text, KlyTextEngine& engine,
                                      LabelVertex* vertices, uint32_t capacity, float box[4])
{
    if (m_count == 0 || m_font == nullptr || vertices == nullptr)
        return 0;
    KlyTextMeasureRequest request;
    request.font = m_font;
    request.multiLine = 1;
    request.width = 0x7fffffff;
    KlyTextGlyphs* result = nullptr;
    engine.process(result, text, request);
    if (result == nullptr)
        return 0;
    KlyGlyphList glyphs = result->getGlyphs();
    KlyGlyphPosition const* positions = result->getPositions();
    uint32_t written = 0;
    if (positions != nullptr && glyphs.count > 0)
    {
        // Lines go down from the first baseline.
        int32_t firstPenY = positions[0].y;
        // Takes the smallest pen y, so the first glyph need not be on the top line.
        for (uint32_t i = 1; i < glyphs.count; ++i)
            if (positions[i].y < firstPenY)
                firstPenY = positions[i].y;
        float lineHeight = static_cast<float>(m_size);
        float aw = kAtlasSize, ah = kAtlasSize;
        // The bitmap stands at its bearing from the pen: the baseline goes
        // through every glyph of a line at the same height, so descenders
        // reach below it and narrow glyphs keep their side bearings. A text
        // whose tallest glyph would start above the screen moves down as a
        // whole (clamping each glyph alone would lift the short ones off
        // the baseline).
        auto topOf = [&](uint32_t i, Entry const& e) {
            // Puts the first baseline at m_size - 5. With size 27 that is 22, so a glyph with top
            // 20 starts at 2 and one with top 25 starts at -3.
            return static_cast<float>(positions[i].y - e.top) - static_cast<float>(firstPenY) + lineHeight - 5.0f;
        };
        float shift = 0.0f;
        for (uint32_t i = 0; i < glyphs.count; ++i)
        {
            Entry const* e = findGlyph(glyphs.indices[i]);
            // shift grows to the largest overshoot: a top of -3 makes it 3, and after that only a
            // top below -3 raises it.
            if (e != nullptr && (e->size & 0xFFFF) != 0 && (e->size >> 16) != 0 && topOf(i, *e) < -shift)
                shift = -topOf(i, *e);
        }
        // Stops before a quad that would not fit whole: a capacity of 20 holds three quads, 18
        // vertices, and the remaining glyphs are dropped.
        for (uint32_t i = 0; i < glyphs.count && written + 6 <= capacity; ++i)
        {
            Entry const* e = findGlyph(glyphs.indices[i]);
            // Glyphs without pixels (the space) need no quad.
            if (e == nullptr || (e->size & 0xFFFF) == 0 || (e->size >> 16) == 0)
                continue;
            float gw = static_cast<float>(e->size & 0xFFFF), gh = static_cast<float>(e->size >> 16);
            float gx = static_cast<float>(e->position & 0xFFFF), gy = static_cast<float>(e->position >> 16);
            float left = static_cast<float>(positions[i].x + e->left) + 5.0f;
            float top = topOf(i, *e) + shift;
            float right = left + gw, bottom = top + gh;
            float u0 = gx / aw, u1 = (gx + gw) / aw, v0 = gy / ah, v1 = (gy + gh) / ah;
            LabelVertex* v = vertices + written;
            // Two triangles with the same winding, sharing the edge from bottom right to top left.
            v[0] = LabelVertex{left, bottom, u0, v1};
            v[1] = LabelVertex{left, top, u0, v0};
            v[2] = LabelVertex{right, bottom, u1, v1};
            v[3] = LabelVertex{right, bottom, u1, v1};
            v[4] = LabelVertex{left, top, u0, v0};
            v[5] = LabelVertex{right, top, u1, v0};
            written += 6;
            if (left < box[0])
                box[0] = left;
            if (top < box[1])
                box[1] = top;
            if (right > box[2])
                box[2] = right;
            if (bottom > box[3])
                box[3] = bottom;
        }
    }
    result->release();
    return written;
}

// Resets each pointer and the count after giving up what they held, so init and the destructor can
// both call it in any state. m_allocator and m_size keep their values.
void OverlayFontTable::releaseTexture(Allocator& allocator)
{
    allocator.free(m_entries);
    m_entries = nullptr;
    m_count = 0;
    GlyphCacheAtlas::destroy(allocator, m_atlas);
    m_atlas = nullptr;
    if (m_font != nullptr)
        m_font->release();
    m_font = nullptr;
    m_upload = false;
}

} // namespace zorv
