#ifndef ZORV_LABEL_PROCESSOR_H
#define ZORV_LABEL_PROCESSOR_H

#include <stdint.h>

#include "KlyFontResource.h"
#include "KlyTextEngine.h"
#include "zorv/Command.h"
#include "zorv/GlyphCache.h"
#include "zorv/WidgetCache.h"

class KlyResourceDataRef;

namespace zorv {

class ResourceLoaderImpl;

// Where labels get their fonts and the text engine from.
class FontSource
{
public:
    virtual ~FontSource() {}
    // A font reference for the label's font handle (the caller releases
    // it); null when the font cannot be loaded.
    virtual KlyFontResource* acquireFont(uintptr_t handle) = 0;
    // A font file at a pixel size; path relative to the model.
    virtual KlyFontResource* acquireFontFile(char const* path, uint32_t pixelSize) = 0;
    virtual KlyTextEngine* textEngine() = 0;
};

// Fonts through the render core's resource loader: the resourcer's font
// data behind the shared font interface, font files as font resources made
// by the loader (paths below the model's base path), and the loader's text
// engine.
class ResourceLoaderFontSource : public FontSource
{
public:
    ResourceLoaderFontSource(ResourceLoaderImpl& loader, Allocator& allocator);
    KlyFontResource* acquireFont(uintptr_t handle) override;
    KlyFontResource* acquireFontFile(char const* path, uint32_t pixelSize) override;
    KlyTextEngine* textEngine() override;

private:
    KlyFontResource* fontOf(KlyResourceDataRef const& data);

    ResourceLoaderImpl& m_loader;
    Allocator& m_allocator;
};

// A font file path and a pixel size as a shared font resource, from an
// allocator; the last release frees it.
KlyFontResource* createFontFileResource(Allocator& allocator, kly::container::String const& path, uint32_t size);

struct LabelGlyphRecord
{
    uint32_t font;
    uint32_t glyph;
    int32_t x;
    int32_t y;
    GlyphHashTableItem* item;
};

struct LabelRange
{
    uint32_t first;
    uint32_t count;
};

// Per atlas the range of a label in that atlas's vertex array.
struct LabelDrawDesc
{
    LabelRange* ranges;
    uint32_t atlasCount;
};

// The render-side state of one label (renderData word 0 of its cache).
struct LabelRenderCache
{
    char* text;
    uint32_t textSize;
    uintptr_t font;
    int32_t width;
    int32_t height;
    char* truncationSymbol;
    uint32_t truncationSymbolSize;
    int32_t truncationPolicy;
    int32_t lineGap;
    int32_t maxLineCount;
    int32_t verticalAlignment;
    int32_t horizontalAlignment;
    LabelGlyphRecord* glyphs;
    uint32_t glyphCount;
    LabelDrawDesc draw;
    bool visibilityChanged;
    bool reprocess;
    // Cleared when a layout failed, so that the next pass tries again.
    bool valid;
};

struct LabelVertex
{
    float x;
    float y;
    float u;
    float v;
};

// One frame's label vertices, grouped by atlas.
struct StreamBuffer
{
    struct AtlasStream
    {
        uint32_t count;
        uint32_t previous;
        uint32_t capacity;
        LabelVertex* vertices;
    };
    AtlasStream* atlases;
    uint32_t atlasCount;

    static void destroy(Allocator& allocator, StreamBuffer* buffer);
};

class LabelRenderer;

// Records the back-end's atlas uploads and vertex uploads of a pass.
typedef bool (*LabelSubmitFunction)(StreamBuffer const& stream, LabelRenderer& renderer, Allocator& cacheAllocator,
                                    CommandBuffer& buffer, Allocator& frameAllocator, void* argument);

// The back-end-independent half of a label renderer: the glyph cache and
// the label passes.
class LabelRenderer
{
public:
    static constexpr unsigned kRenderDataWord = 0;

    LabelRenderer() : m_pass(0) {}
    bool initGlyphCache(Allocator& allocator, uint16_t atlasWidth, uint16_t atlasHeight, uint32_t evictionAge);
    void releaseGlyphCache(Allocator& allocator);
    // Unregisters and frees the label data of every label widget.
    void releaseLabelCaches(WidgetCache* const* widgets, uint32_t count, Allocator& allocator);

    GlyphCache& glyphCache() { return m_cache; }
    uint32_t passCounter() const { return m_pass; }
    static LabelRenderCache* labelCache(WidgetCache const& widget)
    {
        return static_cast<LabelRenderCache*>(widget.renderData[kRenderDataWord]);
    }

    // Lays out changed labels, registers their glyphs and, when anything
    // changed, fills one stream buffer and calls submit. A label that fails
    // draws nothing; the others go on (one warning per pass) and the pass
    // still answers false.
    bool process(WidgetCache* const* widgets, uint32_t count, LabelSubmitFunction submit, void* argument,
                 FontSource& fonts, Allocator& cacheAllocator, CommandBuffer& buffer, Allocator& frameAllocator);

    // Statistics of the last pass (for tests and benchmarks).
    uint32_t layoutsLastPass() const { return m_layouts; }
    bool rebuiltLastPass() const { return m_rebuilt; }

private:
    enum LoadResult
    {
        kLoadFailed,
        kLoadUnchanged,
        kLoadChanged
    };
    LoadResult loadGlyphs(WidgetCache& widget, FontSource& fonts, Allocator& allocator, bool& rebuild);
    static void freeLabelCache(LabelRenderCache* cache, GlyphCache& glyphs, Allocator& allocator);
    bool fillStream(WidgetCache* const* widgets, uint32_t count, GlyphInfo const* infos, StreamBuffer& stream,
                    Allocator& allocator);

    GlyphCache m_cache;
    uint32_t m_pass;
    uint32_t m_layouts = 0;
    bool m_rebuilt = false;
};

} // namespace zorv

#endif
