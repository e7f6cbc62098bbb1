/*
 * Implements how each mediator type waits for its condition and which reaction it then runs.
 * Entering a state or a start transition arms a mediator, which places watches on properties,
 * starts a timer or both; their callbacks check the condition and call trigger, and fire picks the
 * property index of the reaction to execute. Disarm takes back what arm set up, so the two must
 * stay in step in each class. The functions at the end allocate and destroy these objects and tell
 * the manager how many property slots a type needs.
 */
#include "KlyMediatorStates.h"

#include <new>
#include <string.h>

#include "KlyCoreDescriptors.h"
#include "memory/KlyMemoryManager.h"

// --- change and observer -------------------------------------------------------

bool ChangeMediatorState::onActivate()
{
    arm();
    return false;
}

void ChangeMediatorState::arm()
{
    // The flag keeps a second arm from adding a second watch, which would run the reaction twice
    // per change.
    if (!ready() || m_subscribed)
        return;
    // The entry stays in the observer list even when the property's sources
    // could not all be wired, so it is always removed again.
    watch(0, triggerCallback());
    m_subscribed = true;
}

void ChangeMediatorState::disarm()
{
    // No check of ready() is needed: the flag is set only after arm has found the mediator ready.
    if (!m_subscribed)
        return;
    m_subscribed = false;
    unwatch(0);
}

void ChangeMediatorState::fire()
{
    execute(1);
}

bool ObserverMediatorState::onStart()
{
    // The inherited arm does the work; since activation does nothing in this class, a start
    // transition is what begins the watch.
    arm();
    return false;
}

// --- timer mediators -----------------------------------------------------------

void TimerMediatorState::startTimer(KlyCoreTimer* timer, uint32_t timeout)
{
    // Without this the cookie of a running timer would be overwritten, and that timer could no
    // longer be cancelled and would still expire.
    cancel(m_cookie);
    m_cookie = timer->createTimer(timeout, KlyFunctor0<void>(this, &TimerMediatorState::expired));
}

void TimerMediatorState::disarm()
{
    cancel(m_cookie);
}

void TimerMediatorState::expired()
{
    // The single-shot timer is gone once it has fired.
    m_cookie = 0;
    // Triggering comes after the cookie is cleared; the other way round, the cookie of a timer
    // started during the reaction would be lost.
    trigger();
}

void TimerMediatorState::fire()
{
    execute(1);
}

bool EventTriggerTimerMediatorState::onActivate()
{
    // Entering the state must not leave a timer from an earlier start running; only onStart arms
    // this type.
    disarm();
    return false;
}

bool EventTriggerTimerMediatorState::onStart()
{
    arm();
    return false;
}

void EventTriggerTimerMediatorState::arm()
{
    KlyCoreTimer* t = timer();
    if (!ready() || t == nullptr)
        return;
    // A timeout of 500 starts a 500 ms timer, 0 triggers at once without a timer, and -1 only
    // cancels a running one. A timeout that cannot be read counts as 0 and so triggers at once.
    int32_t timeout = readNumberOr(0, 0);
    if (timeout > 0)
    {
        startTimer(t, static_cast<uint32_t>(timeout));
        return;
    }
    disarm();
    if (timeout == 0)
    {
        trigger();
        // Repeated after the trigger, so no timer started during the reaction is left running.
        disarm();
    }
}

bool WaitTimerMediatorState::onActivate()
{
    arm();
    return false;
}

void WaitTimerMediatorState::arm()
{
    if (!ready())
        return;
    int32_t timeout = readNumberOr(0, 0);
    KlyCoreTimer* t = timer();
    // Unlike the event-trigger timer, 0 also goes through the timer, so the reaction comes from
    // the timer callback and not from within activation. A negative timeout or a missing timer
    // just cancels what runs.
    if (timeout >= 0 && t != nullptr)
        startTimer(t, static_cast<uint32_t>(timeout));
    else
        disarm();
}

// --- wait screen ----------------------------------------------------------------

bool WaitScreenMediatorState::onActivate()
{
    arm();
    return false;
}

void WaitScreenMediatorState::arm()
{
    if (!ready())
        return;
    // Each bit in m_waiting is a condition still open, and the wait is over at 0. With a minimum
    // of 500 both bits give 3; the expiry leaves 1, and a status of 1 then leaves 0 and triggers.
    m_waiting = 0;
    // A timer left from an earlier entry would otherwise end the new minimum time too soon.
    cancel(m_cookie);
    watch(0, KlyFunctor0<void>(this, &WaitScreenMediatorState::statusChanged));
    m_waiting |= WaitStatus;
    // A minimum that cannot be read becomes -1 and is handled like a negative one: no timer, and
    // only a status change counts. With a positive minimum the present status is not read here but
    // at expiry.
    int32_t minimum = readNumberOr(1, -1);
    if (minimum > 0)
    {
        if (KlyCoreTimer* t = timer())
            m_cookie = t->createTimer(static_cast<uint32_t>(minimum),
                                      KlyFunctor0<void>(this, &WaitScreenMediatorState::timerExpired));
        m_waiting |= WaitTimer;
    }
    else if (minimum == 0)
    {
        m_waiting &= ~WaitTimer;
        // With no minimum time, a status that is already 1 ends the wait at once, since no further
        // change may come to report it.
        if (readNumberOr(0, 0) == 1)
        {
            m_waiting &= ~WaitStatus;
            trigger();
        }
    }
    // A negative minimum leaves the present status unread: only a change of
    // it ends the wait.
    if (m_waiting == 0)
        disarm();
}

