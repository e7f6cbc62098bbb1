#include <gtest/gtest.h>

#include "KlyFocusManager.h"
#include "KlyInterfaceIds.h"
#include "KlyLayoutManager.h"
#include "KlyWidgetHarness.h"
#include "KlyWidgetSetOBXInit.h"
#include "focus/KlyFocusManagerImpl.h"
#include "layout/KlyLayoutManagerImpl.h"

using klytest::HarnessFeature;
using klytest::HarnessWidget;

namespace {

// A visual scene root of the harness that keeps its focus manager.
class FocusScene : public klytest::HarnessScene
{
public:
    KlyFocusManager* focus = nullptr;
    void setFocusManager(KlyFocusManager* m) override { focus = m; }
    KlyFocusManager* getFocusManager() override { return focus; }
};

} // namespace

TEST(WidgetSetPlugin, FocusAndLayoutManagersPerSceneWithTheirPolicies)
{
    klytest::WidgetHarness h;
    h.model.functions["focusNext"] = 300;
    h.model.functions["focusPrevious"] = 301;
    FocusScene scene;
    scene.record = h.scene.record;
    scene.record.sceneRoot = &scene;
    scene.sceneWidget = h.sceneWidget;

    HarnessWidget* root = h.make("KlyContainer");
    root->setInt("width", 90);
    root->setInt("height", 30);
    h.factory.feature(root, "StateFocused", h.record(), false);
    HarnessFeature* autoFocus = h.factory.feature(root, "AutoFocus", h.record(), false);
    h.factory.feature(root, "LayoutPolicyGrid", h.record(), false);
    std::vector<HarnessWidget*> buttons;
    for (int i = 0; i < 3; ++i)
    {
        buttons.push_back(h.make("KlyRectangle", root));
        h.factory.feature(buttons.back(), "StateFocused", h.record(), false);
    }

    KlyWidgetSetOBXInit plugin;
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &scene);
    // Announced again: no second focus or layout manager.
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &scene);
    EXPECT_EQ(2u, plugin.managerCount());
    ASSERT_NE(nullptr, scene.focus);
    KlyLayoutManager* layout = plugin.layoutManagerOf(&scene);
    ASSERT_NE(nullptr, layout);
    // The publications come back through the messenger.
    plugin.HandleInterface(KLY_IID_FOCUS_MANAGER, KLY_INTERFACE_TOKEN, 0, scene.focus);
    plugin.HandleInterface(KLY_IID_LAYOUT_MANAGER, KLY_INTERFACE_TOKEN, 0, layout);

    // Policies wait for the view factory and the own library.
    plugin.HandleRunlevel(1, 1);
    EXPECT_FALSE(plugin.policiesInstalled());
    plugin.HandleInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 0, &h.factory);
    plugin.HandleRunlevel(2, 1);
    EXPECT_FALSE(plugin.policiesInstalled());
    plugin.HandleInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, plugin.library());
    plugin.HandleRunlevel(3, 1);
    EXPECT_TRUE(plugin.policiesInstalled());

    KlyFocusManagerImpl* focus = static_cast<KlyFocusManagerImpl*>(scene.focus);
    KlyLayoutManagerImpl* layoutImpl = static_cast<KlyLayoutManagerImpl*>(layout);
    focus->widgetAdded(root, h.record());
    layoutImpl->widgetAdded(root, h.record());
    h.stepMarker();
    EXPECT_EQ(buttons[0], focus->getFocusedWidget());
    EXPECT_EQ(30, buttons[1]->getInt("x"));
    EXPECT_EQ(30, buttons[2]->getInt("width"));

    // focusNext and focusPrevious move from the focused widget.
    KlyActionRecord next = h.core.userActions[300];
    KlyActionRecord previous = h.core.userActions[301];
    ASSERT_NE(nullptr, next.implementation);
    ASSERT_NE(nullptr, previous.implementation);
    KlyParameterStackImpl& stack = h.interpreter.operandStack();
    next.implementation(next.target, stack);
    EXPECT_EQ(1, autoFocus->getInt("focusedIndex"));
    autoFocus->change("focusedIndex", 1);
    h.stepMarker();
    EXPECT_EQ(buttons[1], focus->getFocusedWidget());
    previous.implementation(previous.target, stack);
    EXPECT_EQ(0, autoFocus->getInt("focusedIndex"));

    // Going down through 756 the managers go away.
    plugin.HandleRunlevel(756, -1);
    EXPECT_EQ(0u, plugin.managerCount());
    EXPECT_EQ(nullptr, scene.focus);
    // With no focus manager focusNext does nothing.
    next.implementation(next.target, stack);
    EXPECT_EQ(0, autoFocus->getInt("focusedIndex"));
}
