#ifndef KLY_IPC_DATAPOOL_FIT_H
#define KLY_IPC_DATAPOOL_FIT_H

#include <stdint.h>

#include "KlyIPCValueCodec.h"
#include "KlyImageInfo.h"

namespace kly {
namespace ipc {

// Whether a datapool value fits: the one rule of both ends of a connection.
// The receiver closes the connection on what does not fit; the sender
// leaves such a value out of its block (values carry no length, so nothing
// can be skipped on the way).
namespace dpfit {

// Bytes after one LIST or WINDOWED_LIST frame, everything counted.
uint32_t const kMaxFrame = 1024u * 1024u;
// One text with its zero byte.
uint32_t const kMaxValueBytes = 64u * 1024u;
// Pixel bytes of one image.
uint64_t const kMaxImageBytes = 64ull * 1024u * 1024u;
// Elements in the windows of one WINDOWED_LIST together (an index word and
// an element take 5 bytes at least).
uint32_t const kMaxWindowedElements = kMaxFrame / 5;
// What one block holds on the receiving end: two of the largest images.
uint64_t const kMaxBlockBytes = 2 * kMaxImageBytes + 1024u;
// The five header words of an image block (width, height, bytes per row,
// pixel code, channel layout); five zero words stand for no image.
unsigned const kImageHeaderBytes = 20;
unsigned const kImageType = 39;
// The chunk array's limit on list lengths.
uint32_t const kMaxListLength = (1u << 24) - 1;

// What a block holds besides the value bytes, charged against
// kMaxBlockBytes the same on both ends (so on every platform): the record
// of every value or list staged, every window pair and the resource made
// for every image, each with room for its array's doubling.
uint64_t const kEntryCost = 128;
uint64_t const kWindowCost = 16;
uint64_t const kImageCost = 256;

// Scalar types whose value travels in the stream encoding.
inline bool streamScalar(unsigned type)
{
    return type <= 11 || type == 28;
}

// The element type of a list type that travels (-1: none): 14 to 18 hold
// types 0 to 4, 20 to 26 types 5 to 11, 29 colours and 40 images.
inline int listElementType(unsigned type)
{
    if (type >= 14 && type <= 18)
        return static_cast<int>(type - 14);
    if (type >= 20 && type <= 26)
        return static_cast<int>(type - 15);
    if (type == 29)
        return 28;
    if (type == 40)
        return static_cast<int>(kImageType);
    return -1;
}

// A text of this many bytes, its zero included.
inline bool textFits(uint64_t bytes)
{
    return bytes <= kMaxValueBytes;
}

// The fewest bytes one element of the type takes on the connection: its
// width, a string's zero byte, an image's zero block.
inline unsigned minElementBytes(unsigned type)
{
    if (type == kImageType)
        return kImageHeaderBytes;
    int width = valueWidth(type);
    return width > 0 ? static_cast<unsigned>(width) : 1u;
}

// Whether count elements of the type can fit the bytes after one list frame.
inline bool listFits(unsigned type, uint64_t count, uint64_t budget)
{
    return count * minElementBytes(type) <= budget;
}

// Whether an image of these fields can travel: a known layout and pixel
// code, rows that hold their pixels and at most limit pixel bytes. The
// products are 64-bit, so no field can wrap them.
inline bool imageFits(uint32_t width, uint32_t height, uint32_t bytesPerRow, uint32_t code, uint32_t layout,
                      uint64_t limit)
{
    unsigned pixel = layout <= 3 ? klyImageBytesPerPixel(layout, code) : 0;
    return pixel != 0 && uint64_t(bytesPerRow) >= uint64_t(width) * pixel &&
           uint64_t(height) * bytesPerRow <= limit;
}

// What a staged value or list costs its block: its record, its bytes after
// the frame, its window pairs and its images.
inline uint64_t blockCost(uint64_t valueBytes, uint64_t windowPairs, uint64_t images)
{
    return kEntryCost + valueBytes + windowPairs * kWindowCost + images * kImageCost;
}

} // namespace dpfit

} // namespace ipc
} // namespace kly

#endif
