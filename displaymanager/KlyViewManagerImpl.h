#ifndef KLY_VIEW_MANAGER_IMPL_H
#define KLY_VIEW_MANAGER_IMPL_H

#include <stdint.h>

#include "KlyPlaceholderResolver.h"
#include "KlyViewManager.h"
#include "KlyWidgetLibraryRecords.h"

class KlyAnimator;
class KlySceneImpl;
class KlySceneRoot;
class KlyViewFactory;
class KlyWidgetFeatureModel;

// The implementation object of a KlyViewManager widget: one dialog of a
// scene, driven by a main or popup state machine. The state machine says
// which view it wants (enterView); the scene's dialog round shows or hides
// the dialog and lets it handle its updates once per processing round. It
// creates the views through the view factory under its own widget, plays
// the transition and popup animations of the view records through the
// scene's animator, removes old views and animations through the scene and
// keeps the dialog's focus index. Runs on the thread of the core that owns
// the scene; no locks.
class KlyViewManagerImpl : public KlyViewManager, public KlyPlaceholderResolver
{
public:
    enum State
    {
        NotStarted = 0,
        PopupOnAnimation = 1,
        PopupShowAnimation = 2,
        ViewOnOffAnimation = 3,
        ShowView = 4,
        HiddenView = 5,
        ViewTransitionAnimation = 6,
        PopupOffAnimation = 7,
        PopupHideAnimation = 8,
        Stopped = 9
    };
    enum Visibility
    {
        Visible = 0,
        ToBeHidden = 1,
        ToBeShown = 2,
        Invisible = 3
    };
    static constexpr uint16_t NoView = 0xFFFF;

    KlyViewManagerImpl(KlyCreationRecord* record, KlyWidgetModel* widget);
    ~KlyViewManagerImpl() override;
    KlyViewManagerImpl(KlyViewManagerImpl const&) = delete;
    KlyViewManagerImpl& operator=(KlyViewManagerImpl const&) = delete;

    // View-manager interface.
    void enterView(uint16_t viewId) override;
    void leaveView(uint16_t viewId) override;
    KlyWidgetModel* getWidget() override { return m_widget; }
    KlyWidgetModel* getCurrentView() override { return m_currentView; }
    void setStateMachine(KlyStateMachineHandle* handle) override;
    KlyStateMachineHandle* getStateMachine() override { return m_stateMachine; }

    // Placeholder 0 of a condition is the current view widget.
    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override;

    // What the scene root calls.
    State handleUpdates(KlyCreationRecord* record);
    void show();
    void hide();
    bool isFocusable(KlyCreationRecord* record);

    State getState() const { return m_state; }
    Visibility getVisibility() const { return m_visibility; }
    uint16_t getCurrentViewId() const { return m_currentId; }
    uint16_t getRequestedViewId() const { return m_requestedId; }
    uint16_t getUpcomingViewId() const { return m_upcomingId; }
    unsigned getRunningAnimations() const { return m_runningAnimations; }
    bool isAnimationCompleted() const { return m_animationCompleted; }

    static char const* stateName(unsigned state);
    static char const* visibilityName(unsigned visibility);

private:
    enum Animation
    {
        PopupAnimation = 0,
        TransitionAnimation = 1,
        ViewOnAnimation = 2,
        ViewOffAnimation = 3
    };

    KlyCoreContext* context() const { return m_record.widgetContext; }
    KlyViewFactory* factory() const;
    KlySceneImpl* scene() const;
    void traceState(char const* prefix);
    void switchTo(State state);
    bool viewChangePending() const;

    void hideRequest(KlyCreationRecord* record);
    void showRequest(KlyCreationRecord* record);
    void viewChange(KlyCreationRecord* record);
    void animationCompleted(KlyCreationRecord* record);
    void settle(KlyCreationRecord* record);
    void showFirstView(KlyCreationRecord* record);
    void popupShow(KlyCreationRecord* record);
    void popupHide(KlyCreationRecord* record);
    void popupRemoval();
    void startViewChange(KlyCreationRecord* record);

    KlyWidgetModel* newView(uint16_t viewId, KlyCreationRecord* record);
    // The first entry of the kind in the view's record whose condition
    // holds (and whose from and to match the filter); null when none.
    void const* findEntry(uint16_t viewId, unsigned kind, KlyCreationRecord* record);
    KlyWidgetModel* startAnimation(void const* entry, KlyCreationRecord* record);
    // Replaces "clear the completion flag" after animations were started:
    // when none of them will report a completion (no animator, nothing
    // instantiated) they count as completed at once.
    void animationsStarted();
    void onAnimationDone(uint32_t generation);
    void stopAnimations(Animation first, Animation second);
    void stopAnimation(KlyWidgetModel* animation, KlyAnimator*& animator);
    bool condition(void const* entry, KlyCreationRecord* record);

    void removeWidget(KlyWidgetModel*& widget);
    void removeOldView();
    void removePopupAnimation();
    void removeTransitionAnimation();
    void removeViewOnOffAnimations();

    void setFocusedIndex(int32_t value);
    KlyWidgetFeatureModel* focusFeature(KlyWidgetModel* view);
    void observeFocus(KlyWidgetModel* view);
    void stopObservingFocus(KlyWidgetModel* view);
    void onFocusableChanged();

    KlyStateMachineHandle* m_stateMachine;
    KlyWidgetModel* m_widget;
    KlyWidgetModel* m_currentView;
    KlyWidgetModel* m_upcomingView;
    KlyWidgetModel* m_animations[4];
    KlyCreationRecord m_record;
    uint16_t m_currentId;
    uint16_t m_requestedId;
    uint16_t m_upcomingId;
    Visibility m_visibility;
    PropertyRef m_focusedIndexRef;
    PropertyRef m_focusableRef;
    State m_state;
    bool m_animationCompleted;
    bool m_sceneChanged;
    unsigned m_runningAnimations;
    // Completions of animations stopped before they ended are ignored.
    uint32_t m_generation;
    // The view whose focusable property is observed.
    KlyWidgetModel* m_observedView;
};

#endif
