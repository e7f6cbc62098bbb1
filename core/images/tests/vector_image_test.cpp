// Vector images: the vector graphics reader, its loaders and the sizes of
// vector images as "image_info".

#include <gtest/gtest.h>

#include <math.h>

#include "KlyTestMemory.h"
#include "KlyVgConstants.h"
#include "image_test_support.h"

namespace {

using imgtest::EncodedFile;
using imgtest::ImageModel;
using imgtest::TempFolder;
using klytest::BvgFile;
using klytest::ImageBytes;

// Two paths (move, line, close with a dash pattern; a cubic), a colour, a
// linear gradient over a ramp of two stops.
BvgFile sample()
{
    BvgFile f;
    // The fractions are there to show that sizes are cut and not rounded: 10.9 must come out as 10
    // and 20.5 as 20.
    f.width = 10.9f;
    f.height = 20.5f;
    BvgFile::Path a;
    a.segments = {KLY_VG_MOVE_TO, KLY_VG_LINE_TO | KLY_VG_RELATIVE, KLY_VG_CLOSE_PATH};
    a.coordinates = {1, 2, 3, 4};
    a.dashes = {2, 1};
    // An index into the paints below, where 1 is the gradient. Valid indices end at the paint
    // count less one.
    a.strokePaint = 1;
    a.fillPaint = 2;  // equal to the paint count: no fill
    BvgFile::Path b;
    // The last two segments are no known commands and take no coordinates, so the eight values
    // below are used up by the move (2) and the cubic (6).
    b.segments = {KLY_VG_MOVE_TO, KLY_VG_CUBIC_TO, 1, 99};
    b.coordinates = {0, 0, 1, 1, 2, 2, 3, 3};
    f.paths = {a, b};
    BvgFile::Paint color;
    color.geometry[0] = 1;
    BvgFile::Paint gradient;
    gradient.type = KLY_VG_PAINT_TYPE_LINEAR_GRADIENT;
    gradient.ramp = 0;
    f.paints = {color, gradient};
    // A ramp is a stop count followed by the index of its first stop, here both stops from 0.
    f.ramps = {{2, 0}};
    // Five values for each stop, so the second one starts at the sixth value.
    f.stops = {0, 1, 0, 0, 1, 1, 0, 0, 1, 1};
    return f;
}

TEST(Bvg, ReadsPathsPaintsRampsAndStops)
{
    TempFolder folder;
    folder.write("a.bvg", sample().bytes());
    ImageModel m(folder, {}, {"a.bvg"});
    unsigned status;
    KlyResourceDataRef ref = m.get(0, "vector_mem_image", status);
    ASSERT_EQ(0u, status);
    // The cast below is valid only for this data class, so a mismatch has to end the test here.
    ASSERT_EQ(KlyResourceData::ClassVectorImage, ref->getDataClass());
    KlyVectorImageData const* data = static_cast<KlyVectorImageData const*>(ref.get());
    EXPECT_EQ(10, data->width);
    EXPECT_EQ(20, data->height);
    KlyVectorImageRecord const* r = data->record;
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->valid);
    EXPECT_EQ(2u, r->version);
    EXPECT_EQ(2u, r->pathCount);
    EXPECT_EQ(2u, r->paintCount);
    EXPECT_EQ(1u, r->rampCount);
    EXPECT_EQ(2u, r->stopCount);

    KlyVectorImagePath const* a = r->getPath(0);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(3u, a->record.segmentCount);
    EXPECT_EQ(4u, a->coordinateCount) << "move 2, line 2, close 0";
    EXPECT_EQ(KLY_VG_LINE_TO | KLY_VG_RELATIVE, a->segments[1]);
    EXPECT_EQ(4.0f, a->coordinates[3]);
    EXPECT_EQ(2u, a->record.dashCount);
    EXPECT_EQ(1.0f, a->dashes[1]);
    EXPECT_EQ(1, a->record.strokePaint);
    EXPECT_EQ(unsigned(KLY_VG_JOIN_MITER), a->record.joinStyle);

    KlyVectorImagePath const* b = r->getPath(1);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(8u, b->coordinateCount) << "move 2, cubic 6; 1 and 99 are close path";
    // Unknown segments are normalised while reading: they are stored as 0, not as the values 1 and
    // 99 from the file.
    EXPECT_EQ(0u, b->segments[2]);
    EXPECT_EQ(0u, b->segments[3]);
    EXPECT_EQ(3.0f, b->coordinates[7]);
    // An index equal to the path count gives null, not a record past the end.
    EXPECT_EQ(nullptr, r->getPath(2));

