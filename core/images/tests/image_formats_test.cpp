// The PNG, JPEG and PPM format decoders, end to end through a model's
// resourcer (PNG and JPEG on the builds that have libpng and TurboJPEG).

#include <gtest/gtest.h>

#include <string.h>

#include "image_test_support.h"

namespace {

using imgtest::EncodedFile;
using imgtest::ImageModel;
using imgtest::TempFolder;
using klytest::ImageBytes;
using klytest::writePnm;

// ---------------------------------------------------------------- PPM

TEST(Ppm, HeaderGrammar)
{
    // The five numbers are compared only when ok is true, so the failing rows carry zeros there
    // that nothing reads.
    struct Case
    {
        char const* name;
        ImageBytes bytes;
        bool ok;
        uint32_t width, height, layout, code, bytesPerRow;
        char const* trace;  // an error trace, or null
    };
    // Eighteen bytes are what 3 x 2 pixels of three samples need. The rows with other sizes reuse
    // the block, as they fail on the maximum before its length matters.
    std::vector<uint8_t> six(18, 5);
    // Each row varies one thing. In the bits row the file packs 8 pixels into one byte, yet 8
    // bytes per row are expected, one per pixel. The width 4294967296 is 2 to the 32nd, one more
    // than uint32_t holds, and must be refused, not wrapped to 0. The short row has 11 bytes where
    // 4 x 3 needs 12.
    std::vector<Case> cases = {
        {"comment line", writePnm("P6", "\n# made by hand\n3 2\n255\n", six), true, 3, 2, 2, 4, 9, nullptr},
        {"tabs and returns", writePnm("P6", "\t3\r\n2 #x\n255 ", six), true, 3, 2, 2, 4, 9, nullptr},
        {"gray", writePnm("P5", 4, 3, 255, std::vector<uint8_t>(12, 1)), true, 4, 3, 0, 0, 4, nullptr},
        {"bits", writePnm("P4", 8, 2, 1, {1, 2}), true, 8, 2, 0, 0, 8, nullptr},
        {"16-bit maximum", writePnm("P6", 1, 1, 65535, six), false, 0, 0, 0, 0, 0,
         "[PpmReader::init_info] expecting channel depth"},
        {"maximum 256", writePnm("P6", 1, 1, 256, six), false, 0, 0, 0, 0, 0,
         "[PpmReader::init_info] expecting channel depth"},
        {"no width", writePnm("P6", " x", {}), false, 0, 0, 0, 0, 0, "[PpmReader::init_info] expecting width"},
        {"no height", writePnm("P6", "\n3", {}), false, 0, 0, 0, 0, 0, "[PpmReader::init_info] expecting height"},
        {"comment to the end", writePnm("P6", "\n3 2 # no maximum", {}), false, 0, 0, 0, 0, 0,
         "[PpmReader::init_info] expecting channel depth"},
        {"beyond 32 bits", writePnm("P5", "\n4294967296 1\n255\n", {}), false, 0, 0, 0, 0, 0,
         "[PpmReader::init_info] expecting width"},
        {"other magic", writePnm("P3", 1, 1, 255, {1, 2, 3}), false, 0, 0, 0, 0, 0, nullptr},
        {"short pixel area", writePnm("P5", 4, 3, 255, std::vector<uint8_t>(11, 1)), false, 0, 0, 0, 0, 0,
         "[KlyPpm::getImageInfo] pixel data is truncated"},
    };
    TempFolder folder;
    KlyPpm ppm;
    for (Case const& c : cases)
    {
        // Made anew for each row and before the decoder runs, so a trace left by an earlier row
        // cannot satisfy this one.
        restest::TraceCapture traces({&KLY_Loader_Image});
        EncodedFile file(folder, "x.ppm", c.bytes);
        KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
        // The reader alone judges the header, while getImageInfo also looks at the pixel data. The
        // result is therefore checked only for good rows. Both calls run under the capture, so the
        // trace check does not tell which of them wrote the trace.
        bool header = PpmReader(file.get()).isOk();
        bool info = ppm.getImageInfo(file.get(), &img);
        EXPECT_EQ(c.ok, info) << c.name;
        if (c.ok)
        {
            EXPECT_TRUE(header) << c.name;
            EXPECT_TRUE(ppm.detectType(file.get())) << c.name;
            EXPECT_EQ(c.width, img.width) << c.name;
            EXPECT_EQ(c.height, img.height) << c.name;
            EXPECT_EQ(c.layout, img.layout) << c.name;
            EXPECT_EQ(c.code, img.code) << c.name;
            EXPECT_EQ(c.bytesPerRow, img.bytesPerRow) << c.name;
        }
        if (c.trace != nullptr)
        {
            EXPECT_TRUE(traces.containsAt(4, c.trace)) << c.name;
        }
    }
}

TEST(Ppm, PixelsAfterTheOneSeparator)
{
    TempFolder folder;
    // Twelve bytes fill 4 x 3 exactly, with white space at both ends. A reader that skipped all
    // white space after 255 would take the first pixel for a separator and come up one byte short.
    std::vector<uint8_t> pixels = {' ', 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, '\n'};
    folder.write("a.pgm", writePnm("P5", "\n4 3\n255\n", pixels));
    folder.write("b.pbm", writePnm("P4", 8, 1, 1, {0xAA}));
    ImageModel m(folder, {"a.pgm", "b.pbm"});
    unsigned status;
    // The helper sets status to 99 before it asks the resourcer, so a 0 here was really written by
    // the call.
    KlyResourceDataRef ref = m.get(0, "mem_image", status);
    ASSERT_EQ(0u, status);
    EXPECT_EQ(pixels, imgtest::pixels(imgtest::image(ref))) << "white space right after the maximum is a pixel";
    // The header of such a file is accepted, as the bits row of the grammar test shows. Only the
    // request for pixels fails.
    EXPECT_TRUE(m.get(1, "mem_image", status).isNull()) << "P4 is not decoded";
    EXPECT_EQ(3u, status);
}

#if defined(KLY_HAVE_PNG_JPEG)

// ---------------------------------------------------------------- PNG

klytest::PngImage pngOf(int colorType, int depth, uint32_t w, uint32_t h, std::vector<uint8_t> rows)
{
    // The rows are packed at the given depth with no filter bytes: nine 1-bit pixels take two
    // bytes. Palette, transparency and interlacing are left for the caller to set on the result.
    klytest::PngImage p;
    p.colorType = colorType;
    p.bitDepth = depth;
    p.width = w;
    p.height = h;
    p.rows = rows;
    return p;
}

// Pairs an image to encode with the result expected from decoding it. Width and height are not
// repeated, since they are compared with those in png.
struct PngCase
{
    char const* name;
    klytest::PngImage png;
    uint32_t layout, code, bytesPerRow;
    std::vector<uint8_t> pixels;
};

std::vector<PngCase> pngCases()
{
    std::vector<PngCase> cases;
    {
        // The palette has three entries but only two alpha values, so entry 2 must come out with
        // alpha 255. Indices 0 and 1 get 0 and 128, which is why four bytes per pixel are
        // expected.
        klytest::PngImage p = pngOf(3, 8, 2, 2, {0, 1, 2, 1});
        p.palette = {255, 0, 0, 0, 255, 0, 0, 0, 255};
        p.paletteAlpha = {0, 128};
        cases.push_back({"palette with tRNS", p, 3, 9, 8, {255, 0, 0, 0, 0, 255, 0, 128, 0, 0, 255, 255, 0, 255, 0, 128}});
    }
    {
        // 0x1B is 00 01 10 11 in binary. The last pair is padding after the third pixel and would
        // point past the three palette entries if it were read.
        klytest::PngImage p = pngOf(3, 2, 3, 1, {0x1B});  // indices 0, 1, 2 in two bits
        p.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
        cases.push_back({"palette of 2 bits", p, 2, 4, 9, {10, 20, 30, 40, 50, 60, 70, 80, 90}});
    }
    // 0xB1 is 10110001 and the top bit of 0x80 is the ninth pixel, so a set bit gives 255 and a
    // clear one 0.
    cases.push_back({"gray 1 bit", pngOf(0, 1, 9, 1, {0xB1, 0x80}), 0, 0, 9, {255, 0, 255, 255, 0, 0, 0, 255, 255}});
    // Low depths are stretched to the full range: 2-bit samples times 85, 4-bit samples times 17,
    // so the largest sample becomes 255.
    cases.push_back({"gray 2 bits", pngOf(0, 2, 4, 1, {0x1B}), 0, 0, 4, {0, 85, 170, 255}});
    cases.push_back({"gray 4 bits", pngOf(0, 4, 3, 1, {0x01, 0xF0}), 0, 0, 3, {0, 17, 255}});
    // Of a 16-bit sample the high byte is kept: 0x1234 becomes 0x12.
    cases.push_back({"gray 16 bits", pngOf(0, 16, 2, 1, {0x12, 0x34, 0xAB, 0xCD}), 0, 0, 2, {0x12, 0xAB}});
    {
        klytest::PngImage p = pngOf(2, 16, 2, 1, {1, 2, 3, 4, 5, 6, 0xFF, 0, 0x80, 0, 0, 0});
        p.hasTransparentColor = true;
        // Equals the first pixel, whose bytes 1 to 6 form the samples 0x0102, 0x0304 and 0x0506.
        // That pixel gets alpha 0 and the second one 255.
        p.transparent[0] = 0x0102;
        p.transparent[1] = 0x0304;
        p.transparent[2] = 0x0506;
        cases.push_back({"rgb 16 bits with tRNS", p, 3, 9, 8, {1, 3, 5, 0, 0xFF, 0x80, 0, 255}});
    }
    cases.push_back({"gray alpha", pngOf(4, 8, 2, 1, {9, 200, 10, 100}), 1, 1, 4, {9, 200, 10, 100}});
    {
        std::vector<uint8_t> rgba;
        for (uint8_t i = 0; i < 16; ++i)
            rgba.push_back(static_cast<uint8_t>(i * 13 + 1));
        cases.push_back({"rgba", pngOf(6, 8, 2, 2, rgba), 3, 9, 8, rgba});
    }
    {
        // The 126 bytes are all different, because steps of 7 repeat modulo 256 only after 256
        // values. A pixel put in the wrong place by an interlace pass therefore shows up.
        std::vector<uint8_t> rgb;
        for (unsigned i = 0; i < 7 * 6 * 3; ++i)
            rgb.push_back(static_cast<uint8_t>(i * 7 + 3));
        klytest::PngImage p = pngOf(2, 8, 7, 6, rgb);
        p.interlaced = true;
        cases.push_back({"interlaced rgb", p, 2, 4, 21, rgb});
    }
    return cases;
}

TEST(Png, DecodesEveryColourTypeIntoItsCode)
{
    TempFolder folder;
    std::vector<PngCase> cases = pngCases();
    std::vector<std::string> names;
    for (unsigned i = 0; i < cases.size(); ++i)
    {
        // Names are added in case order, which makes configuration record i the file of case i.
        // The second loop relies on that.
        names.push_back("case" + std::to_string(i) + ".png");
        ImageBytes bytes = klytest::writePng(cases[i].png);
        ASSERT_FALSE(bytes.empty()) << cases[i].name;
        folder.write(names.back(), bytes);
    }
    ImageModel m(folder, names);
    for (unsigned i = 0; i < cases.size(); ++i)
    {
        PngCase const& c = cases[i];
        unsigned status;
        KlyResourceDataRef ref = m.get(i, "mem_image", status);
        ASSERT_EQ(0u, status) << c.name;
        KlyImageInfo const* img = imgtest::image(ref);
        EXPECT_EQ(c.png.width, img->width) << c.name;
        EXPECT_EQ(c.png.height, img->height) << c.name;
        EXPECT_EQ(c.layout, img->layout) << c.name;
        EXPECT_EQ(c.code, img->code) << c.name;
        EXPECT_EQ(c.bytesPerRow, img->bytesPerRow) << c.name;
        EXPECT_EQ(c.pixels, imgtest::pixels(img)) << c.name;
        EXPECT_TRUE(img->ninePatch.isNull());
    }
}

// A 12 x 12 nine-patch file: marker runs at top positions 2..4 and 8 up to
// the top right corner, at left positions 1..3 and 7 to the last content
// row; content pixels (row, column, 100, 255).
ImageBytes ninePatchFile()
{
    klytest::PngImage p;
    p.colorType = 6;
    p.width = 12;
    p.height = 12;
    // Zeros make the border black and fully transparent, so setting alpha alone is enough to turn
    // a border pixel into a marker. The pointers from px point into this buffer, so it must not be
    // resized afterwards.
    p.rows.assign(12 * 12 * 4, 0);
    auto px = [&](unsigned x, unsigned y) { return &p.rows[(y * 12 + x) * 4]; };
    for (unsigned y = 1; y <= 10; ++y)
        for (unsigned x = 1; x <= 10; ++x)
        {
            uint8_t* q = px(x, y);
            q[0] = static_cast<uint8_t>(y - 1);
            q[1] = static_cast<uint8_t>(x - 1);
            q[2] = 100;
            q[3] = 255;
        }
    for (unsigned x : {3u, 4u, 5u, 9u, 10u, 11u})
        px(x, 0)[3] = 255;
    for (unsigned y : {2u, 3u, 4u, 8u, 9u, 10u})
        px(0, y)[3] = 255;
    // A black pixel that is not opaque is no marker.
    px(7, 0)[3] = 254;
    // Nor is an opaque pixel that is not black.
    px(0, 6)[0] = 1;
    // Column 7 and row 6 lie between the marker runs. Taking either pixel for a marker would add a
    // range, {6, 7} across or {5, 6} down, and fail the comparison.
    px(0, 6)[3] = 255;
    return klytest::writePng(p);
}

// Copies the ranges into pairs in their stored order, so a comparison checks count, order and
// bounds at once.
std::vector<std::pair<uint32_t, uint32_t>> ranges(KlyChunkArray<KlyNinePatchRange> const& a)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (unsigned i = 0; i < a.GetCount(); ++i)
    {
        KlyNinePatchRange r;
        a.Get(i, r);
        out.push_back({r.start, r.end});
    }
    return out;
}

