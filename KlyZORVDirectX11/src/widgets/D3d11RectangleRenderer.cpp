/*
 * Draws rectangle widgets as instanced quads, with fills and borders in separate buffers. render
 * sorts the widgets into four ranges per list, buildInstances writes and uploads one instance per
 * list entry, and record turns the ranges into draw commands. Range 0 is blended, 1 opaque, 2
 * blended and clipped, 3 opaque and clipped. buildInstances must run before record, since it sets
 * the first and end indices and the depths that record reads. The instance data stays in a frame
 * block until the last command group, while the pointer lists go as soon as recording ends.
 */
#include "widgets/D3d11RectangleRenderer.h"

#include <string.h>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "commands/DrawSteps.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ViewCache.h"
#include "zorv/ImageGeometry.h"

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "widgets/RectangleRenderer";

// One fill as the GPU reads it: 64 bytes of matrix and 4 of colour, 68 without padding. A change
// of members must go together with the stride and the shader's input layout.
struct FillInstance
{
    float matrix[16];
    uint8_t color[4];
};
static_assert(sizeof(FillInstance) == kRectangleInstanceStride, "fill instance layout");

// One border, 80 bytes: thickness 4, size 8, matrix 64, colour 4. The size travels separately
// because, unlike a fill's, this matrix is not scaled to the widget.
struct BorderInstance
{
    float thickness;
    float size[2];
    float matrix[16];
    uint8_t color[4];
};
static_assert(sizeof(BorderInstance) == kBorderInstanceStride, "border instance layout");

// Read from right to left: the feature transform applies first, then the move to the widget's
// position with its draw order as z, then the world transform.
Matrix4 worldOf(WidgetCache const& c)
{
    return c.worldTransform *
           Matrix4::translation(static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.drawOrder)) *
           c.featureTransform;
}

// Sums half-open ranges, so an empty range adds nothing: {0,2}, {2,2}, {2,5}, {5,6} gives 6.
uint32_t rangeCount(uint32_t const r[4][2])
{
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n += r[i][1] - r[i][0];
    return n;
}

// Sets out to null on failure, so the caller never keeps a stale pointer.
bool createInstanceBuffer(DataStore& store, CommandBuffer& commands, uint32_t bytes, Buffer*& out)
{
    BufferDescriptor const d = {kVertexBuffer, kBufferUsageDynamic, bytes};
    BufferRecord* b = nullptr;
    bool const ok = store.getBufferManager().createVertexBuffer(d, nullptr, b, &commands);
    out = ok ? static_cast<Buffer*>(b) : nullptr;
    return out != nullptr;
}

} // namespace

// Limits the border to half the smaller side, rounded down, so that opposite edges cannot overlap.
// A 100 by 31 widget with thickness 20 gets 15, which leaves a 70 by 1 fill. A zero or negative
// side gives 0. The fill inset and the border instance both use this value, so they meet exactly.
uint32_t RectangleRenderer::drawnBorder(WidgetCache const& c)
{
    int32_t const smaller = c.width < c.height ? c.width : c.height;
    uint32_t const half = smaller > 0 ? static_cast<uint32_t>(smaller) / 2u : 0u;
    return c.rectangle.borderThickness < half ? c.rectangle.borderThickness : half;
}

bool RectangleRenderer::init(DataStore& store, CommandBuffer& commands, Allocator&)
{
    if (!m_fillFactory.init(store, commands) || !m_borderFactory.init(store, commands))
        return false;
    // Both buffers are tried even if the first fails. Capacities are in bytes, not instances, and
    // are 0 for a buffer that was not made.
    bool ok = createInstanceBuffer(store, commands, kInitialInstances * kRectangleInstanceStride, m_fills.buffer);
    m_fills.capacity = ok ? kInitialInstances * kRectangleInstanceStride : 0;
    bool const borders =
        createInstanceBuffer(store, commands, kInitialInstances * kBorderInstanceStride, m_borders.buffer);
    m_borders.capacity = borders ? kInitialInstances * kBorderInstanceStride : 0;
    return ok && borders;
}

