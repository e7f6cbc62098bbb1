// The renderer plug-in layer over the recording messenger, with a real model
// work loop on its own thread: which scenes get a renderer, the
// configuration messages, run levels with their lock pairs, rendering
// switches answered only after every renderer's task, the holder and the
// texture id tracker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KlyFakeMessenger.h"
#include "renderer_plugin_rig.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyMessengerLoader.h"
#include "KlyResourcer.h"
#include "KlySceneConfigurationMap.h"
#include "KlyTraceRecorder.h"
#include "KlyViewFileWriter.h"
#include "KlyWidgetModel.h"
#include "loader/KlyInterfaceToken.h"
#include "loader/KlyPluginHolder.h"
#include "loader/KlyPluginLoader.h"
#include "property_test_support.h"
#include "view_test_support.h"
#include "workloop/KlyWorkLoop.h"
#include "zorv/RendererPlugin.h"
#include "zorv/ZorvTrace.h"

using klytest::FakeMessenger;
using klytest::ViewFileWriter;
using klytest::ViewStreamBuilder;
using zorv::RendererInfo;
using zorv::RendererReceiver;

namespace {

typedef ViewStreamBuilder S;

using renderertest::Loader;
using renderertest::waitFor;

// What each renderer was asked, and on which thread.
struct Journal
{
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    std::atomic<int> disabled{0};
    void note(std::string const& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(s);
        threads.push_back(std::this_thread::get_id());
    }
};

class RecordingRenderer : public zorv::RendererInstance
{
public:
    RecordingRenderer(Journal& j, bool startResult) : m_journal(j), m_start(startResult) {}
    bool start(KlyWorkLoop*) override
    {
        m_journal.note("start");
        return m_start;
    }
    void shutdown() override { m_journal.note("shutdown"); }
    void renew(uintptr_t w) override { m_journal.note("renew " + std::to_string(w)); }
    void disable() override
    {
        // Long enough that a 518 sent before the last one would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m_journal.note("disable");
        ++m_journal.disabled;
    }

private:
    Journal& m_journal;
    bool m_start;
};

class TestReceiver : public RendererReceiver
{
public:
    TestReceiver() : RendererReceiver(Names{"OpenGLRenderer", "ZORVOpenGLRendererOBXInit"}) {}
    ~TestReceiver() override { deleteInfos(); }
    Journal journal;
    bool startResult = true;
    int made = 0;

protected:
    zorv::RendererInstance* createRenderer(RendererInfo&, KlyShutdownRequester*) override
    {
        ++made;
        return new RecordingRenderer(journal, startResult);
    }
    void destroyRenderer(zorv::RendererInstance* r) override { delete r; }
};

typedef renderertest::RendererRig<TestReceiver> Rig;

} // namespace

TEST(RendererPlugin, RendererValuesSelectScenes)
{
    struct Case
    {
        char const* value;
        unsigned infos;
    } const cases[] = {{"OpenGLRenderer", 1}, {"openglrenderer", 0}, {"DirectXRenderer", 0}, {nullptr, 0}};
    for (Case const& c : cases)
    {
        Rig rig;
        scripttest::ReportCapture reports;
        if (c.value != nullptr)
            rig.config("Main").setText("renderer", c.value);
        else
            rig.config("Main").setInt32("showFPS", 1);
        rig.announce(0);
        EXPECT_EQ(c.infos, rig.receiver.infoCount()) << (c.value ? c.value : "none");
        EXPECT_TRUE(reports.all().empty());
        EXPECT_EQ(c.infos != 0, rig.scenes[0]->configuration != nullptr);
    }
    // A scene without a record is reported.
    Rig rig;
    scripttest::ReportCapture reports;
    rig.announce(0);
    ASSERT_EQ(1u, reports.all().size());
    EXPECT_NE(std::string::npos, reports.texts()[0].find("No scene configuration available for scene"));
}

