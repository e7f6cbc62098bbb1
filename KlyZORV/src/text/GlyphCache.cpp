/*
 * Stores glyph bitmaps in one-byte-per-pixel atlases, so that a font and glyph pair is kept once
 * and shared by reference count. A lookup goes through the hash table to an item in the used or
 * the unused list; a miss copies the bitmap into the last atlas, or into a new one when that is
 * full. Dropping the last reference moves the item to the unused list, ready for reuse until
 * eviction removes it. Eviction repacks the survivors into fresh atlases, so glyph positions must
 * be read after it, not before.
 */
#include "zorv/GlyphCache.h"

#include <new>
#include <string.h>

#include "zorv/Array.h"
#include "zorv/ZorvTrace.h"

namespace zorv {

namespace {
char const kPackerTag[] = "ShelfFirstFitBinPacker.cpp";
char const kAtlasTag[] = "GlyphCacheAtlas.cpp";
char const kCacheTag[] = "GlyphCache.cpp";
unsigned const kLevel = 4;

// FNV-1a over the eight key bytes. Taking them out by shifts, low byte first, gives the same hash
// on either byte order. Keys that compareKey calls equal must hash alike, so a new key field has
// to go into both functions.
uint32_t hashKey(void const* key)
{
    unsigned char bytes[8];
    GlyphKey const* k = static_cast<GlyphKey const*>(key);
    for (unsigned i = 0; i < 4; ++i)
    {
        bytes[i] = static_cast<unsigned char>(k->font >> (8 * i));
        bytes[4 + i] = static_cast<unsigned char>(k->glyph >> (8 * i));
    }
    uint32_t h = 0x811c9dc5u;
    for (unsigned char b : bytes)
    {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// Compares instead of subtracting, because the difference of two 32-bit values can fall outside
// int and come out with the wrong sign.
int compareKey(void const* a, void const* b)
{
    GlyphKey const* x = static_cast<GlyphKey const*>(a);
    GlyphKey const* y = static_cast<GlyphKey const*>(b);
    if (x->font != y->font)
        return x->font < y->font ? -1 : 1;
    if (x->glyph != y->glyph)
        return x->glyph < y->glyph ? -1 : 1;
    return 0;
}
} // namespace

// ---------------------------------------------------------------------------

ShelfFirstFitBinPacker::~ShelfFirstFitBinPacker()
{
    m_allocator.free(m_shelves);
}

bool ShelfFirstFitBinPacker::init(uint16_t width, uint16_t height)
{
    m_width = width;
    m_height = height;
    m_count = 0;
    return true;
}

// Forgets the shelves but keeps their storage for the next fill.
void ShelfFirstFitBinPacker::clear()
{
    m_count = 0;
}

// Shelves are strips stacked from the top and filled from left to right; the first one with enough
// height and width left wins. With p = 1, a 10 x 12 rectangle opens a shelf of height 13 with 11
// used; an 8 x 9 one then lands at x = 11, y = 0 and raises used to 20. On a false result, full
// tells a lack of room (true) from a shelf array that could not grow (false).
bool ShelfFirstFitBinPacker::addRectangle(uint16_t w, uint16_t h, uint16_t p, PackedRect& out, bool& full)
{
    full = false;
    out = PackedRect{0, 0, 0, 0};
    // An empty rectangle succeeds with a zero result and takes no room.
    if (w == 0 || h == 0)
        return true;
    uint32_t y = 0;
    for (uint32_t i = 0; i < m_count; ++i)
    {
        Shelf& s = m_shelves[i];
        // The sums are compared in 32 bits. Once they pass, used + w + p is at most m_width, so
        // the narrowing store below loses nothing.
        if (s.height >= static_cast<uint32_t>(h) + p && static_cast<uint32_t>(w) + s.used + p <= m_width)
        {
            out = PackedRect{s.used, static_cast<uint16_t>(y), w, h};
            s.used = static_cast<uint16_t>(s.used + w + p);
            return true;
        }
        // A shelf does not store its top edge; it is the sum of the heights before it. Shelf order
        // and heights must therefore not change once rectangles are placed.
        y += s.height;
    }
    if (y + p + h <= m_height && static_cast<uint32_t>(w) + p <= m_width)
    {
        Shelf s = {static_cast<uint16_t>(h + p), static_cast<uint16_t>(w + p)};
        if (!Array::append(m_allocator, m_shelves, m_count, m_capacity, s, 16))
            return false;
        out = PackedRect{0, static_cast<uint16_t>(y), w, h};
        return true;
    }
    traceText(KLY_ZORV_CriticalFailure, kLevel, "[ShelfFirstFitBinPacker::addRectangle] Size too big.");
    full = true;
    return false;
}

// ---------------------------------------------------------------------------

GlyphCacheAtlas* GlyphCacheAtlas::create(Allocator& allocator, uint16_t width, uint16_t height)
{
    void* raw = allocator.allocate(sizeof(GlyphCacheAtlas), kAtlasTag, 30);
    if (raw == nullptr)
        return nullptr;
    GlyphCacheAtlas* a = static_cast<GlyphCacheAtlas*>(raw);
    a->width = width;
    a->height = height;
    a->dirty = true;
    a->packer = nullptr;
    // One byte per pixel. The largest product, 65535 * 65535 = 4294836225, still fits in 32 bits.
    uint32_t bytes = static_cast<uint32_t>(width) * height;
    a->pixels = static_cast<unsigned char*>(allocator.allocate(bytes, kAtlasTag, 40));
    if (a->pixels == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[GlyphCacheAtlas::init] No memory for data.");
        allocator.free(raw);
        return nullptr;
    }
    // addGlyph copies just the glyph's own pixels, so this fill is what keeps the padding between
    // glyphs at zero.
    memset(a->pixels, 0, bytes);
    void* p = allocator.allocate(sizeof(ShelfFirstFitBinPacker), kAtlasTag, 48);
    if (p == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[GlyphCacheAtlas::init] No memory for packer.");
        allocator.free(a->pixels);
        allocator.free(raw);
        return nullptr;
    }
    // Built in allocator memory, so destroy has to call the destructor by hand, which frees the
    // shelves, before it frees the block.
    a->packer = new (p) ShelfFirstFitBinPacker(allocator);
    a->packer->init(width, height);
    return a;
}

void GlyphCacheAtlas::destroy(Allocator& allocator, GlyphCacheAtlas* atlas)
{
    if (atlas == nullptr)
        return;
    if (atlas->packer != nullptr)
    {
        atlas->packer->~ShelfFirstFitBinPacker();
        allocator.free(atlas->packer);
    }
    allocator.free(atlas->pixels);
    allocator.free(atlas);
}

// Reserves a padded rectangle and copies the bitmap row by row. stride is the distance in bytes
// between source rows and may exceed w: rebuild passes the width of the old atlas.
bool GlyphCacheAtlas::addGlyph(unsigned char const* source, uint32_t stride, uint16_t w, uint16_t h,
                               PackedRect& out, bool& full)
{
    full = false;
    out = PackedRect{0, 0, 0, 0};
    if (w == 0 || h == 0)
        return true;
    if (!packer->addRectangle(w, h, kPadding, out, full))
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[GlyphCacheAtlas::addGlyph] Could not add rectangle.");
        return false;
    }
    for (uint32_t row = 0; row < h; ++row)
        memcpy(pixels + static_cast<size_t>(out.y + row) * width + out.x, source + static_cast<size_t>(row) * stride,
               w);
    dirty = true;
    return true;
}

// ---------------------------------------------------------------------------

bool GlyphCacheData::init(Allocator& allocator)
{
    count = 0;
    capacity = 0;
    atlases = static_cast<GlyphCacheAtlas**>(
        allocator.allocate(kReservedAtlases * sizeof(GlyphCacheAtlas*), kCacheTag, 60));
    if (atlases == nullptr)
        return false;
    capacity = kReservedAtlases;
    return true;
}

GlyphCacheAtlas* GlyphCacheData::addAndInitAtlas(Allocator& allocator, uint16_t width, uint16_t height)
{
    // The slot is secured before the atlas is created, so a finished atlas can be stored without a
    // further failure. After release the capacity is 0, which doubling alone would never raise.
    if (count == capacity)
    {
        uint32_t next = capacity == 0 ? kReservedAtlases : capacity * 2;
        void* grown = allocator.reallocate(atlases, next * sizeof(GlyphCacheAtlas*), kCacheTag, 70);
        if (grown == nullptr)
            return nullptr;
        atlases = static_cast<GlyphCacheAtlas**>(grown);
        capacity = next;
    }
    GlyphCacheAtlas* a = GlyphCacheAtlas::create(allocator, width, height);
    if (a == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, kLevel, "[GlyphCacheData::addAndInitAtlas] Could not initialize atlas.");
        return nullptr;
    }
    atlases[count++] = a;
    return a;
}

// Tries just the last atlas; room left in earlier ones is not searched. If it is full, one more
// atlas with the size of the first is added and the glyph is tried there once.
bool GlyphCacheData::addGlyph(Allocator& allocator, unsigned char const* source, uint32_t stride, uint16_t w,
                              uint16_t h, uint32_t& atlasIndex, PackedRect& out)
{
    if (count == 0)
        return false;
    bool full = false;
    GlyphCacheAtlas* last = atlases[count - 1];
    if (last->addGlyph(source, stride, w, h, out, full))
    {
        atlasIndex = count - 1;
        return true;
    }
    // A retry only helps when the glyph fits an empty atlas and the last
    // one already holds glyphs.
    bool fitsEmpty = static_cast<uint32_t>(w) + GlyphCacheAtlas::kPadding <= atlases[0]->width &&
                     static_cast<uint32_t>(h) + GlyphCacheAtlas::kPadding <= atlases[0]->height;
    // If full is not set, memory ran out, and another atlas would not cure that.
    if (!full || !fitsEmpty || last->isEmpty())
        return false;
    GlyphCacheAtlas* fresh = addAndInitAtlas(allocator, atlases[0]->width, atlases[0]->height);
    if (fresh == nullptr || !fresh->addGlyph(source, stride, w, h, out, full))
        return false;
    atlasIndex = count - 1;
    return true;
}

void GlyphCacheData::release(Allocator& allocator)
{
    for (uint32_t i = 0; i < count; ++i)
        GlyphCacheAtlas::destroy(allocator, atlases[i]);
    allocator.free(atlases);
    atlases = nullptr;
    count = capacity = 0;
}

// ---------------------------------------------------------------------------

GlyphCache::GlyphCache()
    : m_age(1000), m_used(nullptr), m_usedTail(nullptr), m_unused(nullptr), m_unusedTail(nullptr)
{
    m_data.atlases = nullptr;
    m_data.count = m_data.capacity = 0;
}

bool GlyphCache::init(Allocator& allocator, uint16_t atlasWidth, uint16_t atlasHeight, uint32_t evictionAge)
{
    if (atlasWidth < kMinAtlasSize)
        atlasWidth = kMinAtlasSize;
    if (atlasHeight < kMinAtlasSize)
        atlasHeight = kMinAtlasSize;
    // At least 1, so a glyph last used one pass ago is kept: evict tests 1 > 1, which is false.
    m_age = evictionAge < 1 ? 1 : evictionAge;
    if (!m_data.init(allocator))
        return false;
    if (m_data.addAndInitAtlas(allocator, atlasWidth, atlasHeight) == nullptr || !m_table.init(allocator, compareKey, hashKey))
    {
        m_data.release(allocator);
        return false;
    }
    return true;
}

// Frees the items through the two lists, since a registered item is in one or the other. Pointers
// handed out by registerGlyph are dead afterwards.
void GlyphCache::release(Allocator& allocator)
{
    GlyphHashTableItem* lists[2] = {m_used, m_unused};
    for (GlyphHashTableItem* head : lists)
    {
        while (head != nullptr)
        {
            GlyphHashTableItem* next = head->next;
            allocator.free(head);
            head = next;
        }
    }
    m_used = m_usedTail = m_unused = m_unusedTail = nullptr;
    if (m_table.isValid())
        m_table.destroy(allocator);
    m_table = HashTable();
    m_data.release(allocator);
}

// item must be in the list whose head and tail are passed, because removing an end item rewrites
// them. The links are cleared so that it can go into the other list.
void GlyphCache::unlink(GlyphHashTableItem*& head, GlyphHashTableItem*& tail, GlyphHashTableItem* item)
{
    if (item->previous != nullptr)
        item->previous->next = item->next;
    else
        head = item->next;
    if (item->next != nullptr)
        item->next->previous = item->previous;
    else
        tail = item->previous;
    item->previous = item->next = nullptr;
}

// Adding at the front keeps the unused list in order of release: its tail is the item whose last
// reference went longest ago, which is where evict starts.
void GlyphCache::pushFront(GlyphHashTableItem*& head, GlyphHashTableItem*& tail, GlyphHashTableItem* item)
{
    item->previous = nullptr;
    item->next = head;
    if (head != nullptr)
        head->previous = item;
    else
        tail = item;
    head = item;
}

GlyphHashTableItem* GlyphCache::find(GlyphKey const& key) const
{
    // The cast holds as long as node sits at the start of GlyphHashTableItem.
    return reinterpret_cast<GlyphHashTableItem*>(m_table.find(&key));
}

// Returns the shared item with one more reference, or null on failure; each success needs one
// unregisterGlyph. For a known key the bitmap is ignored. For a new one its rows must be tightly
// packed, as the width is passed as the stride too.
GlyphHashTableItem* GlyphCache::registerGlyph(Allocator& allocator, GlyphKey const& key, KlyGlyphBitmap const& bitmap)
{
    GlyphHashTableItem* found = find(key);
    if (found != nullptr)
    {
        // An unused glyph still has its pixels in the atlas, so changing lists revives it without
        // a copy and puts it out of reach of evict.
        if (found->refCount == 0)
        {
            unlink(m_unused, m_unusedTail, found);
            pushFront(m_used, m_usedTail, found);
        }
        ++found->refCount;
        return found;
    }
    if (bitmap.pixels == nullptr && bitmap.width != 0 && bitmap.height != 0)
    {
        traceText(KLY_ZORV_OutOfMemory, kLevel, "[GlyphCache::registerGlyph]: Could not add glyph\n");
        return nullptr;
    }
    GlyphHashTableItem* item =
        static_cast<GlyphHashTableItem*>(allocator.allocate(sizeof(GlyphHashTableItem), kCacheTag, 210));
    if (item == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, kLevel,
                  "[GlyphHashTableItem::create]: Could not allocate memory for GlyphHashTableItem");
        traceText(KLY_ZORV_OutOfMemory, kLevel,
                  "[GlyphCache::registerGlyph]: Could not allocate memory for GlyphHashTableItem\n");
        return nullptr;
    }
    memset(static_cast<void*>(item), 0, sizeof *item);
    item->key = key;
    // The node points at the key inside the item, so an item must not move in memory while the
    // table holds it.
    item->node.key = &item->key;
    if (!m_data.addGlyph(allocator, bitmap.pixels, bitmap.width, bitmap.width, bitmap.height, item->atlas, item->rect))
    {
        traceText(KLY_ZORV_OutOfMemory, kLevel, "[GlyphCache::registerGlyph]: Could not add glyph\n");
        allocator.free(item);
        return nullptr;
    }
    if (m_table.insert(allocator, &item->node) != &item->node)
    {
        traceText(KLY_ZORV_OutOfMemory, kLevel, "[GlyphCache::registerGlyph]: Could not add glyph\n");
        allocator.free(item);
        return nullptr;
    }
    item->refCount = 1;
    pushFront(m_used, m_usedTail, item);
    return item;
}

