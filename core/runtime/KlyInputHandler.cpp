/*
 * Turns raw key, touch and rotary events into mapped events with the event ids of the state
 * machine model. Startup decodes the mappings and subscribes; each raw event then reaches
 * handleKey, handlePanel or handleRotary, which publish results through the send methods. A
 * pressed key or a panel contact is held as an input object in m_keys or m_touches until it ends,
 * and its long press and repeat timers hang off it in a list. Timer callbacks and inputs hold bare
 * pointers, so timers are cancelled before their input is freed, and inputs are freed before the
 * mapping tables are rebuilt.
 */
#include "KlyInputHandler.h"

#include <new>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInterfaceIds.h"
#include "KlyResourceTrace.h"
#include "events/KlyInternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "memory/KlyMemoryManager.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;
using kly::tracing::TraceLevelWarning;

namespace {

uint32_t const NoEvent = 0xFFFFFFFFu;
unsigned const Int32Type = 7;

} // namespace

// One active sequence: a held key or a panel contact.
class KlyInputHandler::InputBase
{
public:
    // The pre-increment gives the first input sequence 1 and each later one the next number. An
    // input keeps its number for life, so receivers can tie the press, timeout and release events
    // of one key hold together.
    InputBase(KlyInputHandler& handler, int32_t display, uint32_t input, KlyMappingBehaviour const* behaviours,
              uint32_t behaviourCount)
        : display(display), input(input), sequence(++handler.m_sequence), timers(nullptr), handler(handler),
          behaviours(behaviours), behaviourCount(behaviourCount), timeoutStatus(0), silent(false)
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug, "[KlyInputHandler::InputBase::InputBase] new sequence id:",
                      sequence, " input:", input);
    }
    virtual void release() = 0;
    virtual ~InputBase()
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug,
                      "[KlyInputHandler::InputBase::~InputBase] end of sequence id:", sequence, " input:", input);
        // Needed for inputs that end without a release, such as a contact that goes while pressed.
        // The timer nodes point back to this input, so they must be gone before its memory is.
        handler.cancelTimers(this);
    }
    virtual void handleTimeout(ActiveTimer& timer) = 0;

    int32_t display;
    uint32_t input;
    uint32_t sequence;
    ActiveTimer* timers;
    KlyInputHandler& handler;
    // Points into the handler's shared m_behaviours table, not to a copy, so that table must not
    // grow or be cleared while the input lives. Null with a count of 0 when there is no mapping.
    KlyMappingBehaviour const* behaviours;
    uint32_t behaviourCount;
    // Status of the last timeout behaviour that fired, 0 at the start. Release sends short press
    // events only while this is 0, so a hold whose long press reported status 1 does not also
    // count as a short press.
    uint32_t timeoutStatus;
    // Set when the input goes without sending anything.
    bool silent;
};

class KlyInputHandler::KeyInput : public InputBase
{
public:
    KeyInput(KlyInputHandler& handler, int32_t display, uint32_t key, KeyMapping const* mapping)
        : InputBase(handler, display, key, mapping != nullptr ? handler.m_behaviours.data() + mapping->firstBehaviour : nullptr,
                    mapping != nullptr ? mapping->behaviourCount : 0),
          mapping(mapping)
    {
    }

