/*
 * Holds the data types of decoded images and the pixel size rules they depend on. An image refers
 * to its pixel buffer and nine-patch ranges through counted references, so several images can
 * share one buffer, and the last release frees it. Header data carries only layout, size and
 * opaque flag, without pixels.
 */
#include "KlyImageInfo.h"

#include <new>

#include "memory/KlyMemoryManager.h"

// The code must belong to the layout: RGB565 gives 2 for the rgb layout but 0 for rgba. Callers
// treat 0 as a refusal, as recode does.
unsigned klyImageBytesPerPixel(unsigned layout, unsigned code)
{
    switch (layout)
    {
    case KLY_IMAGE_LAYOUT_GRAY:
        return code == KLY_PIXEL_GRAY ? 1 : 0;
    case KLY_IMAGE_LAYOUT_GRAY_ALPHA:
        return code == KLY_PIXEL_GRAY_ALPHA ? 2 : 0;
    case KLY_IMAGE_LAYOUT_RGB:
        if (code == KLY_PIXEL_RGB565)
            return 2;
        if (code == KLY_PIXEL_BGR || code == KLY_PIXEL_RGB)
            return 3;
        if (code == KLY_PIXEL_RGBX || code == KLY_PIXEL_XBGR)
            return 4;
        return 0;
    case KLY_IMAGE_LAYOUT_RGBA:
        if (code == KLY_PIXEL_RGB565A)
            return 3;
        if (code == KLY_PIXEL_ABGR || code == KLY_PIXEL_RGBA)
            return 4;
        return 0;
    default:
        return 0;
    }
}

int klyImageAlphaIndex(unsigned code)
{
    switch (code)
    {
    // The alpha byte follows the two bytes of the 565 value, hence index 2 of a three-byte pixel.
    case KLY_PIXEL_RGB565A:
        return 2;
    case KLY_PIXEL_ABGR:
        return 0;
    case KLY_PIXEL_RGBA:
        return 3;
    default:
        return -1;
    }
}

// ---------------------------------------------------------------- proxy

MemManagerImageDataProxy* MemManagerImageDataProxy::create(uint32_t size)
{
    // Both blocks are allocated before the constructor runs, so a failure has only raw memory to
    // give back.
    void* block = KlyMemoryManager::allocMem(sizeof(MemManagerImageDataProxy));
    if (block == nullptr)
        return nullptr;
    unsigned char* buffer = static_cast<unsigned char*>(KlyMemoryManager::allocMem(size));
    if (buffer == nullptr)
    {
        KlyMemoryManager::freeMem(block);
        return nullptr;
    }
    MemManagerImageDataProxy* proxy = new (block) MemManagerImageDataProxy();
    proxy->m_buffer = buffer;
    proxy->m_size = size;
    // This reference belongs to the caller. KlyImageRef takes it over through its pointer
    // constructor or adopt, neither of which adds another.
    proxy->addRef();
    return proxy;
}

MemManagerImageDataProxy::~MemManagerImageDataProxy()
{
    KlyMemoryManager::freeMem(m_buffer);
}

void MemManagerImageDataProxy::release()
{
    // A true result means that other references remain, so the object must stay.
    if (m_refs.decrement())
        return;
    // The object was built by placement new in memory manager memory, so it is destroyed by hand
    // and its block freed there; delete would use the wrong allocator.
    this->~MemManagerImageDataProxy();
    KlyMemoryManager::freeMem(this);
}

// ---------------------------------------------------------------- nine-patch

KlyNinePatchInfo* KlyNinePatchInfo::create()
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyNinePatchInfo));
    if (block == nullptr)
        return nullptr;
    KlyNinePatchInfo* info = new (block) KlyNinePatchInfo();
    info->addRef();
    return info;
}

void KlyNinePatchInfo::release()
{
    if (m_refs.decrement())
        return;
    // The destructor must run before the block is freed, so that the two range arrays can clean
    // up.
    this->~KlyNinePatchInfo();
    KlyMemoryManager::freeMem(this);
}

// ---------------------------------------------------------------- image

KlyImageInfo::KlyImageInfo(unsigned short typeId, KlyResourceLoader* owner)
    : KlyResourceData(typeId, owner),
      layout(KLY_IMAGE_LAYOUT_RGB),
      code(0),
      width(0),
      height(0),
      bytesPerRow(0),
      opaque(0),
      borderPending(false)
{
    // equals and klyAsImage test this class before they cast to KlyImageInfo.
    setDataClass(ClassImage);
}

KlyImageInfo::~KlyImageInfo() {}

uint32_t KlyImageInfo::getHash() const
{
    // With 400 bytes per row, height 50 and width 100 this gives 454, before the low 32 bits of
    // the buffer address are mixed in.
    uint32_t h = bytesPerRow ^ height ^ width;
    if (!pixelData.isNull())
        h ^= static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pixelData->getBuffer()));
    return h;
}

unsigned KlyImageInfo::getSize() const
{
    return bytesPerRow * height;
}

bool KlyImageInfo::equals(KlyResourceData const& other) const
{
    if (other.getDataClass() != ClassImage)
        return false;
    KlyImageInfo const& o = static_cast<KlyImageInfo const&>(other);
    // Pixels are compared by proxy and not by content: the same picture in two buffers is unequal,
    // while two images without pixels can be equal.
    return pixelData.get() == o.pixelData.get() && bytesPerRow == o.bytesPerRow && height == o.height &&
           layout == o.layout;
}

void KlyImageInfo::copyFields(KlyImageInfo const& other)
{
    layout = other.layout;
    code = other.code;
    // Sharing raises the buffer's reference count, so recode will no longer convert it in place
    // for either image. The type id and owner of this data stay as they are.
    pixelData = other.pixelData;
    width = other.width;
    height = other.height;
    bytesPerRow = other.bytesPerRow;
    opaque = other.opaque;
    ninePatch = other.ninePatch;
    borderPending = other.borderPending;
}

// ---------------------------------------------------------------- header

KlyImageHeaderData::KlyImageHeaderData(unsigned short typeId, KlyResourceLoader* owner, uint32_t layout_,
                                       uint32_t width_, uint32_t height_, uint8_t opaque_)
    : KlyResourceData(typeId, owner), layout(layout_), width(width_), height(height_), opaque(opaque_)
{
    setDataClass(ClassImageHeader);
}

KlyImageHeaderData::~KlyImageHeaderData() {}
