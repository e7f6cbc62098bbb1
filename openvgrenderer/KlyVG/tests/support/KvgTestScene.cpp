/*
 * Gives the tests an OpenVG context to draw with, reads its frames back and builds simple paths
 * and paints. A Scene opens the default display, makes a pbuffer or memory window surface and
 * binds it to the calling thread. The path and paint helpers take no context and use whichever is
 * current, so a Scene or a test's own setup has to come first. Frames come back as RGBA rows, top
 * first, ready for the image comparisons.
 */
#include <gtest/gtest.h>

#include "KvgTestScene.h"

namespace kvgtest {

EGLConfig configById(EGLDisplay display, EGLint id)
{
    EGLint const attributes[] = {EGL_CONFIG_ID, id, EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // Null unless exactly one configuration came back, so callers have a single value to test.
    if (!kvgEglChooseConfig(display, attributes, &config, 1, &count) || count != 1)
        return nullptr;
    return config;
}

Scene::Scene(int32_t width, int32_t height, EGLint configId, bool memoryWindow) : m_width(width), m_height(height)
{
    m_display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (!kvgEglInitialize(m_display, nullptr, nullptr) || !kvgEglBindAPI(EGL_OPENVG_API))
        return;
    EGLConfig config = configById(m_display, configId);
    if (!config)
        return;
    EGLSurface surface;
    if (memoryWindow)
    {
        m_window = kvgCreateMemoryWindow(width, height);
        surface = kvgEglCreateWindowSurface(m_display, config, m_window, nullptr);
    }
    else
    {
        EGLint const attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        surface = kvgEglCreatePbufferSurface(m_display, config, attributes);
    }
    m_context = kvgEglCreateContext(m_display, config, EGL_NO_CONTEXT, nullptr);
    if (surface == EGL_NO_SURFACE || m_context == EGL_NO_CONTEXT ||
        !kvgEglMakeCurrent(m_display, surface, surface, m_context))
        return;
    // Assigned last, so it holds a surface only when every step before it has succeeded.
    m_surface = surface;
}

// Taken down in reverse: the context is released so that terminating can free it with its surface,
// and the memory window goes last because the surface was made on it.
Scene::~Scene()
{
    kvgEglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    kvgEglTerminate(m_display);
    if (m_window)
        kvgDestroyMemoryWindow(m_window);
}

zorvtest::Image Scene::read() const
{
    zorvtest::Image image;
    image.width = static_cast<uint32_t>(m_width);
    image.height = static_cast<uint32_t>(m_height);
    image.pixels.resize(static_cast<size_t>(m_width) * m_height * 4);
    std::vector<uint32_t> words(static_cast<size_t>(m_width) * m_height);
    kvgReadPixels(words.data(), m_width * 4, VG_sRGBA_8888, 0, 0, m_width, m_height);
    for (int32_t y = 0; y < m_height; ++y)
        for (int32_t x = 0; x < m_width; ++x)
        {
            // OpenVG's row 0 is the bottom one and the image's is the top one, so the rows are
            // flipped: with height 4, image row 0 takes row 3.
            uint32_t w = words[static_cast<size_t>(m_height - 1 - y) * m_width + x];
            uint8_t* p = image.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
            // Red is in the word's highest byte, so 0xFF8000FF gives FF, 80, 00, FF. Shifting
            // keeps this independent of the machine's byte order.
            p[0] = static_cast<uint8_t>(w >> 24);
            p[1] = static_cast<uint8_t>(w >> 16);
            p[2] = static_cast<uint8_t>(w >> 8);
            p[3] = static_cast<uint8_t>(w);
        }
    return image;
}

void Scene::clear(float r, float g, float b, float a) const
{
    VGfloat const color[4] = {r, g, b, a};
    // The clear colour is state of the context and stays set after this call.
    kvgSetfv(VG_CLEAR_COLOR, 4, color);
    kvgClear(0, 0, m_width, m_height);
}

VGPath makePath(std::vector<VGubyte> const& segments, std::vector<float> const& coords, VGbitfield capabilities)
{
    VGPath path = kvgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1.0f, 0.0f, 0, 0, capabilities);
    // Only the number of segments is passed, so coords must hold as many values as the segments
    // need, for instance 2 for a move and 6 for a cubic. Scale 1 and bias 0 leave them as given.
    kvgAppendPathData(path, static_cast<VGint>(segments.size()), segments.data(), coords.data());
    return path;
}

VGPath rectPath(float x, float y, float w, float h)
{
    // Only the first point is absolute. rectPath(0, 16, 24, 16) goes from (0, 16) to (24, 16),
    // (24, 32) and (0, 32), then closes.
    return makePath({VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_VLINE_TO_REL, VG_HLINE_TO_REL, VG_CLOSE_PATH},
                    {x, y, w, h, -w});
}

VGPaint colorPaint(float r, float g, float b, float a)
{
    VGPaint paint = kvgCreatePaint();
    VGfloat const color[4] = {r, g, b, a};
    kvgSetParameteri(paint, VG_PAINT_TYPE, VG_PAINT_TYPE_COLOR);
    kvgSetParameterfv(paint, VG_PAINT_COLOR, 4, color);
    return paint;
}

::testing::AssertionResult matchesReference(std::string const& name, zorvtest::Image const& actual,
                                            uint32_t edgeBudget)
{
    zorvtest::Comparison c = zorvtest::compareWithReference(KVG_REFERENCE_DIR_VALUE, name, actual, 2, edgeBudget);
    if (c.equal)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << ": " << c.text;
}

uint32_t pixel(zorvtest::Image const& image, uint32_t x, uint32_t y)
{
    // Packs red highest and alpha lowest, so opaque orange reads 0xFF8000FF; y counts from the
    // top, unlike OpenVG's own coordinates.
    uint8_t const* p = image.at(x, y);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace kvgtest
