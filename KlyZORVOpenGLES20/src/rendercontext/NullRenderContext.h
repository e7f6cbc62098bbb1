/*
 * Implements the whole RenderContext interface with bodies that touch neither GL nor their
 * arguments. The class holds no state, so calls may come in any order and none affects a later
 * one. Output parameters and buffers keep what the caller put there, which makes the returned 0 or
 * false the only signal. A pure virtual function added to RenderContext needs an override here
 * too, or the class can no longer be instantiated.
 */
#ifndef ZORV_GLES_NULL_RENDER_CONTEXT_H
#define ZORV_GLES_NULL_RENDER_CONTEXT_H

#include "rendercontext/RenderContext.h"

namespace zorv {

// A render context without GL behind it: creations give no names, queries
// give nothing, deletions and draws do nothing. Commands that run on it do
// only their CPU side (records are freed, names stay 0); the back-end runs
// the commands it kept for a context that never came back on it.
class NullRenderContext : public RenderContext
{
public:
    // The structure stays unwritten and its fields have no initializers, so a caller must not read
    // it after false.
    bool getCapabilities(RenderCapabilities&) override { return false; }
    bool init(RenderContextDescription const&, KlyRendererDisplay*, gl::NativeWindow) override { return false; }
    void release() override {}
    bool swapBuffers() override { return false; }
    void updateDisplay(KlyRendererDisplay*) override {}
    bool makeCurrent() override { return false; }
    void releaseCurrent() override {}
    void clear(uint32_t, uint32_t, float const*, float, uint32_t) override {}
    // GL does not generate 0 as an object name, so 0 reads as a failed creation, and handing it to
    // the matching delete is harmless.
    uint32_t createFramebuffer(uint32_t, uint32_t, uint32_t) override { return 0; }
    void deleteFramebuffer(uint32_t) override {}
    uint32_t createDepthRenderbuffer(uint32_t, uint32_t, uint32_t) override { return 0; }
    void deleteDepthRenderbuffer(uint32_t) override {}
    uint32_t createStencilRenderbuffer(uint32_t, uint32_t, uint32_t) override { return 0; }
    void deleteStencilRenderbuffer(uint32_t) override {}
    // The destination keeps its former contents, so a caller that uses the pixels regardless must
    // have filled it first.
    void readPixels(uint32_t, uint32_t, void*) override {}
    // The log is not appended to either: a 0 from here comes without any message text.
    uint32_t createVertexShader(char const*, char const*, kly::container::String*) override { return 0; }
    uint32_t createFragmentShader(char const*, char const*, kly::container::String*) override { return 0; }
    uint32_t linkProgram(uint32_t, uint32_t, kly::container::String*) override { return 0; }
    void deleteShader(uint32_t) override {}
    void deleteProgram(uint32_t) override {}
    bool bindVertexAttribute(uint32_t, VertexAttributeDescriptor const&, VertexAttributeBinding&) override { return false; }
    // With a count of 0, a loop over the uniforms ends before it reaches getActiveUniform, which
    // would leave even the name buffer unterminated.
    int32_t getActiveUniformCount(uint32_t) override { return 0; }
    void getActiveUniform(uint32_t, uint32_t, char*, uint32_t, int32_t&, uint32_t&) override {}
    // In GL, 0 can be a real location and -1 means none. The uniform setters of this class ignore
    // the location, so the value has no effect here.
    int32_t getUniformLocation(uint32_t, char const*) override { return 0; }
    // The records stay as passed in, so target and location hold whatever the caller set
    // beforehand.
    bool bindTextureUniforms(uint32_t, SamplerRequest const*, TextureSamplerBinding*, uint32_t) override { return false; }
    uint32_t createVertexBuffer(uint32_t, void const*, uint32_t) override { return 0; }
    // Gives 0 and not the buffer passed in: updating buffer 7 returns 0, and a caller that stores
    // the result no longer holds the 7.
    uint32_t updateVertexBuffer(uint32_t, uint32_t, void const*, uint32_t) override { return 0; }
    void deleteVertexBuffer(uint32_t) override {}
    uint32_t createIndexBuffer(uint32_t, void const*) override { return 0; }
    uint32_t updateIndexBuffer(uint32_t, uint32_t, void const*, uint32_t) override { return 0; }
    void deleteIndexBuffer(uint32_t) override {}
    bool bindFramebuffer(uint32_t) override { return false; }
    void useProgram(uint32_t) override {}
    void setRasterState(RasterizerState const&) override {}
    void setBlendState(BlendState const&) override {}
    void setDepthStencilState(DepthStencilState const&) override {}
    void setVertexAttribute(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void setUniformMatrix4(int32_t, uint32_t, float const*) override {}
    void setUniform4(int32_t, uint32_t, float const*) override {}
    void setUniform3(int32_t, uint32_t, float const*) override {}
    void setUniform2(int32_t, uint32_t, float const*) override {}
    void setUniform1(int32_t, uint32_t, float const*) override {}
    void bindTextureCube(uint32_t, TextureSamplerBinding const&, SamplerState const&, uint32_t) override {}
    void bindTexture2D(uint32_t, TextureSamplerBinding const&, SamplerState const&, uint32_t) override {}
    void setViewport(Rect32 const&) override {}
    // The rectangle is not written, so code that saves the viewport and restores it later should
    // initialize it first.
    void getViewport(Rect32&) override {}
    void setScissor(Rect32 const&) override {}
    void drawArrays(uint32_t, uint32_t, uint32_t) override {}
    void drawElements(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    uint32_t createTexture(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void const* const*) override { return 0; }
    uint32_t createTextureSingleLevel(uint32_t, uint32_t, uint32_t, uint32_t, void const*) override { return 0; }
    uint32_t createCubeTexture(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void const* const*) override { return 0; }
    bool updateTexture(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, void const* const*) override { return false; }
    void deleteTexture2D(uint32_t) override {}
    void deleteTextureCube(uint32_t) override {}
    void getWindowViewport(Rect32&) override {}
    void getDefaultFramebuffer(uint32_t&) override {}
    // Length 0, no support and a load that gives 0 agree with each other, so a caller that checks
    // any of them skips the binary path.
    uint32_t getProgramBinaryLength(uint32_t) override { return 0; }
    void getProgramBinary(uint32_t, void*, uint32_t) override {}
    uint32_t loadProgramBinary(void const*, uint32_t) override { return 0; }
    bool isProgramBinarySupported() override { return false; }
    void disableVertexAttribute(uint32_t) override {}
};

} // namespace zorv

#endif
