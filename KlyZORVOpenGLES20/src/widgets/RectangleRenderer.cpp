/*
 * Draws the filled areas and borders of rectangle widgets in as few draw calls as their order and
 * clipping allow. render sorts the widgets into four groups, computes transformed vertices on the
 * CPU into one block, uploads them to buffers kept between calls, and queues draws over runs of
 * neighbouring rectangles. Since positions are already transformed by the widget matrices, all
 * draws need only the view projection as uniform. init must have made the pipelines and the
 * binding table before render can draw, and shutdown gives everything back.
 */
#include "widgets/RectangleRenderer.h"

#include <string.h>

#include "GlesTrace.h"
#include "widgets/WidgetDraw.h"
#include "zorv/ImageGeometry.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "RectangleRenderer.cpp";

VertexAttributeDescriptor const kAttributes[] = {{"a_vertex", gl::FLOAT_VEC3, 0, 0}, {"a_color", gl::FLOAT_VEC4, 0, 12}};
UniformDescriptor const kUniforms[] = {{"u_modelViewProjMat", gl::FLOAT_MAT4, 1, 0}};
// Eight triangles, two for each side of the frame. Even numbers are inner corners and odd numbers
// the outer corners beside them, in the order render writes the vertices; changing one side means
// changing the other.
uint16_t const kBorderPattern[24] = {0, 2, 1, 1, 2, 3, 3, 2, 4, 4, 5, 3, 4, 6, 5, 6, 7, 5, 7, 6, 0, 1, 7, 0};

// Seven floats, 28 bytes, with the colour starting at byte 12. kAttributes names the same offsets,
// so a change here must be made there too.
struct Vertex
{
    float x, y, z;
    float r, g, b, a;
};
static_assert(sizeof(Vertex) == RectangleRenderer::kVertexStride, "rectangle vertex: position and colour");

// Transforms the point on the CPU, so that widgets with different matrices can share one draw. The
// colour is repeated in each vertex for the same reason.
void put(Vertex* v, Matrix4 const& m, float x, float y, Color4 const& c)
{
    float p[3];
    m.transformPoint(x, y, 0.0f, p);
    *v = Vertex{p[0], p[1], p[2], c.r, c.g, c.b, c.a};
}

// Bit 0 stands for opaque and bit 1 for clipped. The pipeline array and the partition ranges are
// indexed by the same numbers, so the values must not be reordered.
enum Group
{
    kBlended = 0,
    kOpaque = 1,
    kBlendedClipped = 2,
    kOpaqueClipped = 3
};
} // namespace

// Limits the border to half the shorter side, so opposite borders meet but never overlap. A 100 by
// 30 widget with thickness 20 gets min(20, 30 / 2) = 15. A zero or negative side gives 0.
uint32_t RectangleRenderer::drawnBorder(WidgetCache const& c)
{
    int32_t smaller = c.width < c.height ? c.width : c.height;
    uint32_t half = smaller > 0 ? static_cast<uint32_t>(smaller) / 2u : 0u;
    return c.rectangle.borderThickness < half ? c.rectangle.borderThickness : half;
}

bool RectangleRenderer::init(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    m_pipes.program = store.acquireProgram(kRectangleVertexShader, kRectangleFragmentShader, nullptr, buffer);
    if (m_pipes.program == nullptr)
        return false;
    // Builds one pipeline for each Group value: 3, for example, has both bits set and gives opaque
    // and clipped.
    for (unsigned i = 0; i < 4; ++i)
    {
        bool opaque = (i & 1) != 0, clipped = (i & 2) != 0;
        m_pipes.pso[i] = store.acquirePipelineState(
            describePipeline(m_pipes.program, kAttributes, 2, gl::TRIANGLES, !opaque, clipped), buffer);
    }
    m_pipes.uniforms = store.createUniformBindingTable(m_pipes.program, kUniforms, 1, buffer);
    bool ok = m_pipes.uniforms != nullptr;
    // Tests the pipelines together after the loop. On failure nothing is freed here; what was made
    // stays in the members for shutdown.
    for (auto* p : m_pipes.pso)
        ok = p != nullptr && ok;
    return ok;
}

