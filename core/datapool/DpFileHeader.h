#ifndef KLY_DP_FILE_HEADER_H
#define KLY_DP_FILE_HEADER_H

#include <stdint.h>
#include <string.h>

#include "io/KlyByteReader.h"

// The headers of the declaration file and the value file, read field by
// field through the byte reader (words little-endian). Both open with a
// 16-byte format id, the 16-byte fingerprint shared by a declaration and its
// value files, the marker word, the version and the size of the whole file.
namespace kly_dp {

inline constexpr uint8_t kDeclarationFormat[16] = {0x52, 0x0d, 0x68, 0xe0, 0x5e, 0x20, 0x44, 0xe3,
                                                   0x9e, 0xf8, 0xf0, 0x61, 0x87, 0xe0, 0x10, 0x1b};
inline constexpr uint8_t kValueFormat[16] = {0xea, 0x8c, 0xd4, 0x8e, 0xf2, 0x02, 0x44, 0xf4,
                                             0x9b, 0xff, 0xa2, 0x99, 0x00, 0x6f, 0xe4, 0x9b};
inline constexpr uint32_t kFileMarker = 0xff00ff00u;
inline constexpr uint32_t kDeclarationVersion = 4;
inline constexpr uint32_t kValueVersion = 1;
// Where the fingerprint lies in both files.
inline constexpr unsigned kFingerprintOffset = 16;
inline constexpr unsigned kFingerprintSize = 16;
// A value file's context word that serves every context.
inline constexpr uint32_t kEveryContext = 0xFFFF;

// The words both headers open with (bytes 0 to 43).
struct FileHeader
{
    uint8_t format[16];
    uint8_t fingerprint[kFingerprintSize];
    uint32_t marker;
    uint32_t version;
    uint32_t fileSize;
};

// The declaration header (128 bytes; words 76 and 80 are not read).
struct DeclarationHeader
{
    FileHeader file;
    uint32_t contextCount;   // at 44
    uint32_t classCount;     // at 48
    uint32_t itemCount;      // at 52
    uint32_t sharedCount;    // at 56
    uint32_t itemClassTable; // at 60
    uint32_t typeTable;
    uint32_t kindTable;
    uint32_t flagTable;      // at 72
    uint32_t readerTable;    // at 84
    uint32_t writerTable;
    uint32_t contextIdTable;
    uint32_t idMapOffsets;
    uint32_t idMapCounts;
    uint32_t itemMapOffsets;
    uint32_t itemMapCounts;
    uint32_t fingerprintTable;
    uint32_t itemNameKeys;
    uint32_t contextNameKeys; // at 120
    uint32_t declarationText; // at 124; 0: none
};

// The value-set tables of a value file's header, in header order: group,
// variant id, variant names 1 and 2, language id, language names 1 to 3.
enum SetTable
{
    TableGroup,
    TableVariant,
    TableVariantName1,
    TableVariantName2,
    TableLanguage,
    TableLanguageName1,
    TableLanguageName2,
    TableLanguageName3,
    SetTableCount
};

// The value file header (104 bytes).
struct ValueHeader
{
    FileHeader file;
    uint32_t context;                 // at 44; 0xFFFF: every context
    uint32_t setCount;                // at 48
    uint32_t textArea;                // at 52
    uint32_t setTables[SetTableCount]; // at 56
    uint32_t groupStarts;             // at 88
    uint32_t groupCounts;
    uint32_t itemTable;
    uint32_t cellTable;               // at 100
};

inline bool readFileHeader(kly::utils::io::ByteReader& r, FileHeader& h)
{
    return r.readBytes(h.format, sizeof h.format) && r.readBytes(h.fingerprint, sizeof h.fingerprint) &&
           r.readU32(h.marker) && r.readU32(h.version) && r.readU32(h.fileSize);
}

// Whether image (size bytes, at least minimum) opens with the header of the
// given format and version and states its own size.
inline bool checkFileHeader(uint8_t const* image, uint32_t size, uint8_t const* format, uint32_t version,
                            uint32_t minimum)
{
    kly::utils::io::ByteReader r(image, size);
    FileHeader h;
    return image != nullptr && size >= minimum && readFileHeader(r, h) && h.marker == kFileMarker &&
           memcmp(h.format, format, sizeof h.format) == 0 && h.version == version && h.fileSize == size;
}

// The declaration header's words (the header itself checked by
// checkFileHeader); false when the image is too short for them.
inline bool readDeclarationHeader(uint8_t const* image, uint32_t size, DeclarationHeader& h)
{
    kly::utils::io::ByteReader r(image, size);
    return readFileHeader(r, h.file) && r.readU32(h.contextCount) && r.readU32(h.classCount) &&
           r.readU32(h.itemCount) && r.readU32(h.sharedCount) && r.readU32(h.itemClassTable) &&
           r.readU32(h.typeTable) && r.readU32(h.kindTable) && r.readU32(h.flagTable) && r.skip(8) &&
           r.readU32(h.readerTable) && r.readU32(h.writerTable) && r.readU32(h.contextIdTable) &&
           r.readU32(h.idMapOffsets) && r.readU32(h.idMapCounts) && r.readU32(h.itemMapOffsets) &&
           r.readU32(h.itemMapCounts) && r.readU32(h.fingerprintTable) && r.readU32(h.itemNameKeys) &&
           r.readU32(h.contextNameKeys) && r.readU32(h.declarationText);
}

inline bool readValueHeader(uint8_t const* image, uint32_t size, ValueHeader& h)
{
    kly::utils::io::ByteReader r(image, size);
    if (!readFileHeader(r, h.file) || !r.readU32(h.context) || !r.readU32(h.setCount) || !r.readU32(h.textArea))
        return false;
    for (unsigned t = 0; t < SetTableCount; ++t)
        if (!r.readU32(h.setTables[t]))
            return false;
    return r.readU32(h.groupStarts) && r.readU32(h.groupCounts) && r.readU32(h.itemTable) &&
           r.readU32(h.cellTable);
}

} // namespace kly_dp

#endif
