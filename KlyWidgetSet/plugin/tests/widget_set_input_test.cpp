/*
 * Follows the input managers by their effects: a touch published into a core's events must raise a
 * widget's press counter, and a scene's renderer link must gain and lose the manager as its
 * client. Each test registers its button's rectangle with the fake that resolves touches,
 * publishes, and then calls DeliverEvents before it reads the counters.
 */
#include <gtest/gtest.h>

#include "KlyInputEvents.h"
#include "KlyInputFixtures.h"
#include "KlyInterfaceIds.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetOBXInit.h"
#include "input/KlyInputManagerImpl.h"

using klytest::HarnessWidget;

namespace {

// Counts the presses the widget's reaction saw.
struct PressedWidget
{
    HarnessWidget* w;
    unsigned presses = 0;
    PressedWidget(klytest::WidgetHarness& h, klytest::HarnessScene& scene)
    {
        w = h.factory.make("KlyRectangle", &scene.record, h.sceneWidget);
        h.factory.feature(w, "StateTouched", &scene.record, false);
        // The script captures this, so the object must stay at its address and outlive any
        // delivery that can run the script.
        h.factory.feature(w, "TouchPressed", &scene.record, false)
            ->setScript("touchPressed", [this](KlyParameterStackImpl& s) {
                int32_t x;
                // The four operands must come off before the result goes on; their values do not
                // matter, so they share one variable.
                for (int i = 0; i < 4; ++i)
                    s.Scalar_PopValue(KLY_TYPE_INT32, &x, 4);
                ++presses;
                bool b = true;
                return s.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
            });
    }
};

} // namespace

// One input manager per scene (a repeated announcement makes no second),
// wrong tokens and null scenes make none; connected at 756 up (scenes of
// later announcements stay unconnected); destroyed at 756 down.
TEST(WidgetSetPlugin, InputManagersPerSceneAndRunLevels)
{
    klytest::WidgetHarness h;
    klytest::FakeRendererLink link;
    h.scene.setRendererLink(static_cast<KlyRendererLink*>(&link));
    klytest::HarnessScene late;
    late.record = h.scene.record;
    late.record.sceneRoot = &late;
    klytest::FakeRendererLink lateLink;
    late.setRendererLink(static_cast<KlyRendererLink*>(&lateLink));
    PressedWidget button(h, h.scene);
    // The touches at 10, 10 below fall inside this 50 by 50 area.
    link.map.add(button.w, 0, 0, 50, 50);

    KlyWidgetSetOBXInit plugin;
    // Both refused announcements come before the valid one, so a manager made for either would
    // show as a count above 0.
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN + 1, 0, &h.scene);
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, nullptr);
    EXPECT_EQ(0u, plugin.inputManagerCount());
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &h.scene);
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &h.scene);
    EXPECT_EQ(1u, plugin.inputManagerCount());
    ASSERT_NE(nullptr, plugin.inputManagerOf(&h.scene));

    // Mapped touches reach the scene's widgets once.
    klytest::MappedInputPublisher pub(h.events);
    pub.touch(0, 1, 0, 10, 10, 0, 1);
    pub.touch(0, 1, 1, 10, 10, 0, 1);
    h.events.DeliverEvents();
    // The press arrives while the renderer link has no client yet, so mapped touches do not depend
    // on the connection made at 756.
    EXPECT_EQ(1u, button.presses);

    EXPECT_EQ(756u, plugin.HandleRunlevel(755, 1));
    EXPECT_EQ(nullptr, link.client);
    EXPECT_EQ(756u, plugin.HandleRunlevel(756, 1));
    // The link holds the manager under its client interface; the downcast makes both pointers the
    // same type for the comparison.
    EXPECT_EQ(plugin.inputManagerOf(&h.scene), static_cast<KlyInputManagerImpl*>(link.client));
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &late);
    EXPECT_EQ(2u, plugin.inputManagerCount());
    EXPECT_EQ(nullptr, lateLink.client);

    EXPECT_EQ(756u, plugin.HandleRunlevel(756, -1));
    EXPECT_EQ(0u, plugin.inputManagerCount());
    EXPECT_EQ(0u, plugin.managerCount());
    // The link must let go of the manager, or the renderer would keep a pointer to a destroyed
    // object.
    EXPECT_EQ(nullptr, link.client);
    pub.touch(0, 1, 0, 10, 10, 0, 2);
    pub.touch(0, 1, 1, 10, 10, 0, 2);
    h.events.DeliverEvents();
    // The count stays at 1: the second touch pair was delivered, but no manager is left to pass it
    // on.
    EXPECT_EQ(1u, button.presses);
}

// Two models (cores) each with its own scene: each input manager reads only
// its own core's events.
TEST(WidgetSetPlugin, InputManagersOfTwoModels)
{
    klytest::WidgetHarness a, b;
    PressedWidget pa(a, a.scene), pb(b, b.scene);
    // A touch resolver is enough here, as no run level is stepped and no renderer link gets
    // connected.
    klytest::FakeTouchResolver ra, rb;
    ra.map.add(pa.w, 0, 0, 50, 50);
    rb.map.add(pb.w, 0, 0, 50, 50);
    a.scene.setTouchResolver(static_cast<KlyTouchResolver*>(&ra));
    b.scene.setTouchResolver(static_cast<KlyTouchResolver*>(&rb));
    KlyWidgetSetOBXInit plugin;
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &a.scene);
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &b.scene);
    klytest::MappedInputPublisher pub(b.events);
    pub.touch(0, 1, 0, 10, 10, 0, 1);
    pub.touch(0, 1, 1, 10, 10, 0, 1);
    b.events.DeliverEvents();
    // The first core delivers too, so its count of 0 does not come merely from events left
    // waiting.
    a.events.DeliverEvents();
    EXPECT_EQ(0u, pa.presses);
    EXPECT_EQ(1u, pb.presses);
}
