// Scene roots: the dialog window behind the scene's own children, the
// dialog list of a round, the focused index, closing dialogs and shutting
// the scene down.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "scene_test_support.h"

namespace {

using klytest::FakeWidget;

// Exercises a scene root through whole rounds: setDialogs places the dialogs behind the scene
// widget's static children, and handleRound applies the recorded changes and updates the focused
// index, which counts static children first. A closed or stopped dialog is removed in one round
// and its widgets are destroyed in the next, so tests that check destruction run two rounds.
// Dialogs missing from a new list are hidden but stay in the window.
TEST(SceneRoot, ARoundWithoutDialogsFocusesTheOffset)
{
    for (unsigned children : {0u, 2u})
    {
        SCOPED_TRACE(children);
        dmtest::SceneFixture f(children);
        EXPECT_EQ(children, f.scene->getDialogOffset());
        EXPECT_EQ(0u, f.scene->getDialogCount());
        f.scene->setDialogs(nullptr, 0);
        f.scene->handleRound();
        // With no dialog the index equals the number of static children: 0 for none, 2 for two,
        // one past the last static child.
        EXPECT_EQ(static_cast<int32_t>(children), f.focusedIndex());
    }
}

TEST(SceneRoot, DialogsStandBehindTheStaticChildInListOrder)
{
    dmtest::SceneFixture f(1);
    klytest::RecordingSceneListener listener;
    f.scene->addSceneListener(&listener);
    f.view(0, 3);
    KlyViewManagerImpl* a = f.dialog();
    KlyViewManagerImpl* b = f.dialog();
    KlyViewManager* list[] = {a, b, a};
    f.scene->setDialogs(list, 3);
    // The repeated entry is placed once.
    ASSERT_EQ(2u, f.scene->getDialogCount());
    EXPECT_EQ(a, f.scene->getDialog(0));
    EXPECT_EQ(b, f.scene->getDialog(1));
    // Child 0 is the static child, so dialog i is the scene widget's child 1 + i.
    EXPECT_EQ(a->getWidget(), f.sceneWidget->getChild(nullptr, 1));
    EXPECT_EQ(nullptr, f.scene->getDialog(2));
    f.scene->handleRound();
    ASSERT_EQ(2u, listener.notes.size());
    EXPECT_EQ("added", listener.notes[0].what);
    // Another order: moved into place, one reordered for the scene widget.
    listener.notes.clear();
    KlyViewManager* swapped[] = {b, a};
    f.scene->setDialogs(swapped, 2);
    EXPECT_EQ(b, f.scene->getDialog(0));
    EXPECT_EQ(a, f.scene->getDialog(1));
    f.scene->handleRound();
    // Swapping two dialogs gives a single note that names the scene widget, not one note per moved
    // dialog.
    ASSERT_EQ(1u, listener.notes.size());
    EXPECT_EQ("reordered", listener.notes[0].what);
    EXPECT_EQ(f.sceneWidget, listener.notes[0].widget);
    // A shorter list hides the rest but keeps it.
    KlyViewManager* one[] = {b};
    f.scene->setDialogs(one, 1);
    EXPECT_EQ(KlyViewManagerImpl::Invisible, a->getVisibility());
    // Hidden dialogs still count, so getDialogCount is not the length of the last list.
    EXPECT_EQ(2u, f.scene->getDialogCount());
    f.scene->removeSceneListener(&listener);
}

// Lists with null entries: a null entry advances the position past a
// dialog left in place; a dialog of the window is moved to its entry's
// position (or the end), never added again. Each dialog stands once in the
// window and once among the scene widget's children, through rounds and the
// scene's teardown.
TEST(SceneRoot, NullEntriesNeverListADialogTwice)
{
    // Each letter is a dialog. window is the expected order after the second list, hidden the
    // dialogs in it that end up invisible. In "AB" then "-A" the null entry passes A at position
    // 0, then A is moved to position 1, which gives "BA" with nothing behind it to hide. In "AB"
    // then "-" the list ends after position 0, so B is hidden.
    struct Case
    {
        char const* first;
        char const* second;  // '-' a null entry
        char const* window;
        char const* hidden;
    } cases[] = {
        {"A", "-A", "A", ""},
        {"AB", "-A", "BA", ""},
        {"AB", "B-A", "BA", ""},
        {"A", "--BA", "BA", ""},
        {"ABC", "-A-", "BAC", ""},
        {"", "-A-A", "A", ""},
        {"AB", "-", "AB", "B"},
        {"ABC", "C--", "CAB", ""},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        dmtest::SceneFixture f(1);
        f.view(0, 3);
        // Only listed dialogs enter the window (and go with the scene).
        std::map<char, KlyViewManagerImpl*> byName;
        // Creates one dialog per distinct letter of both lists, so a letter used again refers to
        // the same dialog.
        for (char n : std::string(c.first) + c.second)
            if (n != '-' && byName.count(n) == 0)
                byName[n] = f.dialog();
        // Turns a list string into manager pointers, '-' becoming null. The letters are already in
        // the map, so the lookup inserts no new entry.
        auto list = [&](char const* names) {
            std::vector<KlyViewManager*> out;
            for (char const* p = names; *p != 0; ++p)
                out.push_back(*p == '-' ? nullptr : byName[*p]);
            f.scene->setDialogs(out.data(), static_cast<uint32_t>(out.size()));
        };
        list(c.first);
        f.scene->handleRound();
        list(c.second);
        std::string window;
        // Reads the window back as letters. A dialog standing there twice would appear twice, as
        // in "AA", and fail the comparison.
        for (uint32_t i = 0; i < f.scene->getDialogCount(); ++i)
            for (auto const& e : byName)
                if (f.scene->getDialog(i) == e.second)
                    window += e.first;
        EXPECT_EQ(c.window, window);
        // One static child plus one child per dialog. This has to hold before the loop below may
        // index the children.
        ASSERT_EQ(1u + window.size(), f.sceneWidget->getChildCount(nullptr));
        for (uint32_t i = 0; i < window.size(); ++i)
            EXPECT_EQ(byName[window[i]]->getWidget(), f.sceneWidget->getChild(nullptr, 1 + i));
        std::string hidden;
        for (char n : window)
            if (byName[n]->getVisibility() == KlyViewManagerImpl::Invisible)
                hidden += n;
        EXPECT_EQ(c.hidden, hidden);
        // Two rounds, so that both the applying of changes and the delayed destruction have run
        // before the count is checked again.
        f.scene->handleRound();
        f.scene->handleRound();
        EXPECT_EQ(window.size(), f.scene->getDialogCount());
    }
}

TEST(SceneRoot, AStoppedDialogIsRemovedAndTheFocusableOneFocused)
{
    dmtest::SceneFixture f(1);
    klytest::TraceRecorder traces(dmtest::sceneChannels());
    f.view(0, 3);
    KlyViewManagerImpl* a = f.dialog();
    KlyViewManagerImpl* b = f.dialog();
    KlyViewManager* list[] = {a, b};
    f.scene->setDialogs(list, 2);
    a->enterView(0);
    // b is hidden before it showed anything; a shows view 0.
    b->hide();
    b->hide();
    f.scene->handleRound();
    // Static child 0 and then a at 1. b stands behind a but is hidden, so the focus falls to a.
    EXPECT_EQ(1, f.focusedIndex());
    // b's manager is told to hide while visible: it stops and goes.
    b->show();
    b->enterView(0);
    f.scene->handleRound();
    // With b visible again, the dialog further back takes the focus: one static child plus
    // position 1 gives 2.
    EXPECT_EQ(2, f.focusedIndex());
    // Without a state machine the hide ends in Stopped, not merely in a hidden state, and the next
    // round takes the dialog out of the window.
    b->setStateMachine(nullptr);
    b->hide();
    f.scene->handleRound();
    EXPECT_EQ(KlyViewManagerImpl::Stopped, b->getState());
    EXPECT_TRUE(traces.containsStart("[KlySceneImpl<Base,DialogManagerPolicy>::handleSmallRound] removing popup "));
    EXPECT_EQ(1, f.focusedIndex());
    EXPECT_EQ(1u, f.scene->getDialogCount());
    // The stopped dialog is out of the window but its widget is not destroyed yet. The count must
    // grow in the following round.
    unsigned before = static_cast<unsigned>(f.factory.destroyed.size());
    f.scene->handleRound();
    EXPECT_GT(f.factory.destroyed.size(), before);
}

TEST(SceneRoot, ClosingADialogThatWasNeverInsertedRemovesItAtOnce)
{
    dmtest::SceneFixture f;
    KlyViewManagerImpl* a = f.dialog();
    // The widget is fetched before closing, since it is needed afterwards for the comparison and
    // for the lookup among the live widgets.
    KlyWidgetModel* w = a->getWidget();
    f.scene->closeDialog(a);
    f.scene->closeDialog(nullptr);
    // The close recorded its del directly, without waiting for a round. The null dialog added
    // nothing, so the count is 1.
    ASSERT_EQ(1u, f.scene->observers().pendingCount());
    EXPECT_EQ(w, f.scene->observers().pending()[0].widget);
    EXPECT_EQ(KlySceneObservers::OpDel, f.scene->observers().pending()[0].op);
    // The first round applies the removal, the second destroys the widget.
    f.scene->handleRound();
    f.scene->handleRound();
    EXPECT_EQ(0u, f.factory.live.count(static_cast<FakeWidget*>(w)));
}

TEST(SceneRoot, CreatedDialogsCarryTheirNameAndFocusFeatures)
{
    dmtest::SceneFixture f;
    klytest::NamedStateMachineHandle machine;
    KlyViewManagerImpl* a = f.dialog(&machine);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(&machine, a->getStateMachine());
    FakeWidget* w = static_cast<FakeWidget*>(a->getWidget());
    EXPECT_EQ("machine", w->props.strings[0]);
    EXPECT_EQ(3, f.factory.featureValue(w, "StateFocused", "focusable"));
    EXPECT_EQ(1, f.factory.featureValue(w, "AutoFocus", "focusFlow"));
    // A new dialog has no parent; it joins the scene widget only when setDialogs lists it. This
    // one never is, so it is closed explicitly.
    EXPECT_EQ(nullptr, w->getParent());
    f.scene->closeDialog(a);
    // Without the StateFocused feature class the dialog still comes, with
    // a report.
    klytest::ReportRecorder reports;
    // Renaming the entry makes the lookup by name fail. The second scene is created after it and
    // still has to deliver a dialog, with exactly one report.
    f.factory.features[1].name = "Renamed";
    KlyWidgetModel* other = f.factory.createScene("Main", &f.record);
    KlySceneImpl* scene = static_cast<KlySceneImpl*>(other->getImplementation());
    KlyViewManager* b = scene->createDialog(nullptr, nullptr);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(1u, reports.reports().size());
    EXPECT_EQ("KlyDisplayManager", reports.reports()[0].sender);
    EXPECT_EQ("Failure in resolving KlyScene properties", reports.reports()[0].text);
    // This scene was created by hand, so it is taken down by hand: close the dialog, shut the
    // scene down, then prepare and destroy its widget.
    scene->closeDialog(b);
    scene->shutdownScene();
    f.factory.prepareWidgetForDeletion(other, &f.record);
    f.factory.destroyView(other, &f.record);
}

TEST(SceneRoot, AttachmentsAndEmptyAnswers)
{
    dmtest::SceneFixture f;
    // Without a callback the answer is 0; once one is set, its own result is passed through.
    EXPECT_EQ(0u, f.scene->callSceneCallback());
    f.scene->setSceneCallback(KlyFunctor0<uint32_t>::fromCallable([]() { return 7u; }));
    EXPECT_EQ(7u, f.scene->callSceneCallback());
    EXPECT_EQ(nullptr, f.scene->getFocusedWidget());
    klytest::RecordingFocusManager focus;
    f.scene->setFocusManager(&focus);
    f.scene->setFocusedWidget(f.sceneWidget, f.scene->getCreationRecord());
    EXPECT_EQ(f.sceneWidget, f.scene->getFocusedWidget());
    int link = 0, resolver = 0;
    f.scene->setRendererLink(&link);
    f.scene->setTouchResolver(&resolver);
    EXPECT_EQ(&link, f.scene->getCreationRecord()->rendererLink);
    EXPECT_EQ(&resolver, f.scene->getCreationRecord()->touchResolver);
    EXPECT_EQ(f.scene, f.scene->getCreationRecord()->sceneRoot);
    klytest::RecordingSceneListener l;
    // Removing a listener that was never added answers false.
    EXPECT_FALSE(f.scene->removeSceneListener(&l));
    EXPECT_EQ(0, f.scene->getSceneId());
    // The id follows the widget's property at the time of the call: it was 0 above and is 42 as
    // soon as the property changes.
    f.sceneWidget->props.numbers[6] = 42;
    EXPECT_EQ(42, f.scene->getSceneId());
}

TEST(SceneRoot, ShutdownClosesTheDialogsAndCleansUp)
{
    dmtest::SceneFixture f;
    klytest::RecordingSceneListener listener;
    f.scene->addSceneListener(&listener);
    f.view(0, 3);
    f.view(1, 3);
    KlyViewManagerImpl* a = f.dialog();
    KlyViewManagerImpl* b = f.dialog();
    KlyViewManager* list[] = {a, b};
    f.scene->setDialogs(list, 2);
    a->enterView(0);
    b->enterView(1);
    f.scene->handleRound();
    // The views are fetched while the dialogs still exist, because after the shutdown only their
    // addresses are of use.
    KlyWidgetModel* view0 = a->getCurrentView();
    KlyWidgetModel* view1 = b->getCurrentView();
    // Cleared so that the first note below belongs to the shutdown and not to the round before it.
    listener.notes.clear();
    f.scene->shutdownScene();
    ASSERT_FALSE(listener.notes.empty());
    EXPECT_EQ("removed", listener.notes[0].what);
    EXPECT_EQ(f.sceneWidget, listener.notes[0].widget);
    // No round follows the shutdown, so the call itself must have applied the removals and
    // destroyed the views. The empty pending and removed lists confirm that nothing was left for
    // later.
    EXPECT_EQ(0u, f.factory.live.count(static_cast<FakeWidget*>(view0)));
    EXPECT_EQ(0u, f.factory.live.count(static_cast<FakeWidget*>(view1)));
    EXPECT_EQ(0u, f.scene->observers().pendingCount());
    EXPECT_EQ(0u, f.scene->observers().removedCount());
    f.scene->removeSceneListener(&listener);
}

} // namespace

