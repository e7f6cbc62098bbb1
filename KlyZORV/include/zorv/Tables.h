#ifndef ZORV_TABLES_H
#define ZORV_TABLES_H

#include <stdint.h>

#include "zorv/HashTable.h"

namespace kly {
namespace container {
class String;
}
}

namespace zorv {

// The key of a shader: stage, source text and optional preamble (define
// lines).
struct ShaderKey
{
    uint32_t type;
    char const* source;
    char const* preamble;
};

struct ShaderRecord;

// The key of a program: its two shader records.
struct ProgramKey
{
    ShaderRecord* vertex;
    ShaderRecord* fragment;
};

// Generic part of a shader record: entry header, count, key.
struct ShaderRecord
{
    LinkedHashEntry entry;
    uint32_t refCount;
    ShaderKey key;
};

// Generic part of a program record: entry header, key, count.
struct ProgramRecord
{
    LinkedHashEntry entry;
    ProgramKey key;
    uint32_t refCount;
};

// Type as signed integer, then source byte by byte, then preamble (a
// missing one after a present one).
int compareShaderKeys(void const* a, void const* b);
// FNV-1a over the type's four bytes, the source and the preamble.
uint32_t hashShaderKey(void const* key);
// The two record pointers compared by value.
int compareProgramKeys(void const* a, void const* b);
uint32_t hashProgramKey(void const* key);

// Byte counts in statistics: "<n> bytes", "%.2f kb" or "%.2f mb".
bool appendByteCount(kly::container::String& text, uint32_t count);

} // namespace zorv

#endif
