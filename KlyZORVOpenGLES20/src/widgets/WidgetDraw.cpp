/*
 * Holds the shader texts of the 2D widgets and the steps their renderers share to get a draw into
 * the frame. describePipeline fills in the fixed state for a pipeline, newWidgetDraw builds a draw
 * that covers the view, setWidgetScissor narrows it to a widget's clip, and queueWidgetDraw passes
 * it to the command buffer or destroys it. Draws are made and destroyed with the command buffer's
 * allocator, so a draw must be queued in the buffer it was made from. Memory blocks and store
 * objects are given back through the same buffer.
 */
#include "widgets/WidgetDraw.h"

#include <new>

namespace zorv {
namespace gles20 {

namespace {
char const kTag[] = "WidgetDraw.cpp";
}

// Each text begins with twelve empty lines, as the renderer's shader texts
// always have.
char const* const kRectangleVertexShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                           "attribute vec3 a_vertex;\n"
                                           "attribute lowp vec4 a_color;\n"
                                           "uniform mat4 u_modelViewProjMat;\n"
                                           "varying lowp vec4 v_color;\n"
                                           "void main()\n"
                                           "{\n"
                                           "    v_color = a_color;\n"
                                           "    gl_Position = u_modelViewProjMat * vec4(a_vertex, 1.0);\n"
                                           "}\n";
// The colour is interpolated between the vertices, so a flat fill needs the same colour on each
// vertex of a triangle.
char const* const kRectangleFragmentShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                             "varying lowp vec4 v_color;\n"
                                             "void main()\n"
                                             "{\n"
                                             "    gl_FragColor = v_color;\n"
                                             "}\n";
// The scale and offset choose which part of the texture is shown. With scale (0.5, 1) and offset
// (0.5, 0), coordinates 0 to 1 across become 0.5 to 1, the right half.
char const* const kImageVertexShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                       "attribute vec2 a_position0;\n"
                                       "attribute vec2 a_texcoord0;\n"
                                       "uniform mat4 u_modelViewProjMat;\n"
                                       "uniform vec4 u_texScaleOffset;\n"
                                       "varying vec2 v_texcoord0;\n"
                                       "void main()\n"
                                       "{\n"
                                       "    v_texcoord0 = a_texcoord0 * u_texScaleOffset.xy + u_texScaleOffset.zw;\n"
                                       "    gl_Position = u_modelViewProjMat * vec4(a_position0, 0.0, 1.0);\n"
                                       "}\n";
// The coloration multiplies all four channels: white with alpha 1 leaves the texel as it is, and a
// lower alpha fades the image.
char const* const kImageFragmentShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                         "precision mediump float;\n"
                                         "uniform sampler2D u_texture0;\n"
                                         "uniform vec4 u_coloration;\n"
                                         "varying vec2 v_texcoord0;\n"
                                         "void main()\n"
                                         "{\n"
                                         "    gl_FragColor = texture2D(u_texture0, v_texcoord0) * u_coloration;\n"
                                         "}\n";
char const* const kLabelVertexShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                       "attribute vec2 a_position0;\n"
                                       "attribute vec2 a_texcoord0;\n"
                                       "uniform mat4 u_modelViewProjMat;\n"
                                       "varying vec2 v_texcoord0;\n"
                                       "void main()\n"
                                       "{\n"
                                       "    v_texcoord0 = a_texcoord0;\n"
                                       "    gl_Position = u_modelViewProjMat * vec4(a_position0, 0.0, 1.0);\n"
                                       "}\n";
// Only the red channel of the texture is read, as the coverage of the glyph; the text colour comes
// from the uniform. Coverage 0.5 with a colour alpha of 0.5 gives an output alpha of 0.25.
char const* const kLabelFragmentShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                         "precision mediump float;\n"
                                         "uniform sampler2D u_texture0;\n"
                                         "uniform lowp vec4 u_color;\n"
                                         "varying vec2 v_texcoord0;\n"
                                         "void main()\n"
                                         "{\n"
                                         "    gl_FragColor = vec4(u_color.r, u_color.g, u_color.b,\n"
                                         "                        texture2D(u_texture0, v_texcoord0).r * u_color.a);\n"
                                         "}\n";
// Positions have two components and z is fixed at 0, unlike the rectangle shader, which takes z
// from its vertices.
char const* const kBackgroundVertexShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                            "attribute vec2 a_position0;\n"
                                            "uniform mat4 u_modelViewProjMat;\n"
                                            "void main()\n"
                                            "{\n"
                                            "    gl_Position = u_modelViewProjMat * vec4(a_position0, 0.0, 1.0);\n"
                                            "}\n";
// One colour for the whole draw, set as a uniform, so the vertices carry nothing but positions.
char const* const kBackgroundFragmentShader = "\n\n\n\n\n\n\n\n\n\n\n\n"
                                              "precision mediump float;\n"
                                              "uniform vec4 u_color;\n"
                                              "void main()\n"
                                              "{\n"
                                              "    gl_FragColor = u_color;\n"
                                              "}\n";

// The caller still has to set textures and uniform values: the counts given here only size the
// command. On success the caller owns the draw until queueWidgetDraw takes it.
DrawCommand* newWidgetDraw(CommandBuffer& buffer, RenderView const& view, PipelineState const* pso,
                           UniformBindingTable const* uniforms, Buffer* vertices, uint32_t stride,
                           uint32_t textureCount, uint32_t uniformSize)
{
    // The 1 is the number of vertex buffer slots, matching the single buffer bound to slot 0
    // below.
    DrawCommand* d = DrawCommand::create(1, textureCount, uniformSize, *buffer.allocator);
    if (d == nullptr)
        return nullptr;
    d->setPipelineState(pso);
    d->setUniformBindings(uniforms);
    d->setVertexBuffer(0, vertices, stride, 0);
    d->setViewport(view.viewport[0], view.viewport[1], view.viewport[2], view.viewport[3]);
    // The scissor starts as the whole viewport, so a draw whose pipeline has the scissor test on
    // is not cut by a rectangle left from an earlier draw. setWidgetScissor replaces it.
    d->setScissor(static_cast<uint16_t>(view.viewport[0]), static_cast<uint16_t>(view.viewport[1]),
                  static_cast<uint16_t>(view.viewport[2]), static_cast<uint16_t>(view.viewport[3]));
    d->setTarget(view.target);
    return d;
}

// Negative edges are moved to 0 before the size is taken, so the right and bottom edges stay where
// they were. A clip from left -10 to right 30 gives x 0 and width 30, not 40.
void setWidgetScissor(DrawCommand& draw, WidgetCache const& cache)
{
    // The draw takes unsigned 16-bit values, in which a negative edge would turn into a large
    // positive one.
    int32_t x0 = cache.clip.left < 0 ? 0 : cache.clip.left;
    int32_t y0 = cache.clip.top < 0 ? 0 : cache.clip.top;
    int32_t x1 = cache.clip.right, y1 = cache.clip.bottom;
    // An empty or inverted clip gives size 0 instead of a wrapped difference: left 50 and right 40
    // give width 0, so with the scissor test on nothing is drawn.
    uint16_t w = static_cast<uint16_t>(x1 > x0 ? x1 - x0 : 0);
    uint16_t h = static_cast<uint16_t>(y1 > y0 ? y1 - y0 : 0);
    draw.setScissor(static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), w, h);
}

// Takes over the draw whatever the result: after false it has been destroyed and the caller must
// not touch it. The draw must not be null, so the result of newWidgetDraw has to be checked first.
bool queueWidgetDraw(CommandBuffer& buffer, DrawCommand* draw, RenderView const& view, bool opaque,
                     PipelineState const* pso, uint32_t drawOrder)
{
    // The opaque flag only picks the class in the key; blending itself is set by the pipeline, so
    // the caller has to keep the two in agreement. A null pipeline sorts under id 0.
    CommandKey key = CommandKey::compose(view.layer, 0, opaque ? CommandKey::kOpaque : CommandKey::kTranslucent,
                                         pso != nullptr ? pso->id : 0, static_cast<uint16_t>(drawOrder));
    if (buffer.appendDraw(key, draw))
        return true;
    // The draw was built in memory from this allocator, so it is destroyed by hand and its block
    // freed there instead of with delete.
    draw->~DrawCommand();
    buffer.allocator->free(draw);
    return false;
}

// A null block is accepted and does nothing, so callers can pass on the result of an optional
// allocation.
void freeAfterFrame(CommandBuffer& buffer, Allocator& allocator, void* block)
{
    if (block == nullptr)
        return;
    void* raw = buffer.allocator->allocate(sizeof(FreeMemoryCommand), kTag, __LINE__);
    if (raw != nullptr)
    {
        FreeMemoryCommand* c = new (raw) FreeMemoryCommand(block);
        // Once appended, the command belongs to the teardown queue. If the append fails, only the
        // command is undone here; the block itself is left alone.
        if (buffer.appendTeardown(c))
            return;
        c->~FreeMemoryCommand();
        buffer.allocator->free(raw);
    }
    // Without a command the block stays with the frame allocator, which
    // drops it at the end of the frame anyway; uploads still read it.
    (void)allocator;
}

// Keeps the attribute pointer without copying the array, so the array must stay valid for as long
// as the description is used.
PipelineStateDescription describePipeline(ProgramResource* program, VertexAttributeDescriptor const* attributes,
                                          uint32_t attributeCount, uint32_t topology, bool blend, bool scissor)
{
    PipelineStateDescription d;
    // Fields that are not assigned below stay zero instead of holding stack contents.
    memset(&d, 0, sizeof(d));
    d.attributes = attributes;
    d.attributeCount = attributeCount;
    d.program = program;
    d.rasterizer = defaultRasterizerState();
    // Overrides the default rasterizer state, so it has to follow that assignment. With 0 here the
    // scissor rectangle of a draw has no effect.
    d.rasterizer.scissorEnable = scissor ? 1 : 0;
    d.blend = blend ? alphaBlendState() : opaqueBlendState();
    d.depthStencil = defaultDepthStencilState();
    d.topology = topology;
    return d;
}

// Each member is checked for null, so this also cleans up after an init that stopped halfway, and
// a second call does nothing.
void WidgetPipelines::release(DataStore& store, CommandBuffer& buffer)
{
    if (samplers != nullptr)
        store.destroyTextureBindingTable(samplers, buffer);
    if (uniforms != nullptr)
        store.destroyUniformBindingTable(uniforms, buffer);
    samplers = nullptr;
    uniforms = nullptr;
    // Goes over all the slots, since a renderer may use fewer variants than there is room for.
    // Taking the pointer by reference lets the loop clear the slot itself.
    for (auto*& p : pso)
    {
        if (p != nullptr)
            store.releasePipelineState(p, buffer);
        p = nullptr;
    }
    // Comes last because the pipelines and binding tables released above were made for this
    // program.
    if (program != nullptr)
        store.releaseProgram(program, buffer);
    program = nullptr;
}

} // namespace gles20
} // namespace zorv
