// Images of the vector graphics layer: pixel formats, image storage shared
// with child images, copies, image drawing, clearing and reading pixels.

#include <math.h>
#include <string.h>

#include "KvgCore.h"
#include "KvgDraw.h"

namespace kvg {

namespace {

// cairo tells user data entries apart by the address of the key, so boundCount and setBoundCount
// must both use this one object.
cairo_user_data_key_t const kBoundKey = {0};

// These are the formats an image can be created with. User data may also come as VG_sARGB_8888,
// which dataFormatSupported adds.
bool imageFormatSupported(VGImageFormat f)
{
    return f == VG_sRGBA_8888 || f == VG_sABGR_8888 || f == VG_sRGB_565 || f == VG_sL_8 || f == VG_A_8 ||
           f == VG_A_1;
}

bool dataFormatSupported(VGImageFormat f) { return imageFormatSupported(f) || f == VG_sARGB_8888; }

int bitsOf(VGImageFormat f)
{
    switch (f)
    {
    case VG_sRGB_565: return 16;
    case VG_sL_8:
    case VG_A_8: return 8;
    case VG_A_1: return 1;
    // The 32-bit formats land here. So would an unknown value, which is why checkData tests the
    // format before it asks for the size.
    default: return 32;
    }
}

uint32_t argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return (a << 24) | (r << 16) | (g << 8) | b; }

// The four helpers round to nearest, which makes a trip through 5 or 6 bits stable: 16 expands to
// 132, and to5(132) is 16 again. Quantizing a stored pixel a second time therefore doesn't let it
// drift.
uint32_t expand5(uint32_t v) { return (v * 255 + 15) / 31; }
uint32_t expand6(uint32_t v) { return (v * 255 + 31) / 63; }
uint32_t to5(uint32_t v) { return (v * 31 + 127) / 255; }
uint32_t to6(uint32_t v) { return (v * 63 + 127) / 255; }

// One pixel of user data as unpremultiplied ARGB.
uint32_t decode(VGImageFormat f, uint8_t const* row, int32_t x)
{
    switch (f)
    {
    case VG_sRGBA_8888:
    case VG_sABGR_8888:
    case VG_sARGB_8888:
    {
        uint32_t w;
        // The pixel is read as one native 32-bit word, and the shifts below count from its top
        // byte. As VG_sRGBA_8888 the word 0x11223380 has red 0x11 and alpha 0x80, so it becomes
        // 0x80112233.
        memcpy(&w, row + static_cast<size_t>(x) * 4, 4);
        if (f == VG_sRGBA_8888)
            return argb(w & 0xFF, w >> 24, (w >> 16) & 0xFF, (w >> 8) & 0xFF);
        if (f == VG_sABGR_8888)
            return argb(w >> 24, w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF);
        return w;
    }
    case VG_sRGB_565:
    {
        uint16_t w;
        memcpy(&w, row + static_cast<size_t>(x) * 2, 2);
        return argb(255, expand5(w >> 11), expand6((w >> 5) & 0x3F), expand5(w & 0x1F));
    }
    case VG_sL_8: return argb(255, row[x], row[x], row[x]);
    // Alpha-only data becomes white with that alpha. After premultiply the four channels are
    // equal, the same form quantizeForImage stores.
    case VG_A_8: return argb(row[x], 255, 255, 255);
    // Bits are taken from the least significant end: x = 10 reads bit 2 of byte 1. A clear bit
    // gives white with zero alpha, which premultiply turns into 0.
    default: return ((row[x >> 3] >> (x & 7)) & 1) ? 0xFFFFFFFFu : 0x00FFFFFFu;
    }
}

// The inverse of decode for the 32-bit formats only. It writes four bytes whatever the format, so
// callers must admit no narrower one; kvgReadPixels checks this.
void encode(VGImageFormat f, uint8_t* row, int32_t x, uint32_t p)
{
    uint32_t a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    uint32_t w = p;
    if (f == VG_sRGBA_8888)
        w = (r << 24) | (g << 16) | (b << 8) | a;
    else if (f == VG_sABGR_8888)
        w = (a << 24) | (b << 16) | (g << 8) | r;
    memcpy(row + static_cast<size_t>(x) * 4, &w, 4);
}

uint8_t luminance(uint32_t p)
{
    // The weights add up to 1, so white gives 255.5 after rounding is added and still fits in a
    // byte. Pure green gives 182.
    double l = 0.2126 * ((p >> 16) & 0xFF) + 0.7152 * ((p >> 8) & 0xFF) + 0.0722 * (p & 0xFF);
    return static_cast<uint8_t>(l + 0.5);
}

} // namespace

