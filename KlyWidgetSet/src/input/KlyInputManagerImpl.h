/*
 * Routes each mapped event to a record kept per sequence, and from there to the widget scripts
 * that may consume it. A touch sequence opens with status 0, may pass through press (1), moves (2)
 * and release (3), and closes with status 5; status 4 moves the contact without a press. Records
 * refer to widgets through `Slot`, because a script may destroy the widget it runs for. A key
 * sequence keeps its first taker, a widget or a popup's state machine, until the release.
 */
#ifndef KLY_INPUT_MANAGER_IMPL_H
#define KLY_INPUT_MANAGER_IMPL_H

#include <stdint.h>

#include "KlySceneChangeListener.h"
#include "KlyWidgetLibraryRecords.h"
#include "events/KlyEvent.h"
#include "input/KlyInputManager.h"
#include "memory/KlyGrowArray.h"

class KlyApplicationWindow;
class KlyGestureManager;
class KlyRendererLink;
class KlySceneRoot;
class KlyStateMachineHandle;
class KlyViewFactory;
class KlyWidgetModel;

// The input manager of one view: reads the mapped touch, key and rotary
// events of the view's display, decides which widget reacts, runs the
// reaction scripts, keeps `pressed` and `touched`, hands unconsumed keys to
// the popups' state machines, feeds touches to the gesture manager and lets
// gestures steal a touch sequence. As the renderer's touch listener it
// learns which widgets with MoveIn / MoveOut are drawn. Runs on the thread of
// the core that owns the view.
class KlyInputManagerImpl : public KlyInputManager, public SceneChangeListener
{
public:
    // At most this many contacts at once; a new one ends the oldest.
    static constexpr unsigned MaxTouchInputs = 64;

    explicit KlyInputManagerImpl(KlySceneRoot* scene);
    ~KlyInputManagerImpl() override;
    // Not copyable: the arrays hold raw pointers to records and each `Slot` points back to its
    // manager, so a copy would share both.
    KlyInputManagerImpl(KlyInputManagerImpl const&) = delete;
    KlyInputManagerImpl& operator=(KlyInputManagerImpl const&) = delete;

    // The widget holding the sequence gets `onTouchGrabLost` and loses `touched`; later moves and
    // the release run no reaction. A second steal does nothing, and an unknown id is only traced.
    void stealInput(uint32_t sequenceId) override;
    KlyCoreContext* getWidgetContext() override { return m_context; }
    // Once: registers with the renderer behind the scene's renderer link.
    void registerTouchListener();

    // Touch listener.
    void objectAdded(KlyWidgetModel* widget) override;
    void objectChanged(KlyWidgetModel*) override {}
    void objectRemoved(KlyWidgetModel* widget) override;
    void objectReordered(KlyWidgetModel*) override {}
    void changesDelivered() override {}
    void visitWidget(KlyWidgetModel*) override {}

    // Inspection.
    unsigned touchInputCount() const { return static_cast<unsigned>(m_touches.size()); }
    // Character events (status 2) add no entry, since they have no release that could end it.
    unsigned keyInputCount() const { return static_cast<unsigned>(m_keys.size()); }
    unsigned positionCount() const { return static_cast<unsigned>(m_positions.size()); }
    // The number of contacts holding the widget's `touched` (0 without entry).
    unsigned touchedCount(KlyWidgetModel* widget) const;
    // Null if every widget refused the press, and again after the release. A policy 2 widget can
    // be returned before the press, once it consumes the new contact.
    KlyWidgetModel* pressingWidget(uint32_t sequenceId) const;
    KlyWidgetModel* reactingWidget(uint32_t sequenceId) const;
    KlyWidgetModel* touchedWidget(uint32_t sequenceId) const;
    KlyGestureManager* getGestureManager() const { return m_gestures; }

