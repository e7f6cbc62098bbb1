/*
 * Turns widget labels into textured triangles. process runs loadGlyphs for the widgets, which
 * sends changed labels through the text engine and keeps, for each glyph, a record with a
 * GlyphCache reference. When a rebuild is due, process evicts old glyphs, reads the current glyph
 * positions, allocates one block for the vertices and lets fillStream write clipped quads grouped
 * by atlas. The last layout of a label stays in a LabelRenderCache hung on its widget, so
 * unchanged labels skip the text engine.
 */
#include "zorv/LabelProcessor.h"

#include <new>
#include <string.h>

#include "KlyResourceFile.h"
#include "zorv/ResourceLoader.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelWarning;

namespace zorv {

namespace {
char const kTag[] = "LabelRenderer.cpp";
unsigned const kLevel = 4;

// Two empty ranges are equal whatever their pointers, which also keeps memcmp away from null. A
// null pointer with a size above 0 equals nothing.
bool sameBytes(char const* a, uint32_t an, char const* b, uint32_t bn)
{
    if (an != bn)
        return false;
    return an == 0 || (a != nullptr && b != nullptr && memcmp(a, b, an) == 0);
}

// Empty input succeeds with a null out, so false means that the allocation failed.
bool copyBytes(Allocator& allocator, char const* source, uint32_t size, char*& out)
{
    out = nullptr;
    if (size == 0 || source == nullptr)
        return true;
    out = static_cast<char*>(allocator.allocate(size, kTag, 60));
    if (out == nullptr)
        return false;
    memcpy(out, source, size);
    return true;
}

// A text of `size` UTF-8 bytes (not terminated) as a String.
bool toString(char const* bytes, uint32_t size, Allocator& allocator, kly::container::String& out)
{
    out.clear();
    if (size == 0 || bytes == nullptr)
        return true;
    // fromUTF8 is given no length, so it needs a terminated copy for the time of the call.
    char* z = static_cast<char*>(allocator.allocate(size + 1, kTag, 75));
    if (z == nullptr)
        return false;
    memcpy(z, bytes, size);
    z[size] = 0;
    bool ok = out.fromUTF8(z);
    allocator.free(z);
    return ok;
}

// Lets 0, 1 and 2 through and turns the rest into 0, so 3 and -1 both give 0.
int32_t keepAlignment(int32_t value)
{
    return value >= 0 && value <= 2 ? value : 0;
}

// A font file and its size behind the shared font interface.
class FontFileResource : public KlyFontResource
{
public:
    FontFileResource(Allocator& allocator, uint32_t size) : m_allocator(allocator), m_size(size), m_refs(1) {}
    void addRef() override { ++m_refs; }
    void release() override
    {
        if (--m_refs == 0)
        {
            // The object sits in allocator memory, so the last release runs the destructor and
            // frees the block itself. The allocator is taken into a local first because
            // m_allocator ends with the object.
            Allocator& a = m_allocator;
            this->~FontFileResource();
            a.free(this);
        }
    }
    kly::container::String const& getFontPath() const override { return m_path; }
    uint32_t getPixelSize() const override { return m_size; }
    kly::container::String& path() { return m_path; }

private:
    Allocator& m_allocator;
    kly::container::String m_path;
    uint32_t m_size;
    uint32_t m_refs;
};

// State that reaches layoutGlyph through the engine's void pointer. records has room for
// positionCount entries; the first written of them hold a glyph reference that must be given back
// if the layout fails.
struct LayoutContext
{
    GlyphCache* cache;
    Allocator* allocator;
    KlyGlyphPosition const* positions;
    uint32_t positionCount;
    uint32_t font;
    LabelGlyphRecord* records;
    uint32_t written;
};

// Registers one bitmap and records its top left corner; false reports a failure. left is added and
// top subtracted because y grows downwards: position (10, 20) with left 1 and top 9 gives (11,
// 11).
bool layoutGlyph(void* user, uint32_t position, uint32_t glyphIndex, KlyGlyphBitmap const& bitmap)
{
    LayoutContext& c = *static_cast<LayoutContext*>(user);
    // position indexes the positions and written the records; positionCount bounds both.
    if (position >= c.positionCount || c.written >= c.positionCount)
        return false;
    GlyphKey key = {c.font, glyphIndex};
    GlyphHashTableItem* item = c.cache->registerGlyph(*c.allocator, key, bitmap);
    if (item == nullptr)
        return false;
    LabelGlyphRecord& r = c.records[c.written++];
    r.font = c.font;
    r.glyph = glyphIndex;
    r.x = c.positions[position].x + bitmap.left;
    r.y = c.positions[position].y - bitmap.top;
    r.item = item;
    return true;
}

// Gives back one reference per record. The array itself is left for the caller to free.
void unregisterRecords(GlyphCache& cache, LabelGlyphRecord const* records, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        cache.unregisterGlyph(records[i].item);
}
} // namespace

// ---------------------------------------------------------------------------

KlyFontResource* createFontFileResource(Allocator& allocator, kly::container::String const& path, uint32_t size)
{
    void* raw = allocator.allocate(sizeof(FontFileResource), kTag, 120);
    if (raw == nullptr)
        return nullptr;
    FontFileResource* f = new (raw) FontFileResource(allocator, size);
    if (!f->path().assign(path))
    {
        // Drops the single reference the object was created with, which destroys it and frees the
        // block. On success that reference passes to the caller.
        f->release();
        return nullptr;
    }
    return f;
}

ResourceLoaderFontSource::ResourceLoaderFontSource(ResourceLoaderImpl& loader, Allocator& allocator)
    : m_loader(loader), m_allocator(allocator)
{
}

KlyFontResource* ResourceLoaderFontSource::acquireFont(uintptr_t handle)
{
    KlyResourceDataRef data;
    if (!m_loader.loadFont(static_cast<KlyResourceValue>(handle), data))
        return nullptr;
    return fontOf(data);
}

KlyFontResource* ResourceLoaderFontSource::fontOf(KlyResourceDataRef const& data)
{
    // The class is checked before the downcast below, which does no check of its own.
    if (data.isNull() || data->getDataClass() != KlyResourceData::ClassFont)
        return nullptr;
    KlyFontResourceData const* font = static_cast<KlyFontResourceData const*>(data.get());
    if (font->getPath().isEmpty())
        return nullptr;
    return createFontFileResource(m_allocator, font->getPath(), font->getFontSize());
}

KlyFontResource* ResourceLoaderFontSource::acquireFontFile(char const* path, uint32_t pixelSize)
{
    KlyResourceValue handle = 0;
    if (!m_loader.loadFontFile(path, pixelSize, handle))
        return nullptr;
    // The font resource made for the file is this loader's resourcer's,
    // whatever manager the model's font type has.
    KlyResourcer* resourcer = m_loader.resourcer();
    KlyResourceDataRef data;
    unsigned status = KLY_RESOURCE_LOADER_FAILED;
    resourcer->getResourceFormatData(data, handle, m_loader.fontFormat(), status);
    KlyFontResource* font = fontOf(data);
    // The font object has its own path and size, so the data and then the handle can be given up,
    // whether or not a font was made.
    data.release();
    resourcer->removeRef(handle);
    return font;
}

KlyTextEngine* ResourceLoaderFontSource::textEngine()
{
    return m_loader.getTextEngine();
}

void StreamBuffer::destroy(Allocator& allocator, StreamBuffer* buffer)
{
    // Header, atlas streams and vertices share one block, so a single free releases them.
    allocator.free(buffer);
}

// ---------------------------------------------------------------------------

bool LabelRenderer::initGlyphCache(Allocator& allocator, uint16_t atlasWidth, uint16_t atlasHeight,
                                   uint32_t evictionAge)
{
    return m_cache.init(allocator, atlasWidth, atlasHeight, evictionAge);
}

void LabelRenderer::releaseGlyphCache(Allocator& allocator)
{
    // This frees the glyph items that label records point to. Labels must go through
    // releaseLabelCaches first, since unregistering their glyphs later would touch freed items.
    m_cache.release(allocator);
}

// The references are given back first because they are read from the record array that is freed
// next.
void LabelRenderer::freeLabelCache(LabelRenderCache* cache, GlyphCache& glyphs, Allocator& allocator)
{
    unregisterRecords(glyphs, cache->glyphs, cache->glyphCount);
    allocator.free(cache->glyphs);
    allocator.free(cache->draw.ranges);
    allocator.free(cache->text);
    allocator.free(cache->truncationSymbol);
    allocator.free(cache);
}

void LabelRenderer::releaseLabelCaches(WidgetCache* const* widgets, uint32_t count, Allocator& allocator)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        LabelRenderCache* c = labelCache(*widgets[i]);
        if (c == nullptr)
            continue;
        freeLabelCache(c, m_cache, allocator);
        // Cleared so that a later loadGlyphs makes a new cache instead of reading a freed one.
        widgets[i]->renderData[kRenderDataWord] = nullptr;
    }
}

