#ifndef KLY_IPC_MEMORY_H
#define KLY_IPC_MEMORY_H

#include "memory/KlyMemoryObjects.h"

namespace kly {
namespace ipc {

// Objects of the IPC code on memory-manager blocks: null when there is no
// memory (the caller refuses what needed the object); destroy takes null.
using kly::memory::destroy;
using kly::memory::make;

} // namespace ipc
} // namespace kly

#endif
