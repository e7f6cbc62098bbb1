#ifndef KLY_DP_FILE_HEADER_H
#define KLY_DP_FILE_HEADER_H

#include <stdint.h>
#include <string.h>

// The opening words of the declaration file and the value file: a 16-byte
// format id, the marker word at byte 32, the version at byte 36 and the size
// of the whole file at byte 40 (words little-endian).
namespace kly_dp {

inline constexpr uint8_t kDeclarationFormat[16] = {0x52, 0x0d, 0x68, 0xe0, 0x5e, 0x20, 0x44, 0xe3,
                                                   0x9e, 0xf8, 0xf0, 0x61, 0x87, 0xe0, 0x10, 0x1b};
inline constexpr uint8_t kValueFormat[16] = {0xea, 0x8c, 0xd4, 0x8e, 0xf2, 0x02, 0x44, 0xf4,
                                             0x9b, 0xff, 0xa2, 0x99, 0x00, 0x6f, 0xe4, 0x9b};
inline constexpr uint32_t kFileMarker = 0xff00ff00u;
inline constexpr uint32_t kDeclarationVersion = 4;
inline constexpr uint32_t kValueVersion = 1;

inline uint32_t headerWord(uint8_t const* p, unsigned byteOffset)
{
    p += byteOffset;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Whether image (size bytes, at least minimum) opens with the header of the
// given format and version and states its own size.
inline bool checkFileHeader(uint8_t const* image, uint32_t size, uint8_t const* format, uint32_t version,
                            uint32_t minimum)
{
    return image != nullptr && size >= minimum && headerWord(image, 32) == kFileMarker &&
           memcmp(image, format, 16) == 0 && headerWord(image, 36) == version && headerWord(image, 40) == size;
}

} // namespace kly_dp

#endif
