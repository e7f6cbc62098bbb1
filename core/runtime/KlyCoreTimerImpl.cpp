/*
 * Keeps timers under numeric cookies on top of one timer service. The create methods draw a cookie
 * and go through startTimer, which stores an entry and asks the service for a timer that calls
 * handleTimer with that cookie. handleTimer looks the entry up again and runs its callback,
 * through the dispatcher if there is one. A timer event is a single-shot timer whose callback
 * publishes the event, with an extra record so that it can be cancelled by group and event id.
 * Cookie 0 means no timer throughout.
 */
#include "KlyCoreTimerImpl.h"

#include "KlyCoreRuntime.h"
#include "KlyCoreTraceChannels.h"
#include "KlyResourceTrace.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;

// New timers are accepted from the start, and because nextCookie increments before it returns, the
// first cookie is 1.
KlyCoreTimerImpl::KlyCoreTimerImpl(KlyWorkLoop& loop, KlyCoreRuntime* owner, KlyCoreTimerDispatcher const& dispatcher)
    : m_service(loop), m_owner(owner), m_dispatcher(dispatcher), m_running(true), m_counter(0)
{
}

KlyCoreTimerImpl::~KlyCoreTimerImpl()
{
    m_dispatcher.reset();
    // Both the table and the timer-event list are freed; the service's
    // destructor then drops whatever is still pending.
    for (auto& e : m_timers)
        m_service.CancelTimer(e.value().handle);
    m_timers.clear();
    m_timerEvents.clear();
}

unsigned KlyCoreTimerImpl::userId() const
{
    return m_owner != nullptr ? m_owner->getUserId() : 0u;
}

// The cookie is not reserved until startTimer inserts its entry. After 0xFFFFFFFF the counter
// wraps to 0, which is skipped, so the next candidate is 1, or 2 if timer 1 still exists.
uint32_t KlyCoreTimerImpl::nextCookie()
{
    // 0 stands for no timer; a cookie still in use is never handed out twice.
    do
        ++m_counter;
    while (m_counter == 0 || m_timers.find(m_counter) != nullptr);
    return m_counter;
}

// The interval doubles as the kind of timer: SingleShot marks one expiry, anything else is the
// period. Returns the cookie, or 0 when the entry or the service timer could not be made.
uint32_t KlyCoreTimerImpl::startTimer(uint32_t cookie, uint32_t ms, uint32_t interval, KlyFunctor0<void> const& callback)
{
    if (interval == SingleShot)
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug,
                      "[KlyCoreTimerImpl::createTimer] creating single shot timer with timeout ", ms,
                      " ms and timer cookie ", cookie, " user: ", userId());
    else
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug,
                      "[KlyCoreTimerImpl::createPeriodicTimer] creating periodic timer with interval ", interval,
                      " ms and timer cookie ", cookie);
    TimerData* data = m_timers.findOrInsert(cookie);
    if (data == nullptr)
        return 0;
    data->interval = interval;
    data->callback = callback;
    KlyCoreTimerImpl* self = this;
    // The callback captures the cookie rather than the entry's address, so an expiry whose entry
    // is gone is noticed by the lookup in handleTimer instead of reading freed data.
    data->handle = m_service.CreateTimer(ms, KlyFunctor0<void>::fromCallable([self, cookie] { self->handleTimer(cookie); }));
    if (!data->handle.isValid())
    {
        // Without this an entry with no timer behind it would stay in the table and keep its
        // cookie occupied.
        m_timers.erase(cookie);
        return 0;
    }
    return cookie;
}

uint32_t KlyCoreTimerImpl::createTimer(uint32_t timeoutMs, KlyFunctor0<void> const& callback)
{
    if (!m_running)
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug, "[KlyCoreTimerImpl::createTimer] rejected timer with timeout ",
                      timeoutMs);
        return 0;
    }
    return startTimer(nextCookie(), timeoutMs, SingleShot, callback);
}

uint32_t KlyCoreTimerImpl::createPeriodicTimer(uint32_t intervalMs, KlyFunctor0<void> const& callback)
{
    // This one value is the single-shot marker, so a timer with it as its period would be taken
    // for a single shot. The largest usable interval is 0xFFFFFFFE ms.
    if (intervalMs == SingleShot)
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelError,
                      "[KlyCoreTimerImpl::createPeriodicTimer] creating periodic timer failed - timeout is out of "
                      "supported bounds : ",
                      intervalMs);
        return 0;
    }
    if (!m_running)
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug,
                      "[KlyCoreTimerImpl::createPeriodicTimer] rejected creating periodic timer with interval ",
                      intervalMs);
        return 0;
    }
    return startTimer(nextCookie(), intervalMs, intervalMs, callback);
}