// Accepts the state left by a failed init, as null buffers are skipped. Resetting the records
// keeps a repeated call from destroying a buffer twice.
bool RectangleRenderer::shutdown(DataStore& store, CommandBuffer& commands, Allocator&)
{
    BufferManager& buffers = store.getBufferManager();
    if (m_fills.buffer != nullptr)
        buffers.destroyVertexBuffer(m_fills.buffer, &commands);
    if (m_borders.buffer != nullptr)
        buffers.destroyVertexBuffer(m_borders.buffer, &commands);
    m_fills = InstanceRecord();
    m_borders = InstanceRecord();
    m_fillFactory.shutdown(store, commands);
    m_borderFactory.shutdown(store, commands);
    return true;
}

// Replaces the buffer without copying its contents, so the caller has to upload all its instances
// afterwards. After a failure the buffer is null and the capacity 0, so the next call tries again.
bool RectangleRenderer::grow(DataStore& store, CommandBuffer& commands, InstanceRecord& record, uint32_t bytes)
{
    // Re-created also when the need equals the capacity.
    if (bytes < record.capacity)
        return true;
    if (record.buffer != nullptr)
        store.getBufferManager().destroyVertexBuffer(record.buffer, &commands);
    record.buffer = nullptr;
    bool const ok = createInstanceBuffer(store, commands, bytes, record.buffer);
    record.capacity = ok ? bytes : 0;
    return ok;
}

