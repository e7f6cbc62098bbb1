// The image resource loader over real resourcers with the image and vector
// image decoders installed: registration, cache budget, conversion of raster
// and vector images, refusals.

#include <gtest/gtest.h>

#include "../../core/images/tests/image_test_support.h"
#include "KlyImageResourceLoader.h"
#include "KlyOpenVGTrace.h"
#include "KvgTestScene.h"
#include "SceneAccessors.h"
#include "loader/KlyInterfaceToken.h"

using namespace kly::openvg;
using kly::openvg::KlyImageAccessor;
using imgtest::ImageModel;
using imgtest::TempFolder;

namespace {

// A 2 x 2 rgb image (red, green / blue, white) and a vector image of one
// filled square.
TempFolder const& files(TempFolder& folder)
{
    // Binary PNM stores rows from the top, three bytes per pixel: red and green fill the first six
    // bytes, blue and white the last six.
    folder.write("a.ppm", klytest::writePnm("P6", 2, 2, 255, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
    klytest::BvgFile f;
    f.width = 4;
    f.height = 4;
    klytest::BvgFile::Path p;
    // From (0, 0) right 4, up 4, back 4, then closed. The move takes two coordinates, the three
    // lines one each and the close none, which gives the five numbers below.
    p.segments = {VG_MOVE_TO_ABS, VG_HLINE_TO_REL, VG_VLINE_TO_REL, VG_HLINE_TO_REL, VG_CLOSE_PATH};
    p.coordinates = {0, 0, 4, 4, -4};
    // Index into f.paints, whose entry 0 is the opaque blue set below; -1 names no paint, so the
    // square has no outline.
    p.fillPaint = 0;
    p.strokePaint = -1;
    f.paths = {p};
    klytest::BvgFile::Paint c;
    c.geometry[0] = 0;
    c.geometry[1] = 0;
    c.geometry[2] = 1;
    c.geometry[3] = 1;
    f.paints = {c};
    folder.write("v.bvg", f.bytes());
    return folder;
}

struct Model
{
    // Record 0 is the raster image and record 1 the vector image; the tests pass these numbers to
    // model.resource().
    Model() : model(files(folder), {"a.ppm"}, {"v.bvg"})
    {
        model.resourcer.registerInterface(static_cast<KlyImageDecoder*>(&model.decoder), KLY_IID_IMAGE_DECODER,
                                          KLY_INTERFACE_TOKEN);
    }
    // Must stay declared before model: members are built in this order, and model's initialiser
    // already writes the fixtures into folder. It also outlives model on destruction.
    TempFolder folder;
    ImageModel model;
};

// Plain data of a type no loader knows.
class OtherData : public KlyResourceData
{
public:
    // The caller picks the type number: 7 stands for a format the loader was not set up for, 100
    // passes as a memory image without being one.
    explicit OtherData(unsigned short type) : KlyResourceData(type, nullptr) {}
};

} // namespace

TEST(OpenVGImageLoader, OneLoaderPerResourcerWithItsCacheBudget)
{
    kvgtest::Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    VgCalls vg(linkedVgApi());
    KlyImageResourceLoader loader(vg);
    Model a, b;
    struct Case
    {
        Model* model;
        uint32_t cacheSize;
        // A cache size of 0 selects the default budget of 20000000; another value is used as
        // given.
        unsigned expected;
    } const cases[] = {{&a, 0, 20000000u}, {&b, 4096, 4096u}};
    for (Case const& c : cases)
    {
        KlyResourcerImpl& r = c.model->model.resourcer;
        ASSERT_TRUE(loader.init(&r, c.cacheSize));
        uint16_t id = r.findType("openvg_image_resource");
        ASSERT_NE(KLY_RESOURCE_NO_TYPE, id);
        ParsedVectorLoader* parsed = loader.loaderFor(&r);
        ASSERT_NE(nullptr, parsed);
        // The loader's format is the very id registered under the type name, and the same id finds
        // its cache.
        EXPECT_EQ(id, parsed->format());
        ASSERT_NE(nullptr, r.getCache(id));
        EXPECT_EQ(c.expected, r.getCache(id)->getMaxSize());
        EXPECT_EQ(r.findType("mem_image_0_1_5_9") != KLY_RESOURCE_NO_TYPE, true);
    }
    EXPECT_EQ(2u, loader.count());
    EXPECT_NE(loader.loaderFor(&a.model.resourcer), loader.loaderFor(&b.model.resourcer));
    // A second init of a resourcer changes nothing.
    EXPECT_TRUE(loader.init(&a.model.resourcer, 77));
    // The init with 77 reports success but adds no loader, and the budget stays at 20000000
    // instead of becoming 77.
    EXPECT_EQ(2u, loader.count());
    EXPECT_EQ(20000000u, a.model.resourcer.getCache(a.model.resourcer.findType("openvg_image_resource"))->getMaxSize());
    EXPECT_FALSE(loader.init(nullptr, 0));
    // The models are declared after the loader and so are destroyed before it. Shutting down here
    // detaches the loader while both resourcers still exist.
    loader.shutdown(&a.model.resourcer);
    loader.shutdown(&b.model.resourcer);
}

TEST(OpenVGImageLoader, ConvertsRasterAndVectorImagesOnceAndDrawsThem)
{
    kvgtest::Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    VgCalls vg(linkedVgApi());
    KlyImageResourceLoader loader(vg);
    Model m;
    KlyResourcerImpl& r = m.model.resourcer;
    ASSERT_TRUE(loader.init(&r, 0));

    KlyResourceDataRef raster;
    ASSERT_TRUE(loader.load(&r, m.model.resource(0), raster));
    KlyOpenVGImageObject* image = static_cast<KlyOpenVGImageResource*>(raster.get())->object();
    ASSERT_NE(nullptr, image);
    EXPECT_FALSE(image->isVector());
    ASSERT_NE(VG_INVALID_HANDLE, image->image());
    // rgb arrives as R, G, B, X words: stored as sABGR_8888.
    EXPECT_EQ(KlyOpenVGRasterImage::costOf(VG_sABGR_8888, 2, 2), image->cost());
    // The cache budget is therefore counted in image cost. For 2 x 2 at 32 bits the size is padded
    // to 16 x 4: 32 * 64 / 8 + 200 = 456.
    EXPECT_EQ(image->cost(), raster->getSize());
    kvgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    image->draw(0, 0, 2, 2);
    // Row 0 of the read picture is the top, while the source's first row is drawn at surface y 0.
    // Source pixel (0, 0) is thus found at (0, 3) and the white source pixel (1, 1) at (1, 2).
    zorvtest::Image out = scene.read();
    EXPECT_EQ(0xFF0000FFu, kvgtest::pixel(out, 0, 3));  // red: the first row at the bottom
    EXPECT_EQ(0xFFFFFFFFu, kvgtest::pixel(out, 1, 2));

    // The resourcer's cache gives the same object again.
    KlyResourceDataRef again;
    ASSERT_TRUE(loader.load(&r, m.model.resource(0), again));
    // Equal pointers show that the second load did not convert the image again.
    EXPECT_EQ(raster.get(), again.get());

    KlyResourceDataRef vector;
    ASSERT_TRUE(loader.load(&r, m.model.resource(1), vector));
    KlyOpenVGImageObject* drawing = static_cast<KlyOpenVGImageResource*>(vector.get())->object();
    ASSERT_NE(nullptr, drawing);
    EXPECT_TRUE(drawing->isVector());
    EXPECT_EQ(VG_INVALID_HANDLE, drawing->image());
    EXPECT_EQ(390u + 240u + 5u * 12u, drawing->cost());
    // Clears the raster picture away, so that the blue pixel read next can only come from the
    // vector image.
    scene.clear(0, 0, 0, 0);
    drawing->draw(0, 0, 4, 4);
    out = scene.read();
    EXPECT_EQ(0x0000FFFFu, kvgtest::pixel(out, 2, 2));
    EXPECT_EQ(VG_NO_ERROR, kvgGetError());

    // A resourcer that was never initialised, or no resource: nothing.
    Model other;
    KlyResourceDataRef none;
    // This resourcer has its decoder and a valid record 0; only the loader's init for it is
    // lacking, and that alone makes the load fail.
    EXPECT_FALSE(loader.load(&other.model.resourcer, other.model.resource(0), none));
    EXPECT_FALSE(loader.load(&r, 0, none));
    EXPECT_TRUE(none.isNull());

    // Shut down before the decoders go: the objects leave the cache.
    raster.release();
    again.release();
    vector.release();
    // The three references above are dropped first. Shutdown then finds the objects held by the
    // cache alone and can empty it.
    loader.shutdown(&r);
    EXPECT_EQ(0u, loader.count());
    // Shutdown empties the cache but leaves the type registered: findType still gives the id, and
    // the cache can still be asked for its count.
    EXPECT_EQ(0u, r.getCache(r.findType("openvg_image_resource"))->getCount());
    EXPECT_FALSE(loader.load(&r, m.model.resource(0), none));
}

TEST(OpenVGImageLoader, RefusesUnknownSourcesWithStatus3)
{
    kvgtest::Scene scene(4, 4);
    ASSERT_TRUE(scene.ready());
    VgCalls vg(linkedVgApi());
    restest::TraceCapture trace({&rendererTrace()});
    Model m;
    KlyResourcerImpl& r = m.model.resourcer;

    // Never initialised, so even a source that exists must be refused.
    ParsedVectorLoader idle(vg);
    KlyResourceDataRef out;
    unsigned status = 0;
    OtherData* plain = klyres::createData<OtherData>(static_cast<unsigned short>(7));
    ASSERT_NE(nullptr, plain);
    // The reference takes over the object made by createData; the test never frees it by hand.
    KlyResourceDataRef source(plain);
    idle.load(out, source, status);
    EXPECT_EQ(3u, status) << "not initialised";
    EXPECT_TRUE(out.isNull());

    ParsedVectorLoader loader(vg);
    ASSERT_TRUE(loader.init(&r, r.findType("vector_mem_image"), 100, 101, 0));
    // Reset before each load, so that a 3 comes from that call and is not left over from the one
    // before.
    status = 0;
    loader.load(out, KlyResourceDataRef(), status);
    EXPECT_EQ(3u, status) << "no source";
    status = 0;
    // The loader is initialised now, so this refusal rests on the type alone: 7 is not one of the
    // source types given to init, and the trace message names it.
    loader.load(out, source, status);
    EXPECT_EQ(3u, status);
    EXPECT_TRUE(out.isNull());
    EXPECT_TRUE(trace.containsAt(kly::tracing::TraceLevelDebug,
                                 "[ParsedVectorLoader::load] requested to load unknown src format 7"));
    // A mem-image typed source that is no decoded image.
    OtherData* fake = klyres::createData<OtherData>(static_cast<unsigned short>(100));
    ASSERT_NE(nullptr, fake);
    KlyResourceDataRef fakeImage(fake);
    status = 0;
    // Type 100 is what init was given for memory images, so this source gets past the type check
    // and must be refused for what it holds.
    loader.load(out, fakeImage, status);
    EXPECT_EQ(3u, status);
    // A decoded image whose record claims more pixels than it holds.
    KlyImageInfo* short_ = klyres::createData<KlyImageInfo>(static_cast<unsigned short>(100), nullptr);
    ASSERT_NE(nullptr, short_);
    KlyResourceDataRef shortImage(short_);
    // The record describes 4 rows of 16 bytes, 64 in all, but no pixels were ever attached to it.
    short_->layout = KLY_IMAGE_LAYOUT_RGBA;
    short_->code = KLY_PIXEL_RGBA;
    short_->width = 4;
    short_->height = 4;
    short_->bytesPerRow = 16;
    status = 0;
    loader.load(out, shortImage, status);
    EXPECT_EQ(3u, status);
    EXPECT_TRUE(trace.containsAt(kly::tracing::TraceLevelError, "image pixels do not match its size"));
    // The loader's registrations go with it.
    r.unregisterLoader(&loader);
}

TEST(OpenVGImageLoader, ImageDataRecordOfTheImageAccessor)
{
    Model m, other;
    KlyResourcerImpl& r = m.model.resourcer;
    uint16_t info = r.findType("image_info");
    ASSERT_NE(info, KLY_RESOURCE_NO_TYPE);
    struct Case
    {
        unsigned resource;
        int32_t width, height;
    } const cases[] = {{0, 2, 2}, {1, 4, 4}};
    for (Case const& c : cases)
    {
        KlyResourceHandle image;
        // addRef takes a reference for the handle, which also gets the resourcer so that it can
        // give the reference back when it goes out of scope.
        image.reset(r.addRef(m.model.resource(c.resource)), &r);
        // 0xFF is outside the allowed results, so the check for at most 1 also shows that the flag
        // was written.
        uint8_t flag = 0xFF;
        int32_t size[2] = {0, 0};
        ASSERT_TRUE(KlyImageAccessor::imageDataRecord(&r, image, info, flag, size)) << c.resource;
        EXPECT_EQ(size[0], c.width);
        EXPECT_EQ(size[1], c.height);
        EXPECT_LE(flag, 1u);
        // Not a header format, or another model's resourcer: no record.
        EXPECT_FALSE(KlyImageAccessor::imageDataRecord(&r, image, r.findType("image"), flag, size));
        EXPECT_FALSE(KlyImageAccessor::imageDataRecord(&other.model.resourcer, image, info, flag, size));
    }
    KlyResourceHandle none;
    uint8_t flag = 0;
    int32_t size[2] = {0, 0};
    EXPECT_FALSE(KlyImageAccessor::imageDataRecord(&r, none, info, flag, size));
    // A null resourcer is refused as well, with the handle still empty.
    EXPECT_FALSE(KlyImageAccessor::imageDataRecord(nullptr, none, info, flag, size));
}

TEST(OpenVGImageLoader, TheLastUserShutsTheResourcersLoaderDown)
{
    kvgtest::Scene scene(4, 4);
    VgCalls vg(linkedVgApi());
    KlyImageResourceLoader loader(vg);
    Model m;
    KlyResourcerImpl& r = m.model.resourcer;
    // Two renderers of one model's scenes.
    loader.retain(&r);
    loader.retain(&r);
    // Both users were counted before this init: retain needs no loader to exist yet.
    ASSERT_TRUE(loader.init(&r, 0));
    KlyResourceDataRef image;
    ASSERT_TRUE(loader.load(&r, m.model.resource(0), image));
    // Two users less one leaves one, so the loader must stay.
    loader.release(&r);
    EXPECT_NE(nullptr, loader.loaderFor(&r));
    // Dropped before the last release, because that release shuts the loader down and the
    // converted image should not outlive it.
    image.release();
    loader.release(&r);
    EXPECT_EQ(nullptr, loader.loaderFor(&r));
    // A release without a user changes nothing.
    loader.release(&r);
    // The extra release neither fails nor brings a loader back; the count stays at 0.
    EXPECT_EQ(0u, loader.count());
}
