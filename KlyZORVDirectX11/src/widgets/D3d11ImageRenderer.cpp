/*
 * Draws image widgets with Direct3D 11 and keeps the texture and the optional nine-patch buffers
 * behind each one. init must succeed first, because it makes the constant buffer that the draws
 * share. update gives each widget a cache record through ImageCacheBook, which gets CacheHooks as
 * its way to load pixels, create textures and build grids. render then reads those records and
 * appends draw commands, and release hands the records back through the same hooks. Pixels,
 * vertices and indices live in frame memory, so their frees are queued behind the uploads that
 * read them.
 */
#include "widgets/D3d11ImageRenderer.h"

#include <string.h>

#include "D3d11Trace.h"
#include "KlyImageInfo.h"
#include "commands/CommandQueueing.h"
#include "commands/DrawSteps.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ViewCache.h"
#include "zorv/ImageGeometry.h"
#include "zorv/ResourceLoader.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "widgets/ImageRenderer";

// Turns ranges that exclude their end into ranges that include it, so a source range of 3 to 7 is
// stored as 3 to 6. An empty or reversed range is refused, which keeps end - 1 from falling below
// start. On false, entries before the bad one are already written, so the caller must discard the
// whole list. out needs room for count entries.
bool collectRanges(KlyChunkArray<KlyNinePatchRange> const& source, StretchRange* out, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        KlyNinePatchRange r = {0, 0};
        if (!source.Get(i, r) || r.end <= r.start)
            return false;
        out[i] = StretchRange{r.start, r.end - 1};
    }
    return true;
}

// Frees a frame block after the frame's commands ran; at once when that
// cannot be queued.
void freeAfterFrame(CommandBuffer& commands, Allocator& frame, void* block)
{
    if (!queueNewCommand<FreeMemoryCommand>(commands, CommandGroup::kLast, kTag, block))
        frame.free(block);
}

} // namespace

bool ImageRenderer::init(DataStore& store, CommandBuffer& commands, Allocator&)
{
    if (!m_factory.init(store, commands))
        return false;
    // One dynamic buffer is enough for all images, because render gives each command its own
    // ImageParameters block next to this shared buffer.
    BufferDescriptor const d = {kConstantBuffer, kBufferUsageDynamic, sizeof(ImageParameters)};
    BufferRecord* b = nullptr;
    bool const ok = store.getBufferManager().createConstantBuffer(d, nullptr, b, &commands);
    // The record is kept only when creation reported success, so a null m_params means that there
    // is nothing for shutdown to destroy.
    m_params = ok ? static_cast<Buffer*>(b) : nullptr;
    return m_params != nullptr;
}

bool ImageRenderer::shutdown(DataStore& store, CommandBuffer& commands, Allocator&)
{
    m_factory.shutdown(store, commands);
    // The test covers an init that failed before the buffer was made, and clearing the pointer
    // afterwards keeps a second call from destroying it again.
    if (m_params != nullptr)
        store.getBufferManager().destroyConstantBuffer(m_params, &commands);
    m_params = nullptr;
    return true;
}

// Drops both grid buffers and resets the grid state, but leaves the texture alone. With the
// pointers null and indexCount 0, render takes its plain quad path for this record, and a repeated
// call destroys nothing twice.
void ImageRenderer::releaseNinePatch(ImageCache& c, DataStore& store, CommandBuffer& commands)
{
    if (c.ninePatchIndices != nullptr)
        store.getBufferManager().destroyIndexBuffer(c.ninePatchIndices, &commands);
    if (c.ninePatchVertices != nullptr)
        store.getBufferManager().destroyVertexBuffer(c.ninePatchVertices, &commands);
    c.ninePatchIndices = nullptr;
    c.ninePatchVertices = nullptr;
    c.indexCount = 0;
    c.grid.reset();
}