// Frees nothing: at zero references the item changes lists and keeps its atlas place until evict.
// Null and items without references are ignored.
void GlyphCache::unregisterGlyph(GlyphHashTableItem* item)
{
    if (item == nullptr || item->refCount == 0)
        return;
    if (--item->refCount == 0)
    {
        unlink(m_used, m_usedTail, item);
        pushFront(m_unused, m_unusedTail, item);
    }
}

GlyphInfo GlyphCache::glyphInfo(GlyphHashTableItem* item, uint32_t pass)
{
    // evict measures age from this stamp.
    item->lastUse = pass;
    GlyphCacheAtlas const* a = atlas(item->atlas);
    GlyphInfo info = {item->key.font, item->atlas, item->rect, a != nullptr ? a->width : uint16_t(0),
                      a != nullptr ? a->height : uint16_t(0)};
    return info;
}

// Removes unused items from the tail until one is young enough. With m_age 1000 and pass 1500, a
// lastUse of 499 goes (1001 > 1000) and 500 stays. The unsigned difference stays right when pass
// wraps round to 0.
uint32_t GlyphCache::evict(Allocator& allocator, uint32_t pass)
{
    uint32_t removed = 0;
    while (m_unusedTail != nullptr && pass - m_unusedTail->lastUse > m_age)
    {
        GlyphHashTableItem* old = m_unusedTail;
        unlink(m_unused, m_unusedTail, old);
        // The key lives in the item, so the table entry has to go before the memory does.
        m_table.remove(&old->key);
        allocator.free(old);
        ++removed;
    }
    if (removed > 0)
        rebuild(allocator);
    return removed;
}

