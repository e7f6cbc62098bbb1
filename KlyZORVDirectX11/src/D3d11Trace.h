#ifndef ZORV_D3D11_TRACE_H
#define ZORV_D3D11_TRACE_H

#include "zorv/ZorvTrace.h"

// Trace channels of the Direct3D 11 back-end, beside the render core's.
enum ZorvD3d11TraceChannelId
{
    KLY_TRACE_ID_ZORV_Init = 201
};

extern kly::tracing::TraceChannel KLY_ZORV_Init;

namespace zorv {
namespace d3d11 {

// Traces a text on a channel when the level is enabled there.
void traceText(kly::tracing::TraceChannel const& channel, unsigned level, char const* text);

} // namespace d3d11
} // namespace zorv

#endif