uint32_t premultiply(uint32_t p)
{
    uint32_t a = p >> 24;
    if (a == 255)
        return p;
    // Rounds to nearest, and no channel can come out above alpha: c = 255 with a = 128 gives 32767
    // / 255 = 128.
    auto m = [a](uint32_t c) { return (c * a + 127) / 255; };
    return argb(a, m((p >> 16) & 0xFF), m((p >> 8) & 0xFF), m(p & 0xFF));
}

uint32_t unpremultiply(uint32_t p)
{
    uint32_t a = p >> 24;
    if (a == 255)
        return p;
    // A fully transparent pixel has no colour to recover, and the division below would be by zero.
    if (a == 0)
        return 0;
    auto u = [a](uint32_t c) {
        uint32_t v = (c * 255 + a / 2) / a;
        // A channel larger than its alpha would pass 255 and spill into the neighbouring byte in
        // argb. With c = 200 and a = 100 the quotient is 510, cut to 255.
        return v > 255 ? 255u : v;
    };
    return argb(a, u((p >> 16) & 0xFF), u((p >> 8) & 0xFF), u(p & 0xFF));
}

// A premultiplied pixel as an image of the format stores it.
uint32_t quantizeForImage(VGImageFormat f, uint32_t p)
{
    // Storage is premultiplied ARGB32 for every image format. The format shows only in the values:
    // each pixel is reduced here to what the format could hold and widened again, so drawing code
    // needs no case per format.
    switch (f)
    {
    case VG_sRGB_565:
    {
        // Rounding is done on the unpremultiplied colour and alpha is then dropped.
        // Half-transparent red 0x80800000 becomes opaque red 0xFFFF0000, and a fully transparent
        // pixel becomes opaque black.
        uint32_t u = unpremultiply(p);
        return argb(255, expand5(to5((u >> 16) & 0xFF)), expand6(to6((u >> 8) & 0xFF)), expand5(to5(u & 0xFF)));
    }
    case VG_sL_8:
    {
        uint32_t l = luminance(unpremultiply(p));
        return argb(255, l, l, l);
    }
    case VG_A_8:
    {
        uint32_t a = p >> 24;
        return argb(a, a, a, a);
    }
    // Alpha is cut to one bit at the middle: 127 gives a clear pixel, 128 a solid white one.
    case VG_A_1: return (p >> 24) >= 128 ? 0xFFFFFFFFu : 0;
    default: return p;
    }
}

uint32_t quantizeForConfig(Config const* config, uint32_t p)
{
    // With eight alpha bits the pixel is kept whole. The input is premultiplied, which is why the
    // code below gets the colour over black simply by replacing alpha with 255.
    if (config->alpha == 8)
        return p;
    // No alpha channel: the colour over black, opaque.
    uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    // Red depth 5 stands for a 5-6-5 layout. Half-transparent white 0x80808080 comes out as
    // 0xFF848284, since 128 goes to 16 and back to 132 in five bits, and to 32 and back to 130 in
    // six.
    if (config->red == 5)
    {
        r = expand5(to5(r));
        g = expand6(to6(g));
        b = expand5(to5(b));
    }
    return argb(255, r, g, b);
}

uint32_t boundCount(cairo_surface_t* root)
{
    // The count itself is kept in the pointer value, and a surface without the entry yields null,
    // hence 0. As it sits on the root, a parent and its child images share one count, and a
    // nonzero count makes the image calls below fail with VG_IMAGE_IN_USE_ERROR.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cairo_surface_get_user_data(root, &kBoundKey)));
}

void setBoundCount(cairo_surface_t* root, uint32_t count)
{
    // The pointer is a number and not memory, so no destroy function is given.
    cairo_surface_set_user_data(root, &kBoundKey, reinterpret_cast<void*>(static_cast<uintptr_t>(count)), nullptr);
}

namespace {

uint32_t* pixelRow(cairo_surface_t* s, int32_t y)
{
    // Row y counts from the top of the storage and the stride is in bytes. Callers add the image's
    // own ox and oy, flush the surface before touching pixels, and mark it dirty after writing.
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                       static_cast<size_t>(y) * cairo_image_surface_get_stride(s));
}