    void release() override
    {
        if (timeoutStatus == 0)
        {
            for (uint32_t i = 0; i < behaviourCount; ++i)
            {
                KlyMappingBehaviour const& b = behaviours[i];
                if (b.kind != 0)
                    continue;
                klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug,
                              "[KlyInputHandler::KeyInput::handleRelease] send short press event:", b.eventId,
                              " display: ", static_cast<unsigned>(display), " keyID:", input, " status:", b.status, " seq:",
                              sequence);
                handler.sendKeyEvent(b.eventId, display, input, static_cast<int32_t>(b.status), sequence);
            }
        }
        uint32_t event = mapping != nullptr ? mapping->release : input;
        if (event == NoEvent)
            klyres::trace(KLY_InputMapper_InputHandler, TraceLevelWarning,
                          "[KlyInputHandler::InputBase::sendMappedEvent] release mapped to InvalidEvent! - No Release "
                          "event is sent!");
        else
            handler.sendKeyEvent(event, display, input, 1, sequence);
        handler.cancelTimers(this);
    }

    void handleTimeout(ActiveTimer& timer) override
    {
        KlyMappingBehaviour const& b = timer.behaviour;
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug, "[KlyInputHandler::KeyInput::handleTimeout] send timeout status:",
                      b.eventId, " display: ", static_cast<unsigned>(display), " keyID:", input, " status:", b.status,
                      " seq:", sequence);
        handler.sendKeyEvent(b.eventId, display, input, static_cast<int32_t>(b.status), sequence);
        timeoutStatus = b.status;
    }

    KeyMapping const* mapping;
};

class KlyInputHandler::PanelInput : public InputBase
{
public:
    PanelInput(KlyInputHandler& handler, int32_t display, uint32_t panel, int32_t contact, int32_t x, int32_t y,
               PanelMapping const* mapping)
        : InputBase(handler, display, panel, mapping != nullptr ? handler.m_behaviours.data() + mapping->firstBehaviour : nullptr,
                    mapping != nullptr ? mapping->behaviourCount : 0),
          contact(contact), x(x), y(y), mapping(mapping)
    {
    }

    // Every end of a contact passes through here, so the gone event with status 5 is sent in one
    // place. It has to go out in this destructor, while the panel's own fields still exist; the
    // base destructor then cancels the timers.
    ~PanelInput() override
    {
        if (!silent)
            send(PanelGone, 5);
    }

    // Without a mapping each kind of touch event goes out under the panel id, and receivers tell
    // them apart by the status value.
    uint32_t eventOf(PanelEvent which) const { return mapping != nullptr ? mapping->events[which] : input; }

    // Mapped statuses are 0 new, 1 press, 2 move, 3 release, 4 hover and 5 gone. The raw ones in
    // handlePanel are numbered differently: a raw 2, the release, goes out as 3.
    void send(PanelEvent which, int32_t status)
    {
        uint32_t event = eventOf(which);
        if (event != NoEvent)
            handler.sendTouchEvent(event, display, input, status, x, y, contact, sequence);
    }

    // Hover (status 4) or move (status 2) when the position changed.
    void positionUpdate(int32_t nx, int32_t ny, bool move)
    {
        // An unchanged position sends nothing. From (10, 20) a raw move to (10, 21) sends one move
        // event, and the fields are updated first because send reads the point from them.
        if (nx == x && ny == y)
            return;
        x = nx;
        y = ny;
        if (move)
            send(PanelMove, 2);
        else
            send(PanelHover, 4);
    }

    void release() override
    {
        if (timeoutStatus == 0)
        {
            for (uint32_t i = 0; i < behaviourCount; ++i)
            {
                KlyMappingBehaviour const& b = behaviours[i];
                if (b.kind != 0)
                    continue;
                klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug,
                              "[KlyInputHandler::PanelInput::handleRelease] send short press event:", b.eventId,
                              " display: ", static_cast<unsigned>(display), " keyID:", input, " seq:", sequence);
                handler.sendTouchEvent(b.eventId, display, input, static_cast<int32_t>(b.status), x, y, contact, sequence);
            }
        }
        uint32_t event = eventOf(PanelRelease);
        if (event == NoEvent)
            klyres::trace(KLY_InputMapper_InputHandler, TraceLevelWarning,
                          "[KlyInputHandler::InputBase::sendMappedEvent] release mapped to InvalidEvent! - No Release "
                          "event is sent!");
        else
            handler.sendTouchEvent(event, display, input, 3, x, y, contact, sequence);
        // The contact outlives its release, since it stays in m_touches until it is gone or
        // replaced. Without this call a pending long press would still fire after the finger was
        // lifted.
        handler.cancelTimers(this);
    }

    void handleTimeout(ActiveTimer& timer) override
    {
        KlyMappingBehaviour const& b = timer.behaviour;
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug,
                      "[KlyInputHandler::PanelInput::handleTimeout] send timeout status:", b.eventId, " display: ",
                      static_cast<unsigned>(display), " panelID:", input, " status:", b.status, " seq:", sequence);
        handler.sendTouchEvent(b.eventId, display, input, static_cast<int32_t>(b.status), x, y, contact, sequence);
        timeoutStatus = b.status;
    }

    int32_t contact;
    int32_t x;
    int32_t y;
    PanelMapping const* mapping;
};

