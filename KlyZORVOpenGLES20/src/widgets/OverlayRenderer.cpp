/*
 * Draws lines of text over the scene on a half-transparent black rectangle. Init builds the two
 * pipelines and loads a font table whose atlas becomes a texture. Update joins the lines, lays
 * them out into a vertex buffer and derives the rectangle from the text's bounding box. Render
 * queues one draw for each of the two, and does nothing until update has left vertices and both
 * buffers. The glyph and vertex counts are the state that carries over from update to render.
 */
#include "widgets/OverlayRenderer.h"

#include <float.h>
#include <string.h>

#include "GlesTrace.h"
#include "widgets/WidgetDraw.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "OverlayRenderer.cpp";
VertexAttributeDescriptor const kTextAttributes[] = {{"a_position0", gl::FLOAT_VEC2, 0, 0},
                                                     {"a_texcoord0", gl::FLOAT_VEC2, 0, 8}};
UniformDescriptor const kUniforms[] = {{"u_modelViewProjMat", gl::FLOAT_MAT4, 1, 0}, {"u_color", gl::FLOAT_VEC4, 1, 64}};
SamplerDescriptor const kSamplers[] = {{"u_texture0", gl::SAMPLER_2D, 0}};
SamplerState const kFontSampler = {gl::NEAREST, gl::NEAREST, gl::CLAMP_TO_EDGE, gl::CLAMP_TO_EDGE};

// Both pipelines share the attribute table: text uses the position and texture coordinate, the
// background only the first entry. With the depth test off, scene depth cannot hide the overlay.
PipelineStateDescription overlayPipeline(ProgramResource* program, uint32_t attributes, uint32_t topology)
{
    PipelineStateDescription d = describePipeline(program, kTextAttributes, attributes, topology, true, false);
    d.depthStencil.depthEnable = 0;
    return d;
}
} // namespace

bool OverlayRenderer::init(DataStore& store, FontSource& fonts, uint32_t displayHeight, CommandBuffer& buffer,
                           Allocator& allocator)
{
    m_engine = fonts.textEngine();
    ProgramResource* text = store.acquireProgram(kLabelVertexShader, kLabelFragmentShader, nullptr, buffer);
    ProgramResource* back = store.acquireProgram(kBackgroundVertexShader, kBackgroundFragmentShader, nullptr, buffer);
    if (text != nullptr)
    {
        m_textPso = store.acquirePipelineState(overlayPipeline(text, 2, gl::TRIANGLES), buffer);
        m_textUniforms = store.createUniformBindingTable(text, kUniforms, 2, buffer);
        m_textSamplers = store.createTextureBindingTable(text, kSamplers, 1, buffer);
    }
    if (back != nullptr)
    {
        m_backPso = store.acquirePipelineState(overlayPipeline(back, 1, gl::TRIANGLE_STRIP), buffer);
        m_backUniforms = store.createUniformBindingTable(back, kUniforms, 2, buffer);
    }
    // Only kReady comes with an atlas to upload. A result that is neither kReady nor kFailed
    // leaves the texture null without failing init, and render then draws nothing.
    OverlayFontTable::InitResult font = m_table.init(fonts, displayHeight, store.allocator());
    bool ok = font != OverlayFontTable::kFailed;
    if (font == OverlayFontTable::kReady)
    {
        TextureDescriptor d = {OverlayFontTable::kAtlasSize, OverlayFontTable::kAtlasSize, 1, 1, 0, 0};
        TextureResourceKey none = {TextureResourceKey::kNone, 0};
        void const* level[1] = {m_table.atlas()->pixels};
        m_fontTexture = static_cast<Texture*>(store.textureManager().create(d, none, level, &buffer, nullptr));
        ok = m_fontTexture != nullptr && ok;
        m_table.uploaded();
    }
    // Each pipeline holds its own program reference.
    if (text != nullptr)
        store.releaseProgram(text, buffer);
    if (back != nullptr)
        store.releaseProgram(back, buffer);
    (void)allocator;
    // The objects are checked together here rather than by early returns, so the program
    // references above are released on failure too.
    return ok && m_textUniforms != nullptr && m_backUniforms != nullptr && m_textSamplers != nullptr &&
           m_engine != nullptr && m_textPso != nullptr && m_backPso != nullptr;
}

