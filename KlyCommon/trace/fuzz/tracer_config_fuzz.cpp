// libFuzzer target for the tracer-configuration parser: any bytes are a
// configuration text; every reported name and path must lie inside the
// input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "trace/KlyTracerConfig.h"

namespace {

struct CheckingSink : kly::tracing::TracerConfigSink
{
    char const* begin;
    char const* end;

    void inside(char const* p, unsigned length)
    {
        if (p < begin || p > end || length > static_cast<size_t>(end - p))
            abort();
    }
    void onDefaultMask(unsigned) override {}
    void onChannelMask(char const* name, unsigned length, unsigned) override
    {
        inside(name, length);
        if (length == 0)
            abort();
    }
    void onPlugin(char const* path, unsigned length) override { inside(path, length); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 0xFFFFFFFFu)
        return 0;
    CheckingSink sink;
    sink.begin = reinterpret_cast<char const*>(data);
    sink.end = sink.begin + size;
    kly::tracing::parseTracerConfig(sink.begin, static_cast<unsigned>(size), sink);
    return 0;
}
