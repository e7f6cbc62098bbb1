// The image decoder framework through a model's resourcer: resource types
// and loaders, recoder installation, the image loader's file handling and
// shared mappings, decoded image records and buffer allocation. The images
// here are PPM files, which every build decodes.

#include <gtest/gtest.h>

#include <string.h>
#include <algorithm>

#include "KlyTestMemory.h"
#include "image_test_support.h"

namespace {

using imgtest::ImageModel;
using imgtest::TempFolder;
using klytest::writePnm;

// Gives n pixels whose bytes tell their place: pixel i holds 10 * i + 1, + 2 and + 3, so pixel 5
// is 51, 52, 53. The values fit a byte up to pixel 25, which ends in 253.
std::vector<uint8_t> rgbPixels(unsigned n)
{
    std::vector<uint8_t> p;
    for (unsigned i = 0; i < n; ++i)
    {
        p.push_back(static_cast<uint8_t>(10 * i + 1));
        p.push_back(static_cast<uint8_t>(10 * i + 2));
        p.push_back(static_cast<uint8_t>(10 * i + 3));
    }
    return p;
}

// The four codes stand for gray, gray with alpha, rgb and rgba in that order, and they also form
// the names of the two resource types of a recoder. A wrong code makes installRecoder return false
// although the types get added, so the existence of a type does not prove that its recoder is
// there.
TEST(ImageDecoder, InstallRecoderChecksEveryCode)
{
    TempFolder folder;
    ImageModel m(folder, {});
    restest::TraceCapture traces({&KLY_Decoder_Image});
    // Without a resourcer there is nowhere to look up a type, and both calls answer with no type.
    EXPECT_EQ(KLY_RESOURCE_NO_TYPE, m.decoder.memImageFormat(nullptr, 0, 1, 5, 9));
    EXPECT_EQ(KLY_RESOURCE_NO_TYPE, m.decoder.memImage9PatchFormat(nullptr, 0, 1, 5, 9));

    EXPECT_TRUE(m.decoder.installRecoder(&m.resourcer, 0, 1, 5, 9));
    EXPECT_TRUE(traces.containsAt(1, "[KlyImageDecoderImpl::installRecoder] channel types: gray=0 gray_alpha=1 rgb=5 rgba=9"));
    EXPECT_NE(KLY_RESOURCE_NO_TYPE, m.resourcer.findType("mem_image_0_1_5_9"));
    EXPECT_NE(KLY_RESOURCE_NO_TYPE, m.resourcer.findType("mem_image_9_patch_0_1_5_9"));

    // Code 7 goes with the rgba layout, as the table in AllocImageSizesByLayoutAndCode shows, so
    // it is refused in the rgb place.
    EXPECT_FALSE(m.decoder.installRecoder(&m.resourcer, 0, 1, 7, 9));
    EXPECT_TRUE(traces.contains("illegal channel depth for rgb color space"));
    EXPECT_NE(KLY_RESOURCE_NO_TYPE, m.resourcer.findType("mem_image_0_1_7_9")) << "the types exist all the same";
    EXPECT_NE(KLY_RESOURCE_NO_TYPE, m.resourcer.findType("mem_image_9_patch_0_1_7_9"));

    // Every wrong code is traced, and negative codes are named in signed
    // decimal.
    EXPECT_FALSE(m.decoder.installRecoder(&m.resourcer, 3, 0, 1, -1));
    // The rgb code 1 is wrong too, but its message was already captured from the call before and
    // would prove nothing here.
    EXPECT_TRUE(traces.contains("illegal channel depth for gray color space"));
    EXPECT_TRUE(traces.contains("illegal channel depth for gray alpha color space"));
    EXPECT_TRUE(traces.contains("illegal channel depth for rgba color space"));
    EXPECT_NE(KLY_RESOURCE_NO_TYPE, m.resourcer.findType("mem_image_3_0_1_-1"));
    // Only the first call counts; the two refused ones added no recoder.
    EXPECT_EQ(1u, m.decoder.getRecoderCount());

    // The format ids are stable.
    EXPECT_EQ(m.resourcer.findType("mem_image_0_1_5_9"), m.decoder.memImageFormat(&m.resourcer, 0, 1, 5, 9));
}

// A 3 x 2 file goes from the mapping through the decoder into a recoder's format. Then the same
// resource is asked for the decoder's own output and for the header. The order matters: the header
// request expects the recoded form to be there already.
TEST(ImageDecoder, PpmThroughTheChainIntoRendererCodes)
{
    TempFolder folder;
    folder.write("a.ppm", writePnm("P6", 3, 2, 255, rgbPixels(6)));
    ImageModel m(folder, {"a.ppm"});
    // The recoder has to go in before the request, since it is what leads to the target type.
    ASSERT_TRUE(m.decoder.installRecoder(&m.resourcer, 0, 1, 5, 9));
    unsigned short target = m.decoder.memImageFormat(&m.resourcer, 0, 1, 5, 9);

    unsigned status;
    KlyResourceDataRef ref = m.get(0, target, status);
    ASSERT_EQ(0u, status);
    KlyImageInfo const* img = imgtest::image(ref);
    ASSERT_NE(nullptr, img);
    EXPECT_EQ(target, img->getTypeId());
    EXPECT_EQ(3u, img->width);
    EXPECT_EQ(2u, img->height);
    EXPECT_EQ(unsigned(KLY_IMAGE_LAYOUT_RGBA), img->layout) << "rgb turned into four bytes is rgba";
    EXPECT_EQ(5u, img->code);
    EXPECT_EQ(12u, img->bytesPerRow);
    // Still opaque, because the fourth byte is a filler and not an alpha value from the file.
    EXPECT_EQ(1u, img->opaque);
    std::vector<uint8_t> expected;
    std::vector<uint8_t> rgb = rgbPixels(6);
    // Each three-byte pixel gains a 255, so the 18 file bytes become 24, beginning 1, 2, 3, 255.
    for (unsigned i = 0; i < 6; ++i)
        expected.insert(expected.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255});
    EXPECT_EQ(expected, imgtest::pixels(img));

