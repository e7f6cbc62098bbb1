#ifndef KLY_MEDIATOR_STATES_H
#define KLY_MEDIATOR_STATES_H

#include <stdint.h>

#include "KlyMediatorState.h"

struct StateDescriptor;

// The nine mediator state types of the core. Property indices are the
// positions of the mediator's properties in its stream.

// Runs its reaction (1) on every change of its observer property (0); it
// watches from the first entry of its state.
class ChangeMediatorState : public MediatorState
{
public:
    explicit ChangeMediatorState(KlyPropertyContainer* properties) : MediatorState(properties), m_subscribed(false) {}

protected:
    bool onActivate() override;
    void arm() override;
    void disarm() override;
    void fire() override;

private:
    bool m_subscribed;
};

// A change mediator that watches only after a mediator start transition.
class ObserverMediatorState : public ChangeMediatorState
{
public:
    explicit ObserverMediatorState(KlyPropertyContainer* properties) : ChangeMediatorState(properties) {}

protected:
    bool onActivate() override { return false; }
    bool onStart() override;
};

// What the two timer mediators share: the cookie of their single-shot
// timer (0 while none runs), its cancel on leaving, and the reaction (1) at
// expiry.
class TimerMediatorState : public MediatorState
{
public:
    uint32_t getCookie() const { return m_cookie; }

protected:
    explicit TimerMediatorState(KlyPropertyContainer* properties) : MediatorState(properties), m_cookie(0) {}
    // Cancels a running timer first.
    void startTimer(KlyCoreTimer* timer, uint32_t timeout);
    void disarm() override;
    void fire() override;

private:
    void expired();
    uint32_t m_cookie;
};

// A start transition (re)starts its timer (0, milliseconds); entering the
// state cancels it. At expiry the reaction (1) runs.
class EventTriggerTimerMediatorState : public TimerMediatorState
{
public:
    explicit EventTriggerTimerMediatorState(KlyPropertyContainer* properties) : TimerMediatorState(properties) {}

protected:
    bool onActivate() override;
    bool onStart() override;
    void arm() override;
};

// Entering the state starts its timer (0, milliseconds, 0 included); at
// expiry the reaction (1) runs.
class WaitTimerMediatorState : public TimerMediatorState
{
public:
    explicit WaitTimerMediatorState(KlyPropertyContainer* properties) : TimerMediatorState(properties) {}

protected:
    bool onActivate() override;
    void arm() override;
};

// Runs its reaction (2) once the status (0) has become 1 and the minimum
// time (1, milliseconds) has passed since the state was entered.
class WaitScreenMediatorState : public MediatorState
{
public:
    explicit WaitScreenMediatorState(KlyPropertyContainer* properties)
        : MediatorState(properties), m_waiting(0), m_cookie(0)
    {
    }
    uint32_t getWaitFlags() const { return m_waiting; }

protected:
    bool onActivate() override;
    void arm() override;
    void disarm() override;
    void fire() override;

private:
    enum : uint32_t
    {
        WaitStatus = 1,
        WaitTimer = 2
    };
    void statusChanged();
    void timerExpired();
    // Ends the status wait when the status (0) reads 1.
    void checkStatus();
    // With nothing left to wait for: the reaction, and the watch ends.
    void finishWhenDone();
    uint32_t m_waiting;
    uint32_t m_cookie;
};

// After a mediator start transition: runs its reaction (1) as soon as the
// status (0) is not 0, at once when it is not 0 already.
class WaitSyncMediatorState : public MediatorState
{
public:
    explicit WaitSyncMediatorState(KlyPropertyContainer* properties) : MediatorState(properties) {}

protected:
    bool onStart() override;
    void arm() override;
    void disarm() override;
    void fire() override;

private:
    void statusChanged();
};

// Runs its reaction (0) when its state is entered again by a history
// restore.
class HistoryRedirectMediatorState : public MediatorState
{
public:
    explicit HistoryRedirectMediatorState(KlyPropertyContainer* properties) : MediatorState(properties) {}
    void reactivate() override;

protected:
    void fire() override;
};

// The data-update and list-update mediators (one class): status (0), delay
// (1, milliseconds), size (2, an element count), and the reactions
// available (3), unavailable (4), processing (5) and error (6). Status 0
// means the data is being fetched: the processing reaction runs, and after
// the delay the result is evaluated again; status 2 is an error; any other
// status lets the size choose between available and unavailable.
class DataUpdateMediatorState : public MediatorState
{
public:
    explicit DataUpdateMediatorState(KlyPropertyContainer* properties)
        : MediatorState(properties), m_delayCookie(0), m_lastStatus(-1), m_subscribed(false), m_reaction(5)
    {
    }
    uint32_t getDelayCookie() const { return m_delayCookie; }

protected:
    bool onActivate() override;
    void arm() override;
    void disarm() override;
    void fire() override;

private:
    int32_t readStatus();
    void evaluate();
    void react(int32_t status);
    void startDelay();
    void statusChanged();
    void sizeChanged();
    void delayExpired();

    uint32_t m_delayCookie;
    int32_t m_lastStatus;
    bool m_subscribed;
    uint16_t m_reaction;
};

// The descriptors' create functions (one per type, in the descriptor
// table's order) and their one destroy function.
KlyMediatorState* klyCreateChangeMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateDataUpdateMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateEventTriggerTimerMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateHistoryRedirectMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateListUpdateMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateObserverMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateWaitScreenMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateWaitSyncMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
KlyMediatorState* klyCreateWaitTimerMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime* core);
void klyDestroyMediatorState(KlyMediatorState* state);

// The number of property slots a mediator of the descriptor's type uses:
// for the core's types (by name) the positions they read (2 for change, observer,
// event-trigger timer, wait timer and wait sync, 1 for history redirect, 3
// for wait screen, 7 for data and list update), for other types the
// descriptor's property count.
uint16_t klyMediatorPropertySlots(StateDescriptor const& descriptor);

#endif
