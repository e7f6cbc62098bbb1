#ifndef ZORVGL_QUAD_SCENE_H
#define ZORVGL_QUAD_SCENE_H

#include <stdint.h>

#include "commands/Commands.h"
#include "zorv/Allocator.h"

namespace zorvtest {

// The back-end over a render context with two programs (a coloured and a
// textured quad) and one unit-quad vertex buffer: what the GL tests and the
// benchmark draw with, through DrawCommands only.
class QuadScene
{
public:
    explicit QuadScene(zorv::RenderContext& context);
    ~QuadScene();

    // Data store, programs, pipelines and tables; false when a command
    // failed (the context's shader compiler, say).
    bool init();

    // A quad in widget coordinates of the target (default: the window),
    // colour 0xRRGGBBAA.
    zorv::gles20::DrawCommand* colorQuad(float x, float y, float w, float h, uint32_t rgba, bool blend = false,
                                         zorv::gles20::Framebuffer const* target = nullptr);
    zorv::gles20::DrawCommand* textureQuad(float x, float y, float w, float h, zorv::gles20::Texture* texture,
                                           zorv::gles20::Framebuffer const* target = nullptr);
    // A quad showing a framebuffer's colour texture upright.
    zorv::gles20::DrawCommand* framebufferQuad(float x, float y, float w, float h,
                                               zorv::gles20::Framebuffer const* source);
    // A full-window quad showing the cube map's negative-X direction.
    zorv::gles20::DrawCommand* cubeProbe(zorv::gles20::Texture* cube);
    // The clear of a view's target.
    void clear(zorv::gles20::Framebuffer const* target, uint32_t rgba, uint8_t layer = 0);

    zorv::gles20::Texture* texture(uint32_t width, uint32_t height, uint32_t format, void const* pixels,
                                   uint32_t flags = 0);
    zorv::gles20::Framebuffer* framebuffer(uint32_t width, uint32_t height);
    void releaseTexture(zorv::gles20::Texture* t);
    void releaseFramebuffer(zorv::gles20::Framebuffer* f);

    // Sorts and runs the buffer; the OR of the statuses.
    zorv::CommandStatus run();

    zorv::gles20::DataStore& store() { return m_store; }
    zorv::CommandBuffer& buffer() { return *m_buffer; }
    zorv::RenderContext& context() { return m_context; }
    uint32_t drawOrder() const { return m_order; }

private:
    zorv::gles20::DrawCommand* quad(float x, float y, float w, float h, zorv::gles20::PipelineState* pso,
                                    zorv::gles20::UniformBindingTable* uniforms,
                                    zorv::gles20::TextureBindingTable* textures, zorv::gles20::Buffer* vertices,
                                    zorv::gles20::Framebuffer const* target, bool blended);

    zorv::RenderContext& m_context;
    zorv::HeapAllocator m_heap;
    zorv::HeapAllocator m_frameHeap;
    zorv::CommandBuffer* m_buffer;
    zorv::gles20::DataStore m_store;
    zorv::gles20::RenderState m_state;
    zorv::gles20::ProgramResource* m_programs[3];
    zorv::gles20::PipelineState* m_pipelines[4];
    zorv::gles20::UniformBindingTable* m_uniforms[3];
    zorv::gles20::TextureBindingTable* m_samplers[2];
    zorv::gles20::Buffer* m_quad;
    zorv::gles20::Buffer* m_flippedQuad;
    uint32_t m_order;
    bool m_initialised;
};

} // namespace zorvtest

#endif