KlyInputHandler::KlyInputHandler(KlyStateMachineModel const* model, KlyCoreContext* context)
    : m_model(model), m_context(context), m_events(context != nullptr ? context->internalEventSystem : nullptr),
      m_timer(nullptr), m_sequence(0), m_started(false)
{
}

KlyInputHandler::~KlyInputHandler()
{
    shutdown();
    // shutdown does nothing on a handler that is not started, so inputs are freed here regardless.
    // This has to happen while the members still exist, because destroying an input calls
    // cancelTimers on this handler.
    freeAllInputs();
}

KlyCoreTimer* KlyInputHandler::timer()
{
    // Asked each time: the timer may leave the core's registry before the
    // handler goes (its integrator takes it down first).
    m_timer = nullptr;
    if (m_context != nullptr && m_context->coreRuntime != nullptr)
        m_timer = static_cast<KlyCoreTimer*>(m_context->coreRuntime->getInterface(KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN));
    return m_timer;
}

// With single set this listens for one event id, otherwise for the whole group. The callback
// carries the mapping's table index, so the event handler reaches its mapping without a search.
// The this pointer identifies the subscriber, and unsubscribeAll passes it again.
void KlyInputHandler::subscribe(uint32_t group, uint32_t id, bool single, bool mapped, uint32_t index,
                                void (KlyInputHandler::*handler)(bool, uint32_t, KlyEventHandle))
{
    KlyInputHandler* self = this;
    m_events->Subscribe(single ? SubscribeToEvent : SubscribeToGroup, group, single ? id : 0, this,
                        KlyInternalEventSystemImpl::Handler::fromCallable([self, handler, mapped, index](KlyEventHandle e) {
                            (self->*handler)(mapped, index, e);
                        }));
}

