#ifndef KLY_SCENE_ROOT_H
#define KLY_SCENE_ROOT_H

#include <stdint.h>

#include "KlyWidgetImplementation.h"
#include "util/KlyFunctor.h"

class KlyAnimator;
class KlyCoreContext;
class KlyEventHandle;
class KlyFocusManager;
class KlyInternalEventSystemImpl;
class KlySceneConfiguration;
class KlySceneListener;
class KlyStateMachineHandle;
class KlyViewManager;
class KlyWidgetModel;

// The implementation object of a scene's root widget (published as
// KLY_IID_SCENE and, for visual scenes, KLY_IID_VISUAL_SCENE, version 1000).
// It owns the scene's dialogs (view-manager widgets), records the widget
// manipulations of a processing round and applies them once per round, and
// carries what renderers, the widget set and the view manager attach to the
// scene. Used on the thread of the core that owns the scene.
//
// Operations in table order after the widget implementation interface.
class KlySceneRoot : public KlyWidgetImplementation
{
public:
    ~KlySceneRoot() override {}
    // Word 0 of the creation record.
    virtual KlyCoreContext* getWidgetContext() = 0;
    // The scene root's own copy of its creation record.
    virtual KlyCreationRecord* getCreationRecord() = 0;
    // The scene widget's `sceneId`, 0 when it cannot be read: the display id
    // of the scene.
    virtual int32_t getSceneId() = 0;
    // A new dialog bound to the state machine (or to none); null on failure.
    virtual KlyViewManager* createDialog(KlyStateMachineHandle* stateMachine, KlyCoreContext* context) = 0;
    virtual void closeDialog(KlyViewManager* dialog) = 0;
    // Makes the dialogs match the ordered list.
    virtual void setDialogs(KlyViewManager* const* dialogs, uint32_t count) = 0;
    // Applies one processing round; the result of the processing-step request
    // made while work is pending (0 when none was made).
    virtual uint32_t handleRound() = 0;
    virtual void shutdownScene() = 0;
    // The scene's own event system: group 0 widget lifetime, group 1 scene
    // changes.
    virtual KlyInternalEventSystemImpl* getEventSystem() = 0;
    virtual bool subscribeLifetime(KlyWidgetModel* widget, void const* subscriber,
                                   KlyFunctor1<void, KlyEventHandle> const& functor) = 0;
    virtual void unsubscribeLifetime(KlyWidgetModel* widget, void const* subscriber) = 0;
    // Record one manipulation of the round.
    virtual void add(KlyWidgetModel* widget) = 0;
    virtual void show(KlyWidgetModel* widget) = 0;
    virtual void reordered(KlyWidgetModel* widget) = 0;
    virtual void hide(KlyWidgetModel* widget) = 0;
    virtual void remove(KlyWidgetModel* widget) = 0;
    // Both give the scene widget.
    virtual KlyWidgetModel* getWidget() = 0;
    virtual KlyWidgetModel* getSceneWidget() = 0;
    // Null is ignored.
    virtual void addSceneListener(KlySceneListener* listener) = 0;
    // False when the listener is not registered.
    virtual bool removeSceneListener(KlySceneListener* listener) = 0;
    // The scene's entry of the scene configuration map.
    virtual void setConfiguration(KlySceneConfiguration* configuration) = 0;
    virtual KlySceneConfiguration* getConfiguration() = 0;
    virtual void setExtension(void* extension) = 0;
    virtual void* getExtension() = 0;
    virtual void setFocusManager(KlyFocusManager* manager) = 0;
    virtual KlyFocusManager* getFocusManager() = 0;
    // Also stored as the creation record's rendererLink.
    virtual void setRendererLink(void* link) = 0;
    virtual void* getRendererLink() = 0;
    // Stored as the creation record's touchResolver.
    virtual void setTouchResolver(void* resolver) = 0;
    virtual void setAnimator(KlyAnimator* animator) = 0;
    virtual KlyAnimator* getAnimator() = 0;
    // Handed to the focus manager when one is attached.
    virtual void setFocusedWidget(KlyWidgetModel* widget, KlyCreationRecord const* record) = 0;
    virtual KlyWidgetModel* getFocusedWidget() = 0;
    // The scene callback's result; 0 when none is set.
    virtual uint32_t callSceneCallback() = 0;
    virtual void setSceneCallback(KlyFunctor0<uint32_t> const& callback) = 0;
    virtual uint32_t getDialogCount() = 0;
    // The dialog at the window position, or null.
    virtual KlyViewManager* getDialog(uint32_t index) = 0;
    // The dialog part of a round and the processing-step request only.
    virtual uint32_t handleDialogRound() = 0;
};

#endif
