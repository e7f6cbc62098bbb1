// The display-manager plug-in's evdev devices end to end (Linux builds): a
// type 0 touch screen from message 550 on a FIFO, bound at run level 751 to
// the core runtime of its display's scene, started at 1000 on that core's
// work loop, publishing raw touch events into the core's event system, and
// stopped going down through 1000.

#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "KlyEvdevWriter.h"
#include "KlyInterfaceDoubles.h"
#include "events/KlyInternalEventSystem.h"
#include "plugin_test_support.h"
#include "workloop/KlyWorkLoop.h"

namespace {

struct LoopCore : klytest::StubCoreRuntime
{
    KlyWorkLoop* loop = nullptr;
    explicit LoopCore(uint16_t user) : klytest::StubCoreRuntime(user) {}
    KlyWorkLoop* getWorkLoop() override { return loop; }
};

} // namespace

TEST(DisplayManagerEvdev, ATouchScreenOfTheConfigurationReachesItsCore)
{
    klytest::EvdevFifo fifo(::testing::TempDir() + "plugin_touch.fifo");
    KlyInternalEventSystemImpl events(true);
    std::mutex mutex;
    std::vector<int32_t> statuses;
    int subscriber = 0;
    ASSERT_TRUE(events.Subscribe(SubscribeToGroup, 11, 0, &subscriber,
                                 KlyFunctor1<void, KlyEventHandle>::fromCallable([&](KlyEventHandle h) {
                                     KlyEvent e(h);
                                     int32_t status = -1;
                                     events.ReadValue(e, 1, 7, &status, 4);
                                     std::lock_guard<std::mutex> lock(mutex);
                                     statuses.push_back(status);
                                 })));
    KlyWorkLoop loop(3);
    ASSERT_TRUE(loop.Run("Touch@KLY"));
    LoopCore core(0x21);
    core.loop = &loop;
    core.context.internalEventSystem = &events;
    klytest::NullModelContext model;
    core.context.modelContext = &model;
    klytest::NullSceneRoot scene;
    scene.record.widgetContext = &core.context;
    {
        Plugin p;
        ASSERT_TRUE(p.holder->initialize());
        KlyInputDeviceOBXInit* input = p.sub<KlyInputDeviceOBXInit>(4);
        // Type 0 on display 0: event id 5, 800 x 480, raw 0..4095 both ways.
        p.send(KLY_MID_KLY_TOUCH_SCREEN, "uupuuuiiii",
               {0, 0, text(fifo.path().c_str()), 5, 800, 480, 4095, 0, 4095, 0});
        ASSERT_EQ(1u, input->getDeviceCount());
        fifo.dropKeeper();
        p.interface(KLY_IID_CORE_RUNTIME, static_cast<KlyCoreRuntime*>(&core));
        p.interface(KLY_IID_VISUAL_SCENE, static_cast<KlySceneRoot*>(&scene));
        input->HandleRunlevel(751, 1);
        EXPECT_EQ(&core, input->getDevice(0).core);
        input->HandleRunlevel(1000, 1);
        klytest::EvdevWriter tap;
        tap.abs(3, 2048).abs(2, 2048).key(330, 1).syn().key(330, 0).syn();
        ASSERT_TRUE(fifo.write(tap));
        for (int i = 0; i < 400; ++i)
        {
            events.DeliverEvents();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (statuses.size() >= 4)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        input->HandleRunlevel(1000, -1);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(statuses, (std::vector<int32_t>{4, 0, 2, 5}));
    }
    loop.Shutdown();
}

#endif
