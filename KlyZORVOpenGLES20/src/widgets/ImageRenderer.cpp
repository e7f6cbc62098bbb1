/*
 * Draws image widgets as textured quads or, for nine-patch images, as indexed grids. The pipeline
 * states, binding tables and unit quad made at init are shared by all widgets, while texture and
 * grid belong to the cache record hung on each widget. An update brings these records up to date
 * through ImageCacheBook, which calls back through CacheHooks to load the image, create its
 * texture and build its grid. Rendering loads nothing: it reads the records and queues draw
 * commands, so init and an update have to come first.
 */
#include "widgets/ImageRenderer.h"

#include <new>
#include <string.h>

#include "GlesTrace.h"
#include "KlyImageInfo.h"
#include "widgets/RendererUtils.h"
#include "widgets/WidgetDraw.h"
#include "zorv/ResourceLoader.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelWarning;

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "ImageRendererGL.cpp";
// Position at byte 0 and texture coordinate at byte 8 make a 16-byte vertex. The unit quad, the
// nine-patch vertices and the stride of 16 given in render all rely on this layout.
VertexAttributeDescriptor const kAttributes[] = {{"a_position0", gl::FLOAT_VEC2, 0, 0},
                                                 {"a_texcoord0", gl::FLOAT_VEC2, 0, 8}};
// The offsets describe one 96-byte block: the matrix fills bytes 0 to 63, the colour 64 to 79,
// scale and offset 80 to 95. The copies in render use the same numbers, so both must change
// together.
UniformDescriptor const kUniforms[] = {{"u_modelViewProjMat", gl::FLOAT_MAT4, 1, 0},
                                       {"u_coloration", gl::FLOAT_VEC4, 1, 64},
                                       {"u_texScaleOffset", gl::FLOAT_VEC4, 1, 80}};
SamplerDescriptor const kSamplers[] = {{"u_texture0", gl::SAMPLER_2D, 0}};
SamplerState const kImageSampler = {gl::LINEAR, gl::LINEAR, gl::CLAMP_TO_EDGE, gl::CLAMP_TO_EDGE};
// Four vertices of x, y, u, v in triangle-strip order. Positions run from -1 to 1 while texture
// coordinates run from 0 to 1, so corner (-1, -1) samples (0, 0).
float const kUnitQuad[16] = {-1, -1, 0, 0, -1, 1, 0, 1, 1, -1, 1, 0, 1, 1, 1, 1};

// The image's stretch ranges as first and last pixel; false for a range
// that is empty.
bool collectRanges(KlyChunkArray<KlyNinePatchRange> const& source, StretchRange* out, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        KlyNinePatchRange r = {0, 0};
        if (!source.Get(i, r) || r.end <= r.start)
            return false;
        // The source end is exclusive and the result's is inclusive: 3 to 7 becomes 3 to 6. The
        // check above guarantees that the end is greater than the start, so the result holds at
        // least one pixel.
        out[i] = StretchRange{r.start, r.end - 1};
    }
    return true;
}
} // namespace

// Decides whether the texture alone forces blending. A format not listed here counts as opaque, so
// such an image blends only when the widget's colour is translucent.
bool ImageRenderer::formatHasAlpha(uint32_t format)
{
    return format == 3 || format == 5 || format == 6 || format == 8;
}