    // The decoded image in the decoder's own code stays as it was.
    KlyResourceDataRef native = m.get(0, "mem_image", status);
    ASSERT_EQ(0u, status);
    EXPECT_EQ(4u, imgtest::image(native)->code);
    // All 18 bytes match the file's, so the recoding above did not change this data.
    EXPECT_EQ(rgb, imgtest::pixels(imgtest::image(native)));

    // The resource holds the renderer's form now: its info loader is the
    // cheapest way to the header, which tells the four-byte layout.
    KlyResourceDataRef info = m.get(0, "image_info", status);
    ASSERT_EQ(0u, status);
    // Stops the test on a mismatch, because the cast below relies on the class.
    ASSERT_EQ(KlyResourceData::ClassImageHeader, info->getDataClass());
    KlyImageHeaderData const* header = static_cast<KlyImageHeaderData const*>(info.get());
    EXPECT_EQ(3u, header->layout);
    EXPECT_EQ(3u, header->width);
    EXPECT_EQ(2u, header->height);
    EXPECT_EQ(1u, header->opaque) << "the filler byte carries no alpha";
}

// No pixels are requested before the header, so the size has to come from the encoded file. For a
// gray file the header tells layout 0 and opaque 1.
TEST(ImageDecoder, HeaderWithoutDecoding)
{
    TempFolder folder;
    folder.write("g.pgm", writePnm("P5", 4, 3, 255, std::vector<uint8_t>(12, 7)));
    // The magic is right, but an x stands where the width belongs, so the header can't be read.
    folder.write("bad.pgm", {'P', '5', '\n', 'x'});
    ImageModel m(folder, {"g.pgm", "bad.pgm"});
    unsigned status;
    KlyResourceDataRef info = m.get(0, "image_info", status);
    ASSERT_EQ(0u, status);
    KlyImageHeaderData const* header = static_cast<KlyImageHeaderData const*>(info.get());
    EXPECT_EQ(0u, header->layout);
    EXPECT_EQ(4u, header->width);
    EXPECT_EQ(3u, header->height);
    EXPECT_EQ(1u, header->opaque);

    // No decoder takes the file: no header.
    KlyResourceDataRef none = m.get(1, "image_info", status);
    EXPECT_EQ(3u, status);
    EXPECT_TRUE(none.isNull());
}

