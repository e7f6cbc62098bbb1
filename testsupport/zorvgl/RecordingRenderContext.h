#ifndef ZORVGL_RECORDING_RENDER_CONTEXT_H
#define ZORVGL_RECORDING_RENDER_CONTEXT_H

#include <string>
#include <vector>

#include "rendercontext/RenderContext.h"

namespace zorvtest {

// A render context that logs every call as "name(arg, ...)" and answers
// with fresh names. Programs report the uniforms and attributes given here.
class RecordingRenderContext : public zorv::RenderContext
{
public:
    // The members have no initialisers, so give all four values in braces; a plain local Uniform
    // leaves type, size and location indeterminate.
    struct Uniform
    {
        std::string name;
        uint32_t type;
        int32_t size;
        // Stated per entry, unlike an attribute's location, which is its position in the list.
        // Uniforms can therefore be listed in any order and with gaps between locations.
        int32_t location;
    };

    std::vector<std::string> log;
    std::vector<Uniform> uniforms;
    // Attribute names a program has (location = index); GL type FLOAT_VECn.
    std::vector<std::pair<std::string, uint32_t>> attributes;
    bool failMakeCurrent = false;
    bool failCompile = false;
    bool failLink = false;
    bool failFramebuffer = false;
    uint32_t maxAttributes = 8;
    zorv::Rect32 window = {0, 0, 800, 480};
    // Starts at 1 because GL keeps 0 for "no object", and a shader or program name of 0 means
    // failure. A first name of 0 would look like a failed creation.
    uint32_t nextName = 1;

    // A bare name also matches longer names that start with it: "createTexture" covers
    // createTextureSingleLevel too. Include the parenthesis, as in "createTexture(", to select one
    // function.
    size_t count(std::string const& prefix) const;
    // Returns copies, so the result stays valid when the log grows or is cleared afterwards.
    std::vector<std::string> calls(std::string const& prefix) const;
    // The log without the calls that begin with any of the prefixes.
    std::vector<std::string> without(std::vector<std::string> const& prefixes) const;

