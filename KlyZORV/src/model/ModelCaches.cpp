// The model caches of the model renderer: per model widget the loaded
// scene, its GPU textures and mesh buffers and the off-screen framebuffer;
// the per-frame walk that animates, composites and hands the scene to the
// back-end.
#include <new>
#include <string.h>

#include "KlyImageInfo.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "trace/KlyProfilingScope.h"
#include "zorv/ImageGeometry.h"
#include "zorv/ModelRenderer.h"
#include "zorv/ResourceLoader.h"
#include "zorv/ZorvTrace.h"

using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelProfiling;
using kly::tracing::TraceLevelWarning;

namespace zorv {

using namespace scenegraph;

namespace {

char const kTag[] = "ModelRenderer.cpp";

void traceDimensions(char const* prefix, int32_t width, int32_t height)
{
    // Asked first so that the string is not built every frame for a trace nobody receives.
    if (!KLY_ZORV_Warning.isEnabled(TraceLevelWarning))
        return;
    kly::container::String s;
    s.appendUTF8(prefix);
    s.appendUTF8(" Ignoring widget with invalid dimensions (");
    s.append(static_cast<int>(width));
    s.appendUTF8(", ");
    s.append(static_cast<int>(height));
    s.appendUTF8(").\n");
    kly::tracing::TraceServer::trace(KLY_ZORV_Warning, TraceLevelWarning, s);
}

// Hands a frame block back after the frame's uploads (teardown queue). When
// no command can be queued the block stays with the frame allocator, which
// the frame drops as a whole.
void freeAfterUpload(CommandBuffer& buffer, void* block)
{
    if (block == nullptr)
        return;
    // The command itself comes from the command buffer's allocator, which can differ from the one
    // that owns the block.
    void* raw = buffer.allocator->allocate(sizeof(FreeMemoryCommand), kTag, __LINE__);
    if (raw == nullptr)
        return;
    FreeMemoryCommand* c = new (raw) FreeMemoryCommand(block);
    // A command that was not queued will not be run by the buffer, so it is destroyed and freed
    // here. The block itself must not be freed at this point, since the uploads of this frame may
    // still read it.
    if (!buffer.appendTeardown(c))
    {
        c->~FreeMemoryCommand();
        buffer.allocator->free(raw);
    }
}

FramebufferRecord* createFramebuffer(ModelResourceContext const& context, CommandBuffer& buffer, uint32_t width,
                                     uint32_t height)
{
    // Without a framebuffer pool the result is the same null as for a failed creation, and the
    // callers treat both alike.
    if (context.framebuffers == nullptr)
        return nullptr;
    FramebufferDescriptor d = {{width, height, kModelColorFormat, kModelDepthFormat}};
    return context.framebuffers->create(d, &buffer);
}

// The tightly packed pixels of a decoded image in a frame block, with its
// texture format; null when the image cannot be a texture. An image whose
// pixel code is its layout's plain byte order (gray, gray and alpha, R G B,
// R G B A) is copied as it is; other codes (the four-byte rgb codes the
// recoder gives with the rgba layout, the blue-first orders), and every
// image for a back-end that takes RGBA only, are widened to RGBA.
void* copyPixels(KlyImageInfo const& image, Allocator& frame, bool rgbaOnly, uint32_t& format)
{
    // Indexed by the image layout, so the order must follow the layout constants. In the condition
    // below the range check has to stand before the lookup.
    static uint32_t const kPlainCode[4] = {KLY_PIXEL_GRAY, KLY_PIXEL_GRAY_ALPHA, KLY_PIXEL_RGB, KLY_PIXEL_RGBA};
    if (rgbaOnly || image.layout > KLY_IMAGE_LAYOUT_RGBA || image.code != kPlainCode[image.layout])
    {
        void* widened = widenImageToRgba(image, frame);
        format = widened != nullptr ? imageTextureFormat(KLY_IMAGE_LAYOUT_RGBA) : 0;
        return widened;
    }
    format = imageTextureFormat(image.layout);
    uint32_t bpp = format != 0 ? ModelRenderer::bytesPerPixel(format) : 0;
    // The size of a pixel is worked out twice, from the texture format and from the image's own
    // layout and code. Only when both agree can rows be copied without conversion.
    if (bpp == 0 || klyImageBytesPerPixel(image.layout, image.code) != bpp || image.getPixels() == nullptr ||
        image.width == 0 || image.height == 0)
        return nullptr;
    uint64_t row = static_cast<uint64_t>(image.width) * bpp;
    uint64_t total = row * image.height;
    // The last row needs no padding behind it. For 3 by 2 RGB pixels with 12 bytes per row, row is
    // 9, the packed total is 18 and the source must hold 12 + 9 = 21 bytes. The sums are made in
    // 64 bits so that large dimensions do not wrap.
    uint64_t needed = static_cast<uint64_t>(image.bytesPerRow) * (image.height - 1) + row;
    // A stride shorter than a row would make rows overlap. The upper limit on total keeps the
    // later cast to 32 bits lossless.
    if (image.bytesPerRow < row || total > 0x7FFFFFFFu ||
        (!image.pixelData.isNull() && needed > image.pixelData->getBufferSize()))
        return nullptr;
    unsigned char* block = static_cast<unsigned char*>(frame.allocate(static_cast<uint32_t>(total), kTag, __LINE__));
    if (block == nullptr)
        return nullptr;
    unsigned char const* source = static_cast<unsigned char const*>(image.getPixels());
    // Copied row by row because the source steps by bytesPerRow and the target by row; this drops
    // the padding that the upload does not expect.
    for (uint32_t y = 0; y < image.height; ++y)
        memcpy(block + y * row, source + static_cast<uint64_t>(y) * image.bytesPerRow, static_cast<size_t>(row));
    return block;
}

// A texture of a model that could not be loaded: a warning trace and an
// error report naming the file.
void reportTextureNotLoaded(char const* path)
{
    traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
              "[ModelRenderer::loadImageAndCreateTexture] Failed to load"
              "                                                                                                          "
              "a texture for a 3d model\n");
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8("Renderer");
    report.text.appendUTF8("Failed to load texture ");
    report.text.appendUTF8(path);
    report.text.appendUTF8(".");
}

// A scene whose walk ran out of budget: drawn only in part. Traced and
// reported once per loaded model, not every frame.
void reportWalkCut(ModelCache& cache)
{
    // The flag lives in the cache and loadModel clears it after a successful load, so a newly
    // loaded model can be reported again.
    if (cache.budgetReported != 0)
        return;
    cache.budgetReported = 1;
    traceAndReport(KLY_ZORV_Warning, TraceLevelWarning,
                   "[ModelRenderer::render] The model's node tree names more objects than a frame draws; the rest is "
                   "left out\n",
                   "A 3D model names more objects than a frame can draw; only a part of it is drawn.");
}

} // namespace