// Brings one label's glyph records up to date with its widget. Matching inputs return early;
// otherwise the text is laid out again and the records are replaced. rebuild is set here but never
// cleared, so process can pass one flag along all its widgets. After a failed layout the cache
// remains, without glyphs and with valid off.
LabelRenderer::LoadResult LabelRenderer::loadGlyphs(WidgetCache& widget, FontSource& fonts, Allocator& allocator,
                                                    bool& rebuild)
{
    WidgetCache::Label const& label = widget.label;
    LabelRenderCache* c = labelCache(widget);
    bool created = false;
    if (c == nullptr)
    {
        c = static_cast<LabelRenderCache*>(allocator.allocate(sizeof(LabelRenderCache), kTag, 200));
        if (c == nullptr)
        {
            traceText(KLY_ZORV_CriticalFailure, kLevel,
                      "[LabelRenderer::loadGlyphs] Could not allocate memory for label render cache.");
            return kLoadFailed;
        }
        memset(static_cast<void*>(c), 0, sizeof *c);
        c->visibilityChanged = true;
        widget.renderData[kRenderDataWord] = c;
        created = true;
    }
    // Texts are compared by content with the cache's own copies, so new text in the same buffer is
    // noticed and equal text at another address counts as unchanged. After a failure valid is off,
    // which forces another attempt even with equal inputs.
    bool same = !created && c->valid && c->font == label.font &&
                sameBytes(c->text, c->textSize, label.text, label.textSize) && c->width == widget.width &&
                c->height == widget.height &&
                sameBytes(c->truncationSymbol, c->truncationSymbolSize, label.truncationSymbol,
                          label.truncationSymbolSize) &&
                c->truncationPolicy == label.truncationPolicy && c->lineGap == label.lineGap &&
                c->maxLineCount == label.maxLineCount && c->verticalAlignment == label.verticalAlignment &&
                c->horizontalAlignment == label.horizontalAlignment;
    if (same)
    {
        // The layout still holds, but a visibility change or a reprocess request needs a new
        // stream.
        if (c->visibilityChanged || c->reprocess)
            rebuild = true;
        c->reprocess = false;
        return kLoadUnchanged;
    }
    // New inputs: the label draws nothing until the stream is rebuilt.
    for (uint32_t a = 0; a < c->draw.atlasCount; ++a)
        c->draw.ranges[a] = LabelRange{0, 0};
    allocator.free(c->text);
    allocator.free(c->truncationSymbol);
    c->text = c->truncationSymbol = nullptr;
    c->valid = false;
    c->reprocess = false;
    ++m_layouts;

    bool ok = copyBytes(allocator, label.text, label.textSize, c->text) &&
              copyBytes(allocator, label.truncationSymbol, label.truncationSymbolSize, c->truncationSymbol);
    // A size is kept just for a copy that exists, so a null pointer never goes with a size above
    // 0.
    c->textSize = c->text != nullptr ? label.textSize : 0;
    c->truncationSymbolSize = c->truncationSymbol != nullptr ? label.truncationSymbolSize : 0;
    c->font = label.font;
    c->width = widget.width;
    c->height = widget.height;
    c->truncationPolicy = label.truncationPolicy;
    c->lineGap = label.lineGap;
    c->maxLineCount = label.maxLineCount;
    c->verticalAlignment = label.verticalAlignment;
    c->horizontalAlignment = label.horizontalAlignment;

    KlyFontResource* font = nullptr;
    KlyTextEngine* engine = nullptr;
    KlyTextGlyphs* result = nullptr;
    LoadResult outcome = kLoadFailed;
    kly::container::String text;
    KlyTextMeasureRequest request;
    // The steps form one chain, so the first failure skips the rest and outcome stays kLoadFailed.
    // font is assigned inside a condition and is released below even when a later step fails.
    if (!ok)
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[LabelRenderer::loadGlyphs] Out of memory.");
    }
    else if ((font = fonts.acquireFont(label.font)) == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[LabelRenderer::loadGlyphs] Could not load font.");
    }
    else if ((engine = fonts.textEngine()) == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[LabelRenderer::loadGlyphs] Could not retrieve textEngine.");
    }
    else if (!toString(label.text, label.textSize, allocator, text) ||
             !toString(label.truncationSymbol, label.truncationSymbolSize, allocator, request.truncationSymbol))
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[LabelRenderer::loadGlyphs] Out of memory.");
    }
    else
    {
        request.font = font;
        request.horizontalAlignment = keepAlignment(label.horizontalAlignment);
        request.verticalAlignment = keepAlignment(label.verticalAlignment);
        request.maxLineCount = label.maxLineCount;
        request.lineGap = label.lineGap;
        request.multiLine = label.hasMultiLine ? 1 : 0;
        request.truncationPolicy = label.truncationPolicy == 0 ? 0 : 1;
        request.width = widget.width;
        request.height = widget.height;
        engine->process(result, text, request);
        if (result == nullptr)
            traceText(KLY_ZORV_CriticalFailure, kLevel, "[LabelRenderer::loadGlyphs] processMultiLineString failed!");
    }
    if (result != nullptr)
    {
        KlyGlyphList glyphs = result->getGlyphs();
        // An empty text is a success and does not ask for a rebuild: the ranges zeroed above
        // already make the label draw nothing.
        if (glyphs.count == 0)
        {
            unregisterRecords(m_cache, c->glyphs, c->glyphCount);
            allocator.free(c->glyphs);
            c->glyphs = nullptr;
            c->glyphCount = 0;
            outcome = kLoadChanged;
        }
        else
        {
            LayoutContext lc = {&m_cache, &allocator, result->getPositions(), glyphs.count,
                                static_cast<uint32_t>(label.font), nullptr, 0};
            // Checking by division first keeps the byte size of the records within 32 bits.
            lc.records = glyphs.count <= UINT32_MAX / sizeof(LabelGlyphRecord)
                             ? static_cast<LabelGlyphRecord*>(
                                   allocator.allocate(glyphs.count * sizeof(LabelGlyphRecord), kTag, 330))
                             : nullptr;
            if (lc.records == nullptr)
            {
                traceText(KLY_ZORV_CriticalFailure, kLevel, "[LabelRenderer::loadGlyphs] Out of memory.");
            }
            else if (lc.positions == nullptr ||
                     !engine->forEachGlyphBitmap(request, glyphs, KlyGlyphBitmapCallback{layoutGlyph, &lc}))
            {
                // A layout that stops halfway has already taken references for the written
                // records, so they are given back before the array goes.
                unregisterRecords(m_cache, lc.records, lc.written);
                allocator.free(lc.records);
            }
            else
            {
                // The old glyphs go only now, so glyphs of both texts are
                // never released in between.
                unregisterRecords(m_cache, c->glyphs, c->glyphCount);
                allocator.free(c->glyphs);
                c->glyphs = lc.records;
                // written is used rather than glyphs.count, because just the filled records hold a
                // reference.
                c->glyphCount = lc.written;
                rebuild = true;
                outcome = kLoadChanged;
            }
        }
        result->release();
    }
    if (font != nullptr)
        font->release();
    if (outcome == kLoadFailed)
    {
        // A failed label draws nothing and is laid out again next pass.
        unregisterRecords(m_cache, c->glyphs, c->glyphCount);
        allocator.free(c->glyphs);
        c->glyphs = nullptr;
        c->glyphCount = 0;
    }
    else
    {
        c->valid = true;
    }
    return outcome;
}

