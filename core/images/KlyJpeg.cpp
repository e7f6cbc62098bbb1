/*
 * Decodes JPEG data into a buffer that the caller supplies. getImageInfo reads the header and
 * fills in size, layout and row length; the caller then provides pixel storage, and createImage
 * checks that storage against the header again before it decodes. Both share one TurboJPEG handle
 * and hold the lock while they use it, whereas detectType looks at the raw bytes and needs
 * neither.
 */
#include "KlyJpeg.h"

#include <turbojpeg.h>

#include "trace/KlyProfilingScope.h"
#include "util/KlyBusyLock.h"
#include "KlyImageInfo.h"
#include "KlyImageReport.h"
#include "KlyImageTraceChannels.h"
#include "KlyMappedFileData.h"

// tjInitDecompress returns null on failure. The object still exists then, and the null checks
// before each use turn every read into an ordinary decoding failure.
KlyJpeg::KlyJpeg() : m_handle(tjInitDecompress()), m_busy(false) {}

KlyJpeg::~KlyJpeg()
{
    if (m_handle != nullptr)
        tjDestroy(static_cast<tjhandle>(m_handle));
}

bool KlyJpeg::detectType(KlyMappedFileData const* source)
{
    KlyProfilingScope scope(KLYPRF_JPEG_DetectType, kly::tracing::TraceLevelProfiling);
    if (source == nullptr || source->getData() == nullptr || source->getDataSize() < 2)
        return false;
    unsigned char const* data = source->getData();
    // Tests just the two-byte start marker, so a file cut off right after it is still detected as
    // JPEG and fails later in getImageInfo.
    return data[0] == 0xFF && data[1] == 0xD8;
}

bool KlyJpeg::getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image)
{
    if (source == nullptr || image == nullptr)
        return false;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    // Stays -1 when the handle or the data is null, so those cases take the same failure path as a
    // bad header.
    int result = -1;
    {
        // The inner block releases the lock before the failure is reported.
        KlyBusyLock guard(m_section, m_busy);
        if (m_handle != nullptr && source->getData() != nullptr)
            result = tjDecompressHeader3(static_cast<tjhandle>(m_handle), source->getData(), source->getDataSize(),
                                         &width, &height, &subsampling, &colorspace);
    }
    if (result != 0 || width <= 0 || height <= 0)
    {
        // Cleared so that the caller can't go on with values from an earlier image. The early
        // return for null arguments leaves the image as it was.
        image->width = 0;
        image->height = 0;
        image->layout = 0;
        image->code = 0;
        image->bytesPerRow = 0;
        klyimg::reportCorrupted("KlyJpeg", source->getPath());
        return false;
    }
    image->width = static_cast<uint32_t>(width);
    image->height = static_cast<uint32_t>(height);
    if (subsampling == TJSAMP_GRAY)
    {
        image->layout = KLY_IMAGE_LAYOUT_GRAY;
        image->code = KLY_PIXEL_GRAY;
        image->bytesPerRow = image->width;
    }
    else
    {
        image->layout = KLY_IMAGE_LAYOUT_RGB;
        image->code = KLY_PIXEL_RGB;
        // Rows are packed without padding: 640 pixels give 1920 bytes. createImage refuses any
        // other row length.
        image->bytesPerRow = 3 * image->width;
    }
    return true;
}

bool KlyJpeg::createImage(KlyMappedFileData const* source, KlyImageInfo* image)
{
    KlyProfilingScope scope(KLYPRF_JPEG_CreateImage, kly::tracing::TraceLevelProfiling);
    if (source == nullptr || image == nullptr)
        return false;
    // The layout set by getImageInfo chooses the output format; any layout but gray decodes as
    // three bytes per pixel.
    bool gray = image->layout == KLY_IMAGE_LAYOUT_GRAY;
    unsigned bpp = gray ? 1u : 3u;
    unsigned char* pixels = image->getPixels();
    // The buffer must hold what TurboJPEG writes for this size and format.
    bool fits = pixels != nullptr && image->width > 0 && image->width <= 0xFFFFu && image->height <= 0xFFFFu &&
                static_cast<uint64_t>(image->bytesPerRow) == static_cast<uint64_t>(bpp) * image->width &&
                image->pixelData->getBufferSize() >= static_cast<uint64_t>(image->bytesPerRow) * image->height;
    // Becomes 0 only through a successful tjDecompress2. An unsuitable buffer, a null handle, null
    // data or a header of another size leaves it at -1 and ends in the report below.
    int result = -1;
    if (fits)
    {
        KlyBusyLock guard(m_section, m_busy);
        if (m_handle != nullptr && source->getData() != nullptr)
        {
            // The header must still give the size the buffer was made for.
            int width = 0, height = 0, subsampling = 0, colorspace = 0;
            if (tjDecompressHeader3(static_cast<tjhandle>(m_handle), source->getData(), source->getDataSize(), &width,
                                    &height, &subsampling, &colorspace) == 0 &&
                static_cast<uint32_t>(width) == image->width && static_cast<uint32_t>(height) == image->height)
                result = tjDecompress2(static_cast<tjhandle>(m_handle), source->getData(), source->getDataSize(),
                                       pixels, static_cast<int>(image->width), static_cast<int>(image->bytesPerRow),
                                       static_cast<int>(image->height), gray ? TJPF_GRAY : TJPF_RGB, 0);
        }
    }
    if (result != 0)
    {
        klyimg::reportCorrupted("KlyJpeg", source->getPath());
        return false;
    }
    return true;
}