void RectangleRenderer::shutdown(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    BufferManager& buffers = store.bufferManager();
    if (m_fillBuffer != nullptr)
        buffers.destroyVertexBuffer(m_fillBuffer, &buffer);
    if (m_borderBuffer != nullptr)
        buffers.destroyVertexBuffer(m_borderBuffer, &buffer);
    if (m_indexBuffer != nullptr)
        buffers.destroyIndexBuffer(m_indexBuffer, &buffer);
    m_fillBuffer = m_borderBuffer = m_indexBuffer = nullptr;
    m_pipes.release(store, buffer);
}

// Reuses the buffer when it is large enough and otherwise replaces it, so a buffer never shrinks:
// after 10 fills, 4 fills update the front of the same buffer, while 12 need a new one.
bool RectangleRenderer::upload(DataStore& store, CommandBuffer& buffer, Buffer*& target, void const* data,
                               uint32_t size, uint32_t type)
{
    BufferManager& buffers = store.bufferManager();
    if (target != nullptr && target->size >= size)
        return buffers.update(target, data, size, &buffer);
    if (target != nullptr)
    {
        if (type == kIndexBuffer)
            buffers.destroyIndexBuffer(target, &buffer);
        else
            buffers.destroyVertexBuffer(target, &buffer);
        target = nullptr;
    }
    BufferDescriptor d = {type, kBufferUsageDynamic, size};
    BufferRecord* b = nullptr;
    bool ok = type == kIndexBuffer ? buffers.createIndexBuffer(d, data, b, &buffer)
                                   : buffers.createVertexBuffer(d, data, b, &buffer);
    // Also written when creation failed, so target does not keep the destroyed buffer. render
    // skips a pass whose vertex buffer is null.
    target = static_cast<Buffer*>(b);
    return ok && target != nullptr;
}