// Fills one block holding fills, borders, fill depths and border depths in that order. With 3
// fills and 2 borders the borders start at byte 204, the depths at 364 and 376, and the total is
// 384. Both strides are multiples of 4, which keeps every part aligned for its floats and
// integers.
bool RectangleRenderer::buildInstances(WidgetCache const* const* fill, WidgetCache const* const* border,
                                       uint32_t const fr[4][2], uint32_t const br[4][2], DataStore& store,
                                       CommandBuffer& commands, Allocator& frame, uint32_t const*& fillDepths,
                                       uint32_t const*& borderDepths)
{
    uint32_t const nF = rangeCount(fr);
    uint32_t const nB = rangeCount(br);
    // Depths left null with a true result tell render that there is nothing to record.
    fillDepths = borderDepths = nullptr;
    if (nF == 0 && nB == 0)
        return true;
    // Summed in 64 bits so that the limit is tested on the true size before it is narrowed; the
    // extra 4 bytes per instance are its depth.
    uint64_t const total = static_cast<uint64_t>(nF) * (kRectangleInstanceStride + 4) +
                           static_cast<uint64_t>(nB) * (kBorderInstanceStride + 4);
    if (total > 0x7FFFFFFFu)
        return false;
    uint8_t* block = static_cast<uint8_t*>(frame.allocate(static_cast<uint32_t>(total), kTag, __LINE__));
    if (block == nullptr)
        return false;
    FillInstance* fills = reinterpret_cast<FillInstance*>(block);
    BorderInstance* borders = reinterpret_cast<BorderInstance*>(block + nF * kRectangleInstanceStride);
    uint32_t* fDepth = reinterpret_cast<uint32_t*>(block + nF * kRectangleInstanceStride + nB * kBorderInstanceStride);
    uint32_t* bDepth = fDepth + nF;

    uint32_t index = 0;
    for (int r = 0; r < 4; ++r)
    {
        // The index runs on across the ranges, so instances are packed whatever the positions in
        // the list. Ranges {0,2} and {5,6} give first and end values of 0, 2 and 2, 3.
        m_fills.first[r] = index;
        for (uint32_t i = fr[r][0]; i < fr[r][1]; ++i, ++index)
        {
            WidgetCache const& c = *fill[i];
            float const b = static_cast<float>(drawnBorder(c));
            // The fill covers only the area inside the border: a 100 by 40 widget with a border of
            // 3 is moved by 3 on both axes and scaled to 94 by 34.
            Matrix4 const m = worldOf(c) * Matrix4::translation(b, b, 0.0f) *
                              Matrix4::scale(static_cast<float>(c.width) - 2.0f * b,
                                             static_cast<float>(c.height) - 2.0f * b, 1.0f);
            writeTransposed(m.m, fills[index].matrix);
            packRGBA8(c.rectangle.fillColor * c.color, fills[index].color);
            // Kept beside the instances under the same index, since record needs it for sort keys
            // and for finding runs.
            fDepth[index] = c.drawOrder;
        }
        m_fills.end[r] = index;
    }
    index = 0;
    for (int r = 0; r < 4; ++r)
    {
        m_borders.first[r] = index;
        for (uint32_t i = br[r][0]; i < br[r][1]; ++i, ++index)
        {
            WidgetCache const& c = *border[i];
            BorderInstance& out = borders[index];
            out.thickness = static_cast<float>(drawnBorder(c));
            out.size[0] = static_cast<float>(c.width);
            out.size[1] = static_cast<float>(c.height);
            writeTransposed(worldOf(c).m, out.matrix);
            packRGBA8(c.rectangle.borderColor * c.color, out.color);
            bDepth[index] = c.drawOrder;
        }
        m_borders.end[r] = index;
    }

    // Growing comes before the uploads because it may replace the buffer they write to. An empty
    // kind is skipped and keeps its old buffer.
    bool ok = nF == 0 || grow(store, commands, m_fills, nF * kRectangleInstanceStride);
    if (ok && nB > 0)
        ok = grow(store, commands, m_borders, nB * kBorderInstanceStride);
    BufferManager& buffers = store.getBufferManager();
    if (ok && nF > 0)
        ok = buffers.update(m_fills.buffer, fills, nF * kRectangleInstanceStride, &commands);
    if (ok && nB > 0)
        ok = buffers.update(m_borders.buffer, borders, nB * kBorderInstanceStride, &commands);

    // The block is read by the uploads of the first group; it is freed after
    // the frame's draws. When that command cannot be queued the block stays
    // with the frame allocator until its end of frame.
    if (!queueNewCommand<FreeMemoryCommand>(commands, CommandGroup::kLast, kTag, static_cast<void*>(block)))
        ok = false;
    // These point into the block, which is released only in the last command group, so they remain
    // readable while render records.
    fillDepths = fDepth;
    borderDepths = bDepth;
    return ok;
}