TEST(RendererPlugin, ConfigurationMessages)
{
    Rig rig({{"Main", 2}, {"Side", 8}, {"Third", 7}});
    klytest::TraceRecorder traces({&KLY_ZORV_Warning});
    // 519: clamped to 128, 128, 1; a message without its parameters is
    // ignored with a warning.
    rig.message(KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION, [](FakeMessenger& m, KlyMsgHandle h) {
        m.AppendMsgParamUInt16(h, 100);
        m.AppendMsgParamUInt16(h, 0);
        m.AppendMsgParamUInt32(h, 0);
    });
    EXPECT_EQ(128, rig.receiver.glyphCache().width);
    EXPECT_EQ(128, rig.receiver.glyphCache().height);
    EXPECT_EQ(1u, rig.receiver.glyphCache().count);
    rig.message(KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION,
                [](FakeMessenger& m, KlyMsgHandle h) { m.AppendMsgParamUInt16(h, 4096); });
    EXPECT_EQ(128, rig.receiver.glyphCache().width);
    EXPECT_EQ(1u, traces.lines().size());
    // 520: display 7 twice keeps the second; display 0 serves scenes
    // without their own size.
    auto cache = [&](uint32_t display, uint32_t bytes) {
        rig.message(KLY_MID_KLY_RENDERER_RESOURCE_CACHE_CONFIGURATION, [=](FakeMessenger& m, KlyMsgHandle h) {
            m.AppendMsgParamUInt32(h, display);
            m.AppendMsgParamUInt32(h, bytes);
        });
    };
    cache(7, 100);
    cache(7, 200);
    // 552: the later record of one display wins.
    static int a, b;
    auto display = [&](uint32_t id, void* p) {
        rig.message(KLY_MID_KLY_RENDERER_DISPLAY, [=](FakeMessenger& m, KlyMsgHandle h) {
            m.AppendMsgParamUInt32(h, id);
            m.AppendMsgParamPtr(h, p);
        });
    };
    display(5, &b);
    display(5, &a);
    display(6, &b);
    for (char const* name : {"Main", "Side", "Third"})
        rig.config(name).setText("renderer", "OpenGLRenderer");
    // sceneId 5 in the record wins over the property's 2.
    rig.config("Main").setInt32("sceneId", 5);
    rig.announce(0);
    rig.announce(1);
    cache(0, 300);
    cache(8, 400);
    rig.announce(2);
    RendererInfo* main = rig.receiver.firstInfo();
    ASSERT_NE(nullptr, main);
    EXPECT_EQ(5u, main->config.sceneId);
    zorv::VisualSceneProperties properties;
    properties.resolve(rig.scenes[0].get());
    EXPECT_EQ(5, properties.readInt(rig.scenes[0].get(), zorv::VisualSceneProperties::kSceneId, 0));
    EXPECT_EQ(&a, main->config.nativeDisplay);
    EXPECT_EQ(0x2000000u, main->config.resourceCacheSize);
    EXPECT_EQ(0x2000000u, main->next->config.resourceCacheSize);
    EXPECT_EQ(200u, main->next->next->config.resourceCacheSize);
    EXPECT_EQ(800, main->config.width);
    EXPECT_EQ(4, main->config.x);
    EXPECT_EQ(2u, main->config.multisampling);
    EXPECT_EQ(&rig.receiver.glyphCache(), main->config.glyphCache);
    EXPECT_EQ(8u, main->next->config.sceneId);
    EXPECT_EQ(nullptr, main->next->config.nativeDisplay);
}

