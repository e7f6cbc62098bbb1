#ifndef KLY_IPC_TRACE_H
#define KLY_IPC_TRACE_H

#include "trace/KlyTraceServer.h"

namespace kly {
namespace ipc {

// The IPC channels' fixed ids.
enum : unsigned short
{
    TraceIdIPC = 161,
    TraceIdAdminChannel = 162,
    TraceIdClient = 163
};

kly::tracing::TraceChannel& ipcChannel();
// A line on KLY_IPC at level Info.
void traceInfo(char const* text);
// A line on KLY_IPC at level Warning.
void traceWarning(char const* text);
// Lines at level Error on KLY_IPC_AdminChannel and KLY_IPC_Client.
void traceAdminError(char const* text);
void traceClientError(char const* text);

} // namespace ipc
} // namespace kly

#endif
