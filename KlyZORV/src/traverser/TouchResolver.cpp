/*
 * Finds the widget under a screen point. addWidget stores an entry for a visible widget with the
 * inverse of its unit-square-to-screen transform, and optionally clip bounds and an opacity mask.
 * resolve maps the point through each inverse and picks the greatest depth among the entries that
 * are hit. The entries are allocated here and linked into a hash table keyed by widget pointer, so
 * they must be unlinked before they are destroyed. init has to succeed first; without a valid
 * table, adding, removing and resolving do nothing.
 */
#include "zorv/TouchResolver.h"

#include <math.h>
#include <new>
#include <string.h>

#include "zorv/ImageGeometry.h"
#include "zorv/OpacityMask.h"
#include "zorv/ResourceLoader.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {

namespace {
char const kTag[] = "TouchResolver.cpp";
float const kMaxFloat = 3.4028235e38f;

// The key is the whole widget pointer, its bytes least significant first.
uint32_t hashWidget(void const* key)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(*static_cast<void const* const*>(key));
    uint32_t h = 0x811c9dc5u;
    for (unsigned i = 0; i < sizeof(uintptr_t); ++i)
    {
        h ^= static_cast<unsigned char>(p >> (8 * i));
        h *= 16777619u;
    }
    return h;
}

// Compares in the byte order the hash uses, which is not numeric order: 0x0100 comes before 0x0001
// because its lowest byte is smaller. Zero means the pointers are equal.
int compareWidget(void const* a, void const* b)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(*static_cast<void const* const*>(a));
    uintptr_t y = reinterpret_cast<uintptr_t>(*static_cast<void const* const*>(b));
    for (unsigned i = 0; i < sizeof(uintptr_t); ++i)
    {
        unsigned bx = static_cast<unsigned char>(x >> (8 * i));
        unsigned by = static_cast<unsigned char>(y >> (8 * i));
        if (bx != by)
            return bx < by ? -1 : 1;
    }
    return 0;
}

// The cast is valid only while link sits at the very start of HitTestEntry.
HitTestEntry* fromLink(LinkedHashEntry* e)
{
    return reinterpret_cast<HitTestEntry*>(e);
}
} // namespace

TouchResolver::TouchResolver(Allocator& allocator, ResourceLoaderImpl* loader) : m_allocator(allocator), m_loader(loader)
{
}

TouchResolver::~TouchResolver()
{
    // The entries were allocated by this class, so they are unlinked and freed while the table is
    // still valid.
    clear();
    if (m_table.isValid())
        m_table.destroy(m_allocator);
}

bool TouchResolver::init()
{
    return m_table.init(m_allocator, compareWidget, hashWidget);
}

void TouchResolver::destroyEntry(HitTestEntry* entry)
{
    // The entry was built with placement new, so its destructor, which also ends the mask member,
    // must be run by hand before the memory is freed.
    entry->~HitTestEntry();
    m_allocator.free(entry);
}

void TouchResolver::clear()
{
    if (!m_table.isValid())
        return;
    // Asks for the first entry again on each pass, so no link is read from an entry that has been
    // freed.
    while (LinkedHashEntry* e = m_table.first())
    {
        m_table.remove(e);
        destroyEntry(fromLink(e));
    }
}

void TouchResolver::removeWidget(void const* widget)
{
    if (!m_table.isValid())
        return;
    // Keys are pointers to widget pointers, so the address of the parameter is passed, not the
    // widget.
    LinkedHashEntry* e = m_table.find(&widget);
    if (e == nullptr)
        return;
    // The stored key points into the entry, so the entry has to leave the table before its memory
    // goes.
    m_table.remove(e);
    destroyEntry(fromLink(e));
}

// Divides the adjugate by the determinant. A scale of 100, 50, 1 has determinant 5000 and inv[0]
// 50, which gives 0.01. The result is built in a local array, and out stays untouched on failure.
bool TouchResolver::invert(Matrix4 const& a, Matrix4& out)
{
    float const* m = a.m;
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Written as a negated comparison so that a NaN determinant is refused along with one near
    // zero, such as that of a widget with zero width.
    if (!(fabsf(det) >= 1e-6f))
        return false;
    float r = 1.0f / det;
    for (unsigned i = 0; i < 16; ++i)
        out.m[i] = inv[i] * r;
    return true;
}