void KlyCoreTimerImpl::createTimerEvent(uint32_t timeoutMs, KlyEventHandle const& event)
{
    if (!m_running)
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug,
                      "[KlyCoreTimerImpl::createTimerEvent] rejected timer with timeout ", timeoutMs);
        return;
    }
    unsigned group = 0xFFFFFFFFu;
    unsigned id = 0xFFFFFFFFu;
    KlyEventSystem* system = nullptr;
    if (!event.isEmpty())
    {
        KlyEvent e(event);
        system = e.getSystem();
        if (system != nullptr)
        {
            system->GetGroupId(e, group);
            system->GetEventId(e, id);
        }
    }
    // Without an event system there would be nothing to publish the event through at expiry, so it
    // is refused now.
    if (event.isEmpty() || system == nullptr)
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelError,
                      "[KlyCoreTimerImpl::createTimerEvent] event not yet configured, received group:", group,
                      " event:", id, " KlyEventSystem:", static_cast<void const*>(system));
        return;
    }
    KlyCoreTimerImpl* self = this;
    KlyEventHandle held(event);
    // The cookie is drawn before startTimer because the callback has to know it to find its own
    // record later. The captured copy of the handle holds the event until then.
    uint32_t taken = nextCookie();
    uint32_t cookie = startTimer(taken, timeoutMs, SingleShot, KlyFunctor0<void>::fromCallable([self, taken, held] {
                                     self->fireTimerEvent(taken, held);
                                 }));
    if (cookie == 0)
        return;
    TimerEventRecord record = {cookie, group, id};
    if (!m_timerEvents.tryAppend(record))
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelError, "[KlyCoreTimerImpl::createTimerEvent] memory allocation failed");
        // Without a record cancelTimerEvents could not find this timer, so it is withdrawn.
        cancelTimer(cookie);
    }
}

// Runs as the callback of handleTimer. cancelTimer already erases the table entry here, so the
// erase at the end of handleTimer finds nothing left to remove.
void KlyCoreTimerImpl::fireTimerEvent(uint32_t cookie, KlyEventHandle const& event)
{
    KlyEvent e(event);
    if (e.getSystem() != nullptr)
        e.getSystem()->Publish(e, nullptr);
    for (size_t i = 0; i < m_timerEvents.size(); ++i)
    {
        if (m_timerEvents[i].cookie == cookie)
        {
            m_timerEvents.removeAt(i);
            uint32_t c = cookie;
            cancelTimer(c);
            break;
        }
    }
    // The reference goes with the callback's copy once it has returned.
}

// Cancels each timer event with this pair of ids, not just the first. The index stays put after a
// removal because another record has moved into that place: with matches at 0 and 1, removing 0
// brings the second one to 0.
void KlyCoreTimerImpl::cancelTimerEvents(uint32_t groupId, uint32_t eventId)
{
    size_t i = 0;
    while (i < m_timerEvents.size())
    {
        if (m_timerEvents[i].groupId == groupId && m_timerEvents[i].eventId == eventId)
        {
            uint32_t cookie = m_timerEvents[i].cookie;
            m_timerEvents.removeAt(i);
            cancelTimer(cookie);
        }
        else
            ++i;
    }
}

// The caller's cookie becomes 0 even if no entry was found. As 0 is never in the table, cancelling
// the same variable again does nothing.
void KlyCoreTimerImpl::cancelTimer(uint32_t& cookie)
{
    TimerData* data = m_timers.find(cookie);
    if (data != nullptr)
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug, "[KlyCoreTimerImpl::cancelTimer] Timer ", cookie, " canceld");
        m_service.CancelTimer(data->handle);
        m_timers.erase(cookie);
    }
    cookie = 0;
}

// An entry alone is not proof, since a single-shot timer keeps its entry while its callback runs;
// the service has to confirm the handle.
bool KlyCoreTimerImpl::isTimerPending(uint32_t cookie)
{
    TimerData* data = m_timers.find(cookie);
    return data != nullptr && m_service.StillPending(data->handle);
}

void KlyCoreTimerImpl::executeTimeouts()
{
    m_service.ExecuteTimeouts();
}

void KlyCoreTimerImpl::setRoundFinishedHook(KlyFunctor0<void> const& hook)
{
    m_service.SetRoundFinishedHook(hook);
}

void KlyCoreTimerImpl::handleTimer(uint32_t cookie)
{
    TimerData* data = m_timers.find(cookie);
    if (data == nullptr)
    {
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelError, "[KlyCoreTimerImpl::handleTimer] Timer data for cookie: ",
                      cookie, " not found - timer was canceled but executed?");
        return;
    }
    bool periodic = data->interval != SingleShot;
    if (periodic)
    {
        KlyCoreTimerImpl* self = this;
        // The next expiry is set up before the callback runs, so a callback that cancels its own
        // timer cancels this new handle and the period ends.
        data->handle = m_service.CreateTimer(data->interval,
                                             KlyFunctor0<void>::fromCallable([self, cookie] { self->handleTimer(cookie); }));
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug, "[KlyCoreTimerImpl::handleTimer] executing periodic timer: ",
                      cookie, " at user: ", userId());
    }
    else
        klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug, "[KlyCoreTimerImpl::handleTimer] executing timer: ", cookie,
                      " at user: ", userId());
    // The callback runs from a copy: the callback may cancel its own timer or
    // stop the object, which frees the entry, while it still runs.
    KlyFunctor0<void> callback(data->callback);
    // From here on the entry may be gone, so data must not be used after the call.
    if (m_dispatcher.isEmpty())
        callback();
    else
        m_dispatcher(callback);
    // Erased by cookie and only after the callback, so a timer created inside the callback cannot
    // be given the same cookie while the entry exists.
    if (!periodic)
        m_timers.erase(cookie);
}

// Final for this object, since nothing in the class sets m_running to true again. Later create
// calls return 0, and createTimerEvent only leaves a trace.
void KlyCoreTimerImpl::stop()
{
    m_running = false;
    klyres::trace(KLY_CoreRuntime_Timer, TraceLevelDebug, "[KlyCoreTimerImpl::stop] stopping timer");
    for (auto& e : m_timers)
        m_service.CancelTimer(e.value().handle);
    // The entries hold the handles, so they can be dropped only after the loop has cancelled them.
    m_timers.clear();
}
