/*
 * Fakes a GL render context: instead of drawing, most calls are written to log as text in the
 * order they arrive, and calls(), count() and without() search that log. Functions that create an
 * object take its name from the one counter nextName, so textures, buffers, shaders and programs
 * do not share numbers. Fields such as failCompile and failLink make a step fail, while
 * attributes, uniforms and window supply the answers to queries. Several pure queries, among them
 * getViewport() and getUniformLocation(), leave no entry in the log.
 */
#include "RecordingRenderContext.h"

#include <sstream>
#include <string.h>

#include "container/KlyString.h"

using namespace zorv;

namespace zorvtest {

// Builds one entry from the name and any number of arguments: "linkProgram" with 3 and 4 becomes
// linkProgram(3, 4). Values print with the stream's defaults, so 1.0f appears as 1.
template <typename... A>
void RecordingRenderContext::record(char const* name, A... args)
{
    std::ostringstream s;
    s << name << "(";
    // The array below exists only to expand the argument pack. A braced list is evaluated left to
    // right, so the arguments keep their order, and its leading 0 keeps the array from being empty
    // when there are none. first suppresses the comma before the first argument.
    bool first = true;
    using expand = int[];
    (void)expand{0, ((s << (first ? "" : ", ") << args), first = false, 0)...};
    s << ")";
    log.push_back(s.str());
}

size_t RecordingRenderContext::count(std::string const& prefix) const
{
    return calls(prefix).size();
}

// Matches the start of an entry, so createTexture also finds createTextureSingleLevel; add the
// opening parenthesis to select one function. A prefix longer than the entry simply does not
// match, since compare() stops at the entry's end.
std::vector<std::string> RecordingRenderContext::calls(std::string const& prefix) const
{
    std::vector<std::string> out;
    for (auto const& e : log)
        if (e.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e);
    return out;
}

// Keeps the entries that start with none of the prefixes, in log order. With an empty list the
// whole log comes back.
std::vector<std::string> RecordingRenderContext::without(std::vector<std::string> const& prefixes) const
{
    std::vector<std::string> out;
    for (auto const& e : log)
    {
        bool skip = false;
        for (auto const& p : prefixes)
            skip = skip || e.compare(0, p.size(), p) == 0;
        if (!skip)
            out.push_back(e);
    }
    return out;
}

bool RecordingRenderContext::getCapabilities(RenderCapabilities& out)
{
    record("getCapabilities");
    out.flags = 1;
    // 65534, one more than the depth QuadScene gives its first quad.
    out.largestIndex = 0xFFFE;
    out.maxVertexAttributes = maxAttributes;
    return true;
}
bool RecordingRenderContext::init(RenderContextDescription const&, KlyRendererDisplay*, gl::NativeWindow)
{
    record("init");
    return true;
}
void RecordingRenderContext::release() { record("release"); }
bool RecordingRenderContext::swapBuffers() { record("swapBuffers"); return true; }
void RecordingRenderContext::updateDisplay(KlyRendererDisplay*) { record("updateDisplay"); }
// The entry is written before the flag decides the result, so failed attempts are counted as well.
// The create and link functions that have a fail flag work the same way.
bool RecordingRenderContext::makeCurrent()
{
    record("makeCurrent");
    return !failMakeCurrent;
}
void RecordingRenderContext::releaseCurrent() { record("releaseCurrent"); }
void RecordingRenderContext::clear(uint32_t framebuffer, uint32_t mask, float const color[4], float depth,
                                   uint32_t stencil)
{
    // The mask prints in decimal: the colour, depth and stencil bits together appear as 17664.
    record("clear", framebuffer, mask, color[0], color[1], color[2], color[3], depth, stencil);
}
uint32_t RecordingRenderContext::createFramebuffer(uint32_t c, uint32_t d, uint32_t s)
{
    record("createFramebuffer", c, d, s);
    // A failure returns 0 and uses up no name, so the next object gets the number this one would
    // have had.
    return failFramebuffer ? 0 : nextName++;
}
void RecordingRenderContext::deleteFramebuffer(uint32_t f) { record("deleteFramebuffer", f); }
// Format 0 means no renderbuffer is wanted: the call is logged, but it returns 0 and takes no
// name. The stencil version follows the same rule.
uint32_t RecordingRenderContext::createDepthRenderbuffer(uint32_t w, uint32_t h, uint32_t f)
{
    record("createDepthRenderbuffer", w, h, f);
    return f != 0 ? nextName++ : 0;
}
void RecordingRenderContext::deleteDepthRenderbuffer(uint32_t r) { record("deleteDepthRenderbuffer", r); }
uint32_t RecordingRenderContext::createStencilRenderbuffer(uint32_t w, uint32_t h, uint32_t f)
{
    record("createStencilRenderbuffer", w, h, f);
    return f != 0 ? nextName++ : 0;
}
void RecordingRenderContext::deleteStencilRenderbuffer(uint32_t r) { record("deleteStencilRenderbuffer", r); }
// The caller's memory is left untouched, so it holds no pixels afterwards.
void RecordingRenderContext::readPixels(uint32_t w, uint32_t h, void*) { record("readPixels", w, h); }
// Logs only the second string and ignores the first. A null prints as "-", because streaming a
// null character pointer is undefined.
uint32_t RecordingRenderContext::createVertexShader(char const*, char const* p, kly::container::String* log_)
{
    record("createVertexShader", p != nullptr ? p : "-");
    // One flag fails vertex and fragment shaders alike. The message is added only when the caller
    // passed a string for it.
    if (failCompile)
    {
        if (log_ != nullptr)
            log_->appendUTF8("vertex error");
        return 0;
    }
    return nextName++;
}
uint32_t RecordingRenderContext::createFragmentShader(char const*, char const* p, kly::container::String* log_)
{
    record("createFragmentShader", p != nullptr ? p : "-");
    if (failCompile)
    {
        if (log_ != nullptr)
            log_->appendUTF8("fragment error");
        return 0;
    }
    return nextName++;
}
// The shader names are logged but not compared with those handed out earlier.
uint32_t RecordingRenderContext::linkProgram(uint32_t v, uint32_t f, kly::container::String* log_)
{
    record("linkProgram", v, f);
    if (failLink)
    {
        if (log_ != nullptr)
            log_->appendUTF8("link error");
        return 0;
    }
    return nextName++;
}
void RecordingRenderContext::deleteShader(uint32_t s) { record("deleteShader", s); }
void RecordingRenderContext::deleteProgram(uint32_t p) { record("deleteProgram", p); }
// Finds the requested name in attributes, whichever program is given. The position in that list
// serves as the location: with a_position and a_uv listed, a_uv gets 1. Without a match binding is
// left as it was, so it may be read only after a true result.
bool RecordingRenderContext::bindVertexAttribute(uint32_t program, VertexAttributeDescriptor const& request,
                                                 VertexAttributeBinding& binding)
{
    record("bindVertexAttribute", program, request.name);
    for (size_t i = 0; i < attributes.size(); ++i)
    {
        if (attributes[i].first != request.name)
            continue;
        binding.offset = request.offset;
        // Each match is reported as float; only the number of components follows from the listed
        // type.
        binding.componentType = gl::FLOAT;
        binding.stream = request.stream;
        binding.location = static_cast<int32_t>(i);
        binding.components = attributeComponents(attributes[i].second);
        return true;
    }
    return false;
}
// The one uniforms list answers for every program, so the program name is not looked at here or in
// the two queries below.
int32_t RecordingRenderContext::getActiveUniformCount(uint32_t)
{
    return static_cast<int32_t>(uniforms.size());
}
void RecordingRenderContext::getActiveUniform(uint32_t, uint32_t index, char* name, uint32_t nameSize, int32_t& size,
                                              uint32_t& type)
{
    // at() throws std::out_of_range for an index past the list, so callers have to stay below
    // getActiveUniformCount().
    Uniform const& u = uniforms.at(index);
    // strncpy() writes no terminator when the name fills the buffer, hence the explicit one:
    // u_color with nameSize 4 comes out as u_c. nameSize has to be at least 1.
    strncpy(name, u.name.c_str(), nameSize);
    name[nameSize - 1] = 0;
    size = u.size;
    type = u.type;
}
int32_t RecordingRenderContext::getUniformLocation(uint32_t, char const* name)
{
    // The first uniform with the name wins; -1 is GL's own answer for an unknown name.
    for (auto const& u : uniforms)
        if (u.name == name)
            return u.location;
    return -1;
}
// Returns true even when some names are not found; a caller recognises those by location -1 in
// their records.
bool RecordingRenderContext::bindTextureUniforms(uint32_t program, SamplerRequest const* requests,
                                                 TextureSamplerBinding* records, uint32_t count)
{
    record("bindTextureUniforms", program, count);
    for (uint32_t i = 0; i < count; ++i)
    {
        // The record starts out as not found and is overwritten on a match. If uniforms has only
        // u_texture, a request for it at index 0 gets its location, while an unknown name at index
        // 1 keeps {0, -1, 1, 0}. A uniform of any type but SAMPLER_2D is taken for a cube map.
        records[i] = {0, -1, i, 0};
        for (auto const& u : uniforms)
            if (u.name == requests[i].name)
                records[i] = {u.type == gl::SAMPLER_2D ? static_cast<uint32_t>(gl::TEXTURE_2D)
                                                       : static_cast<uint32_t>(gl::TEXTURE_CUBE_MAP),
                              u.location, i, requests[i].word};
    }
    return true;
}
// The contents are neither stored nor logged, so only size and usage can be checked; index buffers
// and textures drop their data too.
uint32_t RecordingRenderContext::createVertexBuffer(uint32_t size, void const*, uint32_t usage)
{
    record("createVertexBuffer", size, usage);
    return nextName++;
}
// Returns the name it was given, as an update in place would; no new name is taken.
// updateIndexBuffer() does the same.
uint32_t RecordingRenderContext::updateVertexBuffer(uint32_t buffer, uint32_t size, void const*, uint32_t usage)
{
    record("updateVertexBuffer", buffer, size, usage);
    return buffer;
}
void RecordingRenderContext::deleteVertexBuffer(uint32_t buffer) { record("deleteVertexBuffer", buffer); }
uint32_t RecordingRenderContext::createIndexBuffer(uint32_t size, void const*)
{
    record("createIndexBuffer", size);
    return nextName++;
}
uint32_t RecordingRenderContext::updateIndexBuffer(uint32_t buffer, uint32_t size, void const*, uint32_t usage)
{
    record("updateIndexBuffer", buffer, size, usage);
    return buffer;
}
void RecordingRenderContext::deleteIndexBuffer(uint32_t buffer) { record("deleteIndexBuffer", buffer); }
bool RecordingRenderContext::bindFramebuffer(uint32_t f) { record("bindFramebuffer", f); return true; }
void RecordingRenderContext::useProgram(uint32_t p) { record("useProgram", p); }
void RecordingRenderContext::setRasterState(RasterizerState const& s)
{
    // Of the whole state only these two flags reach the log. The casts make them print as numbers,
    // since a stream writes an 8-bit integer as a character.
    record("setRasterState", static_cast<int>(s.cullEnable), static_cast<int>(s.scissorEnable));
}
void RecordingRenderContext::setBlendState(BlendState const& s) { record("setBlendState", static_cast<int>(s.enable)); }
void RecordingRenderContext::setDepthStencilState(DepthStencilState const& s)
{
    record("setDepthStencilState", static_cast<int>(s.depthEnable));
}
void RecordingRenderContext::setVertexAttribute(uint32_t buffer, uint32_t index, uint32_t size, uint32_t type,
                                                uint32_t stride, uint32_t offset)
{
    record("setVertexAttribute", buffer, index, size, type, stride, offset);
}
// The setUniform functions log location, count and only the first float. Two matrices that differ
// further on give the same entry, and d must not be null.
void RecordingRenderContext::setUniformMatrix4(int32_t l, uint32_t c, float const* d) { record("setUniformMatrix4", l, c, d[0]); }
void RecordingRenderContext::setUniform4(int32_t l, uint32_t c, float const* d) { record("setUniform4", l, c, d[0]); }
void RecordingRenderContext::setUniform3(int32_t l, uint32_t c, float const* d) { record("setUniform3", l, c, d[0]); }
void RecordingRenderContext::setUniform2(int32_t l, uint32_t c, float const* d) { record("setUniform2", l, c, d[0]); }
void RecordingRenderContext::setUniform1(int32_t l, uint32_t c, float const* d) { record("setUniform1", l, c, d[0]); }
// The sampler state is left out of the entry, so a change of filter or wrap mode alone does not
// show; the same holds for bindTexture2D().
void RecordingRenderContext::bindTextureCube(uint32_t t, TextureSamplerBinding const& b, SamplerState const&, uint32_t a)
{
    record("bindTextureCube", t, b.unit, a);
}
void RecordingRenderContext::bindTexture2D(uint32_t t, TextureSamplerBinding const& b, SamplerState const&, uint32_t a)
{
    record("bindTexture2D", t, b.unit, a);
}
void RecordingRenderContext::setViewport(Rect32 const& v) { record("setViewport", v.x, v.y, v.width, v.height); }
// Answers with window even after setViewport(), which is logged but not remembered.
void RecordingRenderContext::getViewport(Rect32& v) { v = window; }
void RecordingRenderContext::setScissor(Rect32 const& s) { record("setScissor", s.x, s.y, s.width, s.height); }
void RecordingRenderContext::drawArrays(uint32_t mode, uint32_t first, uint32_t count)
{
    record("drawArrays", mode, first, count);
}
// The entry follows the parameter order, with the type ahead of the mode, unlike drawArrays(),
// where the mode comes first.
void RecordingRenderContext::drawElements(uint32_t b, uint32_t type, uint32_t mode, uint32_t count, uint32_t first)
{
    record("drawElements", b, type, mode, count, first);
}
uint32_t RecordingRenderContext::createTexture(uint32_t w, uint32_t h, uint32_t levels, uint32_t format, uint32_t type,
                                               void const* const*)
{
    record("createTexture", w, h, levels, format, type);
    return nextName++;
}
uint32_t RecordingRenderContext::createTextureSingleLevel(uint32_t w, uint32_t h, uint32_t format, uint32_t type,
                                                          void const*)
{
    record("createTextureSingleLevel", w, h, format, type);
    return nextName++;
}
uint32_t RecordingRenderContext::createCubeTexture(uint32_t w, uint32_t h, uint32_t levels, uint32_t format,
                                                   uint32_t type, void const* const*)
{
    record("createCubeTexture", w, h, levels, format, type);
    return nextName++;
}
// Null data is the one way to make this fail, and the call is logged either way.
bool RecordingRenderContext::updateTexture(uint32_t t, uint32_t w, uint32_t h, uint32_t levels, uint32_t format,
                                           uint32_t type, void const* const* data)
{
    record("updateTexture", t, w, h, levels, format, type);
    return data != nullptr;
}
void RecordingRenderContext::deleteTexture2D(uint32_t t) { record("deleteTexture2D", t); }
void RecordingRenderContext::deleteTextureCube(uint32_t t) { record("deleteTextureCube", t); }
void RecordingRenderContext::getWindowViewport(Rect32& v) { v = window; }
// Reports 0, the name GL gives the window's own framebuffer.
void RecordingRenderContext::getDefaultFramebuffer(uint32_t& f) { f = 0; }
// The four program binary functions consistently report no support: length 0, nothing written, no
// program loaded. That leaves callers with building programs from source.
uint32_t RecordingRenderContext::getProgramBinaryLength(uint32_t) { return 0; }
void RecordingRenderContext::getProgramBinary(uint32_t, void*, uint32_t) {}
uint32_t RecordingRenderContext::loadProgramBinary(void const*, uint32_t) { return 0; }
bool RecordingRenderContext::isProgramBinarySupported() { return false; }
void RecordingRenderContext::disableVertexAttribute(uint32_t index) { record("disableVertexAttribute", index); }

} // namespace zorvtest
