#ifndef KLY_IMAGE_FIXTURES_H
#define KLY_IMAGE_FIXTURES_H

#include <stdint.h>
#include <string>
#include <vector>

namespace klytest {

// Writers of image files for the tests of the image decoders. PNG and JPEG
// files are written with libpng and TurboJPEG, which only the Linux builds
// have (KLY_HAVE_PNG_JPEG); PPM texts and vector graphics files everywhere.

using ImageBytes = std::vector<uint8_t>;

// A PNG image: rows in libpng's own packing for the colour type and bit
// depth (bits packed from the high end, 16-bit samples big-endian).
struct PngImage
{
    // PNG colour types: 0 gray, 2 rgb, 3 palette, 4 gray-alpha, 6 rgba.
    int colorType = 6;
    int bitDepth = 8;
    uint32_t width = 0;
    uint32_t height = 0;
    bool interlaced = false;
    std::vector<uint8_t> rows;           // height * row bytes
    std::vector<uint8_t> palette;        // R, G, B per entry
    std::vector<uint8_t> paletteAlpha;   // tRNS of a palette image
    bool hasTransparentColor = false;    // tRNS of a gray or rgb image
    uint16_t transparent[3] = {0, 0, 0}; // gray, or red, green, blue

    // Row bytes for the colour type, depth and width.
    size_t rowBytes() const;
};

#if defined(KLY_HAVE_PNG_JPEG)
// The encoded file; empty when libpng refuses the image.
ImageBytes writePng(PngImage const& image);
// A baseline JPEG of gray (1 byte per pixel) or R, G, B pixels; empty when
// TurboJPEG refuses.
ImageBytes writeJpeg(uint32_t width, uint32_t height, bool gray, std::vector<uint8_t> const& pixels, int quality);
#endif

// A raw PPM or PGM file: the magic ("P4", "P5", "P6"), a header text that
// follows it (white space, comments and the three numbers, ending with the
// single separator byte), then the pixel bytes.
ImageBytes writePnm(std::string const& magic, std::string const& header, std::vector<uint8_t> const& pixels);
// The usual header "\n<w> <h>\n<max>\n".
ImageBytes writePnm(std::string const& magic, uint32_t width, uint32_t height, unsigned maximum,
                    std::vector<uint8_t> const& pixels);

// A vector graphics file.
struct BvgFile
{
    struct Path
    {
        float pathMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        float paintMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        float lineWidth = 1;
        uint32_t capStyle = 0x1700;
        uint32_t joinStyle = 0x1800;
        float miterLimit = 4;
        int32_t strokePaint = -1;
        int32_t fillPaint = 0;
        uint32_t fillRule = 0x1901;
        float dashPhase = 0;
        std::vector<uint32_t> segments;
        std::vector<float> coordinates;
        std::vector<float> dashes;
    };
    struct Paint
    {
        uint32_t type = 0x1B00;
        uint32_t ramp = 0;
        float geometry[5] = {0, 0, 0, 1, 0};
        uint32_t spread = 0x1C00;
    };
    struct Ramp
    {
        uint32_t stopCount;
        uint32_t firstStop;
    };

    int32_t version = 2;
    float width = 10;
    float height = 10;
    std::vector<Path> paths;
    std::vector<Paint> paints;
    std::vector<Ramp> ramps;
    std::vector<float> stops;   // five floats per stop
    // Counts written into the header instead of the real ones (when set).
    int64_t pathCountOverride = -1;
    int64_t paintCountOverride = -1;
    int64_t stopCountOverride = -1;

    ImageBytes bytes() const;
};

bool writeImageFile(std::string const& path, ImageBytes const& bytes);

} // namespace klytest

#endif
