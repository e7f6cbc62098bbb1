// Decodes the input as one of the PNG files of a model (after a first byte
// that chooses nine-patch handling and the target pixel codes) and recodes
// the decoded image.
#include <stddef.h>
#include <stdint.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "KlyPng.h"
#include "fuzz_image_support.h"

namespace {
unsigned g_sink = 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static KlyPng* format = new KlyPng();
    g_sink += imgfuzz::decodeOne(*format, data, size);
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
