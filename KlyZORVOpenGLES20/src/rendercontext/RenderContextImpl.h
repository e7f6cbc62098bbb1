/*
 * Declares the object that keeps a display's EGL handles and carries out the renderer's GL work.
 * The static create functions and destroy take an allocator, which has to be the same one for
 * both; in between, init fills in what the getters report, and the other overrides work on GL
 * names passed as plain integers. Besides the table, two program-binary functions have pointers of
 * their own. The texture bindings share a small cache, which is right only while it matches what
 * GL really holds.
 */
#ifndef ZORV_RENDER_CONTEXT_IMPL_H
#define ZORV_RENDER_CONTEXT_IMPL_H

#include "rendercontext/RenderContext.h"

namespace zorv {

class Allocator;

// The EGL render context: display connection, configuration, context and
// surface of one renderer's display, and every GL call of the back-end
// through one function table.
class RenderContextImpl : public RenderContext
{
public:
    // The surface the context draws into: the display's window, or (for test
    // support and tools only) an off-screen pbuffer of the display's size.
    enum SurfaceKind
    {
        // createSystemContext in the renderer chooses between the two: it takes the pbuffer only
        // when the window it was given is 0 and the display names none either.
        kWindowSurface = 0,
        kPbufferSurface = 1
    };

    // The platform's table (systemGlesApi); null with a trace when the
    // platform has no EGL library (the loading reports that once).
    static RenderContextImpl* create(Allocator& allocator, RenderContextDescription const& description,
                                     KlyRendererDisplay* display, gl::NativeWindow window);
    // A given table and surface kind.
    static RenderContextImpl* create(Allocator& allocator, RenderContextDescription const& description,
                                     KlyRendererDisplay* display, gl::NativeWindow window, GlesApi const& api,
                                     SurfaceKind surface);
    // Releases and frees a context made by create.
    static void destroy(Allocator& allocator, RenderContextImpl* context);

    // The table is kept by reference and not copied, so it has to outlive the context.
    RenderContextImpl(GlesApi const& api, SurfaceKind surface);
    ~RenderContextImpl() override;

    bool getCapabilities(RenderCapabilities& out) override;
    bool init(RenderContextDescription const& description, KlyRendererDisplay* display,
              gl::NativeWindow window) override;
    void release() override;
    bool swapBuffers() override;
    void updateDisplay(KlyRendererDisplay* display) override;
    bool makeCurrent() override;
    void releaseCurrent() override;
    void clear(uint32_t framebuffer, uint32_t mask, float const color[4], float depth, uint32_t stencil) override;
    uint32_t createFramebuffer(uint32_t colorTexture, uint32_t depthRenderbuffer,
                               uint32_t stencilRenderbuffer) override;
    void deleteFramebuffer(uint32_t framebuffer) override;
    uint32_t createDepthRenderbuffer(uint32_t width, uint32_t height, uint32_t format) override;
    void deleteDepthRenderbuffer(uint32_t renderbuffer) override;
    uint32_t createStencilRenderbuffer(uint32_t width, uint32_t height, uint32_t format) override;
    void deleteStencilRenderbuffer(uint32_t renderbuffer) override;
    // No size is passed for destination, so the caller must provide room for width times height
    // pixels; 640 by 480 means 307200 of them. EGL by default leaves the back buffer undefined
    // after a swap, so a frame is read before swapBuffers.
    void readPixels(uint32_t width, uint32_t height, void* destination) override;
    uint32_t createVertexShader(char const* source, char const* prefix, kly::container::String* log) override;
    uint32_t createFragmentShader(char const* source, char const* prefix, kly::container::String* log) override;
    uint32_t linkProgram(uint32_t vertexShader, uint32_t fragmentShader, kly::container::String* log) override;
    void deleteShader(uint32_t shader) override;
    void deleteProgram(uint32_t program) override;
    bool bindVertexAttribute(uint32_t program, VertexAttributeDescriptor const& request,
                             VertexAttributeBinding& binding) override;
    int32_t getActiveUniformCount(uint32_t program) override;
    void getActiveUniform(uint32_t program, uint32_t index, char* name, uint32_t nameSize, int32_t& size,
                          uint32_t& type) override;
    int32_t getUniformLocation(uint32_t program, char const* name) override;
    bool bindTextureUniforms(uint32_t program, SamplerRequest const* requests, TextureSamplerBinding* records,
                             uint32_t count) override;
    uint32_t createVertexBuffer(uint32_t size, void const* data, uint32_t usage) override;
    uint32_t updateVertexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage) override;
    void deleteVertexBuffer(uint32_t buffer) override;
    uint32_t createIndexBuffer(uint32_t size, void const* data) override;
    uint32_t updateIndexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage) override;
    void deleteIndexBuffer(uint32_t buffer) override;
    bool bindFramebuffer(uint32_t framebuffer) override;
    void useProgram(uint32_t program) override;
    void setRasterState(RasterizerState const& state) override;
    void setBlendState(BlendState const& state) override;
    void setDepthStencilState(DepthStencilState const& state) override;
    // The offset is a plain integer because GL, with a vertex buffer bound, takes the attribute
    // pointer as a byte offset into that buffer.
    void setVertexAttribute(uint32_t buffer, uint32_t index, uint32_t size, uint32_t type, uint32_t stride,
                            uint32_t offset) override;
    // The count is in matrices, not floats: 2 matrices read 32 floats from data.
    void setUniformMatrix4(int32_t location, uint32_t count, float const* data) override;
    // Here count is in vectors of four, so 3 reads 12 floats; the versions for 3, 2 and 1
    // components read 9, 6 and 3 for the same count.
    void setUniform4(int32_t location, uint32_t count, float const* data) override;
    void setUniform3(int32_t location, uint32_t count, float const* data) override;
    void setUniform2(int32_t location, uint32_t count, float const* data) override;
    void setUniform1(int32_t location, uint32_t count, float const* data) override;
    void bindTextureCube(uint32_t texture, TextureSamplerBinding const& binding, SamplerState const& sampler,
                         uint32_t apply) override;
    void bindTexture2D(uint32_t texture, TextureSamplerBinding const& binding, SamplerState const& sampler,
                       uint32_t apply) override;
    void setViewport(Rect32 const& viewport) override;
    void getViewport(Rect32& viewport) override;
    void setScissor(Rect32 const& scissor) override;
    void drawArrays(uint32_t mode, uint32_t first, uint32_t count) override;
    void drawElements(uint32_t indexBuffer, uint32_t indexType, uint32_t mode, uint32_t count,
                      uint32_t first) override;
    // data is an array of pointers that goes with levels, while createTextureSingleLevel takes the
    // pointer to its one image directly.
    uint32_t createTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t format, uint32_t type,
                           void const* const* data) override;
    uint32_t createTextureSingleLevel(uint32_t width, uint32_t height, uint32_t format, uint32_t type,
                                      void const* data) override;
    uint32_t createCubeTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t format, uint32_t type,
                               void const* const* data) override;
    bool updateTexture(uint32_t texture, uint32_t width, uint32_t height, uint32_t levels, uint32_t format,
                       uint32_t type, void const* const* data) override;
    void deleteTexture2D(uint32_t texture) override;
    void deleteTextureCube(uint32_t texture) override;
    void getWindowViewport(Rect32& viewport) override;
    void getDefaultFramebuffer(uint32_t& framebuffer) override;
    // The length comes first, so that the caller can size the buffer it then hands to
    // getProgramBinary.
    uint32_t getProgramBinaryLength(uint32_t program) override;
    void getProgramBinary(uint32_t program, void* buffer, uint32_t size) override;
    uint32_t loadProgramBinary(void const* block, uint32_t size) override;
    bool isProgramBinarySupported() override;
    void disableVertexAttribute(uint32_t index) override;

    // What init found.
    int32_t eglMajor() const { return m_major; }
    int32_t eglMinor() const { return m_minor; }
    uint32_t capabilityFlags() const { return m_capabilities; }
    int32_t swapInterval() const { return m_swapInterval; }
    gl::EGLConfig config() const { return m_config; }
    gl::EGLDisplay eglDisplay() const { return m_display; }
    uint8_t multisampling() const { return m_multisampling; }
    // Attribute of the chosen configuration, -1 when it cannot be read.
    int32_t configAttribute(int32_t attribute) const;

    // Users of each initialised EGL display across every render context.
    static uint32_t displayUsers(gl::EGLDisplay display);

