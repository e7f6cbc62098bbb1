#ifndef KVG_CORE_H
#define KVG_CORE_H

// Internal state of the vector graphics layer: the one display, its object
// tables, contexts, surfaces and memory windows. Every entry point takes the
// display's mutex for its whole call; the current context, the EGL error and
// the bound API are per thread.

#include <cairo.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <new>

#include "kvg/KvgEGL.h"
#include "kvg/KvgHost.h"
#include "kvg/KvgVG.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"

namespace kvg {

// Largest image or surface side and pixel count.
constexpr int32_t kMaxSide = 8192;
constexpr int32_t kMaxPixels = 16 * 1024 * 1024;
constexpr int kMaxScissorRects = 32;
constexpr int kMaxDashCount = 16;
constexpr int kMaxRampStops = 32;

bool sizeAllowed(int32_t width, int32_t height);

template <typename T, typename... A>
T* make(A&&... args)
{
    void* block = kly_mem_malloc(sizeof(T));
    return block ? new (block) T(static_cast<A&&>(args)...) : nullptr;
}
template <typename T>
void unmake(T* object)
{
    if (object)
    {
        object->~T();
        kly_mem_free(object);
    }
}

// Handles: index + 1 in the low 20 bits, a generation above them, so a stale
// or wrong-kind handle never reaches a freed object.
enum class Kind : uint8_t { None, Path, Paint, Image, Surface, Context };

struct Slot
{
    Kind kind;
    uint16_t generation;
    void* object;
};

class HandleTable
{
public:
    uint32_t add(Kind kind, void* object);
    void* find(uint32_t handle, Kind kind) const;
    void remove(uint32_t handle);
    // Visits every live object of a kind.
    template <typename F>
    void each(Kind kind, F f)
    {
        for (size_t i = 0; i < m_slots.size(); ++i)
            if (m_slots[i].kind == kind)
                f(handleOf(i), m_slots[i].object);
    }

private:
    uint32_t handleOf(size_t index) const
    {
        return static_cast<uint32_t>(index + 1) | (static_cast<uint32_t>(m_slots[index].generation) << 20);
    }
    kly::memory::GrowArray<Slot> m_slots;
};

// Pixel storage shared by an image and its children: premultiplied ARGB32,
// rows top first.
struct Image
{
    cairo_surface_t* root = nullptr;  // a reference of its own
    int32_t ox = 0, oy = 0;           // top-left of this image in the root
    int32_t width = 0, height = 0;
    VGImageFormat format = VG_sRGBA_8888;
    VGbitfield quality = 0;
};
// Pbuffers bound to an image family (kept on the root surface).
uint32_t boundCount(cairo_surface_t* root);
void setBoundCount(cairo_surface_t* root, uint32_t count);

struct Path
{
    VGPathDatatype datatype = VG_PATH_DATATYPE_F;
    float scale = 1.0f, bias = 0.0f;
    VGbitfield capabilities = 0;
    kly::memory::GrowArray<uint8_t> segments;
    kly::memory::GrowArray<float> coords;
};

struct Paint
{
    VGPaintType type = VG_PAINT_TYPE_COLOR;
    float color[4] = {0, 0, 0, 1};
    VGColorRampSpreadMode spread = VG_COLOR_RAMP_SPREAD_PAD;
    bool premultipliedRamp = true;
    int stopCount = 0;
    float stops[kMaxRampStops * 5] = {};
    float linear[4] = {0, 0, 1, 0};
    float radial[5] = {0, 0, 0, 0, 1};
    VGTilingMode tiling = VG_TILE_FILL;
    cairo_surface_t* pattern = nullptr;  // a reference of its own, or null
    int32_t patOx = 0, patOy = 0, patWidth = 0, patHeight = 0;
};

struct Config
{
    EGLint id, red, green, blue, alpha;
};
extern Config const kConfigs[3];

// NativeWindow: an X window on Linux, a Win32 window on Windows.
enum class SurfaceKind : uint8_t { MemoryWindow, NativeWindow, Pbuffer, ImagePbuffer };

struct Surface
{
    SurfaceKind kind = SurfaceKind::Pbuffer;
    Config const* config = nullptr;
    int32_t width = 0, height = 0;
    cairo_surface_t* back = nullptr;  // owned reference
    cairo_t* cr = nullptr;            // drawing state on back, rebuilt after an error
    int32_t ox = 0, oy = 0;           // region of back (image pbuffers draw into the image)
    uintptr_t window = 0;
    uint32_t boundContexts = 0;
    bool deletePending = false;
    void* native = nullptr;  // presentation state of a native window
};

struct Context
{
    Config const* config = nullptr;
    uint32_t handle = 0;
    bool current = false;  // current to some thread
    bool deletePending = false;
    Surface* draw = nullptr;
    uint32_t drawHandle = 0;
    VGErrorCode error = VG_NO_ERROR;

