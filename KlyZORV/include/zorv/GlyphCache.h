#ifndef ZORV_GLYPH_CACHE_H
#define ZORV_GLYPH_CACHE_H

#include <stdint.h>

#include "KlyTextEngine.h"
#include "zorv/Allocator.h"
#include "zorv/HashTable.h"

namespace zorv {

struct PackedRect
{
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
};

// A rectangle packer over a fixed area. Operations in table order.
class BinPacker
{
public:
    virtual ~BinPacker() {}
    virtual bool init(uint16_t width, uint16_t height) = 0;
    // w or h 0: rectangle (0, 0, 0, 0), true. full is set when the
    // rectangle does not fit.
    virtual bool addRectangle(uint16_t w, uint16_t h, uint16_t padding, PackedRect& out, bool& full) = 0;
    virtual void clear() = 0;
    virtual void getSize(uint16_t& width, uint16_t& height) const = 0;
};

// Shelves in creation order; the first shelf that takes a rectangle gets
// it, else a new shelf opens below the last one.
class ShelfFirstFitBinPacker : public BinPacker
{
public:
    struct Shelf
    {
        uint16_t height;
        uint16_t used;
    };

    explicit ShelfFirstFitBinPacker(Allocator& allocator)
        : m_allocator(allocator), m_width(0), m_height(0), m_shelves(nullptr), m_count(0), m_capacity(0)
    {
    }
    ~ShelfFirstFitBinPacker() override;
    bool init(uint16_t width, uint16_t height) override;
    bool addRectangle(uint16_t w, uint16_t h, uint16_t padding, PackedRect& out, bool& full) override;
    void clear() override;
    void getSize(uint16_t& width, uint16_t& height) const override
    {
        width = m_width;
        height = m_height;
    }
    uint32_t shelfCount() const { return m_count; }
    Shelf const& shelf(uint32_t i) const { return m_shelves[i]; }

private:
    Allocator& m_allocator;
    uint16_t m_width;
    uint16_t m_height;
    Shelf* m_shelves;
    uint32_t m_count;
    uint32_t m_capacity;
};

// One 8-bit coverage atlas (rows of width bytes) with its packer.
struct GlyphCacheAtlas
{
    static constexpr uint16_t kPadding = 1;

    unsigned char* pixels;
    uint16_t width;
    uint16_t height;
    ShelfFirstFitBinPacker* packer;
    bool dirty;

    // Null (traced) when out of memory.
    static GlyphCacheAtlas* create(Allocator& allocator, uint16_t width, uint16_t height);
    static void destroy(Allocator& allocator, GlyphCacheAtlas* atlas);
    // Packs and copies rows of `stride` bytes. An empty bitmap gets (0, 0,
    // 0, 0).
    bool addGlyph(unsigned char const* source, uint32_t stride, uint16_t w, uint16_t h, PackedRect& out, bool& full);
    bool isEmpty() const { return packer == nullptr || packer->shelfCount() == 0; }
};

// The atlases of a glyph cache; glyphs are added to the last one.
struct GlyphCacheData
{
    static constexpr uint32_t kReservedAtlases = 16;

    GlyphCacheAtlas** atlases;
    uint32_t count;
    uint32_t capacity;

    bool init(Allocator& allocator);
    // Appends an atlas of the given size; null when that fails.
    GlyphCacheAtlas* addAndInitAtlas(Allocator& allocator, uint16_t width, uint16_t height);
    // Into the last atlas, then once into a new one when the last one was
    // full; a glyph that does not fit an empty atlas fails at once.
    bool addGlyph(Allocator& allocator, unsigned char const* source, uint32_t stride, uint16_t w, uint16_t h,
                  uint32_t& atlasIndex, PackedRect& out);
    void release(Allocator& allocator);
};

struct GlyphKey
{
    uint32_t font;
    uint32_t glyph;
};

struct GlyphHashTableItem
{
    HashNode node;
    GlyphKey key;
    uint32_t atlas;
    PackedRect rect;
    uint32_t lastUse;
    uint32_t refCount;
    GlyphHashTableItem* previous;
    GlyphHashTableItem* next;
};

// Where a glyph is this pass.
struct GlyphInfo
{
    uint32_t font;
    uint32_t atlas;
    PackedRect rect;
    uint16_t atlasWidth;
    uint16_t atlasHeight;
};

// Glyph bitmaps shared by all labels through reference counts; released
// glyphs stay for the eviction age (in passes).
class GlyphCache
{
public:
    static constexpr uint16_t kMinAtlasSize = 128;

    GlyphCache();
    // Sizes below 128 and an age of 0 are raised to the minimum.
    bool init(Allocator& allocator, uint16_t atlasWidth, uint16_t atlasHeight, uint32_t evictionAge);
    void release(Allocator& allocator);
    bool isInitialized() const { return m_data.atlases != nullptr; }

    GlyphHashTableItem* registerGlyph(Allocator& allocator, GlyphKey const& key, KlyGlyphBitmap const& bitmap);
    void unregisterGlyph(GlyphHashTableItem* item);
    GlyphInfo glyphInfo(GlyphHashTableItem* item, uint32_t pass);
    // Frees released glyphs older than the age and repacks the atlases when
    // any went; the number freed.
    uint32_t evict(Allocator& allocator, uint32_t pass);

    uint32_t atlasCount() const { return m_data.count; }
    GlyphCacheAtlas* atlas(uint32_t index) const { return index < m_data.count ? m_data.atlases[index] : nullptr; }
    uint32_t itemCount() const { return m_table.count(); }
    GlyphHashTableItem* usedHead() const { return m_used; }
    GlyphHashTableItem* unusedHead() const { return m_unused; }
    GlyphHashTableItem* find(GlyphKey const& key) const;
    uint32_t evictionAge() const { return m_age; }

private:
    static void unlink(GlyphHashTableItem*& head, GlyphHashTableItem*& tail, GlyphHashTableItem* item);
    static void pushFront(GlyphHashTableItem*& head, GlyphHashTableItem*& tail, GlyphHashTableItem* item);
    bool rebuild(Allocator& allocator);

    uint32_t m_age;
    GlyphCacheData m_data;
    GlyphHashTableItem* m_used;
    GlyphHashTableItem* m_usedTail;
    GlyphHashTableItem* m_unused;
    GlyphHashTableItem* m_unusedTail;
    HashTable m_table;
};

} // namespace zorv

#endif