bool ImageRenderer::init(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    m_pipes.program = store.acquireProgram(kImageVertexShader, kImageFragmentShader, nullptr, buffer);
    if (m_pipes.program == nullptr)
        return false;
    bool ok = true;
    for (unsigned i = 0; i < 4; ++i)
    {
        // Bit 0 of the index selects blending and bit 1 the scissor test, so entry 3 has both.
        // render computes its index by the same rule.
        bool blend = (i & 1) != 0, scissor = (i & 2) != 0;
        m_pipes.pso[i] = store.acquirePipelineState(
            describePipeline(m_pipes.program, kAttributes, 2, gl::TRIANGLE_STRIP, blend, scissor), buffer);
        // The pointer test stands before the old result, and the loop runs on after a failure, so
        // one missing state still fails init at the end.
        ok = m_pipes.pso[i] != nullptr && ok;
    }
    m_pipes.uniforms = store.createUniformBindingTable(m_pipes.program, kUniforms, 3, buffer);
    m_pipes.samplers = store.createTextureBindingTable(m_pipes.program, kSamplers, 1, buffer);
    BufferRecord* b = nullptr;
    BufferDescriptor d = {kVertexBuffer, kBufferUsageDefault, sizeof kUnitQuad};
    ok = store.bufferManager().createVertexBuffer(d, kUnitQuad, b, &buffer) && ok;
    m_quad = static_cast<Buffer*>(b);
    return ok && m_pipes.uniforms != nullptr && m_pipes.samplers != nullptr && m_quad != nullptr;
}

// Takes down what init made, also after an init that stopped half way: the quad is destroyed only
// if it exists, and its pointer is cleared so that a second call does not destroy it again.
void ImageRenderer::shutdown(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    if (m_quad != nullptr)
        store.bufferManager().destroyVertexBuffer(m_quad, &buffer);
    m_quad = nullptr;
    m_pipes.release(store, buffer);
}

// Drops the nine-patch grid but leaves the texture alone. Either buffer may be missing, which lets
// processNinePatch use this to clean up after only one of the two was created.
void ImageRenderer::releaseBuffers(ImageCache& c, DataStore& store, CommandBuffer& buffer)
{
    if (c.ninePatchVertices != nullptr)
        store.bufferManager().destroyVertexBuffer(c.ninePatchVertices, &buffer);
    if (c.ninePatchIndices != nullptr)
        store.bufferManager().destroyIndexBuffer(c.ninePatchIndices, &buffer);
    c.ninePatchVertices = c.ninePatchIndices = nullptr;
    c.indexCount = 0;
    c.grid.reset();
}

// Checks the image, packs its rows and creates the texture under the key of its resource. A false
// return is not fatal to the frame: render skips a record without a texture, so just this widget
// stays invisible.
bool ImageRenderer::loadImageAndCreateTexture(KlyImageInfo const& image, uintptr_t resource,
                                              KlyResourceDataRef const& data, ImageCache& cache, DataStore& store,
                                              CommandBuffer& buffer, Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Image_loadImageAndCreateTexture);
    uint32_t format = imageTextureFormat(image.layout);
    uint32_t bpp = format != 0 ? bytesPerPixel(format) : 0;
    // A layout without a texture format ends up with bpp 0. The image's own bytes per pixel must
    // also equal those of the texture format, because bpp is what the rows are measured and packed
    // with.
    if (bpp == 0 || klyImageBytesPerPixel(image.layout, image.code) != bpp || image.getPixels() == nullptr)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[ImageRenderer::loadImageAndCreateTexture] Failed to create texture. Widget will be invisible\n");
        return false;
    }
    // GLES2 reads rows tightly packed: other strides are repacked into a
    // frame block that lives until the frame's uploads ran. A pixel buffer
    // shorter than its rows fails the image before anything is read.
    bool repacked = false;
    void const* pixels = packImageRows(image.getPixels(), image.pixelData->getBufferSize(), image.width, image.height,
                                       bpp, image.bytesPerRow, frame, repacked);
    if (pixels == nullptr)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[ImageRenderer::loadImageAndCreateTexture] Failed to create texture. Widget will be invisible\n");
        return false;
    }
    // The key holds the low 32 bits of the handle. CacheHooks::findCached builds it the same way;
    // if the two differed, a texture stored here would not be found again.
    TextureResourceKey key = TextureResourceKey::fromHandle(static_cast<uint32_t>(resource));
    bool keeperRefused = false;
    cache.texture = RendererUtils::createTexture(image, data, pixels, format, key, 0, store, buffer, &keeperRefused);
    // A repacked block goes after the frame's uploads read it.
    if (repacked)
        freeAfterFrame(buffer, frame, const_cast<void*>(pixels));
    // The result is examined only now, so that a repacked block has been handed over for freeing
    // on the failure paths too. keeperRefused merely selects the out-of-memory message.
    if (cache.texture == nullptr && keeperRefused)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[ImageRenderer::loadImageAndCreateTexture]                                                          "
                  "Failed to allocate memory. Widget will be invisible\n");
        return false;
    }
    if (cache.texture == nullptr)
    {
        traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                  "[ImageRenderer::loadImageAndCreateTexture]                                                              Failed to create texture. Widget will be invisible\n");
        return false;
    }
    return true;
}

