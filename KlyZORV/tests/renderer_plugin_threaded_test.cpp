// The renderer plug-in layer over the recording messenger, with a real model
// work loop on its own thread: which scenes get a renderer, the
// configuration messages, run levels with their lock pairs, rendering
// switches answered only after every renderer's task, the holder and the
// texture id tracker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <random>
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
#include "KlyTestMemory.h"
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
    // The calls of each renderer, in the order the renderers were made.
    std::vector<std::vector<std::string>> byRenderer;
    // The glyph-cache settings each start was handed.
    std::vector<zorv::GlyphCacheSettings> startGlyphs;
    std::atomic<int> disabled{0};
    // How long a disable takes, and how long a start takes before it reads
    // its settings.
    std::atomic<int> disableMs{20};
    std::atomic<int> startMs{0};
    // While closed, a switch (disable or renew) waits for it on the model
    // loop: the test decides what happens while one runs.
    std::condition_variable gateChanged;
    bool gateOpen = true;
    std::atomic<int> atGate{0};
    void closeGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = false;
    }
    void openGate()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gateOpen = true;
        }
        gateChanged.notify_all();
    }
    void passGate()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!gateOpen)
            ++atGate;
        gateChanged.wait(lock, [this] { return gateOpen; });
    }
    void note(size_t renderer, std::string const& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(s);
        threads.push_back(std::this_thread::get_id());
        if (byRenderer.size() <= renderer)
            byRenderer.resize(renderer + 1);
        byRenderer[renderer].push_back(s);
    }
    // One renderer's calls as "a; b; c".
    std::string of(size_t renderer)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string joined;
        if (renderer < byRenderer.size())
            for (std::string const& c : byRenderer[renderer])
                joined += (joined.empty() ? "" : "; ") + c;
        return joined;
    }
};

class RecordingRenderer : public zorv::RendererInstance
{
public:
    RecordingRenderer(Journal& j, size_t index, bool startResult) : m_journal(j), m_index(index), m_start(startResult)
    {
    }
    ~RecordingRenderer() override { m_journal.note(m_index, "destroyed"); }
    bool start(KlyWorkLoop*, zorv::GlyphCacheSettings const& glyphCache) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_journal.startMs.load()));
        {
            std::lock_guard<std::mutex> lock(m_journal.mutex);
            m_journal.startGlyphs.push_back(glyphCache);
        }
        m_journal.note(m_index, "start");
        return m_start;
    }
    void shutdown() override { m_journal.note(m_index, "shutdown"); }
    void renew(uintptr_t w) override
    {
        m_journal.passGate();
        m_journal.note(m_index, "renew " + std::to_string(w));
    }
    void disable() override
    {
        m_journal.passGate();
        // Long enough that a 518 sent before the last one would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_journal.disableMs.load()));
        m_journal.note(m_index, "disable");
        ++m_journal.disabled;
    }

private:
    Journal& m_journal;
    size_t m_index;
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
        return new RecordingRenderer(journal, static_cast<size_t>(made++), startResult);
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

namespace {

uint32_t const kDisable = KLY_MID_KLY_RENDERER_DISABLE;
uint32_t const kEnable = KLY_MID_KLY_RENDERER_ENABLE;
uint32_t const kDisabled = KLY_MID_KLY_RENDERER_DISABLED;

// Two scenes drawn by this plug-in, their renderers made (run level 754),
// rendering enabled.
void makeTwoRenderers(Rig& rig)
{
    rig.config("Main").setText("renderer", "OpenGLRenderer");
    rig.config("Side").setText("renderer", "OpenGLRenderer");
    rig.announce(0);
    rig.announce(1);
    rig.receiver.HandleRunlevel(754, 1);
}

void enable(Rig& rig, uintptr_t window)
{
    rig.message(kEnable,
                [=](FakeMessenger& m, KlyMsgHandle h) { m.AppendMsgParamPtr(h, reinterpret_cast<void*>(window)); });
}

} // namespace

