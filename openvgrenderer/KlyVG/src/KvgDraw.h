#ifndef KVG_DRAW_H
#define KVG_DRAW_H

// Helpers shared by the VG entry points (the display's mutex is held).

#include "KvgCore.h"

namespace kvg {

// One VG entry point: holds the display's mutex, knows the calling thread's
// context (none: the call does nothing) and whether a hook fails it.
struct VgCall
{
    explicit VgCall(char const* name);
    void error(VGErrorCode code);
    std::lock_guard<std::mutex> lock;
    Context* context;
    bool failing;
};

Path* findPath(VGPath handle);
Paint* findPaint(VGPaint handle);
void destroyImage(Image* image);
bool finite(float const* values, int count);
float clamp01(float v);
void transformColor(Context const* c, float const* in, float* out);
cairo_matrix_t surfaceMatrix(Surface const* surface, float const* vgMatrix);
bool usable(cairo_matrix_t const& m);
cairo_t* beginDraw(Context* c);
void endDraw(Context* c, cairo_t* cr);
bool buildPath(cairo_t* cr, Path const* path);
bool setPaintSource(Context* c, cairo_t* cr, VGPaint handle, float const* paintToUser);
// A scratch surface of the target's size and a drawing state on it with
// cr's transform; null when out of memory.
cairo_t* scratchLike(cairo_t* cr, cairo_format_t format, cairo_surface_t** surface);
bool setPatternSource(Context* c, cairo_t* cr, Paint const* paint, cairo_matrix_t const& userToPaint);

} // namespace kvg

#endif
