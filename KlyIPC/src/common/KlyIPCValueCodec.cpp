/*
 * Encodes and decodes the raw values that accompany a message, with numbers in big-endian order
 * and text ended by a zero byte. The width table drives both directions: it decides how many bytes
 * a number takes, which types are text and which are refused. Scanning runs the same reader over a
 * list of types, so a completed scan means that reading those values one after another will
 * succeed.
 */
#include "KlyIPCValueCodec.h"

#include <string.h>

namespace kly {
namespace ipc {

int valueWidth(uint32_t typeId)
{
    // Three kinds of answer: a positive byte count, 0 for text whose length is found from its end,
    // and -1 for a type that has no raw form.
    switch (typeId)
    {
    case 0:
    case 1:
    case 5:
        return 1;
    case 2:
    case 6:
        return 2;
    case 3:
    case 7:
    case 9:
    case 28:
        return 4;
    case 4:
    case 8:
    case 10:
        return 8;
    case kTypeString:
        return 0;
    default:
        return -1;
    }
}

uint32_t wireTypeId(uint32_t typeId)
{
    return valueWidth(typeId) >= 0 ? typeId : kTypeNotTransferred;
}

bool appendNumber(uint32_t typeId, uint64_t bits, kly::memory::GrowArray<uint8_t>& out)
{
    int width = valueWidth(typeId);
    // Text has width 0 and is refused here too; it goes through appendText.
    if (width <= 0 || !out.tryReserve(out.size() + static_cast<size_t>(width)))
        return false;
    // Highest byte first, and bits above the width are dropped: 0x12345 with width 2 becomes 23
    // 45.
    for (int i = width - 1; i >= 0; --i)
        out.tryAppend(static_cast<uint8_t>(bits >> (8 * i)));
    return true;
}

bool appendText(char const* utf8, kly::memory::GrowArray<uint8_t>& out)
{
    // A null pointer is written like an empty text, as the single zero byte.
    size_t n = utf8 != nullptr ? strlen(utf8) : 0;
    if (!out.tryReserve(out.size() + n + 1))
        return false;
    for (size_t i = 0; i < n; ++i)
        out.tryAppend(static_cast<uint8_t>(utf8[i]));
    out.tryAppend(0);
    return true;
}

bool readValue(uint32_t typeId, uint8_t const* data, size_t size, Value& value, size_t& consumed)
{
    int width = valueWidth(typeId);
    if (width < 0)
        return false;
    if (width == 0)
    {
        void const* end = size != 0 ? memchr(data, 0, size) : nullptr;
        if (end == nullptr)
            return false;
        // Points into the caller's buffer without copying, so the value is valid only as long as
        // those bytes are. For "ab" and its zero, textLength is 2 and consumed is 3.
        value.text = reinterpret_cast<char const*>(data);
        value.textLength = static_cast<size_t>(static_cast<uint8_t const*>(end) - data);
        consumed = value.textLength + 1;
        return true;
    }
    if (size < static_cast<size_t>(width))
        return false;
    uint64_t bits = 0;
    // No sign extension takes place: a one-byte FF gives 255, and the caller interprets the bits
    // by type.
    for (int i = 0; i < width; ++i)
        bits = (bits << 8) | data[i];
    value.bits = bits;
    consumed = static_cast<size_t>(width);
    return true;
}

ValueScan scanValues(int32_t const* typeIds, size_t count, uint8_t const* data, size_t size, size_t limit,
                     size_t& consumed)
{
    size_t at = 0;
    // With a limit of 65536 and 10 bytes present, a 4-byte number starting at 8 gives NeedMore;
    // once 65536 bytes are present, a value that does not fit gives Invalid.
    size_t usable = size < limit ? size : limit;
    for (size_t i = 0; i < count; ++i)
    {
        if (typeIds[i] < 0)
            return ValueScan::Invalid;
        uint32_t type = static_cast<uint32_t>(typeIds[i]);
        if (type == kTypeNotTransferred)
            continue;
        int width = valueWidth(type);
        if (width < 0)
            return ValueScan::Invalid;
        Value v;
        size_t n = 0;
        if (!readValue(type, data + at, usable - at, v, n))
        {
            // What is missing would lie past the limit: it never fits.
            if (usable == limit)
                return ValueScan::Invalid;
            return ValueScan::NeedMore;
        }
        at += n;
    }
    // Set only on Complete; after NeedMore the scan starts again from the first value.
    consumed = at;
    return ValueScan::Complete;
}

} // namespace ipc
} // namespace kly