TEST(Png, NinePatchEndToEnd)
{
    TempFolder folder;
    folder.write("button.9.png", ninePatchFile());
    ImageModel m(folder, {"button.9.png"});
    // The recoder is installed before the format is requested, and both calls must get the same
    // four numbers to mean the same format.
    ASSERT_TRUE(m.decoder.installRecoder(&m.resourcer, 0, 1, 5, 8));
    unsigned status;
    KlyResourceDataRef ref = m.get(0, m.decoder.memImageFormat(&m.resourcer, 0, 1, 5, 8), status);
    ASSERT_EQ(0u, status);
    KlyImageInfo const* img = imgtest::image(ref);
    // The plain format was requested, but the data carries the nine-patch type made from the same
    // numbers.
    EXPECT_EQ(m.decoder.memImage9PatchFormat(&m.resourcer, 0, 1, 5, 8), img->getTypeId());
    EXPECT_EQ(10u, img->width);
    EXPECT_EQ(10u, img->height);
    EXPECT_EQ(3u, img->layout);
    EXPECT_EQ(8u, img->code);
    EXPECT_EQ(40u, img->bytesPerRow);
    // The recoded bytes run in reverse: the pixel at row 2, column 7 is stored as 2, 7, 100, 255
    // and must come back as 255, 100, 7, 2.
    std::vector<uint8_t> expected;
    for (unsigned y = 0; y < 10; ++y)
        for (unsigned x = 0; x < 10; ++x)
            expected.insert(expected.end(), {255, 100, static_cast<uint8_t>(x), static_cast<uint8_t>(y)});
    EXPECT_EQ(expected, imgtest::pixels(img));
    ASSERT_FALSE(img->ninePatch.isNull());
    EXPECT_EQ(0u, img->ninePatch->kind);
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    // Ranges count from the content edge and exclude their end. Border columns 3 to 5 become {2,
    // 5}. Columns 9 to 11 would end at 11 but are cut to the content width of 10.
    EXPECT_EQ((R{{2, 5}, {8, 10}}), ranges(img->ninePatch->horizontal));
    EXPECT_EQ((R{{1, 4}, {7, 10}}), ranges(img->ninePatch->vertical));

    // The header alone must already leave out the border. Its opaque field is 0 although each
    // content pixel has alpha 255.
    KlyResourceDataRef info = m.get(0, "image_info", status);
    ASSERT_EQ(0u, status);
    KlyImageHeaderData const* header = static_cast<KlyImageHeaderData const*>(info.get());
    EXPECT_EQ(10u, header->width);
    EXPECT_EQ(10u, header->height);
    EXPECT_EQ(3u, header->layout);
    EXPECT_EQ(0u, header->opaque);
}

