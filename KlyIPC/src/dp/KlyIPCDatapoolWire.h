#ifndef KLY_IPC_DATAPOOL_WIRE_H
#define KLY_IPC_DATAPOOL_WIRE_H

#include <stdint.h>

#include "KlyDatapoolStatus.h"
#include "KlyIPCDatapoolFit.h"
#include "memory/KlyGrowArray.h"

namespace kly {
namespace ipc {

// The small helpers that the datapool channel's files share: the channel,
// its receiving side and its sending side.
namespace dpwire {

typedef kly::memory::GrowArray<uint8_t> Bytes;
typedef KlyDatapoolStatus S;

using dpfit::kImageHeaderBytes;
using dpfit::kImageType;
using dpfit::kMaxListLength;
using dpfit::imageFits;
using dpfit::listElementType;
using dpfit::listFits;
using dpfit::streamScalar;

inline unsigned wordOf(uint16_t context)
{
    return 0x100u | context;
}

uint32_t const kListEnd = 0xFFFFFFFFu;

inline void appendBigEndian(Bytes& out, uint32_t v)
{
    out.tryAppend(static_cast<uint8_t>(v >> 24));
    out.tryAppend(static_cast<uint8_t>(v >> 16));
    out.tryAppend(static_cast<uint8_t>(v >> 8));
    out.tryAppend(static_cast<uint8_t>(v));
}

inline uint32_t bigEndianAt(uint8_t const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace dpwire

} // namespace ipc
} // namespace kly

#endif
