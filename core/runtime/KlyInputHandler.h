#ifndef KLY_INPUT_HANDLER_H
#define KLY_INPUT_HANDLER_H

#include <stdint.h>

#include "KlyStateMachineModel.h"
#include "container/KlyMap.h"
#include "events/KlyEvent.h"
#include "memory/KlyGrowArray.h"

class KlyCoreContext;
class KlyCoreTimer;
class KlyInternalEventSystemImpl;

// Raw input groups published by the display back-ends and the model's input
// event groups that the handler makes of them.
enum KlyInputGroup : uint32_t
{
    KlyInputGroupMappedKey = 7,
    KlyInputGroupMappedTouch = 8,
    KlyInputGroupMappedRotary = 9,
    KlyInputGroupRawKey = 10,
    KlyInputGroupRawTouch = 11,
    KlyInputGroupRawRotary = 12
};

// The input handler of one core runtime: maps raw key, touch and rotary
// events by the model's key, panel and rotary mappings to the model's input
// events. Each press or contact is a sequence with its own id; releases send
// the short-press behaviours, the core timer (interface 61 of the core's
// registry) sends long presses and repeats. Runs on the core's work loop.
class KlyInputHandler
{
public:
    // The model may be null (no mappings).
    KlyInputHandler(KlyStateMachineModel const* model, KlyCoreContext* context);
    // Cancels every timer and frees every input without sending anything.
    ~KlyInputHandler();
    KlyInputHandler(KlyInputHandler const&) = delete;
    KlyInputHandler& operator=(KlyInputHandler const&) = delete;

    // Reads the mappings and subscribes to the raw groups; false when the
    // mapping tables cannot be allocated (the handler then subscribes to the
    // whole groups and maps nothing).
    bool startup();
    // Removes the subscriptions, cancels every timer and frees every key and
    // touch input; no event is sent.
    void shutdown();

    unsigned getKeyInputCount() const { return m_keys.count(); }
    unsigned getTouchInputCount() const { return m_touches.count(); }
    uint32_t getSequenceCounter() const { return m_sequence; }

    // Raw event readers; false for an empty handle or a missing parameter.
    bool readRawKeyEvent(KlyEventHandle const& event, uint32_t& keyId, int32_t& display, int32_t& status);
    bool readTouchEvent(KlyEventHandle const& event, uint32_t& panelId, int32_t values[5]);
    bool readRawRotaryEvent(KlyEventHandle const& event, uint32_t& rotaryId, int32_t& display, int32_t& delta);

private:
    struct KeyMapping
    {
        uint32_t keyId;
        uint32_t press;
        uint32_t release;
        uint32_t firstBehaviour;
        uint32_t behaviourCount;
    };
    enum PanelEvent
    {
        PanelNew = 0,
        PanelPress = 1,
        PanelRelease = 2,
        PanelMove = 3,
        PanelHover = 4,
        PanelGone = 5
    };
    struct PanelMapping
    {
        uint32_t panelId;
        uint32_t events[6];
        uint32_t firstBehaviour;
        uint32_t behaviourCount;
    };
    struct RotaryMapping
    {
        uint32_t rotaryId;
        uint32_t up;
        uint32_t down;
    };

    class InputBase;
    class KeyInput;
    class PanelInput;

    struct ActiveTimer
    {
        ActiveTimer* next;
        ActiveTimer* prev;
        KlyMappingBehaviour behaviour;
        uint32_t cookie;
        InputBase* input;
    };

    typedef KlyMapWordKey<2> KeyKey;
    typedef KlyMapWordKey<3> TouchKey;

    void handleKey(bool mapped, uint32_t index, KlyEventHandle event);
    void handlePanel(bool mapped, uint32_t index, KlyEventHandle event);
    void handleRotary(bool mapped, uint32_t index, KlyEventHandle event);
    void subscribe(uint32_t group, uint32_t id, bool single, bool mapped, uint32_t index,
                   void (KlyInputHandler::*handler)(bool, uint32_t, KlyEventHandle));
    void unsubscribeAll();

    void sendKeyEvent(uint32_t event, int32_t display, uint32_t key, int32_t status, uint32_t sequence);
    void sendTouchEvent(uint32_t event, int32_t display, uint32_t panel, int32_t status, int32_t x, int32_t y,
                        int32_t contact, uint32_t sequence);
    void sendRotaryEvent(uint32_t event, int32_t display, uint32_t rotary, int32_t delta);
    bool publish(uint32_t group, uint32_t event, int32_t const* values, unsigned count);

    KeyInput* createKeyInput(int32_t display, uint32_t key, KeyMapping const* mapping);
    PanelInput* createPanelInput(int32_t display, uint32_t panel, int32_t contact, int32_t x, int32_t y,
                                 PanelMapping const* mapping);
    // silent: nothing is sent (shutdown); otherwise a panel input sends its
    // contact-gone event.
    void destroyInput(InputBase* input, bool silent);
    void setTimeouts(InputBase* input);
    void cancelTimers(InputBase* input);
    void handleTimeout(ActiveTimer* timer);
    void sendShortPresses(InputBase* input, bool panel);
    KlyCoreTimer* timer();
    void freeAllInputs();

    KlyStateMachineModel const* m_model;
    KlyCoreContext* m_context;
    KlyInternalEventSystemImpl* m_events;
    KlyCoreTimer* m_timer;
    uint32_t m_sequence;
    bool m_started;
    kly::memory::GrowArray<KeyMapping> m_keyMappings;
    kly::memory::GrowArray<PanelMapping> m_panelMappings;
    kly::memory::GrowArray<RotaryMapping> m_rotaryMappings;
    kly::memory::GrowArray<KlyMappingBehaviour> m_behaviours;
    KlyMap<KeyKey, KeyInput*> m_keys;
    KlyMap<TouchKey, PanelInput*> m_touches;
};

#endif