// Switches faster than the model loop runs them: each renew runs with its
// own 516's window, every 517 gets its 518 once the disables posted up to it
// ran, and a 517 once disabled and idle is answered at once.
TEST(RendererPlugin, QuickSwitchesKeepEachPostingsValue)
{
    struct Case
    {
        // d: 517; a digit n: 516 with window 256 + n.
        char const* steps;
        size_t answers;
        char const* calls;
    };
    Case const cases[] = {{"d1d", 2, "disable; renew 257; disable"},
                          {"dd1d", 3, "disable; renew 257; disable"},
                          {"d12d", 2, "disable; renew 257; disable"},
                          {"d1d2d", 3, "disable; renew 257; disable; renew 258; disable"}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.steps);
        Rig rig({{"Main", 2}, {"Side", 3}});
        makeTwoRenderers(rig);
        Journal& journal = rig.receiver.journal;
        rig.loader.messenger.probe = [&journal] { return journal.disabled.load(); };
        for (char const* step = c.steps; *step != 0; ++step)
        {
            if (*step == 'd')
                rig.message(kDisable);
            else
                enable(rig, 256 + static_cast<uintptr_t>(*step - '0'));
        }
        // One completion per renderer and posted switch.
        size_t switches = 1;
        for (char const* p = c.calls; *p != 0; ++p)
            switches += *p == ';';
        ASSERT_TRUE(rig.loader.runMain(static_cast<int>(2 * switches)));
        EXPECT_EQ(c.calls, journal.of(0));
        EXPECT_EQ(c.calls, journal.of(1));
        EXPECT_EQ(c.answers, rig.sent(kDisabled));
        rig.message(kDisable);
        EXPECT_EQ(c.answers + 1, rig.sent(kDisabled));
        for (auto const& note : rig.loader.messenger.notesWithId(kDisabled))
            EXPECT_EQ(std::this_thread::get_id(), note.thread);
        EXPECT_EQ(0u, rig.loader.queued());
    }
}

// Seeded random 516 and 517 sequences with main-loop steps in between,
// against the rule: a 517 while enabled disables each renderer, a 516 while
// disabled renews each with its window; every 517 gets one 518, published on
// the main thread once every disable posted up to that 517 ran.
TEST(RendererPlugin, RandomSwitchSequencesFollowTheRule)
{
    for (unsigned seed = 1; seed <= 12; ++seed)
    {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Rig rig({{"Main", 2}, {"Side", 3}});
        makeTwoRenderers(rig);
        Journal& journal = rig.receiver.journal;
        journal.disableMs = 2;
        rig.loader.messenger.probe = [&journal] { return journal.disabled.load(); };
        bool disabled = false;
        int disablesPosted = 0;
        // The disables that must have run at each 518.
        std::vector<int> needed;
        std::string expected;
        int completions = 0, ran = 0;
        uintptr_t window = 0x200;
        for (int step = 0; step < 16; ++step)
        {
            switch (random() % 3)
            {
            case 0:
                rig.message(kDisable);
                if (!disabled)
                {
                    disabled = true;
                    ++disablesPosted;
                    expected += expected.empty() ? "disable" : "; disable";
                    completions += 2;
                }
                needed.push_back(2 * disablesPosted);
                break;
            case 1:
                ++window;
                enable(rig, window);
                if (disabled)
                {
                    disabled = false;
                    expected += "; renew " + std::to_string(window);
                    completions += 2;
                }
                break;
            default:
                ran += rig.loader.runReady(static_cast<int>(random() % 4));
                break;
            }
        }
        ASSERT_TRUE(rig.loader.runMain(completions - ran));
        EXPECT_EQ(expected, journal.of(0));
        EXPECT_EQ(expected, journal.of(1));
        std::vector<renderertest::NotingMessenger::Note> answers = rig.loader.messenger.notesWithId(kDisabled);
        ASSERT_EQ(needed.size(), answers.size());
        for (size_t k = 0; k < answers.size(); ++k)
        {
            EXPECT_GE(answers[k].probe, needed[k]) << "518 number " << k;
            EXPECT_EQ(std::this_thread::get_id(), answers[k].thread);
        }
    }
}

