/*
 * Keeps an atomic flag; relaxed order suffices because it publishes no other data.
 */
#include "KlyScriptTraceFlag.h"

#include <atomic>

namespace {
std::atomic<bool> g_scriptTrace(true);
}

bool kly_isScriptTraceEnabled()
{
    return g_scriptTrace.load(std::memory_order_relaxed);
}

void kly_disableScriptTrace()
{
    g_scriptTrace.store(false, std::memory_order_relaxed);
}
