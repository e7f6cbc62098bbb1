/*
 * Sends fixed-level text lines to three trace channels shared by the IPC code. Each helper asks
 * its channel whether the level is enabled and only then hands the line to the trace server.
 */
#include "KlyIPCTrace.h"

#include "container/KlyString.h"

namespace kly {
namespace ipc {

namespace {
kly::tracing::TraceChannel s_ipc("KLY_IPC", TraceIdIPC, 0);
kly::tracing::TraceChannel s_admin("KLY_IPC_AdminChannel", TraceIdAdminChannel, 0);
kly::tracing::TraceChannel s_client("KLY_IPC_Client", TraceIdClient, 0);
} // namespace

kly::tracing::TraceChannel& ipcChannel()
{
    // Hands out the very object that traceInfo and traceWarning use, so a change made through the
    // reference affects them too.
    return s_ipc;
}

void traceInfo(char const* text)
{
    // Testing the level first avoids building a String for a line nobody wants.
    if (s_ipc.isEnabled(kly::tracing::TraceLevelInfo))
        kly::tracing::TraceServer::trace(s_ipc, kly::tracing::TraceLevelInfo, kly::container::String(text));
}

void traceWarning(char const* text)
{
    if (s_ipc.isEnabled(kly::tracing::TraceLevelWarning))
        kly::tracing::TraceServer::trace(s_ipc, kly::tracing::TraceLevelWarning, kly::container::String(text));
}

void traceAdminError(char const* text)
{
    if (s_admin.isEnabled(kly::tracing::TraceLevelError))
        kly::tracing::TraceServer::trace(s_admin, kly::tracing::TraceLevelError, kly::container::String(text));
}

void traceClientError(char const* text)
{
    if (s_client.isEnabled(kly::tracing::TraceLevelError))
        kly::tracing::TraceServer::trace(s_client, kly::tracing::TraceLevelError, kly::container::String(text));
}

} // namespace ipc
} // namespace kly