// Returns a cache with all bytes zero: no scene, no framebuffer, handle 0 and nothing reported
// yet. The caller owns it and gives it back with freeModelCache and the same allocator.
ModelCache* ModelRenderer::allocateModelCache(Allocator& allocator)
{
    void* raw = allocator.allocate(sizeof(ModelCache), kTag, __LINE__);
    if (raw == nullptr)
        return nullptr;
    ModelCache* c = new (raw) ModelCache();
    // Runs after the constructor and overwrites whatever it set, so ModelCache has to stay a plain
    // structure; a member with a constructor of its own would lose its state here.
    memset(c, 0, sizeof *c);
    return c;
}

// Gives back only the structure. The scene and the framebuffer have to be released beforehand, as
// freeCache does.
void ModelRenderer::freeModelCache(ModelCache* cache, Allocator& allocator)
{
    if (cache == nullptr)
        return;
    cache->~ModelCache();
    allocator.free(cache);
}

// Derives the directory from the model's path by replacing the file's extension with a slash:
// "data/car.v2.fbx" becomes "data/car.v2/". Fails with an empty out when no file name is left, as
// for "data/" or "data/.fbx".
bool ModelRenderer::textureDirectory(char const* modelPath, kly::container::String& out)
{
    out = kly::container::String();
    if (modelPath == nullptr)
        return false;
    size_t length = strlen(modelPath);
    size_t base = 0;
    for (size_t i = 0; i < length; ++i)
        if (modelPath[i] == '/' || modelPath[i] == '\\')
            base = i + 1;
    size_t end = length;
    // Searches backwards for the last dot and stops at base, so a dot in a directory name is not
    // taken for an extension. Without a dot the whole file name is used.
    for (size_t i = length; i > base; --i)
        if (modelPath[i - 1] == '.')
        {
            end = i - 1;
            break;
        }
    if (end == base)
        return false;
    // Two bytes more than the kept part, for the slash and the terminator. With "data/car.v2.fbx"
    // end is 11 and 13 bytes are allocated.
    char* copy = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(end + 2)));
    if (copy == nullptr)
        return false;
    memcpy(copy, modelPath, end);
    copy[end] = '/';
    copy[end + 1] = 0;
    bool ok = out.appendUTF8(copy);
    KlyMemoryManager::freeMem(copy);
    return ok;
}