// Checks user data: format, size, pointer alignment.
bool checkData(VgCall& call, void const* data, VGImageFormat format, VGint width, VGint height)
{
    if (!dataFormatSupported(format))
    {
        call.error(VG_UNSUPPORTED_IMAGE_FORMAT_ERROR);
        return false;
    }
    // One-bit data gives 0 bytes here, and the test for more than one byte keeps that out of the
    // modulo. 16-bit data must be aligned to 2 and 32-bit data to 4.
    int bytes = bitsOf(format) / 8;
    if (!data || width <= 0 || height <= 0 || (bytes > 1 && (reinterpret_cast<uintptr_t>(data) % bytes) != 0))
    {
        call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        return false;
    }
    return true;
}

// Clips [x, x + w) x [y, y + h) to [0, maxW) x [0, maxH), moving the data
// offsets along.
bool clipRect(int32_t& x, int32_t& y, int32_t& w, int32_t& h, int32_t maxW, int32_t maxH, int32_t& dx, int32_t& dy)
{
    // The far edges are computed in 64 bits, because x + w can pass the 32-bit range for values
    // taken straight from the caller.
    int64_t x0 = x, y0 = y, x1 = static_cast<int64_t>(x) + w, y1 = static_cast<int64_t>(y) + h;
    dx = dy = 0;
    if (x0 < 0)
    {
        // The cut-off part becomes an offset into the data. With x = -3, w = 10 and maxW = 5 the
        // result is x = 0, w = 5 and dx = 3.
        dx = static_cast<int32_t>(-x0);
        x0 = 0;
    }
    if (y0 < 0)
    {
        dy = static_cast<int32_t>(-y0);
        y0 = 0;
    }
    if (x1 > maxW)
        x1 = maxW;
    if (y1 > maxH)
        y1 = maxH;
    // Nothing is left to process. The rectangle keeps its old values then, so callers must stop on
    // false; they treat it as a call without effect and not as an error.
    if (x1 <= x0 || y1 <= y0)
        return false;
    x = static_cast<int32_t>(x0);
    y = static_cast<int32_t>(y0);
    w = static_cast<int32_t>(x1 - x0);
    h = static_cast<int32_t>(y1 - y0);
    return true;
}

// The image's pixels as a surface of its own (a view on the root), with the
// colour transform or the multiply paint applied when asked.
cairo_surface_t* imageSource(Context* c, Image const* image, bool multiply)
{
    // The view shares pixels with the root and is returned as it is when there is nothing to
    // compute. In either case the caller owns the result and must destroy it.
    cairo_surface_t* view =
        cairo_surface_create_for_rectangle(image->root, image->ox, image->oy, image->width, image->height);
    if (!c->colorTransform && !multiply)
        return view;
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image->width, image->height);
    if (cairo_surface_status(out) != CAIRO_STATUS_SUCCESS)
    {
        // If the working surface can't be created, the plain image is drawn without transform or
        // paint instead of nothing at all.
        cairo_surface_destroy(out);
        return view;
    }
    cairo_t* cr = cairo_create(out);
    if (multiply)
    {
        // The fill paint in the image's user space (y up).
        cairo_matrix_t flip;
        cairo_matrix_init(&flip, 1, 0, 0, -1, 0, image->height);
        cairo_set_matrix(cr, &flip);
        // The colour transform belongs to the product of image and paint and is applied in the
        // pixel loop. The flag is off during paint setup so that the paint isn't transformed
        // beforehand, and its old value must be put back for later drawing.
        bool keep = c->colorTransform;
        c->colorTransform = false;
        setPaintSource(c, cr, c->fillPaint, c->matrices[2]);
        c->colorTransform = keep;
    }
    else
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
    // Without multiply this fills the surface with white, and multiplying by 255 leaves each
    // channel unchanged. One loop thus serves both modes.
    cairo_paint(cr);
    cairo_destroy(cr);
    // Both surfaces are read directly below, so pending cairo drawing has to reach their memory
    // first.
    cairo_surface_flush(out);
    cairo_surface_flush(image->root);
    for (int32_t y = 0; y < image->height; ++y)
    {
        uint32_t const* src = pixelRow(image->root, image->oy + y) + image->ox;
        uint32_t* dst = pixelRow(out, y);
        for (int32_t x = 0; x < image->width; ++x)
        {
            uint32_t s = src[x], p = dst[x];
            uint32_t v = 0;
            // The four channels, alpha included, are multiplied byte by byte. Both pixels are
            // premultiplied, so the product is too. Two values of 128 give 16511 / 255 = 64.
            for (int shift = 0; shift < 32; shift += 8)
                v |= ((((s >> shift) & 0xFF) * ((p >> shift) & 0xFF) + 127) / 255) << shift;
            if (c->colorTransform)
            {
                // The transform works on unpremultiplied colour in the order red, green, blue,
                // alpha, so the pixel is unpacked, transformed and premultiplied again.
                uint32_t u = unpremultiply(v);
                float in[4] = {((u >> 16) & 0xFF) / 255.0f, ((u >> 8) & 0xFF) / 255.0f, (u & 0xFF) / 255.0f,
                               (u >> 24) / 255.0f};
                float t[4];
                transformColor(c, in, t);
                // Rounds to nearest without clamping. It relies on values from 0 to 1, as a larger
                // one would run into the next channel in argb.
                auto q = [](float f) { return static_cast<uint32_t>(f * 255.0f + 0.5f); };
                v = premultiply(argb(q(t[3]), q(t[0]), q(t[1]), q(t[2])));
            }
            dst[x] = v;
        }
    }
    cairo_surface_mark_dirty(out);
    cairo_surface_destroy(view);
    return out;
}

} // namespace

