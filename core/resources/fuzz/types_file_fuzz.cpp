// Reads the input as a types file into a fresh type manager, then looks up
// every type it may have added and prints each registered type.
#include <stddef.h>
#include <stdint.h>

// The library is built without run-time type information, so its classes
// have no type_info for the sanitizer's dynamic-type checks to compare.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "container/KlyString.h"
#include "KlyTypeManagerImpl.h"

namespace {

unsigned g_sink = 0;

void print(KlyType const* type)
{
    kly::container::String text;
    type->toString(text);
    g_sink += text.getSize() + type->hash();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    KlyTypeManagerImpl tm;
    bool ok = tm.loadTypesData(size == 0 ? nullptr : data, static_cast<unsigned>(size));
    g_sink += ok ? 1u : 0u;
    tm.forEachType(KlyFunctor1<void, KlyType const*>(&print));
    for (unsigned id = 124; id < 124 + 64; ++id)
    {
        KlyType const* t = tm.getType(id);
        if (t != nullptr)
            g_sink += tm.addType(t) == t ? 1u : 0u;
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
