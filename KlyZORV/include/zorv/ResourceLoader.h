#ifndef ZORV_RESOURCE_LOADER_H
#define ZORV_RESOURCE_LOADER_H

#include <stdint.h>

#include "KlyResourceData.h"
#include "KlyResourceDataCache.h"
#include "KlyResourcer.h"
#include "container/KlyMap.h"
#include "container/KlyString.h"
#include "zorv/Allocator.h"
#include "zorv/Scene.h"

class KlyCoreRuntime;
class KlyTextEngine;
class KlyTypeManager;

namespace zorv {

// The object a renderer registers in a resourcer under id 84. The
// resourcer's data caches take it as their size measure (first operation):
// it answers 0, so each cache counts the data's own size (1 for the render
// core's images, which are therefore never evicted for their pixels). Its
// second operation takes the format id that a name stands for; only "image"
// names are kept.
class FormatRecognizer : public KlyResourceSizeMeasure
{
public:
    FormatRecognizer() : m_format(KLY_RESOURCE_NO_TYPE) {}
    // Releases the reference it is handed and answers 0.
    unsigned measure(KlyResourceDataRef data) override;
    // Keeps *id when name is "zorv_data_store_img_id" or "image"; a null id
    // or another name is ignored.
    virtual void record(uint16_t const* id, char const* name);
    virtual ~FormatRecognizer() {}

    // Whether the data is of the recorded format.
    bool hasFormat(KlyResourceData const* data) const;
    uint16_t format() const { return m_format; }

private:
    uint16_t m_format;
};

// One FormatRecognizer per resourcer. Caches keep the object they were
// made with for the resourcer's lifetime, so the objects are never freed
// while their resourcer lives: the owner (the renderer plug-in) keeps this
// table longer than any resourcer it served, and no loader frees them.
class FormatRecognizerTable
{
public:
    FormatRecognizerTable() {}
    ~FormatRecognizerTable();
    // The resourcer's object, made when missing; null when out of memory.
    FormatRecognizer* recognizerFor(KlyResourcer* resourcer);
    unsigned count() const { return m_objects.count(); }

private:
    FormatRecognizerTable(FormatRecognizerTable const&) = delete;
    FormatRecognizerTable& operator=(FormatRecognizerTable const&) = delete;

    KlyMap<void const*, FormatRecognizer*> m_objects;
};

// The render core's image data: the "image" data (file) it was made from.
class ZorvImageData : public KlyResourceData
{
public:
    ZorvImageData(unsigned short typeId, KlyResourceLoader* owner, KlyResourceDataRef const& source)
        : KlyResourceData(typeId, owner), m_source(source)
    {
    }
    KlyResourceDataRef const& source() const { return m_source; }

private:
    KlyResourceDataRef m_source;
};

// "image" -> "zorv_data_store_img_id".
class ZorvImageLoader : public KlyResourceLoader
{
public:
    explicit ZorvImageLoader(unsigned short target) : m_target(target) {}
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    virtual ~ZorvImageLoader() {}

private:
    unsigned short m_target;
};

// Memory image -> "opacity_mask".
class OpacityMaskLoader : public KlyResourceLoader
{
public:
    explicit OpacityMaskLoader(unsigned short target) : m_target(target) {}
    KlyResourceDataRef& load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status) override;
    void deleteData(KlyResourceData* data) override;
    virtual ~OpacityMaskLoader() {}

private:
    unsigned short m_target;
};

// The render core's single entry to a model's resourcer.
class ResourceLoaderImpl
{
public:
    static constexpr uint32_t kOpacityMaskCacheSize = 0x100000;

