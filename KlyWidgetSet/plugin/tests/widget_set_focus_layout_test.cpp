/*
 * Drives the sub-plug-in by hand: scenes, managers, view factories and the library go in through
 * HandleInterface, and run levels are stepped with HandleRunlevel. The widget trees are built
 * first, the policies are brought in next, and only then are the tree roots reported with
 * widgetAdded, so that one stepMarker yields the focus and grid positions to check. The second
 * test does the same with two models sharing one plug-in.
 */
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
    // Null until the plug-in hands over a manager, and null again after tear-down, so the tests
    // read it to follow the manager's life.
    KlyFocusManager* focus = nullptr;
    void setFocusManager(KlyFocusManager* m) override { focus = m; }
    KlyFocusManager* getFocusManager() override { return focus; }
};

} // namespace

TEST(WidgetSetPlugin, FocusAndLayoutManagersPerSceneWithTheirPolicies)
{
    klytest::WidgetHarness h;
    // The test picks these ids itself and later finds the bound functions in the core's user
    // actions under the same numbers.
    h.model.functions["focusNext"] = 300;
    h.model.functions["focusPrevious"] = 301;
    FocusScene scene;
    scene.record = h.scene.record;
    // The record is a copy of the harness scene's, so its sceneRoot must be redirected here, or
    // code going from the record to the root would miss the scene that keeps the focus manager.
    scene.record.sceneRoot = &scene;
    scene.sceneWidget = h.sceneWidget;

    HarnessWidget* root = h.make("KlyContainer");
    root->setInt("width", 90);
    root->setInt("height", 30);
    h.factory.feature(root, "StateFocused", h.record(), false);
    // Kept in a variable because focusedIndex is read and changed through this feature further
    // down.
    HarnessFeature* autoFocus = h.factory.feature(root, "AutoFocus", h.record(), false);
    h.factory.feature(root, "LayoutPolicyGrid", h.record(), false);
    std::vector<HarnessWidget*> buttons;
    for (int i = 0; i < 3; ++i)
    {
        buttons.push_back(h.make("KlyRectangle", root));
        h.factory.feature(buttons.back(), "StateFocused", h.record(), false);
    }

    // Declared after the harness and the scene, so it is destroyed before the objects it holds
    // pointers to.
    KlyWidgetSetOBXInit plugin;
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &scene);
    // Announced again: no second focus or layout manager.
    plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &scene);
    // Focus and layout managers are counted together: one scene gives 2, and a second pair would
    // have given 4.
    EXPECT_EQ(2u, plugin.managerCount());
    ASSERT_NE(nullptr, scene.focus);
    KlyLayoutManager* layout = plugin.layoutManagerOf(&scene);
    ASSERT_NE(nullptr, layout);
    // The publications come back through the messenger.
    plugin.HandleInterface(KLY_IID_FOCUS_MANAGER, KLY_INTERFACE_TOKEN, 0, scene.focus);
    plugin.HandleInterface(KLY_IID_LAYOUT_MANAGER, KLY_INTERFACE_TOKEN, 0, layout);

    // Policies wait for the view factory and the own library.
    plugin.HandleRunlevel(1, 1);
    // A level is stepped after each announcement, so the three checks see neither condition met,
    // then the factory alone, then both.
    EXPECT_FALSE(plugin.policiesInstalled());
    plugin.HandleInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 0, &h.factory);
    plugin.HandleRunlevel(2, 1);
    EXPECT_FALSE(plugin.policiesInstalled());
    plugin.HandleInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, plugin.library());
    plugin.HandleRunlevel(3, 1);
    EXPECT_TRUE(plugin.policiesInstalled());

    KlyFocusManagerImpl* focus = static_cast<KlyFocusManagerImpl*>(scene.focus);
    KlyLayoutManagerImpl* layoutImpl = static_cast<KlyLayoutManagerImpl*>(layout);
    // Only the root is reported, and only once the policies are in; the checks on the buttons show
    // that its children are covered too.
    focus->widgetAdded(root, h.record());
    layoutImpl->widgetAdded(root, h.record());
    h.stepMarker();
    EXPECT_EQ(buttons[0], focus->getFocusedWidget());
    // The grid splits the width of 90 among three children: cells of 30, starting at 0, 30 and 60.
    EXPECT_EQ(30, buttons[1]->getInt("x"));
    EXPECT_EQ(30, buttons[2]->getInt("width"));

    // focusNext and focusPrevious move from the focused widget.
    KlyActionRecord next = h.core.userActions[300];
    KlyActionRecord previous = h.core.userActions[301];
    // Stops the test if a name was not bound to its id, since the pointers are called below.
    ASSERT_NE(nullptr, next.implementation);
    ASSERT_NE(nullptr, previous.implementation);
    KlyParameterStackImpl& stack = h.interpreter.operandStack();
    next.implementation(next.target, stack);
    EXPECT_EQ(1, autoFocus->getInt("focusedIndex"));
    // The index already reads 1. It is passed through change() once more before the marker step,
    // and only after that step is the focused widget expected to be buttons[1].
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
    // The action record was copied before the tear-down, so the call still enters the bound
    // function; with a manager present the index would have gone from 0 to 1.
    EXPECT_EQ(0, autoFocus->getInt("focusedIndex"));
}

