/*
 * Keeps each process-wide switch in an atomic of its own, so that threads can set and read it
 * without a lock; setting a switch twice has the same effect as setting it once.
 */
#include "system/KlyDebugMode.h"

#include <atomic>

namespace {

std::atomic<bool> s_monitor(false);
std::atomic<bool> s_report(false);
std::atomic<bool> s_remoteFb(false);
std::atomic<bool> s_debug(false);

} // namespace

void KlyDebugMode::setMonitor() { s_monitor.store(true); }
void KlyDebugMode::setReport() { s_report.store(true); }
void KlyDebugMode::setRemoteFb() { s_remoteFb.store(true); }
void KlyDebugMode::setDebugMode() { s_debug.store(true); }

bool KlyDebugMode::hasMonitor() { return s_monitor.load(); }
bool KlyDebugMode::hasReport() { return s_report.load(); }
bool KlyDebugMode::hasRemoteFb() { return s_remoteFb.load(); }
bool KlyDebugMode::isDebugMode() { return s_debug.load(); }
