/*
 * Builds image files in memory, including ones whose headers disagree with their data. PNG and
 * JPEG go through libpng and TurboJPEG and come back empty on failure, while the PNM and vector
 * graphics writers append what they are given without checking it. For PNG, writePng checks the
 * row data and prepares the row pointers before encodePng sets up its setjmp error path. Any of
 * the results can be put on disk with writeImageFile.
 */
#include "KlyImageFixtures.h"

#include <stdio.h>
#include <string.h>

#if defined(KLY_HAVE_PNG_JPEG)
#include <png.h>
#include <setjmp.h>
#include <turbojpeg.h>
#endif

namespace klytest {

size_t PngImage::rowBytes() const
{
    unsigned channels = 1;
    switch (colorType)
    {
    case 2:
        channels = 3;
        break;
    case 4:
        channels = 2;
        break;
    case 6:
        channels = 4;
        break;
    // Gray and palette images have one sample per pixel. An unknown colour type also lands here
    // and is left for libpng to refuse.
    default:
        channels = 1;
        break;
    }
    // Rounds the row's bits up to whole bytes: 10 gray pixels at depth 1 give (10 + 7) / 8 = 2.
    return (static_cast<size_t>(width) * channels * bitDepth + 7) / 8;
}

#if defined(KLY_HAVE_PNG_JPEG)
namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t n)
{
    // The io pointer is the vector handed to png_set_write_fn; libpng delivers the file in pieces,
    // so each call appends.
    ImageBytes* out = static_cast<ImageBytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// With a null flush callback libpng would fall back to its stdio one, which takes the io pointer
// for a FILE.
void flushNothing(png_structp) {}

// Only plain data in the frame of setjmp; the row pointers are prepared by
// the caller.
bool encodePng(PngImage const& image, png_bytep* rows, ImageBytes* out)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so a refusal by any later call ends in this
    // branch.
    if (info == nullptr || setjmp(png_jmpbuf(png)))
    {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, appendBytes, flushNothing);
    png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colorType,
                 image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color palette[256];
    // An incomplete last entry is dropped: 7 bytes give 2 entries.
    int entries = static_cast<int>(image.palette.size() / 3);
    if (entries > 0)
    {
        for (int i = 0; i < entries && i < 256; ++i)
        {
            palette[i].red = image.palette[3 * i];
            palette[i].green = image.palette[3 * i + 1];
            palette[i].blue = image.palette[3 * i + 2];
        }
        png_set_PLTE(png, info, palette, entries);
    }
    // Palette alpha takes precedence when a transparent colour is set as well.
    png_color_16 color;
    memset(&color, 0, sizeof(color));
    if (!image.paletteAlpha.empty())
        png_set_tRNS(png, info, image.paletteAlpha.data(), static_cast<int>(image.paletteAlpha.size()), nullptr);
    else if (image.hasTransparentColor)
    {
        // The first value fills both gray and red, because libpng uses only the fields that match
        // the colour type.
        color.gray = image.transparent[0];
        color.red = image.transparent[0];
        color.green = image.transparent[1];
        color.blue = image.transparent[2];
        png_set_tRNS(png, info, nullptr, 0, &color);
    }
    // Palette and transparency have to be set by now, as their chunks go out ahead of the image
    // data.
    png_write_info(png, info);
    if (image.interlaced)
        png_set_interlace_handling(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

ImageBytes writePng(PngImage const& image)
{
    size_t rowBytes = image.rowBytes();
    // Too few bytes would make libpng read past the end of rows; surplus bytes are ignored.
    if (image.rows.size() < rowBytes * image.height)
        return ImageBytes();
    std::vector<png_bytep> rows(image.height);
    for (uint32_t y = 0; y < image.height; ++y)
        rows[y] = const_cast<png_bytep>(image.rows.data() + y * rowBytes);
    // encodePng gets only a pointer, which keeps the vector out of the frame that longjmp returns
    // to. Bytes written before an error are discarded.
    ImageBytes* out = new ImageBytes();
    bool ok = encodePng(image, rows.data(), out);
    ImageBytes result = ok ? *out : ImageBytes();
    delete out;
    return result;
}

ImageBytes writeJpeg(uint32_t width, uint32_t height, bool gray, std::vector<uint8_t> const& pixels, int quality)
{
    tjhandle handle = tjInitCompress();
    if (handle == nullptr)
        return ImageBytes();
    // Starting from null lets TurboJPEG allocate the output, which is why tjFree releases it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Rows are unpadded, so 5 RGB pixels make a pitch of 15; pixels must hold height rows of that
    // length.
    int pitch = static_cast<int>(width * (gray ? 1 : 3));
    int result = tjCompress2(handle, pixels.data(), static_cast<int>(width), pitch, static_cast<int>(height),
                             gray ? TJPF_GRAY : TJPF_RGB, &buffer, &size, gray ? TJSAMP_GRAY : TJSAMP_444, quality,
                             0);
    ImageBytes out;
    if (result == 0)
        out.assign(buffer, buffer + size);
    tjFree(buffer);
    tjDestroy(handle);
    return out;
}
#endif

ImageBytes writePnm(std::string const& magic, std::string const& header, std::vector<uint8_t> const& pixels)
{
    ImageBytes out(magic.begin(), magic.end());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

ImageBytes writePnm(std::string const& magic, uint32_t width, uint32_t height, unsigned maximum,
                    std::vector<uint8_t> const& pixels)
{
    // For "P5", 2, 3 and 255 the file starts with "P5\n2 3\n255\n", directly followed by the
    // pixels.
    return writePnm(magic, "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                               std::to_string(maximum) + "\n",
                    pixels);
}

namespace {

// Takes any four-byte value as a bit pattern, so floats and integers share one path: 1.0f is
// 0x3F800000 and comes out as 00 00 80 3F.
void put(ImageBytes& out, void const* value)
{
    uint8_t bytes[4];
    memcpy(bytes, value, 4);
    // Little-endian in the file whatever the host.
    uint32_t v;
    memcpy(&v, bytes, 4);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putU(ImageBytes& out, uint32_t v)
{
    put(out, &v);
}

void putF(ImageBytes& out, float v)
{
    put(out, &v);
}

} // namespace

ImageBytes BvgFile::bytes() const
{
    ImageBytes out;
    putU(out, static_cast<uint32_t>(version));
    putF(out, width);
    putF(out, height);
    // A negative override means unset, so 0 can be forced too. Only the header word changes: two
    // paths with an override of 5 still write two records.
    putU(out, static_cast<uint32_t>(pathCountOverride >= 0 ? pathCountOverride : static_cast<int64_t>(paths.size())));
    putU(out, static_cast<uint32_t>(paintCountOverride >= 0 ? paintCountOverride : static_cast<int64_t>(paints.size())));
    putU(out, static_cast<uint32_t>(ramps.size()));
    // Five floats make a stop, so 12 floats count as 2 stops although all 12 are written at the
    // end.
    putU(out, static_cast<uint32_t>(stopCountOverride >= 0 ? stopCountOverride : static_cast<int64_t>(stops.size() / 5)));
    for (Path const& p : paths)
    {
        for (float f : p.pathMatrix)
            putF(out, f);
        for (float f : p.paintMatrix)
            putF(out, f);
        putU(out, 0);
        putU(out, 0);
        putF(out, p.lineWidth);
        putU(out, p.capStyle);
        putU(out, p.joinStyle);
        putF(out, p.miterLimit);
        // The cast keeps the bits of a negative index, so -1 is stored as 0xFFFFFFFF.
        putU(out, static_cast<uint32_t>(p.strokePaint));
        putU(out, static_cast<uint32_t>(p.fillPaint));
        putU(out, p.fillRule);
        // Segments and dashes have their counts in the record; the number of coordinates is not
        // stored.
        putU(out, static_cast<uint32_t>(p.segments.size()));
        putF(out, p.dashPhase);
        putU(out, static_cast<uint32_t>(p.dashes.size()));
        for (uint32_t s : p.segments)
            putU(out, s);
        for (float c : p.coordinates)
            putF(out, c);
        for (float d : p.dashes)
            putF(out, d);
    }
    for (Paint const& p : paints)
    {
        putU(out, p.type);
        putU(out, p.ramp);
        for (float f : p.geometry)
            putF(out, f);
        putU(out, p.spread);
    }
    for (Ramp const& r : ramps)
    {
        putU(out, r.stopCount);
        putU(out, r.firstStop);
    }
    for (float f : stops)
        putF(out, f);
    return out;
}

bool writeImageFile(std::string const& path, ImageBytes const& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a failed write; it
    // can also report buffered data that could not be written.
    return fclose(f) == 0 && ok;
}

} // namespace klytest
