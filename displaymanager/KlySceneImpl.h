#ifndef KLY_SCENE_IMPL_H
#define KLY_SCENE_IMPL_H

#include <stdint.h>

#include "KlySceneObservers.h"
#include "KlySceneRoot.h"
#include "KlyWidgetLibraryRecords.h"
#include "memory/KlyGrowArray.h"

class KlyViewFactory;
class KlyViewManagerImpl;

// What the scene's dialog rounds need of the view factory: the factory and
// the names of the scene, view-manager and focus types resolved once.
struct KlyDialogManagerPolicy
{
    enum SceneRef
    {
        SceneName,
        SceneWidth,
        SceneHeight,
        SceneId,
        SceneRefCount
    };
    enum ViewManagerRef
    {
        ManagerName,
        ManagerVisible,
        ManagerX,
        ManagerY,
        ManagerWidth,
        ManagerHeight,
        ManagerRefCount
    };
    enum AutoFocusRef
    {
        InitFocus,
        FocusedIndex,
        FocusFlow,
        AutoFocusRefCount
    };
    enum StateFocusedRef
    {
        Focusable,
        Focused,
        StateFocusedRefCount
    };

    KlyViewFactory* factory = nullptr;
    uint16_t viewManagerClass = 0xFFFF;
    PropertyRef scene[SceneRefCount];
    PropertyRef viewManager[ManagerRefCount];
    PropertyRef autoFocus[AutoFocusRefCount];
    PropertyRef stateFocused[StateFocusedRefCount];

    void init(KlyViewFactory* viewFactory);
};

// The scene root: the implementation object of a scene's root widget
// (KlyVisualScene). It holds the scene's creation record (word 2 points
// back to it), its dialogs (the view-manager children of the scene widget
// behind the scene's own static children), its observers and what
// renderers and the widget set attach. Every operation runs on the thread
// of the core that owns the scene; no locks.
//
// Its traces name it "KlySceneImpl<Base,DialogManagerPolicy>".
class KlySceneImpl : public KlySceneRoot
{
public:
    KlySceneImpl(KlyCreationRecord* record, KlyWidgetModel* sceneWidget);
    ~KlySceneImpl() override;
    KlySceneImpl(KlySceneImpl const&) = delete;
    KlySceneImpl& operator=(KlySceneImpl const&) = delete;

    // After the scene's stream was interpreted: the dialogs start behind
    // the children the stream gave the scene widget.
    void init(KlyCreationRecord const* record) override;

    KlyCoreContext* getWidgetContext() override { return m_record.widgetContext; }
    KlyCreationRecord* getCreationRecord() override { return &m_record; }
    int32_t getSceneId() override;
    KlyViewManager* createDialog(KlyStateMachineHandle* stateMachine, KlyCoreContext* context) override;
    void closeDialog(KlyViewManager* dialog) override;
    void setDialogs(KlyViewManager* const* dialogs, uint32_t count) override;
    uint32_t handleRound() override;
    void shutdownScene() override;
    KlyInternalEventSystemImpl* getEventSystem() override { return m_observers.getEventSystem(); }
    bool subscribeLifetime(KlyWidgetModel* widget, void const* subscriber,
                           KlyFunctor1<void, KlyEventHandle> const& functor) override
    {
        return m_observers.subscribeLifetime(widget, subscriber, functor);
    }
    void unsubscribeLifetime(KlyWidgetModel* widget, void const* subscriber) override
    {
        m_observers.unsubscribeLifetime(widget, subscriber);
    }
    void add(KlyWidgetModel* widget) override { m_observers.add(widget); }
    void show(KlyWidgetModel* widget) override { m_observers.show(widget); }
    void reordered(KlyWidgetModel* widget) override { m_observers.reordered(widget); }
    void hide(KlyWidgetModel* widget) override { m_observers.hide(widget); }
    void remove(KlyWidgetModel* widget) override { m_observers.remove(widget); }
    KlyWidgetModel* getWidget() override { return m_sceneWidget; }
    KlyWidgetModel* getSceneWidget() override { return m_sceneWidget; }
    void addSceneListener(KlySceneListener* listener) override { m_observers.addSceneListener(listener); }
    bool removeSceneListener(KlySceneListener* listener) override { return m_observers.removeSceneListener(listener); }
    void setConfiguration(KlySceneConfiguration* configuration) override { m_configuration = configuration; }
    KlySceneConfiguration* getConfiguration() override { return m_configuration; }
    void setExtension(void* extension) override { m_extension = extension; }
    void* getExtension() override { return m_extension; }
    void setFocusManager(KlyFocusManager* manager) override { m_focusManager = manager; }
    KlyFocusManager* getFocusManager() override { return m_focusManager; }
    void setRendererLink(void* link) override
    {
        m_rendererLink = link;
        m_record.rendererLink = link;
        shareRecordWords();
    }
    void* getRendererLink() override { return m_rendererLink; }
    void setTouchResolver(void* resolver) override
    {
        m_record.touchResolver = resolver;
        shareRecordWords();
    }
    void setAnimator(KlyAnimator* animator) override { m_animator = animator; }
    KlyAnimator* getAnimator() override { return m_animator; }
    void setFocusedWidget(KlyWidgetModel* widget, KlyCreationRecord const* record) override;
    KlyWidgetModel* getFocusedWidget() override;
    uint32_t callSceneCallback() override { return m_sceneCallback(); }
    void setSceneCallback(KlyFunctor0<uint32_t> const& callback) override { m_sceneCallback = callback; }
    uint32_t getDialogCount() override;
    KlyViewManager* getDialog(uint32_t index) override;
    uint32_t handleDialogRound() override;