// Sets the source of cr from the paint's pattern image. userToPaint leads from user space to paint
// space, the direction cairo expects of a pattern matrix. False means the scratch surface could
// not be had and the source was left alone.
bool setPatternSource(Context* c, cairo_t* cr, Paint const* p, cairo_matrix_t const& userToPaint)
{
    if (!p->pattern)
    {
        // A pattern paint without an image draws as the default paint.
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        return true;
    }
    // A local Image borrows the pattern's storage and rectangle, which lets imageSource crop it
    // and apply the colour transform just as for a drawn image.
    Image image;
    image.root = p->pattern;
    image.ox = p->patOx;
    image.oy = p->patOy;
    image.width = p->patWidth;
    image.height = p->patHeight;
    cairo_surface_t* source = imageSource(c, &image, false);
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
    cairo_matrix_t flip, m;
    cairo_matrix_init(&flip, 1, 0, 0, -1, 0, p->patHeight);
    // The first matrix is applied first: user space to paint space, then the flip from y up to
    // cairo's y down. In a pattern 10 high, paint y = 10 reaches the top edge at 0.
    cairo_matrix_multiply(&m, &userToPaint, &flip);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_pattern_set_filter(pattern, c->imageQuality == VG_IMAGE_QUALITY_NONANTIALIASED ? CAIRO_FILTER_NEAREST
                                                                                          : CAIRO_FILTER_BILINEAR);
    bool ok = true;
    switch (p->tiling)
    {
    case VG_TILE_PAD: cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD); break;
    case VG_TILE_REPEAT: cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT); break;
    case VG_TILE_REFLECT: cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REFLECT); break;
    default:
    {
        // Outside the image the tile fill colour: both drawn into a scratch
        // surface in device space, which becomes the source.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
        cairo_surface_t* scratch = nullptr;
        cairo_t* s = scratchLike(cr, CAIRO_FORMAT_ARGB32, &scratch);
        if (!s)
        {
            ok = false;
            break;
        }
        float tile[4];
        // The image pixels already went through the colour transform in imageSource, so the tile
        // colour takes the same step to match them.
        transformColor(c, c->tileFillColor, tile);
        cairo_set_source_rgba(s, tile[0], tile[1], tile[2], tile[3]);
        cairo_set_operator(s, CAIRO_OPERATOR_SOURCE);
        cairo_paint(s);
        cairo_set_operator(s, CAIRO_OPERATOR_OVER);
        cairo_set_source(s, pattern);
        // The image rectangle in user space: through paint-to-user.
        cairo_matrix_t inverse = userToPaint;
        cairo_matrix_invert(&inverse);
        cairo_new_path(s);
        // The path isn't part of the saved state. The rectangle keeps its place in device space
        // after the restore, while the matrix goes back.
        cairo_save(s);
        cairo_transform(s, &inverse);
        cairo_rectangle(s, 0, 0, p->patWidth, p->patHeight);
        cairo_restore(s);
        // Source replaces what is there. With the over operator the tile colour would show through
        // translucent parts of the image.
        cairo_set_operator(s, CAIRO_OPERATOR_SOURCE);
        cairo_fill(s);
        cairo_destroy(s);
        cairo_pattern_destroy(pattern);
        cairo_surface_destroy(source);
        cairo_matrix_t user;
        cairo_get_matrix(cr, &user);
        // The scratch pixels already lie in device space, so the source is set under the identity
        // matrix. cairo fixes a source to the matrix in force at that moment, and restoring the
        // user matrix afterwards doesn't move it.
        cairo_identity_matrix(cr);
        cairo_set_source_surface(cr, scratch, 0, 0);
        cairo_set_matrix(cr, &user);
        cairo_surface_destroy(scratch);
        // Pattern and source were released above, so this path must not reach the common cleanup
        // below.
        return true;
    }
    }
    if (ok)
        cairo_set_source(cr, pattern);
    cairo_pattern_destroy(pattern);
    cairo_surface_destroy(source);
    return ok;
}

} // namespace kvg

