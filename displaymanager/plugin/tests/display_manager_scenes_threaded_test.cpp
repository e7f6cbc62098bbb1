// Two core threads build scenes from one loaded view file at the same time;
// the main work loop receives every scene publication (78, and 79 for the
// visual ones), on its own thread. The scenes are let go of once every
// publication arrived.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyDisplayManagerOBXInit.h"
#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlySceneRoot.h"
#include "property_test_support.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlySampleModel.h"
#include "KlyMessengerLoader.h"
#include "messenger/KlyMessengerImpl.h"
#include "workloop/KlyWorkLoop.h"

namespace fs = std::filesystem;

namespace {

// Two cores with 50 scenes each give 100 publications of either kind, the number at which the main
// loop stops.
unsigned const ScenesPerCore = 50;

// Receives the interfaces on the main loop and starts the cores from there. The publication
// counters are plain integers because they belong to the loop's thread; failures is atomic because
// both cores may raise it.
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
        // The object arrives untyped, so it is first cast to the interface it was published as and
        // only then down to the concrete factory.
        if (id == KLY_IID_VIEW_FACTORY)
            startCores(static_cast<KlyBinaryViewFactory*>(static_cast<KlyViewFactory*>(object)));
        else if (id == KLY_IID_SCENE)
            ++scenes;
        else if (id == KLY_IID_VISUAL_SCENE)
            ++visualScenes;
        // Both kinds must be complete, since the last scene's two publications arrive one after
        // the other.
        if (scenes == 2 * ScenesPerCore && visualScenes == 2 * ScenesPerCore)
            m_loop.Shutdown();
    }
    void startCores(KlyBinaryViewFactory* factory)
    {
        m_factory = factory;
        for (int c = 0; c < 2; ++c)
        {
            // Each core is made here and used on its own thread only.
            KlyCoreContext* context = contexts[c].ctx();
            // The factory is set before the thread starts, so the thread is sure to see it.
            context->viewFactory = factory;
            // The loop variables are captured by value because they are gone or changed when the
            // thread runs. Only this object is shared, and it has to outlive the threads.
            cores.emplace_back([this, c, context, factory]() {
                KlyCreationRecord record;
                record.widgetContext = context;
                for (unsigned i = 0; i < ScenesPerCore; ++i)
                {
                    KlyWidgetModel* root = factory->createScene("Main", &record);
                    if (root == nullptr)
                        ++failures;
                    else
                        built[c].push_back(root);
                }
            });
        }
    }
    // After the threads are joined: every scene is shut down and destroyed
    // with its core's context.
    void letGo()
    {
        for (int c = 0; c < 2; ++c)
        {
            KlyCreationRecord record;
            record.widgetContext = contexts[c].ctx();
            for (KlyWidgetModel* root : built[c])
            {
                static_cast<KlySceneRoot*>(root->getImplementation())->shutdownScene();
                m_factory->prepareWidgetForDeletion(root, &record);
                m_factory->destroyView(root, &record);
            }
            built[c].clear();
        }
    }
    // This is taken at construction, so the object must be made on the thread that later runs the
    // loop.
    std::thread::id thread = std::this_thread::get_id();
    std::vector<std::thread> cores;
    proptest::PropCore contexts[2];
    std::vector<KlyWidgetModel*> built[2];
    std::atomic<int> failures{0};
    unsigned scenes = 0;
    unsigned visualScenes = 0;
    int wrongThread = 0;

private:
    KlyWorkLoop& m_loop;
    KlyViewFactoryOBXInit* m_views;
    KlyBinaryViewFactory* m_factory = nullptr;
};

// The receiver is subscribed before the view file message is published, so it cannot miss the
// factory that starts the cores.
TEST(DisplayManagerScenesThreaded, TwoCoresBuildScenesOfOneFactory)
{
    fs::path dir = fs::path(::testing::TempDir()) / "display_manager_scenes_threaded";
    fs::create_directories(dir);
    std::string file = (dir / "model.kvf").string();
    std::vector<uint8_t> bytes = klytest::sampleViewFile();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));

    KlyWorkLoop loop(65535);
    KlyMessengerImpl messenger(&loop);
    klytest::MessengerLoader loader(&messenger);
    KlyPluginHolder<5>* holder = KlyPluginHolder<5>::create(g_klyDisplayManagerSubPlugins, 0, nullptr);
    // The holder gets its loader, and through it the messenger, before initialize().
    holder->setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
    ASSERT_TRUE(holder->initialize());
    MainLoop main(loop, static_cast<KlyViewFactoryOBXInit*>(holder->getPlugin(1)));
    ASSERT_TRUE(messenger.SubscribeSysMsg(&main));
    // The display manager's library first, so the scenes get their roots.
    KlyDisplayManagerWidgetLibrary library;
    messenger.PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, static_cast<KlyWidgetLibrary*>(&library));
    KlyMsgHandle h = messenger.CreateMsg(KLY_MID_KLY_VIEWFACTORY_BINARY, 0);
    messenger.AppendMsgParamUInt32(h, 1);
    // The message carries a pointer to the path; file lives until the end of the test, well past
    // the run of the loop.
    messenger.AppendMsgParamPtr(h, file.c_str());
    messenger.PublishMsg(h);
    messenger.DestroyMsg(h);
    loop.RunBlocking("Main@KLY");
    // The threads may still be finishing when the loop has ended. Joining them first makes the
    // failure count final and the scene lists free to use.
    for (auto& t : main.cores)
        t.join();
    EXPECT_EQ(0, main.failures.load());
    main.letGo();
    EXPECT_EQ(2 * ScenesPerCore, main.scenes);
    EXPECT_EQ(2 * ScenesPerCore, main.visualScenes);
    EXPECT_EQ(0, main.wrongThread);
    // The receiver is taken off the messenger while both still exist, and the holder is shut down
    // before it is destroyed.
    messenger.UnsubscribeSysMsg(&main);
    holder->shutdown();
    KlyPluginHolder<5>::destroy(holder);
    loop.CancelAll();
}

} // namespace
