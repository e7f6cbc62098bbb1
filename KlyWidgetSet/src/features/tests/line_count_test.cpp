/*
 * Checks the getLineCount script function on a multi-line label, first with a fake text engine
 * that records its requests, then with the real one where a test font is configured. The fixture
 * builds a resourcer over a one-font configuration, binds the script functions and gives the label
 * its font and size. Each test registers its engine with the core before calling the function,
 * which looks the engine up there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "DefaultDescriptors.h"
#include "KlyFakeTextEngine.h"
#include "KlyFontResourceFixture.h"
#include "KlyResourcerImpl.h"
#include "KlyTestMemory.h"
#include "KlyTextEngineImpl.h"
#include "KlyWidgetHarness.h"
#include "features/KlyWidgetScriptFunctions.h"

namespace {

// A label with MultiLine whose font is record 0 of a font configuration.
struct LabelFixture
{
    // Declared before the resourcer, which is built on these bytes, so that they are destroyed
    // after it.
    std::vector<uint8_t> config;
    std::unique_ptr<KlyResourcerImpl> resourcer;
    klytest::WidgetHarness h;
    klytest::HarnessWidget* label = nullptr;
    // Kept apart from the label's handle: a test may set the label's font to 0 and the destructor
    // still gives this reference back.
    KlyResourceValue font = 0;

    explicit LabelFixture(std::string const& path, uint32_t size)
    {
        config = klytest::fontResourceConfig({{path, size}});
        resourcer.reset(new KlyResourcerImpl(config.data(), static_cast<unsigned>(config.size())));
        uint32_t count = 0;
        KlyResourceDescriptor const* descriptors = DefaultDescriptors::instance().getResourceDescriptors(count);
        for (uint32_t i = 0; i < count; ++i)
            if (std::string(descriptors[i].name) == "font")
                resourcer->registerResourceType(&descriptors[i]);
        h.model.resourcer = resourcer.get();
        klyws::bindWidgetFunctions(&h.core);
        label = h.make("KlyLabel");
        h.factory.feature(label, "MultiLine", h.record());
        font = resourcer->getResource(0);
        label->setHandle("font", font);
        label->setInt("width", 1000);
        label->setInt("height", 1000);
    }
    ~LabelFixture()
    {
        if (font != 0)
            resourcer->removeRef(font);
    }
};

} // namespace

TEST(LineCount, FakeEngineGetsTheLabelsRequest)
{
    LabelFixture f("fonts/a.ttf", 10);
    klytest::FakeTextEngine engine(1, 2);
    f.h.core.registerInterface(static_cast<KlyTextEngine*>(&engine), 88, 0x4B4C5903u);
    f.label->setText("text", "one\ntwo\nthree");
    EXPECT_EQ(f.h.call("getLineCount", f.label), 3);
    ASSERT_EQ(engine.requests.size(), 1u);
    EXPECT_EQ(engine.requests[0].pixelSize, 10u);
    std::string path = engine.requests[0].fontPath;
    // Either path separator is accepted, so the check holds on platforms that use backslashes.
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_NE(path.find("fonts/a.ttf"), std::string::npos) << path;
    EXPECT_EQ(engine.requests[0].width, 1000);
    EXPECT_EQ(engine.requests[0].multiLine, 1);
    EXPECT_EQ(engine.live, 0) << "the laid-out text is released";
    f.label->setHandle("font", 0);
    EXPECT_EQ(f.h.call("getLineCount", f.label), 0) << "no font";
}

#ifdef KLY_FONT_DEJAVU_SANS
TEST(LineCount, RealEngineWrapsTheText)
{
    LabelFixture f(KLY_FONT_DEJAVU_SANS, 16);
    KlyTextEngineImpl* engine = KlyTextEngineImpl::create();
    ASSERT_NE(engine, nullptr);
    f.h.core.registerInterface(static_cast<KlyTextEngine*>(engine), 88, 0x4B4C5903u);
    f.label->setInt("width", 60);
    // The text has no line breaks, so a count above 1 can come only from wrapping at the label's
    // width.
    f.label->setText("text", "one two three four five six");
    int32_t narrow = f.h.call("getLineCount", f.label);
    f.label->setInt("width", 2000);
    int32_t wide = f.h.call("getLineCount", f.label);
    EXPECT_GT(narrow, 2);
    EXPECT_EQ(wide, 1);
    // The core lives on in the fixture after the engine is destroyed, so null is registered under
    // the same id first.
    f.h.core.registerInterface(nullptr, 88, 0x4B4C5903u);
    KlyTextEngineImpl::destroy(engine);
}
#endif