    VGMatrixMode matrixMode = VG_MATRIX_PATH_USER_TO_SURFACE;
    float matrices[4][9];
    VGFillRule fillRule = VG_EVEN_ODD;
    VGImageQuality imageQuality = VG_IMAGE_QUALITY_FASTER;
    VGRenderingQuality renderingQuality = VG_RENDERING_QUALITY_BETTER;
    VGBlendMode blendMode = VG_BLEND_SRC_OVER;
    VGImageMode imageMode = VG_DRAW_IMAGE_NORMAL;
    int scissorCount = 0;  // in rectangles
    int32_t scissor[kMaxScissorRects * 4] = {};
    bool scissoring = false;
    bool masking = false;
    bool colorTransform = false;
    float colorTransformValues[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    float lineWidth = 1.0f;
    VGCapStyle capStyle = VG_CAP_BUTT;
    VGJoinStyle joinStyle = VG_JOIN_MITER;
    float miterLimit = 4.0f;
    int dashCount = 0;
    float dash[kMaxDashCount] = {};
    float dashPhase = 0.0f;
    bool dashPhaseReset = false;
    float tileFillColor[4] = {0, 0, 0, 0};
    float clearColor[4] = {0, 0, 0, 0};
    VGPixelLayout pixelLayout = VG_PIXEL_LAYOUT_UNKNOWN;
    VGPaint fillPaint = VG_INVALID_HANDLE;
    VGPaint strokePaint = VG_INVALID_HANDLE;

    Context();
};

struct MemoryWindow
{
    uintptr_t id = 0;
    int32_t width = 0, height = 0;
    uint8_t* front = nullptr;  // RGBA rows top first
    bool inUse = false;
};

struct Display
{
    std::mutex mutex;
    bool initialized = false;
    HandleTable vgObjects;   // paths, paints, images: one namespace for every context
    HandleTable eglObjects;  // surfaces and contexts
    uint32_t contextCount = 0;
    kly::memory::GrowArray<MemoryWindow> windows;
    uint32_t nextWindow = 1;
    // hooks
    char failName[64] = {};
    uint32_t failCountdown = 0;
    bool loseContext = false;
};

Display& display();

struct ThreadState
{
    Context* context = nullptr;
    EGLint error = EGL_SUCCESS;
    EGLenum api = EGL_NONE;
};
ThreadState& thread();

// True when the hook makes this call fail (the display's mutex is held).
bool hookFails(char const* name);

// VG side helpers used by the EGL side (mutex held).
void setVgError(Context* context, VGErrorCode code);
void destroyAllVgObjects();
Image* findImage(VGImage handle);
MemoryWindow* findWindow(uintptr_t id);
// The surface's back buffer as premultiplied ARGB; quantised to its config.
uint32_t quantizeForConfig(Config const* config, uint32_t argb);
uint32_t unpremultiply(uint32_t argb);
uint32_t premultiply(uint32_t argb);
// A cairo drawing state on the surface, recreated when cairo has put the
// previous one in an error state.
cairo_t* drawingState(Surface* surface);
// Presents a window surface's back buffer.
bool present(Surface* surface);

// A native window surface's frame as the window shows it: width x height
// 32-bit words 0xFFRRGGBB, rows top first, quantised to the surface's config
// (a colour without alpha is already over black). Memory from the memory
// manager (kly_mem_free), null when it runs out.
uint32_t* opaqueFrame(Surface const* surface);

// Presentation on native windows, one file per platform (KvgX11.cpp,
// KvgWin32.cpp): checks the window and takes its size once (a window
// resized later keeps the surface's size until the next surface), copies a
// frame into it, releases what attach took.
bool nativeAttach(Surface* surface, uintptr_t window, int32_t& width, int32_t& height);
bool nativePresent(Surface* surface);
void nativeDetach(Surface* surface);

} // namespace kvg

#endif
