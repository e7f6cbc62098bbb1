#ifndef KLY_FUZZ_IMAGE_SUPPORT_H
#define KLY_FUZZ_IMAGE_SUPPORT_H

// Encoded image data over the fuzzer's bytes (no file), and the decode of
// one input through the image decoder with a format decoder.

#include <stddef.h>
#include <stdint.h>

#include "KlyImageDecoderImpl.h"
#include "KlyMappedFileData.h"
#include "KlyResourceAlloc.h"

namespace imgfuzz {

class MemoryData : public KlyMappedFileData
{
public:
    MemoryData(uint8_t const* data, size_t size, char const* path)
        : KlyMappedFileData(KLY_RESOURCE_NO_TYPE, nullptr, kly::container::String()),
          m_data(data),
          m_size(static_cast<unsigned>(size)),
          m_path(path)
    {
    }
    unsigned char const* getData() const override { return m_size == 0 ? nullptr : m_data; }
    unsigned getDataSize() const override { return m_size; }
    kly::container::String const& getPath() const override { return m_path; }

private:
    uint8_t const* m_data;
    unsigned m_size;
    kly::container::String m_path;
};

// Decodes the bytes (after a first byte that chooses nine-patch handling
// and the renderer codes) and recodes the image; returns a checksum.
inline unsigned decodeOne(KlyImageFormatDecoder& format, uint8_t const* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    uint8_t choice = data[0];
    MemoryData source(data + 1, size - 1, "fuzz.png");
    KlyImageDecoderImpl decoder;
    decoder.addDecoder(&format);
    unsigned sum = 0;
    KlyImageInfo header(KLY_RESOURCE_NO_TYPE, nullptr);
    if (format.detectType(&source) && format.getImageInfo(&source, &header))
        sum += header.width + header.height;
    KlyImageInfo* image = klyres::createData<KlyImageInfo>(KLY_RESOURCE_NO_TYPE, nullptr);
    if (image == nullptr)
        return sum;
    if ((choice & 1) != 0)
    {
        image->ninePatch.adopt(KlyNinePatchInfo::create());
        image->borderPending = true;
    }
    if (decoder.internal_createImage(&source, image) == 0)
    {
        static int const rgb[5] = {2, 3, 4, 5, 6};
        static int const rgba[3] = {7, 8, 9};
        if (decoder.recode(image, 0, 1, rgb[(choice >> 1) % 5], rgba[(choice >> 4) % 3]))
            sum += image->getHash();
        if (!image->ninePatch.isNull())
            sum += image->ninePatch->horizontal.GetCount() + image->ninePatch->vertical.GetCount();
    }
    KlyResourceData::destroyAndFree(image);
    return sum;
}

} // namespace imgfuzz

#endif