// Accepts a relative name without a ".." element; null, empty and absolute names are refused. Both
// slash kinds count as separators on every platform. loadTexture asks this before it joins the
// name to the model's directory.
bool ModelRenderer::isSafeTextureName(char const* name)
{
    if (name == nullptr || name[0] == 0 || name[0] == '/' || name[0] == '\\')
        return false;
    // A drive letter ("C:") is absolute as well.
    if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
        return false;
    char const* element = name;
    for (char const* p = name;; ++p)
    {
        // The terminator ends an element just as a slash does, so a ".." at the very end is found
        // too.
        if (*p == '/' || *p == '\\' || *p == 0)
        {
            // Compares whole elements only: "maps/../a.png" is refused, while "maps/a..b.png"
            // passes because its element is longer than two characters.
            if (p - element == 2 && element[0] == '.' && element[1] == '.')
                return false;
            if (*p == 0)
                return true;
            element = p + 1;
        }
    }
}

// Replaces the framebuffer by one of the widget's current size. Width and height must be positive,
// since they are cast to unsigned; update checks that first. On failure the cache is left without
// a framebuffer, and update then frees it as a whole.
bool ModelRenderer::updateFramebuffer(WidgetCache const& widget, ModelCache& cache,
                                      ModelResourceContext const& context, CommandBuffer& buffer)
{
    if (cache.framebuffer != nullptr && context.framebuffers != nullptr)
        context.framebuffers->destroy(cache.framebuffer, &buffer);
    // Cleared before the new one is created, so that a failure below does not leave a pointer to
    // the destroyed record.
    cache.framebuffer = nullptr;
    uint32_t w = static_cast<uint32_t>(widget.width), h = static_cast<uint32_t>(widget.height);
    FramebufferRecord* f = createFramebuffer(context, buffer, w, h);
    if (f == nullptr)
    {
        traceText(KLY_ZORV_CriticalFailure, TraceLevelError,
                  "[ModelRenderer::updateFramebuffer] Cannot create framebuffer.\n");
        return false;
    }
    cache.framebuffer = f;
    // The size is stored only together with a framebuffer that has it, because update compares
    // these fields to decide on a new one.
    cache.width = w;
    cache.height = h;
    return true;
}

// Makes a cache with a framebuffer but without a scene; loadModel fills in the scene afterwards.
// Either both parts exist or null is returned and nothing is kept.
ModelCache* ModelRenderer::createModelCache(WidgetCache const& widget, ModelResourceContext const& context,
                                            CommandBuffer& buffer)
{
    ModelCache* c = allocateModelCache(*context.allocator);
    if (c == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[ModelRenderer::createModelCache] Out of memory.\n");
        return nullptr;
    }
    uint32_t w = static_cast<uint32_t>(widget.width), h = static_cast<uint32_t>(widget.height);
    c->framebuffer = createFramebuffer(context, buffer, w, h);
    if (c->framebuffer == nullptr)
    {
        traceText(KLY_ZORV_OutOfMemory, TraceLevelError, "[ModelRenderer::createModelCache] Pool out of memory.\n");
        freeModelCache(c, *context.allocator);
        return nullptr;
    }
    c->modelHandle = 0;
    c->width = w;
    c->height = h;
    return c;
}

