#ifndef KLY_IMAGE_INFO_H
#define KLY_IMAGE_INFO_H

#include <stdint.h>

#include "container/KlyChunkArray.h"
#include "memory/KlyAtomic.h"
#include "KlyResourceData.h"

// Channel layouts of decoded images.
enum KlyImageLayout
{
    KLY_IMAGE_LAYOUT_GRAY = 0,
    KLY_IMAGE_LAYOUT_GRAY_ALPHA = 1,
    KLY_IMAGE_LAYOUT_RGB = 2,
    KLY_IMAGE_LAYOUT_RGBA = 3
};

// Pixel codes: the byte layout of one pixel in memory (byte 0 first). 565
// is a 16-bit value stored low byte first (red bits 11..15, green 5..10,
// blue 0..4); X is a filler byte (written as 255).
enum KlyPixelCode
{
    KLY_PIXEL_GRAY = 0,      // gray
    KLY_PIXEL_GRAY_ALPHA = 1,// gray, alpha
    KLY_PIXEL_RGB565 = 2,    // 565
    KLY_PIXEL_BGR = 3,       // B, G, R
    KLY_PIXEL_RGB = 4,       // R, G, B
    KLY_PIXEL_RGBX = 5,      // R, G, B, X
    KLY_PIXEL_XBGR = 6,      // X, B, G, R
    KLY_PIXEL_RGB565A = 7,   // 565, A
    KLY_PIXEL_ABGR = 8,      // A, B, G, R
    KLY_PIXEL_RGBA = 9       // R, G, B, A
};

// Decoded images larger than this are refused before any buffer is
// allocated (a file's header may claim any size).
static uint64_t const KLY_IMAGE_MAX_DECODED_BYTES = 128u * 1024u * 1024u;

// Bytes per pixel of a layout and code; 0 for a pairing that no image has.
unsigned klyImageBytesPerPixel(unsigned layout, unsigned code);
// The index of the alpha byte within a pixel of the code; -1 for codes
// without alpha byte that nine-patch markers are tested on.
int klyImageAlphaIndex(unsigned code);

// A pixel buffer from the memory manager with a reference count; freed
// with the last reference.
class MemManagerImageDataProxy
{
public:
    // A proxy with a buffer of size bytes; null when memory runs out.
    static MemManagerImageDataProxy* create(uint32_t size);

    void addRef() { m_refs.increment(); }
    void release();
    int getRefCount() const { return m_refs.get(); }

    unsigned char* getBuffer() const { return m_buffer; }
    uint32_t getBufferSize() const { return m_size; }

private:
    MemManagerImageDataProxy() : m_buffer(nullptr), m_size(0) {}
    ~MemManagerImageDataProxy();

    KlyAtomicCounter m_refs;
    unsigned char* m_buffer;
    uint32_t m_size;
};

// One stretch range of a nine-patch image, in pixels of the image without
// its border; end exclusive.
struct KlyNinePatchRange
{
    uint32_t start;
    uint32_t end;
};

// The stretch ranges of a nine-patch image, reference counted.
class KlyNinePatchInfo
{
public:
    // Kind 0, no ranges, no alpha index; null when memory runs out.
    static KlyNinePatchInfo* create();

    void addRef() { m_refs.increment(); }
    void release();

    // 0: the image was made from a file with its one-pixel border.
    uint32_t kind;
    KlyChunkArray<KlyNinePatchRange> horizontal;
    KlyChunkArray<KlyNinePatchRange> vertical;
    // Scan state: inside a run of marker pixels.
    bool inMarker;
    // The alpha byte of a pixel; -1 for none.
    int alphaIndex;

private:
    KlyNinePatchInfo() : kind(0), inMarker(false), alphaIndex(-1) {}
    ~KlyNinePatchInfo() {}

    KlyAtomicCounter m_refs;
};

// A counted reference to a proxy or nine-patch information.
template <typename T>
class KlyImageRef
{
public:
    KlyImageRef() : m_object(nullptr) {}
    // Adopts the reference that create gave.
    explicit KlyImageRef(T* adopted) : m_object(adopted) {}
    KlyImageRef(KlyImageRef const& other) : m_object(other.m_object)
    {
        if (m_object != nullptr)
            m_object->addRef();
    }
    KlyImageRef& operator=(KlyImageRef const& other)
    {
        if (other.m_object != nullptr)
            other.m_object->addRef();
        reset();
        m_object = other.m_object;
        return *this;
    }
    ~KlyImageRef() { reset(); }

    void reset()
    {
        T* object = m_object;
        m_object = nullptr;
        if (object != nullptr)
            object->release();
    }
    // Replaces the reference by an adopted one.
    void adopt(T* adopted)
    {
        reset();
        m_object = adopted;
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    bool isNull() const { return m_object == nullptr; }

private:
    T* m_object;
};

// A decoded image (the data of the "mem_image" types).
class KlyImageInfo : public KlyResourceData
{
public:
    // Layout rgb, every other field 0, no pixels.
    KlyImageInfo(unsigned short typeId, KlyResourceLoader* owner);
    ~KlyImageInfo() override;

    // bytes per row ^ height ^ width (^ the buffer's address with pixels).
    uint32_t getHash() const override;
    // bytes per row * height.
    unsigned getSize() const override;
    // The same pixel data, bytes per row, height and layout.
    bool equals(KlyResourceData const& other) const override;

    // The fields of another image; pixels and nine-patch information are
    // shared.
    void copyFields(KlyImageInfo const& other);

    unsigned char* getPixels() const { return pixelData.isNull() ? nullptr : pixelData->getBuffer(); }

    uint32_t layout;
    uint32_t code;
    KlyImageRef<MemManagerImageDataProxy> pixelData;
    uint32_t width;
    uint32_t height;
    uint32_t bytesPerRow;
    uint32_t opaque;
    KlyImageRef<KlyNinePatchInfo> ninePatch;
    // Set for a nine-patch image of a file until its buffer is allocated:
    // width and height still count the one-pixel border.
    bool borderPending;
};

// The header of an image (the data of "image_info").
class KlyImageHeaderData : public KlyResourceData
{
public:
    KlyImageHeaderData(unsigned short typeId, KlyResourceLoader* owner, uint32_t layout, uint32_t width,
                       uint32_t height, uint8_t opaque);
    ~KlyImageHeaderData() override;

    uint32_t layout;
    uint32_t width;
    uint32_t height;
    uint8_t opaque;
};

// The image's data as an image, or null for data of another class.
inline KlyImageInfo* klyAsImage(KlyResourceData* data)
{
    return data != nullptr && data->getDataClass() == KlyResourceData::ClassImage ? static_cast<KlyImageInfo*>(data)
                                                                                 : nullptr;
}

#endif