TEST(Png, InterlacedNinePatchIsDecodedWhole)
{
    TempFolder folder;
    klytest::PngImage p;
    p.colorType = 6;
    p.width = 5;
    p.height = 5;
    p.interlaced = true;
    p.rows.assign(5 * 5 * 4, 0);
    for (unsigned i = 0; i < 25; ++i)
    {
        // Red starts at 1, so no opaque border pixel is black until the two markers are cleared
        // below.
        p.rows[4 * i] = static_cast<uint8_t>(i + 1);
        p.rows[4 * i + 3] = 255;
    }
    // Top marker at position 1, left marker at position 0.
    p.rows[4 * 2] = 0;
    // Index 5 is the first pixel of the second row. Less the one-pixel border it is content row 0,
    // hence the range {0, 1}.
    p.rows[4 * 5] = 0;
    folder.write("i.9.png", klytest::writePng(p));
    ImageModel m(folder, {"i.9.png"});
    unsigned status;
    KlyResourceDataRef ref = m.get(0, "mem_image", status);
    ASSERT_EQ(0u, status);
    KlyImageInfo const* img = imgtest::image(ref);
    EXPECT_EQ(3u, img->width);
    // No recoder is involved here, so bytes stay in file order. The first content pixel is x 1, y
    // 1, with red 1 * 5 + 1 + 1 = 7.
    std::vector<uint8_t> expected;
    for (unsigned y = 1; y <= 3; ++y)
        for (unsigned x = 1; x <= 3; ++x)
            expected.insert(expected.end(), {static_cast<uint8_t>(y * 5 + x + 1), 0, 0, 255});
    EXPECT_EQ(expected, imgtest::pixels(img));
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ((R{{1, 2}}), ranges(img->ninePatch->horizontal));
    EXPECT_EQ((R{{0, 1}}), ranges(img->ninePatch->vertical));
}