// Works out which part of the drawn image the widget's box spans, as start and end fractions for
// each axis, horizontal first. An unknown scale mode or an empty drawn size leaves all four at
// zero.
void TouchResolver::maskRange(uint32_t imageWidth, uint32_t imageHeight, WidgetCache const& cache, float range[4])
{
    range[0] = range[1] = range[2] = range[3] = 0.0f;
    float w = static_cast<float>(cache.width), h = static_cast<float>(cache.height);
    float dw, dh;
    switch (cache.image.scaleMode)
    {
    // Mode 0 draws the image at its own size, and mode 1 stretches it to the widget, which gives
    // the range 0 to 1 for every alignment.
    case 0:
        dw = static_cast<float>(imageWidth);
        dh = static_cast<float>(imageHeight);
        break;
    case 1:
        dw = w;
        dh = h;
        break;
    case 2:
    {
        TexCoordTransform t;
        float p[4];
        // Only the drawn size is taken from the placement; alignment is applied below.
        ImagePlacement::compute(p, imageWidth, imageHeight, w, h, 2, 0, 0, t);
        dw = p[0];
        dh = p[1];
        break;
    }
    default:
        return;
    }
    // Keeps zero and NaN out of the divisions below.
    if (!(dw > 0.0f) || !(dh > 0.0f))
        return;
    float extents[2] = {w, h}, drawn[2] = {dw, dh};
    int32_t aligns[2] = {cache.image.horizontalAlignment, cache.image.verticalAlignment};
    for (unsigned a = 0; a < 2; ++a)
    {
        float start, end;
        switch (aligns[a])
        {
        case kAlignCenter:
            // A widget 100 wide over an image drawn 200 wide shows 0.25 to 0.75 when centred, 0.5
            // to 1 at the end and 0 to 0.5 otherwise. An image drawn 50 wide and centred gives
            // -0.5 to 1.5, since the box reaches past it on both sides.
            start = (drawn[a] - extents[a]) * 0.5f / drawn[a];
            end = 1.0f - start;
            break;
        case kAlignEnd:
            start = (drawn[a] - extents[a]) / drawn[a];
            end = 1.0f;
            break;
        default:
            start = 0.0f;
            end = extents[a] / drawn[a];
            break;
        }
        range[2 * a] = start;
        range[2 * a + 1] = end;
    }
}

