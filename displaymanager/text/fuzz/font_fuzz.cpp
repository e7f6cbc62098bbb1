// Font files as outside input: the bytes after the first one are a font
// file, opened through the mapped-file stream (first byte even) or the
// plain-file stream (odd), laid out, rendered and outlined.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "KlyFontResourceDouble.h"
#include "KlyTextEngineImpl.h"
#include "report/KlyReport.h"

namespace {

bool onBitmap(void* user, uint32_t, uint32_t, KlyGlyphBitmap const& b)
{
    // The first and last pixel of every row: every row of the buffer is
    // reached (a short buffer shows), while a damaged font's glyph of
    // millions of pixels does not cost a read of each.
    uint32_t sum = 0;
    for (uint32_t y = 0; b.pixels != nullptr && b.width > 0 && y < uint32_t(b.height); ++y)
        sum += b.pixels[size_t(y) * b.width] + b.pixels[size_t(y) * b.width + b.width - 1];
    *static_cast<uint32_t*>(user) += sum;
    return true;
}

bool onOutline(void* user, uint32_t, uint32_t, KlyGlyphOutline const& o)
{
    float sum = 0;
    for (uint32_t i = 0; i < o.coordinateCount; ++i)
        sum += o.coordinates[i];
    for (uint32_t i = 0; i < o.typeCount; ++i)
        sum += o.types[i];
    *static_cast<uint32_t*>(user) += sum > 0 ? 1u : 0u;
    return true;
}

void ignoreReport(KlyReportMsgData const&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static bool quiet = KlyReport::setReporterCallback(KlyReporterFunctor(&ignoreReport));
    (void)quiet;
    if (size < 1)
        return 0;
    static std::string path = "/tmp/kly_font_fuzz_" + std::to_string(static_cast<int>(getpid())) + ".ttf";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    // A fresh engine per input: the streams of the last one are gone before
    // the file is written again.
    KlyTextEngineImpl* engine = KlyTextEngineImpl::create();
    if (engine == nullptr)
        return 0;
    engine->setStreamType(data[0] & 1);
    klytest::FontResourceDouble font(path.c_str(), 4u + (data[0] >> 1) % 60u);
    KlyTextMeasureRequest request;
    request.font = &font;
    request.width = 80;
    request.height = -1;
    request.multiLine = 1;
    request.truncationSymbol = kly::container::String("\xE2\x80\xA6");
    KlyTextGlyphs* g = nullptr;
    engine->process(g, kly::container::String("Ab 1\n\xD7\x90\xD7\x91 \xF0\x9D\x90\x80 cd"), request);
    uint32_t sink = 0;
    KlyGlyphBitmapCallback bitmap = {&onBitmap, &sink};
    KlyGlyphOutlineCallback outline = {&onOutline, &sink};
    if (g != nullptr)
    {
        engine->forEachGlyphBitmap(request, g->getGlyphs(), bitmap);
        engine->forEachGlyphOutline(request, g->getGlyphs(), outline);
        g->release();
    }
    uint32_t direct[] = {0, 1, 2, 3, 0xFFFF, 0xFFFFFFFFu};
    KlyGlyphList list = {direct, 6};
    engine->forEachGlyphBitmap(request, list, bitmap);
    engine->forEachGlyphOutline(request, list, outline);
    KlyTextEngineImpl::destroy(engine);
    return 0;
}