// A completion the main loop refuses is noted by the model loop and taken
// by the main loop before its next switch: the 518 it held back goes out
// there, on the main thread, at the next 517.
TEST(RendererPlugin, ARefusedCompletionIsTakenAtTheNextSwitch)
{
    Rig rig({{"Main", 2}, {"Side", 3}});
    makeTwoRenderers(rig);
    // The second renderer's completion is refused.
    rig.loader.refuseAt = 2;
    rig.message(kDisable);
    ASSERT_TRUE(rig.loader.runMain(1));
    ASSERT_TRUE(rig.modelIdle());
    EXPECT_EQ(1, rig.loader.refused.load());
    EXPECT_EQ(2, rig.receiver.journal.disabled.load());
    EXPECT_EQ(0u, rig.sent(kDisabled));
    rig.message(kDisable);
    std::vector<renderertest::NotingMessenger::Note> answers = rig.loader.messenger.notesWithId(kDisabled);
    ASSERT_EQ(2u, answers.size());
    for (auto const& note : answers)
        EXPECT_EQ(std::this_thread::get_id(), note.thread);
    // The renderers were not asked again, and nothing waits.
    EXPECT_EQ("disable", rig.receiver.journal.of(1));
    EXPECT_EQ(0u, rig.loader.queued());
}

// A start is handed the glyph-cache settings of the moment its task was
// posted: a 519 while the start runs changes the plug-in's settings, not
// what the start reads.
TEST(RendererPlugin, AFontCacheMessageWhileTheStartRunsIsNotSeenByIt)
{
    Rig rig;
    rig.config("Main").setText("renderer", "OpenGLRenderer");
    rig.announce(0);
    rig.receiver.HandleRunlevel(754, 1);
    rig.receiver.journal.startMs = 50;
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(755, 1));
    rig.message(KLY_MID_KLY_RENDERER_FONT_CACHE_CONFIGURATION, [](FakeMessenger& m, KlyMsgHandle h) {
        m.AppendMsgParamUInt16(h, 1024);
        m.AppendMsgParamUInt16(h, 256);
        m.AppendMsgParamUInt32(h, 7);
    });
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
    EXPECT_EQ(1024, rig.receiver.glyphCache().width);
    std::lock_guard<std::mutex> lock(rig.receiver.journal.mutex);
    ASSERT_EQ(1u, rig.receiver.journal.startGlyphs.size());
    zorv::GlyphCacheSettings const& got = rig.receiver.journal.startGlyphs[0];
    EXPECT_EQ(256, got.width);
    EXPECT_EQ(512, got.height);
    EXPECT_EQ(1000u, got.count);
}

namespace {

size_t publishedRenderers(Rig& rig)
{
    size_t n = 0;
    for (auto const& m : rig.loader.messenger.publishedWithId(KLY_MID_SYS_INTERFACE))
        n += m.u(0) == KLY_IID_RENDERER;
    return n;
}

} // namespace

// A switch that arrives while the system goes down runs behind the stop on
// the model loop. Run level 754 going down must not delete a renderer under
// a switch that is queued or running: the record holds the run level until
// its last switch completed, and that completion deletes the renderer and
// lets the level go. The 517 is still answered after its disables.
TEST(RendererPlugin, ARendererOutlivesItsSwitchesAtShutdown)
{
    enum Refusal
    {
        kNoRefusal,
        // The first completion is refused while the deletions wait; the
        // other record's completion takes it.
        kRefusedWhileWaiting,
        // The completion is refused before 754, which takes it.
        kRefusedBefore754
    };
    struct Case
    {
        char const* name;
        uint32_t switchId;
        size_t renderers;
        Refusal refusal;
    };
    Case const cases[] = {{"517", kDisable, 1, kNoRefusal},
                          {"516", kEnable, 1, kNoRefusal},
                          {"517, two renderers", kDisable, 2, kNoRefusal},
                          {"517, two renderers, refused while waiting", kDisable, 2, kRefusedWhileWaiting},
                          {"517, refused before 754", kDisable, 1, kRefusedBefore754}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, int32_t>> scenes = {{"Main", 2}, {"Side", 3}};
        scenes.resize(c.renderers);
        Rig rig(scenes);
        for (size_t i = 0; i < c.renderers; ++i)
        {
            rig.config(scenes[i].first.c_str()).setText("renderer", "OpenGLRenderer");
            rig.announce(i);
        }
        Journal& journal = rig.receiver.journal;
        journal.disableMs = 0;
        rig.loader.messenger.probe = [&journal] { return journal.disabled.load(); };
        int const n = static_cast<int>(c.renderers);
        ASSERT_EQ(755, rig.receiver.HandleRunlevel(754, 1));
        ASSERT_EQ(755, rig.receiver.HandleRunlevel(755, 1));
        ASSERT_TRUE(rig.loader.runMain(n));
        std::string expected = "start; shutdown; disable; destroyed";
        if (c.switchId == kEnable)
        {
            rig.message(kDisable);
            ASSERT_TRUE(rig.loader.runMain(n));
            expected = "start; disable; shutdown; renew 7; destroyed";
        }
        journal.closeGate();
        ASSERT_EQ(754, rig.receiver.HandleRunlevel(755, -1));
        if (c.switchId == kEnable)
            enable(rig, 7);
        else
            rig.message(kDisable);
        // The stops' completions release the level taken at 755; the first
        // switch runs, the others wait behind it.
        ASSERT_TRUE(rig.loader.runMain(n));
        ASSERT_TRUE(waitFor([&] { return journal.atGate.load() == 1; }, 5000));
        size_t const locksBefore = rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK);
        if (c.refusal == kRefusedBefore754)
        {
            rig.loader.refuseAt = 1;
            journal.openGate();
            ASSERT_TRUE(rig.modelIdle());
        }
        else if (c.refusal == kRefusedWhileWaiting)
            rig.loader.refuseAt = 1;
        EXPECT_EQ(754, rig.receiver.HandleRunlevel(754, -1));
        if (c.refusal != kRefusedBefore754)
        {
            EXPECT_EQ(locksBefore + c.renderers, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
            for (size_t i = 0; i < c.renderers; ++i)
                EXPECT_EQ(std::string::npos, journal.of(i).find("destroyed")) << i;
            journal.openGate();
            ASSERT_TRUE(rig.loader.runMain(c.refusal == kRefusedWhileWaiting ? n - 1 : n));
        }
        ASSERT_TRUE(rig.modelIdle());
        EXPECT_EQ(0u, rig.loader.queued());
        for (RendererInfo* info = rig.receiver.firstInfo(); info != nullptr; info = info->next)
            EXPECT_EQ(nullptr, info->renderer);
        for (size_t i = 0; i < c.renderers; ++i)
            EXPECT_EQ(expected, journal.of(i)) << i;
        // One lock pair per record and run-level step that waited.
        size_t const steps = c.refusal == kRefusedBefore754 ? 2 : 3;
        EXPECT_EQ(steps * c.renderers, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
        EXPECT_EQ(steps * c.renderers, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
        // One 518, on the main thread, after every disable ran.
        std::vector<renderertest::NotingMessenger::Note> answers = rig.loader.messenger.notesWithId(kDisabled);
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(n, answers[0].probe);
        EXPECT_EQ(std::this_thread::get_id(), answers[0].thread);
        EXPECT_EQ(0u, rig.sent(KLY_MID_LOADER_RUN_FAILED));
    }
}

// Run level 754 going up again while a switch runs: the old renderer is
// replaced once the switch completed, and the new one is published then.
TEST(RendererPlugin, ARendererIsReplacedOnlyAfterItsSwitches)
{
    Rig rig;
    rig.config("Main").setText("renderer", "OpenGLRenderer");
    rig.announce(0);
    ASSERT_EQ(755, rig.receiver.HandleRunlevel(754, 1));
    Journal& journal = rig.receiver.journal;
    journal.disableMs = 0;
    journal.closeGate();
    rig.message(kDisable);
    ASSERT_TRUE(waitFor([&] { return journal.atGate.load() == 1; }, 5000));
    EXPECT_EQ(755, rig.receiver.HandleRunlevel(754, 1));
    EXPECT_EQ(1, rig.receiver.made);
    EXPECT_EQ(1u, publishedRenderers(rig));
    EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_RUNLEVEL_LOCK));
    journal.openGate();
    ASSERT_TRUE(rig.loader.runMain(1));
    EXPECT_EQ(2, rig.receiver.made);
    EXPECT_EQ("disable; destroyed", journal.of(0));
    EXPECT_NE(nullptr, rig.receiver.firstInfo()->renderer);
    EXPECT_EQ(2u, publishedRenderers(rig));
    EXPECT_EQ(1u, rig.sent(KLY_MID_RUN_RUNLEVEL_UNLOCK));
    EXPECT_EQ(1u, rig.sent(kDisabled));
}

// Out of memory at every step of a 517: a 518 never leaves before a disable
// that was posted ran, every 517 gets one, and without room for the answer
// the 517 is refused, nothing posted, and answered at once.
TEST(RendererPlugin, A517WithoutMemoryIsNeverAnsweredEarly)
{
    // Up to the first count at which both disables went out.
    for (long allowed = 0; allowed <= 20; ++allowed)
    {
        SCOPED_TRACE(allowed);
        Rig rig({{"Main", 2}, {"Side", 3}});
        makeTwoRenderers(rig);
        Journal& journal = rig.receiver.journal;
        journal.disableMs = 0;
        journal.closeGate();
        rig.loader.messenger.probe = [&journal] { return journal.disabled.load(); };
        {
            klytest::FailAfter noMemory(allowed);
            rig.message(kDisable);
        }
        size_t const atOnce = rig.sent(kDisabled);
        journal.openGate();
        ASSERT_TRUE(rig.modelIdle());
        int const posted = journal.disabled.load();
        ASSERT_TRUE(rig.loader.runMain(posted));
        std::vector<renderertest::NotingMessenger::Note> answers = rig.loader.messenger.notesWithId(kDisabled);
        ASSERT_EQ(1u, answers.size());
        EXPECT_EQ(posted, answers[0].probe);
        EXPECT_EQ(posted == 0 ? 1u : 0u, atOnce);
        if (allowed == 0)
        {
            // The answer's slot is the first thing the 517 takes.
            EXPECT_EQ(0, posted);
            EXPECT_FALSE(rig.receiver.renderingDisabled());
        }
        EXPECT_EQ(0u, rig.loader.queued());
        if (posted == 2)
            return;
    }
    ADD_FAILURE() << "the 517 never went through";
}

// A 517 that finds no room for its answer while an earlier answer waits is
// refused, nothing posted, and its 518 goes with the last queued answer:
// never before a disable posted ahead of it ran.
TEST(RendererPlugin, A517WithoutRoomWhileAnAnswerWaitsIsAnsweredAfterIt)
{
    struct Case
    {
        // d: 517; r: 517 with every allocation refused; a digit n: 516 with
        // window 256 + n.
        char const* steps;
        size_t answers;
        bool disabled;
    };
    Case const cases[] = {{"dr", 2, true}, {"drr", 3, true}, {"d1r", 2, false}};
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.steps);
        Rig rig({{"Main", 2}, {"Side", 3}});
        makeTwoRenderers(rig);
        Journal& journal = rig.receiver.journal;
        journal.disableMs = 0;
        // The first renderer's disable is held on the model loop.
        journal.closeGate();
        rig.loader.messenger.probe = [&journal] { return journal.disabled.load(); };
        for (char const* step = c.steps; *step != 0; ++step)
        {
            if (*step == 'd')
                rig.message(kDisable);
            else if (*step == 'r')
            {
                klytest::FailAfter noMemory(0);
                rig.message(kDisable);
            }
            else
                enable(rig, 256 + static_cast<uintptr_t>(*step - '0'));
        }
        EXPECT_EQ(0u, rig.sent(kDisabled));
        journal.openGate();
        ASSERT_TRUE(rig.modelIdle());
        // One completion per renderer and posted switch; the refused 517s
        // posted nothing.
        int const switches = c.disabled ? 1 : 2;
        ASSERT_TRUE(rig.loader.runMain(2 * switches));
        EXPECT_EQ(2, journal.disabled.load());
        std::vector<renderertest::NotingMessenger::Note> answers = rig.loader.messenger.notesWithId(kDisabled);
        ASSERT_EQ(c.answers, answers.size());
        for (auto const& note : answers)
        {
            EXPECT_EQ(2, note.probe);
            EXPECT_EQ(std::this_thread::get_id(), note.thread);
        }
        EXPECT_EQ(c.disabled, rig.receiver.renderingDisabled());
        EXPECT_EQ(0u, rig.loader.queued());
        // Idle again: the next 517 is answered at its own time.
        rig.message(kDisable);
        if (!c.disabled)
        {
            ASSERT_TRUE(rig.loader.runMain(2));
        }
        EXPECT_EQ(c.answers + 1, rig.sent(kDisabled));
    }
}
