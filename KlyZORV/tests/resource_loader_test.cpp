// The render core's resource loader over a real resourcer with the image
// loader and decoder installed, a core-runtime double that holds the
// resourcer (60) and a text-engine double (88).

#include <gtest/gtest.h>

#include "../../core/images/tests/image_test_support.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyTestMemory.h"
#include "KlyTypeManagerImpl.h"
#include "Qw3dWriter.h"
#include "ZorvTestAllocator.h"
#include "ZorvTextEngineDouble.h"
#include "ZorvTraceCapture.h"
#include "loader/KlyInterfaceToken.h"
#include "KlyResourceFile.h"
#include "path/KlyPath.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"
#include "zorv/LabelProcessor.h"
#include "zorv/OpacityMask.h"
#include "zorv/ResourceLoader.h"
#include "zorv/ZorvTrace.h"

using imgtest::ImageModel;
using imgtest::TempFolder;

namespace {

// A 3 x 2 RGBA image whose second pixel is transparent; PNG where the build
// has libpng, else an opaque PPM.
klytest::ImageBytes imageFile(bool& withAlpha)
{
#if defined(KLY_HAVE_PNG_JPEG)
    klytest::PngImage png;
    png.colorType = 6;
    png.width = 3;
    png.height = 2;
    for (int i = 0; i < 6; ++i)
        png.rows.insert(png.rows.end(), {uint8_t(10 * i), 20, 30, uint8_t(i == 1 ? 0 : 255)});
    withAlpha = true;
    return klytest::writePng(png);
#else
    withAlpha = false;
    return klytest::writePnm("P6", 3, 2, 255, std::vector<uint8_t>(18, 7));
#endif
}

struct LoaderFixture : ::testing::Test
{
    LoaderFixture() : model(makeFolder(folder, withAlpha), {"a.img"}), loader(recognizers)
    {
        model.resourcer.registerInterface(static_cast<KlyImageDecoder*>(&model.decoder), KLY_IID_IMAGE_DECODER,
                                          KLY_INTERFACE_TOKEN);
        // The back-end installs the conversion into its pixel codes.
        EXPECT_TRUE(model.decoder.installRecoder(&model.resourcer, 0, 1, 4, 9));
        bind(core, model.resourcer);
    }
    ~LoaderFixture() override { loader.shutdown(alloc); }

    // A core runtime double that offers the resourcer (60) and the text
    // engine (88).
    void bind(klytest::StubCoreRuntime& c, KlyResourcer& resourcer)
    {
        c.registerInterface(&resourcer, KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN);
        c.registerInterface(static_cast<KlyTextEngine*>(&engine), KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN);
    }

    // Resource 0 through the loader: its decoded 3 x 2 image in the loader's
    // memory-image format, or null (with a failure) when it does not load.
    KlyImageInfo const* loadedImage(zorv::ResourceLoaderImpl& l, KlyResourceDataRef& data)
    {
        EXPECT_TRUE(l.loadImage(model.resource(0), data));
        KlyImageInfo const* image = klyAsImage(data.get());
        EXPECT_NE(image, nullptr);
        if (image == nullptr)
            return nullptr;
        EXPECT_EQ(image->getTypeId(), l.memImageFormat());
        EXPECT_EQ(image->width, 3u);
        EXPECT_EQ(image->height, 2u);
        return image;
    }

    static TempFolder const& makeFolder(TempFolder& f, bool& alpha)
    {
        f.write("a.img", imageFile(alpha));
        return f;
    }

    // Declared first, destroyed last: the recognizers outlive the resourcer.
    zorv::FormatRecognizerTable recognizers;
    bool withAlpha = false;
    TempFolder folder;
    ImageModel model;
    zorvtest::GuardedAllocator alloc;
    zorvtest::TextEngineDouble engine;
    klytest::StubCoreRuntime core;
    zorv::ResourceLoaderImpl loader;
};

} // namespace

TEST_F(LoaderFixture, InitRegistersFormatsOnceAndLoadsAnImage)
{
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    EXPECT_EQ(loader.getTextEngine(), &engine);
    uint16_t img = model.resourcer.findType("zorv_data_store_img_id");
    uint16_t mdl = model.resourcer.findType("zorv_data_store_model_id");
    uint16_t mask = model.resourcer.findType("opacity_mask");
    EXPECT_NE(img, KLY_RESOURCE_NO_TYPE);
    EXPECT_NE(mdl, KLY_RESOURCE_NO_TYPE);
    EXPECT_NE(mask, KLY_RESOURCE_NO_TYPE);
    EXPECT_EQ(loader.imageFormat(), img);
    EXPECT_EQ(loader.memImageFormat(), model.resourcer.findType("mem_image_0_1_4_9"));
    EXPECT_EQ(alloc.sites(), (std::vector<std::string>{"ResourceLoaderImpl.cpp:119", "ResourceLoaderImpl.cpp:125"}));
    // The format-recognition object is registered under 84 and knows the
    // render core's image format.
    zorv::FormatRecognizer* recognizer = recognizers.recognizerFor(&model.resourcer);
    EXPECT_EQ(model.resourcer.getInterface(KLY_LOADER_EXTERNAL_TEXTURE, KLY_INTERFACE_TOKEN),
              static_cast<KlyResourceSizeMeasure*>(recognizer));
    EXPECT_EQ(recognizer->format(), img);

    KlyResourceDataRef data;
    ASSERT_NE(loadedImage(loader, data), nullptr);

    kly::container::String path;
    ASSERT_TRUE(loader.imageFilePath(model.resource(0), path));
    EXPECT_NE(std::string(path.getUTF8()).find("a.img"), std::string::npos);

    // The render core's image form comes through its own loader.
    KlyResourceDataRef zorvImage;
    unsigned status = 99;
    model.resourcer.getResourceFormatData(zorvImage, model.resource(0), img, status);
    ASSERT_EQ(status, 0u);
    EXPECT_TRUE(recognizer->hasFormat(zorvImage.get()));
    EXPECT_FALSE(recognizer->hasFormat(data.get()));

    // Data made by the loader's converters goes before the loader does.
    zorvImage.release();
    data.release();
    // A second loader finds the formats and keeps their ids.
    loader.shutdown(alloc);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    zorv::ResourceLoaderImpl second(recognizers);
    ASSERT_TRUE(second.init(alloc, &core, 1000, true));
    EXPECT_EQ(second.imageFormat(), img);
    EXPECT_EQ(second.modelFormat(), mdl);
    EXPECT_EQ(second.opacityMaskFormat(), mask);
    EXPECT_EQ(second.memImageFormat(), model.resourcer.findType("mem_image_0_1_5_9"));
    EXPECT_EQ(recognizers.count(), 1u);
    second.shutdown(alloc);
}

// The fixture installs the recoder of the codes 0, 1, 4, 9 only; a loader
// for the alpha format (rgb code 5) installs its own, so its images decode
// into its pixel codes instead of finding no conversion.
TEST_F(LoaderFixture, AlphaFormatLoaderInstallsTheRecoderForItsCodes)
{
    ASSERT_TRUE(loader.init(alloc, &core, 1000, true));
    EXPECT_EQ(loader.memImageFormat(), model.resourcer.findType("mem_image_0_1_5_9"));
    KlyResourceDataRef data;
    KlyImageInfo const* image = loadedImage(loader, data);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->code, withAlpha ? uint32_t(KLY_PIXEL_RGBA) : uint32_t(KLY_PIXEL_RGBX));
}

TEST_F(LoaderFixture, OpacityMaskOfTheImage)
{
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    KlyResourceDataRef data;
    ASSERT_TRUE(loader.loadOpacityMask(model.resource(0), data));
    zorv::OpacityMask const* mask = static_cast<zorv::OpacityMask const*>(data.get());
    EXPECT_EQ(mask->getTypeId(), loader.opacityMaskFormat());
    EXPECT_EQ(mask->width(), 3u);
    EXPECT_EQ(mask->height(), 2u);
    if (withAlpha)
    {
        EXPECT_TRUE(mask->hit(0.1f, 0.1f));
        EXPECT_FALSE(mask->hit(0.5f, 0.1f));
        EXPECT_TRUE(mask->hit(0.5f, 0.9f));
    }
    else
    {
        EXPECT_EQ(mask->bits(), nullptr);
    }
}