// Calling it again while started does nothing and returns true. When a table cannot take an entry,
// all tables are dropped and the handler still starts, subscribed to whole groups with raw ids as
// event ids; false then reports that the mappings are not in effect.
bool KlyInputHandler::startup()
{
    if (m_started)
        return true;
    if (m_context != nullptr)
        m_events = m_context->internalEventSystem;
    if (m_events == nullptr)
        return false;
    m_started = true;
    bool complete = true;
    m_keyMappings.clear();
    m_panelMappings.clear();
    m_rotaryMappings.clear();
    m_behaviours.clear();
    if (m_model != nullptr)
    {
        // Every mapping and its behaviours are decoded once; the tables do
        // not grow afterwards, so inputs keep pointers into them.
        for (uint32_t i = 0; i < m_model->getKeyMappingCount() && complete; ++i)
        {
            KeyMapping m = {0, NoEvent, NoEvent, 0, 0};
            uint32_t count = 0;
            if (!m_model->readKeyMapping(i, m.keyId, m.press, m.release, count))
                continue;
            // Behaviours of all mappings share one table, and a mapping records its start index
            // and count. If key mapping 0 has two behaviours and mapping 1 has one, they get start
            // 0 with count 2 and start 2 with count 1. An index is kept rather than a pointer
            // because the table still grows here and may move.
            m.firstBehaviour = static_cast<uint32_t>(m_behaviours.size());
            KlyMappingBehaviour b;
            for (uint32_t n = 0; n < count && m_model->readBehaviour(false, i, n, b); ++n)
            {
                if (!m_behaviours.tryAppend(b))
                    complete = false;
                else
                    ++m.behaviourCount;
            }
            complete = complete && m_keyMappings.tryAppend(m);
        }
        for (uint32_t i = 0; i < m_model->getPanelMappingCount() && complete; ++i)
        {
            PanelMapping m = {0, {NoEvent, NoEvent, NoEvent, NoEvent, NoEvent, NoEvent}, 0, 0};
            uint32_t count = 0;
            if (!m_model->readPanelMapping(i, m.panelId, m.events, count))
                continue;
            m.firstBehaviour = static_cast<uint32_t>(m_behaviours.size());
            KlyMappingBehaviour b;
            for (uint32_t n = 0; n < count && m_model->readBehaviour(true, i, n, b); ++n)
            {
                if (!m_behaviours.tryAppend(b))
                    complete = false;
                else
                    ++m.behaviourCount;
            }
            complete = complete && m_panelMappings.tryAppend(m);
        }
        for (uint32_t i = 0; i < m_model->getRotaryMappingCount() && complete; ++i)
        {
            RotaryMapping m = {0, NoEvent, NoEvent};
            if (m_model->readRotaryMapping(i, m.rotaryId, m.up, m.down))
                complete = m_rotaryMappings.tryAppend(m);
        }
        // A partly filled set is never used. Emptying all four tables makes keys, panels and
        // rotaries each take the unmapped group subscription below.
        if (!complete)
        {
            m_keyMappings.clear();
            m_panelMappings.clear();
            m_rotaryMappings.clear();
            m_behaviours.clear();
        }
    }

    for (uint32_t i = 0; i < m_keyMappings.size(); ++i)
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelInfo, "[KlyInputHandler::startup] subscribe for key id:",
                      m_keyMappings[i].keyId);
        subscribe(KlyInputGroupRawKey, m_keyMappings[i].keyId, true, true, i, &KlyInputHandler::handleKey);
    }
    // The group subscription stands in only when there are no key mappings at all. With even one,
    // this handler does not subscribe to keys that have none, so they produce no mapped event.
    if (m_keyMappings.empty())
        subscribe(KlyInputGroupRawKey, 0, false, false, 0, &KlyInputHandler::handleKey);
    for (uint32_t i = 0; i < m_panelMappings.size(); ++i)
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelInfo, "[KlyInputHandler::startup] subscribe for panel:",
                      m_panelMappings[i].panelId);
        subscribe(KlyInputGroupRawTouch, m_panelMappings[i].panelId, true, true, i, &KlyInputHandler::handlePanel);
    }
    if (m_panelMappings.empty())
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelInfo,
                      "[KlyInputHandler::startup] no panel defined subscribe for all");
        subscribe(KlyInputGroupRawTouch, 0, false, false, 0, &KlyInputHandler::handlePanel);
    }
    for (uint32_t i = 0; i < m_rotaryMappings.size(); ++i)
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelInfo, "[KlyInputHandler::startup] subscribe for rotary:",
                      m_rotaryMappings[i].rotaryId);
        subscribe(KlyInputGroupRawRotary, m_rotaryMappings[i].rotaryId, true, true, i, &KlyInputHandler::handleRotary);
    }
    if (m_rotaryMappings.empty())
        subscribe(KlyInputGroupRawRotary, 0, false, false, 0, &KlyInputHandler::handleRotary);
    return complete;
}

// Mirrors the subscriptions of startup by walking the same tables, where an empty table again
// means the group subscription. The tables must therefore stay unchanged between startup and this
// call, or subscriptions would be left behind.
void KlyInputHandler::unsubscribeAll()
{
    for (uint32_t i = 0; i < m_keyMappings.size(); ++i)
        m_events->Unsubscribe(SubscribeToEvent, KlyInputGroupRawKey, m_keyMappings[i].keyId, this);
    if (m_keyMappings.empty())
        m_events->Unsubscribe(SubscribeToGroup, KlyInputGroupRawKey, 0, this);
    for (uint32_t i = 0; i < m_panelMappings.size(); ++i)
        m_events->Unsubscribe(SubscribeToEvent, KlyInputGroupRawTouch, m_panelMappings[i].panelId, this);
    if (m_panelMappings.empty())
        m_events->Unsubscribe(SubscribeToGroup, KlyInputGroupRawTouch, 0, this);
    for (uint32_t i = 0; i < m_rotaryMappings.size(); ++i)
        m_events->Unsubscribe(SubscribeToEvent, KlyInputGroupRawRotary, m_rotaryMappings[i].rotaryId, this);
    if (m_rotaryMappings.empty())
        m_events->Unsubscribe(SubscribeToGroup, KlyInputGroupRawRotary, 0, this);
}

