#ifndef KLY_TEXT_ENGINE_IMPL_H
#define KLY_TEXT_ENGINE_IMPL_H

#include <stdint.h>

#include "KlyTextEngine.h"
#include "KlyTextEngineLock.h"

class KlyFreeTypeFontCreator;
class KlyFreeTypeFontImpl;

// The text engine: lays texts out and delivers glyph bitmaps and outlines
// for the request's font.
class KlyTextEngineImpl : public KlyTextEngine
{
public:
    KlyTextEngineImpl();
    ~KlyTextEngineImpl() override;
    KlyTextEngineImpl(KlyTextEngineImpl const&) = delete;
    KlyTextEngineImpl& operator=(KlyTextEngineImpl const&) = delete;

    // Built on the memory manager; null when memory runs out.
    static KlyTextEngineImpl* create();
    static void destroy(KlyTextEngineImpl* engine);

    void process(KlyTextGlyphs*& result, kly::container::String const& text,
                 KlyTextMeasureRequest const& request) override;
    bool forEachGlyphBitmap(KlyTextMeasureRequest const& request, KlyGlyphList const& glyphs,
                            KlyGlyphBitmapCallback const& callback) override;
    bool forEachGlyphOutline(KlyTextMeasureRequest const& request, KlyGlyphList const& glyphs,
                             KlyGlyphOutlineCallback const& callback) override;
    void setReplacementGlyph(uint32_t codePoint) override { m_replacement = codePoint; }
    void setMaxFaces(uint32_t n) override;
    void setMaxSizes(uint32_t n) override;
    void setMaxBytes(uint32_t n) override;

    // The font stream kind for fonts opened from now on: 0 mapped file,
    // 1 plain file. False for any other value (the kind stays).
    bool setStreamType(uint8_t type);

    // For tests and the display manager: the number of open font streams.
    unsigned streamCount();

    // The entry lock, which belongs to the font creator: laid-out texts and
    // fonts keep the creator (and so the lock, the FreeType library and the
    // streams) alive by a reference, so the engine may go before them.
    KlyTextEngineLock& lock();

private:
    // Step 1 of every operation: a font for the request replaces the
    // current one. Runs under the lock.
    void updateFont(KlyTextMeasureRequest const& request);

    uint32_t m_replacement;
    KlyFreeTypeFontImpl* m_font;
    KlyFreeTypeFontCreator* m_creator;
};

#endif