TEST(Png, ShortFilesAreNoPng)
{
    TempFolder folder;
    KlyPng png;
    ImageBytes full = klytest::writePng(pngOf(0, 8, 1, 1, {7}));
    // Four bytes are half of the eight-byte PNG signature, so a matching start is not enough.
    EncodedFile four(folder, "four.png", ImageBytes(full.begin(), full.begin() + 4));
    EXPECT_FALSE(png.detectType(four.get()));
    EncodedFile whole(folder, "whole.png", full);
    EXPECT_TRUE(png.detectType(whole.get()));
}

// ---------------------------------------------------------------- JPEG

TEST(Jpeg, GrayAndRgb)
{
    TempFolder folder;
    // Flat colours lose very little in lossy compression, which lets the decoded bytes be compared
    // with the source within a small tolerance.
    std::vector<uint8_t> gray(16 * 8, 128);
    std::vector<uint8_t> rgb;
    for (unsigned i = 0; i < 16 * 8; ++i)
        rgb.insert(rgb.end(), {200, 100, 50});
    folder.write("g.jpg", klytest::writeJpeg(16, 8, true, gray, 100));
    folder.write("c.jpg", klytest::writeJpeg(16, 8, false, rgb, 100));
    ImageModel m(folder, {"g.jpg", "c.jpg"});
    struct Case
    {
        char const* name;
        uint32_t layout, code, bytesPerRow;
        std::vector<uint8_t> const* pixels;
    };
    Case cases[] = {{"gray", 0, 0, 16, &gray}, {"rgb", 2, 4, 48, &rgb}};
    for (unsigned i = 0; i < 2; ++i)
    {
        unsigned status;
        KlyResourceDataRef info = m.get(i, "image_info", status);
        ASSERT_EQ(0u, status) << cases[i].name;
        EXPECT_EQ(cases[i].layout, static_cast<KlyImageHeaderData const*>(info.get())->layout);
        KlyResourceDataRef ref = m.get(i, "mem_image", status);
        ASSERT_EQ(0u, status) << cases[i].name;
        KlyImageInfo const* img = imgtest::image(ref);
        EXPECT_EQ(16u, img->width);
        EXPECT_EQ(8u, img->height);
        EXPECT_EQ(cases[i].layout, img->layout);
        EXPECT_EQ(cases[i].code, img->code);
        EXPECT_EQ(cases[i].bytesPerRow, img->bytesPerRow);
        std::vector<uint8_t> got = imgtest::pixels(img);
        // The sizes must agree before the loop indexes both buffers with the same k.
        ASSERT_EQ(cases[i].pixels->size(), got.size());
        for (size_t k = 0; k < got.size(); ++k)
            ASSERT_NEAR((*cases[i].pixels)[k], got[k], 3) << cases[i].name << " byte " << k;
    }
}

