// Input managers register with the scene's renderer link from the main loop
// while the model loop runs the scene: the requests travel to the model loop,
// an unregistration returns once the client is out, and a registration that
// never reached the abstractor leaves with its unregistration.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "OpenVGSceneLink.h"
#include "SceneConnectorImpl.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"

using kly::openvg::KlyRect;
using kly::openvg::OpenVGSceneLink;
using kly::openvg::SceneConnectorImpl;
using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

class LoopCore : public klytest::StubCoreRuntime
{
public:
    KlyWorkLoop* getWorkLoop() override { return loop; }
    KlyWorkLoop* loop = nullptr;
};

class Client : public SceneChangeListener
{
public:
    void objectAdded(KlyWidgetModel*) override { ++added; }
    void objectChanged(KlyWidgetModel*) override {}
    void objectRemoved(KlyWidgetModel*) override {}
    void objectReordered(KlyWidgetModel*) override {}
    void changesDelivered() override {}
    void visitWidget(KlyWidgetModel*) override {}
    int added = 0;
};

struct LoopScene
{
    LoopScene() : sceneWidget(m.scene), view(sceneWidget.child(m.view))
    {
        sceneWidget.props.booleans[m.widgetProperty(m.scene, "visible")] = true;
        view.props.booleans[m.widgetProperty(m.view, "visible")] = true;
        FakeWidget& r = view.child(m.rectangle);
        r.props.booleans[m.widgetProperty(m.rectangle, "visible")] = true;
        r.props.numbers[m.widgetProperty(m.rectangle, "width")] = 10;
        r.props.numbers[m.widgetProperty(m.rectangle, "height")] = 10;
        m.root.record.widgetContext = &m.context;
        m.context.coreRuntime = &core;
        core.loop = &loop;
        EXPECT_TRUE(loop.Run("model"));
        link.reset(new OpenVGSceneLink(&m.root, nullptr));
        // The renderer starts on the model loop.
        EXPECT_TRUE(onLoop([this] {
            connector.reset(link->createConnector(200, 100, SceneConnectorImpl::CapabilityOpenVGSet));
            link->createAbstractor(connector.get(), &primary, 0, false);
        }));
    }
    ~LoopScene()
    {
        loop.Shutdown();
        link.reset();
    }
    bool onLoop(std::function<void()> f) { return klyloop::runOnLoop(loop, std::move(f)); }
    // A frame on the model loop: the view is added again, the client fetches.
    int frame(Client& c)
    {
        int added = -1;
        onLoop([&] {
            link->abstractor()->widgetAdded(&view);
            KlyRect dirty{};
            if (link->sceneChanged(&c))
                link->abstractor()->processChangedWidgets(dirty, &c, true);
            added = c.added;
        });
        return added;
    }
    bool registered(Client& c) { return registered(static_cast<SceneChangeListener*>(&c)); }
    // By address only: also for a client already deleted.
    bool registered(SceneChangeListener* c)
    {
        bool known = false;
        onLoop([&] { known = link->abstractor()->clientRecord(c) != nullptr; });
        return known;
    }

    Model m;
    LoopCore core;
    KlyWorkLoop loop;
    FakeWidget sceneWidget;
    FakeWidget& view;
    Client primary;
    std::unique_ptr<SceneConnectorImpl> connector;
    std::unique_ptr<OpenVGSceneLink> link;
};

} // namespace

TEST(OpenVGLinkThreaded, RegistrationFromTheMainLoopReachesTheModelLoop)
{
    klyloop::Watchdog watchdog;
    LoopScene s;
    Client input;
    s.link->registerClient(&input);
    EXPECT_GT(s.frame(input), 0) << "registered on the model loop before the frame";
    s.link->unregisterClient(&input);
    EXPECT_FALSE(s.registered(input)) << "out once unregisterClient returned";
    EXPECT_TRUE(s.registered(s.primary));
}