// Bad files are told apart by status and by report text. The resourcer gives 3 for each failed
// chain here, so the loader's own codes (1 for a missing file, 5 for a folder) are seen only by
// calling load directly.
TEST(ImageDecoder, FileProblemsGiveTheirStatusAndReport)
{
    TempFolder folder;
    // A folder that carries an image's name: the path exists but is no file.
    std::filesystem::create_directories(folder.file("folder.png"));
    folder.write("junk.png", {'h', 'e', 'l', 'l', 'o'});
    ImageModel m(folder, {"missing.png", "folder.png", "junk.png"});
    restest::ReportCapture reports;
    unsigned status;

    EXPECT_TRUE(m.get(0, "mem_image", status).isNull());
    EXPECT_EQ(3u, status) << "a failed step of the chain";
    EXPECT_TRUE(m.get(0, "encoded_mem_image", status).isNull());
    EXPECT_EQ(3u, status);

    auto all = reports.reports();
    std::string missing = "Could not load image. '" + folder.joined("missing.png") + "' does not exist.";
    std::string notFile = "Could not load image. '" + folder.joined("folder.png") + "' is not a file.";
    bool sawMissing = false;
    // Other reports may have been made too, so the exact text is searched for, and type and sender
    // are checked on the match alone.
    for (auto const& r : all)
    {
        if (r.text == missing)
        {
            sawMissing = true;
            EXPECT_EQ(2, r.type);
            EXPECT_EQ("Kly_Loader_Image", r.sender);
        }
    }
    EXPECT_TRUE(sawMissing);

    // The loader's own status words.
    KlyResourceDataRef origin = m.get(1, "image", status);
    // The starting data exists even though the file can't be loaded, and load needs it as its
    // source.
    ASSERT_FALSE(origin.isNull());
    KlyResourceDataRef out;
    m.imageLoader.load(out, origin, status);
    EXPECT_EQ(5u, status);
    EXPECT_TRUE(out.isNull());
    bool sawNotFile = false;
    // Fetches the reports again, because the copy in all was made before this load.
    for (auto const& r : reports.reports())
        sawNotFile = sawNotFile || r.text == notFile;
    EXPECT_TRUE(sawNotFile);

    KlyResourceDataRef missingOrigin = m.get(0, "image", status);
    m.imageLoader.load(out, missingOrigin, status);
    EXPECT_EQ(1u, status);

    // Bytes that no format decoder takes.
    EXPECT_TRUE(m.get(2, "mem_image", status).isNull());
    EXPECT_EQ(3u, status);
    std::string unsupported =
        "Format of image " + folder.joined("junk.png") + " is not supported. The image data may be corrupt.";
    bool sawUnsupported = false;
    for (auto const& r : reports.reports())
    {
        if (r.text == unsupported)
        {
            sawUnsupported = true;
            // The decoder reports type 1, where the loader's report for a missing file has type 2.
            EXPECT_EQ(1, r.type);
            EXPECT_EQ("KLY_Decoder_Image", r.sender);
        }
    }
    EXPECT_TRUE(sawUnsupported);
}

