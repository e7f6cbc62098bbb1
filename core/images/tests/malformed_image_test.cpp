// Malformed image files: each is refused through the resourcer's chain
// (status 3, no data), without a large allocation and without reading past
// the file. A program of its own, so that the memory manager's peak shows
// the allocations of these files alone.

#include <gtest/gtest.h>

#include <string.h>

#if defined(KLY_HAVE_PNG_JPEG)
#include <zlib.h>
#endif

#include "image_test_support.h"

namespace {

using imgtest::ImageModel;
using imgtest::TempFolder;
using klytest::ImageBytes;

struct Case
{
    std::string name;
    std::string file;
    ImageBytes bytes;
};

ImageBytes cut(ImageBytes const& b, size_t n)
{
    return ImageBytes(b.begin(), b.begin() + std::min(n, b.size()));
}

#if defined(KLY_HAVE_PNG_JPEG)
// A PNG whose header claims another size, with a correct checksum.
ImageBytes withIhdrSize(ImageBytes b, uint32_t width, uint32_t height)
{
    // Signature (8), length (4), "IHDR" at 12, width at 16, height at 20,
    // checksum at 29 over type and data.
    for (int i = 0; i < 4; ++i)
    {
        b[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
        b[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
    }
    uLong crc = crc32(0, b.data() + 12, 17);
    for (int i = 0; i < 4; ++i)
        b[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return b;
}

// A JPEG whose frame header claims another size.
ImageBytes withSofSize(ImageBytes b, uint16_t width, uint16_t height)
{
    for (size_t i = 2; i + 9 < b.size(); ++i)
    {
        if (b[i] == 0xFF && b[i + 1] == 0xC0)
        {
            b[i + 5] = static_cast<uint8_t>(height >> 8);
            b[i + 6] = static_cast<uint8_t>(height);
            b[i + 7] = static_cast<uint8_t>(width >> 8);
            b[i + 8] = static_cast<uint8_t>(width);
            break;
        }
    }
    return b;
}
#endif

std::vector<Case> cases()
{
    std::vector<Case> out;
    std::vector<uint8_t> pixels(8 * 8 * 3, 77);
    ImageBytes ppm = klytest::writePnm("P6", 8, 8, 255, pixels);
    out.push_back({"ppm cut in its pixels", "a.ppm", cut(ppm, ppm.size() - 5)});
    out.push_back({"ppm of huge size", "b.ppm", klytest::writePnm("P6", 60000, 60000, 255, pixels)});
    out.push_back({"pgm of 2^32-1 rows", "c.pgm", klytest::writePnm("P5", 1, 0xFFFFFFFFu, 255, pixels)});
    out.push_back({"pbm of huge size", "d.pbm", klytest::writePnm("P4", 60000, 60000, 1, pixels)});
#if defined(KLY_HAVE_PNG_JPEG)
    klytest::PngImage p;
    p.colorType = 6;
    p.width = 16;
    p.height = 16;
    for (unsigned i = 0; i < 16 * 16 * 4; ++i)
        p.rows.push_back(static_cast<uint8_t>(i * 31));
    ImageBytes png = klytest::writePng(p);
    for (size_t n : {size_t(8), size_t(12), size_t(33), size_t(40), png.size() / 2, png.size() - 13})
        out.push_back({"png cut at " + std::to_string(n), "cut" + std::to_string(n) + ".png", cut(png, n)});
    out.push_back({"png of 60000 x 60000", "huge.png", withIhdrSize(png, 60000, 60000)});
    out.push_back({"png of 2^31-1 x 1", "wide.png", withIhdrSize(png, 0x7FFFFFFF, 1)});
    out.push_back({"nine-patch png of 2 x 2", "tiny.9.png", withIhdrSize(png, 2, 2)});
    {
        ImageBytes bad = png;
        bad[40] ^= 0x55;  // inside the compressed data
        out.push_back({"png with a broken chunk", "broken.png", bad});
    }
    std::vector<uint8_t> rgb(32 * 32 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = static_cast<uint8_t>(i * 13);
    ImageBytes jpg = klytest::writeJpeg(32, 32, false, rgb, 90);
    for (size_t n : {size_t(2), size_t(20), jpg.size() / 2, jpg.size() - 2})
        out.push_back({"jpeg cut at " + std::to_string(n), "cut" + std::to_string(n) + ".jpg", cut(jpg, n)});
    out.push_back({"jpeg of 65535 x 65535", "huge.jpg", withSofSize(jpg, 65535, 65535)});
    out.push_back({"jpeg of 0 x 0", "zero.jpg", withSofSize(jpg, 0, 0)});
#endif
    return out;
}

TEST(MalformedImages, AreRefusedWithoutLargeAllocations)
{
    std::vector<Case> all = cases();
    TempFolder folder;
    std::vector<std::string> names;
    for (Case const& c : all)
    {
        folder.write(c.file, c.bytes);
        names.push_back(c.file);
    }
    ImageModel m(folder, names);
    ASSERT_TRUE(m.decoder.installRecoder(&m.resourcer, 0, 1, 5, 9));
    unsigned short target = m.decoder.memImageFormat(&m.resourcer, 0, 1, 5, 9);
    unsigned long long start = KlyMemoryManager::getSysMemSize();
    for (unsigned i = 0; i < all.size(); ++i)
    {
        unsigned status;
        KlyResourceDataRef ref = m.get(i, target, status);
        EXPECT_EQ(3u, status) << all[i].name;
        EXPECT_TRUE(ref.isNull()) << all[i].name;
        m.resourcer.clearResourceData(m.resource(i));
    }
    // The files decode into at most 8 x 8 or 16 x 16 pixels; nothing
    // near the claimed sizes was allocated.
    EXPECT_LT(KlyMemoryManager::getSysMemMaxSize(), start + 4 * 1024 * 1024);
}

} // namespace