// Turns the image's stretch ranges into a vertex and an index buffer sized for the widget. The
// image must have nine-patch info, as it is used unchecked. On false no grid buffers from this
// call remain in the record.
bool ImageRenderer::processNinePatch(KlyImageInfo const& image, WidgetCache const& widget, ImageCache& c,
                                     DataStore& store, CommandBuffer& buffer, Allocator& frame)
{
    KlyNinePatchInfo* info = image.ninePatch.get();
    uint32_t hn = info->horizontal.GetCount(), vn = info->vertical.GetCount();
    if (hn > NinePatchHelper::kMaxGridVertices || vn > NinePatchHelper::kMaxGridVertices)
        return false;
    // One block serves both axes: with hn 2 and vn 1 the horizontal ranges are entries 0 and 1 and
    // the vertical one is entry 2. The extra entry keeps the request above zero bytes when both
    // lists are empty.
    StretchRange* ranges =
        static_cast<StretchRange*>(frame.allocate((hn + vn + 1) * sizeof(StretchRange), kTag, __LINE__));
    if (ranges == nullptr)
        return false;
    bool ok = collectRanges(info->horizontal, ranges, hn) && collectRanges(info->vertical, ranges + hn, vn);
    NinePatchHelper helper(StretchRanges{ranges, hn}, StretchRanges{ranges + hn, vn});
    ok = ok && helper.validate(image.width, image.height);
    uint32_t cols = 0, rows = 0;
    NinePatchVertex* vertices = nullptr;
    uint16_t* indices = nullptr;
    if (ok)
    {
        helper.gridSize(image.width, image.height, cols, rows);
        // The widget's size goes into the vertices, so a grid fits only the size it was built for;
        // that same size is passed to settle below.
        vertices = helper.getNinePatchVertexBuffer(image.width, image.height, static_cast<float>(widget.width),
                                                   static_cast<float>(widget.height), cols, rows, frame);
        uint32_t count = NinePatchHelper::indexCount(cols, rows);
        indices = vertices != nullptr ? NinePatchHelper::getNinePatchIndexBuffer(count, cols, rows, frame) : nullptr;
        ok = vertices != nullptr && indices != nullptr && count > 0;
        if (ok)
        {
            for (uint32_t i = 0; i < cols * rows; ++i)
            {
                // Moves the grid from 0..1 to the unit quad's -1..1, so that render can use one
                // matrix for both. A position of 0.25 becomes -0.5, and render's scale and
                // translation by 0.5 bring it back to 0.25.
                vertices[i].x = vertices[i].x * 2.0f - 1.0f;
                vertices[i].y = vertices[i].y * 2.0f - 1.0f;
            }
            BufferRecord* vb = nullptr;
            BufferRecord* ib = nullptr;
            // Each vertex takes 16 bytes and each index 2, so a grid of 4 by 4 vertices needs 256
            // bytes of vertex data.
            BufferDescriptor vd = {kVertexBuffer, kBufferUsageImmutable, cols * rows * 16u};
            BufferDescriptor id = {kIndexBuffer, kBufferUsageImmutable, count * 2u};
            ok = store.bufferManager().createVertexBuffer(vd, vertices, vb, &buffer);
            // The index buffer is created even if the vertex buffer failed. Both results are
            // stored in the record before the check, which is how releaseBuffers finds the one
            // that succeeded.
            ok = store.bufferManager().createIndexBuffer(id, indices, ib, &buffer) && ok;
            c.ninePatchVertices = static_cast<Buffer*>(vb);
            c.ninePatchIndices = static_cast<Buffer*>(ib);
            c.indexCount = count;
            c.grid.settle(widget.width, widget.height, false);
            if (!ok)
                releaseBuffers(c, store, buffer);
        }
    }
    // The arrays are not freed here, since the buffer creation recorded in the command buffer may
    // still need them; their release is queued behind it instead. A refusal is traced but does not
    // change the result.
    if (vertices != nullptr && !NinePatchHelper::addBuffer(vertices, buffer, frame))
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ImageRenderer::processNinePatch] Out of memory.                                                  Error allocating temporary for nine patch vertex buffer free command");
    if (indices != nullptr && !NinePatchHelper::addBuffer(indices, buffer, frame))
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[ImageRenderer::processNinePatch] Out of memory.                                                  Error allocating temporary for nine patch index buffer free command");
    // The ranges are needed only while the grid is computed, so unlike the arrays they can go at
    // once. The helper refers to this block and must not be used after this.
    frame.free(ranges);
    return ok;
}