    explicit ResourceLoaderImpl(FormatRecognizerTable& recognizers);
    virtual ~ResourceLoaderImpl();
    // Binds to the core runtime's resourcer (60) and text engine (88),
    // registers the formats and the two loaders. False when either
    // interface is missing or a registration fails.
    virtual bool init(Allocator& allocator, KlyCoreRuntime* core, uint32_t imageCacheSize, bool alphaFormat);
    // Unregisters and frees both loaders and forgets the resourcer.
    virtual void shutdown(Allocator& allocator);
    // The memory-image data of the resource; false (out empty) on failure or
    // for an image of width or height 0 (warning trace and report).
    virtual bool loadImage(KlyResourceValue resource, KlyResourceDataRef& out);
    // The same for an image file, through a resource made for it.
    virtual bool loadImageFile(char const* path, KlyResourceDataRef& out);
    virtual bool loadOpacityMask(KlyResourceValue resource, KlyResourceDataRef& out);
    // The path of the resource's "image" data.
    virtual bool imageFilePath(KlyResourceValue resource, kly::container::String& out);
    // A font resource for a font file (path below the model's base path) at
    // a pixel size; handle receives it with one reference that the caller
    // gives back (removeRef). False (handle 0) for a missing path, a size
    // of 0 or above 0xFFFF, or when no resource can be made.
    virtual bool loadFontFile(char const* path, uint32_t size, KlyResourceValue& handle);
    virtual bool loadFont(KlyResourceValue resource, KlyResourceDataRef& out);
    // Reads the model file of the resource's "model" data, with its
    // extension replaced by ".qw3d", into the empty scene; path receives
    // the file read. True only when the file was read whole and closed.
    virtual bool loadModel(Allocator& allocator, KlyResourceValue resource, scenegraph::Scene& scene,
                           kly::container::String& path);
    // The same for a file path (its extension replaced as above).
    static bool loadModelFile(char const* path, scenegraph::Scene& scene, kly::container::String& readPath);
    // The path with its extension (after the last dot of the last path
    // element) replaced by ".qw3d", or ".qw3d" appended.
    static bool modelFilePath(char const* path, kly::container::String& out);
    virtual KlyTextEngine* getTextEngine() const { return m_textEngine; }

    KlyResourcer* resourcer() const { return m_resourcer; }
    uint16_t imageFormat() const { return m_imgFormat; }
    uint16_t modelFormat() const { return m_modelFormat; }
    uint16_t plainImageFormat() const { return m_image; }
    uint16_t memImageFormat() const { return m_memImage; }
    uint16_t plainModelFormat() const { return m_model; }
    uint16_t fontFormat() const { return m_font; }
    uint16_t opacityMaskFormat() const { return m_opacityMask; }
    // The resource-type managers of image (39), model (47) and font (37)
    // as the type manager gave them at init; null when it had none.
    KlyTypeResourceMgr* imageManager() const { return m_imageManager; }
    KlyTypeResourceMgr* modelManager() const { return m_modelManager; }
    KlyTypeResourceMgr* fontManager() const { return m_fontManager; }

private:
    ResourceLoaderImpl(ResourceLoaderImpl const&) = delete;
    ResourceLoaderImpl& operator=(ResourceLoaderImpl const&) = delete;

    bool ensureFormat(char const* name, unsigned baseType, uint16_t& id);
    // The data of the resource in the format, asked of the type's manager:
    // only a manager that is this loader's resourcer holds such data.
    bool get(KlyTypeResourceMgr* manager, KlyResourceValue resource, uint16_t format, KlyResourceDataRef& out);
    // The resource-type manager of a type id: the type manager's one, or the
    // resourcer when the core runtime has no type manager.
    static KlyTypeResourceMgr* managerOf(KlyTypeManager* types, unsigned typeId, KlyResourcer* fallback);
    void forget();
    void releaseLoaders(Allocator& allocator);

    KlyResourcer* m_resourcer;
    uint16_t m_imgFormat;
    uint16_t m_modelFormat;
    uint16_t m_image;
    uint16_t m_memImage;
    uint16_t m_model;
    uint16_t m_font;
    uint16_t m_opacityMask;
    ZorvImageLoader* m_imageLoader;
    OpacityMaskLoader* m_maskLoader;
    FormatRecognizerTable& m_recognizers;
    KlyTextEngine* m_textEngine;
    KlyTypeResourceMgr* m_imageManager;
    KlyTypeResourceMgr* m_modelManager;
    KlyTypeResourceMgr* m_fontManager;
};

} // namespace zorv

#endif