private:
    // OpenGL ES 2.0 has program binaries only as an extension, so these two types describe
    // functions that are kept as separate pointers. The calling-convention macro is part of the
    // type: without it a call could pass its arguments wrongly on platforms where GL uses another
    // convention.
    typedef void(ZORV_GL_APIENTRY* BinaryGet)(uint32_t, int32_t, int32_t*, uint32_t*, void*);
    typedef void(ZORV_GL_APIENTRY* BinaryLoad)(uint32_t, uint32_t, void const*, int32_t);

    // EGL creates contexts and surfaces for a given configuration, so m_config has to be settled
    // here before createContext and initEGLSurface can use it.
    bool initEGLConfig(bool hardwareLayerWanted);
    bool createContext(bool hardwareLayerWanted);
    bool initEGLSurface(gl::NativeWindow window);
    void probeExtensions();
    uint32_t compileShader(uint32_t type, char const* source, char const* prefix, kly::container::String* log);
    // Takes an existing texture name along with the parameters of createTexture, so that one
    // upload path can serve new textures and updates.
    uint32_t specifyTexture2D(uint32_t texture, uint32_t width, uint32_t height, uint32_t levels, uint32_t format,
                              uint32_t type, void const* const* data);
    void drainErrors();
    void traceEglError(char const* prefix);

    GlesApi const& m_api;
    SurfaceKind m_surfaceKind;
    gl::EGLContext m_context;
    gl::EGLDisplay m_display;
    gl::EGLConfig m_config;
    int32_t m_major;
    int32_t m_minor;
    gl::EGLSurface m_surface;
    int32_t m_swapInterval;
    BinaryGet m_getProgramBinary;
    BinaryLoad m_programBinary;
    uint32_t m_capabilities;
    int32_t m_windowWidth;
    int32_t m_windowHeight;
    uint32_t m_colorMode;
    uint8_t m_hardwareLayerId;
    uint8_t m_multisampling;
    uint8_t m_depthBuffer;
    // EGL hands out the same display handle for the same native display, and terminating it ends
    // it for everyone. Users are therefore counted across contexts (displayUsers), and this flag
    // tells whether this context holds one of those counts.
    bool m_displayCounted;
    // GL state the texture bindings set on every draw, so that an unchanged
    // texture unit or sampler uniform is not set again: the active unit and,
    // for the current program, the unit of each sampler location.
    static constexpr unsigned kSamplerCache = 16;
    // Has to follow each change of GL's active unit: if it went stale, a switch that is needed
    // would be skipped and the texture would land on the wrong unit.
    uint32_t m_activeUnit;
    // Uniform values belong to a program, so the cached sampler units mean nothing once another
    // program is current.
    uint32_t m_currentProgram;
    // Entry i here goes with entry i of m_samplerUnits: location 5 in entry 2 and unit 3 in
    // m_samplerUnits[2] mean that the sampler at location 5 already reads unit 3.
    int32_t m_samplerLocations[kSamplerCache];
    uint32_t m_samplerUnits[kSamplerCache];
};

} // namespace zorv

#endif