void KlyInputHandler::shutdown()
{
    if (!m_started)
        return;
    m_started = false;
    if (m_context != nullptr && m_context->internalEventSystem != nullptr)
        m_events = m_context->internalEventSystem;
    // Unsubscribing comes first, so that no raw event creates a new input after the held ones are
    // freed. The mapping tables stay filled until the next startup.
    if (m_events != nullptr)
        unsubscribeAll();
    freeAllInputs();
}

void KlyInputHandler::freeAllInputs()
{
    // Nothing is sent: held keys get no release, touches no gone event.
    for (auto& e : m_keys)
        destroyInput(e.value(), true);
    m_keys.clear();
    for (auto& e : m_touches)
        destroyInput(e.value(), true);
    m_touches.clear();
}

// Returns false when there is no event system, no event could be created or e became invalid while
// values were appended. The send methods ignore the result, so such an event is lost without a
// trace message.
bool KlyInputHandler::publish(uint32_t group, uint32_t event, int32_t const* values, unsigned count)
{
    if (m_events == nullptr)
        return false;
    KlyEventTractor* t = m_events->Create(*m_events, group, event, event);
    if (t == nullptr)
        return false;
    KlyEventHandle owned = KlyEventHandle::adopt(t);
    KlyEvent e(t);
    for (unsigned i = 0; i < count && e.isValid(); ++i)
        m_events->AppendValue(e, Int32Type, &values[i], 4);
    if (!e.isValid())
        return false;
    return m_events->Publish(e, nullptr);
}

void KlyInputHandler::sendKeyEvent(uint32_t event, int32_t display, uint32_t key, int32_t status, uint32_t sequence)
{
    int32_t values[4] = {display, static_cast<int32_t>(key), status, static_cast<int32_t>(sequence)};
    publish(KlyInputGroupMappedKey, event, values, 4);
}

void KlyInputHandler::sendTouchEvent(uint32_t event, int32_t display, uint32_t panel, int32_t status, int32_t x,
                                     int32_t y, int32_t contact, uint32_t sequence)
{
    int32_t values[7] = {display, static_cast<int32_t>(panel), status, x, y, contact, static_cast<int32_t>(sequence)};
    publish(KlyInputGroupMappedTouch, event, values, 7);
}

void KlyInputHandler::sendRotaryEvent(uint32_t event, int32_t display, uint32_t rotary, int32_t delta)
{
    int32_t values[3] = {display, static_cast<int32_t>(rotary), delta};
    publish(KlyInputGroupMappedRotary, event, values, 3);
}

namespace {

// Checks that the handle and its event system can be used and fetches the event id. It must run
// before readInts, which uses getSystem without a check; the callers ensure that by the order of
// their conditions.
bool readHeader(KlyEventHandle const& handle, KlyEvent& e, uint32_t& id)
{
    if (handle.isEmpty() || e.getSystem() == nullptr)
        return false;
    unsigned value = 0;
    if (!e.getSystem()->GetEventId(e, value))
        return false;
    id = value;
    return true;
}

bool readInts(KlyEvent& e, int32_t* out, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        if (!e.getSystem()->ReadValue(e, i, Int32Type, &out[i], 4))
            return false;
    return true;
}

} // namespace

bool KlyInputHandler::readRawKeyEvent(KlyEventHandle const& event, uint32_t& keyId, int32_t& display, int32_t& status)
{
    KlyEvent e(event);
    int32_t v[2] = {0, 0};
    if (!readHeader(event, e, keyId) || !readInts(e, v, 2))
        return false;
    display = v[0];
    status = v[1];
    return true;
}

