#ifndef ZORV_RENDER_CONTEXT_H
#define ZORV_RENDER_CONTEXT_H

#include <stdint.h>

#include "rendercontext/GlesApi.h"

class KlyRendererDisplay;

namespace kly {
namespace container {
class String;
}
}

namespace zorv {

// What the renderer asks of its render context.
class RenderContextDescription
{
public:
    virtual ~RenderContextDescription() {}
    uint32_t header[2] = {0, 2};
    // 2: 5-6-5-0, 3: 8-8-8-0, anything else 8-8-8-8.
    uint32_t colorMode = 0;
    uint8_t hardwareLayerId = 0;
    // 0 none, 1 two samples, 2 four samples.
    uint8_t multisampling = 0;
    uint8_t verticalSync = 1;
    uint8_t depthBuffer = 0;
    uint8_t swapThread = 0;
};

// Capability flags.
enum CapabilityFlags : uint32_t
{
    kCapElementIndexUint = 1u << 0,
    kCapDepth24 = 1u << 1,
    kCapDepth32 = 1u << 2,
    kCapTextureNpot = 1u << 3
};

struct RenderCapabilities
{
    uint32_t flags;
    uint32_t largestIndex;
    uint32_t maxVertexAttributes;
};

struct Rect32
{
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Magnification filter, minification filter, wrap S, wrap T.
struct SamplerState
{
    uint32_t magFilter;
    uint32_t minFilter;
    uint32_t wrapS;
    uint32_t wrapT;
};

static constexpr SamplerState kDefaultSamplerState = {gl::NEAREST, gl::NEAREST, gl::CLAMP_TO_EDGE, gl::CLAMP_TO_EDGE};

struct RasterizerState
{
    uint8_t cullEnable;
    uint8_t scissorEnable;
    uint32_t cullFace;
    uint32_t frontFace;
    float polygonOffsetFactor;
    float polygonOffsetUnits;
};

struct BlendState
{
    uint8_t enable;
    uint32_t rgbEquation;
    uint32_t alphaEquation;
    uint32_t srcRgb;
    uint32_t srcAlpha;
    uint32_t dstRgb;
    uint32_t dstAlpha;
    float color[4];
};

struct StencilFace
{
    uint32_t function;
    int32_t reference;
    int32_t readMask;
    uint32_t stencilFail;
    uint32_t depthFail;
    uint32_t pass;
};

struct DepthStencilState
{
    uint8_t depthEnable;
    uint32_t depthFunction;
    uint8_t stencilEnable;
    StencilFace front;
    StencilFace back;
};

RasterizerState defaultRasterizerState();
BlendState opaqueBlendState();
BlendState alphaBlendState();
DepthStencilState defaultDepthStencilState();

// A vertex attribute a pipeline wants: name, GL type, stream, byte offset.
struct VertexAttributeDescriptor
{
    char const* name;
    uint32_t type;
    uint32_t stream;
    uint32_t offset;
};

// The resolved attribute of a pipeline state object.
struct VertexAttributeBinding
{
    uint32_t offset;
    uint32_t componentType;
    uint32_t stream;
    int32_t location;
    uint32_t components;
};

// A sampler uniform to resolve: name, a word the render context ignores and
// the requester's own word.
struct SamplerRequest
{
    char const* name;
    uint32_t ignored;
    uint32_t word;
};

// A resolved sampler: target (0 while unbound), location (-1 while
// unbound), unit, the requester's word.
struct TextureSamplerBinding
{
    uint32_t target;
    int32_t location;
    uint32_t unit;
    uint32_t word;
};

// The window-system and GL front of the OpenGL ES 2.0 back-end. Every GL
// call of the back-end goes through it. Operations in table order.
class RenderContext
{
public:
    virtual ~RenderContext() {}
    virtual bool getCapabilities(RenderCapabilities& out) = 0;
    virtual bool init(RenderContextDescription const& description, KlyRendererDisplay* display,
                      gl::NativeWindow window) = 0;
    virtual void release() = 0;
    virtual bool swapBuffers() = 0;
    virtual void updateDisplay(KlyRendererDisplay* display) = 0;
    virtual bool makeCurrent() = 0;
    virtual void releaseCurrent() = 0;
    virtual void clear(uint32_t framebuffer, uint32_t mask, float const color[4], float depth, uint32_t stencil) = 0;
    virtual uint32_t createFramebuffer(uint32_t colorTexture, uint32_t depthRenderbuffer,
                                       uint32_t stencilRenderbuffer) = 0;
    virtual void deleteFramebuffer(uint32_t framebuffer) = 0;
    virtual uint32_t createDepthRenderbuffer(uint32_t width, uint32_t height, uint32_t format) = 0;
    virtual void deleteDepthRenderbuffer(uint32_t renderbuffer) = 0;
    virtual uint32_t createStencilRenderbuffer(uint32_t width, uint32_t height, uint32_t format) = 0;
    virtual void deleteStencilRenderbuffer(uint32_t renderbuffer) = 0;
    virtual void readPixels(uint32_t width, uint32_t height, void* destination) = 0;
    virtual uint32_t createVertexShader(char const* source, char const* prefix, kly::container::String* log) = 0;
    virtual uint32_t createFragmentShader(char const* source, char const* prefix, kly::container::String* log) = 0;
    virtual uint32_t linkProgram(uint32_t vertexShader, uint32_t fragmentShader, kly::container::String* log) = 0;
    virtual void deleteShader(uint32_t shader) = 0;
    virtual void deleteProgram(uint32_t program) = 0;
    virtual bool bindVertexAttribute(uint32_t program, VertexAttributeDescriptor const& request,
                                     VertexAttributeBinding& binding) = 0;
    virtual int32_t getActiveUniformCount(uint32_t program) = 0;
    // Name into a buffer of nameSize bytes; size is the array size.
    virtual void getActiveUniform(uint32_t program, uint32_t index, char* name, uint32_t nameSize, int32_t& size,
                                  uint32_t& type) = 0;
    virtual int32_t getUniformLocation(uint32_t program, char const* name) = 0;
    virtual bool bindTextureUniforms(uint32_t program, SamplerRequest const* requests, TextureSamplerBinding* records,
                                     uint32_t count) = 0;
    virtual uint32_t createVertexBuffer(uint32_t size, void const* data, uint32_t usage) = 0;
    virtual uint32_t updateVertexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage) = 0;
    virtual void deleteVertexBuffer(uint32_t buffer) = 0;
    virtual uint32_t createIndexBuffer(uint32_t size, void const* data) = 0;
    virtual uint32_t updateIndexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage) = 0;
    virtual void deleteIndexBuffer(uint32_t buffer) = 0;
    virtual bool bindFramebuffer(uint32_t framebuffer) = 0;
    virtual void useProgram(uint32_t program) = 0;
    virtual void setRasterState(RasterizerState const& state) = 0;
    virtual void setBlendState(BlendState const& state) = 0;
    virtual void setDepthStencilState(DepthStencilState const& state) = 0;
    virtual void setVertexAttribute(uint32_t buffer, uint32_t index, uint32_t size, uint32_t type, uint32_t stride,
                                    uint32_t offset) = 0;
    virtual void setUniformMatrix4(int32_t location, uint32_t count, float const* data) = 0;
    virtual void setUniform4(int32_t location, uint32_t count, float const* data) = 0;
    virtual void setUniform3(int32_t location, uint32_t count, float const* data) = 0;
    virtual void setUniform2(int32_t location, uint32_t count, float const* data) = 0;
    virtual void setUniform1(int32_t location, uint32_t count, float const* data) = 0;
    virtual void bindTextureCube(uint32_t texture, TextureSamplerBinding const& binding, SamplerState const& sampler,
                                 uint32_t apply) = 0;
    virtual void bindTexture2D(uint32_t texture, TextureSamplerBinding const& binding, SamplerState const& sampler,
                               uint32_t apply) = 0;
    virtual void setViewport(Rect32 const& viewport) = 0;
    virtual void getViewport(Rect32& viewport) = 0;
    virtual void setScissor(Rect32 const& scissor) = 0;
    virtual void drawArrays(uint32_t mode, uint32_t first, uint32_t count) = 0;
    virtual void drawElements(uint32_t indexBuffer, uint32_t indexType, uint32_t mode, uint32_t count,
                              uint32_t first) = 0;
    // levels 0: one level from data[0] (or none) and a generated chain.
    virtual uint32_t createTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t format, uint32_t type,
                                   void const* const* data) = 0;
    virtual uint32_t createTextureSingleLevel(uint32_t width, uint32_t height, uint32_t format, uint32_t type,
                                              void const* data) = 0;
    virtual uint32_t createCubeTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t format, uint32_t type,
                                       void const* const* data) = 0;
    virtual bool updateTexture(uint32_t texture, uint32_t width, uint32_t height, uint32_t levels, uint32_t format,
                               uint32_t type, void const* const* data) = 0;
    virtual void deleteTexture2D(uint32_t texture) = 0;
    virtual void deleteTextureCube(uint32_t texture) = 0;
    virtual void getWindowViewport(Rect32& viewport) = 0;
    virtual void getDefaultFramebuffer(uint32_t& framebuffer) = 0;
    virtual uint32_t getProgramBinaryLength(uint32_t program) = 0;
    virtual void getProgramBinary(uint32_t program, void* buffer, uint32_t size) = 0;
    virtual uint32_t loadProgramBinary(void const* block, uint32_t size) = 0;
    virtual bool isProgramBinarySupported() = 0;
    // Switches the attribute array at index off (an array that the next
    // pipeline does not use).
    virtual void disableVertexAttribute(uint32_t index) = 0;
};

// The text of an EGL error code ("Unknown error code." for others).
char const* eglErrorText(int32_t code);

// Components of an attribute of a GL type (array size 1); 0 for types that
// are not float vectors or matrices.
uint32_t attributeComponents(uint32_t type);

} // namespace zorv

#endif