    // Applies the pending manipulations now (the view manager does so
    // before it starts an animation after removals).
    void applyManipulations() { m_observers.handleSmallRound(); }
    KlySceneObservers& observers() { return m_observers; }
    KlyDialogManagerPolicy const& policy() const { return m_policy; }
    uint32_t getDialogOffset() const { return m_offset; }
    // setDialogs reorders a staged copy of the dialog list and brings the
    // scene widget's children into its order once, at the end; without the
    // staged list (switched off here, or when it cannot grow) it rotates the
    // children themselves step by step. Both give the same children, calls
    // and notes; tests compare them.
    void setStagedReorder(bool on) { m_stagedReorder = on; }

private:
    KlyCoreContext* context() const { return m_record.widgetContext; }
    uint32_t childCount();
    KlyViewManagerImpl* dialogAt(uint32_t position);
    bool findDialog(KlyViewManager* dialog, uint32_t from, uint32_t& position);
    bool insertDialog(KlyWidgetModel* widget, uint32_t position);
    void moveDialog(uint32_t from, uint32_t to);
    // Moves the child at absolute index a to absolute index b by taking
    // the child at the smaller index out and appending it, |a - b| times.
    void rotate(uint32_t a, uint32_t b);
    // Appends a dialog widget behind the others; false when the list
    // cannot grow.
    bool appendDialog(KlyWidgetModel* widget);
    // The staged list: begun from the scene widget's dialog children;
    // applied with the fewest removals and appends that give its order
    // (the longest front of it that the children already hold in order
    // stays, the others are taken out and appended in order).
    void beginStaging();
    void applyStaging();
    void dialogRound();
    void setFocusedIndex(int32_t index);
    // The creation record the dialogs of a context are made with: features
    // and widgets of a dialog keep the record they were created with for as
    // long as they live, so it outlives them. The scene's own record for its
    // own context (or none given), otherwise one kept for that context until
    // the scene goes; null when memory runs out.
    KlyCreationRecord* dialogRecord(KlyCoreContext* context);
    // The kept records follow the scene's renderer link and touch resolver.
    void shareRecordWords();

    KlyCreationRecord m_record;
    KlyWidgetModel* m_sceneWidget;
    KlySceneObservers m_observers;
    KlyDialogManagerPolicy m_policy;
    uint32_t m_offset;
    KlySceneConfiguration* m_configuration;
    KlyFocusManager* m_focusManager;
    KlyAnimator* m_animator;
    void* m_extension;
    void* m_rendererLink;
    KlyFunctor0<uint32_t> m_sceneCallback;
    // A dialog round asked for while a round runs is run once after it.
    bool m_inRound;
    bool m_dialogRoundRequested;

    // Staged only while every child behind the offset is a dialog's widget.
    kly::memory::GrowArray<KlyViewManagerImpl*> m_staged;
    bool m_staging;
    bool m_stagedReorder;

    // Records of dialogs made in another context than the scene's, one per
    // context (their count is that of the model's contexts, not of its
    // dialogs).
    kly::memory::GrowArray<KlyCreationRecord*> m_dialogRecords;
};

#endif