using namespace kvg;

extern "C" {

VGImage kvgCreateImage(VGImageFormat format, VGint width, VGint height, VGbitfield allowedQuality)
{
    VgCall call("vgCreateImage");
    if (!call.context)
        return VG_INVALID_HANDLE;
    if (!imageFormatSupported(format))
        return call.error(VG_UNSUPPORTED_IMAGE_FORMAT_ERROR), VG_INVALID_HANDLE;
    VGbitfield const qualities = VG_IMAGE_QUALITY_NONANTIALIASED | VG_IMAGE_QUALITY_FASTER | VG_IMAGE_QUALITY_BETTER;
    // The allowed qualities must be a non-empty set made of the three known bits.
    if (width <= 0 || height <= 0 || !sizeAllowed(width, height) || allowedQuality == 0 ||
        (allowedQuality & ~qualities))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR), VG_INVALID_HANDLE;
    // A call marked as failing skips the allocation and ends in the out-of-memory branch below.
    Image* image = call.failing ? nullptr : make<Image>();
    if (image)
    {
        image->root = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        // On failure cairo returns an error surface and not null, so the status has to be tested,
        // and the error surface is released like a normal one.
        if (cairo_surface_status(image->root) != CAIRO_STATUS_SUCCESS)
        {
            cairo_surface_destroy(image->root);
            unmake(image);
            image = nullptr;
        }
    }
    // Handle 0 means there is no image or it could not be registered. In the second case the image
    // still exists and is destroyed before the error is returned.
    uint32_t handle = image ? display().vgObjects.add(Kind::Image, image) : 0;
    if (!handle)
    {
        if (image)
            destroyImage(image);
        return call.error(VG_OUT_OF_MEMORY_ERROR), VG_INVALID_HANDLE;
    }
    image->width = width;
    image->height = height;
    image->format = format;
    image->quality = allowedQuality;
    return handle;
}

void kvgDestroyImage(VGImage handle)
{
    VgCall call("vgDestroyImage");
    if (!call.context)
        return;
    Image* image = findImage(handle);
    if (!image)
        return call.error(VG_BAD_HANDLE_ERROR);
    // The handle goes first, so it can't lead to a destroyed image. Child images hold their own
    // reference on the root and no pointer to this object.
    display().vgObjects.remove(handle);
    destroyImage(image);
}

void kvgImageSubData(VGImage handle, void const* data, VGint dataStride, VGImageFormat dataFormat, VGint x, VGint y,
                     VGint width, VGint height)
{
    VgCall call("vgImageSubData");
    if (!call.context)
        return;
    Image* image = findImage(handle);
    if (!image)
        return call.error(VG_BAD_HANDLE_ERROR);
    if (boundCount(image->root))
        return call.error(VG_IMAGE_IN_USE_ERROR);
    if (!checkData(call, data, dataFormat, width, height))
        return;
    int32_t dx, dy;
    if (!clipRect(x, y, width, height, image->width, image->height, dx, dy))
        return;
    cairo_surface_flush(image->root);
    for (int32_t j = 0; j < height; ++j)
    {
        // The arithmetic is signed, so a negative stride walks backwards through memory. Rows and
        // columns cut off by clipRect are skipped through dy and dx.
        uint8_t const* row =
            static_cast<uint8_t const*>(data) + static_cast<ptrdiff_t>(dataStride) * static_cast<ptrdiff_t>(dy + j);
        // Image row y + j counted from the bottom.
        uint32_t* out = pixelRow(image->root, image->oy + image->height - 1 - (y + j)) + image->ox + x;
        // User data is decoded to unpremultiplied colour, then premultiplied, then reduced to the
        // image's format. quantizeForImage expects premultiplied input, so the order matters.
        for (int32_t i = 0; i < width; ++i)
            out[i] = quantizeForImage(image->format, premultiply(decode(dataFormat, row, dx + i)));
    }
    cairo_surface_mark_dirty(image->root);
}

