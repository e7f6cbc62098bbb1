#ifndef KLY_IPC_VALUE_CODEC_H
#define KLY_IPC_VALUE_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include "memory/KlyGrowArray.h"

namespace kly {
namespace ipc {

// The raw values after an EVENT frame, in the event systems' stream
// encoding: type ids 0, 1, 5 one byte; 2, 6 two; 3, 7, 9 (float bits), 28
// four; 4, 8, 10 (double bits) eight, all big-endian; 11 UTF-8 text and a
// zero byte. Any other parameter goes as type id 41 without bytes.
uint32_t const kTypeNotTransferred = 41;
uint32_t const kTypeString = 11;

// The byte count of a value of a fixed-size type id; 0 for a string; -1 for
// a type id without a value on the wire.
int valueWidth(uint32_t typeId);
// The type id a sender writes for a parameter: itself when transferable,
// else kTypeNotTransferred.
uint32_t wireTypeId(uint32_t typeId);

// Appends a number (its bits in the low bytes of bits) or a text.
bool appendNumber(uint32_t typeId, uint64_t bits, kly::memory::GrowArray<uint8_t>& out);
bool appendText(char const* utf8, kly::memory::GrowArray<uint8_t>& out);

enum class ValueScan
{
    Complete,  // every value is in the bytes; consumed says how many
    NeedMore,  // more bytes are needed
    Invalid    // a type id without a known size, or the values pass limit
};

// Checks that the values of the given wire type ids are all in the bytes
// (strings up to their zero byte), reading no further than limit bytes.
ValueScan scanValues(int32_t const* typeIds, size_t count, uint8_t const* data, size_t size, size_t limit,
                     size_t& consumed);

// Reads one value at data: a number's bits, or for a string its start and
// length without the zero byte. False when the bytes end first.
struct Value
{
    uint64_t bits = 0;
    char const* text = nullptr;
    size_t textLength = 0;
};
bool readValue(uint32_t typeId, uint8_t const* data, size_t size, Value& value, size_t& consumed);

} // namespace ipc
} // namespace kly

#endif