// Releases the GPU objects that hang on the scene's textures and meshes as user data, then the
// scene itself. The order matters, because after Scene::destroy the records could no longer be
// found. Null user data is normal and marks a texture or mesh that could not be made.
void ModelRenderer::unloadScene(ModelCache& cache, ModelResourceContext const& context, CommandBuffer& buffer)
{
    if (cache.scene == nullptr)
        return;
    Scene& scene = *cache.scene;
    SceneObjectTable const& textures = scene.table(KindTexture);
    for (SceneObject* o = textures.first(); o != nullptr; o = textures.next(o))
    {
        TextureRecord* t = static_cast<TextureRecord*>(o->userData());
        // Released instead of destroyed: the record may have come from findCached and be in use by
        // another model.
        if (t != nullptr && context.textures != nullptr)
            context.textures->release(t, &buffer);
        o->setUserData(nullptr);
    }
    SceneObjectTable const& meshes = scene.table(KindMesh);
    for (SceneObject* o = meshes.first(); o != nullptr; o = meshes.next(o))
    {
        MeshCache* m = static_cast<MeshCache*>(o->userData());
        if (m != nullptr)
        {
            if (context.buffers != nullptr)
            {
                // These buffers were made by createMeshCache for this mesh alone, so they are
                // destroyed outright.
                context.buffers->destroyVertexBuffer(static_cast<BufferRecord*>(m->vertexBuffer), &buffer);
                context.buffers->destroyIndexBuffer(static_cast<BufferRecord*>(m->indexBuffer), &buffer);
            }
            context.allocator->free(m);
        }
        o->setUserData(nullptr);
    }
    Scene::destroy(cache.scene);
    cache.scene = nullptr;
}

void ModelRenderer::freeCache(WidgetCache& widget, ModelResourceContext const& context, CommandBuffer& buffer)
{
    ModelCache* c = modelCache(widget);
    if (c == nullptr)
        return;
    // The scene's resources and the framebuffer are reached through the cache, so the structure
    // itself has to be freed last.
    unloadScene(*c, context, buffer);
    if (c->framebuffer != nullptr && context.framebuffers != nullptr)
        context.framebuffers->destroy(c->framebuffer, &buffer);
    freeModelCache(c, *context.allocator);
    // update keeps the cache in this word. Clearing it lets a later update see a widget without a
    // cache and build a new one.
    widget.renderData[kRenderDataWord] = nullptr;
}

