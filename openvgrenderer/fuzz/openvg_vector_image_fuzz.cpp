// .bvg bytes through the image library's reader, drawn and touch-drawn by a
// vector image object into a 64 x 64 memory window.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "KlyBvg.h"
#include "KlyMappedFileData.h"
#include "KlyOpenVGImageObjects.h"
#include "KlyResourceAlloc.h"
#include "KlyVectorImageData.h"
#include "KlyVectorImageDecoderImpl.h"
#include "kvg/KvgEGL.h"
#include "kvg/KvgHost.h"

namespace {

// Runs each fuzz input through one long-lived OpenVG context. The static Setup, built on the first
// input, makes a context current on the memory window and picks a scratch file name. Each call
// then overwrites that file, maps it, decodes it into an image record and draws the record. The
// scopes release things in reverse: first the vector image object, then its paint, the image data
// and the mapped file.
struct Setup
{
    EGLDisplay display;
    uintptr_t window;
    std::string path;
    Setup()
    {
        display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
        kvgEglInitialize(display, nullptr, nullptr);
        kvgEglBindAPI(EGL_OPENVG_API);
        EGLConfig config;
        EGLint count = 0;
        kvgEglGetConfigs(display, &config, 1, &count);
        window = kvgCreateMemoryWindow(64, 64);
        EGLSurface surface = kvgEglCreateWindowSurface(display, config, window, nullptr);
        EGLContext context = kvgEglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        kvgEglMakeCurrent(display, surface, surface, context);
        char const* dir = getenv("TMPDIR");
        // The process id keeps fuzzing processes that run side by side from overwriting each
        // other's input.
        path = std::string(dir && *dir ? dir : "/tmp") + "/openvg_vector_image_fuzz." + std::to_string(getpid()) + ".bvg";
    }
    ~Setup()
    {
        // The context is unbound before the display is terminated, and the window goes last
        // because the surface draws into its memory.
        kvgEglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        kvgEglTerminate(display);
        kvgDestroyMemoryWindow(window);
        unlink(path.c_str());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static Setup setup;
    FILE* f = fopen(setup.path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    kly::container::String name(setup.path.c_str());
    KlyMappedFileData* file = klyres::createData<KlyMappedFileData>(KLY_RESOURCE_NO_TYPE, nullptr, name);
    if (!file)
        return 0;
    KlyBvg bvg;
    KlyVectorImageDecoderImpl decoder;
    decoder.addDecoder(&bvg);
    {
        KlyVectorImageData image(KLY_RESOURCE_NO_TYPE, nullptr);
        if (decoder.internal_createImage(file, &image) == 0 && image.record)
        {
            kly::openvg::VgCalls vg(kly::openvg::linkedVgApi());
            VGPaint touch = kvgCreatePaint();
            {
                kly::openvg::KlyOpenVGVectorImage object(vg, image.record);
                kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
                // The touch drawing sits between two normal ones, so the second draw runs with
                // whatever state the touch drawing left behind.
                object.draw(0, 0, 64, 64);
                object.drawTouch(0, 0, 64, 64, touch);
                object.draw(0, 0, 64, 64);
                (void)object.cost();
            }
            kvgDestroyPaint(touch);
            // Reading the error also resets it, so an error from this input does not linger into
            // the next.
            kvgGetError();
        }
    }
    KlyResourceData::destroyAndFree(file);
    return 0;
}
