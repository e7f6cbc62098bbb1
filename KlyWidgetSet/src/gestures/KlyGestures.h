#ifndef KLY_GESTURES_H
#define KLY_GESTURES_H

#include <stdint.h>

#include "KlySceneListener.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetLibraryRecords.h"
#include "events/KlyEvent.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"

class KlyCoreContext;
class KlyCoreTimer;
class KlyWidgetGestureDispatcher;
class KlyInputManager;
class KlyResourcer;
class KlySceneRoot;
class KlyViewFactory;
class KlyWidgetFeatureModel;
class KlyWidgetModel;

// One contact that pressed on a gesture widget (scene coordinates). The
// record keeps (counted) the dispatchers its press reached and tells those,
// whatever the tree has become since, until it ends.
struct GestureContact
{
    KlyWidgetModel* widget;
    uint32_t contactId;
    int32_t fingerId;
    int32_t startX, startY;
    int32_t currentX, currentY;
    kly::memory::GrowArray<KlyWidgetGestureDispatcher*> dispatchers;
    // Dispatches running on the record: an end during one of them frees it
    // when the outermost returns.
    unsigned busy = 0;
    bool ended = false;
    // The record holds a count of its widget's reference entry.
    bool referenced = false;
};

typedef kly::memory::GrowArray<GestureContact*> GestureContactList;

// Every recogniser: told the contacts down on its widget after each change.
class KlyGestureRecognizer
{
public:
    virtual void contactsChanged(GestureContactList const& contacts) = 0;
    virtual ~KlyGestureRecognizer() {}
};

// Positions of the factory's property references.
enum KlyGestureProperty
{
    GestureHoldDuration,
    GestureOnHold,
    GestureLongHoldDuration,
    GestureOnLongHold,
    GestureOnFlick,
    GestureFlickMaxTime,
    GestureFlickMinLength,
    GestureOnPinchStart,
    GestureOnPinchUpdate,
    GestureOnPinchEnd,
    GesturePinchThreshold,
    GestureOnRotateStart,
    GestureOnRotateUpdate,
    GestureOnRotateEnd,
    GestureRotateThreshold,
    GestureOnPath,
    GestureOnPathStart,
    GestureOnPathNotRecognized,
    GesturePathMinXBox,
    GesturePathMinYBox,
    GesturePropertyCount
};

// Builds the recognisers of a widget and gives them property access, the
// core timer, the resourcer and the input manager. Reference-counted: the
// gesture manager and every recogniser hold it.
class KlyGestureRecognizerFactory
{
public:
    // Null (traced) without the core timer or the resourcer.
    static KlyGestureRecognizerFactory* create(KlyCoreContext* context, KlyViewFactory* factory,
                                               KlyInputManager* input);
    KlyGestureRecognizerFactory(KlyCoreContext* context, KlyViewFactory* factory, KlyInputManager* input,
                                KlyCoreTimer* timer, KlyResourcer* resourcer);
    virtual ~KlyGestureRecognizerFactory() {}
    void addRef() { m_refs.incrementLocal(); }
    // Destroys the factory with the last reference.
    void release();

    bool init();
    bool isInitialised() const { return m_initialised; }
    // The recognisers of the widget, in creator order (hold, long hold,
    // flick, pinch, rotate, path); false when none could be made.
    bool createRecognizers(KlyWidgetModel* widget, kly::memory::GrowArray<KlyGestureRecognizer*>& out);
    // Null when the widget has no recogniser.
    KlyWidgetGestureDispatcher* createDispatcher(KlyWidgetModel* widget);

    PropertyRef const& getReference(unsigned position) const { return m_refs20[position]; }
    KlyWidgetFeatureModel* hasFeature(KlyWidgetModel* widget, unsigned position);
    bool getPropertyValueGeneric(KlyWidgetModel* widget, unsigned position, int32_t& out);
    // Calls the reaction at the position when its type matches: `floatFirst`
    // makes the first of the `count` arguments a float (its bits in args[0]).
    void callReaction(KlyWidgetModel* widget, unsigned position, int32_t const* args, unsigned count,
                      bool floatFirst);

    KlyCoreContext* context() const { return m_context; }
    KlyCoreTimer* timer() const { return m_timer; }
    KlyResourcer* resourcer() const { return m_resourcer; }
    KlyInputManager* inputManager() const { return m_input; }

private:
    KlyCoreContext* m_context;
    KlyViewFactory* m_factory;
    KlyInputManager* m_input;
    KlyCoreTimer* m_timer;
    KlyResourcer* m_resourcer;
    PropertyRef m_refs20[GesturePropertyCount];
    bool m_initialised = false;
    KlyAtomicCounter m_refs;
};

