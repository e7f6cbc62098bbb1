// A resource model (resource configuration) as the core plug-in reads it:
// the resourcer over the input with the core's own resource descriptors
// ("image", "vectorimage", "font", "model" and their factories), then every
// resource restored and asked for the first data of its type. Paths lead
// into a folder that holds nothing, so no file is ever opened.
#include <stddef.h>
#include <stdint.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "DefaultDescriptors.h"
#include "KlyResourcerImpl.h"
#include "KlyTypeManagerImpl.h"

namespace {
unsigned g_sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    static KlyTypeManagerImpl* types = [] {
        KlyTypeManagerImpl* t = new KlyTypeManagerImpl();
        DefaultDescriptors::instance().ResolveTypes(t);
        return t;
    }();
    KlyResourcerImpl r(size == 0 ? nullptr : data, static_cast<unsigned>(size));
    uint32_t count = 0;
    KlyResourceDescriptor const* descriptors = DefaultDescriptors::instance().getResourceDescriptors(count);
    for (uint32_t i = 0; i < count; ++i)
        r.registerResourceType(&descriptors[i]);
    r.setTypeManager(types);
    r.setBasePath(KlyPath("kly_fuzz_no_such_folder"));
    unsigned resources = r.getResourceCount();
    for (unsigned h = 0; h < resources && h < 256; ++h)
    {
        KlyResourceValue res = r.getResource(h);
        if (res == 0)
            continue;
        for (char const* format : {"image", "vectorimage", "font", "model"})
        {
            KlyResourceDataRef out;
            unsigned status = 0;
            r.getResourceFormatData(out, res, r.findType(format), status);
            g_sink += status;
        }
        r.removeRef(res);
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