TEST_F(LoaderFixture, InitNeedsTheResourcerAndTheTextEngine)
{
    for (uint32_t missing : {uint32_t(KLY_IID_MODEL_RESOURCER), KLY_IID_TEXT_ENGINE})
    {
        klytest::StubCoreRuntime partial;
        if (missing != KLY_IID_MODEL_RESOURCER)
            partial.registerInterface(&model.resourcer, KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN);
        if (missing != KLY_IID_TEXT_ENGINE)
            partial.registerInterface(&engine, KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN);
        zorv::ResourceLoaderImpl other(recognizers);
        EXPECT_FALSE(other.init(alloc, &partial, 1000, false)) << missing;
        EXPECT_EQ(other.resourcer(), nullptr);
    }
    EXPECT_FALSE(loader.init(alloc, nullptr, 1000, false));
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    // Loads before init fail.
    KlyResourceDataRef data;
    EXPECT_FALSE(loader.loadImage(model.resource(0), data));
}

TEST_F(LoaderFixture, ImageFileWithoutAResourceTypeFailsCleanly)
{
    // The resourcer has no type manager, so no resource can be made for the
    // file: the load fails and leaves nothing behind.
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    KlyResourceDataRef data;
    klytest::MemoryBalance balance;
    EXPECT_FALSE(loader.loadImageFile(folder.file("a.img").c_str(), data));
    EXPECT_TRUE(data.isNull());
    EXPECT_FALSE(loader.loadImageFile(nullptr, data));
    EXPECT_EQ(balance.leaked(), 0);
}

TEST_F(LoaderFixture, LoaderAllocationFailureLeavesNothing)
{
    alloc.failAfter(1);
    EXPECT_FALSE(loader.init(alloc, &core, 1000, false));
    alloc.failAfter(-1);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    EXPECT_TRUE(loader.init(alloc, &core, 1000, false));
}

TEST_F(LoaderFixture, CacheReachesALiveMeasureAfterShutdown)
{
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    loader.shutdown(alloc);
    // A cache made now takes the object under 84 as its measure; putting
    // data into it calls the object after the loader is gone.
    uint16_t memImage = model.resourcer.findType("mem_image");
    ASSERT_TRUE(model.resourcer.configureCache(memImage, 1u << 20));
    unsigned status = 99;
    KlyResourceDataRef first = model.get(0, memImage, status);
    ASSERT_EQ(status, 0u);
    KlyResourceDataRef again = model.get(0, memImage, status);
    EXPECT_EQ(first.get(), again.get());
}

namespace {

// A resource-type manager that is not the loader's resourcer.
class OtherTypeManager : public KlyTypeResourceMgr
{
public:
    KlyResourceValue getResource(unsigned) override { return 0; }
    void setResolver(Resolver const&) override {}
    KlyResourceValue addRef(KlyResourceValue value) override { return value; }
    void removeRef(KlyResourceValue) override {}
    bool isSameResource(KlyResourceValue a, KlyResourceValue b) override { return a == b; }
    KlyResourceValue nullResource() override { return 0; }
};

} // namespace

// The managers of image, model and font come from the process's type
// manager; the resourcer binds itself there for the types it describes.
TEST_F(LoaderFixture, ManagersComeFromTheTypeManager)
{
    KlyTypeManagerImpl types;
    model.resourcer.setTypeManager(&types);
    klytest::StubCoreRuntime withTypes(1, &types);
    bind(withTypes, model.resourcer);

    ASSERT_TRUE(loader.init(alloc, &withTypes, 1000, false));
    KlyTypeResourceMgr* self = static_cast<KlyTypeResourceMgr*>(&model.resourcer);
    EXPECT_EQ(loader.imageManager(), self);
    // The model describes no model or font resources: their types keep the
    // type manager's own manager, which holds no data of this resourcer.
    EXPECT_NE(loader.modelManager(), self);
    EXPECT_NE(loader.fontManager(), self);
    KlyResourceDataRef data;
    EXPECT_TRUE(loader.loadImage(model.resource(0), data));
    data.release();
    EXPECT_FALSE(loader.loadFont(model.resource(0), data));
    EXPECT_TRUE(data.isNull());
    loader.shutdown(alloc);
    EXPECT_EQ(loader.imageManager(), nullptr);

    // Images managed elsewhere are not read through this resourcer.
    OtherTypeManager other;
    ASSERT_TRUE(types.setResourceManager("image", &other));
    ASSERT_TRUE(loader.init(alloc, &withTypes, 1000, false));
    EXPECT_EQ(loader.imageManager(), &other);
    EXPECT_FALSE(loader.loadImage(model.resource(0), data));
    kly::container::String path;
    EXPECT_FALSE(loader.imageFilePath(model.resource(0), path));
    EXPECT_TRUE(data.isNull());
    model.resourcer.setTypeManager(nullptr);
}