// Runs the recognisers of one widget over the contacts down on it.
class KlyWidgetGestureDispatcher
{
public:
    KlyWidgetGestureDispatcher(KlyWidgetModel* widget, kly::memory::GrowArray<KlyGestureRecognizer*>&& recognizers);
    ~KlyWidgetGestureDispatcher();
    void addRef() { m_refs.incrementLocal(); }
    void release();
    void touch(GestureContact* contact, int32_t status, bool allowed);
    // Drops the contact without telling the recognisers.
    void forget(GestureContact* contact);
    // The widget's holder goes: the recognisers go (now, or once the running
    // notification returns), the contacts are dropped, and later touches only
    // drop their contact. Records that still count the dispatcher keep it.
    void detach();
    // Null once detached.
    KlyWidgetModel* widget() const { return m_widget; }
    unsigned contactCount() const { return static_cast<unsigned>(m_contacts.size()); }
    unsigned recognizerCount() const { return static_cast<unsigned>(m_recognizers.size()); }

private:
    void removeContact(GestureContact* contact);
    void destroyRecognizers();

    KlyWidgetModel* m_widget;
    kly::memory::GrowArray<KlyGestureRecognizer*> m_recognizers;
    GestureContactList m_contacts;
    unsigned m_notifying = 0;
    KlyAtomicCounter m_refs;
};

// The implementation object of feature `Gestures`: the widget's dispatcher.
// The view factory gives a feature class the descriptor of the newest
// library that names it, so a feature called "Gestures" may carry another
// library's object: a feature's object is taken for a holder only when the
// widget set's create function made it (`KlyGestureHolder::of`).
class KlyGestureHolder : public KlyWidgetImplementation
{
public:
    // What the create function of `Gestures` returns: a new holder, noted as
    // one; null when memory runs out.
    static KlyGestureHolder* make(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
    // The object as a holder when make made it and it is alive; else null.
    static KlyGestureHolder* of(KlyWidgetImplementation* object);
    // The holders the registry behind `of` has moved since the process
    // started (into other chains when its table grew); tests count it.
    static uint64_t registryMoves();

    KlyGestureHolder(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
    ~KlyGestureHolder() override;
    void attach(KlyGestureRecognizerFactory* factory);
    void touch(GestureContact* contact, int32_t status, bool allowed);
    void forget(GestureContact* contact);
    KlyWidgetGestureDispatcher* dispatcher() const { return m_dispatcher; }

private:
    struct Registry;

    KlyWidgetFeatureModel* m_feature;
    KlyWidgetGestureDispatcher* m_dispatcher = nullptr;
    // The neighbours in the registry's chain.
    KlyGestureHolder* m_notedPrev = nullptr;
    KlyGestureHolder* m_notedNext = nullptr;
};

// The gesture manager of one view: one record per contact pressed on a
// gesture widget, the contacts passed to the dispatchers of the gesture
// widgets at and above it at the press.
class KlyGestureManager : public KlySceneListener
{
public:
    KlyGestureManager(KlyInputManager* input, KlyCoreContext* context, KlySceneRoot* scene, KlyViewFactory* factory);
    ~KlyGestureManager() override;
    KlyGestureManager(KlyGestureManager const&) = delete;
    KlyGestureManager& operator=(KlyGestureManager const&) = delete;

    bool init();
    bool isInitialised() const { return m_initialised; }
    // Status 1 press, 3 release, 5 gone (ends like a release), any other a
    // move.
    void handleTouch(uint32_t contactId, int32_t fingerId, int32_t x, int32_t y, int32_t status,
                     KlyWidgetModel* hitWidget);
    void attachDispatchers(KlyWidgetModel* widget);
    unsigned contactCount() const { return static_cast<unsigned>(m_contacts.size()); }
    unsigned referenceCount() const { return static_cast<unsigned>(m_references.size()); }
    KlyGestureRecognizerFactory* factory() const { return m_factory; }

    void widgetShown(KlyWidgetModel*, KlyCreationRecord const*) override {}
    void widgetAdded(KlyWidgetModel* widget, KlyCreationRecord const*) override { attachDispatchers(widget); }
    void widgetHidden(KlyWidgetModel*, KlyCreationRecord const*) override {}
    void widgetRemoved(KlyWidgetModel*, KlyCreationRecord const*) override {}
    void widgetReordered(KlyWidgetModel*, KlyCreationRecord const*) override {}

    struct Reference
    {
        KlyGestureManager* owner;
        KlyWidgetModel* widget;
        uint32_t count;
        void onGone(KlyEventHandle event);
    };

private:
    KlyGestureHolder* holderOf(KlyWidgetModel* widget);
    KlyWidgetModel* gestureWidgetFrom(KlyWidgetModel* widget);
    void dispatch(GestureContact* contact, int32_t status);
    bool allowed(KlyWidgetModel* widget);
    void collectDispatchers(GestureContact* contact);
    bool takeReference(KlyWidgetModel* widget);
    void releaseReference(KlyWidgetModel* widget);
    void widgetGone(Reference* reference);
    void endContact(GestureContact* contact);
    void freeContact(GestureContact* contact);

    KlyInputManager* m_input;
    KlyCoreContext* m_context;
    KlySceneRoot* m_scene;
    KlyViewFactory* m_viewFactory;
    KlyGestureRecognizerFactory* m_factory = nullptr;
    bool m_initialised = false;
    bool m_initTried = false;
    PropertyRef m_enabled, m_touchable;
    uint16_t m_gesturesType = 0xFFFFu;
    GestureContactList m_contacts; // newest first
    kly::memory::GrowArray<Reference*> m_references;
};

#endif