    // A widget reference that ends when the widget is destroyed.
    struct Slot
    {
        KlyInputManagerImpl* owner = nullptr;
        KlyWidgetModel* widget = nullptr;
        bool counted = false; // the slot of a touched-count entry
        Slot() {}
        // The destructor clears the slot, so a copy would end the same reference twice. Records
        // containing a slot become noncopyable too, which is why the arrays hold them by pointer
        // and only the plain `PositionEntry` by value.
        Slot(Slot const&) = delete;
        Slot& operator=(Slot const&) = delete;
        ~Slot() { clear(); }
        void set(KlyWidgetModel* w);
        void clear();
        // Can run while a reaction script of this very widget is still executing, so code
        // following a script call must read the slot again instead of using a saved pointer.
        void onGone(KlyEventHandle event);
    };

private:
    // A script that fails, has the wrong signature or leaves no bool does not count as `Consumed`.
    enum Outcome
    {
        Consumed,
        NotCarried,
        Refused
    };
    struct Position
    {
        int32_t x;
        int32_t y;
    };
    struct TouchInput
    {
        // The key of the record; `touchId` is not unique, as two contacts may share it.
        uint32_t sequence;
        int32_t touchId, fingerId;
        Position last;
        bool stolen;
        // Separate slots, because the roles end at different times: under policy 0 a finger
        // leaving the pressed widget drops `touched`, yet sliding back restores it without a new
        // press.
        Slot pressCandidate, pressing, reacting, touched, proximity;
        int32_t pressingPolicy, touchedPolicy;
    };
    struct PositionEntry
    {
        uint32_t sequence;
        Position position;
    };
    struct TouchedEntry
    {
        Slot widget;
        // `touched` turns false only at 0: with two contacts on a widget, the first release leaves
        // 1 and the state stays true.
        uint32_t count;
    };
    struct KeyInput
    {
        uint32_t sequence;
        Slot widget;
        // The slot empties when its widget is destroyed, so a null widget alone does not tell
        // whether a widget took the key.
        bool tookWidget;
        KlyStateMachineHandle* handle;
    };
    struct TouchEvent
    {
        int32_t display, touchId, status, x, y, fingerId;
        uint32_t sequence;
    };
    // Bits, so one call can ask for several: entering a widget gives `moveIn` and then `moveOver`
    // for the same event.
    enum ProximityFlags
    {
        FlagOut = 1,
        FlagIn = 2,
        FlagOver = 4,
        FlagsAll = 7
    };

    bool resolveProperties();
    KlyRendererLink* link() const;
    void handleTouchMsg(KlyEventHandle event);
    void handleKeyMsg(KlyEventHandle event);
    void handleRotaryMsg(KlyEventHandle event);
    // Evaluates resting contacts again, but only if the renderer link reports a changed scene; a
    // widget appearing under a still finger then gets `moveIn`.
    void onStepMarker(KlyEventHandle event);

    // A repeated status 0 ends the old contact before starting the new one. Any other status for
    // an unknown sequence is traced and dropped.
    TouchInput* getActiveTouchInputForEvent(TouchEvent const& event);
    TouchInput* findTouch(uint32_t sequence) const;
    // Asks the renderer link if there is one, otherwise the scene's touch resolver.
    KlyWidgetModel* hitWidget(int32_t x, int32_t y);
    void recordPosition(uint32_t sequence, Position p);
    void forgetPosition(uint32_t sequence);
    void updateActiveTouchInput(TouchInput& in, int32_t status, Position p, KlyWidgetModel* hit, bool stolen);
    // A widget inside a disabled container is passed over, and the touchable widget above that
    // container is offered the press.
    void processTouchPress(TouchInput& in, Position p, KlyWidgetModel* hit);
    void handleProximityMove(TouchInput& in, Position p, KlyWidgetModel* hit, unsigned flags);
    // Going while still pressed ends in `onTouchGrabLost`, not `touchShortReleased`.
    void handleTouchGone(TouchInput& in, Position p);
    void releaseTouch(TouchInput* in);
    void dispatchInScene(TouchInput& in, int32_t status, Position p, KlyWidgetModel* candidate, bool h, bool stolen);
    void pressingReacts(TouchInput& in, int32_t status, Position p, bool stolen);
    void setPressing(TouchInput& in, KlyWidgetModel* widget, int32_t policy);
    void clearPressing(TouchInput& in);

