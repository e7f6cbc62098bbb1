#ifndef KVG_TEST_SCENE_H
#define KVG_TEST_SCENE_H

#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReferenceImage.h"
#include "kvg/KvgEGL.h"
#include "kvg/KvgHost.h"
#include "kvg/KvgVG.h"

namespace kvgtest {

// A current OpenVG context on a pbuffer (or a memory window) of the given
// size and configuration id, released and terminated again on destruction.
class Scene
{
public:
    Scene(int32_t width, int32_t height, EGLint configId = 1, bool memoryWindow = false);
    ~Scene();
    bool ready() const { return m_surface != EGL_NO_SURFACE; }
    EGLDisplay display() const { return m_display; }
    EGLSurface surface() const { return m_surface; }
    EGLContext context() const { return m_context; }
    uintptr_t window() const { return m_window; }
    // The surface through vgReadPixels (sRGBA_8888), rows top first.
    zorvtest::Image read() const;
    // Clears to the colour.
    void clear(float r, float g, float b, float a) const;

private:
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLSurface m_surface = EGL_NO_SURFACE;
    EGLContext m_context = EGL_NO_CONTEXT;
    uintptr_t m_window = 0;
    int32_t m_width, m_height;
};

EGLConfig configById(EGLDisplay display, EGLint id);

// A float path from segments and coordinates.
VGPath makePath(std::vector<VGubyte> const& segments, std::vector<float> const& coords,
                VGbitfield capabilities = VG_PATH_CAPABILITY_ALL);
VGPath rectPath(float x, float y, float w, float h);
VGPaint colorPaint(float r, float g, float b, float a);

// Compares with the reference image of the name beside the tests.
::testing::AssertionResult matchesReference(std::string const& name, zorvtest::Image const& actual,
                                            uint32_t edgeBudget = 0);
// Pixel as 0xRRGGBBAA.
uint32_t pixel(zorvtest::Image const& image, uint32_t x, uint32_t y);

} // namespace kvgtest

#endif