// Two resources that name the same path get the very same data object, and the loader counts one
// mapping. The count falls to 0 after the local references and both resources have let go.
TEST(ImageDecoder, TwoResourcesOfOneFileShareTheMapping)
{
    TempFolder folder;
    folder.write("a.ppm", writePnm("P6", 1, 1, 255, {1, 2, 3}));
    ImageModel m(folder, {"a.ppm", "a.ppm"});
    unsigned status;
    KlyResourceDataRef first = m.get(0, "encoded_mem_image", status);
    ASSERT_EQ(0u, status);
    KlyResourceDataRef second = m.get(1, "encoded_mem_image", status);
    ASSERT_EQ(0u, status);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(1u, m.imageLoader.getMappedCount());

    // Once nobody holds it, the mapping goes and its path leaves the map.
    first.release();
    second.release();
    // The resources hold their loaded data as well, so both are cleared in addition to releasing
    // first and second.
    m.resourcer.clearResourceData(m.resource(0));
    m.resourcer.clearResourceData(m.resource(1));
    EXPECT_EQ(0u, m.imageLoader.getMappedCount());
    // The file can be mapped anew, so dropping the old entry does not block its path.
    KlyResourceDataRef again = m.get(1, "encoded_mem_image", status);
    EXPECT_EQ(0u, status);
    EXPECT_EQ(1u, m.imageLoader.getMappedCount());
}

// A format of 12 x 12 rgba pixels for any file that starts with "FAKE":
// every pixel's bytes are its row and column.
class FakeFormat : public KlyImageFormatDecoder
{
public:
    // The size is tested first, so memcmp does not read beyond a file shorter than four bytes.
    bool detectType(KlyMappedFileData const* source) override
    {
        return source->getDataSize() >= 4 && memcmp(source->getData(), "FAKE", 4) == 0;
    }
    // Layout 3 with code 9 takes four bytes a pixel, hence 12 * 4 = 48 bytes a row.
    bool getImageInfo(KlyMappedFileData const*, KlyImageInfo* image) override
    {
        image->width = 12;
        image->height = 12;
        image->layout = 3;
        image->code = 9;
        image->bytesPerRow = 48;
        return true;
    }
    // Needs the pixel buffer to be allocated already. It goes by the record's own size and row
    // length, not by a fixed 12 and 48, because allocImage takes the border off the size of a
    // nine-patch record.
    bool createImage(KlyMappedFileData const*, KlyImageInfo* image) override
    {
        for (unsigned y = 0; y < image->height; ++y)
            for (unsigned x = 0; x < image->width; ++x)
            {
                // With a 48-byte row, x = 3 and y = 2 give the offset 2 * 48 + 4 * 3 = 108.
                unsigned char* p = image->getPixels() + y * image->bytesPerRow + 4 * x;
                p[0] = static_cast<unsigned char>(y);
                p[1] = static_cast<unsigned char>(x);
                p[2] = 0;
                p[3] = 200;
            }
        return true;
    }
};

// All files have the same content, so the name alone decides: .9.png in upper or lower case marks
// a nine-patch image. A missing dot on either side of the 9, or another extension, gives a plain
// one.
TEST(ImageDecoder, NinePatchFileNames)
{
    struct Case
    {
        char const* name;
        bool ninePatch;
    };
    Case const cases[] = {
        {"a.9.png", true},   {"a.9.PNG", true}, {"b.9.pNg", true},
        {"a.9png", false},   {"a.png", false},  {"a9.png", false},
        {"a.9.ppm", false},
    };
    TempFolder folder;
    std::vector<std::string> names;
    for (Case const& c : cases)
    {
        folder.write(c.name, {'F', 'A', 'K', 'E'});
        names.push_back(c.name);
    }
    FakeFormat fake;
    ImageModel m(folder, names);
    // The files hold no real image data; FakeFormat is what takes their four bytes.
    m.decoder.addDecoder(&fake);
    ASSERT_TRUE(m.decoder.installRecoder(&m.resourcer, 0, 1, 3, 8));
    unsigned short plain = m.decoder.memImageFormat(&m.resourcer, 0, 1, 3, 8);
    unsigned short patch = m.decoder.memImage9PatchFormat(&m.resourcer, 0, 1, 3, 8);
    // Asks for the plain format each time. For a nine-patch file the answer carries the nine-patch
    // type instead.
    for (unsigned i = 0; i < names.size(); ++i)
    {
        unsigned status;
        KlyResourceDataRef ref = m.get(i, plain, status);
        ASSERT_EQ(0u, status) << cases[i].name;
        KlyImageInfo const* img = imgtest::image(ref);
        EXPECT_EQ(cases[i].ninePatch ? patch : plain, img->getTypeId()) << cases[i].name;
        EXPECT_EQ(cases[i].ninePatch, !img->ninePatch.isNull()) << cases[i].name;
        // A nine-patch image loses its border and keeps its size when
        // recoded.
        EXPECT_EQ(cases[i].ninePatch ? 10u : 12u, img->width) << cases[i].name;
        // The border is one pixel on each side: 12 - 2 = 10.
        EXPECT_EQ(cases[i].ninePatch ? 10u : 12u, img->height) << cases[i].name;
        EXPECT_EQ(8u, img->code);
        // Rows have no padding: 40 bytes for a nine-patch image, 48 for a plain one.
        EXPECT_EQ(img->width * 4, img->bytesPerRow) << cases[i].name;
        if (cases[i].ninePatch)
        {
            // Index 3 belongs to code 9, which FakeFormat decodes to. The target code 8 has index
            // 0, as AllocImageRefusesBeforeAllocating shows, so recoding leaves this field alone.
            EXPECT_EQ(3, img->ninePatch->alphaIndex) << "the alpha index of the decoded code";
        }
    }
}

// Matching pairs of layout and code get a buffer; a bpp of 0 marks the pairs that are refused. The
// last column tells what becomes of opaque: the four-byte rgb codes 5 and 6 set it to 1, the rgba
// codes 7 to 9 clear it, and the other rows leave it as it was.
TEST(ImageDecoder, AllocImageSizesByLayoutAndCode)
{
    struct Case
    {
        uint32_t layout;
        uint32_t code;
        unsigned bpp;     // 0: refused
        uint32_t opaque;  // after allocation, from 7
    };
    Case const cases[] = {
        {0, 0, 1, 7}, {1, 1, 2, 7}, {2, 2, 2, 7}, {2, 3, 3, 7}, {2, 4, 3, 7}, {2, 5, 4, 1}, {2, 6, 4, 1},
        {3, 7, 3, 0}, {3, 8, 4, 0}, {3, 9, 4, 0}, {0, 1, 0, 7}, {2, 7, 0, 7}, {3, 4, 0, 7}, {4, 0, 0, 7},
    };
    KlyImageDecoderImpl decoder;
    for (Case const& c : cases)
    {
        KlyImageInfo img(KLY_RESOURCE_NO_TYPE, nullptr);
        img.layout = c.layout;
        img.code = c.code;
        img.width = 5;
        img.height = 3;
        // Neither 0 nor 1, so an untouched field can be told from one that was set.
        img.opaque = 7;
        bool ok = decoder.allocImage(&img);
        EXPECT_EQ(c.bpp != 0, ok) << c.layout << "/" << c.code;
        if (!ok)
            continue;
        EXPECT_EQ(5 * c.bpp, img.bytesPerRow);
        ASSERT_FALSE(img.pixelData.isNull());
        // For layout 2 with code 5, a row takes 5 * 4 = 20 bytes and the three rows 60.
        EXPECT_EQ(15 * c.bpp, img.pixelData->getBufferSize());
        EXPECT_EQ(c.opaque, img.opaque) << c.layout << "/" << c.code;
        EXPECT_EQ(15 * c.bpp, img.getSize());
    }
}

// Sizes that can't work are refused with no pixel buffer attached, and nothing stays allocated
// afterwards. The cases are a byte count beyond 32 bits and nine-patch images with nothing inside
// the border.
TEST(ImageDecoder, AllocImageRefusesBeforeAllocating)
{
    KlyImageDecoderImpl decoder;
    klytest::MemoryBalance balance;
    unsigned long long peak = KlyMemoryManager::getSysMemMaxSize();
    unsigned long long before = KlyMemoryManager::getSysMemSize();
    {
        KlyImageInfo huge(KLY_RESOURCE_NO_TYPE, nullptr);
        huge.layout = 3;
        huge.code = 9;
        // 65536 * 65537 * 4 is 17,180,131,328 bytes. Cut to 32 bits that would be just 262,144, so
        // a size worked out in 32 bits would look acceptable.
        huge.width = 0x10000;
        huge.height = 0x10001;  // 2^34 bytes and more: beyond 32 bits too
        EXPECT_FALSE(decoder.allocImage(&huge));
        EXPECT_TRUE(huge.pixelData.isNull());

        // A nine-patch file needs content inside its border.
        for (uint32_t side : {1u, 2u})
        {
            KlyImageInfo thin(KLY_RESOURCE_NO_TYPE, nullptr);
            thin.ninePatch.adopt(KlyNinePatchInfo::create());
            // Marks the border as still part of width and height, so that allocImage takes it off.
            thin.borderPending = true;
            thin.layout = 3;
            thin.code = 9;
            thin.width = 20;
            // A height of 1 or 2 leaves no row once the top and bottom border are gone, though the
            // width of 20 would do.
            thin.height = side;
            EXPECT_FALSE(decoder.allocImage(&thin)) << side;
            EXPECT_TRUE(thin.pixelData.isNull());
        }
        KlyImageInfo three(KLY_RESOURCE_NO_TYPE, nullptr);
        three.ninePatch.adopt(KlyNinePatchInfo::create());
        three.borderPending = true;
        three.layout = 3;
        three.code = 8;
        three.width = 3;
        three.height = 3;
        EXPECT_TRUE(decoder.allocImage(&three));
        // 3 - 2 = 1: a single pixel of content is enough.
        EXPECT_EQ(1u, three.width);
        // Code 8 has its alpha at index 0, unlike code 9 with index 3.
        EXPECT_EQ(0, three.ninePatch->alphaIndex);
    }
    EXPECT_LT(KlyMemoryManager::getSysMemMaxSize(), std::max(peak, before + 1024 * 1024));
    // Read after the inner block has destroyed the records, so what they held must be gone by now.
    EXPECT_EQ(0, balance.leaked());
}

// Follows one record from empty to allocated to shared. Sharing the pixel buffer is not enough for
// two records to be equal, since a changed layout already breaks it.
TEST(ImageDecoder, ImageRecordsHashEqualAndShare)
{
    KlyImageDecoderImpl decoder;
    KlyImageInfo a(KLY_RESOURCE_NO_TYPE, nullptr);
    EXPECT_EQ(2u, a.layout) << "a new record is rgb without pixels";
    EXPECT_EQ(0u, a.getHash());
    a.layout = 2;
    a.code = 4;
    a.width = 4;
    a.height = 2;
    ASSERT_TRUE(decoder.allocImage(&a));
    uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.getPixels()));
    // A row of four three-byte pixels has 12 bytes. 12 ^ 2 ^ 4 is 10, which is then mixed with the
    // low 32 bits of the buffer's address.
    EXPECT_EQ((12u ^ 2u ^ 4u) ^ address, a.getHash());
    EXPECT_EQ(24u, a.getSize());

    KlyImageInfo b(KLY_RESOURCE_NO_TYPE, nullptr);
    // Shares the buffer instead of copying the pixels, hence the same address and a reference
    // count of 2.
    b.copyFields(a);
    EXPECT_EQ(a.getPixels(), b.getPixels());
    EXPECT_EQ(2, a.pixelData->getRefCount());
    EXPECT_TRUE(a.equals(b));
    // The buffer is still shared, so the layout alone makes the difference.
    b.layout = 3;
    EXPECT_FALSE(a.equals(b));

    KlyImageHeaderData header(KLY_RESOURCE_NO_TYPE, nullptr, 2, 4, 2, 1);
    EXPECT_FALSE(a.equals(header));
    // A header record is not even equal to itself.
    EXPECT_FALSE(header.equals(header));
    EXPECT_EQ(1u, header.getSize());
}

