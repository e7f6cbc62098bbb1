// kly_main end to end with KlyCore, KlyDisplayManager and KlyWidgetSet on the
// sample model: view 0's transition to view 1 is an animation that the
// scene's animator plays to its end, its curve tracing each target up to
// 100, and the view manager gets its completion and shows the new view.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlySampleModel.h"
#include "container/KlyString.h"
#include "main/KlyMain.h"
#include "trace/KlyTraceServer.h"

namespace fs = std::filesystem;

namespace {

// The plug-ins have channel objects of their own: lines are taken by
// channel name.
struct NamedLines : kly::tracing::TraceOutput
{
    std::mutex mutex;
    std::vector<std::string> lines;
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::container::String const& text) override
    {
        std::string name = channel.getName();
        if (name != "KLY_WidgetSet_Animator_Curve_Interpolation" && name != "KLY_DisplayManager_ViewManager_State" &&
            name != "KLY_WidgetSet_FocusManager" && name != "KLY_WidgetSet_LayoutManager")
            return;
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(text.getUTF8() != nullptr ? text.getUTF8() : "");
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
    static NamedLines& instance()
    {
        static NamedLines* out = [] {
            NamedLines* o = new NamedLines();
            kly::tracing::TraceServer::addOutput(*o);
            return o;
        }();
        return *out;
    }
};

std::string plugin(char const* name)
{
    return klytest::programDirectory() + klytest::separator() + name;
}

size_t find(std::vector<std::string> const& lines, std::string const& text, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return std::string::npos;
}

} // namespace

TEST(WidgetSetStartup, TheSampleTransitionPlaysToItsEnd)
{
    fs::path dir = fs::path(::testing::TempDir()) / "widget_set_startup";
    fs::remove_all(dir);
    fs::create_directories(dir);
    klytest::SampleModel sample;
    sample.corePlugin = plugin("KlyCore");
    sample.displayManagerPlugin = plugin("KlyDisplayManager");
    sample.widgetSetPlugin = plugin("KlyWidgetSet");
    sample.withViews = true;
    sample.withWidgetSet = true;
    sample.endAtTopLevel = false;
    ASSERT_TRUE(sample.write(dir.string()));
    klytest::StartupConfigWriter config = sample.configuration();
    typedef klytest::StartupConfigWriter W;
    config.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    ASSERT_TRUE(config.writeFile((dir / sample.config()).string()));
    std::ofstream((dir / "KlyTracer.conf").string(), std::ios::binary)
        << "DefaultTraceMask = 0\nKLY_DisplayManager_ViewManager_State = 7\n"
           "KLY_WidgetSet_Animator_Curve_Interpolation = 15\nKLY_WidgetSet_FocusManager = 15\n"
           "KLY_WidgetSet_LayoutManager = 15\n";
    NamedLines& traces = NamedLines::instance();
    klytest::PluginTestScope scope;
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    EXPECT_TRUE(kly_main(romfs, KlyMainPluginParams{nullptr, nullptr},
                         kly::container::String((dir / sample.config()).string().c_str()), KlyPath(), 0, nullptr));
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(traces.mutex);
        lines = traces.lines;
    }
    size_t transition = find(lines, "to state:View Transition Animation");
    ASSERT_NE(std::string::npos, transition);
    size_t first = find(lines, "SampleLogoX.target = 0 ", transition);
    ASSERT_NE(std::string::npos, first);
    size_t end = find(lines, "SampleLogoX.target = 100 ", first);
    ASSERT_NE(std::string::npos, end);
    EXPECT_NE(std::string::npos, find(lines, "curveTime:150 duration:150", first));
    size_t back = find(lines, "from:View Transition Animation to state:Show View", end);
    EXPECT_NE(std::string::npos, back);
    // Some targets in between: the animation ran over several ticks.
    EXPECT_GT(end - first, 4u);
    // View 1's focus box focuses its first button, entering Busy steps the
    // focus on, and the list is laid out.
    EXPECT_NE(std::string::npos, find(lines, "[KlyFocusManager::setFocus] focus'Button1'"));
    EXPECT_NE(std::string::npos, find(lines, "[KlyFocusManager::stepUpInHierarchy] next "));
    EXPECT_NE(std::string::npos, find(lines, "[KlyLayoutPolicyList::layout] 'List'"));
}