// The cache bookkeeping's calls into this back-end.
struct ImageRenderer::CacheHooks
{
    static constexpr bool kLoadsForCachedTexture = true;
    static constexpr char const* kTag = zorv::gles20::kTag;
    static constexpr char const* kOutOfMemoryText =
        "[ImageRenderer::getOrCreateImageCache] Out of memory.                                                      "
        "Aborting pending image widget updates!\n";

    ImageRenderer& renderer;
    DataStore& store;
    CommandBuffer& buffer;
    // Null when the hooks are made by release. createTexture and buildGrid dereference it, so they
    // may run only during an update.
    Allocator* frame;

    ImageCache* cacheOf(WidgetCache const& w) { return imageCache(w); }
    // attach and detach change only the widget's slot; neither creates or frees the record.
    void attach(WidgetCache& w, ImageCache* c) { w.renderData[kRenderDataWord] = c; }
    void detach(WidgetCache& w) { w.renderData[kRenderDataWord] = nullptr; }
    Allocator& allocator() { return store.allocator(); }
    void releaseTexture(ImageCache& c)
    {
        if (c.texture != nullptr)
            store.textureManager().release(c.texture, &buffer);
    }
    void releaseGrid(ImageCache& c) { renderer.releaseBuffers(c, store, buffer); }
    Texture* findCached(uintptr_t resource)
    {
        TextureResourceKey key = TextureResourceKey::fromHandle(static_cast<uint32_t>(resource));
        return static_cast<Texture*>(store.textureManager().findCached(key));
    }
    bool loadImage(ResourceLoaderImpl* loader, uintptr_t resource, KlyResourceDataRef& data)
    {
        // A missing loader is handled like a failed load: a warning, and no image for this widget.
        if (loader == nullptr || !loader->loadImage(static_cast<KlyResourceValue>(resource), data))
        {
            traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                      "[ImageRenderer::loadImageAndCreateTexture] Failed to load                                                      an image resource. Widget will be invisible\n");
            return false;
        }
        return true;
    }
    bool createTexture(KlyImageInfo const& image, KlyResourceDataRef const& data, ImageCache& c)
    {
        return renderer.loadImageAndCreateTexture(image, c.resource, data, c, store, buffer, *frame);
    }
    bool buildGrid(KlyImageInfo const& image, WidgetCache const& w, ImageCache& c)
    {
        return renderer.processNinePatch(image, w, c, store, buffer, *frame);
    }
};

