#ifndef ZORV_MEMORY_IMAGES_H
#define ZORV_MEMORY_IMAGES_H

#include <map>
#include <new>
#include <stdint.h>
#include <string.h>
#include <vector>

#include "KlyImageInfo.h"
#include "memory/KlyMemoryManager.h"
#include "zorv/ResourceLoader.h"

namespace zorvtest {

// A decoded image in memory with any row stride and, optionally, stretch
// ranges (end exclusive, as images carry them). The reference is the
// caller's; the last release frees the image.
inline KlyResourceDataRef makeMemoryImage(uint32_t layout, uint32_t code, uint32_t width, uint32_t height,
                                          uint32_t stride, std::vector<uint8_t> const& pixels, bool opaque = true,
                                          std::vector<KlyNinePatchRange> const& horizontal = {},
                                          std::vector<KlyNinePatchRange> const& vertical = {})
{
    void* raw = KlyMemoryManager::allocMem(sizeof(KlyImageInfo));
    KlyImageInfo* image = new (raw) KlyImageInfo(1, nullptr);
    image->layout = layout;
    image->code = code;
    image->width = width;
    image->height = height;
    image->bytesPerRow = stride;
    image->opaque = opaque ? 1 : 0;
    MemManagerImageDataProxy* proxy =
        MemManagerImageDataProxy::create(static_cast<uint32_t>(pixels.size() > 0 ? pixels.size() : 1));
    if (!pixels.empty())
        memcpy(proxy->getBuffer(), pixels.data(), pixels.size());
    image->pixelData.adopt(proxy);
    if (!horizontal.empty() || !vertical.empty())
    {
        KlyNinePatchInfo* info = KlyNinePatchInfo::create();
        for (auto const& r : horizontal)
            info->horizontal.Append(r);
        for (auto const& r : vertical)
            info->vertical.Append(r);
        image->ninePatch.adopt(info);
    }
    return KlyResourceDataRef(image);
}

// A resource loader whose images are a table by resource handle; every
// other look-up fails. Needs no resourcer.
class MemoryImageLoader : public zorv::ResourceLoaderImpl
{
public:
    MemoryImageLoader() : zorv::ResourceLoaderImpl(m_recognizers) {}
    bool loadImage(KlyResourceValue resource, KlyResourceDataRef& out) override
    {
        ++loads;
        auto it = images.find(resource);
        if (it == images.end())
        {
            out.release();
            return false;
        }
        out = it->second;
        return true;
    }
    std::map<KlyResourceValue, KlyResourceDataRef> images;
    unsigned loads = 0;

private:
    zorv::FormatRecognizerTable m_recognizers;
};

} // namespace zorvtest

#endif