TEST(Jpeg, DetectsByItsMarker)
{
    TempFolder folder;
    KlyJpeg jpeg;
    // One byte is shorter than the marker, and other.jpg below has the right first byte but the
    // wrong second one.
    EncodedFile one(folder, "one.jpg", {0xFF});
    EncodedFile soi(folder, "soi.jpg", {0xFF, 0xD8});
    EncodedFile other(folder, "other.jpg", {0xFF, 0xD9, 0});
    EXPECT_FALSE(jpeg.detectType(one.get()));
    EXPECT_TRUE(jpeg.detectType(soi.get()));
    EXPECT_FALSE(jpeg.detectType(other.get()));
    // The capture must exist before getImageInfo runs. The file is just the start marker, so it is
    // detected as JPEG but has no header to read.
    restest::ReportCapture reports;
    KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
    EXPECT_FALSE(jpeg.getImageInfo(soi.get(), &img));
    bool reported = false;
    // Further reports are tolerated. One must match in sender and in full text, including the path
    // of the file.
    for (auto const& r : reports.reports())
        reported = reported || (r.sender == "KlyJpeg" &&
                                r.text == "The image " + folder.file("soi.jpg") +
                                              " is corrupted. Check and repair the image using an image editor.");
    EXPECT_TRUE(reported);
}

#else

// Keeps a visible, skipped test in builds where the PNG and JPEG tests are not compiled.
TEST(Png, NotInThisBuild)
{
    GTEST_SKIP() << "this build has no libpng and TurboJPEG";
}

#endif

} // namespace