namespace {

TEST(SceneRoot, AHiddenDialogThatIsClosedGoes)
{
    dmtest::SceneFixture f;
    f.view(0, 3);
    KlyViewManagerImpl* a = f.dialog();
    KlyViewManagerImpl* b = f.dialog();
    KlyViewManager* both[] = {a, b};
    f.scene->setDialogs(both, 2);
    a->enterView(0);
    b->enterView(0);
    f.scene->handleRound();
    // b leaves the list while its machine still wants a view: Hidden View,
    // and its hide is recorded. Its machine then goes.
    KlyViewManager* one[] = {a};
    f.scene->setDialogs(one, 1);
    f.scene->handleRound();
    f.scene->handleDialogRound();
    ASSERT_EQ(KlyViewManagerImpl::HiddenView, b->getState());
    // Only the address is used after the close, to look for the widget among the live ones.
    KlyWidgetModel* w = b->getWidget();
    f.scene->closeDialog(b);
    f.scene->handleRound();
    f.scene->handleRound();
    EXPECT_EQ(0u, f.factory.live.count(static_cast<FakeWidget*>(w)));
    // a is still listed and must survive the removal of b.
    EXPECT_EQ(1u, f.scene->getDialogCount());
}

TEST(SceneRoot, AHiddenDialogListedAgainStays)
{
    dmtest::SceneFixture f;
    f.view(0, 3);
    KlyViewManagerImpl* a = f.dialog();
    KlyViewManager* list[] = {a};
    f.scene->setDialogs(list, 1);
    a->enterView(0);
    f.scene->handleRound();
    f.scene->setDialogs(nullptr, 0);
    // The dialog part alone: the hide of the hidden dialog stays pending.
    f.scene->handleDialogRound();
    f.scene->handleDialogRound();
    // handleDialogRound does not apply the observers' operations, so the recorded hide is still
    // waiting. That is the situation this test needs before the dialog is listed again.
    ASSERT_TRUE(f.scene->observers().isPending(a->getWidget(), KlySceneObservers::OpHide));
    f.scene->setDialogs(list, 1);
    f.scene->handleRound();
    // An applied hide would have detached the widget. Listing the dialog before that must leave it
    // attached, in place and showing its view.
    EXPECT_EQ(f.sceneWidget, a->getWidget()->getParent());
    EXPECT_EQ(a, f.scene->getDialog(0));
    EXPECT_EQ(KlyViewManagerImpl::ShowView, a->getState());
}

TEST(SceneRoot, AWidgetRemovedTwiceInARoundIsDestroyedOnce)
{
    dmtest::SceneFixture f;
    KlyWidgetModel* w = f.factory.createWidget(f.viewClass(), nullptr, &f.record);
    f.sceneWidget->addChild(nullptr, w);
    // A listener removes it again after its removal was applied.
    struct Again : klytest::RecordingSceneListener
    {
        KlySceneImpl* scene = nullptr;
        void widgetRemoved(KlyWidgetModel* removed, KlyCreationRecord const* r) override
        {
            RecordingSceneListener::widgetRemoved(removed, r);
            // Only the first notification removes again. Without this condition, a repeated
            // notification would record yet another removal.
            if (notes.size() == 1)
                scene->remove(removed);
        }
    } again;
    again.scene = f.scene;
    f.scene->addSceneListener(&again);
    f.scene->remove(w);
    f.scene->handleRound();
    f.scene->handleRound();
    // The second removal is neither announced nor carried out: one note, no double destruction,
    // and the widget is gone after the two rounds.
    EXPECT_EQ(1u, again.notes.size());
    EXPECT_EQ(0u, f.factory.doubleDestroys);
    EXPECT_EQ(0u, f.factory.live.count(static_cast<FakeWidget*>(w)));
    // The listener is declared after the fixture and so destroyed first; it must not stay
    // registered with the scene.
    f.scene->removeSceneListener(&again);
}

} // namespace