// A bitmap header is accepted, so the image and its buffer exist by the time the decode refuses.
// Both have to be freed on that way out.
TEST(ImageDecoder, FailedDecodeKeepsNothing)
{
    TempFolder folder;
    // A P4 file passes the header and fails the decode.
    folder.write("bits.pbm", writePnm("P4", 8, 2, 1, {0xFF, 0x00}));
    ImageModel m(folder, {"bits.pbm"});
    restest::TraceCapture traces({&KLY_Decoder_Image});
    unsigned status;
    // The first request leaves the resource and the resourcer's chain.
    EXPECT_TRUE(m.get(0, "mem_image", status).isNull());
    // Counting starts after the first failed request, whose lasting allocations are no leak. The
    // second request must give back all it takes.
    klytest::MemoryBalance balance;
    {
        KlyResourceDataRef ref = m.get(0, "mem_image", status);
        EXPECT_EQ(3u, status);
        EXPECT_TRUE(ref.isNull());
    }
    EXPECT_TRUE(traces.contains("[KlyImageDecoderImpl::internal_createImage] Failure when decoding " +
                                folder.joined("bits.pbm")));
    EXPECT_EQ(0, balance.leaked()) << "the half-made image and its buffer went";
}

// With the loaders gone, requests end with status 4 (no way to the type) and not with the 3 of a
// failed step. The request before uninstalling shows that the same chain worked.
TEST(ImageDecoder, UninstallLeavesNoLoaders)
{
    TempFolder folder;
    folder.write("a.ppm", writePnm("P6", 1, 1, 255, {1, 2, 3}));
    ImageModel m(folder, {"a.ppm"});
    ASSERT_TRUE(m.decoder.installRecoder(&m.resourcer, 0, 1, 4, 9));
    unsigned short target = m.decoder.memImageFormat(&m.resourcer, 0, 1, 4, 9);
    unsigned status;
    EXPECT_FALSE(m.get(0, target, status).isNull());
    m.decoder.uninstallDecoder();
    // Drops the data loaded above, which could otherwise still answer the next request.
    m.resourcer.clearResourceData(m.resource(0));
    EXPECT_TRUE(m.get(0, target, status).isNull());
    EXPECT_EQ(4u, status);
    EXPECT_TRUE(m.get(0, "mem_image", status).isNull());
    EXPECT_EQ(4u, status);
    m.decoder.installDecoder(&m.resourcer);
    EXPECT_TRUE(m.get(0, "mem_image", status).isNull()) << "nothing is installed again";
}

// Two models read the same file, yet each decoder works only with the resourcer it was installed
// in.
TEST(ImageDecoder, OneDecoderPerResourcer)
{
    TempFolder folder;
    folder.write("a.ppm", writePnm("P6", 1, 1, 255, {1, 2, 3}));
    ImageModel first(folder, {"a.ppm"});
    ImageModel second(folder, {"a.ppm"});
    // Each model has its own decoder, bound to its own type ids.
    EXPECT_EQ(&first.resourcer, first.decoder.getResourcer());
    // The next call passes with the same codes, so it is the foreign resourcer that causes this
    // refusal.
    EXPECT_FALSE(first.decoder.installRecoder(&second.resourcer, 0, 1, 4, 9))
        << "a recoder in a resourcer without this decoder's decode loader is refused";
    EXPECT_TRUE(second.decoder.installRecoder(&second.resourcer, 0, 1, 4, 9));
    unsigned status;
    // The refused call on the first decoder must not disturb the second model, whose own chain
    // still delivers.
    EXPECT_FALSE(second.get(0, second.decoder.memImageFormat(&second.resourcer, 0, 1, 4, 9), status).isNull());
    EXPECT_EQ(0u, status);
}

} // namespace
