#ifndef KLY_TRACER_CONFIG_H
#define KLY_TRACER_CONFIG_H

#include "KlyExport.h"

namespace kly {
namespace tracing {

// Receives the entries of a tracer configuration text, in text order.
// Names and paths point into the parsed text and are not NUL-terminated.
class TracerConfigSink
{
public:
    virtual void onDefaultMask(unsigned mask) = 0;
    virtual void onChannelMask(char const* name, unsigned length, unsigned mask) = 0;
    virtual void onPlugin(char const* path, unsigned length) = 0;

protected:
    ~TracerConfigSink() {}
};

// The grammar of "KlyTracer.conf": lines of
//   DefaultTraceMask = <number>
//   <channel name> = <number>
//   TracerPlugin = <library path up to the line break>
// A line whose first non-blank character is not a letter or '_' is a
// comment; malformed entries are ignored silently; an entry at the very end
// of the text counts only when its number is followed by whitespace or its
// path by a line break. Reads exactly size bytes (NUL bytes are ordinary
// characters).
KLY_EXPORT void parseTracerConfig(char const* data, unsigned size, TracerConfigSink& sink);

} // namespace tracing
} // namespace kly

#endif
