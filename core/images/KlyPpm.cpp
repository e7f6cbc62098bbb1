#include "KlyPpm.h"

#include <string.h>

#include "trace/KlyProfilingScope.h"
#include "KlyImageInfo.h"
#include "KlyImageTraceChannels.h"
#include "KlyMappedFileData.h"
#include "KlyResourceTrace.h"

using kly::tracing::TraceLevelError;

namespace {

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes that the pixel area of the header's image takes in the file
// (P4 packs eight pixels into a byte, row by row).
uint64_t pixelBytes(PpmReader const& reader)
{
    uint64_t w = reader.getWidth();
    uint64_t h = reader.getHeight();
    switch (reader.getKind())
    {
    case 0:
        return (w + 7) / 8 * h;
    case 2:
        return 3 * w * h;
    default:
        return w * h;
    }
}

} // namespace

PpmReader::PpmReader(KlyMappedFileData const* source)
    : m_source(source), m_ok(false), m_width(0), m_height(0), m_position(0), m_kind(0)
{
    init_info();
}

void PpmReader::skipSpace()
{
    unsigned char const* data = m_source->getData();
    unsigned size = m_source->getDataSize();
    while (m_position < size)
    {
        unsigned char c = data[m_position];
        if (isSpace(c))
        {
            ++m_position;
        }
        else if (c == '#')
        {
            while (m_position < size && data[m_position] != '\n')
                ++m_position;
            if (m_position < size)
                ++m_position;
        }
        else
        {
            break;
        }
    }
}

bool PpmReader::readNumber(uint32_t& value)
{
    skipSpace();
    unsigned char const* data = m_source->getData();
    unsigned size = m_source->getDataSize();
    uint64_t v = 0;
    unsigned digits = 0;
    while (m_position < size && data[m_position] >= '0' && data[m_position] <= '9')
    {
        v = v * 10 + static_cast<unsigned>(data[m_position] - '0');
        // Numbers beyond 32 bits are refused.
        if (v > 0xFFFFFFFFu)
            return false;
        ++digits;
        ++m_position;
    }
    if (digits == 0)
        return false;
    // The byte after the number ends it.
    if (m_position < size)
        ++m_position;
    value = static_cast<uint32_t>(v);
    return true;
}

void PpmReader::init_info()
{
    m_ok = false;
    m_position = 0;
    if (m_source == nullptr || m_source->getData() == nullptr || m_source->getDataSize() < 2)
        return;
    unsigned char const* data = m_source->getData();
    if (data[0] != 'P' || data[1] < '4' || data[1] > '6')
        return;
    m_kind = static_cast<unsigned>(data[1] - '4');
    m_position = 2;
    if (!readNumber(m_width))
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[PpmReader::init_info] expecting width");
        return;
    }
    if (!readNumber(m_height))
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[PpmReader::init_info] expecting height");
        return;
    }
    uint32_t maximum = 0;
    if (!readNumber(maximum) || maximum >= 256)
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[PpmReader::init_info] expecting channel depth");
        return;
    }
    m_ok = true;
}

KlyPpm::KlyPpm() {}

KlyPpm::~KlyPpm() {}

bool KlyPpm::detectType(KlyMappedFileData const* source)
{
    KlyProfilingScope scope(KLYPRF_PPM_DetectType, kly::tracing::TraceLevelProfiling);
    return PpmReader(source).isOk();
}

bool KlyPpm::getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image)
{
    if (image == nullptr)
        return false;
    PpmReader reader(source);
    if (!reader.isOk())
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[KlyPpm::getImageInfo] file is no ppm");
        return false;
    }
    // A truncated pixel area is refused before any buffer is made for it.
    if (pixelBytes(reader) > source->getDataSize() - reader.getPosition())
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[KlyPpm::getImageInfo] pixel data is truncated");
        return false;
    }
    image->width = reader.getWidth();
    image->height = reader.getHeight();
    if (reader.getKind() == 2)
    {
        image->layout = KLY_IMAGE_LAYOUT_RGB;
        image->code = KLY_PIXEL_RGB;
        image->bytesPerRow = 3 * image->width;
    }
    else
    {
        image->layout = KLY_IMAGE_LAYOUT_GRAY;
        image->code = KLY_PIXEL_GRAY;
        image->bytesPerRow = image->width;
    }
    return true;
}

bool KlyPpm::createImage(KlyMappedFileData const* source, KlyImageInfo* image)
{
    KlyProfilingScope scope(KLYPRF_PPM_CreateImage, kly::tracing::TraceLevelProfiling);
    if (image == nullptr)
        return false;
    PpmReader reader(source);
    if (!reader.isOk() || image->getPixels() == nullptr || image->width != reader.getWidth() ||
        image->height != reader.getHeight())
        return false;
    unsigned kind = reader.getKind();
    if (image->code != (kind == 2 ? 4u : 0u) || kind == 0)
        return false;
    uint64_t need = pixelBytes(reader);
    uint64_t available = source->getDataSize() - reader.getPosition();
    if (need > image->pixelData->getBufferSize() || need > available)
        return false;
    memcpy(image->getPixels(), source->getData() + reader.getPosition(), static_cast<size_t>(need));
    return true;
}
