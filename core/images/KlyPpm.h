#ifndef KLY_PPM_H
#define KLY_PPM_H

#include <stdint.h>

#include "KlyImageFormatDecoder.h"
#include "io/KlyByteReader.h"

// The header of a raw PPM or PGM file: the magic P4, P5 or P6, then width,
// height and the maximum channel value, each preceded by any white space
// and comment lines ("#" to the line feed). The byte after the maximum ends
// the header.
class PpmReader
{
public:
    // Reads the header of the source at once.
    explicit PpmReader(KlyMappedFileData const* source);

    // The header was read: all three numbers, the maximum below 256.
    bool isOk() const { return m_ok; }
    uint32_t getWidth() const { return m_width; }
    uint32_t getHeight() const { return m_height; }
    // The magic's kind: 0 for P4, 1 for P5, 2 for P6.
    enum Kind
    {
        KindBitmap = 0,  // P4, eight pixels a byte
        KindGray = 1,    // P5
        KindColor = 2    // P6
    };
    unsigned getKind() const { return m_kind; }
    // The offset of the first pixel byte.
    unsigned getPosition() const { return m_position; }

private:
    void init_info();
    void skipSpace(kly::utils::io::ByteReader& r);
    bool readNumber(kly::utils::io::ByteReader& r, uint32_t& value);

    KlyMappedFileData const* m_source;
    bool m_ok;
    uint32_t m_width;
    uint32_t m_height;
    unsigned m_position;
    unsigned m_kind;
};

// Raw PPM (P6, KLY_PIXEL_RGB) and PGM (P5, KLY_PIXEL_GRAY) files; P4 files
// are recognised but not decoded. The pixel bytes are copied as they are (no scaling by
// the maximum value); a file with fewer pixel bytes than its header
// promises is refused.
class KlyPpm : public KlyImageFormatDecoder
{
public:
    KlyPpm();
    ~KlyPpm() override;

    bool detectType(KlyMappedFileData const* source) override;
    bool getImageInfo(KlyMappedFileData const* source, KlyImageInfo* image) override;
    bool createImage(KlyMappedFileData const* source, KlyImageInfo* image) override;
};

#endif