TEST(RendererPlugin, RunLevelsTakeAndReleaseLocksOnTheModelLoop)
{
    Rig rig({{"Main", 2}, {"Side", 3}});
    rig.config("Main").setText("renderer", "OpenGLRenderer");
    rig.config("Side").setText("renderer", "OpenGLRenderer");
    rig.announce(0);
    rig.announce(1);
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(100, 1));
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(754, 1));
    EXPECT_EQ(2, rig.receiver.made);
    size_t renderers = 0;
    for (auto const& m : rig.loader.messenger.publishedWithId(KLY_MID_SYS_INTERFACE))
        renderers += m.u(0) == KLY_IID_RENDERER && m.u(1) == 0 && m.s(2) == 755;
    EXPECT_EQ(2u, renderers);
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(755, 1));
    EXPECT_EQ(2u, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
    // Each start runs on the model loop, its end on the main loop.
    ASSERT_TRUE(rig.loader.runMain(2));
    EXPECT_EQ(2u, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
    {
        std::lock_guard<std::mutex> lock(rig.receiver.journal.mutex);
        ASSERT_EQ(2u, rig.receiver.journal.calls.size());
        EXPECT_NE(std::this_thread::get_id(), rig.receiver.journal.threads[0]);
    }
    EXPECT_EQ(1000, rig.receiver.HandleRunlevel(1000, 1));
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(1000, -1));
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(755, -1));
    EXPECT_EQ(4u, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
    ASSERT_TRUE(rig.loader.runMain(2));
    EXPECT_EQ(4u, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(754, -1));
    EXPECT_EQ(nullptr, rig.receiver.firstInfo()->renderer);
    EXPECT_EQ(0u, rig.sent(KLY_MID_LOADER_RUN_FAILED));
    // Going down at 755 again, with no renderers: no lock.
    EXPECT_EQ(754, rig.receiver.HandleRunlevel(755, -1));
    EXPECT_EQ(4u, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
}

TEST(RendererPlugin, FailedStartAndMissingModelLoopEndTheRun)
{
    {
        Rig rig;
        rig.receiver.startResult = false;
        rig.config("Main").setText("renderer", "OpenGLRenderer");
        rig.announce(0);
        rig.receiver.HandleRunlevel(754, 1);
        scripttest::ReportCapture reports;
        rig.receiver.HandleRunlevel(755, 1);
        ASSERT_TRUE(rig.loader.runMain(1));
        EXPECT_EQ(1u, rig.sent(KLY_MID_LOADER_RUN_FAILED));
        EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_SHUTDOWN));
        EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
        ASSERT_EQ(1u, reports.all().size());
        EXPECT_EQ(KlyReportMsgData::MsgTypeSignal, reports.all()[0].type);
    }
    {
        Rig rig({{"Main", 2}}, false);
        rig.config("Main").setText("renderer", "OpenGLRenderer");
        rig.announce(0);
        rig.receiver.HandleRunlevel(754, 1);
        scripttest::ReportCapture reports;
        rig.receiver.HandleRunlevel(755, 1);
        EXPECT_EQ(0u, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
        EXPECT_EQ(1u, rig.sent(KLY_MID_LOADER_RUN_FAILED));
        EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_SHUTDOWN));
        EXPECT_EQ(1u, reports.all().size());
    }
}