VGImage kvgChildImage(VGImage parent, VGint x, VGint y, VGint width, VGint height)
{
    VgCall call("vgChildImage");
    if (!call.context)
        return VG_INVALID_HANDLE;
    Image* p = findImage(parent);
    if (!p)
        return call.error(VG_BAD_HANDLE_ERROR), VG_INVALID_HANDLE;
    if (boundCount(p->root))
        return call.error(VG_IMAGE_IN_USE_ERROR), VG_INVALID_HANDLE;
    // Subtracting on the parent's side avoids an overflow in x + width. With a parent 10 wide and
    // a child 4 wide, x may go up to 6.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > p->width - width || y > p->height - height)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR), VG_INVALID_HANDLE;
    Image* child = call.failing ? nullptr : make<Image>();
    uint32_t handle = child ? display().vgObjects.add(Kind::Image, child) : 0;
    if (!handle)
    {
        unmake(child);
        return call.error(VG_OUT_OF_MEMORY_ERROR), VG_INVALID_HANDLE;
    }
    // The root is attached only after the handle exists, so the failure branch above has no
    // surface to release. The child's reference keeps the pixels alive without the parent.
    child->root = cairo_surface_reference(p->root);
    // Offsets are relative to the root and add up, so a child of a child needs no chain of
    // parents. y counts from the bottom but oy from the top: in a parent 10 high, y = 2 and height
    // 3 add 5 to oy.
    child->ox = p->ox + x;
    child->oy = p->oy + (p->height - y - height);
    child->width = width;
    child->height = height;
    child->format = p->format;
    child->quality = p->quality;
    return handle;
}

void kvgCopyImage(VGImage dst, VGint dx, VGint dy, VGImage src, VGint sx, VGint sy, VGint width, VGint height,
                  VGboolean)
{
    VgCall call("vgCopyImage");
    if (!call.context)
        return;
    Image* d = findImage(dst);
    Image* s = findImage(src);
    if (!d || !s)
        return call.error(VG_BAD_HANDLE_ERROR);
    if (boundCount(d->root) || boundCount(s->root))
        return call.error(VG_IMAGE_IN_USE_ERROR);
    if (width <= 0 || height <= 0)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    // Clip against both images.
    int32_t ox, oy;
    if (!clipRect(sx, sy, width, height, s->width, s->height, ox, oy))
        return;
    // What the first clip removed at the source's left and bottom has to move the destination as
    // well. sx = -2 starts reading at 0 and writing two pixels further right. The second clip does
    // the same in the other direction, and since it only shrinks the rectangle, the source part
    // stays inside its image.
    dx += ox;
    dy += oy;
    if (!clipRect(dx, dy, width, height, d->width, d->height, ox, oy))
        return;
    sx += ox;
    sy += oy;
    // Through a copy, so overlapping regions of one storage read the old pixels.
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    uint32_t* tmp = static_cast<uint32_t*>(kly_mem_calloc(count, 4));
    if (!tmp)
        return call.error(VG_OUT_OF_MEMORY_ERROR);
    cairo_surface_flush(s->root);
    for (int32_t j = 0; j < height; ++j)
        memcpy(tmp + static_cast<size_t>(j) * width, pixelRow(s->root, s->oy + s->height - 1 - (sy + j)) + s->ox + sx,
               static_cast<size_t>(width) * 4);
    cairo_surface_flush(d->root);
    for (int32_t j = 0; j < height; ++j)
    {
        uint32_t* out = pixelRow(d->root, d->oy + d->height - 1 - (dy + j)) + d->ox + dx;
        // The copied pixels are in the source's reduced form and premultiplied. They are reduced
        // again for the destination, whose format may differ.
        for (int32_t i = 0; i < width; ++i)
            out[i] = quantizeForImage(d->format, tmp[static_cast<size_t>(j) * width + i]);
    }
    cairo_surface_mark_dirty(d->root);
    kly_mem_free(tmp);
}