void WaitScreenMediatorState::checkStatus()
{
    int32_t status = 0;
    // A failed read or a value other than 1 leaves the status bit set, so the wait goes on.
    if (readNumber(0, status) && status == 1)
        m_waiting &= ~WaitStatus;
}

void WaitScreenMediatorState::finishWhenDone()
{
    if (m_waiting == 0)
    {
        trigger();
        disarm();
    }
}

void WaitScreenMediatorState::statusChanged()
{
    // The status bit is a latch: once the status has been seen as 1, a fall back to 0 before the
    // minimum time is over does not reopen the wait.
    if ((m_waiting & WaitStatus) == 0)
        return;
    checkStatus();
    finishWhenDone();
}

void WaitScreenMediatorState::timerExpired()
{
    if ((m_waiting & WaitTimer) == 0)
        return;
    m_waiting &= ~WaitTimer;
    m_cookie = 0;
    // Catches a status that was 1 from the start and never changed, for which statusChanged was
    // not called.
    if ((m_waiting & WaitStatus) != 0)
        checkStatus();
    finishWhenDone();
}

void WaitScreenMediatorState::disarm()
{
    // The observer goes with or without a timer, so no property is left
    // observed when the core's timer is gone.
    if (ready())
        unwatch(0);
    cancel(m_cookie);
}

void WaitScreenMediatorState::fire()
{
    execute(2);
}

// --- wait sync ------------------------------------------------------------------

bool WaitSyncMediatorState::onStart()
{
    // Returning true reports the condition as met already, so no watch is placed and none has to
    // be removed.
    if (ready() && readNumberOr(0, 0) != 0)
        return true;
    arm();
    return false;
}

void WaitSyncMediatorState::arm()
{
    if (ready())
        watch(0, KlyFunctor0<void>(this, &WaitSyncMediatorState::statusChanged));
}

void WaitSyncMediatorState::statusChanged()
{
    // An unreadable status counts as 0 and keeps the watch. After a trigger the watch ends, so a
    // further reaction needs a new start transition, unlike with the change mediator.
    if (readNumberOr(0, 0) != 0)
    {
        trigger();
        disarm();
    }
}

void WaitSyncMediatorState::disarm()
{
    if (ready())
        unwatch(0);
}

void WaitSyncMediatorState::fire()
{
    execute(1);
}

// --- history redirect -----------------------------------------------------------

void HistoryRedirectMediatorState::reactivate()
{
    // Nothing triggers this type: a history restore of its state is its
    // condition, so the reaction runs on every reactivation.
    m_active = true;
    m_triggered = false;
    // Calls fire directly instead of trigger, after both flags are set, so the reaction runs with
    // the mediator active and not yet triggered.
    fire();
}

void HistoryRedirectMediatorState::fire()
{
    execute(0);
}

// --- data update and list update ------------------------------------------------

int32_t DataUpdateMediatorState::readStatus()
{
    // An unreadable status becomes -1, which is neither fetching (0) nor error (2), so the size
    // then decides the reaction.
    m_lastStatus = readNumberOr(0, -1);
    return m_lastStatus;
}

void DataUpdateMediatorState::evaluate()
{
    if (m_properties == nullptr)
        return;
    // Works on the stored status and reads only the size afresh: status 2 selects 6, status 1 with
    // size 3 selects 3, and status 1 with size 0 or an unreadable size selects 4. The choice must
    // be stored before trigger, because fire takes it from m_reaction.
    if (m_lastStatus == 2)
        m_reaction = 6;
    else
        m_reaction = static_cast<uint16_t>(readNumberOr(2, 0) != 0 ? 3 : 4);
    trigger();
}

// Status 0: the processing reaction, then the delay; any other: evaluate.
void DataUpdateMediatorState::react(int32_t status)
{
    if (status == 0)
    {
        m_reaction = 5;
        trigger();
        startDelay();
    }
    else
        evaluate();
}

void DataUpdateMediatorState::statusChanged()
{
    react(readStatus());
}

void DataUpdateMediatorState::sizeChanged()
{
    // While the data is being fetched, size changes are ignored; the next status other than 0
    // evaluates the size as it is then.
    if (m_lastStatus != 0)
        evaluate();
}

bool DataUpdateMediatorState::onActivate()
{
    arm();
    // Relies on arm having just refreshed m_lastStatus, so the present status is reacted to
    // without waiting for a change.
    react(m_lastStatus);
    return false;
}

