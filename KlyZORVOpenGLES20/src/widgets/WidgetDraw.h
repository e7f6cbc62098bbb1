#ifndef ZORV_GLES_WIDGET_DRAW_H
#define ZORV_GLES_WIDGET_DRAW_H

#include <stdint.h>
#include <string.h>

#include "commands/Commands.h"
#include "zorv/WidgetCache.h"

namespace zorv {
namespace gles20 {

// Shader texts of the 2D widgets (GLSL ES 1.00).
extern char const* const kRectangleVertexShader;
extern char const* const kRectangleFragmentShader;
extern char const* const kImageVertexShader;
extern char const* const kImageFragmentShader;
extern char const* const kLabelVertexShader;
extern char const* const kLabelFragmentShader;
extern char const* const kBackgroundVertexShader;
extern char const* const kBackgroundFragmentShader;

// A draw aimed at the view with one vertex buffer, or null.
DrawCommand* newWidgetDraw(CommandBuffer& buffer, RenderView const& view, PipelineState const* pso,
                           UniformBindingTable const* uniforms, Buffer* vertices, uint32_t stride,
                           uint32_t textureCount, uint32_t uniformSize);
// The widget's clip rectangle as the draw's scissor.
void setWidgetScissor(DrawCommand& draw, WidgetCache const& cache);
// Queues the draw with the widget key (layer of the view, class, PSO id,
// draw order); destroys it when the queue cannot grow.
bool queueWidgetDraw(CommandBuffer& buffer, DrawCommand* draw, RenderView const& view, bool opaque,
                     PipelineState const* pso, uint32_t drawOrder);
// Releases a frame block after the frame's uploads (teardown queue); when
// no command can be made it is freed at once.
void freeAfterFrame(CommandBuffer& buffer, Allocator& allocator, void* block);

// A widget renderer's shader program with its pipeline variants (as many
// as the renderer uses, the rest null) and binding tables.
struct WidgetPipelines
{
    static constexpr unsigned kMaxVariants = 4;

    ProgramResource* program = nullptr;
    PipelineState* pso[kMaxVariants] = {nullptr, nullptr, nullptr, nullptr};
    UniformBindingTable* uniforms = nullptr;
    TextureBindingTable* samplers = nullptr;

    // Gives back to the store whatever was made, binding tables first and
    // the program last; everything is null afterwards.
    void release(DataStore& store, CommandBuffer& buffer);
};

// The pipeline description of a 2D draw.
PipelineStateDescription describePipeline(ProgramResource* program, VertexAttributeDescriptor const* attributes,
                                          uint32_t attributeCount, uint32_t topology, bool blend, bool scissor);

} // namespace gles20
} // namespace zorv

#endif
