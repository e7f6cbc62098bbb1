/*
 * Checks the plug-in's run-level answers, which interfaces it accepts, the animator made for a
 * scene and the binding of widget functions to a core. Each test feeds interfaces straight into
 * its own plug-in and reads the outcome from the plug-in's accessors, the scene or a script call.
 */
#include <gtest/gtest.h>

#include "KlyInterfaceIds.h"
#include "KlySceneConfigurationMap.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetOBXInit.h"
#include "KlyResourcer.h"

namespace {

// A visual scene root of the harness that keeps its animator.
class AnimatedScene : public klytest::HarnessScene
{
public:
    KlyAnimator* animator = nullptr;
    void setAnimator(KlyAnimator* a) override { animator = a; }
    KlyAnimator* getAnimator() override { return animator; }
};

} // namespace

TEST(WidgetSetPlugin, AnswersTheWidgetInputLevelAndTakesOnlyItsToken)
{
    KlyWidgetSetOBXInit plugin;
    EXPECT_FALSE(plugin.initialize());
    EXPECT_EQ(plugin.HandleRunlevel(1, 1), 756);
    EXPECT_EQ(plugin.HandleRunlevel(756, -1), 756);
    plugin.HandleInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN + 1, 0, plugin.library());
    EXPECT_FALSE(plugin.ownLibrarySeen());
    // The address of an int plays a foreign library: the token is right, so only a comparison with
    // the plug-in's own library can refuse it.
    int other = 0;
    plugin.HandleInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, &other);
    EXPECT_FALSE(plugin.ownLibrarySeen());
    plugin.HandleInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, plugin.library());
    EXPECT_TRUE(plugin.ownLibrarySeen());
}

TEST(WidgetSetPlugin, OneAnimatorPerSceneWithThePeriodOfItsMaxFps)
{
    struct Case
    {
        bool configured;
        int32_t maxFps;
        uint32_t period;
    };
    // Integer division gives 1000 / 60 = 16; 1000 / 2000 = 0 is raised to 1; 0 and -5 are below 1
    // and fall back to 12.
    Case const cases[] = {{false, 0, 12}, {true, 60, 16}, {true, 0, 12}, {true, -5, 12}, {true, 2000, 1}, {true, 1, 1000}};
    for (Case const& c : cases)
    {
        klytest::WidgetHarness h;
        // The configuration entry is filed under this name, so the two must match for maxFPS to be
        // found.
        h.sceneWidget->setText("name", "main");
        AnimatedScene scene;
        scene.record = h.scene.record;
        scene.record.sceneRoot = &scene;
        scene.sceneWidget = h.sceneWidget;
        KlySceneConfigurationMap map;
        if (c.configured)
            map.findOrCreateScene("main")->setInt32("maxFPS", c.maxFps);
        {
            KlyWidgetSetOBXInit plugin;
            // The map goes in before the scene, so that maxFPS is available when the animator is
            // made.
            plugin.HandleInterface(KLY_IID_SCENE_CONFIGURATION_MAP, KLY_INTERFACE_TOKEN, 0, &map);
            plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &scene);
            ASSERT_NE(scene.animator, nullptr);
            KlyAnimator* first = scene.animator;
            plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &scene);
            EXPECT_EQ(scene.animator, first);
            EXPECT_EQ(plugin.firstAnimator(), first);
            // No second entry in the list: the repeated announcement added no animator.
            EXPECT_EQ(plugin.firstAnimator()->nextInList(), nullptr);
            EXPECT_EQ(plugin.firstAnimator()->period(), c.period) << c.maxFps;
        }
    }
}

TEST(WidgetSetPlugin, BindsTheWidgetFunctionsOfEveryCore)
{
    klytest::WidgetHarness h;
    KlyWidgetSetOBXInit plugin;
    plugin.HandleInterface(KLY_IID_CORE_RUNTIME, KLY_INTERFACE_TOKEN, 0, &h.core);
    klytest::HarnessWidget* panel = h.make("KlyContainer");
    h.make("KlyRectangle", panel);
    // No scene was announced, so the binding comes from the core alone; the panel holds one
    // rectangle, hence 1.
    EXPECT_EQ(h.call("widgetGetChildCount", panel), 1);
}
