/*
 * Runs one shared engine from four threads at once, each laying out a text, visiting its glyph
 * bitmaps and releasing the result in a loop. Worker threads record failures in an atomic counter
 * that the main thread checks after the joins. The engine is destroyed after that, when no worker
 * can still be using it.
 */
#include "text_test_support.h"

#include <thread>

using namespace texttest;
using kly::container::String;

#if KLY_TEXT_HAVE_FREETYPE

// Four threads lay texts out in two fonts and release the results on
// their own threads (the last release of a font tears down its stream).
TEST(TextEngineThreaded, ProcessAndReleaseFromFourThreads)
{
    KlyTextEngineImpl* engine = KlyTextEngineImpl::create();
    ASSERT_NE(engine, nullptr);
    std::string writer = writeFont("threaded_writer.ttf", defaultSpec());
    std::vector<std::thread> threads;
    std::atomic<int> failures(0);
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            klytest::FontResourceDouble a(writer.c_str(), 16);
            // The sizes 12 to 15 differ per thread for this font file, while the writer font is
            // asked for at 16 px by every thread.
            klytest::FontResourceDouble b(KLY_FONT_DEJAVU_SANS, 12 + t);
            for (int i = 0; i < 40; ++i)
            {
                KlyTextMeasureRequest request;
                request.font = (i + t) % 2 == 0 ? static_cast<KlyFontResource*>(&a) : &b;
                request.width = 60 + 10 * t;
                request.height = -1;
                request.multiLine = 1;
                KlyTextGlyphs* g = nullptr;
                engine->process(g, String("ab cd\nef gh ij"), request);
                // The line feed alone gives two lines, however the width wraps the rest.
                if (g == nullptr || g->getLineCount() < 2)
                {
                    ++failures;
                    continue;
                }
                KlyGlyphBitmapCallback cb = {[](void*, uint32_t, uint32_t, KlyGlyphBitmap const&) { return true; },
                                             nullptr};
                if (!engine->forEachGlyphBitmap(request, g->getGlyphs(), cb))
                    ++failures;
                g->release();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    KlyTextEngineImpl::destroy(engine);
}

#endif
