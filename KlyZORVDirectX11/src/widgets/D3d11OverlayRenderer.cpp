/*
 * Lays out joined statistics lines as glyph quads over a box and draws both with one command. init
 * makes the atlas texture and the fixed-size buffers and sets m_ready last; update lays the text
 * out and uploads both vertex streams; draw only packs the stored handles and counts into a
 * record. Without a text engine or a loaded font init still succeeds, but m_ready stays false, and
 * update and draw then queue nothing. Vertex data waits in frame blocks that are freed by commands
 * queued behind the uploads.
 */
#include "widgets/D3d11OverlayRenderer.h"

#include <float.h>
#include <string.h>

#include "D3d11Trace.h"
#include "commands/CommandQueueing.h"
#include "datastore/D3d11DataStore.h"
#include "datastore/ViewCache.h"
#include "zorv/Allocator.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "overlayrenderer/OverlayRenderer";
float const kTextColor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
float const kBackColor[4] = {0.0f, 0.0f, 0.0f, 0.5f};

// A first-group command that frees a frame block once the uploads before it
// ran; false (nothing queued) when it cannot be had.
bool freeAfterUploads(CommandBuffer& commands, void* block)
{
    return queueNewCommand<FreeMemoryCommand>(commands, CommandGroup::kFirst, kTag, block);
}

// Makes a dynamic buffer without initial data, so its contents come from a later update. A type
// other than kConstantBuffer takes the vertex buffer path. Null means failure, which init uses to
// stop its chain of creations.
Buffer* makeBuffer(DataStore& store, CommandBuffer& commands, uint32_t type, uint32_t size)
{
    BufferDescriptor const d = {type, kBufferUsageDynamic, size};
    BufferRecord* b = nullptr;
    BufferManager& buffers = store.getBufferManager();
    bool const ok = type == kConstantBuffer ? buffers.createConstantBuffer(d, nullptr, b, &commands)
                                            : buffers.createVertexBuffer(d, nullptr, b, &commands);
    return ok ? static_cast<Buffer*>(b) : nullptr;
}

} // namespace

bool OverlayRenderer::init(DataStore& store, FontSource& fonts, uint32_t displayHeight, CommandBuffer& commands,
                           Allocator&)
{
    // Kept beyond init because update passes it to the text layout each time.
    m_engine = fonts.textEngine();
    if (m_engine == nullptr)
        return true;
    OverlayFontTable::InitResult const font = m_table.init(fonts, displayHeight, store.getAllocator());
    if (font == OverlayFontTable::kFailed)
        return false;
    // The table can succeed without a font; that leaves the overlay unready but is no error.
    if (!m_table.isLoaded())
        return true;
    // The row pitch equals the atlas width, so the pixels are one byte each and the rows are
    // tightly packed.
    TextureDescriptor const d = {OverlayFontTable::kAtlasSize, OverlayFontTable::kAtlasSize, 8, 1, 0, 0};
    TextureResourceKey const none = {TextureResourceKey::kNone, 0};
    void const* const level[1] = {m_table.atlas()->pixels};
    uint32_t const pitch[1] = {OverlayFontTable::kAtlasSize};
    TextureManager::LevelData data = {level, pitch};
    m_atlas = store.getTextureManager().create(d, none, &data, &commands, nullptr);
    if (m_atlas == nullptr)
        return false;
    m_table.uploaded();
    if (!m_factory.init(store, commands))
        return false;
    // Each buffer is tried only if the one before exists, so a non-null m_backBuffer proves all
    // three. A colour takes 16 bytes (four floats), the box 32 (four corners of two floats).
    m_textColor = makeBuffer(store, commands, kConstantBuffer, 16);
    m_backColor = m_textColor != nullptr ? makeBuffer(store, commands, kConstantBuffer, 16) : nullptr;
    m_backBuffer = m_backColor != nullptr ? makeBuffer(store, commands, kVertexBuffer, 32) : nullptr;
    m_ready = m_backBuffer != nullptr;
    return m_ready;
}

// Writes the stream in place when it fits, else replaces the buffer. For example, 100 glyphs need
// 9600 bytes and get a capacity of 10800, so texts of up to 112 glyphs (10752 bytes) reuse it.
bool OverlayRenderer::updateGlyphVertexBuffer(DataStore& store, CommandBuffer& commands, void const* stream,
                                              uint32_t size)
{
    BufferManager& buffers = store.getBufferManager();
    if (m_glyphBuffer != nullptr && m_glyphCapacity >= size)
        return buffers.update(m_glyphBuffer, stream, size, &commands);
    if (m_glyphBuffer != nullptr)
        buffers.destroyVertexBuffer(m_glyphBuffer, &commands);
    // An eighth more, so that a slightly longer text is written in place.
    uint32_t const capacity = size + size / 8;
    m_glyphBuffer = makeBuffer(store, commands, kVertexBuffer, capacity);
    m_glyphCapacity = m_glyphBuffer != nullptr ? capacity : 0;
    // Made empty and then written: the buffer is larger than the stream.
    return m_glyphBuffer != nullptr && buffers.update(m_glyphBuffer, stream, size, &commands);
}

