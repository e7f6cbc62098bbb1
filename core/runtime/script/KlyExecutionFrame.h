#ifndef KLY_EXECUTION_FRAME_H
#define KLY_EXECUTION_FRAME_H

#include <stdint.h>

class KlyActionInterpreterImpl;
class KlyChunkData;
class KlyCodeStream;
class KlyMemoryCodeStream;
class KlyCoreContext;
class KlyDatapoolAccess;
class KlyInternalEventSystemImpl;
class KlyPlaceholderResolver;
namespace kly {
namespace container {
class String;
}
}

// What every operation of one script execution works with. Built by the
// interpreter for each execution and handed by pointer to every operation.
// Fields in this order.
struct KlyExecutionFrame
{
    KlyActionInterpreterImpl* interpreter;
    KlyPlaceholderResolver* resolver;
    KlyDatapoolAccess* datapoolAccess;
    KlyCoreContext* coreContext;
    KlyCodeStream* stream;
    uint16_t contextWord;
    KlyInternalEventSystemImpl* eventSystem;
    kly::container::String* scratchString;
    kly::container::String* scratchString2;
    KlyChunkData* scratchData;
    KlyChunkData* scratchData2;
    // Set by eDebugId; 0 locates nothing.
    uint32_t debugId;
    // The code stream again when it is a memory stream (null otherwise), so
    // that operand reads of the common case need no virtual call.
    KlyMemoryCodeStream* memoryStream;
};

// One entry of the dispatch table.
typedef void (*KlyScriptOperation)(KlyExecutionFrame* frame);

#endif
