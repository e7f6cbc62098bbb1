#ifndef ZORV_OVERLAY_FONT_TABLE_H
#define ZORV_OVERLAY_FONT_TABLE_H

#include <stdint.h>

#include "KlyFontResource.h"
#include "KlyTextEngine.h"
#include "zorv/Allocator.h"
#include "zorv/GlyphCache.h"
#include "zorv/LabelProcessor.h"

namespace zorv {

// The printable ASCII glyphs of the overlay's font in one 256 x 256 atlas.
class OverlayFontTable
{
public:
    static constexpr uint16_t kAtlasSize = 256;
    static constexpr uint32_t kFirstCode = 0x20;
    static constexpr uint32_t kLastCode = 0x7E;
    static char const* const kFontFile;

    enum InitResult
    {
        kFailed = 0,
        kReady = 1,
        kNoFont = 2
    };

    struct Entry
    {
        uint32_t code;
        uint32_t position; // x low 16 bits, y high 16 bits
        uint32_t size;     // width low 16 bits, height high 16 bits
        uint32_t glyph;
        // The bitmap's offset from the pen: columns to its left edge and
        // rows from the baseline up to its top row (below the baseline
        // for glyphs that descend, as "y" and "Q" do).
        int16_t left;
        int16_t top;
    };

    OverlayFontTable() {}
    ~OverlayFontTable();

    // Font size: displayHeight / 40 within [10, 40].
    static uint32_t fontSizeFor(uint32_t displayHeight);
    InitResult init(FontSource& fonts, uint32_t displayHeight, Allocator& allocator);
    // Writes six vertices (x, y, u, v) per glyph that the table has, at
    // most capacity vertices, and grows box (x0, y0, x1, y1). The number of
    // vertices written.
    uint32_t layoutText(kly::container::String const& text, KlyTextEngine& engine, LabelVertex* vertices,
                        uint32_t capacity, float box[4]);
    void releaseTexture(Allocator& allocator);
    bool isLoaded() const { return m_count > 0; }

    Entry const* findCode(uint32_t code) const;
    uint32_t count() const { return m_count; }
    Entry const* entries() const { return m_entries; }
    GlyphCacheAtlas* atlas() const { return m_atlas; }
    uint32_t fontSize() const { return m_size; }
    bool needsUpload() const { return m_upload; }
    void uploaded() { m_upload = false; }

private:
    Entry const* findGlyph(uint32_t glyph) const;

    KlyFontResource* m_font = nullptr;
    Entry* m_entries = nullptr;
    uint32_t m_count = 0;
    GlyphCacheAtlas* m_atlas = nullptr;
    Allocator* m_allocator = nullptr;
    uint32_t m_size = 0;
    bool m_upload = false;
};

} // namespace zorv

#endif
