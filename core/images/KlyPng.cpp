#include "KlyPng.h"

#include <png.h>
#include <setjmp.h>
#include <string.h>

#include "memory/KlyMemoryManager.h"
#include "trace/KlyProfilingScope.h"
#include "KlyImageInfo.h"
#include "KlyImageReport.h"
#include "KlyImageTraceChannels.h"
#include "KlyMappedFileData.h"

namespace {

// The state of one libpng read. It lives in the caller's frame, so that
// nothing with a destructor sits in the function that calls setjmp, and
// everything it points to is released by the caller after the read.
struct PngRead
{
    png_structp png;
    png_infop info;
    unsigned char const* data;
    size_t size;
    size_t position;
    // The header after the transforms.
    png_uint_32 width;
    png_uint_32 height;
    int colorType;
    size_t rowBytes;
    bool headerRead;
    // For a decode: the rows to fill, and the size they were made for.
    png_bytepp rows;
    png_uint_32 expectWidth;
    png_uint_32 expectHeight;
    size_t expectRowBytes;
};

png_voidp pngMalloc(png_structp, png_alloc_size_t size)
{
    if (size == 0 || size > 0xFFFFFFFFu)
        return nullptr;
    return KlyMemoryManager::allocMem(static_cast<unsigned>(size));
}

void pngFree(png_structp, png_voidp block)
{
    KlyMemoryManager::freeMem(block);
}

void pngReadData(png_structp png, png_bytep out, png_size_t count)
{
    PngRead* r = static_cast<PngRead*>(png_get_io_ptr(png));
    // A short file ends the read with an error, never with bytes that are
    // not in it.
    if (count > r->size - r->position)
        png_error(png, "read beyond the end of the data");
    memcpy(out, r->data + r->position, count);
    r->position += count;
}

void initRead(PngRead& r, KlyMappedFileData const* source)
{
    memset(&r, 0, sizeof(r));
    r.data = source->getData();
    r.size = r.data != nullptr ? source->getDataSize() : 0;
    r.position = r.size < 8 ? r.size : 8;
}

// Runs the header read (and with rows, the decode) of r. 1 on success, 0
// on failure; libpng errors come back here through the long jump. Only
// plain data lives in this frame.
int runRead(PngRead* r)
{
    r->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr, nullptr, pngMalloc, pngFree);
    if (r->png == nullptr)
        return 0;
    r->info = png_create_info_struct(r->png);
    if (r->info == nullptr)
        return 0;
    if (setjmp(png_jmpbuf(r->png)))
        return 0;
    png_set_read_fn(r->png, r, pngReadData);
    png_set_sig_bytes(r->png, 8);
    png_read_info(r->png, r->info);

    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int color = 0;
    if (png_get_IHDR(r->png, r->info, &width, &height, &depth, &color, nullptr, nullptr, nullptr) == 0)
        return 0;
    // Every transform first, then one update of the header.
    if (color == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(r->png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(r->png);
    if (png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0)
        png_set_tRNS_to_alpha(r->png);
    if (depth == 16)
        png_set_strip_16(r->png);
    png_set_interlace_handling(r->png);
    png_read_update_info(r->png, r->info);

    if (png_get_IHDR(r->png, r->info, &width, &height, &depth, &color, nullptr, nullptr, nullptr) == 0 || depth != 8)
        return 0;
    r->width = width;
    r->height = height;
    r->colorType = color;
    r->rowBytes = png_get_rowbytes(r->png, r->info);
    r->headerRead = true;
    if (r->rows == nullptr)
        return 1;
    // The rows were made for the image that the header described before.
    if (width != r->expectWidth || height != r->expectHeight || r->rowBytes != r->expectRowBytes)
        return 0;
    png_read_image(r->png, r->rows);
    return 1;
}

void finishRead(PngRead& r)
{
    if (r.png != nullptr)
        png_destroy_read_struct(&r.png, r.info != nullptr ? &r.info : nullptr, nullptr);
    r.png = nullptr;
    r.info = nullptr;
}

// Layout, code and bytes per pixel of the colour type after the transforms.
void layoutOf(int colorType, uint32_t& layout, uint32_t& code, unsigned& bpp)
{
    switch (colorType)
    {
    case PNG_COLOR_TYPE_GRAY:
        layout = KLY_IMAGE_LAYOUT_GRAY;
        code = KLY_PIXEL_GRAY;
        bpp = 1;
        break;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_PALETTE:
        layout = KLY_IMAGE_LAYOUT_RGB;
        code = KLY_PIXEL_RGB;
        bpp = 3;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        layout = KLY_IMAGE_LAYOUT_GRAY_ALPHA;
        code = KLY_PIXEL_GRAY_ALPHA;
        bpp = 2;
        break;
    default:
        layout = KLY_IMAGE_LAYOUT_RGBA;
        code = KLY_PIXEL_RGBA;
        bpp = 4;
        break;
    }
}

// An opaque black pixel: alpha 255, every other byte 0.
bool isMarker(unsigned char const* pixel, unsigned bpp, int alpha)
{
    if (alpha < 0)
        return false;
    for (unsigned i = 0; i < bpp; ++i)
    {
        unsigned char expected = static_cast<int>(i) == alpha ? 255 : 0;
        if (pixel[i] != expected)
            return false;
    }
    return true;
}

// Ranges are kept inside [0, limit): the border corners lie outside the
// content.
void closeRun(KlyChunkArray<KlyNinePatchRange>& ranges, long start, long end, long limit)
{
    if (start < 0)
        start = 0;
    if (end > limit)
        end = limit;
    if (start >= end)
        return;
    KlyNinePatchRange range = {static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
    ranges.Append(range);
}

// Tests one border pixel at position, opening or closing a run.
void scanPixel(KlyNinePatchInfo& info, KlyChunkArray<KlyNinePatchRange>& ranges, long& start, bool marker,
               long position, long limit)
{
    if (marker && !info.inMarker)
    {
        info.inMarker = true;
        start = position;
    }
    else if (!marker && info.inMarker)
    {
        info.inMarker = false;
        closeRun(ranges, start, position, limit);
    }
}

// The whole decoded file (border included) into the image: the stretch
// ranges from the top and left border, the pixels inside the border.
void takeNinePatch(unsigned char const* whole, size_t wholeRow, KlyImageInfo* image, unsigned bpp)
{
    KlyNinePatchInfo& info = *image->ninePatch.get();
    int alpha = info.alphaIndex;
    long width = image->width;
    long height = image->height;
    long start = 0;

    info.inMarker = false;
    for (long x = 0; x < width + 2; ++x)
        scanPixel(info, info.horizontal, start, isMarker(whole + x * bpp, bpp, alpha), x - 1, width);
    // A run that reaches the top right corner ends with the content.
    if (info.inMarker)
        closeRun(info.horizontal, start, width, width);

    info.inMarker = false;
    unsigned char* out = image->getPixels();
    for (long y = 0; y < height; ++y)
    {
        unsigned char const* row = whole + static_cast<size_t>(y + 1) * wholeRow;
        memcpy(out + static_cast<size_t>(y) * image->bytesPerRow, row + bpp, static_cast<size_t>(width) * bpp);
        scanPixel(info, info.vertical, start, isMarker(row, bpp, alpha), y, height);
    }
    scanPixel(info, info.vertical, start, false, height, height);
}

} // namespace

KlyPng::KlyPng() {}

KlyPng::~KlyPng() {}

bool KlyPng::detectType(KlyMappedFileData const* source)
{
    KlyProfilingScope scope(KLYPRF_PNG_DetectType, kly::tracing::TraceLevelProfiling);
    if (source == nullptr || source->getData() == nullptr || source->getDataSize() < 8)
        return false;
    return png_sig_cmp(const_cast<png_bytep>(source->getData()), 0, 8) == 0;
}

bool KlyPng::getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image)
{
    if (source == nullptr || image == nullptr)
        return false;
    PngRead r;
    initRead(r, source);
    int ok = runRead(&r);
    finishRead(r);
    if (ok == 0 || !r.headerRead)
    {
        image->width = 0;
        image->height = 0;
        image->bytesPerRow = 0;
        image->layout = 0;
        image->code = 0;
        klyres::trace(KLY_Loader_Image, kly::tracing::TraceLevelError, "[KlyPng::getImageInfo] error reading IHDR");
        klyimg::reportCorrupted("KlyPng", source->getPath());
        return false;
    }
    unsigned bpp = 0;
    layoutOf(r.colorType, image->layout, image->code, bpp);
    image->width = r.width;
    image->height = r.height;
    uint64_t row = static_cast<uint64_t>(bpp) * r.width;
    image->bytesPerRow = row > 0xFFFFFFFFu ? 0u : static_cast<uint32_t>(row);
    return true;
}

bool KlyPng::createImage(KlyMappedFileData const* source, KlyImageInfo* image)
{
    KlyProfilingScope scope(KLYPRF_PNG_CreateImage, kly::tracing::TraceLevelProfiling);
    if (source == nullptr || image == nullptr)
        return false;
    unsigned char* pixels = image->getPixels();
    if (pixels == nullptr || image->width == 0 || image->height == 0)
    {
        klyimg::reportCorrupted("KlyPng", source->getPath());
        return false;
    }
    bool ninePatch = !image->ninePatch.isNull();
    unsigned bpp = image->bytesPerRow / image->width;
    uint64_t width = image->width + (ninePatch ? 2u : 0u);
    uint64_t height = image->height + (ninePatch ? 2u : 0u);
    uint64_t rowBytes = width * bpp;
    bool ok = bpp != 0 && height * sizeof(png_bytep) <= 0xFFFFFFFFu &&
              rowBytes * height <= KLY_IMAGE_MAX_DECODED_BYTES + 16 * rowBytes;
    png_bytepp rows = nullptr;
    unsigned char* whole = nullptr;
    if (ok)
    {
        rows = static_cast<png_bytepp>(KlyMemoryManager::allocMem(static_cast<unsigned>(height * sizeof(png_bytep))));
        if (ninePatch)
            whole = static_cast<unsigned char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(rowBytes * height)));
        ok = rows != nullptr && (!ninePatch || whole != nullptr);
    }
    if (ok)
    {
        unsigned char* base = ninePatch ? whole : pixels;
        size_t stride = ninePatch ? static_cast<size_t>(rowBytes) : image->bytesPerRow;
        for (uint64_t y = 0; y < height; ++y)
            rows[y] = base + static_cast<size_t>(y) * stride;
        PngRead r;
        initRead(r, source);
        r.rows = rows;
        r.expectWidth = static_cast<png_uint_32>(width);
        r.expectHeight = static_cast<png_uint_32>(height);
        r.expectRowBytes = static_cast<size_t>(rowBytes);
        {
            KlyProfilingScope decode(KLYPRF_PNG_CreateImage_decode, kly::tracing::TraceLevelProfiling);
            ok = runRead(&r) != 0;
        }
        finishRead(r);
        if (ok && ninePatch)
            takeNinePatch(whole, static_cast<size_t>(rowBytes), image, bpp);
    }
    KlyMemoryManager::freeMem(whole);
    KlyMemoryManager::freeMem(rows);
    if (!ok)
        klyimg::reportCorrupted("KlyPng", source->getPath());
    return ok;
}