bool KlyInputHandler::readTouchEvent(KlyEventHandle const& event, uint32_t& panelId, int32_t values[5])
{
    KlyEvent e(event);
    return readHeader(event, e, panelId) && readInts(e, values, 5);
}

bool KlyInputHandler::readRawRotaryEvent(KlyEventHandle const& event, uint32_t& rotaryId, int32_t& display,
                                         int32_t& delta)
{
    KlyEvent e(event);
    int32_t v[2] = {0, 0};
    if (!readHeader(event, e, rotaryId) || !readInts(e, v, 2))
        return false;
    display = v[0];
    delta = v[1];
    return true;
}

KlyInputHandler::KeyInput* KlyInputHandler::createKeyInput(int32_t display, uint32_t key, KeyMapping const* mapping)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KeyInput));
    if (block == nullptr)
        return nullptr;
    KeyInput* input = new (block) KeyInput(*this, display, key, mapping);
    KeyKey k = {{static_cast<uint32_t>(display), key}};
    // The input enters the table before its press event goes out, so a failed insert ends here
    // without a press that would never get its release.
    if (!m_keys.insert(k, input))
    {
        destroyInput(input, true);
        return nullptr;
    }
    uint32_t press = mapping != nullptr ? mapping->press : key;
    if (press != NoEvent)
        sendKeyEvent(press, display, key, 0, input->sequence);
    setTimeouts(input);
    return input;
}

KlyInputHandler::PanelInput* KlyInputHandler::createPanelInput(int32_t display, uint32_t panel, int32_t contact,
                                                               int32_t x, int32_t y, PanelMapping const* mapping)
{
    void* block = KlyMemoryManager::allocMem(sizeof(PanelInput));
    if (block == nullptr)
        return nullptr;
    PanelInput* input = new (block) PanelInput(*this, display, panel, contact, x, y, mapping);
    TouchKey k = {{static_cast<uint32_t>(display), panel, static_cast<uint32_t>(contact)}};
    if (!m_touches.insert(k, input))
    {
        // The contact was never announced with a new event, so its destructor must not send a gone
        // event either.
        input->silent = true;
        destroyInput(input, true);
        return nullptr;
    }
    input->send(PanelNew, 0);
    return input;
}

// Counterpart to the placement new into allocMem memory: the destructor is called by hand, then
// the block is returned. The silent flag must be set before the destructor runs, because that is
// where a panel contact decides whether to send its gone event.
void KlyInputHandler::destroyInput(InputBase* input, bool silent)
{
    if (input == nullptr)
        return;
    if (silent)
        input->silent = true;
    input->~InputBase();
    KlyMemoryManager::freeMem(input);
}

// Starts one timer for each long press (kind 1) and repeat (kind 2) behaviour of the input. If the
// timer service or memory is not available, only that behaviour is lost and the loop goes on.
void KlyInputHandler::setTimeouts(InputBase* input)
{
    for (uint32_t i = 0; i < input->behaviourCount; ++i)
    {
        KlyMappingBehaviour const& b = input->behaviours[i];
        if (b.kind != 1 && b.kind != 2)
            continue;
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug,
                      "[KlyInputHandler::InputBase::InputBase] adding long press behaviour after:", b.timeoutMs,
                      " for input: ", input->input, " and status:", b.status);
        KlyCoreTimer* t = timer();
        void* block = t != nullptr ? KlyMemoryManager::allocMem(sizeof(ActiveTimer)) : nullptr;
        if (block == nullptr)
        {
            klyres::trace(KLY_InputMapper_InputHandler, TraceLevelError,
                          "[KlyInputHandler::InputBase::setTimeouts] can't create an instance of ActiveTimer");
            continue;
        }
        ActiveTimer* at = new (block) ActiveTimer{input->timers, nullptr, b, 0, input};
        if (input->timers != nullptr)
            input->timers->prev = at;
        input->timers = at;
        KlyInputHandler* self = this;
        // The callback holds the bare node pointer, so the node must stay allocated until the
        // timer has fired for the last time or has been cancelled by its cookie.
        at->cookie = t->createTimer(b.timeoutMs, KlyFunctor0<void>::fromCallable([self, at] { self->handleTimeout(at); }));
    }
}

void KlyInputHandler::cancelTimers(InputBase* input)
{
    // The list is detached first, so a second call, such as the one from the input's destructor
    // after release, finds it empty and does nothing. If the timer service has already gone, the
    // nodes are still freed and only the cancelling is skipped.
    ActiveTimer* at = input->timers;
    input->timers = nullptr;
    KlyCoreTimer* t = at != nullptr ? timer() : nullptr;
    while (at != nullptr)
    {
        ActiveTimer* next = at->next;
        if (t != nullptr && at->cookie != 0)
            t->cancelTimer(at->cookie);
        at->~ActiveTimer();
        KlyMemoryManager::freeMem(at);
        at = next;
    }
}

void KlyInputHandler::handleTimeout(ActiveTimer* at)
{
    InputBase* input = at->input;
    at->cookie = 0;
    input->handleTimeout(*at);
    // Kind 2 starts a new timer with the repeat interval on the same node. With timeoutMs 500 and
    // repeatMs 100 the events come about 500, 600 and 700 ms after the start. If the timer service
    // is gone, the node is removed below like that of a long press.
    KlyCoreTimer* t = at->behaviour.kind == 2 ? timer() : nullptr;
    if (t != nullptr)
    {
        KlyInputHandler* self = this;
        at->cookie = t->createTimer(at->behaviour.repeatMs,
                                          KlyFunctor0<void>::fromCallable([self, at] { self->handleTimeout(at); }));
        return;
    }
    // A long press fires once.
    if (at->prev != nullptr)
        at->prev->next = at->next;
    else
        input->timers = at->next;
    if (at->next != nullptr)
        at->next->prev = at->prev;
    at->~ActiveTimer();
    KlyMemoryManager::freeMem(at);
}

// Raw status 0 is a press, 2 a repeat, and every other value is taken as a release. A press for a
// key already held and a release for one not held are both ignored with a warning.
void KlyInputHandler::handleKey(bool mapped, uint32_t index, KlyEventHandle event)
{
    uint32_t key = 0;
    int32_t display = 0;
    int32_t status = 0;
    if (!readRawKeyEvent(event, key, display, status))
        return;
    klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug, "[KlyInputHandler::handleKey(",
                  static_cast<unsigned>(display), ", ", key, ", ", static_cast<int>(status), mapped ? " FALLBACK" : "");
    KeyMapping const* mapping = mapped && index < m_keyMappings.size() ? &m_keyMappings[index] : nullptr;
    KeyKey k = {{static_cast<uint32_t>(display), key}};
    if (status == 0)
    {
        if (m_keys.find(k) != nullptr)
        {
            klyres::trace(KLY_InputMapper_InputHandler, TraceLevelWarning,
                          "[KlyInputHandler::handleKey] illegal key event received, key is still pressed - new event "
                          "will be ignored");
            return;
        }
        createKeyInput(display, key, mapping);
        return;
    }
    if (status == 2)
    {
        // A repeat goes out under the raw key id, whether or not the key has a mapping or a held
        // input. Inputs count from 1, so sequence 0 marks it as outside a sequence.
        sendKeyEvent(key, display, key, 2, 0);
        return;
    }
    KeyInput** found = m_keys.find(k);
    if (found == nullptr)
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelWarning,
                      "[KlyInputHandler::handleKey] spurious key release received, key is not pressed - new event will "
                      "be ignored");
        return;
    }
    // The pointer is copied out because found points into the table and must not be used after the
    // erase. Removing the entry first also keeps the table free of an input that is about to be
    // destroyed.
    KeyInput* input = *found;
    m_keys.erase(k);
    input->release();
    destroyInput(input, false);
}

// Follows one contact, identified by display, panel and contact number. Raw status 4 is new, 0
// press, 1 move, 2 release, 3 hover and 5 gone.
void KlyInputHandler::handlePanel(bool mapped, uint32_t index, KlyEventHandle event)
{
    uint32_t panel = 0;
    int32_t v[5] = {0, 0, 0, 0, 0};
    if (!readTouchEvent(event, panel, v))
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelError, "[KlyInputHandler::handlePanel] readTouchEvent failed");
        return;
    }
    int32_t display = v[0], status = v[1], x = v[2], y = v[3], contact = v[4];
    klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug, "[KlyInputHandler::handlePanel(",
                  static_cast<unsigned>(display), ", ", panel, ", ", static_cast<int>(status), ", ", static_cast<int>(x),
                  ", ", static_cast<int>(y), ", ", static_cast<unsigned>(contact));
    PanelMapping const* mapping = mapped && index < m_panelMappings.size() ? &m_panelMappings[index] : nullptr;
    TouchKey k = {{static_cast<uint32_t>(display), panel, static_cast<uint32_t>(contact)}};
    PanelInput** found = m_touches.find(k);
    PanelInput* input = found != nullptr ? *found : nullptr;
    if (status == 4)
    {
        if (input != nullptr)
        {
            klyres::trace(KLY_InputMapper_InputHandler, TraceLevelWarning,
                          "[KlyInputHandler::handlePanel] received eTouchNew for existing fingerId=",
                          static_cast<unsigned>(contact));
            // A second new for the same contact replaces the old input: the gone event of the old
            // one is sent first, then the new one starts with a fresh sequence.
            m_touches.erase(k);
            destroyInput(input, false);
        }
        createPanelInput(display, panel, contact, x, y, mapping);
        return;
    }
    if (input == nullptr)
    {
        klyres::trace(KLY_InputMapper_InputHandler, TraceLevelError, "[KlyInputHandler::handlePanel] received event ",
                      static_cast<int>(status), " without previous eTouchNew for fingerId=", static_cast<unsigned>(contact));
        // A contact whose start was missed is opened now, so receivers still get a new event
        // before anything else. It starts at the current position, so the position update below
        // sends nothing: a raw press at (5, 5) gives new with status 0, then press with status 1.
        input = createPanelInput(display, panel, contact, x, y, mapping);
        if (input == nullptr)
            return;
    }
    switch (status)
    {
    case 0:
        input->positionUpdate(x, y, false);
        input->send(PanelPress, 1);
        setTimeouts(input);
        break;
    case 1:
        input->positionUpdate(x, y, true);
        break;
    case 2:
        input->positionUpdate(x, y, true);
        input->release();
        break;
    case 3:
        input->positionUpdate(x, y, false);
        break;
    case 5:
        input->positionUpdate(x, y, false);
        m_touches.erase(k);
        destroyInput(input, false);
        break;
    default:
        break;
    }
}

void KlyInputHandler::handleRotary(bool mapped, uint32_t index, KlyEventHandle event)
{
    uint32_t rotary = 0;
    int32_t display = 0;
    int32_t delta = 0;
    if (!readRawRotaryEvent(event, rotary, display, delta))
        return;
    klyres::trace(KLY_InputMapper_InputHandler, TraceLevelDebug, "[KlyInputHandler::handleRotary(",
                  static_cast<unsigned>(display), ", ", rotary, ", ", static_cast<int>(delta), mapped ? " FALLBACK" : "");
    uint32_t id = rotary;
    // A rotary has no held state, so no input object or sequence is involved. With a mapping,
    // delta 3 selects the up event, -2 the down event, and 0 counts as up; the signed delta is
    // passed on in either case.
    if (mapped && index < m_rotaryMappings.size())
        id = delta >= 0 ? m_rotaryMappings[index].up : m_rotaryMappings[index].down;
    // A stored 0xFFFFFFFF is sent as it is.
    sendRotaryEvent(id, display, rotary, delta);
}