// Reuses the buffer when it is large enough and otherwise replaces it. With a 960-byte buffer, 480
// bytes are updated in place, while 1056 bytes lead to a new one.
bool OverlayRenderer::upload(DataStore& store, CommandBuffer& buffer, Buffer*& target, void const* data, uint32_t size)
{
    BufferManager& buffers = store.bufferManager();
    if (target != nullptr && target->size >= size)
        return buffers.update(target, data, size, &buffer);
    if (target != nullptr)
        buffers.destroyVertexBuffer(target, &buffer);
    // Cleared before the new buffer is made, so no pointer to the destroyed one remains.
    target = nullptr;
    BufferRecord* b = nullptr;
    BufferDescriptor d = {kVertexBuffer, kBufferUsageDynamic, size};
    bool ok = buffers.createVertexBuffer(d, data, b, &buffer);
    target = static_cast<Buffer*>(b);
    return ok && target != nullptr;
}

bool OverlayRenderer::update(kly::container::String const* lines, DataStore& store, CommandBuffer& buffer,
                             Allocator& allocator)
{
    ProfileScope profile(KLYPRF_3dRenderer_Overlay_Update);
    kly::container::String text;
    unsigned length = 0;
    if (!zorv::OverlayRenderer::joinLines(lines, text, length))
        return false;
    m_glyphCount = length;
    // Having no text, font table or text engine is not an error; a vertex count of zero makes
    // render skip the overlay.
    if (m_glyphCount == 0 || !m_table.isLoaded() || m_engine == nullptr)
    {
        m_textVertices = 0;
        return true;
    }
    // A glyph takes 6 vertices of 16 bytes, or 96 bytes. Up to 44739242 glyphs the byte count
    // still fits in 32 bits.
    if (m_glyphCount > UINT32_MAX / 96u)
        return false;
    // Room for every glyph as two triangles: 10 glyphs give 60 vertices, or 960 bytes. The layout
    // returns the number it really wrote, and only that many are uploaded.
    uint32_t capacity = m_glyphCount * 6u;
    LabelVertex* vertices = static_cast<LabelVertex*>(allocator.allocate(capacity * 16u, kTag, __LINE__));
    if (vertices == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[OverlayRenderer::update] allocation of memory for command failed!");
        m_textVertices = 0;
        return false;
    }
    // Minimum x and y, then maximum x and y. Starting from the opposite extremes lets the first
    // point that extends the box replace all four.
    float box[4] = {FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
    m_textVertices = m_table.layoutText(text, *m_engine, vertices, capacity, box);
    bool ok = true;
    if (m_textVertices > 0)
        ok = upload(store, buffer, m_textBuffer, vertices, m_textVertices * 16u);
    // The vertices are handed over to be freed after the frame instead of at once, as the command
    // buffer may still refer to them.
    freeAfterFrame(buffer, allocator, vertices);
    // With no vertices the box holds no usable extent, so the background is left alone.
    if (m_textVertices == 0)
        return ok;
    memcpy(m_box, box, sizeof m_box);
    float* back = static_cast<float*>(allocator.allocate(32, kTag, __LINE__));
    if (back == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[OverlayRenderer::updateBackVertexBuffer] allocation of memory for back vertex buffer failed");
        return false;
    }
    // Corners in triangle strip order. A box of 10, 20, 110, 60 gives (10,20), (10,60), (110,20),
    // (110,60), eight floats or 32 bytes.
    float const corners[8] = {box[0], box[1], box[0], box[3], box[2], box[1], box[2], box[3]};
    memcpy(back, corners, 32);
    if (!upload(store, buffer, m_backBuffer, back, 32))
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError,
                  "[OverlayRenderer::updateBackVertexBuffer] allocation of memory for command failed");
        ok = false;
    }
    freeAfterFrame(buffer, allocator, back);
    return ok;
}

