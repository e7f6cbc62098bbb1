/*
 * Turns protocol-buffer messages into length-prefixed frames and back. On receipt, the header's
 * length is decoded and judged against a cap first, and the body is then parsed separately; on
 * sending, header and body are built in one step at the end of a byte array. The functions that
 * append reserve their room before changing the array, so a failure leaves its contents as they
 * were.
 */
#include "KlyIPCFraming.h"

#include <google/protobuf/message_lite.h>

namespace kly {
namespace ipc {

FrameLength readFrameLength(uint8_t const header[4], uint32_t cap, uint32_t& length)
{
    length = (static_cast<uint32_t>(header[0]) << 24) | (static_cast<uint32_t>(header[1]) << 16) |
             (static_cast<uint32_t>(header[2]) << 8) | header[3];
    if (length == 0)
        return FrameLength::Empty;
    // The cap itself is still accepted: with a cap of 65536, header 00 01 00 00 is Ok and 00 01 00
    // 01 is TooLarge.
    return length > cap ? FrameLength::TooLarge : FrameLength::Ok;
}

bool parseFrameBody(google::protobuf::MessageLite& message, uint8_t const* data, uint32_t size)
{
    // Clearing comes before the size check, so a refused body does not leave the previous
    // message's fields behind.
    message.Clear();
    if (size > kParseTotalBytesLimit)
        return false;
    // The whole buffer is one message (the size is bounded above); a
    // missing required field fails it too (checked here, so the library
    // writes no log line for a peer's incomplete frame).
    return message.ParsePartialFromArray(data, static_cast<int>(size)) && message.IsInitialized();
}

bool appendFrame(google::protobuf::MessageLite const& message, uint32_t cap, kly::memory::GrowArray<uint8_t>& out)
{
    if (!message.IsInitialized())
        return false;
    size_t size = message.ByteSizeLong();
    if (size > cap)
        return false;
    size_t start = out.size();
    if (!reserveMore(out, 4 + size))
        return false;
    uint32_t n = static_cast<uint32_t>(size);
    uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n)};
    for (uint8_t b : header)
        out.tryAppend(b);
    for (size_t i = 0; i < size; ++i)
        out.tryAppend(0);
    // Writes with the sizes cached by ByteSizeLong above, so the message must not change in
    // between. The address is taken only now because reserving may have moved the block.
    message.SerializeWithCachedSizesToArray(out.data() + start + 4);
    return true;
}

bool appendZeros(kly::memory::GrowArray<uint8_t>& bytes, size_t count)
{
    if (!reserveMore(bytes, count))
        return false;
    for (size_t i = 0; i < count; ++i)
        bytes.tryAppend(0);
    return true;
}

bool reserveMore(kly::memory::GrowArray<uint8_t>& bytes, size_t count)
{
    size_t needed = bytes.size() + count;
    // A sum that wrapped around is smaller than count.
    if (needed < count)
        return false;
    if (needed <= bytes.capacity())
        return true;
    size_t twice = bytes.capacity() * 2;
    // With 64 bytes of capacity and 70 needed, 128 is tried first and exactly 70 if that fails.
    return (twice > needed && bytes.tryReserve(twice)) || bytes.tryReserve(needed);
}

} // namespace ipc
} // namespace kly
