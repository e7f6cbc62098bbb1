/*
 * Forwards EGL calls to the underlying API table, with an optional trace line in front. Every
 * method works alike: if tracing is on, it builds a Line from the arguments and sends it, then it
 * creates a GraphicsCall that lives across the forwarded call, and returns the result unchanged.
 * The line goes out before the call, so it shows what was asked, not the result, and output
 * arguments appear only as addresses. A new method should keep this order.
 */
#include "EGLCommands.h"

#include "EGLUtils.h"
#include "KlyGraphicsLock.h"
#include "KlyOpenVGTrace.h"
#include "container/KlyString.h"

namespace kly {
namespace openvg {

namespace {

// Builds one trace line: "name(" arguments separated by ", " ");".
class Line
{
public:
    // The builder methods return the same object, so a whole line can be chained on a temporary,
    // which lives until the end of the statement. Line("eglSwapInterval").p(display).i(1) holds
    // "eglSwapInterval(", the display's address, ", " and "1"; trace() adds the end.
    explicit Line(char const* name) { m_text.appendUTF8(name); m_text.appendUTF8("("); }
    Line& p(void const* value) { separate(); m_text.append(value); return *this; }
    // For native windows and pixmaps, which must convert to an integer here. The native display
    // goes through p() instead and must be a pointer; a platform with other native types needs
    // other calls.
    Line& w(uintptr_t value) { separate(); m_text.append(reinterpret_cast<void const*>(value)); return *this; }
    Line& i(EGLint value) { separate(); m_text.append(static_cast<int>(value)); return *this; }
    Line& u(EGLenum value) { separate(); m_text.append(static_cast<unsigned>(value)); return *this; }
    // Writes the text eglName() gives for the value, for arguments that are EGL constants rather
    // than quantities.
    Line& n(EGLint value) { separate(); m_text.appendUTF8(eglName(value)); return *this; }
    // A null string is written as "(null)", so the string class is not handed a null pointer.
    Line& t(char const* value) { separate(); m_text.appendUTF8(value ? value : "(null)"); return *this; }
    // Must come last and once: it closes the text, and a second call would add another ");".
    void trace()
    {
        m_text.appendUTF8(");");
        kly::tracing::TraceServer::trace(eglCommandsTrace(), kly::tracing::TraceLevelInfo, m_text);
    }

private:
    // Called before each argument. The first call only sets the flag, so the comma stands between
    // arguments and never after the opening bracket.
    void separate()
    {
        if (m_any)
            m_text.appendUTF8(", ");
        m_any = true;
    }
    kly::container::String m_text;
    bool m_any = false;
};

// Asked before a Line is built, so no text is put together while tracing is off. The level must
// stay the same as the one used in Line::trace().
bool tracing() { return eglCommandsTrace().isEnabled(kly::tracing::TraceLevelInfo); }

} // namespace

// Reading the EGL error also resets it, so an extra eglGetError() to trace the value would take
// the error away from the caller.
EGLint EGLCommands::eglGetError()
{
    if (tracing())
        Line("eglGetError").trace();
    // Needs a name: an unnamed temporary would end at this statement. As a local it is destroyed
    // only after the return value has been obtained.
    GraphicsCall call;
    return m_api.eglGetError();
}

EGLDisplay EGLCommands::eglGetDisplay(EGLNativeDisplayType nativeDisplay)
{
    if (tracing())
        Line("eglGetDisplay").p(nativeDisplay).trace();
    GraphicsCall call;
    return m_api.eglGetDisplay(nativeDisplay);
}

EGLBoolean EGLCommands::eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor)
{
    if (tracing())
        Line("eglInitialize").p(display).p(major).p(minor).trace();
    GraphicsCall call;
    return m_api.eglInitialize(display, major, minor);
}

EGLBoolean EGLCommands::eglTerminate(EGLDisplay display)
{
    if (tracing())
        Line("eglTerminate").p(display).trace();
    GraphicsCall call;
    return m_api.eglTerminate(display);
}

// The string belongs to EGL and is passed on without a copy; callers must not free it.
char const* EGLCommands::eglQueryString(EGLDisplay display, EGLint name)
{
    if (tracing())
        Line("eglQueryString").p(display).n(name).trace();
    GraphicsCall call;
    return m_api.eglQueryString(display, name);
}

EGLBoolean EGLCommands::eglGetConfigs(EGLDisplay display, EGLConfig* configs, EGLint size, EGLint* count)
{
    if (tracing())
        Line("eglGetConfigs").p(display).p(configs).i(size).p(count).trace();
    GraphicsCall call;
    return m_api.eglGetConfigs(display, configs, size, count);
}

EGLBoolean EGLCommands::eglChooseConfig(EGLDisplay display, EGLint const* attributes, EGLConfig* configs, EGLint size, EGLint* count)
{
    // The attribute list is traced as an address only. Writing out its contents would mean
    // handling null and walking to the EGL_NONE at the end.
    if (tracing())
        Line("eglChooseConfig").p(display).p(attributes).p(configs).i(size).p(count).trace();
    GraphicsCall call;
    return m_api.eglChooseConfig(display, attributes, configs, size, count);
}

EGLBoolean EGLCommands::eglGetConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute, EGLint* value)
{
    if (tracing())
        Line("eglGetConfigAttrib").p(display).p(config).n(attribute).p(value).trace();
    GraphicsCall call;
    return m_api.eglGetConfigAttrib(display, config, attribute, value);
}

