#ifndef ZORV_BIDI_LABEL_SCENE_H
#define ZORV_BIDI_LABEL_SCENE_H

// One label scene for every back-end: a Latin label in DejaVu Sans and an
// Arabic one in Amiri (Debian's font files, by path) on white. The OpenGL ES
// frame on Linux is the reference ("labels_latin_arabic.pam" beside the
// render core's tests) that the Direct3D 11 frame under wine is compared
// with: the same text engine, fonts, glyph cache and label processing must
// give the same pixels.
#include <stdint.h>

#include "KlyTextEngineImpl.h"
#include "ZorvWidgetBuilder.h"
#include "zorv/LabelProcessor.h"

namespace zorvtest {

constexpr uint32_t kBidiSceneWidth = 160;
constexpr uint32_t kBidiSceneHeight = 96;
constexpr char const* kBidiSceneReference = "labels_latin_arabic";
// Font handles of the scene's labels.
constexpr uintptr_t kBidiSceneLatin = 1;
constexpr uintptr_t kBidiSceneArabic = 2;

// Handle 1: DejaVu Sans at 16 pixels; handle 2: Amiri at 20 pixels.
class BidiSceneFonts : public zorv::FontSource
{
public:
    explicit BidiSceneFonts(zorv::Allocator& a) : m_allocator(a) { engine = KlyTextEngineImpl::create(); }
    ~BidiSceneFonts() override { KlyTextEngineImpl::destroy(engine); }
    KlyFontResource* acquireFont(uintptr_t handle) override
    {
        if (handle == kBidiSceneArabic)
            return zorv::createFontFileResource(m_allocator, kly::container::String(KLY_FONT_AMIRI), 20);
        return zorv::createFontFileResource(m_allocator, kly::container::String(KLY_FONT_DEJAVU_SANS), 16);
    }
    KlyFontResource* acquireFontFile(char const*, uint32_t) override { return nullptr; }
    KlyTextEngine* textEngine() override { return engine; }
    KlyTextEngineImpl* engine;

private:
    zorv::Allocator& m_allocator;
};

// The two labels: "Kly labels" in black, "مرحبا بالعالم" (hello, world) in
// dark blue, laid out right to left.
inline void addBidiLabels(WidgetBuilder& w)
{
    w.label(4, 2, 152, 24, "Kly labels", kBidiSceneLatin, 0x000000FF);
    w.label(4, 28, 152, 64,
            "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85",
            kBidiSceneArabic, 0x102080FF);
}

} // namespace zorvtest

#endif