void DataUpdateMediatorState::arm()
{
    if (!ready())
        return;
    // The watches are placed once, but the status is read again on each arm. The delay property is
    // not watched; its value is taken when a delay starts.
    if (!m_subscribed)
    {
        watch(0, KlyFunctor0<void>(this, &DataUpdateMediatorState::statusChanged));
        watch(2, KlyFunctor0<void>(this, &DataUpdateMediatorState::sizeChanged));
        m_subscribed = true;
    }
    readStatus();
}

void DataUpdateMediatorState::startDelay()
{
    KlyCoreTimer* t = timer();
    if (!ready() || t == nullptr)
        return;
    int32_t delay = 0;
    // A negative delay would be a wait of weeks as an unsigned timeout: only
    // a positive delay starts the timer.
    if (!readNumber(1, delay) || delay <= 0)
        return;
    cancel(m_delayCookie);
    m_delayCookie =
        t->createTimer(static_cast<uint32_t>(delay), KlyFunctor0<void>(this, &DataUpdateMediatorState::delayExpired));
}

void DataUpdateMediatorState::delayExpired()
{
    // A zero cookie means that no delay is pending, so a late call is ignored.
    if (m_delayCookie == 0)
        return;
    m_delayCookie = 0;
    // If the status left 0 during the delay, statusChanged has evaluated it already and it is
    // evaluated once more here. If it is still 0, nothing runs until the status changes.
    if (m_lastStatus != 0)
        evaluate();
}

void DataUpdateMediatorState::disarm()
{
    if (!ready())
        return;
    cancel(m_delayCookie);
    if (m_subscribed)
    {
        unwatch(0);
        unwatch(2);
        m_subscribed = false;
    }
}

void DataUpdateMediatorState::fire()
{
    // Only the reaction positions 3 to 6 may be executed; 0 to 2 hold the values of status, delay
    // and size.
    if (m_reaction >= 3 && m_reaction <= 6)
        execute(m_reaction);
}

// --- descriptors' create and destroy --------------------------------------------

namespace {

// Builds the object in a block from the memory manager, so it must end in klyDestroyMediatorState
// and not in delete. Gives null when memory runs out.
template <typename T>
KlyMediatorState* make(KlyPropertyContainer* properties)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    return block != nullptr ? new (block) T(properties) : nullptr;
}

} // namespace

// None of these create functions uses the core argument; the manager sets the core on the finished
// object.
KlyMediatorState* klyCreateChangeMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<ChangeMediatorState>(properties);
}

KlyMediatorState* klyCreateDataUpdateMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<DataUpdateMediatorState>(properties);
}

KlyMediatorState* klyCreateEventTriggerTimerMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<EventTriggerTimerMediatorState>(properties);
}

KlyMediatorState* klyCreateHistoryRedirectMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<HistoryRedirectMediatorState>(properties);
}

KlyMediatorState* klyCreateListUpdateMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    // Same class as for data update, so both types need the same seven slots in the table below.
    return make<DataUpdateMediatorState>(properties);
}

KlyMediatorState* klyCreateObserverMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<ObserverMediatorState>(properties);
}

KlyMediatorState* klyCreateWaitScreenMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<WaitScreenMediatorState>(properties);
}

KlyMediatorState* klyCreateWaitSyncMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<WaitSyncMediatorState>(properties);
}

KlyMediatorState* klyCreateWaitTimerMediatorState(KlyPropertyContainer* properties, KlyCoreRuntime*)
{
    return make<WaitTimerMediatorState>(properties);
}

void klyDestroyMediatorState(KlyMediatorState* state)
{
    if (state == nullptr)
        return;
    // Undoes make() for each type through the base class, so one destroy function serves all
    // descriptors.
    state->~KlyMediatorState();
    KlyMemoryManager::freeMem(state);
}

uint16_t klyMediatorPropertySlots(StateDescriptor const& descriptor)
{
    // Model contexts bind mediator types by name, so the name tells the type.
    struct Slots
    {
        char const* name;
        uint16_t slots;
    };
    // The count is the highest position a type uses plus one: data update reaches reaction 6 and
    // needs 7, wait screen reaches 2 and needs 3. A class that starts to use a further position
    // needs its entry raised, since startup sizes the records by it.
    static Slots const table[] = {
        {"ChangeMediatorState", 2},          {"DataUpdateMediatorState", 7}, {"EventTriggerTimerMediatorState", 2},
        {"HistoryRedirectMediatorState", 1}, {"ListUpdateMediatorState", 7}, {"ObserverMediatorState", 2},
        {"WaitScreenMediatorState", 3},      {"WaitSyncMediatorState", 2},   {"WaitTimerMediatorState", 2},
    };
    if (descriptor.name != nullptr)
        for (Slots const& s : table)
            if (strcmp(descriptor.name, s.name) == 0)
                return s.slots;
    // Reached for a descriptor without a name or with one that matches no entry exactly.
    return static_cast<uint16_t>(descriptor.propertyCount());
}