// Copies the glyphs into new atlases to close the holes left by evicted ones. Items keep their
// addresses while their atlas and rect change, so a GlyphInfo taken earlier is out of date.
bool GlyphCache::rebuild(Allocator& allocator)
{
    if (m_data.count == 0)
        return false;
    GlyphCacheData fresh;
    fresh.atlases = nullptr;
    fresh.count = fresh.capacity = 0;
    if (!fresh.init(allocator) ||
        fresh.addAndInitAtlas(allocator, m_data.atlases[0]->width, m_data.atlases[0]->height) == nullptr)
    {
        fresh.release(allocator);
        return false;
    }
    // New places first, so that a failure leaves every item where it was.
    struct Place
    {
        uint32_t atlas;
        PackedRect rect;
    };
    // Items enter and leave the table and the lists together, so the table's count gives the
    // number of places needed.
    uint32_t total = m_table.count();
    Place* places = static_cast<Place*>(allocator.allocate(total > 0 ? total * sizeof(Place) : 1u, kCacheTag, 330));
    if (places == nullptr)
    {
        fresh.release(allocator);
        return false;
    }
    uint32_t n = 0;
    bool ok = true;
    GlyphHashTableItem* lists[2] = {m_used, m_unused};
    for (GlyphHashTableItem* item : lists)
    {
        for (; item != nullptr && ok; item = item->next)
        {
            GlyphCacheAtlas const* from = m_data.atlases[item->atlas];
            unsigned char const* src = from->pixels + static_cast<size_t>(item->rect.y) * from->width + item->rect.x;
            ok = fresh.addGlyph(allocator, src, from->width, item->rect.width, item->rect.height, places[n].atlas,
                                places[n].rect);
            ++n;
        }
    }
    if (ok)
    {
        n = 0;
        // The loop variable is a copy, so lists still holds the heads and this walk meets the
        // items in the same order. That ties places[n] to its item.
        for (GlyphHashTableItem* item : lists)
        {
            for (; item != nullptr; item = item->next, ++n)
            {
                item->atlas = places[n].atlas;
                item->rect = places[n].rect;
            }
        }
        m_data.release(allocator);
        // m_data takes over the atlas array by this assignment, so fresh must not be released on
        // this path.
        m_data = fresh;
    }
    else
    {
        fresh.release(allocator);
    }
    allocator.free(places);
    return ok;
}

} // namespace zorv
