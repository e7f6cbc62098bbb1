/*
 * Reads binary PNM files, those that start with P4, P5 or P6. PpmReader parses the text header in
 * its constructor and records size, kind and the offset where the pixels begin; KlyPpm builds a
 * new reader in each call, so no state passes between calls except through the image. getImageInfo
 * checks that the file holds enough pixel bytes and describes the image, then createImage copies
 * the bytes unchanged into the caller's buffer. Failures give a false return and, while the header
 * is being read, a trace message, but no report.
 */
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
    // Widened to 64 bits before multiplying, since a product of two 32-bit sizes can exceed 32
    // bits.
    uint64_t w = reader.getWidth();
    uint64_t h = reader.getHeight();
    switch (reader.getKind())
    {
    case PpmReader::KindBitmap:
        // Each row is rounded up to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes, so 4
        // rows take 8.
        return (w + 7) / 8 * h;
    case PpmReader::KindColor:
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

// Skips white space and comment lines ("#" to the line feed).
void PpmReader::skipSpace(kly::utils::io::ByteReader& r)
{
    uint8_t c = 0;
    // Looks at the byte without consuming it, so the first byte that is neither space nor comment
    // is left for readNumber.
    while (r.readU8At(r.position(), c))
    {
        if (isSpace(c))
        {
            r.skip(1);
        }
        else if (c == '#')
        {
            // Consumes the line feed too. At the end of the data the read fails, which ends this
            // loop and then the outer one.
            while (r.readU8(c) && c != '\n')
            {
            }
        }
        else
        {
            break;
        }
    }
}

// Reads one decimal number after optional space and comments. It returns false, with value
// untouched, when no digit follows or the number is too large.
bool PpmReader::readNumber(kly::utils::io::ByteReader& r, uint32_t& value)
{
    skipSpace(r);
    uint64_t v = 0;
    unsigned digits = 0;
    uint8_t c = 0;
    while (r.readU8At(r.position(), c) && c >= '0' && c <= '9')
    {
        // The test after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum can't overflow: 4294967295 passes, 4294967296 is refused at its last digit.
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Numbers beyond 32 bits are refused.
        if (v > 0xFFFFFFFFu)
            return false;
        ++digits;
        r.skip(1);
    }
    if (digits == 0)
        return false;
    // The byte after the number ends it.
    r.skip(1);
    value = static_cast<uint32_t>(v);
    return true;
}

void PpmReader::init_info()
{
    // Set to true only at the very end, so every early return leaves the reader marked as failed.
    m_ok = false;
    m_position = 0;
    if (m_source == nullptr || m_source->getData() == nullptr || m_source->getDataSize() < 2)
        return;
    kly::utils::io::ByteReader r(m_source->getData(), m_source->getDataSize());
    uint8_t magic[2] = {0, 0};
    if (!r.readBytes(magic, sizeof magic) || magic[0] != 'P' || magic[1] < '4' || magic[1] > '6')
        return;
    // '4', '5' and '6' become 0, 1 and 2.
    m_kind = static_cast<unsigned>(magic[1] - '4');
    bool ok = readNumber(r, m_width);
    m_position = static_cast<unsigned>(r.position());
    if (!ok)
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[PpmReader::init_info] expecting width");
        return;
    }
    ok = readNumber(r, m_height);
    m_position = static_cast<unsigned>(r.position());
    if (!ok)
    {
        klyres::trace(KLY_Loader_Image, TraceLevelError, "[PpmReader::init_info] expecting height");
        return;
    }
    uint32_t maximum = 0;
    ok = readNumber(r, maximum);
    // readNumber has skipped exactly one byte after the maximum, so this is where the pixels
    // start; skipping more white space could swallow pixel bytes that look like spaces. For "P6",
    // "640 480" and "255" on lines of their own, it is 3 + 8 + 4 = 15.
    m_position = static_cast<unsigned>(r.position());
    // Below 256 a sample fits in one byte, which pixelBytes relies on for gray and colour images.
    if (!ok || maximum >= 256)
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
    // Detection parses the whole header, not just the magic, so a P5 file without a height is not
    // taken as PPM and leaves a trace message.
    return PpmReader(source).isOk();
}

bool KlyPpm::getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image)
{
    if (image == nullptr)
        return false;
    PpmReader reader(source);
    // A null source also ends here, because the reader checks for it; source is used only after
    // this test.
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
    if (reader.getKind() == PpmReader::KindColor)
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
    // The header is parsed afresh, and its size must still be the one the image was set up with.
    if (!reader.isOk() || image->getPixels() == nullptr || image->width != reader.getWidth() ||
        image->height != reader.getHeight())
        return false;
    unsigned kind = reader.getKind();
    unsigned code = kind == PpmReader::KindColor ? static_cast<unsigned>(KLY_PIXEL_RGB) : static_cast<unsigned>(KLY_PIXEL_GRAY);
    if (image->code != code || kind == PpmReader::KindBitmap)
        return false;
    uint64_t need = pixelBytes(reader);
    uint64_t available = source->getDataSize() - reader.getPosition();
    // The copy length must fit both the destination buffer and what the file holds after the
    // header.
    if (need > image->pixelData->getBufferSize() || need > available)
        return false;
    memcpy(image->getPixels(), source->getData() + reader.getPosition(), static_cast<size_t>(need));
    return true;
}
