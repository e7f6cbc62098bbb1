#ifndef KLY_TEXT_LAYOUT_H
#define KLY_TEXT_LAYOUT_H

#include <stdint.h>

#include "KlyTextGlyphs.h"
#include "KlyTextMeasureRequest.h"
#include "container/KlyString.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"

class KlyFreeTypeFontImpl;
class KlyTextEngineLock;

namespace klytext {

// The laid-out text. Holds a reference on its font; the last release takes
// the engine's lock (unless the releasing thread is inside the engine), so
// the font and stream teardown never runs beside a layout.
class TextGlyphsImpl : public KlyTextGlyphs
{
public:
    TextGlyphsImpl(KlyFreeTypeFontImpl* font, KlyTextEngineLock* lock);
    ~TextGlyphsImpl() override;

    int32_t getHeight() const override;
    int32_t getWidth() const override;
    void release() override;
    void addRef() override { m_refs.increment(); }
    KlyGlyphList getGlyphs() const override;
    KlyGlyphPosition const* getPositions() const override { return m_positions.data(); }
    uint32_t getLineCount() const override { return m_lineCount; }
    uint32_t const* getLineGlyphCounts() const override { return m_lineCounts.data(); }
    KlyTextBox getBoundingBox() const override { return m_box; }
    int32_t getBlockTop() const override { return m_blockTop; }
    int32_t getBlockBottom() const override { return m_blockBottom; }

    KlyFreeTypeFontImpl* font() const { return m_font; }

    KlyAtomicCounter m_refs;
    KlyFreeTypeFontImpl* m_font;
    KlyTextEngineLock* m_lock;
    kly::memory::GrowArray<uint32_t> m_indices;
    kly::memory::GrowArray<KlyGlyphPosition> m_positions;
    kly::memory::GrowArray<uint32_t> m_lineCounts;
    uint32_t m_lineCount;
    KlyTextBox m_box;
    bool m_hasBox;
    int32_t m_blockTop;
    int32_t m_blockBottom;
};

// Lays the resolved text out in the font (MultiLineText); the result has
// one reference for the caller, null only when memory runs out.
KlyTextGlyphs* layoutText(kly::container::String const& resolved, KlyTextMeasureRequest const& request,
                          KlyFreeTypeFontImpl* font, uint32_t replacement, KlyTextEngineLock* lock);

} // namespace klytext

#endif