// "font" is added to every resourcer that lacks it, and only once to each.
TEST_F(LoaderFixture, FontTypeRegisteredPerResourcerWhenMissing)
{
    ASSERT_EQ(model.resourcer.findType("font"), KLY_RESOURCE_NO_TYPE);
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    uint16_t font = model.resourcer.findType("font");
    ASSERT_NE(font, KLY_RESOURCE_NO_TYPE);
    EXPECT_EQ(loader.fontFormat(), font);
    loader.shutdown(alloc);
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    EXPECT_EQ(loader.fontFormat(), font);
    // A name that exists is not appended again.
    EXPECT_FALSE(model.resourcer.addDerivedType(KLY_TYPE_FONT, "font"));

    // A second model's resourcer gets its own.
    TempFolder otherFolder;
    bool alpha = false;
    ImageModel second(makeFolder(otherFolder, alpha), {"a.img"});
    ASSERT_EQ(second.resourcer.findType("font"), KLY_RESOURCE_NO_TYPE);
    klytest::StubCoreRuntime otherCore;
    bind(otherCore, second.resourcer);
    zorv::ResourceLoaderImpl secondLoader(recognizers);
    ASSERT_TRUE(secondLoader.init(alloc, &otherCore, 1000, false));
    EXPECT_NE(second.resourcer.findType("font"), KLY_RESOURCE_NO_TYPE);
    EXPECT_EQ(secondLoader.fontFormat(), second.resourcer.findType("font"));
    secondLoader.shutdown(alloc);
}

namespace {

// "image" straight into the memory-image format, with a fixed size.
class SizedImageLoader : public KlyResourceLoader
{
public:
    SizedImageLoader(unsigned short target, uint32_t w, uint32_t h) : m_target(target), m_w(w), m_h(h) {}
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const&, unsigned& status) override
    {
        KlyImageInfo* info = klyres::createData<KlyImageInfo>(m_target, this);
        info->width = m_w;
        info->height = m_h;
        out.reset(info);
        status = 0;
        return out;
    }
    void deleteData(KlyResourceData* data) override { KlyResourceData::destroyAndFree(data); }
    unsigned getCost() override { return 0; }

private:
    unsigned short m_target;
    uint32_t m_w, m_h;
};

} // namespace

TEST(ResourceLoader, EmptyImagesWarnReportAndFail)
{
    struct Row
    {
        uint32_t w, h;
    };
    for (Row r : {Row{0, 0}, Row{0, 10}, Row{10, 0}})
    {
        zorv::FormatRecognizerTable recognizers;
        TempFolder folder;
        folder.write("e.ppm", klytest::writePnm("P6", 1, 1, 255, {1, 2, 3}));
        ImageModel model(folder, {"e.ppm"});
        zorvtest::GuardedAllocator alloc;
        zorvtest::TextEngineDouble engine;
        klytest::StubCoreRuntime core;
        core.registerInterface(&model.resourcer, KLY_IID_MODEL_RESOURCER, KLY_INTERFACE_TOKEN);
        core.registerInterface(&engine, KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN);
        zorv::ResourceLoaderImpl loader(recognizers);
        // No decoder under 64: the memory-image format is "mem_image".
        ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
        EXPECT_EQ(loader.memImageFormat(), model.resourcer.findType("mem_image"));
        SizedImageLoader sized(loader.memImageFormat(), r.w, r.h);
        model.resourcer.registerLoader(&sized, model.resourcer.findType("image"), loader.memImageFormat());

        zorvtest::TraceCapture trace({&KLY_ZORV_Warning});
        restest::ReportCapture reports;
        KlyResourceDataRef data;
        EXPECT_FALSE(loader.loadImage(model.resource(0), data)) << r.w << "x" << r.h;
        EXPECT_TRUE(data.isNull());
        EXPECT_TRUE(trace.has(211, 2, "[ResourceLoaderImpl::loadImage]: Image with width=0 or height=0 loaded.\n"));
        auto rs = reports.reports();
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].type, 1);
        EXPECT_EQ(rs[0].sender, "Renderer");
        EXPECT_EQ(rs[0].text, "Image with width=0 or height=0 loaded. The image might be broken");
        loader.shutdown(alloc);
        model.resourcer.unregisterLoader(&sized);
    }
}