// Writes six vertices per visible glyph into the stream of its atlas and notes which range there
// belongs to which label. infos must be in the order process built it, widget by widget and glyph
// by glyph, because k walks through it in step. A label whose range array cannot grow is left out,
// and the others are still filled.
bool LabelRenderer::fillStream(WidgetCache* const* widgets, uint32_t count, GlyphInfo const* infos,
                               StreamBuffer& stream, Allocator& allocator)
{
    bool ok = true;
    uint32_t k = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        LabelRenderCache* c = labelCache(*widgets[i]);
        if (c == nullptr)
            continue;
        if (c->draw.atlasCount != stream.atlasCount)
        {
            void* grown = allocator.reallocate(c->draw.ranges, stream.atlasCount * sizeof(LabelRange), kTag, 400);
            if (grown == nullptr)
            {
                traceText(KLY_ZORV_OutOfMemory, kLevel,
                          "[LabelRenderer::fillStreamBuffer]: Could not allocate memory for LabelRenderCache\n");
                for (uint32_t a = 0; a < c->draw.atlasCount; ++a)
                    c->draw.ranges[a] = LabelRange{0, 0};
                // The infos of the skipped label must be passed over, or the next labels would
                // read this label's glyph positions.
                k += c->glyphCount;
                ok = false;
                continue;
            }
            c->draw.ranges = static_cast<LabelRange*>(grown);
            c->draw.atlasCount = stream.atlasCount;
        }
        // first is the atlas's vertex count before this label, and the loop at the end subtracts
        // it to get the label's own count. If an atlas holds 12 vertices and the label adds 3
        // glyphs there, its range is first 12, count 18.
        for (uint32_t a = 0; a < stream.atlasCount; ++a)
            c->draw.ranges[a].first = stream.atlases[a].count;
        float w = static_cast<float>(c->width);
        float h = static_cast<float>(c->height);
        for (uint32_t g = 0; g < c->glyphCount; ++g, ++k)
        {
            GlyphInfo const& info = infos[k];
            // An empty rectangle has nothing to draw and would also divide by zero in du and dt.
            if (info.rect.width == 0 || info.rect.height == 0 || info.atlas >= stream.atlasCount)
                continue;
            float x0 = static_cast<float>(c->glyphs[g].x), y0 = static_cast<float>(c->glyphs[g].y);
            float x1 = x0 + info.rect.width, y1 = y0 + info.rect.height;
            float aw = info.atlasWidth, ah = info.atlasHeight;
            float u0 = info.rect.x / aw, u1 = (info.rect.x + info.rect.width) / aw;
            float t0 = info.rect.y / ah, t1 = (info.rect.y + info.rect.height) / ah;
            // Texture distance per pixel, used to move the texture edge along with a clipped edge.
            // A glyph 10 wide at x0 = -4 with u from 0.5 to 0.6 has du = 0.01; clipping moves x0
            // to 0 and u0 to 0.54, so the visible part is cut and not squeezed.
            float du = (u1 - u0) / (x1 - x0), dt = (t1 - t0) / (y1 - y0);
            if (x0 < 0.0f)
            {
                u0 += (0.0f - x0) * du;
                x0 = 0.0f;
            }
            if (x1 > w)
            {
                u1 -= (x1 - w) * du;
                x1 = w;
            }
            if (y0 < 0.0f)
            {
                t0 += (0.0f - y0) * dt;
                y0 = 0.0f;
            }
            if (y1 > h)
            {
                t1 -= (y1 - h) * dt;
                y1 = h;
            }
            // A glyph wholly outside leaves the clipping with crossed edges: with w = 40, x0 = 50
            // and x1 = 60 become 50 and 40. The negated form also drops NaN.
            if (!(x1 > x0) || !(y1 > y0))
                continue;
            StreamBuffer::AtlasStream& s = stream.atlases[info.atlas];
            // process reserved six vertices for each info of this atlas, clipped ones included, so
            // the bound is not hit while infos and stream come from the same pass.
            if (s.count + 6 > s.capacity)
                continue;
            LabelVertex* v = s.vertices + s.count;
            // Two triangles that share the edge from top left to bottom right and wind the same
            // way. The two shared corners are written twice rather than indexed.
            v[0] = LabelVertex{x0, y1, u0, t1};
            v[1] = LabelVertex{x0, y0, u0, t0};
            v[2] = LabelVertex{x1, y1, u1, t1};
            v[3] = LabelVertex{x1, y1, u1, t1};
            v[4] = LabelVertex{x0, y0, u0, t0};
            v[5] = LabelVertex{x1, y0, u1, t0};
            s.count += 6;
        }
        for (uint32_t a = 0; a < stream.atlasCount; ++a)
        {
            c->draw.ranges[a].count = stream.atlases[a].count - c->draw.ranges[a].first;
            stream.atlases[a].previous = stream.atlases[a].count;
        }
    }
    return ok;
}