void TouchResolver::addWidget(WidgetCache const& cache, void const* widget)
{
    if (!m_table.isValid() || widget == nullptr || (cache.flags & kFlagVisible) == 0)
        return;
    // A model's feature transform is left out of its touch area.
    Matrix4 feature = cache.type == kRenderModel ? Matrix4::identity() : cache.featureTransform;
    // Read from right to left: the unit square is scaled to the widget's size, given its feature
    // transform, moved to its position with the draw order as z, and then taken to the screen.
    // With x 10, width 100 and no other transform, 0.5 lands on 60.
    Matrix4 m = cache.worldTransform *
                Matrix4::translation(static_cast<float>(cache.x), static_cast<float>(cache.y),
                                     static_cast<float>(cache.drawOrder)) *
                feature * Matrix4::scale(static_cast<float>(cache.width), static_cast<float>(cache.height), 1.0f);
    Matrix4 inverse;
    // A widget whose transform cannot be inverted gets no entry and so cannot be hit.
    if (!invert(m, inverse))
        return;
    void* raw = m_allocator.allocate(sizeof(HitTestEntry), kTag, 243);
    if (raw == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[TouchResolver::addWidget]: Could not allocate memory.\n");
        return;
    }
    HitTestEntry* e = new (raw) HitTestEntry();
    e->inverse = inverse;
    e->widget = widget;
    e->uStart = e->uEnd = e->vStart = e->vEnd = 0.0f;
    // Without a viewport clip the bounds stay as wide as a float allows, so resolve can apply the
    // same test to every entry.
    e->minX = -kMaxFloat;
    e->maxX = kMaxFloat;
    e->minY = -kMaxFloat;
    e->maxY = kMaxFloat;
    if (cache.type == kRenderImage && (cache.flags & kFlagTouchBehavior) != 0)
    {
        // An image that asks for this behaviour is not added at all when its mask cannot be had,
        // rather than being hit over its full rectangle.
        if (m_loader == nullptr || !m_loader->loadOpacityMask(static_cast<KlyResourceValue>(cache.image.resource), e->mask) ||
            e->mask.isNull())
        {
            // Not linked into the table yet, so it can be destroyed directly.
            destroyEntry(e);
            return;
        }
        OpacityMask const* mask = static_cast<OpacityMask const*>(e->mask.get());
        float r[4];
        maskRange(mask->width(), mask->height(), cache, r);
        e->uStart = r[0];
        e->uEnd = r[1];
        e->vStart = r[2];
        e->vEnd = r[3];
    }
    if ((cache.flags & kFlagViewPortClip) != 0)
    {
        e->minX = cache.clip.left;
        e->maxX = cache.clip.right;
        e->minY = cache.clip.top;
        e->maxY = cache.clip.bottom;
    }
    // The key lives inside the entry and so lasts as long as the link does. It must be set before
    // the insert, which looks it up.
    LinkedHashTable::setKey(&e->link, &e->widget);
    // A widget added twice in a frame keeps its newest entry.
    removeWidget(widget);
    // Any other return value means this entry was not linked, so it still belongs to this method
    // and must be freed here.
    if (m_table.insert(m_allocator, &e->link) != &e->link)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[TouchResolver::addWidget]: Could not add widget.\n");
        destroyEntry(e);
    }
}

// Returns the hit widget with the greatest depth, or null when nothing is hit.
void const* TouchResolver::resolve(uint32_t x, uint32_t y)
{
    if (!m_table.isValid() || m_table.isEmpty())
        return nullptr;
    void const* best = nullptr;
    float bestDepth = -kMaxFloat;
    float fx = static_cast<float>(x), fy = static_cast<float>(y);
    // Oldest first with ties going to the later entry: the same winner as
    // walking newest first and keeping only greater depths.
    for (LinkedHashEntry* l = m_table.first(); l != nullptr; l = m_table.next(l))
    {
        HitTestEntry const* e = fromLink(l);
        // Clip bounds are inclusive on both sides. The negated form also skips an entry when a
        // bound is NaN.
        if (!(fx >= e->minX && fx <= e->maxX && fy >= e->minY && fy <= e->maxY))
            continue;
        Matrix4 const& m = e->inverse;
        // The point has z 0, so the third column of the inverse drops out of all three sums.
        float u = m.m[0] * fx + m.m[4] * fy + m.m[12];
        float v = m.m[1] * fx + m.m[5] * fy + m.m[13];
        float d = m.m[2] * fx + m.m[6] * fy + m.m[14];
        // The upper edge is excluded, so neighbours do not share it: at x 64 a widget covering 0
        // to 64 gets u 1 and misses, while the one starting at 64 gets u 0 and is hit.
        if (!(u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f && d >= bestDepth))
            continue;
        if (!e->mask.isNull())
        {
            OpacityMask const* mask = static_cast<OpacityMask const*>(e->mask.get());
            // Rescales u and v into the visible part of the image: with a range of 0.25 to 0.75, u
            // 0 samples 0.25 and u 0.5 samples 0.5. A miss leaves best and bestDepth alone, so the
            // touch can go to a widget of lesser depth.
            if (!mask->hit(e->uStart + (e->uEnd - e->uStart) * u, e->vStart + (e->vEnd - e->vStart) * v))
                continue;
        }
        best = e->widget;
        bestDepth = d;
    }
    return best;
}

} // namespace zorv