TEST(OpacityMaskLoader, MaskPerImageFormat)
{
    struct Row
    {
        uint32_t layout;
        uint32_t code;
        uint32_t bytesPerPixel;
        uint32_t opaque;
        bool ok;
        bool hasBits;
    };
    Row rows[] = {{KLY_IMAGE_LAYOUT_GRAY, KLY_PIXEL_GRAY, 1, 0, true, false},
                  {KLY_IMAGE_LAYOUT_GRAY_ALPHA, KLY_PIXEL_GRAY_ALPHA, 2, 0, true, true},
                  {KLY_IMAGE_LAYOUT_RGB, KLY_PIXEL_RGB, 3, 0, true, false},
                  {KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBA, 4, 0, true, true},
                  {KLY_IMAGE_LAYOUT_RGBA, KLY_PIXEL_RGBX, 4, 1, true, false},
                  {7, 0, 4, 0, false, false}};
    zorvtest::TraceCapture trace({&KLY_ZORV_CriticalFailure});
    zorv::OpacityMaskLoader loader(77);
    for (auto const& r : rows)
    {
        KlyImageInfo* info = klyres::createData<KlyImageInfo>(5, nullptr);
        info->layout = r.layout;
        info->code = r.code;
        info->width = 2;
        info->height = 1;
        info->bytesPerRow = 2 * r.bytesPerPixel;
        info->opaque = r.opaque;
        info->pixelData.adopt(MemManagerImageDataProxy::create(info->bytesPerRow));
        memset(info->pixelData->getBuffer(), 0, info->bytesPerRow);
        // Second pixel opaque through its alpha byte.
        info->pixelData->getBuffer()[r.bytesPerPixel + r.bytesPerPixel - 1] = 9;
        KlyResourceDataRef source(info);
        KlyResourceDataRef out;
        unsigned status = 99;
        loader.load(out, source, status);
        EXPECT_EQ(status, r.ok ? 0u : 3u) << r.layout;
        ASSERT_EQ(out.isNull(), !r.ok) << r.layout;
        if (!r.ok)
            continue;
        zorv::OpacityMask const* mask = static_cast<zorv::OpacityMask const*>(out.get());
        EXPECT_EQ(mask->getTypeId(), 77);
        EXPECT_EQ(mask->bits() != nullptr, r.hasBits) << r.layout;
        if (r.hasBits)
        {
            EXPECT_FALSE(mask->hit(0.25f, 0.5f));
            EXPECT_TRUE(mask->hit(0.75f, 0.5f));
        }
    }
    EXPECT_TRUE(trace.has(197, 4, "[OpacityMaskLoader::load] Opacity mask computation failed!\n"));
    KlyResourceDataRef none, out;
    unsigned status = 0;
    loader.load(out, none, status);
    EXPECT_EQ(status, 3u);
    EXPECT_TRUE(trace.has(197, 4, "[OpacityMaskLoader::load] Image could not be decoded!\n"));
}

