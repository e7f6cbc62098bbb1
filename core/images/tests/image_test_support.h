#ifndef KLY_IMAGE_TEST_SUPPORT_H
#define KLY_IMAGE_TEST_SUPPORT_H

// A model's resourcer with image resources over files in a folder of its
// own, and the image and vector image loaders and decoders installed as the
// standard features install them.

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KlyImageFixtures.h"
#include "KlyResourceConfigWriter.h"
#include "../../resources/tests/resource_test_support.h"

#include "KlyBvg.h"
#include "KlyImageDecoderImpl.h"
#include "KlyImageLoaderImpl.h"
#include "KlyMappedFileData.h"
#include "KlyImageTraceChannels.h"
#include "KlyPpm.h"
#include "KlyResourceFile.h"
#include "KlyResourcerImpl.h"
#include "KlyVectorImageDecoderImpl.h"
#include "KlyVectorImageLoaderImpl.h"
#if defined(KLY_HAVE_PNG_JPEG)
#include "KlyJpeg.h"
#include "KlyPng.h"
#endif

namespace imgtest {

// A folder that is removed with the object.
class TempFolder
{
public:
    TempFolder()
    {
        std::random_device random;
        m_path = std::filesystem::path(::testing::TempDir()) /
                 ("kly_images_" + std::to_string(random()) + "_" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string path() const { return m_path.generic_string(); }
    std::string file(std::string const& name) const { return (m_path / name).generic_string(); }
    // The path of a file as the resourcer joins it to its base path (the
    // platform's form).
    std::string joined(std::string const& name) const
    {
        return KlyPath(KlyPath(path().c_str()), name.c_str()).getString().getUTF8();
    }
    void write(std::string const& name, klytest::ImageBytes const& bytes)
    {
        ASSERT_TRUE(klytest::writeImageFile(file(name), bytes)) << name;
    }

private:
    std::filesystem::path m_path;
};

// A font resource: a file of the folder and its pixel size.
struct FontRecord
{
    std::string file;
    int32_t size;
};

// The resourcer of a configuration with one "image" resource per image
// name, one "vectorimage" resource per vector name, one "model" resource
// (a file resource of the name) per model name and one "font" resource per
// font record, in that order (the types "model" and "font" only when used);
// the base path is the folder. The loaders and decoders are installed.
class ImageModel
{
public:
    ImageModel(TempFolder const& folder, std::vector<std::string> const& images,
               std::vector<std::string> const& vectors = {}, std::vector<std::string> const& models = {},
               std::vector<FontRecord> const& fonts = {})
        : m_bytes(config(images, vectors, models, fonts)),
          resourcer(m_bytes.data(), static_cast<unsigned>(m_bytes.size()))
    {
        m_imageDescriptor = {nullptr, nullptr, "image", 1, 1, restest::attributes(), &m_imageRestore};
        m_vectorDescriptor = {nullptr, nullptr, "vectorimage", 1, 1, restest::attributes(), &m_vectorRestore};
        m_modelDescriptor = {nullptr, nullptr, "model", 1, 1, restest::attributes(), &m_modelRestore};
        m_fontDescriptor = {nullptr, nullptr, "font", 1, 2, restest::attributes(), &m_fontRestore};
        resourcer.registerResourceType(&m_imageDescriptor);
        resourcer.registerResourceType(&m_vectorDescriptor);
        if (!models.empty())
            resourcer.registerResourceType(&m_modelDescriptor);
        if (!fonts.empty())
            resourcer.registerResourceType(&m_fontDescriptor);
        m_imageRestore.type = resourcer.findType("image");
        m_vectorRestore.type = resourcer.findType("vectorimage");
        m_modelRestore.type = resourcer.findType("model");
        resourcer.setBasePath(KlyPath(folder.path().c_str()));

#if defined(KLY_HAVE_PNG_JPEG)
        decoder.addDecoder(&png);
#endif
        decoder.addDecoder(&ppm);
#if defined(KLY_HAVE_PNG_JPEG)
        decoder.addDecoder(&jpeg);
#endif
        imageLoader.installLoader(&resourcer);
        decoder.installDecoder(&resourcer);
        vectorDecoder.addDecoder(&bvg);
        vectorLoader.installLoader(&resourcer);
        vectorDecoder.installDecoder(&resourcer);
    }
    ~ImageModel()
    {
        for (KlyResourceValue v : m_taken)
            resourcer.removeRef(v);
        vectorDecoder.uninstallDecoder();
        vectorLoader.uninstallLoader();
        decoder.uninstallDecoder();
        imageLoader.uninstallLoader();
    }

    // The resource of configuration record i (released with the model).
    KlyResourceValue resource(unsigned i)
    {
        KlyResourceValue v = resourcer.getResource(i);
        if (v != 0)
            m_taken.push_back(v);
        return v;
    }

    KlyResourceDataRef get(unsigned record, char const* typeName, unsigned& status)
    {
        return get(record, resourcer.findType(typeName), status);
    }
    KlyResourceDataRef get(unsigned record, unsigned short type, unsigned& status)
    {
        KlyResourceDataRef out;
        status = 99;
        resourcer.getResourceFormatData(out, resource(record), type, status);
        return out;
    }

private:
    static klytest::ImageBytes config(std::vector<std::string> const& images, std::vector<std::string> const& vectors,
                                      std::vector<std::string> const& models, std::vector<FontRecord> const& fonts)
    {
        klytest::ResourceConfigWriter w;
        w.addType("image");
        w.addType("vectorimage");
        if (!models.empty())
            w.addType("model");
        uint16_t const fontType = fonts.empty() ? 0 : w.addType("font");
        for (auto const& name : images)
            w.addRecord({{0, klytest::AttributeBlockWriter(1).text(0, name).bytes()}});
        for (auto const& name : vectors)
            w.addRecord({{1, klytest::AttributeBlockWriter(1).text(0, name).bytes()}});
        for (auto const& name : models)
            w.addRecord({{2, klytest::AttributeBlockWriter(1).text(0, name).bytes()}});
        for (auto const& font : fonts)
            w.addRecord({{fontType, klytest::AttributeBlockWriter(2).text(0, font.file).integer(1, font.size).bytes()}});
        return w.bytes();
    }

    klytest::ImageBytes m_bytes;
    restest::FakeRestoreLoader m_imageRestore;
    restest::FakeRestoreLoader m_vectorRestore;
    restest::FakeRestoreLoader m_modelRestore;
    KlyResourceDescriptor m_imageDescriptor;
    KlyResourceDescriptor m_vectorDescriptor;
    KlyResourceDescriptor m_modelDescriptor;
    KlyFontConfigLoaderImpl m_fontRestore;
    KlyResourceDescriptor m_fontDescriptor;
    std::vector<KlyResourceValue> m_taken;

public:
    KlyResourcerImpl resourcer;
#if defined(KLY_HAVE_PNG_JPEG)
    KlyPng png;
    KlyJpeg jpeg;
#endif
    KlyPpm ppm;
    KlyBvg bvg;
    KlyImageLoaderImpl imageLoader;
    KlyImageDecoderImpl decoder;
    KlyVectorImageLoaderImpl vectorLoader;
    KlyVectorImageDecoderImpl vectorDecoder;
};

// Mapped-file data over bytes in memory, for calling format decoders
// directly: the bytes are written to a file of the folder and mapped.
class EncodedFile
{
public:
    EncodedFile(TempFolder& folder, std::string const& name, klytest::ImageBytes const& bytes)
    {
        folder.write(name, bytes);
        kly::container::String path(folder.file(name).c_str());
        m_data = klyres::createData<KlyMappedFileData>(KLY_RESOURCE_NO_TYPE, nullptr, path);
    }
    ~EncodedFile() { KlyResourceData::destroyAndFree(m_data); }
    KlyMappedFileData const* get() const { return m_data; }

private:
    KlyMappedFileData* m_data;
};

inline KlyImageInfo const* image(KlyResourceDataRef const& ref)
{
    return klyAsImage(ref.get());
}

inline std::vector<uint8_t> pixels(KlyImageInfo const* image)
{
    if (image == nullptr || image->getPixels() == nullptr)
        return {};
    return std::vector<uint8_t>(image->getPixels(), image->getPixels() + static_cast<size_t>(image->bytesPerRow) * image->height);
}

} // namespace imgtest

#endif