TEST(RendererPlugin, SwitchesAnswerAfterEveryRenderersTask)
{
    Rig rig({{"Main", 2}, {"Side", 3}});
    rig.config("Main").setText("renderer", "OpenGLRenderer");
    rig.config("Side").setText("renderer", "OpenGLRenderer");
    rig.announce(0);
    rig.announce(1);
    rig.receiver.HandleRunlevel(754, 1);
    // 516 while enabled does nothing.
    rig.message(KLY_MID_KLY_RENDERER_ENABLE, [](FakeMessenger& m, KlyMsgHandle h) { m.AppendMsgParamPtr(h, nullptr); });
    EXPECT_EQ(0u, rig.loader.queued());
    rig.message(KLY_MID_KLY_RENDERER_DISABLE);
    EXPECT_TRUE(rig.receiver.renderingDisabled());
    EXPECT_EQ(0u, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(0u, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(1u, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
    EXPECT_EQ(2, rig.receiver.journal.disabled.load());
    // Again while disabled: no renderer is asked, 518 at once.
    rig.message(KLY_MID_KLY_RENDERER_DISABLE);
    EXPECT_EQ(2u, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
    EXPECT_EQ(2, rig.receiver.journal.disabled.load());
    static int window;
    rig.message(KLY_MID_KLY_RENDERER_ENABLE, [](FakeMessenger& m, KlyMsgHandle h) { m.AppendMsgParamPtr(h, &window); });
    EXPECT_FALSE(rig.receiver.renderingDisabled());
    ASSERT_TRUE(rig.loader.runMain(2));
    std::lock_guard<std::mutex> lock(rig.receiver.journal.mutex);
    EXPECT_EQ("renew " + std::to_string(reinterpret_cast<uintptr_t>(&window)), rig.receiver.journal.calls.back());
}

TEST(RendererPlugin, HolderAndTextureIdTracker)
{
    static Loader loader;
    KlySubPluginEntry const entries[2] = {
        {[](unsigned, char const* const*) -> KlyPlugin* { return kly_newPluginObject<zorv::ExternalTextureIdTracker>(); },
         &kly_deletePluginObject<zorv::ExternalTextureIdTracker>},
        {[](unsigned, char const* const*) -> KlyPlugin* { return kly_newPluginObject<zorv::ExternalTextureIdTracker>(); },
         &kly_deletePluginObject<zorv::ExternalTextureIdTracker>}};
    KlyPluginHolder<2>* holder = KlyPluginHolder<2>::create(entries, 0, nullptr);
    ASSERT_NE(nullptr, holder);
    holder->setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, static_cast<KlyPluginLoader*>(&loader));
    EXPECT_TRUE(holder->initialize());
    EXPECT_FALSE(holder->initialize());
    KlyPluginHolder<2>::destroy(holder);

    zorv::ExternalTextureIdTracker tracker;
    EXPECT_FALSE(tracker.initialize());
    EXPECT_EQ(1, tracker.HandleRunlevel(0, 1));
    EXPECT_EQ(5, tracker.HandleRunlevel(5, 1));
    uint16_t ids[] = {3, 4, 5};
    tracker.records().record(&ids[0], "zorv_data_store_img_id");
    tracker.records().record(&ids[1], "opengl_texture_id");
    tracker.records().record(&ids[2], "directx_texture_id");
    auto recorded = tracker.records().ids();
    ASSERT_EQ(2u, recorded.size());
    EXPECT_EQ(4, recorded[0]);
    EXPECT_EQ(0u, tracker.records().measure(KlyResourceDataRef()));
}

// Every 517 gets its own 518, and only after the disables posted up to it
// ran on the model work loop: a second 517 while they are queued, and a 516
// that follows before they ran, change neither.
TEST(RendererPlugin, EachDisableIsAnsweredAfterItsDisablesRan)
{
    struct Case
    {
        char const* name;
        uint32_t second;
        size_t mainTasks;
        size_t answers;
    };
    Case const cases[] = {{"517 twice", KLY_MID_KLY_RENDERER_DISABLE, 2, 2},
                          {"517 then 516", KLY_MID_KLY_RENDERER_ENABLE, 4, 1}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig({{"Main", 2}, {"Side", 3}});
        rig.config("Main").setText("renderer", "OpenGLRenderer");
        rig.config("Side").setText("renderer", "OpenGLRenderer");
        rig.announce(0);
        rig.announce(1);
        rig.receiver.HandleRunlevel(754, 1);
        static int window;
        rig.message(KLY_MID_KLY_RENDERER_DISABLE);
        rig.message(c.second, [](FakeMessenger& m, KlyMsgHandle h) { m.AppendMsgParamPtr(h, &window); });
        EXPECT_EQ(0u, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
        for (size_t i = 0; i < c.mainTasks; ++i)
        {
            ASSERT_TRUE(rig.loader.runMain(1));
            // No answer before both renderers were disabled.
            if (rig.sent(KLY_MID_KLY_RENDERER_DISABLED) != 0)
                EXPECT_EQ(2, rig.receiver.journal.disabled.load());
        }
        EXPECT_EQ(c.answers, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
        // Disabled and idle: the next 517 is answered at once.
        if (c.second == KLY_MID_KLY_RENDERER_DISABLE)
        {
            rig.message(KLY_MID_KLY_RENDERER_DISABLE);
            EXPECT_EQ(c.answers + 1, rig.sent(KLY_MID_KLY_RENDERER_DISABLED));
        }
    }
}

// Each record made for a scene traces its showFPS on the plug-in channel at
// debug level.
TEST(RendererPlugin, EachRecordTracesItsFpsOutput)
{
    klytest::TraceRecorder traces({&KLY_Renderer_Plugin}, kly::tracing::TraceLevelDebug);
    Rig rig({{"Main", 2}, {"Side", 3}});
    rig.config("Main").setText("renderer", "OpenGLRenderer");
    rig.config("Main").setInt32("showFPS", 3);
    rig.config("Side").setText("renderer", "OpenGLRenderer");
    rig.announce(0);
    rig.announce(1);
    std::vector<std::string> fps;
    for (auto const& t : traces.texts())
        if (t.compare(0, 10, "[getFPS : ") == 0)
            fps.push_back(t);
    EXPECT_EQ(fps, (std::vector<std::string>{"[getFPS : 3", "[getFPS : 0"}));
}