// Relies on the list and instance ranges having the same order and lengths, as buildInstances
// leaves them. The depths are indexed by instance, not by list position.
bool RectangleRenderer::record(RectangleDrawCommandFactory const& factory, InstanceRecord const& instances,
                               WidgetCache const* const* list, uint32_t const ranges[4][2], uint32_t const* depths,
                               ViewCache& pass, CommandBuffer& commands, bool border)
{
    int32_t const none[4] = {0, 0, 0, 0};
    // The border flag selects a downcast, so it may be true only when the factory passed in really
    // is the border factory.
    auto make = [&](uint32_t variant, uint32_t first, uint32_t end, int32_t const* scissor) -> Command* {
        if (border)
            return static_cast<RectangleBorderDrawCommandFactory const&>(factory).create(
                commands, variant, instances.buffer, pass, first, end, scissor);
        return factory.create(commands, variant, instances.buffer, pass, first, end, scissor);
    };
    // Clipped widgets: one command each, opaque (range 3) then blended (2).
    struct Clipped
    {
        int range;
        uint32_t variant;
        bool opaque;
    };
    Clipped const clipped[2] = {{3, kVariantScissor, true}, {2, kVariantScissor | kVariantBlended, false}};
    for (Clipped const& c : clipped)
    {
        // Two counters move together: i finds the widget for its clip rectangle, instance finds
        // its data and depth. Each clipped widget needs its own command because the scissor
        // differs.
        uint32_t instance = instances.first[c.range];
        for (uint32_t i = ranges[c.range][0]; i < ranges[c.range][1]; ++i, ++instance)
        {
            int32_t scissor[4];
            clipScissor(*list[i], scissor);
            Command* command = make(c.variant, instance, instance + 1, scissor);
            if (command == nullptr)
                return false;
            appendWidgetDraw(commands, widgetDrawKey(pass, c.opaque, factory.pipelineKey(c.variant), depths[instance]),
                             command);
        }
    }
    // Opaque unclipped: one command; its failure is not reported.
    if (instances.end[1] > instances.first[1])
    {
        // The whole range shares one sort key, built from the depth of its first instance.
        Command* command = make(0, instances.first[1], instances.end[1], none);
        if (command != nullptr)
            appendWidgetDraw(commands, widgetDrawKey(pass, true, factory.pipelineKey(0), depths[instances.first[1]]),
                             command);
    }
    // Blended unclipped: one command per run of depth-adjacent widgets.
    uint32_t start = instances.first[0];
    uint32_t const end = instances.end[0];
    while (start < end)
    {
        uint32_t next = start + 1;
        // A run goes on while each depth is exactly one below the last. Depths 9, 8, 7, 4, 3 give
        // two commands, keyed 9 and 4; the gap leaves room for other widgets' draws to sort
        // between them. Equal or rising depths also end a run, as the unsigned difference is then
        // not 1.
        while (next < end && depths[next - 1] - depths[next] == 1)
            ++next;
        Command* command = make(kVariantBlended, start, next, none);
        if (command == nullptr)
            return false;
        appendWidgetDraw(commands, widgetDrawKey(pass, false, factory.pipelineKey(kVariantBlended), depths[start]),
                         command);
        start = next;
    }
    return true;
}

// Gathers the frame's rectangles, uploads them and records their draws. An empty widget list
// succeeds at once and leaves the buffers untouched.
bool RectangleRenderer::render(WidgetCache* const* widgets, uint32_t n, ViewCache& pass, DataStore& store,
                               CommandBuffer& commands, Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Rectangle_Render);
    if (n == 0)
        return true;
    if (n > 0x0FFFFFFFu)
        return false;
    // Two lists of 2n widget pointers: fills, then borders.
    WidgetCache const** lists =
        static_cast<WidgetCache const**>(frame.allocate(4u * n * static_cast<uint32_t>(sizeof(void*)), kTag, __LINE__));
    if (lists == nullptr)
        return false;
    WidgetCache const** fill = lists;
    WidgetCache const** border = lists + 2 * n;
    RectanglePartition::Range fr[4], br[4];
    RectanglePartition::partition(widgets, n, fill, border, fr, br);
    // Copied into plain begin and end pairs, the form that buildInstances and record take.
    uint32_t fRanges[4][2], bRanges[4][2];
    for (int i = 0; i < 4; ++i)
    {
        fRanges[i][0] = fr[i].begin;
        fRanges[i][1] = fr[i].end;
        bRanges[i][0] = br[i].begin;
        bRanges[i][1] = br[i].end;
    }
    uint32_t const* fillDepths = nullptr;
    uint32_t const* borderDepths = nullptr;
    bool ok = buildInstances(fill, border, fRanges, bRanges, store, commands, frame, fillDepths, borderDepths);
    // The fill depths serve as the sign for both kinds: with borders but no fills the pointer is
    // still set, because it points into the shared block.
    if (ok && fillDepths != nullptr)
    {
        ok = record(m_fillFactory, m_fills, fill, fRanges, fillDepths, pass, commands, false);
        // Borders are recorded even when the fills failed, and either failure makes the result
        // false.
        ok = record(m_borderFactory, m_borders, border, bRanges, borderDepths, pass, commands, true) && ok;
    }
    // Only buildInstances and record read the lists, and both have finished, so they are freed
    // directly and not through a command like the instance block.
    frame.free(lists);
    return ok;
}

} // namespace d3d11
} // namespace zorv