// Returns false only when a widget gets no cache record, and then leaves the remaining widgets
// untouched. The outcome of refresh is not looked at, so an image that fails to load does not fail
// the update.
bool ImageRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader, RenderView&,
                           DataStore& store, CommandBuffer& buffer, Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Image_Update);
    CacheHooks hooks = {*this, store, buffer, &frame};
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

// Queues one draw per widget that has a texture. A draw that cannot be made or queued turns the
// result false, but the loop goes on and the other widgets are still drawn.
bool ImageRenderer::render(WidgetCache* const* widgets, uint32_t count, RenderView& view, DataStore&,
                           CommandBuffer& buffer, Allocator&)
{
    ProfileScope profile(KLYPRF_3dRenderer_Image_Render);
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        WidgetCache const& w = *widgets[i];
        ImageCache const* c = imageCache(w);
        if (c == nullptr || c->texture == nullptr)
            continue;
        // Without a complete grid the shared unit quad is drawn instead, which is the normal case
        // for plain images.
        bool grid = c->ninePatchVertices != nullptr && c->ninePatchIndices != nullptr && c->indexCount > 0;
        // A nine-patch image whose grid could not be built is not drawn.
        if (c->grid.failed != 0)
            continue;
        Matrix4 widget, copy;
        w.computeDrawMatrices(widget, copy, nullptr, nullptr);
        Matrix4 placement;
        TexCoordTransform t;
        ImagePlacement::compute(placement, c->imageWidth, c->imageHeight, w, t);
        // Applied from right to left: scale and translation first take the corners from -1..1 to
        // 0..1, then come the image's placement, the widget's matrix and the view. Changing the
        // order would shift or distort the image.
        Matrix4 mvp = view.viewProjection * widget * placement * Matrix4::translation(0.5f, 0.5f, 0.0f) *
                      Matrix4::scale(0.5f, 0.5f, 1.0f);
        bool transparent = w.color.a < 1.0f || formatHasAlpha(c->texture->descriptor.format);
        bool clipped = (w.flags & kFlagViewPortClip) != 0;
        // A clipped, opaque image takes entry 2 and a clipped, transparent one entry 3, matching
        // the bits used in init.
        PipelineState* pso = m_pipes.pso[(clipped ? 2 : 0) + (transparent ? 1 : 0)];
        DrawCommand* d = newWidgetDraw(buffer, view, pso, m_pipes.uniforms, grid ? c->ninePatchVertices : m_quad, 16, 1, 96);
        if (d == nullptr)
        {
            ok = false;
            continue;
        }
        float scaleOffset[4] = {t.scaleU, t.scaleV, t.offsetU, t.offsetV};
        memcpy(d->uniformData(), mvp.m, 64);
        memcpy(d->uniformData() + 64, &w.color, 16);
        memcpy(d->uniformData() + 80, scaleOffset, 16);
        d->setTextureBindings(m_pipes.samplers);
        d->setTexture(0, c->texture, kImageSampler);
        if (grid)
        {
            d->setIndexBuffer(c->ninePatchIndices, gl::UNSIGNED_SHORT);
            // A grid is drawn by its index count, whereas the unit quad needs just its four strip
            // vertices.
            d->setRange(0, c->indexCount);
        }
        else
        {
            d->setRange(0, 4);
        }
        if (clipped)
            setWidgetScissor(*d, w);
        // The call stands before the old result so that this draw is queued even after an earlier
        // one failed.
        ok = queueWidgetDraw(buffer, d, view, !transparent, pso, w.drawOrder) && ok;
    }
    return ok;
}

// Gives back the widgets' records through the same bookkeeping as update. No frame allocator is at
// hand, hence the null in the hooks.
void ImageRenderer::release(WidgetCache* const* caches, uint32_t count, DataStore& store, CommandBuffer& buffer)
{
    CacheHooks hooks = {*this, store, buffer, nullptr};
    ImageCacheBook<ImageCache, CacheHooks>::release(caches, count, hooks);
}

} // namespace gles20
} // namespace zorv
