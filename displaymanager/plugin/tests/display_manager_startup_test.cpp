// kly_main end to end with the core plug-in KlyCore and KlyDisplayManager on
// the sample model with its view file: the scene "Main" is built and
// published, the main machine's dialog and the popup's dialog show their
// views in stack order, the focus follows the topmost focusable dialog, the
// popup's dialog goes when the popup is popped, and the run ends with
// success.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <vector>

#include "../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlyDisplayManagerTraceChannels.h"
#include "KlySampleModel.h"
#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"
#include "main/KlyMain.h"

// The view factory builds widget trees only with the widget model.
#if __has_include("KlyWidgetModelImpl.h")
#define KLY_DM_HAVE_WIDGET_MODEL 1
#else
#define KLY_DM_HAVE_WIDGET_MODEL 0
#endif

namespace fs = std::filesystem;

namespace {

// The plug-ins have channel objects of their own: lines are taken by
// channel name. The trace server keeps its outputs for the whole run.
struct NamedLines : kly::tracing::TraceOutput
{
    std::mutex mutex;
    std::vector<std::string> lines;
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::container::String const& text) override
    {
        std::string name = channel.getName();
        if (name != "KLY_ViewFactory" && name.compare(0, 22, "KLY_DisplayManager_Vie") != 0 &&
            name != "KLY_DisplayManager_Scene")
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

// The position of the first line at or after from that contains text; npos
// when none.
size_t find(std::vector<std::string> const& lines, std::string const& text, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return i;
    return std::string::npos;
}

TEST(DisplayManagerStartup, TheSampleShowsItsDialogsInStackOrder)
{
#if !KLY_DM_HAVE_WIDGET_MODEL
    GTEST_SKIP() << "the view factory builds no widget trees in this build";
#endif
    fs::path dir = fs::path(::testing::TempDir()) / "display_manager_startup";
    fs::remove_all(dir);
    fs::create_directories(dir);
    klytest::SampleModel sample;
    sample.corePlugin = plugin("KlyCore");
    sample.displayManagerPlugin = plugin("KlyDisplayManager");
    sample.withViews = true;
    sample.popupDialog = true;
    sample.endAtTopLevel = false;
    ASSERT_TRUE(sample.write(dir.string()));
    // User 1 runs the model on a loop of its own, as in the sample.
    klytest::StartupConfigWriter config = sample.configuration();
    typedef klytest::StartupConfigWriter W;
    config.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    ASSERT_TRUE(config.writeFile((dir / sample.config()).string()));
    // The run takes its channel masks from the tracer configuration beside
    // the start-up configuration.
    std::ofstream((dir / "KlyTracer.conf").string(), std::ios::binary)
        << "DefaultTraceMask = 0\nKLY_ViewFactory = 1\nKLY_DisplayManager_ViewManager_State = 7\n"
           "KLY_DisplayManager_Scene = 15\n";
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
    size_t scene = find(lines, "Instance of KlyVisualScene requested.");
    ASSERT_NE(std::string::npos, scene);
    size_t shown = find(lines, "from:Not Started to state:Show View", scene);
    ASSERT_NE(std::string::npos, shown);
    // The popup's dialog stands after the main one and is focusable.
    size_t popupShown = find(lines, "from:Not Started to state:Show View", shown + 1);
    ASSERT_NE(std::string::npos, popupShown);
    size_t focusOnPopup = find(lines, "Setting focus to: 1", popupShown);
    ASSERT_NE(std::string::npos, focusOnPopup);
    size_t transition = find(lines, "to state:View Transition Animation", focusOnPopup);
    EXPECT_NE(std::string::npos, transition);
    size_t stopped = find(lines, "to state:Stopped", focusOnPopup);
    ASSERT_NE(std::string::npos, stopped);
    EXPECT_NE(std::string::npos, find(lines, "removing popup ", stopped));
    EXPECT_NE(std::string::npos, find(lines, "Setting focus to: 0", stopped));
    // No dialog failed to get its focus index.
    EXPECT_EQ(std::string::npos, find(lines, " failed:"));
    EXPECT_EQ(std::string::npos, find(lines, "feature missing"));
}

} // namespace