// Loads one image, or six for a cube map, into frame blocks and creates one texture from them. The
// first face that fails ends the loop and no texture is made. Returns null on any failure, which
// leaves the model usable without this texture.
TextureRecord* ModelRenderer::loadImageAndCreateTexture(char const* const* paths, uint32_t faces,
                                                        ResourceLoaderImpl* loader, ModelResourceContext const& context,
                                                        CommandBuffer& buffer, Allocator& frame)
{
    void const* levels[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    uint32_t width = 0, height = 0, format = 0;
    bool ok = true;
    uint32_t loaded = 0;
    for (uint32_t f = 0; f < faces && ok; ++f)
    {
        KlyResourceDataRef data;
        KlyImageInfo const* image = nullptr;
        if (loader != nullptr && loader->loadImageFile(paths[f], data))
            image = klyAsImage(data.get());
        uint32_t faceFormat = 0;
        void* pixels = image != nullptr ? copyPixels(*image, frame, context.rgbaTexturesOnly, faceFormat) : nullptr;
        // The faces of a cube share one size and format.
        if (pixels != nullptr && f > 0 && (image->width != width || image->height != height || faceFormat != format))
        {
            frame.free(pixels);
            pixels = nullptr;
        }
        if (pixels == nullptr)
        {
            reportTextureNotLoaded(paths[f]);
            ok = false;
            break;
        }
        // Reached only by a face that was accepted, so loaded counts the valid entries at the
        // start of levels.
        width = image->width;
        height = image->height;
        format = faceFormat;
        levels[f] = pixels;
        ++loaded;
    }
    TextureRecord* t = nullptr;
    if (ok)
    {
        TextureDescriptor d = {width, height, format, 0,
                               kModelTextureFullMipChain | (faces == 6 ? kModelTextureCubeMap : 0u), 0};
        // Created under the first face's path, so that other models share it.
        TextureResourceKey key = TextureResourceKey::fromName(paths[0]);
        // The faces' rows are tightly packed.
        uint32_t pitches[6] = {0, 0, 0, 0, 0, 0};
        // A width of 256 at 4 bytes per pixel gives a pitch of 1024.
        for (uint32_t f = 0; f < loaded; ++f)
            pitches[f] = width * bytesPerPixel(format);
        TextureLevels withPitches = {levels, pitches};
        // The back-end's flag decides which of two shapes the untyped pointer has. Both live on
        // this stack frame, so create must have taken the pointers out of them by the time it
        // returns.
        void* data = context.texturePitches ? static_cast<void*>(&withPitches) : static_cast<void*>(levels);
        if (context.textures != nullptr)
            t = context.textures->create(d, key, data, &buffer, nullptr);
        // The reason is read right after create, before another creation could replace it.
        if (t == nullptr && context.textures != nullptr &&
            context.textures->lastCreateFailure() == kTextureCreateOutOfMemory)
            traceText(KLY_ZORV_OutOfMemory, TraceLevelWarning,
                      "[ModelRenderer::loadImageAndCreateTexture]"
                      "                                                                                                              "
                      "Could not allocate memory for command. Texture of the 3d model will be invisible\n");
        else if (t == nullptr)
            traceText(KLY_ZORV_ResourceError, TraceLevelWarning,
                      "[ModelRenderer::loadImageAndCreateTexture]"
                      "                                                                                                                          "
                      "Failed to create the GPU texture handle. Texture of the 3d model will be invisible\n");
    }
    // The pixels go after the frame's uploads read them.
    for (uint32_t f = 0; f < loaded; ++f)
    {
        // With a texture the queued upload still reads the pixels, so they are freed in the
        // teardown queue. Without one they can go at once: if the fourth face of a cube fails,
        // loaded is 3 and the three earlier blocks are freed here.
        if (t != nullptr)
            freeAfterUpload(buffer, const_cast<void*>(levels[f]));
        else
            frame.free(const_cast<void*>(levels[f]));
    }
    return t;
}

// Builds the file paths of a texture, looks for an existing record and loads the images only if
// there is none. A texture type other than the two handled here, or one with fewer names than
// faces, gives null without a report.
TextureRecord* ModelRenderer::loadTexture(scenegraph::Texture const& texture, char const* directory, ResourceLoaderImpl* loader,
                                          ModelResourceContext const& context, CommandBuffer& buffer, Allocator& frame)
{
    uint32_t faces = texture.textureType == scenegraph::Texture::TwoD       ? 1
                     : texture.textureType == scenegraph::Texture::CubeMap ? 6
                                                                           : 0;
    if (faces == 0 || texture.nameCount() < faces)
        return nullptr;
    // These strings own the characters texts points to and must live until the load below has
    // returned.
    kly::container::String paths[6];
    char const* texts[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (uint32_t f = 0; f < faces; ++f)
    {
        char const* name = texture.fileName(f);
        bool ok = isSafeTextureName(name);
        // The directory from textureDirectory already ends in a slash, so the name is simply
        // appended.
        ok = ok && paths[f].appendUTF8(directory);
        ok = ok && paths[f].appendUTF8(name);
        if (!ok)
        {
            // A name reaching outside the model's texture directory is
            // refused like a texture that cannot be loaded.
            reportTextureNotLoaded(name != nullptr ? name : "");
            return nullptr;
        }
        texts[f] = paths[f].getUTF8();
    }
    if (context.textures != nullptr)
    {
        // The key comes from the first path, just as in loadImageAndCreateTexture; both have to
        // agree for a shared record to be found.
        TextureRecord* shared = context.textures->findCached(TextureResourceKey::fromName(texts[0]));
        if (shared != nullptr)
            return shared;
    }
    return loadImageAndCreateTexture(texts, faces, loader, context, buffer, frame);
}

// Prepares vertices and indices in frame blocks, creates both GPU buffers and returns a small
// record that owns them. Null means the mesh has no usable buffers; whatever had been created is
// given back by then. unloadScene frees the record.
MeshCache* ModelRenderer::createMeshCache(Mesh const& mesh, ModelResourceContext const& context,
                                          CommandBuffer& buffer, Allocator& frame)
{
    if (context.buffers == nullptr)
        return nullptr;
    MeshData data;
    // The flag tells prepareMesh whether this back-end can draw with 32-bit indices.
    if (!prepareMesh(mesh, context.supports32BitIndices, frame, data))
        return nullptr;
    MeshCache* m = static_cast<MeshCache*>(context.allocator->allocate(sizeof(MeshCache), kTag, __LINE__));
    BufferRecord* vb = nullptr;
    BufferRecord* ib = nullptr;
    bool ok = m != nullptr;
    if (ok)
    {
        BufferDescriptor vd = {kVertexBuffer, kBufferUsageImmutable, data.vertexBytes};
        BufferDescriptor id = {kIndexBuffer, kBufferUsageImmutable, data.indexBytes};
        // The index buffer is tried only after the vertex buffer exists, and vb and ib stay null
        // for what was not created. The cleanup below relies on that.
        ok = context.buffers->createVertexBuffer(vd, data.vertices, vb, &buffer) && vb != nullptr;
        ok = ok && context.buffers->createIndexBuffer(id, data.indices, ib, &buffer) && ib != nullptr;
    }
    if (!ok)
    {
        if (vb != nullptr)
            context.buffers->destroyVertexBuffer(vb, &buffer);
        if (ib != nullptr)
            context.buffers->destroyIndexBuffer(ib, &buffer);
        context.allocator->free(m);
        // No upload needs the blocks after a failure, so they return to the frame allocator right
        // away instead of through the teardown queue.
        ModelRenderer::releaseMeshData(data, frame);
        return nullptr;
    }
    // The uploads read the blocks when the setup queue runs.
    freeAfterUpload(buffer, data.vertices);
    freeAfterUpload(buffer, data.indices);
    // The record is raw memory without a constructor call, so a field added to MeshCache has to be
    // set here too.
    m->layout = data.layout;
    m->vertexBuffer = vb;
    m->indexBuffer = ib;
    m->indexSize = data.indexSize;
    return m;
}

// Replaces the cache's scene by the one from the widget's model file, then attaches textures and
// mesh buffers to its objects as user data. Single textures or meshes may fail without failing the
// model. The old scene is unloaded first, so it is gone even if the new file cannot be read.
void ModelRenderer::loadModel(WidgetCache const& widget, ModelCache& cache, ResourceLoaderImpl* loader,
                              ModelResourceContext const& context, CommandBuffer& buffer, Allocator& frame)
{
    unloadScene(cache, context, buffer);
    cache.scene = Scene::create(*context.allocator, m_names);
    if (cache.scene == nullptr)
        return;
    kly::container::String path;
    if (loader == nullptr ||
        !loader->loadModel(*context.allocator, static_cast<KlyResourceValue>(widget.model.resource), *cache.scene,
                           path))
    {
        // A half-read file leaves objects behind: the scene starts over
        // empty, and the next update tries again.
        Scene::destroy(cache.scene);
        // update reloads only a cache that has a scene, so this empty one is what makes another
        // try possible.
        cache.scene = Scene::create(*context.allocator, m_names);
        return;
    }
    kly::container::String directory;
    bool haveDirectory = textureDirectory(path.getUTF8(), directory);
    Scene& scene = *cache.scene;
    SceneObjectTable const& textures = scene.table(KindTexture);
    for (SceneObject* o = textures.first(); o != nullptr; o = textures.next(o))
    {
        scenegraph::Texture const& t = *static_cast<scenegraph::Texture const*>(o);
        // Without a directory the model is still loaded, only with no textures.
        o->setUserData(haveDirectory ? loadTexture(t, directory.getUTF8(), loader, context, buffer, frame) : nullptr);
    }
    SceneObjectTable const& meshes = scene.table(KindMesh);
    for (SceneObject* o = meshes.first(); o != nullptr; o = meshes.next(o))
        o->setUserData(createMeshCache(*static_cast<Mesh const*>(o), context, buffer, frame));
    // Written last, after a successful load. A new cache whose load failed still holds 0, so a
    // widget that names resource 7 differs from it and is loaded again by the next update.
    cache.modelHandle = widget.model.resource;
    cache.budgetReported = 0;
}

// Brings the widgets' caches in line with their size and model before render uses them. Problems
// with single widgets are traced and skipped, and the result is true in spite of them. The command
// buffer receives the work for resources created and destroyed on the way.
bool ModelRenderer::update(WidgetCache* const* widgets, uint32_t count, ResourceLoaderImpl* loader,
                           ModelResourceContext const& context, CommandBuffer& buffer, Allocator& frame)
{
    KlyProfilingScope scope(KLYPRF_3dRenderer_Model_Update, TraceLevelProfiling);
    for (uint32_t i = 0; i < count; ++i)
    {
        WidgetCache& w = *widgets[i];
        if (w.width <= 0 || w.height <= 0)
        {
            traceDimensions("[ModelRenderer::update]", w.width, w.height);
            continue;
        }
        ModelCache* c = modelCache(w);
        if (c != nullptr)
        {
            // A size change replaces only the framebuffer; the loaded scene is kept.
            if (c->width != static_cast<uint32_t>(w.width) || c->height != static_cast<uint32_t>(w.height) ||
                c->framebuffer == nullptr)
            {
                if (!updateFramebuffer(w, *c, context, buffer))
                {
                    // Removes the scene too, so the widget is without a cache and the next update
                    // builds everything anew.
                    freeCache(w, context, buffer);
                    continue;
                }
            }
            if (c->modelHandle != w.model.resource && c->scene != nullptr)
                loadModel(w, *c, loader, context, buffer, frame);
            continue;
        }
        // A widget that names no model gets no cache, and thus no framebuffer either.
        if (w.model.resource == 0)
            continue;
        c = createModelCache(w, context, buffer);
        if (c == nullptr)
        {
            traceText(KLY_ZORV_Warning, TraceLevelWarning, "[ModelRenderer::update] Failed to create a model cache.\n");
            continue;
        }
        // Stored before loading, so the cache belongs to the widget and freeCache can find it even
        // when the model file fails.
        w.renderData[kRenderDataWord] = c;
        loadModel(w, *c, loader, context, buffer, frame);
    }
    return true;
}

// Draws the widgets from the caches update has made; one without a cache is passed over. The
// result is false once a composite has failed, but the remaining widgets are still animated and
// drawn.
bool ModelRenderer::render(WidgetCache* const* widgets, uint32_t count, void* backend, Allocator& frame)
{
    KlyProfilingScope scope(KLYPRF_3dRenderer_Model_Render, TraceLevelProfiling);
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i)
    {
        WidgetCache& w = *widgets[i];
        if (w.width <= 0 || w.height <= 0)
        {
            traceDimensions("[ModelRenderer::render]", w.width, w.height);
            continue;
        }
        // Each widget gets its own traversal cache from the frame allocator and gives it back at
        // the end of its turn.
        void* raw = frame.allocate(sizeof(TraversalCache), kTag, __LINE__);
        if (raw == nullptr)
        {
            traceText(KLY_ZORV_Warning, TraceLevelWarning,
                      "[ModelRenderer::render] Failed to allocate the traversal cache\n");
            continue;
        }
        TraversalCache* traversal = new (raw) TraversalCache();
        ModelCache* c = modelCache(w);
        if (c != nullptr)
        {
            // Done before fillTraversalCache, so that the walk sees this frame's animated state. A
            // negative time counts as 0, since the cast would otherwise turn -1 into 4294967295.
            if (c->scene != nullptr && w.animationEnabled)
                c->scene->applyAnimations(w.animationTime > 0 ? static_cast<uint32_t>(w.animationTime) : 0u);
            // Once a composite failed, no further widget is composited.
            if (ok)
                ok = compositeWidget(w, *c, backend);
            if (c->scene != nullptr)
            {
                fillTraversalCache(*c->scene, w.worldTransform, frame, *traversal);
                // The objects gathered before the budget ran out are still drawn.
                if (traversal->budgetSpent)
                    reportWalkCut(*c);
                int32_t viewport[4] = {0, 0, w.width, w.height};
                drawScene(w, *c, viewport, *traversal, backend);
            }
        }
        // release hands back what the walk took from the frame allocator. It needs the live
        // object, so it comes before the destructor and the freeing of the block.
        traversal->release(frame);
        traversal->~TraversalCache();
        frame.free(raw);
    }
    return ok;
}

// Frees the model caches of the given widgets. Null entries are allowed here, whereas update and
// render dereference every entry.
void ModelRenderer::release(WidgetCache* const* widgets, uint32_t count, ModelResourceContext const& context,
                            CommandBuffer& buffer)
{
    for (uint32_t i = 0; i < count; ++i)
        if (widgets[i] != nullptr)
            freeCache(*widgets[i], context, buffer);
}

} // namespace zorv
