/*
 * Plays an EGL and OpenGL ES driver that needs no graphics hardware. The functions in the table
 * from api() log calls as text in the fake that the current Scope installed, hand out made-up
 * handles and names, and answer queries from that fake's fields, where failures are switched on
 * too. Nothing is drawn or compiled; just a little state, such as the scissor switch, is kept. A
 * Scope has to be alive while the table is in use, because the entries reach their fake through
 * g_fake. One process-wide mutex serializes the entries, Scope changes and calls().
 */
#include "FakeGles.h"

#include <sstream>
#include <string.h>

using namespace zorv::gl;

namespace zorvtest {

namespace {

// The installed fake, null outside a Scope. Entries read it with the mutex held.
FakeGles* g_fake = nullptr;

// Builds a log line such as glScissor(0, 0, 8, 4), with a comma and a space before each argument
// but the first.
template <typename... A>
std::string text(char const* name, A... args)
{
    std::ostringstream s;
    s << name << "(";
    // A braced initializer is evaluated left to right, so the arguments keep their order and first
    // turns false after the first of them. The leading 0 keeps the array from being empty when
    // there are no arguments; the result is then the name with empty parentheses.
    bool first = true;
    using expand = int[];
    (void)expand{0, ((s << (first ? "" : ", ") << args), first = false, 0)...};
    s << ")";
    return s.str();
}

// Expects the caller to hold the mutex: std::mutex is not recursive, so locking again here would
// deadlock. With no fake installed nothing is logged.
template <typename... A>
void record(char const* name, A... args)
{
    if (g_fake != nullptr)
        g_fake->log.push_back(text(name, args...));
}

// Declared at the top of an entry, it keeps the log, the flags and the name counter under one lock
// until the entry returns, also when an exception leaves it.
struct Lock
{
    std::lock_guard<std::mutex> guard;
    Lock() : guard(FakeGles::mutex()) {}
};

// Needs a live Scope, unlike record, which copes without a fake. The caller holds the mutex.
FakeGles& f()
{
    return *g_fake;
}

// Its address is the display handle. The handle has to be non-null to count as success; the number
// behind it is not read here.
int const kDisplay = 0x10;

EGLDisplay ZORV_GL_APIENTRY getDisplay(NativeDisplay d)
{
    Lock l;
    record("eglGetDisplay", d);
    if (f().failGetDisplay)
        return nullptr;
    return const_cast<int*>(&kDisplay);
}
// Reports version 1.4. Either output may be null, and a scripted failure writes neither.
EGLBoolean ZORV_GL_APIENTRY initialize(EGLDisplay d, EGLint* major, EGLint* minor)
{
    Lock l;
    record("eglInitialize");
    if (f().failInitialize)
        return 0;
    if (major)
        *major = 1;
    if (minor)
        *minor = 4;
    return 1;
}
EGLBoolean ZORV_GL_APIENTRY terminate(EGLDisplay)
{
    Lock l;
    record("eglTerminate");
    ++f().terminateCount;
    return 1;
}
EGLBoolean ZORV_GL_APIENTRY bindApi(EGLenum api)
{
    Lock l;
    record("eglBindAPI", api);
    return f().failBindApi ? 0 : 1;
}
// Config i becomes 0x100 + i, so index 0 still gives a non-null handle. Index 2 becomes 0x102,
// which indexOf turns back into 2.
EGLConfig handle(size_t i)
{
    return reinterpret_cast<EGLConfig>(static_cast<uintptr_t>(0x100 + i));
}
// A null handle gives -256, which configAttrib turns down in its range check.
int indexOf(EGLConfig c)
{
    return static_cast<int>(reinterpret_cast<uintptr_t>(c)) - 0x100;
}
// Filters the fake's configs by the requested attributes and returns matches in the order they are
// listed, without the sorting that EGL prescribes. A test thus decides by the order of configs
// which match comes first.
EGLBoolean ZORV_GL_APIENTRY chooseConfig(EGLDisplay, EGLint const* attributes, EGLConfig* configs, EGLint size, EGLint* count)
{
    Lock l;
    std::vector<int> list;
    // Attributes come as key and value pairs closed by NONE; a null list counts as empty. The copy
    // is stored before the failure check, so a failing choice leaves its request in
    // chooseAttributes too.
    for (EGLint const* a = attributes; a != nullptr && *a != NONE; a += 2)
    {
        list.push_back(a[0]);
        list.push_back(a[1]);
    }
    list.push_back(NONE);
    f().chooseAttributes.push_back(list);
    record("eglChooseConfig");
    *count = 0;
    if (f().failChooseConfig)
        return 0;
    // Stops once size handles are written: with size 1 and three matches, the first match is
    // returned and count is 1. With size 0 configs is not touched.
    for (size_t i = 0; i < f().configs.size() && *count < size; ++i)
    {
        FakeGles::Config const& c = f().configs[i];
        bool ok = true;
        // The closing NONE gives the list an odd length, and the k + 1 test keeps it from being
        // read as a key: for RED_SIZE, 8, NONE the length is 3 and k takes just the value 0.
        for (size_t k = 0; k + 1 < list.size(); k += 2)
        {
            int v = list[k + 1];
            switch (list[k])
            {
            // Sizes are minimums: a request for 8 red bits accepts configs with 8 or 10 and
            // refuses one with 5. The level below must match exactly.
            case RED_SIZE: ok = ok && c.red >= v; break;
            case GREEN_SIZE: ok = ok && c.green >= v; break;
            case BLUE_SIZE: ok = ok && c.blue >= v; break;
            case ALPHA_SIZE: ok = ok && c.alpha >= v; break;
            case DEPTH_SIZE: ok = ok && c.depth >= v; break;
            case SAMPLE_BUFFERS: ok = ok && c.sampleBuffers >= v; break;
            case SAMPLES: ok = ok && c.samples >= v; break;
            case LEVEL: ok = ok && c.level == v; break;
            // Other attributes do not filter, so asking for them never rules a config out.
            default: break;
            }
        }
        if (ok)
            configs[(*count)++] = handle(i);
    }
    return 1;
}
// Unlike the choice, this query is not logged. A handle outside configs fails and leaves value
// alone; an attribute missing from the switch succeeds with 0.
EGLBoolean ZORV_GL_APIENTRY configAttrib(EGLDisplay, EGLConfig config, EGLint attribute, EGLint* value)
{
    Lock l;
    int i = indexOf(config);
    if (f().failConfigAttrib || i < 0 || static_cast<size_t>(i) >= f().configs.size())
        return 0;
    FakeGles::Config const& c = f().configs[i];
    switch (attribute)
    {
    case RED_SIZE: *value = c.red; break;
    case GREEN_SIZE: *value = c.green; break;
    case BLUE_SIZE: *value = c.blue; break;
    case ALPHA_SIZE: *value = c.alpha; break;
    case DEPTH_SIZE: *value = c.depth; break;
    case SAMPLES: *value = c.samples; break;
    default: *value = 0; break;
    }
    return 1;
}
EGLContext ZORV_GL_APIENTRY createContext(EGLDisplay, EGLConfig config, EGLContext, EGLint const*)
{
    Lock l;
    record("eglCreateContext", indexOf(config));
    if (f().failCreateContext)
        return nullptr;
    // The index goes straight into configs, so the config must be a handle that chooseConfig
    // returned.
    FakeGles::Config const& c = f().configs[indexOf(config)];
    // A driver that cannot multisample refuses such contexts.
    if (c.samples > 0 && c.sampleBuffers == 0)
        return nullptr;
    // Contexts, surfaces and GL objects share nextName, so creating one shifts the names that
    // follow: with nextName at 5 the context is 0x205 and the next generated buffer is 6.
    return reinterpret_cast<EGLContext>(static_cast<uintptr_t>(0x200 + f().nextName++));
}
EGLBoolean ZORV_GL_APIENTRY destroyContext(EGLDisplay, EGLContext)
{
    Lock l;
    record("eglDestroyContext");
    return f().failDestroyContext ? 0 : 1;
}
EGLSurface ZORV_GL_APIENTRY windowSurface(EGLDisplay, EGLConfig, NativeWindow window, EGLint const*)
{
    Lock l;
    record("eglCreateWindowSurface", window);
    if (f().failWindowSurface)
        return nullptr;
    return reinterpret_cast<EGLSurface>(static_cast<uintptr_t>(0x300 + f().nextName++));
}
// Logs the values of the first two attribute pairs without looking at their keys, so the list must
// hold at least two pairs. With 16 and 8 as those values the line reads
// eglCreatePbufferSurface(16, 8).
EGLSurface ZORV_GL_APIENTRY pbufferSurface(EGLDisplay, EGLConfig, EGLint const* attributes)
{
    Lock l;
    record("eglCreatePbufferSurface", attributes[1], attributes[3]);
    return reinterpret_cast<EGLSurface>(static_cast<uintptr_t>(0x300 + f().nextName++));
}
EGLBoolean ZORV_GL_APIENTRY destroySurface(EGLDisplay, EGLSurface)
{
    Lock l;
    record("eglDestroySurface");
    return 1;
}
EGLBoolean ZORV_GL_APIENTRY makeCurrent(EGLDisplay, EGLSurface draw, EGLSurface, EGLContext context)
{
    Lock l;
    // Logs whether a surface and a context were given, not their handles, so unbinding reads
    // eglMakeCurrent(none, none).
    record("eglMakeCurrent", draw != nullptr ? "surface" : "none", context != nullptr ? "context" : "none");
    // The scripted failure hits the binding of a context; unbinding with a null context still
    // succeeds.
    if (context != nullptr && f().failMakeCurrent)
        return 0;
    return 1;
}
EGLBoolean ZORV_GL_APIENTRY swapBuffers(EGLDisplay, EGLSurface)
{
    Lock l;
    record("eglSwapBuffers");
    return 1;
}
EGLBoolean ZORV_GL_APIENTRY swapInterval(EGLDisplay, EGLint interval)
{
    Lock l;
    record("eglSwapInterval", interval);
    return 1;
}
// The EGL error is a plain field: reading it neither clears nor logs it, whereas glError takes GL
// errors off a queue.
EGLint ZORV_GL_APIENTRY getError()
{
    Lock l;
    return f().eglError;
}
// Shared result of every procAddress lookup. Its address is non-null, so a lookup succeeds
// whatever the name.
void fakeBinaryEntry()
{
}
ProcAddress ZORV_GL_APIENTRY procAddress(char const* name)
{
    Lock l;
    record("eglGetProcAddress", name);
    return &fakeBinaryEntry;
}

// GL
#define LOG0(fn, name)                                                                                                  \
    void ZORV_GL_APIENTRY fn()                                                                                          \
    {                                                                                                                   \
        Lock l;                                                                                                         \
        record(name);                                                                                                   \
    }
// Logs the unit's index, not the enum: TEXTURE0 + 3 becomes glActiveTexture(3).
void ZORV_GL_APIENTRY activeTexture(GLenum u) { Lock l; record("glActiveTexture", u - TEXTURE0); }
void ZORV_GL_APIENTRY attachShader(GLuint p, GLuint s) { Lock l; record("glAttachShader", p, s); }
void ZORV_GL_APIENTRY bindBuffer(GLenum t, GLuint b) { Lock l; record("glBindBuffer", t, b); }
// The target is left out of the log here and for renderbuffers, while buffer and texture bindings
// show theirs.
void ZORV_GL_APIENTRY bindFramebuffer(GLenum, GLuint b) { Lock l; record("glBindFramebuffer", b); }
void ZORV_GL_APIENTRY bindRenderbuffer(GLenum, GLuint b) { Lock l; record("glBindRenderbuffer", b); }
void ZORV_GL_APIENTRY bindTexture(GLenum t, GLuint b) { Lock l; record("glBindTexture", t, b); }
// Floats use the stream's default format, so 1.0f is logged as 1 and 0.5f as 0.5.
void ZORV_GL_APIENTRY blendColor(GLfloat r, GLfloat g, GLfloat b, GLfloat a) { Lock l; record("glBlendColor", r, g, b, a); }
void ZORV_GL_APIENTRY blendEquationSeparate(GLenum a, GLenum b) { Lock l; record("glBlendEquationSeparate", a, b); }
void ZORV_GL_APIENTRY blendFuncSeparate(GLenum a, GLenum b, GLenum c, GLenum d) { Lock l; record("glBlendFuncSeparate", a, b, c, d); }
void ZORV_GL_APIENTRY bufferData(GLenum t, GLsizeiptr s, void const*, GLenum u) { Lock l; record("glBufferData", t, s, u); }
// Every framebuffer counts as complete, whatever was attached to it.
GLenum ZORV_GL_APIENTRY checkFramebufferStatus(GLenum) { Lock l; record("glCheckFramebufferStatus"); return FRAMEBUFFER_COMPLETE; }
void ZORV_GL_APIENTRY clear(GLbitfield m) { Lock l; record("glClear", m); }
void ZORV_GL_APIENTRY clearColor(GLfloat r, GLfloat g, GLfloat b, GLfloat a) { Lock l; record("glClearColor", r, g, b, a); }
void ZORV_GL_APIENTRY clearDepthf(GLfloat d) { Lock l; record("glClearDepthf", d); }
void ZORV_GL_APIENTRY clearStencil(GLint s) { Lock l; record("glClearStencil", s); }
// Compiling is just logged. Success or failure is decided when getShaderiv is asked.
void ZORV_GL_APIENTRY compileShader(GLuint s) { Lock l; record("glCompileShader", s); }
GLuint ZORV_GL_APIENTRY createProgram()
{
    Lock l;
    GLuint n = f().nextName++;
    // The program takes its attributes and uniforms from nextProgram at this moment, so
    // nextProgram has to be filled in before the code under test creates the program.
    f().programs[n] = f().nextProgram;
    record("glCreateProgram");
    return n;
}
// The log shows the type but not the new name; the glGen entries do log theirs.
GLuint ZORV_GL_APIENTRY createShader(GLenum t) { Lock l; record("glCreateShader", t); return f().nextName++; }
void ZORV_GL_APIENTRY cullFace(GLenum m) { Lock l; record("glCullFace", m); }
// Reads one name whatever the count is, so callers delete objects one at a time. nextName does not
// step back, so a deleted name is not given out again.
void ZORV_GL_APIENTRY deleteBuffers(GLsizei, GLuint const* b) { Lock l; record("glDeleteBuffers", *b); }
void ZORV_GL_APIENTRY deleteFramebuffers(GLsizei, GLuint const* b) { Lock l; record("glDeleteFramebuffers", *b); }
void ZORV_GL_APIENTRY deleteProgram(GLuint p) { Lock l; record("glDeleteProgram", p); }
void ZORV_GL_APIENTRY deleteRenderbuffers(GLsizei, GLuint const* b) { Lock l; record("glDeleteRenderbuffers", *b); }
void ZORV_GL_APIENTRY deleteShader(GLuint s) { Lock l; record("glDeleteShader", s); }
void ZORV_GL_APIENTRY deleteTextures(GLsizei, GLuint const* t) { Lock l; record("glDeleteTextures", *t); }
void ZORV_GL_APIENTRY depthFunc(GLenum d) { Lock l; record("glDepthFunc", d); }
// The scissor test is the one capability whose state is kept, since isEnabled answers from it.
// Others are logged and read back as disabled.
void ZORV_GL_APIENTRY disable(GLenum c) { Lock l; if (c == SCISSOR_TEST) f().scissorEnabled = false; record("glDisable", c); }
void ZORV_GL_APIENTRY disableVertexAttribArray(GLuint i) { Lock l; record("glDisableVertexAttribArray", i); }
void ZORV_GL_APIENTRY drawArrays(GLenum m, GLint first, GLsizei count) { Lock l; record("glDrawArrays", m, first, count); }
void ZORV_GL_APIENTRY drawElements(GLenum m, GLsizei count, GLenum type, void const* offset)
{
    Lock l;
    // With an index buffer bound, the pointer is a byte offset. As an integer it is logged in
    // decimal, so an offset of 12 reads 12.
    record("glDrawElements", m, count, type, reinterpret_cast<uintptr_t>(offset));
}
void ZORV_GL_APIENTRY enable(GLenum c) { Lock l; if (c == SCISSOR_TEST) f().scissorEnabled = true; record("glEnable", c); }
void ZORV_GL_APIENTRY enableVertexAttribArray(GLuint i) { Lock l; record("glEnableVertexAttribArray", i); }
LOG0(finish, "glFinish")
void ZORV_GL_APIENTRY framebufferRenderbuffer(GLenum, GLenum a, GLenum, GLuint r) { Lock l; record("glFramebufferRenderbuffer", a, r); }
void ZORV_GL_APIENTRY framebufferTexture2D(GLenum, GLenum a, GLenum, GLuint t, GLint) { Lock l; record("glFramebufferTexture2D", a, t); }
void ZORV_GL_APIENTRY frontFace(GLenum m) { Lock l; record("glFrontFace", m); }
// Writes a single name and ignores the count, so callers have to ask for one object at a time. The
// name is stored first because the log line reads it back.
void ZORV_GL_APIENTRY genBuffers(GLsizei, GLuint* b) { Lock l; *b = f().nextName++; record("glGenBuffers", *b); }
void ZORV_GL_APIENTRY generateMipmap(GLenum t) { Lock l; record("glGenerateMipmap", t); }
void ZORV_GL_APIENTRY genFramebuffers(GLsizei, GLuint* b) { Lock l; *b = f().nextName++; record("glGenFramebuffers", *b); }
void ZORV_GL_APIENTRY genRenderbuffers(GLsizei, GLuint* b) { Lock l; *b = f().nextName++; record("glGenRenderbuffers", *b); }
void ZORV_GL_APIENTRY genTextures(GLsizei, GLuint* b) { Lock l; *b = f().nextName++; record("glGenTextures", *b); }
// Copies a string the way GL's query functions do: cut to fit, ended by a zero, with a length that
// leaves out the zero. A bufSize of 0 or less writes nothing, not even the length; length may be
// null.
void copyName(std::string const& name, GLsizei bufSize, GLsizei* length, GLchar* out)
{
    if (bufSize <= 0)
        return;
    // One byte is reserved for the zero: with bufSize 4, color becomes col and the length is 3.
    size_t n = std::min(name.size(), static_cast<size_t>(bufSize - 1));
    memcpy(out, name.data(), n);
    out[n] = 0;
    if (length)
        *length = static_cast<GLsizei>(n);
}
void ZORV_GL_APIENTRY getActiveAttrib(GLuint p, GLuint i, GLsizei bufSize, GLsizei* length, GLint* size, GLenum* type, GLchar* name)
{
    Lock l;
    // An index past the list throws std::out_of_range, so a caller that runs over the
    // ACTIVE_ATTRIBUTES count is caught at once.
    auto const& v = f().programs[p].attributes.at(i);
    copyName(v.name, bufSize, length, name);
    *size = v.size;
    *type = v.type;
}
void ZORV_GL_APIENTRY getActiveUniform(GLuint p, GLuint i, GLsizei bufSize, GLsizei* length, GLint* size, GLenum* type, GLchar* name)
{
    Lock l;
    auto const& v = f().programs[p].uniforms.at(i);
    copyName(v.name, bufSize, length, name);
    *size = v.size;
    *type = v.type;
}
// With lights[0] in the list, both lights and lights[0] find the location, while lights[1] gives
// -1.
GLint locationIn(std::vector<FakeGles::Variable> const& list, GLchar const* name)
{
    // GL's rule: the exact name, or an array's name without its index.
    for (auto const& v : list)
        if (v.name == name || v.name == std::string(name) + "[0]")
            return v.location;
    return -1;
}
GLint ZORV_GL_APIENTRY getAttribLocation(GLuint p, GLchar const* name)
{
    Lock l;
    record("glGetAttribLocation", name);
    return locationIn(f().programs[p].attributes, name);
}
// Takes the oldest queued error and returns 0 once the queue is empty, so a loop that drains
// errors comes to an end. The query is not logged.
GLenum ZORV_GL_APIENTRY glError()
{
    Lock l;
    if (f().glErrors.empty())
        return 0;
    GLenum e = f().glErrors.front();
    f().glErrors.erase(f().glErrors.begin());
    return e;
}
// Other names leave data as it was. The viewport fills four integers, so data needs room for them.
void ZORV_GL_APIENTRY getIntegerv(GLenum name, GLint* data)
{
    Lock l;
    if (name == MAX_VERTEX_ATTRIBS)
        *data = f().maxVertexAttributes;
    else if (name == VIEWPORT)
        data[0] = data[1] = data[2] = data[3] = 0;
}
void ZORV_GL_APIENTRY getProgramInfoLog(GLuint, GLsizei bufSize, GLsizei* length, GLchar* log) { Lock l; copyName("link failed", bufSize, length, log); }
void ZORV_GL_APIENTRY getProgramiv(GLuint p, GLenum name, GLint* value)
{
    Lock l;
    switch (name)
    {
    // The flag is read at the query, not at glLinkProgram, so it must still be set when the status
    // is asked for. It applies to every program alike.
    case LINK_STATUS: *value = f().failLink ? 0 : 1; break;
    case INFO_LOG_LENGTH: *value = 11; break;
    // These counts bound the indexes that getActiveAttrib and getActiveUniform accept.
    case ACTIVE_ATTRIBUTES: *value = static_cast<GLint>(f().programs[p].attributes.size()); break;
    case ACTIVE_UNIFORMS: *value = static_cast<GLint>(f().programs[p].uniforms.size()); break;
    default: *value = 0; break;
    }
}
void ZORV_GL_APIENTRY getShaderInfoLog(GLuint, GLsizei bufSize, GLsizei* length, GLchar* log) { Lock l; copyName("syntax error", bufSize, length, log); }
void ZORV_GL_APIENTRY getShaderiv(GLuint, GLenum name, GLint* value)
{
    // As with linking, the compile flag is read at the time of the query and holds for every
    // shader.
    Lock l;
    *value = name == COMPILE_STATUS ? (f().failCompile ? 0 : 1) : (name == INFO_LOG_LENGTH ? 12 : 0);
}
GLubyte const* ZORV_GL_APIENTRY getString(GLenum)
{
    Lock l;
    // The name asked for is ignored: each query gets the extensions text. The pointer refers to
    // the fake's own string, so it is valid until that string changes or the fake goes away.
    return reinterpret_cast<GLubyte const*>(f().extensions.c_str());
}
GLint ZORV_GL_APIENTRY getUniformLocation(GLuint p, GLchar const* name)
{
    Lock l;
    record("glGetUniformLocation", name);
    return locationIn(f().programs[p].uniforms, name);
}
GLboolean ZORV_GL_APIENTRY isEnabled(GLenum c) { Lock l; return c == SCISSOR_TEST && f().scissorEnabled ? 1 : 0; }
void ZORV_GL_APIENTRY linkProgram(GLuint p) { Lock l; record("glLinkProgram", p); }
void ZORV_GL_APIENTRY pixelStorei(GLenum n, GLint v) { Lock l; record("glPixelStorei", n, v); }
void ZORV_GL_APIENTRY polygonOffset(GLfloat a, GLfloat b) { Lock l; record("glPolygonOffset", a, b); }
// The destination buffer is not written, so its content after the call is whatever the caller put
// there.
void ZORV_GL_APIENTRY readPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum, GLenum, void*) { Lock l; record("glReadPixels", x, y, w, h); }
void ZORV_GL_APIENTRY renderbufferStorage(GLenum, GLenum fmt, GLsizei w, GLsizei h) { Lock l; record("glRenderbufferStorage", fmt, w, h); }
void ZORV_GL_APIENTRY scissor(GLint x, GLint y, GLsizei w, GLsizei h) { Lock l; record("glScissor", x, y, w, h); }
// Logs the number of source strings, not their text.
void ZORV_GL_APIENTRY shaderSource(GLuint s, GLsizei count, GLchar const* const*, GLint const*) { Lock l; record("glShaderSource", s, count); }
void ZORV_GL_APIENTRY stencilFuncSeparate(GLenum face, GLenum fn, GLint ref, GLuint mask) { Lock l; record("glStencilFuncSeparate", face, fn, ref, mask); }
void ZORV_GL_APIENTRY stencilOpSeparate(GLenum face, GLenum a, GLenum b, GLenum c) { Lock l; record("glStencilOpSeparate", face, a, b, c); }
void ZORV_GL_APIENTRY texImage2D(GLenum target, GLint level, GLint, GLsizei w, GLsizei h, GLint, GLenum format, GLenum type, void const*)
{
    Lock l;
    record("glTexImage2D", target, level, w, h, format, type);
    // A threshold of 0 turns this off. With 2048, a width of 1024 passes, while 2048 queues an
    // error that the next glError calls will reach. The call is logged in both cases.
    if (f().outOfMemoryFromWidth > 0 && w >= f().outOfMemoryFromWidth)
        f().glErrors.push_back(OUT_OF_MEMORY);
}
void ZORV_GL_APIENTRY texParameteri(GLenum, GLenum n, GLint v) { Lock l; record("glTexParameteri", n, v); }
// Of the values just the first float is logged, here and in the other vector and matrix uniforms,
// so v must point to at least one.
void ZORV_GL_APIENTRY uniform1fv(GLint loc, GLsizei c, GLfloat const* v) { Lock l; record("glUniform1fv", loc, c, v[0]); }
void ZORV_GL_APIENTRY uniform2fv(GLint loc, GLsizei c, GLfloat const* v) { Lock l; record("glUniform2fv", loc, c, v[0]); }
void ZORV_GL_APIENTRY uniform3fv(GLint loc, GLsizei c, GLfloat const* v) { Lock l; record("glUniform3fv", loc, c, v[0]); }
void ZORV_GL_APIENTRY uniform4fv(GLint loc, GLsizei c, GLfloat const* v) { Lock l; record("glUniform4fv", loc, c, v[0]); }
void ZORV_GL_APIENTRY uniform1i(GLint loc, GLint v) { Lock l; record("glUniform1i", loc, v); }
void ZORV_GL_APIENTRY uniformMatrix4fv(GLint loc, GLsizei c, GLboolean, GLfloat const* v) { Lock l; record("glUniformMatrix4fv", loc, c, v[0]); }
void ZORV_GL_APIENTRY useProgram(GLuint p) { Lock l; record("glUseProgram", p); }
void ZORV_GL_APIENTRY vertexAttribPointer(GLuint i, GLint s, GLenum t, GLboolean n, GLsizei stride, void const* o)
{
    Lock l;
    // GLboolean is a character type, which the stream would print as a raw character; as an int it
    // reads 0 or 1. The offset is logged as a decimal number.
    record("glVertexAttribPointer", i, s, t, static_cast<int>(n), stride,
           reinterpret_cast<uintptr_t>(o));
}
void ZORV_GL_APIENTRY viewport(GLint x, GLint y, GLsizei w, GLsizei h) { Lock l; record("glViewport", x, y, w, h); }

// Connects the table's entries to the functions above. A new entry in GlesApi needs its function
// and its assignment here before code can call it through the fake.
zorv::GlesApi makeApi()
{
    zorv::GlesApi a;
    a.eglGetDisplay = &getDisplay;
    a.eglInitialize = &initialize;
    a.eglTerminate = &terminate;
    a.eglBindAPI = &bindApi;
    a.eglChooseConfig = &chooseConfig;
    a.eglGetConfigAttrib = &configAttrib;
    a.eglCreateContext = &createContext;
    a.eglDestroyContext = &destroyContext;
    a.eglCreateWindowSurface = &windowSurface;
    a.eglCreatePbufferSurface = &pbufferSurface;
    a.eglDestroySurface = &destroySurface;
    a.eglMakeCurrent = &makeCurrent;
    a.eglSwapBuffers = &swapBuffers;
    a.eglSwapInterval = &swapInterval;
    a.eglGetError = &getError;
    a.eglGetProcAddress = &procAddress;
    a.glActiveTexture = &activeTexture;
    a.glAttachShader = &attachShader;
    a.glBindBuffer = &bindBuffer;
    a.glBindFramebuffer = &bindFramebuffer;
    a.glBindRenderbuffer = &bindRenderbuffer;
    a.glBindTexture = &bindTexture;
    a.glBlendColor = &blendColor;
    a.glBlendEquationSeparate = &blendEquationSeparate;
    a.glBlendFuncSeparate = &blendFuncSeparate;
    a.glBufferData = &bufferData;
    a.glCheckFramebufferStatus = &checkFramebufferStatus;
    a.glClear = &clear;
    a.glClearColor = &clearColor;
    a.glClearDepthf = &clearDepthf;
    a.glClearStencil = &clearStencil;
    a.glCompileShader = &compileShader;
    a.glCreateProgram = &createProgram;
    a.glCreateShader = &createShader;
    a.glCullFace = &cullFace;
    a.glDeleteBuffers = &deleteBuffers;
    a.glDeleteFramebuffers = &deleteFramebuffers;
    a.glDeleteProgram = &deleteProgram;
    a.glDeleteRenderbuffers = &deleteRenderbuffers;
    a.glDeleteShader = &deleteShader;
    a.glDeleteTextures = &deleteTextures;
    a.glDepthFunc = &depthFunc;
    a.glDisable = &disable;
    a.glDisableVertexAttribArray = &disableVertexAttribArray;
    a.glDrawArrays = &drawArrays;
    a.glDrawElements = &drawElements;
    a.glEnable = &enable;
    a.glEnableVertexAttribArray = &enableVertexAttribArray;
    a.glFinish = &finish;
    a.glFramebufferRenderbuffer = &framebufferRenderbuffer;
    a.glFramebufferTexture2D = &framebufferTexture2D;
    a.glFrontFace = &frontFace;
    a.glGenBuffers = &genBuffers;
    a.glGenerateMipmap = &generateMipmap;
    a.glGenFramebuffers = &genFramebuffers;
    a.glGenRenderbuffers = &genRenderbuffers;
    a.glGenTextures = &genTextures;
    a.glGetActiveAttrib = &getActiveAttrib;
    a.glGetActiveUniform = &getActiveUniform;
    a.glGetAttribLocation = &getAttribLocation;
    // Two error queries exist: this one empties the glErrors queue, while eglGetError above reads
    // the eglError field.
    a.glGetError = &glError;
    a.glGetIntegerv = &getIntegerv;
    a.glGetProgramInfoLog = &getProgramInfoLog;
    a.glGetProgramiv = &getProgramiv;
    a.glGetShaderInfoLog = &getShaderInfoLog;
    a.glGetShaderiv = &getShaderiv;
    a.glGetString = &getString;
    a.glGetUniformLocation = &getUniformLocation;
    a.glIsEnabled = &isEnabled;
    a.glLinkProgram = &linkProgram;
    a.glPixelStorei = &pixelStorei;
    a.glPolygonOffset = &polygonOffset;
    a.glReadPixels = &readPixels;
    a.glRenderbufferStorage = &renderbufferStorage;
    a.glScissor = &scissor;
    a.glShaderSource = &shaderSource;
    a.glStencilFuncSeparate = &stencilFuncSeparate;
    a.glStencilOpSeparate = &stencilOpSeparate;
    a.glTexImage2D = &texImage2D;
    a.glTexParameteri = &texParameteri;
    a.glUniform1fv = &uniform1fv;
    a.glUniform2fv = &uniform2fv;
    a.glUniform3fv = &uniform3fv;
    a.glUniform4fv = &uniform4fv;
    a.glUniform1i = &uniform1i;
    a.glUniformMatrix4fv = &uniformMatrix4fv;
    a.glUseProgram = &useProgram;
    a.glVertexAttribPointer = &vertexAttribPointer;
    a.glViewport = &viewport;
    return a;
}

} // namespace