EGLSurface EGLCommands::eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window, EGLint const* attributes)
{
    if (tracing())
        Line("eglCreateWindowSurface").p(display).p(config).w(window).p(attributes).trace();
    GraphicsCall call;
    return m_api.eglCreateWindowSurface(display, config, window, attributes);
}

EGLSurface EGLCommands::eglCreatePbufferSurface(EGLDisplay display, EGLConfig config, EGLint const* attributes)
{
    if (tracing())
        Line("eglCreatePbufferSurface").p(display).p(config).p(attributes).trace();
    GraphicsCall call;
    return m_api.eglCreatePbufferSurface(display, config, attributes);
}

EGLSurface EGLCommands::eglCreatePixmapSurface(EGLDisplay display, EGLConfig config, EGLNativePixmapType pixmap, EGLint const* attributes)
{
    if (tracing())
        Line("eglCreatePixmapSurface").p(display).p(config).w(pixmap).p(attributes).trace();
    GraphicsCall call;
    return m_api.eglCreatePixmapSurface(display, config, pixmap, attributes);
}

EGLBoolean EGLCommands::eglDestroySurface(EGLDisplay display, EGLSurface surface)
{
    if (tracing())
        Line("eglDestroySurface").p(display).p(surface).trace();
    GraphicsCall call;
    return m_api.eglDestroySurface(display, surface);
}

EGLBoolean EGLCommands::eglQuerySurface(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint* value)
{
    if (tracing())
        Line("eglQuerySurface").p(display).p(surface).n(attribute).p(value).trace();
    GraphicsCall call;
    return m_api.eglQuerySurface(display, surface, attribute, value);
}

// The API is selected for the calling thread and affects the contexts created there later, so the
// call has to be forwarded on the caller's own thread.
EGLBoolean EGLCommands::eglBindAPI(EGLenum api)
{
    if (tracing())
        Line("eglBindAPI").n(api).trace();
    GraphicsCall call;
    return m_api.eglBindAPI(api);
}

EGLenum EGLCommands::eglQueryAPI()
{
    if (tracing())
        Line("eglQueryAPI").trace();
    GraphicsCall call;
    return m_api.eglQueryAPI();
}

EGLBoolean EGLCommands::eglWaitClient()
{
    if (tracing())
        Line("eglWaitClient").trace();
    GraphicsCall call;
    return m_api.eglWaitClient();
}

// Releases the EGL state of the calling thread; forwarded from another thread it would release the
// wrong one.
EGLBoolean EGLCommands::eglReleaseThread()
{
    if (tracing())
        Line("eglReleaseThread").trace();
    GraphicsCall call;
    return m_api.eglReleaseThread();
}

EGLSurface EGLCommands::eglCreatePbufferFromClientBuffer(EGLDisplay display, EGLenum type, EGLClientBuffer buffer, EGLConfig config, EGLint const* attributes)
{
    // The buffer type is written as an unsigned number, not as a name.
    if (tracing())
        Line("eglCreatePbufferFromClientBuffer").p(display).u(type).p(buffer).p(config).p(attributes).trace();
    GraphicsCall call;
    return m_api.eglCreatePbufferFromClientBuffer(display, type, buffer, config, attributes);
}

EGLBoolean EGLCommands::eglSurfaceAttrib(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint value)
{
    // The attribute is written by name but its value as a number, even where that value is itself
    // an EGL constant.
    if (tracing())
        Line("eglSurfaceAttrib").p(display).p(surface).n(attribute).i(value).trace();
    GraphicsCall call;
    return m_api.eglSurfaceAttrib(display, surface, attribute, value);
}

