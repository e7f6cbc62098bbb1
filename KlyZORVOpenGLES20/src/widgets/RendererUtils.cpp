/*
 * Makes textures from decoded images and names OpenGL ES type values. createTexture wraps the
 * image reference in an ImageHolder, reserves a pending slot, asks the texture manager for the
 * texture and only then hands the holder to the store. Until that hand-over each failure path must
 * release the holder itself.
 */
#include "widgets/RendererUtils.h"

#include <new>

#include "KlyImageInfo.h"
#include "zorv/ImageGeometry.h"

namespace zorv {
namespace gles20 {

namespace {

char const kTag[] = "widgets/RendererUtils";

// Keeps a decoded image until the frame's upload read its pixels.
class ImageHolder : public PendingItem
{
public:
    ImageHolder(Allocator& allocator, KlyResourceDataRef const& data) : m_allocator(allocator), m_data(data) {}
    void releasePending() override
    {
        // The reference is copied out first, because the member is gone once the destructor has
        // run and the block still has to be freed.
        Allocator& a = m_allocator;
        this->~ImageHolder();
        a.free(this);
    }

private:
    // Private, so a holder can end only through releasePending, which also frees its block.
    ~ImageHolder() {}
    Allocator& m_allocator;
    KlyResourceDataRef m_data;
};

struct TypeName
{
    uint32_t value;
    char const* name;
};

TypeName const kTypeNames[] = {
    {0x1402, "GL_SHORT"},      {0x1404, "GL_INT"},        {0x1406, "GL_FLOAT"},      {0x8B50, "GL_FLOAT_VEC2"},
    {0x8B51, "GL_FLOAT_VEC3"}, {0x8B52, "GL_FLOAT_VEC4"}, {0x8B53, "GL_INT_VEC2"},   {0x8B54, "GL_INT_VEC3"},
    {0x8B55, "GL_INT_VEC4"},   {0x8B56, "GL_BOOL"},       {0x8B57, "GL_BOOL_VEC2"},  {0x8B58, "GL_BOOL_VEC3"},
    {0x8B59, "GL_BOOL_VEC4"},  {0x8B5A, "GL_FLOAT_MAT2"}, {0x8B5B, "GL_FLOAT_MAT3"}, {0x8B5C, "GL_FLOAT_MAT4"},
    {0x8B5E, "GL_SAMPLER_2D"}, {0x8B60, "GL_SAMPLER_CUBE"}};

} // namespace

char const* glUniformTypeName(uint32_t type)
{
    for (TypeName const& t : kTypeNames)
        if (t.value == type)
            return t.name;
    return "Unknown type";
}

Texture* RendererUtils::createTexture(KlyImageInfo const& image, KlyResourceDataRef const& data, void const* pixels,
                                      uint32_t format, TextureResourceKey const& key, uint32_t flags,
                                      DataStore& store, CommandBuffer& buffer, bool* keeperRefused)
{
    // Cleared up front, so a failure at the slot or the texture leaves it false.
    if (keeperRefused != nullptr)
        *keeperRefused = false;
    TextureDescriptor d = {image.width, image.height, format, (flags & kTextureFullMipChain) != 0 ? 0u : 1u,
                           flags | imageTextureFlags(image.opaque), 0};
    Allocator& allocator = store.allocator();
    void* raw = allocator.allocate(sizeof(ImageHolder), kTag, 76);
    if (raw == nullptr)
    {
        if (keeperRefused != nullptr)
            *keeperRefused = true;
        return nullptr;
    }
    ImageHolder* holder = new (raw) ImageHolder(allocator, data);
    // The slot first: a texture made for a holder that cannot be kept would
    // upload from pixels that may be gone.
    if (!store.reservePending(1))
    {
        // Dropping the holder through releasePending also gives up its image reference, which a
        // plain free would leak.
        holder->releasePending();
        return nullptr;
    }
    void const* level[1] = {pixels};
    Texture* texture = static_cast<Texture*>(store.textureManager().create(d, key, level, &buffer, nullptr));
    if (texture == nullptr)
    {
        holder->releasePending();
        return nullptr;
    }
    // From here the store owns the holder. It is kept even when the manager answered with a cached
    // texture.
    store.appendPending(holder);
    return texture;
}

} // namespace gles20
} // namespace zorv