// Returns true when nothing failed, also when there was nothing to rebuild. A failed label makes
// the result false but does not stop the others from being drawn. infos and the stream come from
// frameAllocator, while label caches and glyphs use cacheAllocator because they outlast the call.
bool LabelRenderer::process(WidgetCache* const* widgets, uint32_t count, LabelSubmitFunction submit, void* argument,
                            FontSource& fonts, Allocator& cacheAllocator, CommandBuffer& buffer,
                            Allocator& frameAllocator)
{
    // Reset before the early returns, so both values describe this call and not an earlier one.
    m_layouts = 0;
    m_rebuilt = false;
    if (!m_cache.isInitialized())
        return false;
    bool failed = false;
    bool rebuild = false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (loadGlyphs(*widgets[i], fonts, cacheAllocator, rebuild) == kLoadFailed)
            failed = true;
        LabelRenderCache* c = labelCache(*widgets[i]);
        if (c != nullptr)
            total += c->glyphCount;
    }
    if (failed)
        traceText(KLY_ZORV_Warning, TraceLevelWarning, "[LabelRenderer::process] Labels that failed are not drawn.");
    if (!rebuild || total == 0)
        return !failed;
    // total is summed in 64 bits; past this check, six vertices per glyph fit a 32-bit byte size.
    if (total > UINT32_MAX / (6 * sizeof(LabelVertex)))
        return false;

    // Has to come after the layouts, which take glyphs they need again off the unused list, and
    // before glyphInfo and atlasCount below, because a repack moves glyphs and can change the
    // number of atlases.
    m_cache.evict(cacheAllocator, m_pass);

    GlyphInfo* infos =
        static_cast<GlyphInfo*>(frameAllocator.allocate(static_cast<uint32_t>(total) * sizeof(GlyphInfo), kTag, 500));
    if (infos == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, kLevel, "[LabelProcessor::process] Could not allocate memory for glyph infos.");
        return false;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        LabelRenderCache* c = labelCache(*widgets[i]);
        if (c == nullptr)
            continue;
        // This order is the one fillStream follows. glyphInfo also stamps the glyph with m_pass,
        // from which its age is counted.
        for (uint32_t g = 0; g < c->glyphCount; ++g)
            infos[k++] = m_cache.glyphInfo(c->glyphs[g].item, m_pass);
    }

    // The stream in one frame block: header, per-atlas streams, vertices.
    uint32_t atlasCount = m_cache.atlasCount();
    // Rounds the header and the atlas streams up to a multiple of 16, so the vertices start at
    // such an offset: 40 becomes 48, and 48 stays 48.
    uint64_t head = (sizeof(StreamBuffer) + atlasCount * sizeof(StreamBuffer::AtlasStream) + 15u) & ~uint64_t(15u);
    uint64_t bytes = head + total * 6u * sizeof(LabelVertex);
    StreamBuffer* stream = bytes <= UINT32_MAX ? static_cast<StreamBuffer*>(frameAllocator.allocate(
                                                     static_cast<uint32_t>(bytes), kTag, 520))
                                               : nullptr;
    if (stream == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, kLevel, "[LabelProcessor::process] Could not allocate memory for stream buffer.");
        frameAllocator.free(infos);
        return false;
    }
    stream->atlasCount = atlasCount;
    stream->atlases = reinterpret_cast<StreamBuffer::AtlasStream*>(stream + 1);
    LabelVertex* vertices = reinterpret_cast<LabelVertex*>(reinterpret_cast<unsigned char*>(stream) + head);
    for (uint32_t a = 0; a < atlasCount; ++a)
        stream->atlases[a] = StreamBuffer::AtlasStream{0, 0, 0, nullptr};
    // Counts the room per atlas, so that the block can be cut into runs without gaps. Three glyphs
    // in atlas 0 and two in atlas 1 give capacities of 18 and 12, and the second run starts 18
    // vertices after the first.
    for (uint32_t i = 0; i < k; ++i)
        if (infos[i].atlas < atlasCount)
            stream->atlases[infos[i].atlas].capacity += 6;
    for (uint32_t a = 0; a < atlasCount; ++a)
    {
        stream->atlases[a].vertices = vertices;
        vertices += stream->atlases[a].capacity;
    }

    // The stream is handed to the buffer's teardown before it is filled, so no later exit of this
    // function has to free it. If the command cannot be made or appended, the stream still belongs
    // here and is freed by hand.
    void* raw = buffer.allocator->allocate(sizeof(FreeMemoryCommand), kTag, 560);
    FreeMemoryCommand* release = raw != nullptr ? new (raw) FreeMemoryCommand(stream) : nullptr;
    if (release == nullptr || !buffer.appendTeardown(release))
    {
        if (release != nullptr)
        {
            release->~FreeMemoryCommand();
            buffer.allocator->free(raw);
        }
        traceText(KLY_ZORV_OutOfMemory, kLevel, "[LabelProcessor::process] Could not allocate command.");
        frameAllocator.free(stream);
        frameAllocator.free(infos);
        return false;
    }
    // cacheAllocator is passed because the range arrays stay in the label caches after the frame
    // memory is gone.
    bool ok = fillStream(widgets, count, infos, *stream, cacheAllocator);
    for (uint32_t i = 0; i < count; ++i)
    {
        LabelRenderCache* c = labelCache(*widgets[i]);
        // The label has been through fillStream, so its visibility flag need not force another
        // rebuild.
        if (c != nullptr)
            c->visibilityChanged = false;
    }
    // submit may be null. If it returns false, the result is false too, but the pass still counts
    // as rebuilt.
    if (submit != nullptr && !submit(*stream, *this, cacheAllocator, buffer, frameAllocator, argument))
        ok = false;
    frameAllocator.free(infos);
    // Advances only when a stream was built, as the early returns leave it alone. The eviction age
    // is therefore measured in rebuilds, not in calls.
    ++m_pass;
    m_rebuilt = true;
    return ok && !failed;
}

} // namespace zorv