EGLBoolean EGLCommands::eglBindTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer)
{
    if (tracing())
        Line("eglBindTexImage").p(display).p(surface).i(buffer).trace();
    GraphicsCall call;
    return m_api.eglBindTexImage(display, surface, buffer);
}

EGLBoolean EGLCommands::eglReleaseTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer)
{
    if (tracing())
        Line("eglReleaseTexImage").p(display).p(surface).i(buffer).trace();
    GraphicsCall call;
    return m_api.eglReleaseTexImage(display, surface, buffer);
}

// The interval is passed on as given; EGL itself limits it to the range the config allows.
EGLBoolean EGLCommands::eglSwapInterval(EGLDisplay display, EGLint interval)
{
    if (tracing())
        Line("eglSwapInterval").p(display).i(interval).trace();
    GraphicsCall call;
    return m_api.eglSwapInterval(display, interval);
}

EGLContext EGLCommands::eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share, EGLint const* attributes)
{
    if (tracing())
        Line("eglCreateContext").p(display).p(config).p(share).p(attributes).trace();
    GraphicsCall call;
    return m_api.eglCreateContext(display, config, share, attributes);
}

EGLBoolean EGLCommands::eglDestroyContext(EGLDisplay display, EGLContext context)
{
    if (tracing())
        Line("eglDestroyContext").p(display).p(context).trace();
    GraphicsCall call;
    return m_api.eglDestroyContext(display, context);
}

// Binds the context to the calling thread. Draw comes before read, as in EGL; both have the same
// type, so the compiler would not notice a swap.
EGLBoolean EGLCommands::eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context)
{
    if (tracing())
        Line("eglMakeCurrent").p(display).p(draw).p(read).p(context).trace();
    GraphicsCall call;
    return m_api.eglMakeCurrent(display, draw, read, context);
}

EGLContext EGLCommands::eglGetCurrentContext()
{
    if (tracing())
        Line("eglGetCurrentContext").trace();
    GraphicsCall call;
    return m_api.eglGetCurrentContext();
}

EGLSurface EGLCommands::eglGetCurrentSurface(EGLint which)
{
    if (tracing())
        Line("eglGetCurrentSurface").i(which).trace();
    GraphicsCall call;
    return m_api.eglGetCurrentSurface(which);
}

EGLDisplay EGLCommands::eglGetCurrentDisplay()
{
    if (tracing())
        Line("eglGetCurrentDisplay").trace();
    GraphicsCall call;
    return m_api.eglGetCurrentDisplay();
}

EGLBoolean EGLCommands::eglQueryContext(EGLDisplay display, EGLContext context, EGLint attribute, EGLint* value)
{
    // The attribute is written as a number here, while eglQuerySurface() writes a name; searches
    // in a trace have to allow for that.
    if (tracing())
        Line("eglQueryContext").p(display).p(context).i(attribute).p(value).trace();
    GraphicsCall call;
    return m_api.eglQueryContext(display, context, attribute, value);
}

EGLBoolean EGLCommands::eglWaitGL()
{
    if (tracing())
        Line("eglWaitGL").trace();
    GraphicsCall call;
    return m_api.eglWaitGL();
}

EGLBoolean EGLCommands::eglWaitNative(EGLint engine)
{
    if (tracing())
        Line("eglWaitNative").i(engine).trace();
    GraphicsCall call;
    return m_api.eglWaitNative(engine);
}

// A swap can wait for the display, and the GraphicsCall stays in place for all of that time.
EGLBoolean EGLCommands::eglSwapBuffers(EGLDisplay display, EGLSurface surface)
{
    if (tracing())
        Line("eglSwapBuffers").p(display).p(surface).trace();
    GraphicsCall call;
    return m_api.eglSwapBuffers(display, surface);
}

EGLBoolean EGLCommands::eglCopyBuffers(EGLDisplay display, EGLSurface surface, EGLNativePixmapType pixmap)
{
    if (tracing())
        Line("eglCopyBuffers").p(display).p(surface).w(pixmap).trace();
    GraphicsCall call;
    return m_api.eglCopyBuffers(display, surface, pixmap);
}

// The function pointer is returned as it is, so calls made through it do not pass through these
// methods and get no trace line or GraphicsCall from them.
__eglMustCastToProperFunctionPointerType EGLCommands::eglGetProcAddress(char const* procedure)
{
    if (tracing())
        Line("eglGetProcAddress").t(procedure).trace();
    GraphicsCall call;
    return m_api.eglGetProcAddress(procedure);
}

} // namespace openvg
} // namespace kly
