// Context and paint parameters of the vector graphics layer.

#include <math.h>
#include <string.h>

#include "KvgCore.h"
#include "KvgDraw.h"

namespace kvg {

namespace {

// One parameter value as both forms.
struct Values
{
    // The number of values behind f or i. It may be 0 with both pointers null, so it must be
    // checked before at or intAt is called.
    VGint count;
    // One of f and i is set and the other is null. The accessors look at f first, so the setters
    // below can share their code for float and integer calls.
    VGfloat const* f;
    VGint const* i;
    float at(VGint k) const { return f ? f[k] : static_cast<float>(i[k]); }
    VGint intAt(VGint k) const
    {
        if (!f)
            return i[k];
        float v = f[k];
        // Only NaN differs from itself. It has no integer value, and converting it would be
        // undefined, so it counts as 0.
        if (!(v == v))
            return 0;
        // Rounds down, not towards zero: 2.7 becomes 2 and -0.5 becomes -1. Double is needed
        // because float can't hold 2147483647 exactly.
        double d = floor(static_cast<double>(v));
        // Values outside the integer range stop at its ends, so 3e9 gives VG_MAXINT. Converting
        // them directly would be undefined.
        return d >= 2147483647.0 ? VG_MAXINT : (d <= -2147483648.0 ? -VG_MAXINT - 1 : static_cast<VGint>(d));
    }
};

bool isVectorParam(VGParamType type)
{
    return type == VG_SCISSOR_RECTS || type == VG_COLOR_TRANSFORM_VALUES || type == VG_STROKE_DASH_PATTERN ||
           type == VG_TILE_FILL_COLOR || type == VG_CLEAR_COLOR;
}

bool isReadOnly(VGParamType type)
{
    // The range test relies on the enum values between the two limits being read-only as well.
    return type == VG_SCREEN_LAYOUT || (type >= VG_MAX_SCISSOR_RECTS && type <= VG_MAX_GAUSSIAN_STD_DEVIATION);
}

// Sets a context parameter; false for an illegal parameter or value.
bool setParam(Context* c, VGParamType type, Values const& v, bool vectorCall)
{
    // Writing a read-only parameter is ignored and raises no error, hence true.
    if (isReadOnly(type))
        return true;
    // A single-value parameter may also come through a vector call if it brings exactly one value.
    // A vector parameter is refused in a scalar call, even where one value would do.
    if (!isVectorParam(type))
    {
        if (v.count != 1)
            return false;
    }
    else if (!vectorCall)
        return false;
    // An empty vector has no first value to read. The vector cases below don't use n.
    VGint n = v.count > 0 ? v.intAt(0) : 0;
    // Each case checks its input before it stores anything, so a refused call leaves the context
    // as it was.
    switch (type)
    {
    case VG_MATRIX_MODE:
        if (n < VG_MATRIX_PATH_USER_TO_SURFACE || n > VG_MATRIX_STROKE_PAINT_TO_USER)
            return false;
        c->matrixMode = static_cast<VGMatrixMode>(n);
        return true;
    case VG_FILL_RULE:
        if (n != VG_EVEN_ODD && n != VG_NON_ZERO)
            return false;
        c->fillRule = static_cast<VGFillRule>(n);
        return true;
    case VG_IMAGE_QUALITY:
        if (n != VG_IMAGE_QUALITY_NONANTIALIASED && n != VG_IMAGE_QUALITY_FASTER && n != VG_IMAGE_QUALITY_BETTER)
            return false;
        c->imageQuality = static_cast<VGImageQuality>(n);
        return true;
    case VG_RENDERING_QUALITY:
        if (n < VG_RENDERING_QUALITY_NONANTIALIASED || n > VG_RENDERING_QUALITY_BETTER)
            return false;
        c->renderingQuality = static_cast<VGRenderingQuality>(n);
        return true;
    case VG_BLEND_MODE:
        // Source-in and destination-in would clear outside the shape in cairo.
        if (n < VG_BLEND_SRC || n > VG_BLEND_ADDITIVE || n == VG_BLEND_SRC_IN || n == VG_BLEND_DST_IN)
            return false;
        c->blendMode = static_cast<VGBlendMode>(n);
        return true;
    case VG_IMAGE_MODE:
        if (n != VG_DRAW_IMAGE_NORMAL && n != VG_DRAW_IMAGE_MULTIPLY)
            return false;
        c->imageMode = static_cast<VGImageMode>(n);
        return true;
    case VG_COLOR_TRANSFORM:
    case VG_STROKE_DASH_PHASE_RESET:
    case VG_MASKING:
    case VG_SCISSORING:
        // Only the two boolean values pass. The four switches share this check, and the
        // conditional chain below picks the field to assign.
        if (n != VG_FALSE && n != VG_TRUE)
            return false;
        (type == VG_COLOR_TRANSFORM ? c->colorTransform
         : type == VG_MASKING       ? c->masking
         : type == VG_SCISSORING    ? c->scissoring
                                    : c->dashPhaseReset) = n == VG_TRUE;
        return true;
    case VG_STROKE_CAP_STYLE:
        if (n < VG_CAP_BUTT || n > VG_CAP_SQUARE)
            return false;
        c->capStyle = static_cast<VGCapStyle>(n);
        return true;
    case VG_STROKE_JOIN_STYLE:
        if (n < VG_JOIN_MITER || n > VG_JOIN_BEVEL)
            return false;
        c->joinStyle = static_cast<VGJoinStyle>(n);
        return true;
    case VG_PIXEL_LAYOUT:
        if (n < VG_PIXEL_LAYOUT_UNKNOWN || n > VG_PIXEL_LAYOUT_BGR_HORIZONTAL)
            return false;
        c->pixelLayout = static_cast<VGPixelLayout>(n);
        return true;
    case VG_STROKE_LINE_WIDTH:
    case VG_STROKE_MITER_LIMIT:
    case VG_STROKE_DASH_PHASE:
    {
        float f = v.at(0);
        // Infinity and NaN are refused. The sign isn't checked, so a negative number is stored as
        // it is.
        if (!isfinite(f))
            return false;
        (type == VG_STROKE_LINE_WIDTH ? c->lineWidth : type == VG_STROKE_MITER_LIMIT ? c->miterLimit : c->dashPhase) =
            f;
        return true;
    }
    case VG_SCISSOR_RECTS:
    {
        // A rectangle takes four values, so a count of 6 is an error. An empty list is valid and
        // leaves no rectangles.
        if (v.count % 4 != 0)
            return false;
        VGint rects = v.count / 4;
        // Rectangles past the maximum are dropped without an error, which also keeps the loop
        // inside the array.
        if (rects > kMaxScissorRects)
            rects = kMaxScissorRects;
        for (VGint k = 0; k < rects * 4; ++k)
            c->scissor[k] = v.intAt(k);
        c->scissorCount = rects;
        return true;
    }
    case VG_STROKE_DASH_PATTERN:
    {
        VGint count = v.count > kMaxDashCount ? kMaxDashCount : v.count;
        // The whole pattern is checked before the first value is written. A bad value at the end
        // would otherwise leave a half-changed dash array with the old count. Values past the
        // maximum are neither checked nor stored.
        for (VGint k = 0; k < count; ++k)
            if (!isfinite(v.at(k)))
                return false;
        for (VGint k = 0; k < count; ++k)
            c->dash[k] = v.at(k);
        c->dashCount = count;
        return true;
    }
    case VG_COLOR_TRANSFORM_VALUES:
    case VG_TILE_FILL_COLOR:
    case VG_CLEAR_COLOR:
    {
        VGint need = type == VG_COLOR_TRANSFORM_VALUES ? 8 : 4;
        if (v.count != need)
            return false;
        // Values are collected here first, so a non-finite one found late leaves the stored colour
        // intact.
        float tmp[8];
        for (VGint k = 0; k < need; ++k)
        {
            tmp[k] = v.at(k);
            if (!isfinite(tmp[k]))
                return false;
        }
        if (type == VG_COLOR_TRANSFORM_VALUES)
        {
            for (int k = 0; k < 8; ++k)
            {
                // The first four values are limited to 127 either way and the last four to 1, so
                // 200 is stored as 127 in the first half and as 1 in the second. The tile and
                // clear colours are stored without limits.
                float limit = k < 4 ? 127.0f : 1.0f;
                c->colorTransformValues[k] = tmp[k] < -limit ? -limit : (tmp[k] > limit ? limit : tmp[k]);
            }
        }
        else
            memcpy(type == VG_TILE_FILL_COLOR ? c->tileFillColor : c->clearColor, tmp, sizeof(float) * 4);
        return true;
    }
    default: return false;
    }
}

bool validValues(VGint count, void const* values)
{
    // An empty list may have a null pointer. Otherwise the pointer must be set and aligned to 4
    // bytes, the size of both value types.
    return count >= 0 && (count == 0 || (values && (reinterpret_cast<uintptr_t>(values) & 3) == 0));
}

bool setPaintParam(Paint* p, VGint type, Values const& v, bool vectorCall)
{
    bool vector = type == VG_PAINT_COLOR || type == VG_PAINT_COLOR_RAMP_STOPS || type == VG_PAINT_LINEAR_GRADIENT ||
                  type == VG_PAINT_RADIAL_GRADIENT;
    // The same rule as in setParam: vector parameters need a vector call, the others exactly one
    // value.
    if (vector && !vectorCall)
        return false;
    if (!vector && v.count != 1)
        return false;
    VGint n = vector ? 0 : v.intAt(0);
    switch (type)
    {
    case VG_PAINT_TYPE:
        if (n < VG_PAINT_TYPE_COLOR || n > VG_PAINT_TYPE_PATTERN)
            return false;
        p->type = static_cast<VGPaintType>(n);
        return true;
    case VG_PAINT_COLOR_RAMP_SPREAD_MODE:
        if (n < VG_COLOR_RAMP_SPREAD_PAD || n > VG_COLOR_RAMP_SPREAD_REFLECT)
            return false;
        p->spread = static_cast<VGColorRampSpreadMode>(n);
        return true;
    case VG_PAINT_COLOR_RAMP_PREMULTIPLIED:
        if (n != VG_FALSE && n != VG_TRUE)
            return false;
        p->premultipliedRamp = n == VG_TRUE;
        return true;
    case VG_PAINT_PATTERN_TILING_MODE:
        if (n < VG_TILE_FILL || n > VG_TILE_REFLECT)
            return false;
        p->tiling = static_cast<VGTilingMode>(n);
        return true;
    case VG_PAINT_COLOR:
    case VG_PAINT_LINEAR_GRADIENT:
    case VG_PAINT_RADIAL_GRADIENT:
    {
        VGint need = type == VG_PAINT_RADIAL_GRADIENT ? 5 : 4;
        // The count must match exactly: five values for a radial gradient, four for a colour or a
        // linear gradient.
        if (v.count != need)
            return false;
        float* dst = type == VG_PAINT_COLOR ? p->color : type == VG_PAINT_LINEAR_GRADIENT ? p->linear : p->radial;
        for (VGint k = 0; k < need; ++k)
            dst[k] = v.at(k);
        return true;
    }
    case VG_PAINT_COLOR_RAMP_STOPS:
    {
        if (v.count % 5 != 0)
            return false;
        // Stops past the maximum are ignored.
        VGint stops = v.count / 5 > kMaxRampStops ? kMaxRampStops : v.count / 5;
        // A stop is five values in a row. A count of 10 gives two stops, 12 was refused above, and
        // an empty list sets the stop count to 0.
        for (VGint k = 0; k < stops * 5; ++k)
            p->stops[k] = v.at(k);
        p->stopCount = stops;
        return true;
    }
    default: return false;
    }
}

void setObjectParam(VgCall& call, VGHandle object, VGint type, Values const& v, bool vectorCall)
{
    Paint* p = findPaint(object);
    if (!p)
    {
        // A path or image handle is valid but has nothing to set here, so it gives an illegal
        // argument. Only a handle that is none of the three counts as bad.
        bool other = findPath(object) || findImage(object);
        // Paths and images have read-only parameters only.
        return call.error(other ? VG_ILLEGAL_ARGUMENT_ERROR : VG_BAD_HANDLE_ERROR);
    }
    if (!setPaintParam(p, type, v, vectorCall))
        call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

} // namespace

} // namespace kvg

using namespace kvg;

extern "C" {

void kvgSetf(VGParamType type, VGfloat value)
{
    VgCall call("vgSetf");
    // The value is passed by address as a list of one. The pointer is used only during the call,
    // so pointing at the argument is fine.
    if (call.context && !setParam(call.context, type, Values{1, &value, nullptr}, false))
        call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

void kvgSeti(VGParamType type, VGint value)
{
    VgCall call("vgSeti");
    if (call.context && !setParam(call.context, type, Values{1, nullptr, &value}, false))
        call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

void kvgSetfv(VGParamType type, VGint count, VGfloat const* values)
{
    VgCall call("vgSetfv");
    if (!call.context)
        return;
    // The order matters: setParam reads through the pointer, so it may run only after validValues
    // has accepted it.
    if (!validValues(count, values) || !setParam(call.context, type, Values{count, values, nullptr}, true))
        call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

void kvgSetiv(VGParamType type, VGint count, VGint const* values)
{
    VgCall call("vgSetiv");
    if (!call.context)
        return;
    if (!validValues(count, values) || !setParam(call.context, type, Values{count, nullptr, values}, true))
        call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

void kvgSetParameteri(VGHandle object, VGint paramType, VGint value)
{
    VgCall call("vgSetParameteri");
    if (call.context)
        setObjectParam(call, object, paramType, Values{1, nullptr, &value}, false);
}

void kvgSetParameterfv(VGHandle object, VGint paramType, VGint count, VGfloat const* values)
{
    VgCall call("vgSetParameterfv");
    if (!call.context)
        return;
    if (!validValues(count, values))
    {
        // The handle error takes precedence over bad values. setObjectParam isn't reached on this
        // path, so the handle has to be looked up here.
        if (!findPaint(object) && !findPath(object) && !findImage(object))
            return call.error(VG_BAD_HANDLE_ERROR);
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    }
    setObjectParam(call, object, paramType, Values{count, values, nullptr}, true);
}

} // extern "C"
