// Reads the input as a vector graphics file, then walks what was decoded.
#include <stddef.h>
#include <stdint.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("vptr"))), apply_to = function)
#endif

#include "KlyBvg.h"
#include "fuzz_image_support.h"

namespace {
unsigned g_sink = 0;
}

// Runs one input through the size query and the full decode, then reads the decoded arrays to the
// length that their counts state. A count larger than its array thus becomes a read past the end,
// which a memory checker can report.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Inputs over 1 MiB (1,048,576 bytes) are passed over.
    if (size > (1u << 20))
        return 0;
    // One format object serves all inputs of the process.
    static KlyBvg* bvg = new KlyBvg();
    imgfuzz::MemoryData source(data, size, "fuzz.bvg");
    KlyVectorImageDecoderImpl decoder;
    decoder.addDecoder(bvg);
    // Has no owning loader; its destructor frees the record, also after a failed decode.
    KlyVectorImageData image(KLY_RESOURCE_NO_TYPE, nullptr);
    int32_t width = 0, height = 0;
    bvg->getSize(&source, width, height);
    g_sink += static_cast<unsigned>(width) + static_cast<unsigned>(height);
    if (decoder.internal_createImage(&source, &image) == 0 && image.record != nullptr)
    {
        KlyVectorImageRecord const* r = image.record;
        for (unsigned i = 0; i < r->pathCount; ++i)
        {
            KlyVectorImagePath const* p = r->getPath(i);
            // A null path ends all three loops before their first step.
            for (unsigned k = 0; p != nullptr && k < p->record.segmentCount; ++k)
                g_sink += p->segments[k];
            for (unsigned k = 0; p != nullptr && k < p->coordinateCount; ++k)
                g_sink += static_cast<unsigned>(p->coordinates[k] != 0);
            for (unsigned k = 0; p != nullptr && k < p->record.dashCount; ++k)
                g_sink += static_cast<unsigned>(p->dashes[k] != 0);
        }
        for (unsigned i = 0; i < r->rampCount; ++i)
        {
            KlyVectorImageColorRamp ramp;
            // A ramp is a range of the shared stop array: firstStop 4 with stopCount 2 reads stops
            // 4 and 5.
            if (r->getRamp(i, ramp))
                for (unsigned k = 0; k < ramp.stopCount; ++k)
                    g_sink += static_cast<unsigned>(r->stops[ramp.firstStop + k].values[0] != 0);
        }
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif
