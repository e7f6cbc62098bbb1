// Two core threads announce the scenes they build from one loaded view file
// at the same time; the main work loop receives every scene publication
// (78, and 79 for the visual ones), on its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyDisplayManagerOBXInit.h"
#include "KlyFakeWidgetTree.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlySampleModel.h"
#include "loader/KlyPluginLoader.h"
#include "messenger/KlyMessengerImpl.h"
#include "workloop/KlyWorkLoop.h"

namespace fs = std::filesystem;

namespace {

class Loader : public KlyPluginLoader
{
public:
    explicit Loader(KlyMessenger* messenger) : m_messenger(messenger) {}
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        return token == KLY_INTERFACE_TOKEN && id == KLY_IID_MESSENGER ? m_messenger : nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}

private:
    KlyMessenger* m_messenger;
};

unsigned const ScenesPerCore = 200;

class MainLoop : public KlyMsgReceiver
{
public:
    MainLoop(KlyWorkLoop& loop, KlyViewFactoryOBXInit* views) : m_loop(loop), m_views(views) {}
    void HandleInterface(uint32_t id, uint32_t token, uint16_t, void* object) override
    {
        if (token != KLY_INTERFACE_TOKEN)
            return;
        if (std::this_thread::get_id() != thread)
            ++wrongThread;
        if (id == KLY_IID_VIEW_FACTORY)
            startCores(static_cast<KlyBinaryViewFactory*>(static_cast<KlyViewFactory*>(object)));
        else if (id == KLY_IID_SCENE)
            ++scenes;
        else if (id == KLY_IID_VISUAL_SCENE)
            ++visualScenes;
        if (scenes == 2 * ScenesPerCore && visualScenes == 2 * ScenesPerCore)
            m_loop.Shutdown();
    }
    void startCores(KlyBinaryViewFactory* factory)
    {
        uint16_t scene = factory->getWidgetClassIndex("KlyVisualScene");
        for (int c = 0; c < 2; ++c)
            cores.emplace_back([this, scene, c]() {
                // The scene roots outlive the publications, as a core's do.
                klytest::NullSceneRoot& root = roots[c];
                for (unsigned i = 0; i < ScenesPerCore; ++i)
                {
                    klytest::FakeWidget widget(scene);
                    widget.setImplementation(&root);
                    m_views->announceScene(0, &widget);
                }
            });
    }
    std::thread::id thread = std::this_thread::get_id();
    std::vector<std::thread> cores;
    klytest::NullSceneRoot roots[2];
    unsigned scenes = 0;
    unsigned visualScenes = 0;
    int wrongThread = 0;

private:
    KlyWorkLoop& m_loop;
    KlyViewFactoryOBXInit* m_views;
};

TEST(DisplayManagerScenesThreaded, TwoCoresAnnounceScenesToTheMainLoop)
{
    fs::path dir = fs::path(::testing::TempDir()) / "display_manager_scenes_threaded";
    fs::create_directories(dir);
    std::string file = (dir / "model.kvf").string();
    std::vector<uint8_t> bytes = klytest::sampleViewFile();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));

    KlyWorkLoop loop(65535);
    KlyMessengerImpl messenger(&loop);
    Loader loader(&messenger);
    KlyPluginHolder<5>* holder = KlyPluginHolder<5>::create(g_klyDisplayManagerSubPlugins, 0, nullptr);
    holder->setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
    ASSERT_TRUE(holder->initialize());
    MainLoop main(loop, static_cast<KlyViewFactoryOBXInit*>(holder->getPlugin(1)));
    ASSERT_TRUE(messenger.SubscribeSysMsg(&main));
    KlyMsgHandle h = messenger.CreateMsg(KLY_MID_KLY_VIEWFACTORY_BINARY, 0);
    messenger.AppendMsgParamUInt32(h, 1);
    messenger.AppendMsgParamPtr(h, file.c_str());
    messenger.PublishMsg(h);
    messenger.DestroyMsg(h);
    loop.RunBlocking("Main@KLY");
    for (auto& t : main.cores)
        t.join();
    EXPECT_EQ(2 * ScenesPerCore, main.scenes);
    EXPECT_EQ(2 * ScenesPerCore, main.visualScenes);
    EXPECT_EQ(0, main.wrongThread);
    messenger.UnsubscribeSysMsg(&main);
    holder->shutdown();
    KlyPluginHolder<5>::destroy(holder);
    loop.CancelAll();
}

} // namespace