// Returns false if anything had to be left out, but goes on drawing what it can after a failed
// upload or draw. An empty list or a missing binding table draws nothing and returns true.
bool RectangleRenderer::render(WidgetCache* const* widgets, uint32_t n, RenderView& view, DataStore& store,
                               CommandBuffer& buffer, Allocator& allocator)
{
    ProfileScope profile(KLYPRF_3dRenderer_Rectangle_Render);
    if (n == 0 || m_pipes.uniforms == nullptr)
        return true;
    // Keeps n small enough before it enters the 32-bit byte counts below.
    if (n > 0x7FFFFFFFu / (kBorderVertices * kVertexStride))
        return false;
    // Partition: 2n entries for fills and borders each.
    WidgetCache const** lists =
        static_cast<WidgetCache const**>(allocator.allocate(4 * n * sizeof(WidgetCache*), kTag, __LINE__));
    if (lists == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[RectangleRenderer::render] Out of memory.");
        return false;
    }
    WidgetCache const** fill = lists;
    WidgetCache const** border = lists + 2 * n;
    RectanglePartition::Range fr[4], br[4];
    RectanglePartition::partition(widgets, n, fill, border, fr, br);
    uint32_t fills = 0, borders = 0;
    for (unsigned g = 0; g < 4; ++g)
    {
        fills += fr[g].end - fr[g].begin;
        borders += br[g].end - br[g].begin;
    }
    bool ok = true;
    // Border indices are 16 bits wide, and with eight vertices each no more than 65536 / 8 = 8192
    // borders could be addressed. Borders past the limit are dropped and the others still drawn.
    if (borders > kMaxBorders)
    {
        traceText(KLY_ZORV_Warning, TraceLevelError, "[RectangleRenderer::render] Too many rectangle borders.");
        borders = kMaxBorders;
        ok = false;
    }
    uint32_t fillBytes = fills * kFillVertices * kVertexStride;
    uint32_t borderBytes = borders * kBorderVertices * kVertexStride;
    // One block holds fill vertices, border vertices and indices. The 16-bit indices come last, so
    // the floats stay aligned. The extra 4 bytes keep the size above zero when there is nothing to
    // draw.
    unsigned char* block = static_cast<unsigned char*>(
        allocator.allocate(fillBytes + borderBytes + borders * kBorderIndices * 2u + 4u, kTag, __LINE__));
    if (block == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[RectangleRenderer::render] Out of memory.");
        allocator.free(lists);
        return false;
    }
    Vertex* fv = reinterpret_cast<Vertex*>(block);
    Vertex* bv = reinterpret_cast<Vertex*>(block + fillBytes);
    uint16_t* indices = reinterpret_cast<uint16_t*>(block + fillBytes + borderBytes);
    // Vertices in group order, so that every group is one run.
    static unsigned const kOrder[4] = {kOpaqueClipped, kBlendedClipped, kOpaque, kBlended};
    uint32_t fillStart[4], borderStart[4];
    uint32_t fi = 0, bi = 0;
    for (unsigned gi = 0; gi < 4; ++gi)
    {
        unsigned g = kOrder[gi];
        fillStart[g] = fi;
        for (uint32_t i = fr[g].begin; i < fr[g].end; ++i, ++fi)
        {
            WidgetCache const& c = *fill[i];
            uint32_t t = drawnBorder(c);
            Matrix4 widget = c.worldTransform *
                             Matrix4::translation(static_cast<float>(c.x), static_cast<float>(c.y),
                                                  static_cast<float>(c.drawOrder)) *
                             c.featureTransform;
            // Maps the unit square onto the area inside the border: a 100 by 40 widget with border
            // 5 gets a 90 by 30 fill at (5, 5).
            Matrix4 m = widget * Matrix4::translation(static_cast<float>(t), static_cast<float>(t), 0.0f) *
                        Matrix4::scale(static_cast<float>(c.width) - 2.0f * t, static_cast<float>(c.height) - 2.0f * t,
                                       1.0f);
            Color4 col = c.color * c.rectangle.fillColor;
            Vertex* v = fv + fi * kFillVertices;
            // Two triangles that share a diagonal and wind in opposite directions, so these
            // pipelines must not cull by face.
            put(v + 0, m, 0, 0, col);
            put(v + 1, m, 0, 1, col);
            put(v + 2, m, 1, 0, col);
            put(v + 3, m, 0, 1, col);
            put(v + 4, m, 1, 0, col);
            put(v + 5, m, 1, 1, col);
        }
        // Set even when the border limit is already reached; the start then equals the limit, and
        // the draw loop below skips the group.
        borderStart[g] = bi;
        for (uint32_t i = br[g].begin; i < br[g].end && bi < borders; ++i, ++bi)
        {
            WidgetCache const& c = *border[i];
            float t = static_cast<float>(drawnBorder(c));
            float w = static_cast<float>(c.width), h = static_cast<float>(c.height);
            Matrix4 m = c.worldTransform *
                        Matrix4::translation(static_cast<float>(c.x), static_cast<float>(c.y),
                                             static_cast<float>(c.drawOrder)) *
                        c.featureTransform;
            Color4 col = c.color * c.rectangle.borderColor;
            Vertex* v = bv + bi * kBorderVertices;
            put(v + 0, m, t, t, col);
            put(v + 1, m, 0, 0, col);
            put(v + 2, m, t, h - t, col);
            put(v + 3, m, 0, h, col);
            put(v + 4, m, w - t, h - t, col);
            put(v + 5, m, w, h, col);
            put(v + 6, m, w - t, t, col);
            put(v + 7, m, w, 0, col);
            // Shifts the pattern to this border's own vertices: for the second border 0, 2, 1
            // becomes 8, 10, 9.
            for (unsigned k = 0; k < kBorderIndices; ++k)
                indices[bi * kBorderIndices + k] = static_cast<uint16_t>(kBorderPattern[k] + kBorderVertices * bi);
        }
    }
    // The upload stands before && ok, so it runs even when an earlier step has failed.
    if (fills > 0)
        ok = upload(store, buffer, m_fillBuffer, fv, fillBytes, kVertexBuffer) && ok;
    if (borders > 0)
    {
        ok = upload(store, buffer, m_borderBuffer, bv, borderBytes, kVertexBuffer) && ok;
        ok = upload(store, buffer, m_indexBuffer, indices, borders * kBorderIndices * 2u, kIndexBuffer) && ok;
    }

    // Draws: fills, then borders; per list opaque-clipped, blended-clipped,
    // opaque-unclipped, blended-unclipped.
    struct Pass
    {
        WidgetCache const** list;
        RectanglePartition::Range const* ranges;
        uint32_t const* start;
        Buffer* vertices;
        bool indexed;
        uint32_t limit;
    };
    // Filled in only after the uploads, because upload may replace the buffers and a pointer
    // copied earlier would be stale.
    Pass const passes[2] = {{fill, fr, fillStart, m_fillBuffer, false, fills},
                            {border, br, borderStart, m_borderBuffer, true, borders}};
    for (Pass const& p : passes)
    {
        if (p.vertices == nullptr || p.limit == 0)
            continue;
        uint32_t per = p.indexed ? kBorderIndices : kFillVertices;
        for (unsigned gi = 0; gi < 4; ++gi)
        {
            unsigned g = kOrder[gi];
            bool opaque = (g & 1) != 0, clipped = (g & 2) != 0;
            uint32_t begin = p.ranges[g].begin, end = p.ranges[g].end;
            uint32_t slot = p.start[g];
            for (uint32_t i = begin; i < end && slot < p.limit;)
            {
                // Clipped: one each; opaque unclipped: all at once; blended
                // unclipped: runs of draw order values that follow each other.
                uint32_t run = 1;
                // The list is expected in falling draw order here: values 9, 8, 7, 5 give a run of
                // three and then a run of one. The gap ends the run because another widget may
                // have to be drawn at 6.
                if (!clipped && opaque)
                    run = end - i;
                else if (!clipped)
                    while (i + run < end && p.list[i + run]->drawOrder + 1 == p.list[i + run - 1]->drawOrder)
                        ++run;
                // Cuts a run that would reach past the borders actually written.
                if (slot + run > p.limit)
                    run = p.limit - slot;
                PipelineState* pso = m_pipes.pso[(opaque ? 1 : 0) | (clipped ? 2 : 0)];
                DrawCommand* d = newWidgetDraw(buffer, view, pso, m_pipes.uniforms, p.vertices, kVertexStride, 0, 64);
                if (d == nullptr)
                {
                    traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                              "[RectangleRenderer::render] Could not allocate memory for draw command.");
                    ok = false;
                    // Leaves only the current group; the remaining groups are still tried.
                    break;
                }
                memcpy(d->uniformData(), view.viewProjection.m, 64);
                if (p.indexed)
                    d->setIndexBuffer(m_indexBuffer, gl::UNSIGNED_SHORT);
                // Counts vertices for fills and indices for borders: a run of 2 fills at slot 3
                // covers 12 vertices from vertex 18.
                d->setRange(slot * per, run * per);
                // The scissor comes from a single widget, which is why clipped rectangles are
                // never merged into longer runs.
                if (clipped)
                    setWidgetScissor(*d, *p.list[i]);
                // The whole run is queued under the draw order of its first widget.
                ok = queueWidgetDraw(buffer, d, view, opaque, pso, p.list[i]->drawOrder) && ok;
                slot += run;
                i += run;
            }
        }
    }
    // The uploads were given pointers into the block along with the command buffer, so it is kept
    // until the frame is done. The lists are read only in this call and can go at once.
    freeAfterFrame(buffer, allocator, block);
    allocator.free(lists);
    return ok;
}

} // namespace gles20
} // namespace zorv
