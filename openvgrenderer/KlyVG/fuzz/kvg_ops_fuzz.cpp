// Bytes become calls of the vector graphics layer on a 64 x 64 memory
// window: paths with any segments and floats (NaN and infinities included),
// paints and ramps, images and their rectangles, matrices, scissor counts,
// stale and wrong-kind handles. Nothing may crash, leak or read out of bounds.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "KlyFuzzInput.h"
#include "kvg/KvgEGL.h"
#include "kvg/KvgHost.h"
#include "kvg/KvgVG.h"

namespace {

// EGL state shared by every input. It is built once, on the first input, and kept for the rest of
// the process, while each input creates and destroys its own context on it.
struct Setup
{
    EGLDisplay display;
    EGLConfig config;
    EGLSurface surface;
    uintptr_t window;
    // The display is shut down before the window goes, because the surface created on that window
    // belongs to the display.
    ~Setup()
    {
        kvgEglTerminate(display);
        kvgDestroyMemoryWindow(window);
    }
    // The order matters: the display must be initialized before configs can be asked for, and the
    // surface needs both a config and the window. Binding the OpenVG API makes the later context
    // creation yield an OpenVG context.
    Setup()
    {
        display = kvgEglGetDisplay(EGL_DEFAULT_DISPLAY);
        kvgEglInitialize(display, nullptr, nullptr);
        kvgEglBindAPI(EGL_OPENVG_API);
        EGLint count = 0;
        kvgEglGetConfigs(display, &config, 1, &count);
        window = kvgCreateMemoryWindow(64, 64);
        surface = kvgEglCreateWindowSurface(display, config, window, nullptr);
    }
};

// Half of the kind bytes give tame values in steps of 0.75 from -96 to 95.25, so that shapes often
// meet the 64 x 64 window; the others give NaN, an infinity or raw bits.
float number(klytest::FuzzInput& in)
{
    uint8_t kind = in.byte();
    switch (kind % 8)
    {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3:
    {
        // Any 32-bit pattern can become a float here, denormals and huge magnitudes included;
        // memcpy reinterprets the bits without breaking the aliasing rules.
        uint32_t w = in.word();
        float f;
        memcpy(&f, &w, 4);
        return f;
    }
    default: return static_cast<float>(static_cast<int8_t>(in.byte())) * 0.75f;
    }
}

// Chooses a handle for the next call, mostly one created earlier in the same input. With three
// handles, byte 7 picks index 1. The empty check also keeps the modulo from dividing by zero.
VGHandle pick(klytest::FuzzInput& in, std::vector<VGHandle> const& handles)
{
    uint8_t b = in.byte();
    if (b >= 250 || handles.empty())
        return static_cast<VGHandle>(in.word());  // any value: stale, wrong kind, garbage
    return handles[b % handles.size()];
}

// Indexed with a literal % 9 at each use, so those have to change along with the number of
// entries.
VGImageFormat const kFormats[] = {VG_sRGBA_8888, VG_sABGR_8888, VG_sRGB_565, VG_sL_8, VG_A_8, VG_A_1,
                                  VG_sARGB_8888, VG_lRGBA_8888, VG_sRGBA_8888_PRE};
VGParamType const kParams[] = {VG_MATRIX_MODE, VG_FILL_RULE, VG_IMAGE_QUALITY, VG_RENDERING_QUALITY, VG_BLEND_MODE,
                               VG_IMAGE_MODE, VG_SCISSOR_RECTS, VG_COLOR_TRANSFORM, VG_COLOR_TRANSFORM_VALUES,
                               VG_STROKE_LINE_WIDTH, VG_STROKE_CAP_STYLE, VG_STROKE_JOIN_STYLE,
                               VG_STROKE_MITER_LIMIT, VG_STROKE_DASH_PATTERN, VG_STROKE_DASH_PHASE,
                               VG_STROKE_DASH_PHASE_RESET, VG_TILE_FILL_COLOR, VG_CLEAR_COLOR, VG_SCISSORING,
                               VG_MASKING, VG_PIXEL_LAYOUT, VG_MAX_DASH_COUNT};
// Indexed with a literal % 8, which must match the number of entries.
VGint const kPaintParams[] = {VG_PAINT_TYPE, VG_PAINT_COLOR, VG_PAINT_COLOR_RAMP_SPREAD_MODE,
                              VG_PAINT_COLOR_RAMP_PREMULTIPLIED, VG_PAINT_COLOR_RAMP_STOPS,
                              VG_PAINT_LINEAR_GRADIENT, VG_PAINT_RADIAL_GRADIENT, VG_PAINT_PATTERN_TILING_MODE};

// An enumerated value near the parameter's range, or anything.
VGint value(klytest::FuzzInput& in, VGint base)
{
    uint8_t b = in.byte();
    // For base 0x1B00, byte 13 gives 0x1B05; bytes from 200 up take a whole word instead.
    return b < 200 ? base + (b % 8) : static_cast<VGint>(in.word());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static Setup setup;
    klytest::FuzzInput in{data, size};
    EGLContext context = kvgEglCreateContext(setup.display, setup.config, EGL_NO_CONTEXT, nullptr);
    if (!kvgEglMakeCurrent(setup.display, setup.surface, setup.surface, context))
        return 0;
    // Handles are appended unchecked and stay listed after their object is destroyed, which is how
    // pick comes to return stale ones.
    std::vector<VGHandle> paths, paints, images;
    // Shared scratch for coordinates and parameter vectors. The largest need is a path of 63 cubic
    // segments with six coordinates each, 378 floats.
    std::vector<float> floats(1024);
    // Large enough for the largest read below (69 x 63 pixels at a stride of
    // 69 pixels): the layer writes what the caller's stride and height span.
    std::vector<uint32_t> pixels(70 * 64 + 64);
    // The cap of 64 operations bounds the time one input can take.
    for (int op = 0; op < 64 && in.n > 0; ++op)
    {
        switch (in.byte() % 20)
        {
        case 0:
            paths.push_back(kvgCreatePath(VG_PATH_FORMAT_STANDARD, static_cast<VGPathDatatype>(in.byte() % 5),
                                          number(in), number(in), 0, 0, in.word()));
            break;
        case 1:
        {
            VGint count = in.byte() % 64;
            // The extra element keeps data() pointing at real storage when count is 0.
            std::vector<VGubyte> segments(static_cast<size_t>(count) + 1);
            // Values 0 to 25 cover the defined segment commands in absolute and relative form; 26
            // and 27 are unknown commands.
            for (VGint i = 0; i < count; ++i)
                segments[static_cast<size_t>(i)] = in.byte() % 28;
            // All floats are refilled, not just those the segments use; once the input runs out,
            // the rest become 1.
            for (float& f : floats)
                f = in.n ? number(in) : 1.0f;
            kvgAppendPathData(pick(in, paths), count, segments.data(), floats.data());
            break;
        }
        // Modes 1 to 3 are stroke, fill and both; 0 and 4 are invalid on purpose.
        case 2: kvgDrawPath(pick(in, paths), in.byte() % 5); break;
        case 3: paints.push_back(kvgCreatePaint()); break;
        case 4:
        {
            VGint param = kPaintParams[in.byte() % 8];
            // Up to 47 values, so a ramp, which takes five floats per stop, can also arrive with
            // an incomplete last stop.
            VGint count = in.byte() % 48;
            for (VGint i = 0; i < count; ++i)
                floats[static_cast<size_t>(i)] = number(in);
            if (in.byte() & 1)
                kvgSetParameterfv(pick(in, paints), param, count, floats.data());
            else
                kvgSetParameteri(pick(in, paints), param, value(in, param == VG_PAINT_TYPE ? 0x1B00 : 0x1C00));
            break;
        }
        case 5: kvgSetColor(pick(in, paints), in.word()); break;
        case 6:
            // Width and height are signed bytes, so zero and negative sizes are tried as well.
            images.push_back(kvgCreateImage(kFormats[in.byte() % 9], static_cast<int8_t>(in.byte()),
                                            static_cast<int8_t>(in.byte()), in.byte() % 9));
            break;
        case 7:
        {
            for (uint32_t& p : pixels)
                p = in.word();
            VGint stride = static_cast<int8_t>(in.byte()) * 4;
            // A negative stride walks back from the middle of the buffer.
            uint8_t* base = reinterpret_cast<uint8_t*>(pixels.data()) + (stride < 0 ? 32 * 256 : 0);
            VGint w = in.byte() % 40, h = in.byte() % 16;
            kvgImageSubData(pick(in, images), base, stride, kFormats[in.byte() % 9],
                            static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()), w, h);
            break;
        }
        case 8:
            // The result joins the same list, so a child can become the parent of a further child.
            images.push_back(kvgChildImage(pick(in, images), static_cast<int8_t>(in.byte()),
                                           static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()),
                                           static_cast<int8_t>(in.byte())));
            break;
        case 9:
            // Both picks can return the same image, which makes overlapping copies possible.
            kvgCopyImage(pick(in, images), static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()),
                         pick(in, images), static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()),
                         static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()), VG_FALSE);
            break;
        case 10: kvgDrawImage(pick(in, images)); break;
        case 11: kvgPaintPattern(pick(in, paints), pick(in, images)); break;
        case 12:
        {
            VGParamType p = kParams[in.byte() % (sizeof(kParams) / sizeof(kParams[0]))];
            // The integer form clears the low byte of the parameter to get its base: 0x1102
            // becomes 0x1100, and value then mostly yields 0x1100 to 0x1107.
            if (in.byte() & 1)
                kvgSetf(p, number(in));
            else
                kvgSeti(p, value(in, static_cast<VGint>(p) & ~0xFF));
            break;
        }
        case 13:
        {
            VGParamType p = kParams[in.byte() % (sizeof(kParams) / sizeof(kParams[0]))];
            // Up to 139 values: as scissor rectangles of four integers, that is 34 whole ones and
            // three left over.
            VGint count = in.byte() % 140;
            std::vector<VGint> ints(static_cast<size_t>(count) + 1);
            for (VGint i = 0; i < count; ++i)
            {
                floats[static_cast<size_t>(i)] = number(in);
                ints[static_cast<size_t>(i)] = static_cast<int8_t>(in.byte());
            }
            if (in.byte() & 1)
                kvgSetfv(p, count, floats.data());
            else
                kvgSetiv(p, count, ints.data());
            break;
        }
        case 14:
        {
            // The four matrix modes are consecutive, so the offset stays valid. The mode persists,
            // and later translate and scale operations act on the matrix chosen here.
            kvgSeti(VG_MATRIX_MODE, VG_MATRIX_PATH_USER_TO_SURFACE + in.byte() % 4);
            float m[9];
            for (float& f : m)
                f = number(in);
            kvgLoadMatrix(m);
            break;
        }
        case 15:
            if (in.byte() & 1)
                kvgTranslate(number(in), number(in));
            else
                kvgScale(number(in), number(in));
            break;
        case 16:
            kvgClear(static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()),
                     static_cast<int8_t>(in.byte()));
            break;
        case 17:
        {
            VGint w = in.byte() % 70, h = in.byte() % 64;
            kvgReadPixels(pixels.data(), w * 4, kFormats[in.byte() % 9], static_cast<int8_t>(in.byte()),
                          static_cast<int8_t>(in.byte()), w, h);
            break;
        }
        case 18: kvgSetPaint(pick(in, paints), in.byte() % 4); break;
        // Operation 19 destroys an object but leaves its handle listed, so later operations can
        // use or destroy it again.
        default:
            switch (in.byte() % 3)
            {
            case 0: kvgDestroyPath(pick(in, paths)); break;
            case 1: kvgDestroyPaint(pick(in, paints)); break;
            default: kvgDestroyImage(pick(in, images)); break;
            }
        }
    }
    kvgGetError();
    kvgEglSwapBuffers(setup.display, setup.surface);
    // The context is released first, since EGL puts off destroying one that is still current.
    kvgEglMakeCurrent(setup.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    kvgEglDestroyContext(setup.display, context);  // the last context: every object goes
    return 0;
}