// Directs the table to this fake. Only its address is kept, so the fake must outlive the Scope.
FakeGles::Scope::Scope(FakeGles& fake)
{
    std::lock_guard<std::mutex> l(mutex());
    g_fake = &fake;
}

// Leaves no fake installed instead of bringing back an earlier one, so Scopes must not be nested.
FakeGles::Scope::~Scope()
{
    std::lock_guard<std::mutex> l(mutex());
    g_fake = nullptr;
}

// The table is the same for every fake, because its functions look up the installed one on each
// call. Code may hold on to the reference while Scopes come and go.
zorv::GlesApi const& FakeGles::api()
{
    static zorv::GlesApi const a = makeApi();
    return a;
}

std::mutex& FakeGles::mutex()
{
    // Created on first use, so it is ready even for callers that run during static initialization.
    static std::mutex m;
    return m;
}

// Null while no Scope is alive.
FakeGles* FakeGles::current()
{
    return g_fake;
}

// Returns copies in call order, which stay valid as the log grows. It takes the mutex itself, so a
// caller that already holds it would deadlock.
std::vector<std::string> FakeGles::calls(std::string const& prefix) const
{
    std::lock_guard<std::mutex> l(mutex());
    std::vector<std::string> out;
    // The prefix is compared as plain text: glClear also finds glClearColor and glClearDepthf,
    // whereas glClear with its opening parenthesis finds that one call. An empty prefix matches
    // the whole log.
    for (auto const& e : log)
        if (e.compare(0, prefix.size(), prefix) == 0)
            out.push_back(e);
    return out;
}

} // namespace zorvtest
