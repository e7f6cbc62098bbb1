// Cost of tracing: a trace call on a channel whose level is masked off,
// next to an empty call through a function pointer, and one trace line
// through the standard-error output (standard error goes to /dev/null).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <unistd.h>

#include "container/KlyString.h"
#include "path/KlyPath.h"
#include "trace/KlyTraceServer.h"

using namespace kly::tracing;

namespace {

TraceChannel s_off("KLY_BenchOff", 2200, 0);
TraceChannel s_on("KLY_BenchOn", 2201, 0);

__attribute__((noinline)) void emptyFunction(int) { benchmark::ClobberMemory(); }
void (*volatile s_function)(int) = &emptyFunction;

void BM_EmptyCallThroughFunctionPointer(benchmark::State& state)
{
    for (auto _ : state)
        s_function(1);
}
BENCHMARK(BM_EmptyCallThroughFunctionPointer);

// What a component writes: the mask test, and the text only when it passes.
void BM_TraceMaskedOffChannel(benchmark::State& state)
{
    int n = 0;
    for (auto _ : state)
    {
        if (s_off.isEnabled(TraceLevelDebug))
        {
            kly::container::String text;
            text.appendUTF8("[Bench::run] value ");
            text.append(n);
            TraceServer::trace(s_off, TraceLevelDebug, text);
        }
        benchmark::ClobberMemory();
        ++n;
    }
}
BENCHMARK(BM_TraceMaskedOffChannel);

// The server's own entry with a masked-off channel (it tests the mask
// before taking its lock).
void BM_TraceServerCallMaskedOff(benchmark::State& state)
{
    kly::container::String text("[Bench::run] text");
    for (auto _ : state)
        TraceServer::trace(s_off, TraceLevelDebug, text);
}
BENCHMARK(BM_TraceServerCallMaskedOff);

std::string programFolder()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/'));
}

void BM_TraceLineThroughStderrOutput(benchmark::State& state)
{
    static bool loaded = [] {
        std::string conf = "TracerPlugin=KlyStderrOutput\nKLY_BenchOn=31\n";
        TraceServer::loadConfigText(conf.data(), static_cast<unsigned>(conf.size()),
                                    KlyPath(programFolder().c_str()));
        return true;
    }();
    (void)loaded;
    if (!s_on.isEnabled(TraceLevelInfo))
    {
        state.SkipWithError("KlyStderrOutput not loaded");
        return;
    }
    fflush(stderr);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    kly::container::String text("[Bench::run] a trace line of ordinary length, 42");
    for (auto _ : state)
        TraceServer::trace(s_on, TraceLevelInfo, text);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}
BENCHMARK(BM_TraceLineThroughStderrOutput);

} // namespace
