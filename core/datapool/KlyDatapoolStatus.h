#ifndef KLY_DATAPOOL_STATUS_H
#define KLY_DATAPOOL_STATUS_H

#include <stdint.h>

// Result of every datapool operation.
enum class KlyDatapoolStatus : uint32_t
{
    Unknown = 0,          // no declaration, unsupported type or storage
    OK = 1,
    CacheMiss = 2,        // windowed-list element outside every window
    DataMiss = 3,         // no value stored for the item
    WrongType = 4,        // type id or operation does not fit the item
    InvalidContext = 5,   // no such context, or neither reader nor writer
    InvalidItem = 6,      // a reference value names an unsuitable item
    NoSuchItem = 7,       // the item id does not resolve
    IndexOutOfRange = 8,  // element index outside the list, negative index item
    ReadOnly = 9,         // write to a read-only item class
    OutOfMemory = 10,
    WrongChecksum = 11,   // fingerprint mismatch, value file of another declaration
    RoutingLoop = 12,     // more than 20 hops while following references
    InvalidBuffer = 13,   // missing or short buffer or object
    NoScript = 14         // the needed script is missing
};

// The status's name ("OK", "DataMiss", ...); "?" for values outside the set.
char const* kly_datapoolStatusName(KlyDatapoolStatus status);

#endif