    Outcome offerReaction(KlyWidgetModel* w, TouchInput& in, int32_t status, Position p, bool stolen);
    // Scripts receive touch id, x, y and finger id; `withStatus` puts the status second, as in
    // (7,0,10,10,3). The operand stack must end at its earlier depth even if the script pops
    // nothing.
    Outcome touchReaction(KlyWidgetModel* w, PropertyRef const& ref, char const* name, TouchInput const& in, Position p,
                          bool withStatus, int32_t status);
    bool forwardTouch(KlyWidgetModel* w, int32_t status, Position p);
    // Direction 0 follows x, 1 follows y, 2 both and 3 neither: a press at 10,10 moved to 25,17
    // shifts the widget by 15, 7 or both.
    void moveWidget(KlyWidgetModel* w, TouchInput const& in, Position p);
    void countUp(KlyWidgetModel* w);
    void countDown(KlyWidgetModel* w);
    TouchedEntry* countEntry(KlyWidgetModel* w) const;
    int32_t policyOf(KlyWidgetModel* w);

    bool isVisual(KlyWidgetModel* w);
    KlyApplicationWindow* appWindowOf(KlyWidgetModel* w);
    bool carries(KlyWidgetModel* w, PropertyRef const& ref);
    KlyWidgetModel* anchor(KlyWidgetModel* w, PropertyRef const& ref);
    KlyWidgetModel* touchCandidate(KlyWidgetModel* w);
    KlyWidgetModel* keyStart(KlyWidgetModel* w);
    static bool isAtOrAbove(KlyWidgetModel* ancestor, KlyWidgetModel* w);

    bool keyReaction(KlyWidgetModel* w, int32_t keyId, int32_t status);
    bool rotaryReaction(KlyWidgetModel* w, int32_t rotaryId, int32_t increment);
    // Starts at the popup of the focused widget and goes down, leaving out the main view; without
    // a focused widget popups are still asked.
    KlyStateMachineHandle* offerStateMachines(KlyWidgetModel* start, KlyEventHandle const& event);
    bool drivesDialog(KlyStateMachineHandle* handle);
    void endKeyInput(size_t index);
    // Not counted, unlike `touched`: the first key release clears it even while another key
    // sequence holds the same widget.
    void writePressed(KlyWidgetModel* w, bool value);

    void subscribe();
    void unsubscribe();

    KlySceneRoot* m_scene;
    KlyCoreContext* m_context;
    KlyViewFactory* m_factory;
    KlyGestureManager* m_gestures = nullptr;
    kly::memory::GrowArray<TouchInput*> m_touches;      // newest first
    kly::memory::GrowArray<PositionEntry> m_positions;  // insertion order
    kly::memory::GrowArray<TouchedEntry*> m_counts;
    kly::memory::GrowArray<KeyInput*> m_keys;
    kly::memory::GrowArray<KlyWidgetModel*> m_moveWidgets;
    KlyRendererLink* m_renderer = nullptr;
    bool m_subscribed = false;
    bool m_resolved = false;
    PropertyRef m_visible, m_x, m_y, m_width, m_height, m_forwardTouch;
    PropertyRef m_touchable, m_touchedState, m_touchPolicy, m_touchPressed, m_touchShortReleased, m_touchGrabLost,
        m_touchMoved, m_touchStatusChanged, m_rotary, m_pressed, m_keyPressed, m_keyUnicode, m_keyShortReleased,
        m_keyStatusChanged, m_enabled, m_moveIn, m_moveOver, m_moveOut, m_moveDirection;
    uint16_t m_visualType = 0xFFFFu;
    uint16_t m_appWindowType = 0xFFFFu;
};

#endif
