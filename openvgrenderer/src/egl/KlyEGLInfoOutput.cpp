/*
 * Writes EGL strings and attribute values as "name = value" lines, to a text file and to the
 * trace. Two tables list the attributes and the number form for each; the write functions read the
 * values one by one and hand them to a Dump, which names the attribute through eglName, formats
 * the line and sends it to both outputs. A Dump lives for one write call and closes its file on
 * leaving.
 */
#include "KlyEGLInfoOutput.h"

#include <stdio.h>

#include "EGLUtils.h"
#include "KlyOpenVGTrace.h"
#include "container/KlyString.h"

namespace kly {
namespace openvg {

using kly::container::String;

namespace {

struct Field
{
    EGLint attribute;
    bool hexadecimal;
};

class Dump
{
public:
    // Opening with "w" empties the file, so when set-up goes through several configurations, the
    // last one dumped is the one that remains.
    explicit Dump(char const* file) : m_file(fopen(file, "w")) {}
    ~Dump()
    {
        if (m_file)
            fclose(m_file);
    }
    void line(EGLint attribute, String& value)
    {
        // For EGL_RED_SIZE and 8 the file gets "EGL_RED_SIZE = 8"; the traced copy has the
        // "[KlyEGLInfoOutput]" prefix and keeps the line break.
        String text;
        text.appendUTF8(eglName(attribute));
        text.appendUTF8(" = ");
        text.append(value);
        text.appendUTF8("\n");
        if (m_file && text.getUTF8())
            fputs(text.getUTF8(), m_file);
        if (eglUtilsTrace().isEnabled(kly::tracing::TraceLevelInfo))
        {
            String traced;
            traced.appendUTF8("[KlyEGLInfoOutput]");
            traced.append(text);
            kly::tracing::TraceServer::trace(eglUtilsTrace(), kly::tracing::TraceLevelInfo, traced);
        }
    }
    // The casts choose the append overload: in decimal a signed value keeps its minus sign, as
    // with an EGL_LEVEL of -1, while the hexadecimal form is written from the unsigned value.
    void number(EGLint attribute, EGLint value, bool hexadecimal)
    {
        String v;
        v.hexadecimal = hexadecimal ? 1 : 0;
        if (hexadecimal)
            v.append(static_cast<unsigned>(value));
        else
            v.append(static_cast<int>(value));
        v.hexadecimal = 0;
        line(attribute, v);
    }

private:
    FILE* m_file;
};

Field const kConfigFields[] = {
    {EGL_CONFIG_ID, false}, {EGL_BUFFER_SIZE, false}, {EGL_LUMINANCE_SIZE, false}, {EGL_RED_SIZE, false},
    {EGL_GREEN_SIZE, false}, {EGL_BLUE_SIZE, false}, {EGL_ALPHA_SIZE, false}, {EGL_ALPHA_MASK_SIZE, false},
    {EGL_BIND_TO_TEXTURE_RGB, false}, {EGL_BIND_TO_TEXTURE_RGBA, false}, {EGL_COLOR_BUFFER_TYPE, true},
    {EGL_CONFIG_CAVEAT, true}, {EGL_DEPTH_SIZE, false}, {EGL_LEVEL, false}, {EGL_NATIVE_RENDERABLE, false},
    {EGL_NATIVE_VISUAL_ID, false}, {EGL_NATIVE_VISUAL_TYPE, false}, {EGL_RENDERABLE_TYPE, true},
    {EGL_SURFACE_TYPE, false}, {EGL_TRANSPARENT_TYPE, true}, {EGL_TRANSPARENT_RED_VALUE, true},
    {EGL_TRANSPARENT_GREEN_VALUE, true}, {EGL_TRANSPARENT_BLUE_VALUE, true}};

Field const kSurfaceFields[] = {
    {EGL_WIDTH, false}, {EGL_HEIGHT, false}, {EGL_SWAP_BEHAVIOR, true}, {EGL_CONFORMANT, true},
    {EGL_MAX_PBUFFER_WIDTH, false}, {EGL_MAX_PBUFFER_HEIGHT, false}, {EGL_MAX_PBUFFER_PIXELS, false},
    {EGL_MAX_SWAP_INTERVAL, false}, {EGL_MIN_SWAP_INTERVAL, false}, {EGL_SAMPLE_BUFFERS, false},
    {EGL_SAMPLES, false}, {EGL_STENCIL_SIZE, false}};

} // namespace

void KlyEGLInfoOutput::writeConfig(EGLCommands& commands, EGLDisplay display, EGLConfig config)
{
    Dump dump("opengl_es_config_log_egl_config.txt");
    static EGLint const names[] = {EGL_VENDOR, EGL_VERSION, EGL_CLIENT_APIS, EGL_EXTENSIONS};
    for (EGLint name : names)
    {
        char const* text = commands.eglQueryString(display, name);
        String value;
        // A null pointer marks a failed query and must not reach appendUTF8, so "0" stands in for
        // the text.
        if (text)
            value.appendUTF8(text);
        else
            value.appendUTF8("0");
        dump.line(name, value);
    }
    for (Field const& f : kConfigFields)
    {
        EGLint value = 0;
        // Set to 0 again so that the output does not depend on what a failed query left in the
        // variable.
        if (!commands.eglGetConfigAttrib(display, config, f.attribute, &value))
            value = 0;
        dump.number(f.attribute, value, f.hexadecimal);
    }
}

void KlyEGLInfoOutput::writeSurface(EGLCommands& commands, EGLDisplay display, EGLSurface surface)
{
    Dump dump("opengl_es_config_log_egl_surface.txt");
    for (Field const& f : kSurfaceFields)
    {
        EGLint value = 0;
        if (!commands.eglQuerySurface(display, surface, f.attribute, &value))
            value = 0;
        dump.number(f.attribute, value, f.hexadecimal);
    }
}

} // namespace openvg
} // namespace kly