bool OverlayRenderer::render(RenderView const& view, DataStore&, CommandBuffer& buffer, Allocator&)
{
    ProfileScope profile(KLYPRF_3dRenderer_Overlay_Render);
    // Nothing to show counts as success.
    if (m_glyphCount == 0 || !m_table.isLoaded() || m_textVertices == 0 || m_textBuffer == nullptr ||
        m_backBuffer == nullptr || m_fontTexture == nullptr)
        return true;
    DrawCommand* text = newWidgetDraw(buffer, view, m_textPso, m_textUniforms, m_textBuffer, 16, 1, 80);
    if (text != nullptr)
    {
        float const white[4] = {1, 1, 1, 1};
        memcpy(text->uniformData(), view.viewProjection.m, 64);
        memcpy(text->uniformData() + 64, white, 16);
        text->setTextureBindings(m_textSamplers);
        text->setTexture(0, m_fontTexture, kFontSampler);
        text->setRange(0, m_textVertices);
        // The text is queued before its background; the fixed command keys, not the order of these
        // calls, tell the two apart for sorting.
        if (!buffer.appendDraw(CommandKey::fromValue(kOverlayTextCommandKey), text))
        {
            // The rejected command was not taken over by the buffer, so it is destroyed and freed
            // here.
            text->~DrawCommand();
            buffer.allocator->free(text);
        }
    }
    // Positions only, so the stride is 8 bytes and no texture slot is reserved.
    DrawCommand* back = newWidgetDraw(buffer, view, m_backPso, m_backUniforms, m_backBuffer, 8, 0, 80);
    if (back != nullptr)
    {
        float const shade[4] = {0, 0, 0, 0.5f};
        memcpy(back->uniformData(), view.viewProjection.m, 64);
        memcpy(back->uniformData() + 64, shade, 16);
        back->setRange(0, 4);
        if (!buffer.appendDraw(CommandKey::fromValue(kOverlayBackgroundCommandKey), back))
        {
            back->~DrawCommand();
            buffer.allocator->free(back);
        }
    }
    return true;
}

void OverlayRenderer::shutdown(DataStore& store, CommandBuffer& buffer, Allocator&)
{
    // The binding tables go before the pipelines, which hold the remaining program references that
    // init left in place.
    if (m_textSamplers != nullptr)
        store.destroyTextureBindingTable(m_textSamplers, buffer);
    if (m_textUniforms != nullptr)
        store.destroyUniformBindingTable(m_textUniforms, buffer);
    if (m_backUniforms != nullptr)
        store.destroyUniformBindingTable(m_backUniforms, buffer);
    if (m_textPso != nullptr)
        store.releasePipelineState(m_textPso, buffer);
    if (m_backPso != nullptr)
        store.releasePipelineState(m_backPso, buffer);
    if (m_textBuffer != nullptr)
        store.bufferManager().destroyVertexBuffer(m_textBuffer, &buffer);
    if (m_backBuffer != nullptr)
        store.bufferManager().destroyVertexBuffer(m_backBuffer, &buffer);
    if (m_fontTexture != nullptr)
        store.textureManager().release(m_fontTexture, &buffer);
    m_table.releaseTexture(store.allocator());
    // Clearing the pointers and counts makes a later render return early and keeps a second
    // shutdown from releasing the same objects again.
    m_textSamplers = nullptr;
    m_textUniforms = m_backUniforms = nullptr;
    m_textPso = m_backPso = nullptr;
    m_textBuffer = m_backBuffer = nullptr;
    m_fontTexture = nullptr;
    m_engine = nullptr;
    m_glyphCount = m_textVertices = 0;
}

} // namespace gles20
} // namespace zorv
