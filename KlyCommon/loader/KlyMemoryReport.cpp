/*
 * Samples the counters of the memory manager and of the file mappings and publishes them as a
 * profiling trace record and an information report. The task repeats by queueing itself again at
 * the end of execute(), so setup() has to supply a loop and a non-zero period before the first
 * run; otherwise it runs once.
 */
#include "loader/KlyMemoryReport.h"

#include <stdio.h>

#include "io/KlyRomMappedFile.h"
#include "memory/KlyMemoryManager.h"
#include "workloop/KlyWorkLoop.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceChannels.h"
#include "trace/KlyTraceServer.h"

namespace {

kly::tracing::TraceChannel s_profile("KLYPRF_MemoryReport", kly::tracing::KLY_TRACE_ID_PRF_MemoryReport, 0);

unsigned toTraceValue(unsigned long long kib)
{
    // Clamps, because a plain cast would wrap: 0x100000000 KiB would be recorded as 0.
    return kib > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned>(kib);
}

} // namespace

KlyMemoryReport::KlyMemoryReport() : m_loop(nullptr), m_period(0) {}

void KlyMemoryReport::setup(KlyWorkLoop* loop, uint32_t periodMs)
{
    m_loop = loop;
    m_period = periodMs;
}

uint32_t KlyMemoryReport::roundPeriod(uint32_t requestedMs)
{
    if (requestedMs == 0)
        return 0;
    // The 64-bit sum cannot wrap for a 32-bit request: 1 gives 500, 500 stays 500 and 501 gives
    // 1000.
    unsigned long long rounded = (static_cast<unsigned long long>(requestedMs) + 499ull) / 500ull * 500ull;
    // 4294967000, the largest multiple of 500 that fits 32 bits; requests above it are lowered to
    // it.
    unsigned long long const largest = 0xFFFFFFFFull / 500ull * 500ull;
    return static_cast<uint32_t>(rounded > largest ? largest : rounded);
}

void KlyMemoryReport::buildText(unsigned long long sysBytes, unsigned long long sysMaxBytes,
                                unsigned long long mappedBytes, unsigned long long mappedMaxBytes, char* buffer,
                                unsigned size)
{
    // Division drops the remainder, so 1023 bytes print as 0 KiB. snprintf cuts text that does not
    // fit the buffer.
    snprintf(buffer, size,
             "System memory allocated by QW Varnok Zyl: %llu KiB (maximum %llu KiB), Memory Mapped: %llu KiB "
             "(maximum %llu KiB)",
             sysBytes / 1024ull, sysMaxBytes / 1024ull, mappedBytes / 1024ull, mappedMaxBytes / 1024ull);
}

void KlyMemoryReport::execute()
{
    unsigned long long used = KlyMemoryManager::getSysMemSize();
    unsigned long long maximum = KlyMemoryManager::getSysMemMaxSize();
    if (s_profile.isEnabled(kly::tracing::TraceLevelProfiling))
    {
        kly::tracing::TraceData data;
        // The maximum goes before the current size, the reverse of the report text; readers of the
        // record depend on this order.
        data.append(toTraceValue(maximum / 1024ull));
        data.append(toTraceValue(used / 1024ull));
        kly::tracing::TraceServer::trace(s_profile, kly::tracing::TraceLevelProfiling, data);
    }
    unsigned long long mapped = KlyRomMappedFile::getMemMappedSize();
    unsigned long long mappedMax = KlyRomMappedFile::getMemMappedMaxSize();
    char text[256];
    buildText(used, maximum, mapped, mappedMax, text, sizeof text);
    {
        KlyReportMsg r(KlyReportMsgData::MsgTypeInformation);
        r.sender.appendUTF8("KlyMemoryManager");
        r.text.appendUTF8(text);
    }
    if (m_loop != nullptr && m_period != 0)
        m_loop->PerformTaskDelayed(this, m_period, 16);
}
