#ifndef KLY_IPC_FRAMING_H
#define KLY_IPC_FRAMING_H

#include <stddef.h>
#include <stdint.h>

#include "memory/KlyGrowArray.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}

namespace kly {
namespace ipc {

// A frame on every IPC connection: a 4-byte big-endian length N, then N bytes
// of one serialised message of the connection's type. Values that belong to
// a message follow its N bytes raw.

// The largest admin or event frame body taken; a longer one closes the
// connection before anything is allocated.
uint32_t const kMaxChannelFrame = 64u * 1024u;
// The parse limit of the protocol-buffer runtime.
uint32_t const kParseTotalBytesLimit = 64u * 1024u * 1024u;

enum class FrameLength
{
    Ok,
    Empty,    // N = 0: an empty message, which fails the required check
    TooLarge  // over the channel's cap
};

// The body length of a frame header, checked against the cap.
FrameLength readFrameLength(uint8_t const header[4], uint32_t cap, uint32_t& length);

// Parses N bytes as the message (cleared first) under the total-bytes limit;
// false when the bytes are not a message of that type or a required field
// is missing.
bool parseFrameBody(google::protobuf::MessageLite& message, uint8_t const* data, uint32_t size);

// Appends the frame of the message (length and body) to out; false when it
// cannot be serialised (a required field missing, larger than cap, no
// memory), out then unchanged.
bool appendFrame(google::protobuf::MessageLite const& message, uint32_t cap, kly::memory::GrowArray<uint8_t>& out);

// Grows the array by count zero bytes (a buffer to read into); false
// without memory.
bool appendZeros(kly::memory::GrowArray<uint8_t>& bytes, size_t count);
// Room for count more bytes, growing the block at least twofold, so that
// buffers built piece by piece stay linear.
bool reserveMore(kly::memory::GrowArray<uint8_t>& bytes, size_t count);

} // namespace ipc
} // namespace kly

#endif