// Widens the image in frame memory, then creates a texture from it under the record's resource, so
// cache.resource must be set beforehand. If widening fails, cache.texture keeps its earlier value;
// if creation fails, it becomes null and render skips the widget.
bool ImageRenderer::loadImageAndCreateTexture(KlyImageInfo const& image, ImageCache& cache, DataStore& store,
                                              CommandBuffer& commands, Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Image_loadImageAndCreateTexture);
    // Direct3D samples no one-, two- or three-byte colour formats the way
    // the images mean them: every image goes up as RGBA.
    uint8_t* pixels = widenImageToRgba(image, frame);
    if (pixels == nullptr)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[ImageRenderer::loadImageAndCreateTexture] Failed to create texture. Widget will be invisible\n");
        return false;
    }
    TextureDescriptor const d = {image.width, image.height, 5, 1, imageTextureFlags(image.opaque), 0};
    // The key must be built the same way as in CacheHooks::findCached, including the cut to 32
    // bits. If the two differed, a texture created here would not be found again for its resource.
    TextureResourceKey const key = TextureResourceKey::fromHandle(static_cast<uint32_t>(cache.resource));
    void const* const level[1] = {pixels};
    // Widened pixels take four bytes each, so an image 100 pixels wide has rows of 400 bytes,
    // whatever its source format was.
    uint32_t const pitch[1] = {image.width * 4u};
    TextureManager::LevelData data = {level, pitch};
    cache.texture = store.getTextureManager().create(d, key, &data, &commands, nullptr);
    // Handing the pixels over before the null test below gives them back on both the success and
    // the failure path.
    freeAfterFrame(commands, frame, pixels);
    if (cache.texture == nullptr)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[ImageRenderer::loadImageAndCreateTexture] Failed to create texture. Widget will be invisible\n");
        return false;
    }
    return true;
}

// Builds the grid for one widget: collects the stretch ranges, checks them against the image size,
// generates vertices and indices in frame memory and creates immutable buffers from them. The
// widget's width and height go into the vertices, so another size needs another grid.
// image.ninePatch must be set, and an old grid must be released beforehand, because its pointers
// are overwritten on success.
bool ImageRenderer::processNinePatch(KlyImageInfo const& image, WidgetCache const& widget, ImageCache& c,
                                     DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    KlyNinePatchInfo* info = image.ninePatch.get();
    uint32_t const hn = info->horizontal.GetCount();
    uint32_t const vn = info->vertical.GetCount();
    if (hn > NinePatchHelper::kMaxGridVertices || vn > NinePatchHelper::kMaxGridVertices)
        return false;
    // One block holds both lists, the horizontal ranges first and the vertical ones from index hn.
    // With hn 2 and vn 1 it has four entries and the vertical range sits at index 2. The
    // additional entry keeps the size above zero when both counts are 0.
    StretchRange* ranges = static_cast<StretchRange*>(
        frame.allocate((hn + vn + 1) * static_cast<uint32_t>(sizeof(StretchRange)), kTag, __LINE__));
    if (ranges == nullptr)
        return false;
    bool ok = collectRanges(info->horizontal, ranges, hn) && collectRanges(info->vertical, ranges + hn, vn);
    // The helper is constructed even if a list was refused, but ok then stops validate and the
    // generation below from being called on half-filled ranges.
    NinePatchHelper helper(StretchRanges{ranges, hn}, StretchRanges{ranges + hn, vn});
    ok = ok && helper.validate(image.width, image.height);
    uint32_t columns = 0;
    uint32_t rows = 0;
    NinePatchVertex* vertices = nullptr;
    uint16_t* indices = nullptr;
    uint32_t count = 0;
    if (ok)
    {
        helper.gridSize(image.width, image.height, columns, rows);
        vertices = helper.getNinePatchVertexBuffer(image.width, image.height, static_cast<float>(widget.width),
                                                   static_cast<float>(widget.height), columns, rows, frame);
        count = NinePatchHelper::indexCount(columns, rows);
        indices = vertices != nullptr ? NinePatchHelper::getNinePatchIndexBuffer(count, columns, rows, frame) : nullptr;
    }
    // The temporaries go after the frame's uploads read them.
    if (vertices != nullptr && !NinePatchHelper::addBuffer(vertices, commands, frame))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[ImageRenderer::processNinePatch] Out of memory.                                                   Error allocating temporary for nine patch vertex buffer free command");
        // Clearing the pointer makes the buffer creation below be skipped, so no upload is queued
        // from a block whose free could not be arranged.
        vertices = nullptr;
    }
    // Tested apart from the vertices, so that the index block is still handed over for freeing
    // when the vertex block has just been given up.
    if (indices != nullptr && !NinePatchHelper::addBuffer(indices, commands, frame))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[ImageRenderer::processNinePatch] Out of memory.                                                  Error allocating temporary for nine patch index buffer free command");
        indices = nullptr;
    }
    if (vertices != nullptr && indices != nullptr && count > 0)
    {
        BufferManager& buffers = store.getBufferManager();
        // A vertex takes 16 bytes and an index 2, so a grid of 4 by 4 vertices needs 256 bytes and
        // 54 indices need 108.
        BufferDescriptor const vd = {kVertexBuffer, kBufferUsageImmutable, columns * rows * 16u};
        BufferDescriptor const id = {kIndexBuffer, kBufferUsageImmutable, count * 2u};
        BufferRecord* vb = nullptr;
        BufferRecord* ib = nullptr;
        if (buffers.createVertexBuffer(vd, vertices, vb, &commands) &&
            buffers.createIndexBuffer(id, indices, ib, &commands))
        {
            c.ninePatchVertices = static_cast<Buffer*>(vb);
            c.ninePatchIndices = static_cast<Buffer*>(ib);
            c.indexCount = count;
        }
        else if (vb != nullptr)
        {
            // The index buffer could not be made, so the vertex buffer goes too. The record thus
            // receives both buffers together with their count, or none of them.
            buffers.destroyVertexBuffer(vb, &commands);
        }
    }
    // The ranges are needed only while the grid is generated, not by a queued upload, so they can
    // go at once instead of after the frame.
    frame.free(ranges);
    return c.ninePatchVertices != nullptr && c.ninePatchIndices != nullptr;
}