    KlyVectorImageGradient const* g = r->getPaint(1);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(unsigned(KLY_VG_PAINT_TYPE_LINEAR_GRADIENT), g->paintType);
    KlyVectorImageColorRamp ramp;
    ASSERT_TRUE(r->getRamp(0, ramp));
    EXPECT_EQ(2u, ramp.stopCount);
    EXPECT_EQ(1.0f, r->stops[1].values[0]);
    EXPECT_EQ(1.0f, r->stops[1].values[4]);

    // The size as "image_info", from the decoded image (cheapest here).
    KlyResourceDataRef info = m.get(0, "image_info", status);
    ASSERT_EQ(0u, status);
    KlyImageHeaderData const* h = static_cast<KlyImageHeaderData const*>(info.get());
    // A vector image is reported with the rgba layout and as not opaque, whatever its paints are.
    EXPECT_EQ(3u, h->layout);
    EXPECT_EQ(10u, h->width);
    EXPECT_EQ(20u, h->height);
    EXPECT_EQ(0u, h->opaque);
}

TEST(Bvg, HeaderLoaderGivesTheSizeWithoutDecoding)
{
    TempFolder folder;
    BvgFile f = sample();
    // The test of versions below expects status 3 when this version is decoded, so a success here
    // can only come from reading the header.
    f.version = 3;  // not decoded, yet the header is there
    folder.write("v3.bvg", f.bytes());
    ImageModel m(folder, {}, {"v3.bvg"});
    unsigned status;
    KlyResourceDataRef info = m.get(0, "image_info", status);
    ASSERT_EQ(0u, status);
    KlyImageHeaderData const* h = static_cast<KlyImageHeaderData const*>(info.get());
    EXPECT_EQ(10u, h->width);
    EXPECT_EQ(20u, h->height);
    EXPECT_EQ(3u, h->layout);
}

TEST(Bvg, VersionsAndExtension)
{
    TempFolder folder;
    std::vector<std::string> names;
    for (int version : {0, 1, 2, 3, -1})
    {
        BvgFile f = sample();
        f.version = version;
        // The number in the name is one above the version, so -1 becomes v0.bvg and 3 becomes
        // v4.bvg.
        names.push_back("v" + std::to_string(version + 1) + ".bvg");
        folder.write(names.back(), f.bytes());
    }
    // The content is the same as that of a file that decodes; only the case of the extension makes
    // it refused.
    folder.write("upper.BVG", sample().bytes());
    names.push_back("upper.BVG");
    ImageModel m(folder, {}, names);
    // In the order of names: versions 0, 1, 2, 3 and -1, then the upper-case file. Version 3 is
    // refused while -1 is accepted, as with a signed comparison against an upper limit. A new file
    // needs an entry at the same position.
    bool const decoded[] = {true, true, true, false, true, false};
    for (unsigned i = 0; i < names.size(); ++i)
    {
        unsigned status;
        KlyResourceDataRef ref = m.get(i, "vector_mem_image", status);
        EXPECT_EQ(decoded[i], !ref.isNull()) << names[i];
        EXPECT_EQ(decoded[i] ? 0u : 3u, status) << names[i];
    }
}

TEST(Bvg, SizesThatAreNoNumbers)
{
    struct Case
    {
        float value;
        int32_t size;
    };
    // Fractions are cut towards zero, negative values and NaN give 0, and values beyond the range
    // of int32_t stop at its maximum. A plain cast would be undefined for NaN, 1e20 and infinity.
    Case const cases[] = {{10.9f, 10}, {0.5f, 0}, {-3.5f, 0}, {NAN, 0}, {1e20f, 2147483647}, {INFINITY, 2147483647}};
    for (Case const& c : cases)
        EXPECT_EQ(c.size, klyVectorSize(c.value)) << c.value;
}

