/*
 * Declares the scalar types, constants and function-pointer table through which the render context
 * reaches EGL and OpenGL ES. A loader fills a table by name, taking egl* functions from one
 * library handle and gl* functions from another; callers then call through the members, as in
 * api.glClear(mask). The lookup returns untyped pointers, so nothing but these declarations makes
 * argument types and calling convention agree with the libraries. Use follows EGL's order: get and
 * initialise a display, choose a config, create a context and surface, and make them current on
 * the thread before calling gl* functions there.
 */
#ifndef ZORV_GLES_API_H
#define ZORV_GLES_API_H

#include <stddef.h>
#include <stdint.h>

// The EGL 1.4 and OpenGL ES 2.0 entry points the back-end uses, as one table
// of function pointers. The render context calls nothing else: on Linux the
// table holds the linked libraries' functions, on Windows it is filled from
// the libraries loaded at run time, and tests hand in fakes.
//
// The types are the ABI types of the Khronos headers, declared here so the
// back-end builds where the headers are missing; constants live in the
// namespace zorv::gl so they never meet the headers' macros.

namespace zorv {
namespace gl {

// Display, config, context and surface are all plain void*, so the compiler accepts them in the
// wrong order; check argument positions by hand when editing EGL calls.
typedef void* EGLDisplay;
typedef void* EGLConfig;
typedef void* EGLContext;
typedef void* EGLSurface;
typedef int32_t EGLint;
typedef unsigned int EGLBoolean;
typedef unsigned int EGLenum;
// Pointer-sized on every build (Window, HWND, ANativeWindow*).
typedef uintptr_t NativeWindow;
typedef void* NativeDisplay;
// A placeholder signature: cast the pointer to the function's real type, including
// ZORV_GL_APIENTRY, before calling it.
typedef void (*ProcAddress)();

typedef unsigned int GLenum;
typedef unsigned int GLuint;
typedef int GLint;
typedef int GLsizei;
typedef float GLfloat;
// One byte wide, unlike the four-byte EGLBoolean above, so the two must not be swapped in a
// signature or an output array.
typedef unsigned char GLboolean;
typedef unsigned int GLbitfield;
typedef char GLchar;
typedef unsigned char GLubyte;
#if defined(_WIN64)
// 64-bit Windows keeps long at 32 bits, so long long is needed to make buffer sizes and offsets as
// wide as a pointer.
typedef signed long long GLsizeiptr;
typedef signed long long GLintptr;
#else
// Here long has pointer width: 64 bits on 64-bit Linux, 32 bits on 32-bit Linux and 32-bit
// Windows.
typedef signed long GLsizeiptr;
typedef signed long GLintptr;
#endif

#if defined(_WIN32) && !defined(_WIN64)
// On 32-bit Windows the callee pops the arguments under __stdcall. A pointer type without it would
// leave the stack pointer wrong after a call, so every table member carries the macro; elsewhere
// it expands to nothing.
#define ZORV_GL_APIENTRY __stdcall
#else
#define ZORV_GL_APIENTRY
#endif

// EGL constants.
enum EglConstant : EGLint
{
    // Macros ignore namespaces, so the spelling matters too: the trailing underscore keeps this
    // name and the next from being replaced by the EGL headers' macros.
    EGL_FALSE_ = 0,
    EGL_TRUE_ = 1,
    // Success is not zero in EGL: compare the result of eglGetError with this value rather than
    // testing it as a boolean. The GL counterpart, NO_ERROR_, is zero.
    SUCCESS = 0x3000,
    NOT_INITIALIZED = 0x3001,
    BAD_ACCESS = 0x3002,
    BAD_ALLOC = 0x3003,
    BAD_ATTRIBUTE = 0x3004,
    BAD_CONFIG = 0x3005,
    BAD_CONTEXT = 0x3006,
    BAD_CURRENT_SURFACE = 0x3007,
    BAD_DISPLAY = 0x3008,
    BAD_MATCH = 0x3009,
    BAD_NATIVE_PIXMAP = 0x300A,
    BAD_NATIVE_WINDOW = 0x300B,
    BAD_PARAMETER = 0x300C,
    BAD_SURFACE = 0x300D,
    CONTEXT_LOST = 0x300E,
    BUFFER_SIZE = 0x3020,
    ALPHA_SIZE = 0x3021,
    BLUE_SIZE = 0x3022,
    GREEN_SIZE = 0x3023,
    RED_SIZE = 0x3024,
    DEPTH_SIZE = 0x3025,
    STENCIL_SIZE = 0x3026,
    LEVEL = 0x3029,
    SAMPLES = 0x3031,
    SAMPLE_BUFFERS = 0x3032,
    // Ends an EGL attribute list, which is a run of name and value pairs. Without it EGL reads
    // past the end of the array.
    NONE = 0x3038,
    SURFACE_TYPE = 0x3033,
    RENDERABLE_TYPE = 0x3040,
    HEIGHT = 0x3056,
    WIDTH = 0x3057,
    // Belongs in the attribute list of eglCreateContext, with the value 2 for an ES 2.0 context;
    // when it is left out EGL asks for version 1.
    CONTEXT_CLIENT_VERSION = 0x3098,
    OPENGL_ES_API = 0x30A0,
    PBUFFER_BIT = 0x0001,
    WINDOW_BIT = 0x0004,
    // Equal to WINDOW_BIT without conflict, because each bit is read under its own attribute:
    // WINDOW_BIT under SURFACE_TYPE, this one under RENDERABLE_TYPE.
    OPENGL_ES2_BIT = 0x0004
};

// OpenGL ES 2.0 constants.
enum GlConstant : GLenum
{
    // The underscore avoids the NO_ERROR macro of the Windows headers.
    NO_ERROR_ = 0,
    // The clear bits combine with a bitwise or: depth, stencil and colour together give 0x100 |
    // 0x400 | 0x4000 = 0x4500.
    DEPTH_BUFFER_BIT = 0x00000100,
    STENCIL_BUFFER_BIT = 0x00000400,
    COLOR_BUFFER_BIT = 0x00004000,
    POINTS = 0x0000,
    TRIANGLES = 0x0004,
    TRIANGLE_STRIP = 0x0005,
    NEVER = 0x0200,
    LESS = 0x0201,
    LEQUAL = 0x0203,
    ALWAYS = 0x0207,
    // Blend factors reuse small numbers that mean something else elsewhere: ZERO equals POINTS and
    // NO_ERROR_. A bare 0 in a debugger has to be read by the parameter it was passed to.
    ZERO = 0,
    ONE = 1,
    SRC_ALPHA = 0x0302,
    ONE_MINUS_SRC_ALPHA = 0x0303,
    FRONT = 0x0404,
    BACK = 0x0405,
    CULL_FACE = 0x0B44,
    DEPTH_TEST = 0x0B71,
    STENCIL_TEST = 0x0B90,
    VIEWPORT = 0x0BA2,
    BLEND = 0x0BE2,
    SCISSOR_TEST = 0x0C11,
    // Row alignment in client memory for uploads, 4 by default. A row of three RGB byte pixels
    // holds 9 bytes but is stepped over as 12, so tightly packed rows need an alignment of 1.
    // PACK_ALIGNMENT does the same for glReadPixels.
    UNPACK_ALIGNMENT = 0x0CF5,
    PACK_ALIGNMENT = 0x0D05,
    TEXTURE_2D = 0x0DE1,
    POLYGON_OFFSET_FILL = 0x8037,
    CW = 0x0900,
    CCW = 0x0901,
    BYTE = 0x1400,
    UNSIGNED_BYTE = 0x1401,
    SHORT = 0x1402,
    UNSIGNED_SHORT = 0x1403,
    INT = 0x1404,
    UNSIGNED_INT = 0x1405,
    FLOAT = 0x1406,
    KEEP = 0x1E00,
    ALPHA = 0x1906,
    RGB = 0x1907,
    RGBA = 0x1908,
    LUMINANCE = 0x1909,
    LUMINANCE_ALPHA = 0x190A,
    EXTENSIONS = 0x1F03,
    NEAREST = 0x2600,
    LINEAR = 0x2601,
    // Valid for TEXTURE_MIN_FILTER but not for TEXTURE_MAG_FILTER. It needs a complete mip chain;
    // otherwise the texture samples as black.
    LINEAR_MIPMAP_LINEAR = 0x2703,
    TEXTURE_MAG_FILTER = 0x2800,
    TEXTURE_MIN_FILTER = 0x2801,
    TEXTURE_WRAP_S = 0x2802,
    TEXTURE_WRAP_T = 0x2803,
    // Core ES 2.0 allows repeat for power-of-two sizes only; other sizes need CLAMP_TO_EDGE and a
    // filter without mipmaps to be complete.
    REPEAT = 0x2901,
    CLAMP_TO_EDGE = 0x812F,
    FUNC_ADD = 0x8006,
    UNSIGNED_SHORT_5_5_5_1 = 0x8034,
    UNSIGNED_SHORT_5_6_5 = 0x8363,
    // Unit n is TEXTURE0 + n, so unit 3 is 0x84C3 for glActiveTexture, whereas the sampler uniform
    // takes the plain 3 through glUniform1i.
    TEXTURE0 = 0x84C0,
    TEXTURE_CUBE_MAP = 0x8513,
    // The six faces are consecutive, so face i is this value plus i: face 4 is 0x8519, positive Z.
    // Uploads name a face, while binding and parameters use TEXTURE_CUBE_MAP.
    TEXTURE_CUBE_MAP_POSITIVE_X = 0x8515,
    TEXTURE_CUBE_MAP_NEGATIVE_X = 0x8516,
    TEXTURE_CUBE_MAP_POSITIVE_Y = 0x8517,
    TEXTURE_CUBE_MAP_NEGATIVE_Y = 0x8518,
    TEXTURE_CUBE_MAP_POSITIVE_Z = 0x8519,
    TEXTURE_CUBE_MAP_NEGATIVE_Z = 0x851A,
    MAX_VERTEX_ATTRIBS = 0x8869,
    ARRAY_BUFFER = 0x8892,
    ELEMENT_ARRAY_BUFFER = 0x8893,
    STATIC_DRAW = 0x88E4,
    DYNAMIC_DRAW = 0x88E8,
    FRAGMENT_SHADER = 0x8B30,
    VERTEX_SHADER = 0x8B31,
    FLOAT_VEC2 = 0x8B50,
    FLOAT_VEC3 = 0x8B51,
    FLOAT_VEC4 = 0x8B52,
    INT_VEC2 = 0x8B53,
    BOOL = 0x8B56,
    FLOAT_MAT2 = 0x8B5A,
    FLOAT_MAT3 = 0x8B5B,
    FLOAT_MAT4 = 0x8B5C,
    SAMPLER_2D = 0x8B5E,
    SAMPLER_CUBE = 0x8B60,
    COMPILE_STATUS = 0x8B81,
    LINK_STATUS = 0x8B82,
    // The length counts the terminating null, so it can be used directly as the buffer size; it is
    // 0 when there is no log.
    INFO_LOG_LENGTH = 0x8B84,
    ACTIVE_UNIFORMS = 0x8B86,
    ACTIVE_ATTRIBUTES = 0x8B89,
    // Names ending in _OES come from extensions, so the context must offer the matching extension
    // before they are used; otherwise the call raises a GL error.
    PROGRAM_BINARY_LENGTH_OES = 0x8741,
    OUT_OF_MEMORY = 0x0505,
    FRAMEBUFFER_COMPLETE = 0x8CD5,
    COLOR_ATTACHMENT0 = 0x8CE0,
    DEPTH_ATTACHMENT = 0x8D00,
    STENCIL_ATTACHMENT = 0x8D20,
    FRAMEBUFFER = 0x8D40,
    RENDERBUFFER = 0x8D41,
    DEPTH_COMPONENT16 = 0x81A5,
    DEPTH_COMPONENT24_OES = 0x81A6,
    DEPTH_COMPONENT32_OES = 0x81A7,
    DEPTH24_STENCIL8_OES = 0x88F0,
    STENCIL_INDEX1_OES = 0x8D46,
    STENCIL_INDEX4_OES = 0x8D47,
    STENCIL_INDEX8 = 0x8D48
};

} // namespace gl

// The table. Every member is set in a usable table.
struct GlesApi
{
    // EGL
    gl::EGLDisplay(ZORV_GL_APIENTRY* eglGetDisplay)(gl::NativeDisplay display);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglInitialize)(gl::EGLDisplay display, gl::EGLint* major, gl::EGLint* minor);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglTerminate)(gl::EGLDisplay display);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglBindAPI)(gl::EGLenum api);
    // Can return true with a count of 0 when no config matches, so callers must check both the
    // result and the count.
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglChooseConfig)(gl::EGLDisplay display, gl::EGLint const* attributes, gl::EGLConfig* configs,
                                      gl::EGLint size, gl::EGLint* count);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglGetConfigAttrib)(gl::EGLDisplay display, gl::EGLConfig config, gl::EGLint attribute,
                                         gl::EGLint* value);
    gl::EGLContext(ZORV_GL_APIENTRY* eglCreateContext)(gl::EGLDisplay display, gl::EGLConfig config, gl::EGLContext share,
                                       gl::EGLint const* attributes);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglDestroyContext)(gl::EGLDisplay display, gl::EGLContext context);
    gl::EGLSurface(ZORV_GL_APIENTRY* eglCreateWindowSurface)(gl::EGLDisplay display, gl::EGLConfig config, gl::NativeWindow window,
                                             gl::EGLint const* attributes);
    gl::EGLSurface(ZORV_GL_APIENTRY* eglCreatePbufferSurface)(gl::EGLDisplay display, gl::EGLConfig config,
                                              gl::EGLint const* attributes);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglDestroySurface)(gl::EGLDisplay display, gl::EGLSurface surface);
    // Binds the context to the calling thread, and the gl* functions act on whatever is current
    // there. Passing null surfaces with a null context releases it.
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglMakeCurrent)(gl::EGLDisplay display, gl::EGLSurface draw, gl::EGLSurface read,
                                     gl::EGLContext context);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglSwapBuffers)(gl::EGLDisplay display, gl::EGLSurface surface);
    gl::EGLBoolean(ZORV_GL_APIENTRY* eglSwapInterval)(gl::EGLDisplay display, gl::EGLint interval);
    // Returns the calling thread's last EGL error and resets it, so read it straight after the
    // failing call, before another EGL call replaces it.
    gl::EGLint(ZORV_GL_APIENTRY* eglGetError)();
    // A non-null result does not prove that an extension is supported; check the extension string
    // as well.
    gl::ProcAddress(ZORV_GL_APIENTRY* eglGetProcAddress)(char const* name);

    // OpenGL ES 2.0
    void(ZORV_GL_APIENTRY* glActiveTexture)(gl::GLenum unit);
    void(ZORV_GL_APIENTRY* glAttachShader)(gl::GLuint program, gl::GLuint shader);
    void(ZORV_GL_APIENTRY* glBindBuffer)(gl::GLenum target, gl::GLuint buffer);
    void(ZORV_GL_APIENTRY* glBindFramebuffer)(gl::GLenum target, gl::GLuint framebuffer);
    void(ZORV_GL_APIENTRY* glBindRenderbuffer)(gl::GLenum target, gl::GLuint renderbuffer);
    void(ZORV_GL_APIENTRY* glBindTexture)(gl::GLenum target, gl::GLuint texture);
    void(ZORV_GL_APIENTRY* glBlendColor)(gl::GLfloat r, gl::GLfloat g, gl::GLfloat b, gl::GLfloat a);
    void(ZORV_GL_APIENTRY* glBlendEquationSeparate)(gl::GLenum rgb, gl::GLenum alpha);
    void(ZORV_GL_APIENTRY* glBlendFuncSeparate)(gl::GLenum srcRgb, gl::GLenum dstRgb, gl::GLenum srcAlpha,
                                                gl::GLenum dstAlpha);
    // Acts on the buffer bound to target. Null data allocates the storage and leaves its contents
    // undefined.
    void(ZORV_GL_APIENTRY* glBufferData)(gl::GLenum target, gl::GLsizeiptr size, void const* data, gl::GLenum usage);
    gl::GLenum(ZORV_GL_APIENTRY* glCheckFramebufferStatus)(gl::GLenum target);
    void(ZORV_GL_APIENTRY* glClear)(gl::GLbitfield mask);
    void(ZORV_GL_APIENTRY* glClearColor)(gl::GLfloat r, gl::GLfloat g, gl::GLfloat b, gl::GLfloat a);
    void(ZORV_GL_APIENTRY* glClearDepthf)(gl::GLfloat depth);
    void(ZORV_GL_APIENTRY* glClearStencil)(gl::GLint s);
    void(ZORV_GL_APIENTRY* glCompileShader)(gl::GLuint shader);
    gl::GLuint(ZORV_GL_APIENTRY* glCreateProgram)();
    gl::GLuint(ZORV_GL_APIENTRY* glCreateShader)(gl::GLenum type);
    void(ZORV_GL_APIENTRY* glCullFace)(gl::GLenum mode);
    void(ZORV_GL_APIENTRY* glDeleteBuffers)(gl::GLsizei n, gl::GLuint const* buffers);
    void(ZORV_GL_APIENTRY* glDeleteFramebuffers)(gl::GLsizei n, gl::GLuint const* framebuffers);
    void(ZORV_GL_APIENTRY* glDeleteProgram)(gl::GLuint program);
    void(ZORV_GL_APIENTRY* glDeleteRenderbuffers)(gl::GLsizei n, gl::GLuint const* renderbuffers);
    // A shader still attached to a program is only marked for deletion and goes away once it is
    // detached, so it may be deleted right after linking.
    void(ZORV_GL_APIENTRY* glDeleteShader)(gl::GLuint shader);
    void(ZORV_GL_APIENTRY* glDeleteTextures)(gl::GLsizei n, gl::GLuint const* textures);
    void(ZORV_GL_APIENTRY* glDepthFunc)(gl::GLenum func);
    void(ZORV_GL_APIENTRY* glDisable)(gl::GLenum cap);
    void(ZORV_GL_APIENTRY* glDisableVertexAttribArray)(gl::GLuint index);
    void(ZORV_GL_APIENTRY* glDrawArrays)(gl::GLenum mode, gl::GLint first, gl::GLsizei count);
    // With an element buffer bound, offset is a byte offset cast to a pointer: starting at index 6
    // of 16-bit indices means 12.
    void(ZORV_GL_APIENTRY* glDrawElements)(gl::GLenum mode, gl::GLsizei count, gl::GLenum type, void const* offset);
    void(ZORV_GL_APIENTRY* glEnable)(gl::GLenum cap);
    void(ZORV_GL_APIENTRY* glEnableVertexAttribArray)(gl::GLuint index);
    void(ZORV_GL_APIENTRY* glFinish)();
    void(ZORV_GL_APIENTRY* glFramebufferRenderbuffer)(gl::GLenum target, gl::GLenum attachment, gl::GLenum rbTarget,
                                                      gl::GLuint renderbuffer);
    void(ZORV_GL_APIENTRY* glFramebufferTexture2D)(gl::GLenum target, gl::GLenum attachment, gl::GLenum texTarget,
                                                   gl::GLuint texture, gl::GLint level);
    void(ZORV_GL_APIENTRY* glFrontFace)(gl::GLenum mode);
    void(ZORV_GL_APIENTRY* glGenBuffers)(gl::GLsizei n, gl::GLuint* buffers);
    void(ZORV_GL_APIENTRY* glGenerateMipmap)(gl::GLenum target);
    void(ZORV_GL_APIENTRY* glGenFramebuffers)(gl::GLsizei n, gl::GLuint* framebuffers);
    void(ZORV_GL_APIENTRY* glGenRenderbuffers)(gl::GLsizei n, gl::GLuint* renderbuffers);
    void(ZORV_GL_APIENTRY* glGenTextures)(gl::GLsizei n, gl::GLuint* textures);
    void(ZORV_GL_APIENTRY* glGetActiveAttrib)(gl::GLuint program, gl::GLuint index, gl::GLsizei bufSize,
                                              gl::GLsizei* length, gl::GLint* size, gl::GLenum* type, gl::GLchar* name);
    // The index runs from 0 to ACTIVE_UNIFORMS - 1 and is not a location; ask glGetUniformLocation
    // with the returned name.
    void(ZORV_GL_APIENTRY* glGetActiveUniform)(gl::GLuint program, gl::GLuint index, gl::GLsizei bufSize,
                                               gl::GLsizei* length, gl::GLint* size, gl::GLenum* type,
                                               gl::GLchar* name);
    gl::GLint(ZORV_GL_APIENTRY* glGetAttribLocation)(gl::GLuint program, gl::GLchar const* name);
    // Returns one recorded error and clears it, so an error left unread by earlier calls shows up
    // at a later check.
    gl::GLenum(ZORV_GL_APIENTRY* glGetError)();
    void(ZORV_GL_APIENTRY* glGetIntegerv)(gl::GLenum name, gl::GLint* data);
    void(ZORV_GL_APIENTRY* glGetProgramInfoLog)(gl::GLuint program, gl::GLsizei bufSize, gl::GLsizei* length,
                                                gl::GLchar* log);
    void(ZORV_GL_APIENTRY* glGetProgramiv)(gl::GLuint program, gl::GLenum name, gl::GLint* value);
    void(ZORV_GL_APIENTRY* glGetShaderInfoLog)(gl::GLuint shader, gl::GLsizei bufSize, gl::GLsizei* length,
                                               gl::GLchar* log);
    void(ZORV_GL_APIENTRY* glGetShaderiv)(gl::GLuint shader, gl::GLenum name, gl::GLint* value);
    gl::GLubyte const*(ZORV_GL_APIENTRY* glGetString)(gl::GLenum name);
    // Gives -1 for a name that is not an active uniform; the glUniform calls silently ignore that
    // location.
    gl::GLint(ZORV_GL_APIENTRY* glGetUniformLocation)(gl::GLuint program, gl::GLchar const* name);
    gl::GLboolean(ZORV_GL_APIENTRY* glIsEnabled)(gl::GLenum cap);
    void(ZORV_GL_APIENTRY* glLinkProgram)(gl::GLuint program);
    void(ZORV_GL_APIENTRY* glPixelStorei)(gl::GLenum name, gl::GLint value);
    void(ZORV_GL_APIENTRY* glPolygonOffset)(gl::GLfloat factor, gl::GLfloat units);
    void(ZORV_GL_APIENTRY* glReadPixels)(gl::GLint x, gl::GLint y, gl::GLsizei width, gl::GLsizei height,
                                         gl::GLenum format, gl::GLenum type, void* pixels);
    void(ZORV_GL_APIENTRY* glRenderbufferStorage)(gl::GLenum target, gl::GLenum format, gl::GLsizei width,
                                                  gl::GLsizei height);
    // The origin is the lower left corner. In a 480-pixel-high target, a box 100 high and 20 below
    // the top has y = 480 - 20 - 100 = 360.
    void(ZORV_GL_APIENTRY* glScissor)(gl::GLint x, gl::GLint y, gl::GLsizei width, gl::GLsizei height);
    void(ZORV_GL_APIENTRY* glShaderSource)(gl::GLuint shader, gl::GLsizei count, gl::GLchar const* const* strings,
                                           gl::GLint const* lengths);
    void(ZORV_GL_APIENTRY* glStencilFuncSeparate)(gl::GLenum face, gl::GLenum func, gl::GLint ref, gl::GLuint mask);
    void(ZORV_GL_APIENTRY* glStencilOpSeparate)(gl::GLenum face, gl::GLenum sfail, gl::GLenum dpfail,
                                                gl::GLenum dppass);
    // In ES 2.0 internalFormat must equal format, although one is signed and the other is not.
    // Null pixels reserve the level without filling it.
    void(ZORV_GL_APIENTRY* glTexImage2D)(gl::GLenum target, gl::GLint level, gl::GLint internalFormat,
                                         gl::GLsizei width, gl::GLsizei height, gl::GLint border, gl::GLenum format,
                                         gl::GLenum type, void const* pixels);
    void(ZORV_GL_APIENTRY* glTexParameteri)(gl::GLenum target, gl::GLenum name, gl::GLint value);
    void(ZORV_GL_APIENTRY* glUniform1fv)(gl::GLint location, gl::GLsizei count, gl::GLfloat const* value);
    void(ZORV_GL_APIENTRY* glUniform2fv)(gl::GLint location, gl::GLsizei count, gl::GLfloat const* value);
    void(ZORV_GL_APIENTRY* glUniform3fv)(gl::GLint location, gl::GLsizei count, gl::GLfloat const* value);
    // The count is in vectors, not floats: 8 floats are a count of 2. Values go to the program in
    // use, so glUseProgram comes first.
    void(ZORV_GL_APIENTRY* glUniform4fv)(gl::GLint location, gl::GLsizei count, gl::GLfloat const* value);
    void(ZORV_GL_APIENTRY* glUniform1i)(gl::GLint location, gl::GLint value);
    // ES 2.0 requires transpose to be false, so matrices must already be column-major.
    void(ZORV_GL_APIENTRY* glUniformMatrix4fv)(gl::GLint location, gl::GLsizei count, gl::GLboolean transpose,
                                               gl::GLfloat const* value);
    void(ZORV_GL_APIENTRY* glUseProgram)(gl::GLuint program);
    // Records the buffer bound to ARRAY_BUFFER at the time of this call; binding another buffer
    // later does not redirect the attribute, so bind first and then set the pointer.
    void(ZORV_GL_APIENTRY* glVertexAttribPointer)(gl::GLuint index, gl::GLint size, gl::GLenum type,
                                                  gl::GLboolean normalized, gl::GLsizei stride, void const* offset);
    void(ZORV_GL_APIENTRY* glViewport)(gl::GLint x, gl::GLint y, gl::GLsizei width, gl::GLsizei height);
};

// Looks one function up in a loaded library; null when it has none of that
// name.
typedef void* (*GlesLookup)(void* library, char const* name);
// Called once per function neither library has.
typedef void (*GlesMissing)(void* context, char const* libraryName, char const* name);

// Fills every slot of a table from the EGL library (the egl* functions) and
// the GLES library (the gl* functions). True when every function was found;
// each missing one is named to missing (which may be null) and its slot
// left null.
bool loadGlesApi(GlesApi& api, GlesLookup lookup, void* egl, char const* eglName, void* gles,
                 char const* glesName, GlesMissing missing, void* context);

// The platform's table: on Linux the linked EGL and GLES libraries (always
// present); on Windows the table loaded from "libEGL.dll" and
// "libGLESv2.dll" on first use, or null when either library or one of its
// functions is missing. The first use reports that once (sender "Renderer",
// naming the library or every missing function); later uses get null
// without another report. The loaded libraries stay for the process.
GlesApi const* systemGlesApi();

// The name of the EGL library the platform needs.
char const* systemEglLibraryName();

} // namespace zorv

#endif
