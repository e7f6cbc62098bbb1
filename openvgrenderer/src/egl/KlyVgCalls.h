/*
 * Gives the drawing code OpenVG-style methods that cannot overlap with one another on different
 * threads. Each method of VgCalls passes its table pointer and arguments to locked(), which holds
 * a GraphicsCall for exactly that call. The lock therefore covers single calls and not sequences:
 * another thread may run its own calls between two of them. Because the lock is not recursive,
 * none of these methods may be called while the thread already holds a GraphicsCall.
 */
#ifndef KLY_VG_CALLS_H
#define KLY_VG_CALLS_H

// The renderer's OpenVG calls: each takes the graphics call lock, makes the
// call through the function table, releases the lock and returns the result.

#include "KlyGraphicsLock.h"
#include "KlyVgApi.h"

namespace kly {
namespace openvg {

// One call under the graphics call lock.
template <typename F, typename... A>
auto locked(F function, A... args)
{
    // The guard is destroyed only after the return value has been formed, so the result is fetched
    // under the lock, and an exception would release it too.
    GraphicsCall call;
    // This form also serves functions returning void, where auto becomes void. Pointer arguments
    // are copied as pointers, so the caller's data must stay valid and unchanged until the call
    // returns.
    return function(args...);
}

// Holds nothing but the table reference, so several instances over one table behave alike.
class VgCalls
{
public:
    explicit VgCalls(VgApi const& api) : m_api(api) {}

    void vgAppendPathData(VGPath p, VGint n, VGubyte const* s, void const* d) { locked(m_api.appendPathData, p, n, s, d); }
    VGImage vgChildImage(VGImage i, VGint x, VGint y, VGint w, VGint h) { return locked(m_api.childImage, i, x, y, w, h); }
    void vgClear(VGint x, VGint y, VGint w, VGint h) { locked(m_api.clear, x, y, w, h); }
    void vgClearPath(VGPath p, VGbitfield c) { locked(m_api.clearPath, p, c); }
    void vgCopyImage(VGImage d, VGint dx, VGint dy, VGImage s, VGint sx, VGint sy, VGint w, VGint h, VGboolean t)
    {
        locked(m_api.copyImage, d, dx, dy, s, sx, sy, w, h, t);
    }
    VGImage vgCreateImage(VGImageFormat f, VGint w, VGint h, VGbitfield q) { return locked(m_api.createImage, f, w, h, q); }
    VGPaint vgCreatePaint() { return locked(m_api.createPaint); }
    VGPath vgCreatePath(VGint f, VGPathDatatype t, VGfloat s, VGfloat b, VGint sh, VGint ch, VGbitfield c)
    {
        return locked(m_api.createPath, f, t, s, b, sh, ch, c);
    }
    void vgDestroyImage(VGImage i) { locked(m_api.destroyImage, i); }
    void vgDestroyPaint(VGPaint p) { locked(m_api.destroyPaint, p); }
    void vgDestroyPath(VGPath p) { locked(m_api.destroyPath, p); }
    void vgDrawImage(VGImage i) { locked(m_api.drawImage, i); }
    void vgDrawPath(VGPath p, VGbitfield m) { locked(m_api.drawPath, p, m); }
    // Takes the lock afresh, apart from the call whose error is wanted.
    VGErrorCode vgGetError() { return locked(m_api.getError); }
    void vgGetMatrix(VGfloat* m) { locked(m_api.getMatrix, m); }
    void vgImageSubData(VGImage i, void const* d, VGint s, VGImageFormat f, VGint x, VGint y, VGint w, VGint h)
    {
        locked(m_api.imageSubData, i, d, s, f, x, y, w, h);
    }
    void vgLoadMatrix(VGfloat const* m) { locked(m_api.loadMatrix, m); }
    void vgMultMatrix(VGfloat const* m) { locked(m_api.multMatrix, m); }
    void vgPaintPattern(VGPaint p, VGImage i) { locked(m_api.paintPattern, p, i); }
    void vgReadPixels(void* d, VGint s, VGImageFormat f, VGint x, VGint y, VGint w, VGint h)
    {
        locked(m_api.readPixels, d, s, f, x, y, w, h);
    }
    void vgRemovePathCapabilities(VGPath p, VGbitfield c) { locked(m_api.removePathCapabilities, p, c); }
    void vgScale(VGfloat x, VGfloat y) { locked(m_api.scale, x, y); }
    void vgSetColor(VGPaint p, VGuint c) { locked(m_api.setColor, p, c); }
    void vgSetPaint(VGPaint p, VGbitfield m) { locked(m_api.setPaint, p, m); }
    void vgSetParameterfv(VGHandle o, VGint t, VGint n, VGfloat const* v) { locked(m_api.setParameterfv, o, t, n, v); }
    void vgSetParameteri(VGHandle o, VGint t, VGint v) { locked(m_api.setParameteri, o, t, v); }
    void vgSetf(VGParamType t, VGfloat v) { locked(m_api.setf, t, v); }
    void vgSetfv(VGParamType t, VGint n, VGfloat const* v) { locked(m_api.setfv, t, n, v); }
    void vgSeti(VGParamType t, VGint v) { locked(m_api.seti, t, v); }
    void vgSetiv(VGParamType t, VGint n, VGint const* v) { locked(m_api.setiv, t, n, v); }
    void vgTranslate(VGfloat x, VGfloat y) { locked(m_api.translate, x, y); }

private:
    // Borrowed, so the table must outlive this object; the one from linkedVgApi() does.
    VgApi const& m_api;
};

} // namespace openvg
} // namespace kly

#endif