TEST(Bvg, CutAndForgedFilesGiveNothing)
{
    ImageBytes full = sample().bytes();
    struct Case
    {
        std::string name;
        ImageBytes bytes;
    };
    std::vector<Case> cases;
    // The header ends at byte 28, where the first path record begins, so the cuts at 28 and 29
    // leave none or one byte of it. Offsets are not clamped here and must stay within the full
    // size.
    for (size_t cut : {size_t(0), size_t(28), size_t(29), size_t(100), size_t(148), size_t(170), full.size() - 60,
                       full.size() - 41, full.size() - 1})
        cases.push_back({"cut at " + std::to_string(cut), ImageBytes(full.begin(), full.begin() + cut)});
    {
        BvgFile f = sample();
        f.paths.clear();
        cases.push_back({"no paths", f.bytes()});
    }
    {
        BvgFile f = sample();
        f.pathCountOverride = 0xFFFFFFFF;
        cases.push_back({"huge path count", f.bytes()});
    }
    {
        BvgFile f = sample();
        // With this count, a size computed in 32 bits would wrap to zero for any record size
        // divisible by four, and so look as if it fitted into the file.
        f.paintCountOverride = 0x40000000;
        cases.push_back({"huge paint count", f.bytes()});
    }
    {
        BvgFile f = sample();
        f.stopCountOverride = 0xFFFFFFFF;
        cases.push_back({"huge stop count", f.bytes()});
    }
    {
        BvgFile f = sample();
        // The path now needs 2 + 6 + 6 = 14 coordinates but still brings 8.
        f.paths[1].segments.push_back(KLY_VG_CUBIC_TO);  // six coordinates that are not there
        ImageBytes b = f.bytes();
        cases.push_back({"segments beyond the coordinates", b});
    }
    {
        BvgFile f = sample();
        f.ramps = {{2, 1}};  // stops 1 and 2 of two
        cases.push_back({"ramp beyond the stops", f.bytes()});
    }
    {
        ImageBytes b = sample().bytes();
        // Segment count of the first path (field 27 of its record).
        uint32_t huge = 0x7FFFFFFF;
        // Field 27 lies at 28 + 108 = 136. The value is patched into the finished bytes, so the
        // segments that follow stay as they were and only the count is wrong.
        memcpy(&b[28 + 27 * 4], &huge, 4);
        cases.push_back({"huge segment count", b});
    }

    TempFolder folder;
    // Declared before the decoder that is given its address, so it is destroyed after it.
    KlyBvg bvg;
    KlyVectorImageDecoderImpl decoder;
    decoder.addDecoder(&bvg);
    unsigned long long peak = KlyMemoryManager::getSysMemMaxSize();
    unsigned long long start = KlyMemoryManager::getSysMemSize();
    for (Case const& c : cases)
    {
        EncodedFile file(folder, "x.bvg", c.bytes);
        // Without a file object there is nothing to decode, and the case ends here unchecked.
        if (file.get() == nullptr)
            continue;
        // Taken before the inner block, whose end destroys the image data; only then does leaked()
        // show what the refused read failed to release.
        klytest::MemoryBalance balance;
        {
            KlyVectorImageData data(KLY_RESOURCE_NO_TYPE, nullptr);
            // The decoder is called directly, without the resourcer, so the status and the
            // untouched record are its own results.
            EXPECT_EQ(3u, decoder.internal_createImage(file.get(), &data)) << c.name;
            EXPECT_EQ(nullptr, data.record) << c.name << ": nothing read is kept";
        }
        EXPECT_EQ(0, balance.leaked()) << c.name;
    }
    EXPECT_LT(KlyMemoryManager::getSysMemMaxSize(), std::max(peak, start + 1024 * 1024))
        << "counts from the header took no memory";
}

TEST(Bvg, LoaderStatusWords)
{
    TempFolder folder;
    // A path that exists but is a directory, to tell status 5 apart from the status 1 of a missing
    // path.
    std::filesystem::create_directories(folder.file("dir.bvg"));
    ImageModel m(folder, {}, {"missing.bvg", "dir.bvg", ""});
    // Has to exist before the loads below, as it collects the reports they make.
    restest::ReportCapture reports;
    unsigned status;
    struct Case
    {
        unsigned record;
        unsigned status;
    };
    for (Case c : {Case{0, 1}, Case{1, 5}})
    {
        KlyResourceDataRef origin = m.get(c.record, "vectorimage", status);
        ASSERT_FALSE(origin.isNull());
        KlyResourceDataRef out;
        // Calling the loader itself shows its own status word, not the outcome of the resourcer's
        // search through its loaders.
        m.vectorLoader.load(out, origin, status);
        EXPECT_EQ(c.status, status);
        EXPECT_TRUE(out.isNull());
    }
    bool sawMissing = false;
    // Looks through all captured reports, since the directory case may add some of its own.
    for (auto const& r : reports.reports())
        sawMissing = sawMissing || (r.sender == "Kly_Loader_Image" &&
                                    r.text == "Could not load image. '" + folder.joined("missing.bvg") + "' does not exist.");
    EXPECT_TRUE(sawMissing);
}

TEST(Bvg, UninstallRemovesEveryLoader)
{
    TempFolder folder;
    folder.write("a.bvg", sample().bytes());
    ImageModel m(folder, {}, {"a.bvg"});
    unsigned status;
    // Shows that the file decodes while the loaders are installed, so the later failure must come
    // from their removal.
    EXPECT_FALSE(m.get(0, "vector_mem_image", status).isNull());
    m.vectorDecoder.uninstallDecoder();
    // Drops the data of the first request; otherwise the next one could be answered without any
    // loader.
    m.resourcer.clearResourceData(m.resource(0));
    EXPECT_TRUE(m.get(0, "vector_mem_image", status).isNull());
    // Status 4 means that no loader leads to the type, unlike the 3 of a loader that refused the
    // file.
    EXPECT_EQ(4u, status);
}

} // namespace