TEST(ModelLoad, FilePathTakesTheQw3dExtension)
{
    struct Case
    {
        char const* in;
        char const* out;
    };
    Case const cases[] = {{"models/car.dat", "models/car.qw3d"},
                          {"models/car", "models/car.qw3d"},
                          {"my.dir/car", "my.dir/car.qw3d"},
                          {"a\\b.c\\car.x.y", "a\\b.c\\car.x.qw3d"},
                          {"car.qw3d", "car.qw3d"}};
    for (Case const& c : cases)
    {
        kly::container::String out;
        ASSERT_TRUE(zorv::ResourceLoaderImpl::modelFilePath(c.in, out)) << c.in;
        EXPECT_STREQ(out.getUTF8(), c.out);
    }
    kly::container::String out;
    EXPECT_FALSE(zorv::ResourceLoaderImpl::modelFilePath("", out));
    EXPECT_FALSE(zorv::ResourceLoaderImpl::modelFilePath(nullptr, out));
}

TEST(ModelLoad, ReadsTheQw3dFileBesideTheResourceFile)
{
    TempFolder folder;
    folder.write("car.qw3d", zorvtest::Qw3dWriter::cube());
    std::vector<uint8_t> broken = zorvtest::Qw3dWriter::cube();
    broken.resize(broken.size() / 2);
    folder.write("half.qw3d", broken);
    zorvtest::GuardedAllocator alloc;
    zorv::scenegraph::NameCounters counters;
    {
        zorv::scenegraph::Scene* scene = zorv::scenegraph::Scene::create(alloc, counters);
        kly::container::String path;
        EXPECT_TRUE(zorv::ResourceLoaderImpl::loadModelFile(folder.file("car.dat").c_str(), *scene, path));
        EXPECT_EQ(std::string(path.getUTF8()), folder.file("car.qw3d"));
        ASSERT_NE(scene->root(), nullptr);
        EXPECT_STREQ(scene->root()->name(), "Root");
        zorv::scenegraph::Scene::destroy(scene);
    }
    for (char const* name : {"half.dat", "missing.dat"})
    {
        zorv::scenegraph::Scene* scene = zorv::scenegraph::Scene::create(alloc, counters);
        kly::container::String path;
        EXPECT_FALSE(zorv::ResourceLoaderImpl::loadModelFile(folder.file(name).c_str(), *scene, path)) << name;
        EXPECT_EQ(scene->root(), nullptr);
        zorv::scenegraph::Scene::destroy(scene);
    }
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST_F(LoaderFixture, ModelOfAResourceWithoutModelDataFails)
{
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    zorv::scenegraph::NameCounters counters;
    zorv::scenegraph::Scene* scene = zorv::scenegraph::Scene::create(alloc, counters);
    kly::container::String path;
    EXPECT_FALSE(loader.loadModel(alloc, model.resource(0), *scene, path));
    EXPECT_FALSE(loader.loadModel(alloc, 0, *scene, path));
    zorv::scenegraph::Scene::destroy(scene);
}

namespace {

// The resource and its font data for a font file, both ways the model can
// hold "font": added by the loader (no restore loader, the data is made by
// the load) or described by the model with the font restore loader.
struct FontFileCase
{
    bool modelDescribesFont;
};

} // namespace

TEST_F(LoaderFixture, FontFileBecomesAFontResourceBelowTheModelPath)
{
    KlyTypeResource fontType("font", KLY_TYPE_FONT);
    KlyFontConfigLoaderImpl fontRestore;
    KlyResourceDescriptor fontDescriptor = {&fontType, &fontType, "font", 1, 0, nullptr, &fontRestore};
    for (FontFileCase c : {FontFileCase{false}, FontFileCase{true}})
    {
        SCOPED_TRACE(c.modelDescribesFont ? "model's font type" : "font type added by the loader");
        TempFolder modelFolder;
        bool alpha = false;
        ImageModel fontModel(makeFolder(modelFolder, alpha), {"a.img"});
        if (c.modelDescribesFont)
            fontModel.resourcer.registerResourceType(&fontDescriptor);
        KlyTypeManagerImpl types;
        fontModel.resourcer.setTypeManager(&types);
        klytest::StubCoreRuntime fontCore(1, &types);
        bind(fontCore, fontModel.resourcer);
        zorv::ResourceLoaderImpl fontLoader(recognizers);
        ASSERT_TRUE(fontLoader.init(alloc, &fontCore, 1000, false));
        {
            klytest::MemoryBalance balance;
            KlyResourceValue handle = 0;
            ASSERT_TRUE(fontLoader.loadFontFile("monitoring/f.ttf", 12, handle));
            ASSERT_NE(handle, 0u);
            KlyResourceDataRef data;
            unsigned status = 99;
            fontModel.resourcer.getResourceFormatData(data, handle, fontLoader.fontFormat(), status);
            ASSERT_FALSE(data.isNull());
            ASSERT_EQ(data->getDataClass(), KlyResourceData::ClassFont);
            KlyFontResourceData const* font = static_cast<KlyFontResourceData const*>(data.get());
            EXPECT_EQ(font->getFontSize(), 12u);
            std::string path = font->getPath().getUTF8();
            EXPECT_EQ(path, (KlyPath(KlyPath(modelFolder.path().c_str()), "monitoring/f.ttf").getString().getUTF8()));
            data.release();
            fontModel.resourcer.removeRef(handle);

            // The font source hands the same file and size out behind the
            // shared font interface and gives the resource back.
            zorv::ResourceLoaderFontSource fonts(fontLoader, alloc);
            KlyFontResource* shared = fonts.acquireFontFile("monitoring/f.ttf", 20);
            ASSERT_NE(shared, nullptr);
            EXPECT_EQ(std::string(shared->getFontPath().getUTF8()), path);
            EXPECT_EQ(shared->getPixelSize(), 20u);
            shared->release();
            EXPECT_EQ(balance.leaked(), 0);
        }
        fontLoader.shutdown(alloc);
        fontModel.resourcer.setTypeManager(nullptr);
    }
}

TEST_F(LoaderFixture, FontFileRefusals)
{
    struct Row
    {
        char const* name;
        char const* path;
        uint32_t size;
    };
    KlyTypeManagerImpl types;
    model.resourcer.setTypeManager(&types);
    klytest::StubCoreRuntime withTypes(1, &types);
    bind(withTypes, model.resourcer);
    KlyResourceValue handle = 77;
    // Before init nothing can be made.
    EXPECT_FALSE(loader.loadFontFile("f.ttf", 12, handle));
    EXPECT_EQ(handle, 0u);
    ASSERT_TRUE(loader.init(alloc, &withTypes, 1000, false));
    klytest::MemoryBalance balance;
    for (Row r : {Row{"no path", nullptr, 12}, Row{"empty path", "", 12}, Row{"size 0", "f.ttf", 0},
                  Row{"size past 16 bits", "f.ttf", 0x10000}})
    {
        handle = 77;
        EXPECT_FALSE(loader.loadFontFile(r.path, r.size, handle)) << r.name;
        EXPECT_EQ(handle, 0u) << r.name;
    }
    // The largest size is kept exactly.
    ASSERT_TRUE(loader.loadFontFile("f.ttf", 0xFFFF, handle));
    KlyResourceDataRef data;
    unsigned status = 99;
    model.resourcer.getResourceFormatData(data, handle, loader.fontFormat(), status);
    ASSERT_FALSE(data.isNull());
    EXPECT_EQ(static_cast<KlyFontResourceData const*>(data.get())->getFontSize(), 0xFFFFu);
    data.release();
    model.resourcer.removeRef(handle);
    loader.shutdown(alloc);
    EXPECT_EQ(balance.leaked(), 0);
    // Without a type manager no resource can be made. (The new init adds a
    // recoder to the decoder, which keeps it until it is uninstalled.)
    model.resourcer.setTypeManager(nullptr);
    ASSERT_TRUE(loader.init(alloc, &core, 1000, false));
    klytest::MemoryBalance afterInit;
    EXPECT_FALSE(loader.loadFontFile("f.ttf", 12, handle));
    EXPECT_EQ(handle, 0u);
    zorv::ResourceLoaderFontSource fonts(loader, alloc);
    EXPECT_EQ(fonts.acquireFontFile("f.ttf", 12), nullptr);
    EXPECT_EQ(afterInit.leaked(), 0);
}