void kvgDrawImage(VGImage handle)
{
    VgCall call("vgDrawImage");
    Context* c = call.context;
    if (!c)
        return;
    Image* image = findImage(handle);
    if (!image)
        return call.error(VG_BAD_HANDLE_ERROR);
    if (boundCount(image->root))
        return call.error(VG_IMAGE_IN_USE_ERROR);
    cairo_t* cr = beginDraw(c);
    if (!cr)
        return;
    cairo_matrix_t m = surfaceMatrix(c->draw, c->matrices[1]);
    // With an unusable matrix nothing is painted, but endDraw still runs to match beginDraw.
    if (usable(m))
    {
        cairo_surface_t* source = imageSource(c, image, c->imageMode == VG_DRAW_IMAGE_MULTIPLY);
        cairo_set_matrix(cr, &m);
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(source);
        cairo_matrix_t flip;
        // Image space has y up while the surface has its top row first, so the pattern is mirrored
        // over the image height.
        cairo_matrix_init(&flip, 1, 0, 0, -1, 0, image->height);
        cairo_pattern_set_matrix(pattern, &flip);
        // Nearest sampling is used if the context asks for it, or if it is the only quality the
        // image was created with.
        bool nearest = c->imageQuality == VG_IMAGE_QUALITY_NONANTIALIASED ||
                       image->quality == VG_IMAGE_QUALITY_NONANTIALIASED;
        cairo_pattern_set_filter(pattern, nearest ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
        // Padding repeats the border pixels. Otherwise bilinear sampling at the edges would mix in
        // transparent pixels from outside.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, pattern);
        cairo_new_path(cr);
        cairo_rectangle(cr, 0, 0, image->width, image->height);
        cairo_fill(cr);
        cairo_pattern_destroy(pattern);
        cairo_surface_destroy(source);
    }
    endDraw(c, cr);
}

void kvgClear(VGint x, VGint y, VGint width, VGint height)
{
    VgCall call("vgClear");
    Context* c = call.context;
    if (!c)
        return;
    if (width <= 0 || height <= 0)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    cairo_t* cr = beginDraw(c);
    if (!cr)
        return;
    Surface* s = c->draw;
    // Clearing covers whole pixels and replaces them, alpha included, so neither smoothing nor
    // blending may take part.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    float const* k = c->clearColor;
    // The clear colour is stored as given, checked only for being finite, so it is brought into
    // range here.
    cairo_set_source_rgba(cr, clamp01(k[0]), clamp01(k[1]), clamp01(k[2]), clamp01(k[3]));
    // y counts from the bottom: on a surface 100 high, y = 10 and height 20 start at row 70. The
    // sums are done in double, so large arguments can't overflow an integer.
    cairo_rectangle(cr, s->ox + static_cast<double>(x), s->oy + static_cast<double>(s->height) - y - height, width,
                    height);
    cairo_fill(cr);
    endDraw(c, cr);
}

void kvgReadPixels(void* data, VGint dataStride, VGImageFormat dataFormat, VGint sx, VGint sy, VGint width,
                   VGint height)
{
    VgCall call("vgReadPixels");
    Context* c = call.context;
    if (!c)
        return;
    // Only these three formats are accepted because encode writes 32-bit pixels. The alignment
    // test below relies on it too.
    if (dataFormat != VG_sRGBA_8888 && dataFormat != VG_sABGR_8888 && dataFormat != VG_sARGB_8888)
        return call.error(VG_UNSUPPORTED_IMAGE_FORMAT_ERROR);
    if (!data || width <= 0 || height <= 0 || (reinterpret_cast<uintptr_t>(data) & 3))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    Surface* s = c->draw;
    if (!s)
        return;
    int32_t dx, dy;
    if (!clipRect(sx, sy, width, height, s->width, s->height, dx, dy))
        return;
    cairo_surface_flush(s->back);
    for (int32_t j = 0; j < height; ++j)
    {
        uint32_t const* in = pixelRow(s->back, s->oy + s->height - 1 - (sy + j)) + s->ox + sx;
        uint8_t* row = static_cast<uint8_t*>(data) + static_cast<ptrdiff_t>(dataStride) * static_cast<ptrdiff_t>(dy + j);
        // The pixel is first reduced to what the surface can hold, while still premultiplied, and
        // only then unpremultiplied. The other order would lose the blend over black on surfaces
        // without alpha.
        for (int32_t i = 0; i < width; ++i)
            encode(dataFormat, row, dx + i, unpremultiply(quantizeForConfig(s->config, in[i])));
    }
}

} // extern "C"