// Turns the box (left, top, right, bottom as minimum and maximum) into four corners, the left pair
// first: {10, 20, 110, 60} becomes (10,20), (10,60), (110,20), (110,60).
bool OverlayRenderer::updateBackVertexBuffer(DataStore& store, CommandBuffer& commands, Allocator& frame,
                                             float const box[4])
{
    // The corners need a frame block, not the stack array, because the queued upload reads them
    // after this method has returned.
    float* corners = static_cast<float*>(frame.allocate(32, kTag, __LINE__));
    if (corners == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[OverlayRenderer::updateBackVertexBuffer] allocation of memory for back vertex buffer failed");
        return false;
    }
    float const values[8] = {box[0], box[1], box[0], box[3], box[2], box[1], box[2], box[3]};
    memcpy(corners, values, sizeof(values));
    bool const ok = store.getBufferManager().update(m_backBuffer, corners, 32, &commands);
    if (!freeAfterUploads(commands, corners))
    {
        // The block stays with the frame allocator until its end of frame.
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[OverlayRenderer::updateBackVertexBuffer] allocation of memory for command failed");
        return false;
    }
    // Returned only now, so that the block's release is queued even when the upload was refused.
    return ok;
}

bool OverlayRenderer::update(kly::container::String const* lines, DataStore& store, CommandBuffer& commands,
                             Allocator& frame)
{
    ProfileScope profile(KLYPRF_3dRenderer_Overlay_Update);
    kly::container::String text;
    unsigned length = 0;
    if (!zorv::OverlayRenderer::joinLines(lines, text, length))
        return false;
    // Stored before the readiness test, so textLength() also reports text that is not drawn; a
    // zero here makes draw skip the overlay.
    m_textLength = length;
    if (length == 0 || !m_ready)
        return true;
    // Each character has room for six vertices of 16 bytes, 96 in all. The limit of 22369621
    // characters keeps the byte size below 2^31, so the products below cannot wrap.
    if (length > 0x7FFFFFFFu / 96u)
        return false;
    uint32_t const size = 96u * length;
    LabelVertex* stream = static_cast<LabelVertex*>(frame.allocate(size, kTag, __LINE__));
    if (stream == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[OverlayRenderer::update] allocation of memory for vertexStream failed!");
        return false;
    }
    // The box starts inside out, so the first real coordinate replaces both the minimum and the
    // maximum.
    float box[4] = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    m_glyphVertices = m_table.layoutText(text, *m_engine, stream, 6u * length, box);
    bool ok = updateGlyphVertexBuffer(store, commands, stream, size);
    // The call stands before "&& ok" so that the box is still uploaded when the glyph upload
    // failed.
    ok = updateBackVertexBuffer(store, commands, frame, box) && ok;
    if (!freeAfterUploads(commands, stream))
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[OverlayRenderer::update] allocation of memory for command failed!");
    return ok;
}

// Reuses the buffers and vertex count of the last update, so it can run for many frames without
// new text.
bool OverlayRenderer::draw(ViewCache const& view, DataStore&, CommandBuffer& commands)
{
    ProfileScope profile(KLYPRF_3dRenderer_Overlay_Render);
    if (m_textLength == 0 || !m_ready)
        return true;
    OverlayDrawRecord record;
    record.viewBuffer = view.viewConstantBuffer;
    record.textColorBuffer = m_textColor;
    record.backColorBuffer = m_backColor;
    record.textVertices = m_glyphBuffer;
    record.textVertexCount = m_glyphVertices;
    record.backVertices = m_backBuffer;
    record.glyphTexture = m_atlas;
    record.target = view.renderTarget;
    record.viewport = view.viewport();
    memcpy(record.textColor, kTextColor, sizeof(kTextColor));
    memcpy(record.backColor, kBackColor, sizeof(kBackColor));
    // A command that cannot be made is passed over without an error; one that the buffer does not
    // accept must be dropped here, as nothing else holds it.
    OverlayDrawCommand* command = m_factory.create(commands, record);
    if (command != nullptr && !commands.appendDraw(CommandKey::fromValue(kOverlayTextCommandKey), command))
        dropCommand(commands, command);
    return true;
}

// Tests each handle because init may have stopped partway or never made any GPU object.
void OverlayRenderer::release(DataStore& store, CommandBuffer& commands, Allocator&)
{
    BufferManager& buffers = store.getBufferManager();
    if (m_backBuffer != nullptr)
        buffers.destroyVertexBuffer(m_backBuffer, &commands);
    if (m_textColor != nullptr)
        buffers.destroyConstantBuffer(m_textColor, &commands);
    if (m_backColor != nullptr)
        buffers.destroyConstantBuffer(m_backColor, &commands);
    if (m_atlas != nullptr)
        store.getTextureManager().release(m_atlas, &commands);
    if (m_glyphBuffer != nullptr)
        buffers.destroyVertexBuffer(m_glyphBuffer, &commands);
    m_table.releaseTexture(store.getAllocator());
    m_factory.shutdown(store, commands);
    // Cleared handles keep a second release from destroying the same objects again, and with
    // m_ready false later updates and draws queue nothing until init succeeds.
    m_backBuffer = m_textColor = m_backColor = m_glyphBuffer = nullptr;
    m_atlas = nullptr;
    m_glyphCapacity = m_glyphVertices = m_textLength = 0;
    m_ready = false;
}

} // namespace d3d11
} // namespace zorv