namespace {

// One model: a harness (its factory numbering feature classes forwards or
// backwards), its scene and a grid container of three focusable buttons
// with AutoFocus.
struct Model
{
    explicit Model(bool reversed)
    {
        // Done before the first feature is made, so that all features of the model follow one
        // numbering.
        if (reversed)
            h.factory.reverseFeatureNumbering();
        scene.record = h.scene.record;
        scene.record.sceneRoot = &scene;
        scene.sceneWidget = h.sceneWidget;
        root = h.make("KlyContainer");
        root->setInt("width", 90);
        root->setInt("height", 30);
        h.factory.feature(root, "StateFocused", h.record(), false);
        h.factory.feature(root, "AutoFocus", h.record(), false);
        h.factory.feature(root, "LayoutPolicyGrid", h.record(), false);
        for (int i = 0; i < 3; ++i)
        {
            buttons.push_back(h.make("KlyRectangle", root));
            h.factory.feature(buttons.back(), "StateFocused", h.record(), false);
        }
    }
    // Declared before the scene, so it outlives the scene, which uses its record and scene widget.
    klytest::WidgetHarness h;
    FocusScene scene;
    HarnessWidget* root = nullptr;
    std::vector<HarnessWidget*> buttons;
};

} // namespace

// Two models whose files number the feature classes apart: each scene's
// managers get their policies under their own factory's indices, whichever
// factory was announced last.
TEST(WidgetSetPlugin, TwoModelsNumberingFeaturesApartGetTheirOwnPolicies)
{
    // Each factory comes last once. If both scenes took the indices of the last one, the checks
    // would fail for the model whose factory came first.
    for (bool lastIsReversed : {false, true})
    {
        SCOPED_TRACE(lastIsReversed);
        Model forwards(false), backwards(true);
        // Equal indices would let the test pass without proving anything, so it stops here in that
        // case.
        ASSERT_NE(forwards.h.factory.getFeatureClassIndex("AutoFocus"),
                  backwards.h.factory.getFeatureClassIndex("AutoFocus"));
        ASSERT_NE(forwards.h.factory.getFeatureClassIndex("LayoutPolicyGrid"),
                  backwards.h.factory.getFeatureClassIndex("LayoutPolicyGrid"));
        KlyWidgetSetOBXInit plugin;
        for (Model* m : {&forwards, &backwards})
        {
            plugin.HandleInterface(KLY_IID_VISUAL_SCENE, KLY_INTERFACE_TOKEN, 0, &m->scene);
            // The scene must be announced first: that call fills scene.focus and creates the
            // layout manager looked up on the next line.
            plugin.HandleInterface(KLY_IID_FOCUS_MANAGER, KLY_INTERFACE_TOKEN, 0, m->scene.focus);
            plugin.HandleInterface(KLY_IID_LAYOUT_MANAGER, KLY_INTERFACE_TOKEN, 0, plugin.layoutManagerOf(&m->scene));
        }
        Model* last = lastIsReversed ? &backwards : &forwards;
        Model* first = lastIsReversed ? &forwards : &backwards;
        plugin.HandleInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 0, &first->h.factory);
        plugin.HandleInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 0, &last->h.factory);
        plugin.HandleInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, plugin.library());
        plugin.HandleRunlevel(3, 1);
        ASSERT_TRUE(plugin.policiesInstalled());
        for (Model* m : {&forwards, &backwards})
        {
            KlyFocusManagerImpl* focus = static_cast<KlyFocusManagerImpl*>(m->scene.focus);
            KlyLayoutManagerImpl* layout = static_cast<KlyLayoutManagerImpl*>(plugin.layoutManagerOf(&m->scene));
            ASSERT_NE(nullptr, focus);
            ASSERT_NE(nullptr, layout);
            focus->widgetAdded(m->root, m->h.record());
            layout->widgetAdded(m->root, m->h.record());
            // Each model steps its own harness, as the two share nothing but the plug-in.
            m->h.stepMarker();
            EXPECT_EQ(m->buttons[0], focus->getFocusedWidget());
            EXPECT_EQ(30, m->buttons[1]->getInt("x"));
            EXPECT_EQ(60, m->buttons[2]->getInt("x"));
        }
        plugin.HandleRunlevel(756, -1);
    }
}