    bool getCapabilities(zorv::RenderCapabilities& out) override;
    bool init(zorv::RenderContextDescription const&, KlyRendererDisplay*, zorv::gl::NativeWindow) override;
    void release() override;
    bool swapBuffers() override;
    void updateDisplay(KlyRendererDisplay*) override;
    bool makeCurrent() override;
    void releaseCurrent() override;
    // The compiler treats color as a plain pointer and ignores the 4, so a shorter array compiles
    // without complaint.
    void clear(uint32_t framebuffer, uint32_t mask, float const color[4], float depth, uint32_t stencil) override;
    uint32_t createFramebuffer(uint32_t c, uint32_t d, uint32_t s) override;
    void deleteFramebuffer(uint32_t f) override;
    uint32_t createDepthRenderbuffer(uint32_t w, uint32_t h, uint32_t f) override;
    void deleteDepthRenderbuffer(uint32_t r) override;
    uint32_t createStencilRenderbuffer(uint32_t w, uint32_t h, uint32_t f) override;
    void deleteStencilRenderbuffer(uint32_t r) override;
    void readPixels(uint32_t w, uint32_t h, void* d) override;
    // Inside the shader and link overrides the parameter log hides the member of the same name;
    // the call log has to be reached as this->log there.
    uint32_t createVertexShader(char const* s, char const* p, kly::container::String* log) override;
    uint32_t createFragmentShader(char const* s, char const* p, kly::container::String* log) override;
    uint32_t linkProgram(uint32_t v, uint32_t f, kly::container::String* log) override;
    void deleteShader(uint32_t s) override;
    void deleteProgram(uint32_t p) override;
    bool bindVertexAttribute(uint32_t program, zorv::VertexAttributeDescriptor const& request,
                             zorv::VertexAttributeBinding& binding) override;
    int32_t getActiveUniformCount(uint32_t program) override;
    // Gives name, size and type but no location. A caller that walks the indices below
    // getActiveUniformCount() has to pass each name on to getUniformLocation().
    void getActiveUniform(uint32_t program, uint32_t index, char* name, uint32_t nameSize, int32_t& size,
                          uint32_t& type) override;
    // Signed because GL answers -1 for a name without a location, while 0 is a valid location.
    int32_t getUniformLocation(uint32_t program, char const* name) override;
    // One count covers both arrays, so records needs room for as many entries as requests. The
    // records have the type that bindTexture2D and bindTextureCube later take as their binding.
    bool bindTextureUniforms(uint32_t program, zorv::SamplerRequest const* requests,
                             zorv::TextureSamplerBinding* records, uint32_t count) override;
    uint32_t createVertexBuffer(uint32_t size, void const* data, uint32_t usage) override;
    uint32_t updateVertexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage) override;
    void deleteVertexBuffer(uint32_t buffer) override;
    uint32_t createIndexBuffer(uint32_t size, void const* data) override;
    uint32_t updateIndexBuffer(uint32_t buffer, uint32_t size, void const* data, uint32_t usage) override;
    void deleteIndexBuffer(uint32_t buffer) override;
    bool bindFramebuffer(uint32_t f) override;
    void useProgram(uint32_t p) override;
    void setRasterState(zorv::RasterizerState const& s) override;
    void setBlendState(zorv::BlendState const& s) override;
    void setDepthStencilState(zorv::DepthStencilState const& s) override;
    void setVertexAttribute(uint32_t buffer, uint32_t index, uint32_t size, uint32_t type, uint32_t stride,
                            uint32_t offset) override;
    void setUniformMatrix4(int32_t location, uint32_t count, float const* data) override;
    void setUniform4(int32_t location, uint32_t count, float const* data) override;
    void setUniform3(int32_t location, uint32_t count, float const* data) override;
    void setUniform2(int32_t location, uint32_t count, float const* data) override;
    void setUniform1(int32_t location, uint32_t count, float const* data) override;
    void bindTextureCube(uint32_t texture, zorv::TextureSamplerBinding const& binding,
                         zorv::SamplerState const& sampler, uint32_t apply) override;
    void bindTexture2D(uint32_t texture, zorv::TextureSamplerBinding const& binding, zorv::SamplerState const& sampler,
                       uint32_t apply) override;
    void setViewport(zorv::Rect32 const& v) override;
    void getViewport(zorv::Rect32& v) override;
    void setScissor(zorv::Rect32 const& s) override;
    void drawArrays(uint32_t mode, uint32_t first, uint32_t count) override;
    // Here count comes before first, the reverse of drawArrays. Both are uint32_t, so swapped
    // arguments compile silently and show only in the logged values.
    void drawElements(uint32_t indexBuffer, uint32_t indexType, uint32_t mode, uint32_t count, uint32_t first) override;
    uint32_t createTexture(uint32_t w, uint32_t h, uint32_t levels, uint32_t format, uint32_t type,
                           void const* const* data) override;
    // Takes the data pointer itself, not an array of pointers as createTexture does. An array of
    // pointers would also convert to void const* without a compiler error.
    uint32_t createTextureSingleLevel(uint32_t w, uint32_t h, uint32_t format, uint32_t type, void const* data) override;
    uint32_t createCubeTexture(uint32_t w, uint32_t h, uint32_t levels, uint32_t format, uint32_t type,
                               void const* const* data) override;
    bool updateTexture(uint32_t texture, uint32_t w, uint32_t h, uint32_t levels, uint32_t format, uint32_t type,
                       void const* const* data) override;
    void deleteTexture2D(uint32_t t) override;
    void deleteTextureCube(uint32_t t) override;
    void getWindowViewport(zorv::Rect32& v) override;
    void getDefaultFramebuffer(uint32_t& f) override;
    uint32_t getProgramBinaryLength(uint32_t) override;
    void getProgramBinary(uint32_t, void*, uint32_t) override;
    uint32_t loadProgramBinary(void const*, uint32_t) override;
    bool isProgramBinarySupported() override;
    void disableVertexAttribute(uint32_t index) override;

private:
    // The parameter pack lets each override pass its own number and types of arguments, including
    // none. Arguments are taken by value, so an array arrives as a pointer and its length is lost.
    template <typename... A>
    void record(char const* name, A... args);
};

} // namespace zorvtest

#endif
