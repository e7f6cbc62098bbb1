/*
 * Turns render-core texture requests into records and queued commands. The descriptor is
 * translated once by describe, and the result is stored in the record, where the subresource
 * counts for creation and update are taken from it. Creation, update and destruction all need a
 * command buffer and fail without one. A record is freed through a callback handed to its release
 * command, so it lives until that command has run.
 */
#include "datastore/D3d11TextureManager.h"

#include <string.h>

#include <new>

#include "commands/CommandQueueing.h"

namespace zorv {
namespace d3d11 {

namespace {

char const kTag[] = "datastore/TextureManager";

bool queue(CommandBuffer& buffer, Command* command, bool firstGroup)
{
    return queueCommand(buffer, firstGroup ? CommandGroup::kFirst : CommandGroup::kLast, command);
}

} // namespace

TextureDescription TextureManager::describe(TextureDescriptor const& descriptor)
{
    TextureDescription d;
    d.arraySize = (descriptor.flags & kTextureCube) != 0 ? 6 : 1;
    d.width = descriptor.width;
    d.height = descriptor.height;
    d.flags = descriptor.flags;
    d.mipLevels = descriptor.levels;
    d.format = descriptor.format;
    return d;
}

// A cube map with 4 stored levels needs 4 x 6 = 24 entries; with generated mips it needs 6, one
// top level for each face.
uint32_t TextureManager::dataCount(TextureDescription const& description)
{
    if ((description.flags & kTextureGenerateMips) != 0)
        return description.arraySize;
    return description.mipLevels * description.arraySize;
}

uint32_t TextureManager::descriptorByteSize(TextureDescriptor const& descriptor)
{
    return textureByteSize(describe(descriptor));
}

TextureRecord* TextureManager::createTexture(TextureDescriptor const& descriptor, TextureResourceKey const&, void* a,
                                             void* b, void*)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(b);
    if (buffer == nullptr)
        return nullptr;
    void* raw = m_allocator.allocate(sizeof(Texture), kTag, __LINE__);
    if (raw == nullptr)
    {
        createRanOutOfMemory();
        return nullptr;
    }
    memset(raw, 0, sizeof(Texture));
    Texture* t = new (raw) Texture();
    t->descriptor = descriptor;
    t->description = describe(descriptor);
    LevelData const* levels = static_cast<LevelData const*>(a);
    // The count comes from the translated description, so that has to be filled in first. Without
    // initial data the count is 0 and both arrays are null.
    uint32_t const count = levels != nullptr ? dataCount(t->description) : 0;
    Command* command = createTextureCommand(t, levels != nullptr ? levels->data : nullptr,
                                            levels != nullptr ? levels->pitches : nullptr, count, *buffer->allocator);
    if (!queue(*buffer, command, true))
    {
        // The command is not queued, so nothing else refers to the record and it can be freed
        // here.
        t->~Texture();
        m_allocator.free(t);
        // Short of a level count no texture has, only an allocation fails
        // here: the command's block or the setup queue's growth.
        createRanOutOfMemory();
        return nullptr;
    }
    return t;
}

bool TextureManager::updateTexture(TextureRecord* texture, void const* data, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    LevelData const* levels = static_cast<LevelData const*>(data);
    if (texture == nullptr || buffer == nullptr || levels == nullptr)
        return false;
    Texture* t = static_cast<Texture*>(texture);
    TextureDescription const& d = t->description;
    // Unlike creation, an update counts the whole chain even when mips are generated. For a 256 x
    // 256 texture with that flag, creation passes 1 subresource and an update passes 9, so the
    // caller's arrays have to be that long.
    uint32_t const count = textureMipCount(d) * d.arraySize;
    return queue(*buffer, updateTextureCommand(t, levels->data, levels->pitches, count, *buffer->allocator), true);
}

// Static, so that it can be passed as a plain function pointer with the manager as its untyped
// argument. The manager therefore has to outlive every release command it has queued.
void TextureManager::freeRecord(void* manager, Texture* texture)
{
    texture->~Texture();
    static_cast<TextureManager*>(manager)->m_allocator.free(texture);
}

bool TextureManager::destroyTexture(TextureRecord* texture, void* context)
{
    CommandBuffer* buffer = static_cast<CommandBuffer*>(context);
    if (texture == nullptr || buffer == nullptr)
        return false;
    Texture* t = static_cast<Texture*>(texture);
    // The key pointer is read now, when the command is queued, and decides the group; changing it
    // later does not move the command.
    bool const keyed = t->hashLink.key != nullptr;
    return queue(*buffer, releaseTextureCommand(t, &freeRecord, this, *buffer->allocator), keyed);
}

} // namespace d3d11
} // namespace zorv
