// Texts and request fields through the layout on DejaVu Sans: 26 bytes of
// request fields, a symbol length, the symbol and the text (UTF-8).
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>

#include "KlyFontResourceDouble.h"
#include "KlyTextEngineImpl.h"
#include "report/KlyReport.h"

namespace {

// Puts four bytes together with the lowest first, so an input means the same on every host: FE FF
// FF FF gives -2. memcpy moves the bits into the signed type without a narrowing conversion.
int32_t word(uint8_t const* p)
{
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    int32_t s;
    memcpy(&s, &v, 4);
    return s;
}

void ignoreReport(KlyReportMsgData const&) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static bool quiet = KlyReport::setReporterCallback(KlyReporterFunctor(&ignoreReport));
    (void)quiet;
    // One engine serves all inputs, so what is set on it carries over. The replacement glyph is
    // therefore set again for each input, to 0x3F or 0.
    static KlyTextEngineImpl* engine = KlyTextEngineImpl::create();
    // 27 is the 26 field bytes plus the length byte at data[26]; from here on size - 27 cannot
    // wrap.
    if (engine == nullptr || size < 27)
        return 0;
    klytest::FontResourceDouble font(KLY_FONT_DEJAVU_SANS, 1u + data[0] % 64u);
    KlyTextMeasureRequest request;
    request.font = &font;
    request.horizontalAlignment = static_cast<int8_t>(data[1]);
    request.verticalAlignment = static_cast<int8_t>(data[2]);
    request.multiLine = data[3] & 1;
    request.truncationPolicy = data[3] >> 1 & 1;
    request.maxLineCount = word(data + 4);
    request.lineGap = word(data + 8);
    request.width = word(data + 12);
    request.height = word(data + 16);
    engine->setReplacementGlyph(word(data + 20) & 1 ? 0x3F : 0);
    size_t symbolLength = data[26] % 8;
    size_t at = 27;
    // With 30 bytes and a length of 7, only 3 bytes remain: the symbol takes them and the text is
    // empty.
    if (symbolLength > size - at)
        symbolLength = size - at;
    std::string symbol(reinterpret_cast<char const*>(data + at), symbolLength);
    at += symbolLength;
    std::string text(reinterpret_cast<char const*>(data + at), size - at);
    // The std::string copies supply the ending zero that the raw input lacks; a zero byte inside
    // ends the string early.
    request.truncationSymbol.fromUTF8(symbol.c_str());
    kly::container::String t;
    t.fromUTF8(text.c_str());
    KlyTextGlyphs* g = nullptr;
    engine->process(g, t, request);
    if (g != nullptr)
    {
        uint64_t sum = 0;
        KlyGlyphList list = g->getGlyphs();
        uint32_t lines = g->getLineCount();
        uint32_t counted = 0;
        for (uint32_t i = 0; i < lines; ++i)
            counted += g->getLineGlyphCounts()[i];
        // The line counts must add up to the glyph total; the trap ends the process, which the
        // fuzzer records as a crash.
        if (counted != list.count)
            __builtin_trap();
        for (uint32_t i = 0; i < list.count; ++i)
            sum += uint64_t(int64_t(g->getPositions()[i].x)) + list.indices[i];
        (void)sum;
        g->release();
    }
    return 0;
}