// The cache bookkeeping's calls into this back-end.
struct ImageRenderer::CacheHooks
{
    static constexpr bool kLoadsForCachedTexture = false;
    static constexpr char const* kTag = zorv::d3d11::kTag;
    static constexpr char const* kOutOfMemoryText =
        "[ImageRenderer::getOrCreateImageCache] Out of memory.                                                  "
        "Aborting pending image widget updates!\n";

    ImageRenderer& renderer;
    DataStore& store;
    CommandBuffer& commands;
    // Null when the hooks come from release, which receives no frame allocator. createTexture and
    // buildGrid dereference it, so they may be reached only through update.
    Allocator* frame;

    ImageCache* cacheOf(WidgetCache const& w) { return imageCache(w); }
    // Sets both words together, as detach clears both together. From here on imageCache finds the
    // record, and so does render.
    void attach(WidgetCache& w, ImageCache* c)
    {
        w.renderData[kCacheWord] = c;
        w.renderData[kMarkerWord] = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
    }
    void detach(WidgetCache& w)
    {
        w.renderData[kCacheWord] = nullptr;
        w.renderData[kMarkerWord] = nullptr;
    }
    Allocator& allocator() { return store.getAllocator(); }
    // The record keeps its pointer after this, so the caller has to replace it or drop the record
    // before the texture is read again.
    void releaseTexture(ImageCache& c)
    {
        if (c.texture != nullptr)
            store.getTextureManager().release(c.texture, &commands);
    }
    void releaseGrid(ImageCache& c) { renderer.releaseNinePatch(c, store, commands); }
    TextureRecord* findCached(uintptr_t resource)
    {
        return store.getTextureManager().findCached(TextureResourceKey::fromHandle(static_cast<uint32_t>(resource)));
    }
    bool loadImage(ResourceLoaderImpl* loader, uintptr_t resource, KlyResourceDataRef& data)
    {
        // Without a loader the load fails silently; only a loader that was asked and failed leaves
        // a trace.
        if (loader == nullptr)
            return false;
        if (!loader->loadImage(static_cast<KlyResourceValue>(resource), data))
        {
            traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                      "[ImageRenderer::loadImageAndCreateTexture] Failed to load an image resource. Widget "
                      "will be invisible\n");
            return false;
        }
        return true;
    }
    bool createTexture(KlyImageInfo const& image, KlyResourceDataRef const&, ImageCache& c)
    {
        return renderer.loadImageAndCreateTexture(image, c, store, commands, *frame);
    }
    bool buildGrid(KlyImageInfo const& image, WidgetCache const& w, ImageCache& c)
    {
        return renderer.processNinePatch(image, w, c, store, commands, *frame);
    }
};

// Handles the widgets in order and stops at the first one that gets no record: earlier widgets
// stay updated, later ones keep their previous state. The outcome of refresh does not end the
// loop, since a widget left without a texture is simply skipped by render.
bool ImageRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, ViewCache&,
                           DataStore& store, CommandBuffer& commands, Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Image_Update);
    CacheHooks hooks = {*this, store, commands, &frame};
    using Book = ImageCacheBook<ImageCache, CacheHooks>;
    for (uint32_t i = 0; i < count; ++i)
    {
        WidgetCache& w = *widgets[i];
        ImageCache* c = Book::recordFor(w, w.image.resource, hooks);
        if (c == nullptr)
            return false;
        Book::refresh(w, w.image.resource, w.image.scaleMode == 1, w.width, w.height, *c, loader, hooks);
    }
    return true;
}

bool ImageRenderer::render(WidgetCache* const* widgets, uint32_t count, ViewCache& pass, DataStore&,
                           CommandBuffer& commands, Allocator&)
{
    ProfileScope profile(KLYPRF_3dRenderer_Image_Render);
    for (uint32_t i = 0; i < count; ++i)
    {
        WidgetCache const& w = *widgets[i];
        ImageCache const* c = imageCache(w);
        // A widget that has no record or texture, or whose grid failed, is left out without
        // failing the pass for the others.
        if (c == nullptr || c->texture == nullptr || c->grid.failed != 0)
            continue;
        TextureDescriptor const& t = c->texture->descriptor;
        // Drawing without blending needs both an alpha of exactly 1.0 and bit 0 in the texture's
        // flags. An image with that bit set is still blended once the widget fades to 0.5.
        bool const opaque = w.color.a == 1.0f && (t.flags & 1u) != 0;
        bool const clipped = (w.flags & kFlagViewPortClip) != 0;
        // A clipped widget at alpha 0.5 gets both variant bits, an unclipped opaque one gets 0.
        // The same value must reach the factory and pipelineKey below, or the draw key would
        // describe another pipeline than the command uses.
        uint32_t const variant = (clipped ? kVariantScissor : 0u) | (opaque ? 0u : kVariantBlended);
        Matrix4 world, copy;
        w.computeDrawMatrices(world, copy, nullptr, nullptr);
        Matrix4 placement;
        TexCoordTransform tc;
        ImagePlacement::compute(placement, t.width, t.height, w, tc);
        ImageParameters block;
        // The placement is folded into the world matrix here, so the parameter block carries a
        // single matrix.
        writeTransposed((world * placement).m, block.object2World);
        block.texScaleOffset[0] = tc.scaleU;
        block.texScaleOffset[1] = tc.scaleV;
        block.texScaleOffset[2] = tc.offsetU;
        block.texScaleOffset[3] = tc.offsetV;
        block.coloration[0] = w.color.r;
        block.coloration[1] = w.color.g;
        block.coloration[2] = w.color.b;
        block.coloration[3] = w.color.a;
        int32_t scissor[4];
        clipScissor(w, scissor);
        // The grid is drawn only when both buffers and a nonzero index count are present;
        // otherwise the image is drawn as one quad.
        Command* command =
            c->ninePatchVertices != nullptr && c->ninePatchIndices != nullptr && c->indexCount != 0
                ? m_factory.createNinePatch(commands, variant, c->ninePatchVertices, c->ninePatchIndices,
                                            c->indexCount, m_params, c->texture, pass, block, scissor)
                : m_factory.createImage(commands, variant, m_params, c->texture, pass, block, scissor);
        if (command != nullptr)
            appendWidgetDraw(commands, widgetDrawKey(pass, opaque, m_factory.pipelineKey(variant), w.drawOrder),
                             command);
    }
    return true;
}

bool ImageRenderer::release(WidgetCache* const* widgets, uint32_t count, DataStore& store, CommandBuffer& commands)
{
    CacheHooks hooks = {*this, store, commands, nullptr};
    ImageCacheBook<ImageCache, CacheHooks>::release(widgets, count, hooks);
    return true;
}

} // namespace d3d11
} // namespace zorv