TEST(OpenVGLinkThreaded, RegistrationStillQueuedLeavesWithItsUnregistration)
{
    klyloop::Watchdog watchdog;
    LoopScene s;
    Client input;
    klyloop::Signal busy, release;
    klyloop::FunctionTask block([&] {
        busy.raise();
        release.wait();
    });
    s.loop.PerformTask(&block, 16);
    ASSERT_TRUE(busy.wait());
    s.link->registerClient(&input);
    s.link->unregisterClient(&input);  // must not wait for the blocked loop
    release.raise();
    EXPECT_FALSE(s.registered(input));
}

TEST(OpenVGLinkThreaded, ManyClientsFromSeveralThreadsWhileFramesRun)
{
    klyloop::Watchdog watchdog;
    LoopScene s;
    std::vector<Client> clients(24);
    std::atomic<bool> stop{false};
    std::thread frames([&] {
        Client watcher;
        s.onLoop([&] { s.link->registerClient(&watcher); });
        while (!stop.load())
            s.frame(watcher);
        s.onLoop([&] { s.link->unregisterClient(&watcher); });
    });
    std::vector<std::thread> managers;
    for (int t = 0; t < 3; ++t)
        managers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (size_t i = t; i < clients.size(); i += 3)
                {
                    s.link->registerClient(&clients[i]);
                    if (round % 2 == 1)
                        s.link->unregisterClient(&clients[i]);
                }
        });
    for (auto& m : managers)
        m.join();
    stop.store(true);
    frames.join();
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_FALSE(s.registered(clients[i])) << i << ": the last call unregistered it";
}

// An unregistration from the main loop waits as long as the model loop is
// held by another task, longer than any fixed bound would, and returns only
// once the loop has taken the client out: the client can be deleted then
// and no later frame reaches it.
TEST(OpenVGLinkThreaded, UnregistrationWaitsForAHeldLoopThenTheClientGoes)
{
    klyloop::Watchdog watchdog(30);
    LoopScene s;
    std::unique_ptr<Client> input(new Client());
    s.link->registerClient(input.get());
    ASSERT_GT(s.frame(*input), 0);
    klyloop::Signal busy, release, returned;
    klyloop::FunctionTask block([&] {
        busy.raise();
        release.wait(1, 20000);
    });
    s.loop.PerformTask(&block, 16);
    ASSERT_TRUE(busy.wait());
    std::thread manager([&] {
        s.link->unregisterClient(input.get());
        returned.raise();
    });
    // Held for longer than an unregistration used to wait (2 s): it has not
    // given up.
    EXPECT_FALSE(returned.wait(1, 2500));
    release.raise();
    EXPECT_TRUE(returned.wait(1, 10000));
    manager.join();
    SceneChangeListener* gone = input.get();
    input.reset();
    EXPECT_FALSE(s.registered(gone));
    Client watcher;
    s.link->registerClient(&watcher);
    EXPECT_TRUE(s.registered(watcher));
    // Frames and a removal reach the clients still registered only.
    s.frame(watcher);
    EXPECT_TRUE(s.onLoop([&] { s.link->abstractor()->widgetRemoved(&s.view, 0); }));
    s.frame(watcher);
    EXPECT_TRUE(s.registered(s.primary));
}

// A model loop that stops while an unregistration waits runs no task any
// more: the unregistration takes the client out itself and returns.
TEST(OpenVGLinkThreaded, UnregistrationTakesTheClientOutOfAStoppedLoop)
{
    klyloop::Watchdog watchdog(30);
    LoopScene s;
    Client input;
    s.link->registerClient(&input);
    ASSERT_GT(s.frame(input), 0);
    klyloop::Signal busy, release, returned;
    // The held task stops its loop: the loop ends after it, the queued
    // registration task stays unrun.
    klyloop::FunctionTask block([&] {
        busy.raise();
        release.wait(1, 20000);
        s.loop.Shutdown();
    });
    s.loop.PerformTask(&block, 16);
    ASSERT_TRUE(busy.wait());
    std::thread manager([&] {
        s.link->unregisterClient(&input);
        returned.raise();
    });
    release.raise();
    s.loop.Shutdown();
    EXPECT_TRUE(returned.wait(1, 10000));
    manager.join();
    // The loop has stopped: the abstractor is read here.
    EXPECT_EQ(s.link->abstractor()->clientRecord(&input), nullptr);
    EXPECT_NE(s.link->abstractor()->clientRecord(&s.primary), nullptr);
}
