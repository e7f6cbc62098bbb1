#ifndef KLY_CORE_TIMER_IMPL_H
#define KLY_CORE_TIMER_IMPL_H

#include <stdint.h>

#include "KlyCoreTimer.h"
#include "container/KlyMap.h"
#include "events/KlyEvent.h"
#include "memory/KlyGrowArray.h"
#include "timer/KlyTimerService.h"
#include "util/KlyFunctor.h"

class KlyCoreRuntime;
class KlyWorkLoop;

// Runs a timer's callback (an empty dispatcher runs it directly); the core runtime hands its step prologue, so every
// expiry runs inside the core's processing.
typedef KlyFunctor1<void, KlyFunctor0<void> const&> KlyCoreTimerDispatcher;

// The timers of one core runtime (interface 61): single-shot and periodic
// timers named by cookies, and timer events, over one timer service on the
// core's work loop. Used only on that loop; it takes no locks.
class KlyCoreTimerImpl : public KlyCoreTimer
{
public:
    // owner may be null (traces then show user 0).
    KlyCoreTimerImpl(KlyWorkLoop& loop, KlyCoreRuntime* owner, KlyCoreTimerDispatcher const& dispatcher);
    ~KlyCoreTimerImpl() override;
    KlyCoreTimerImpl(KlyCoreTimerImpl const&) = delete;
    KlyCoreTimerImpl& operator=(KlyCoreTimerImpl const&) = delete;

    uint32_t createTimer(uint32_t timeoutMs, KlyFunctor0<void> const& callback) override;
    uint32_t createPeriodicTimer(uint32_t intervalMs, KlyFunctor0<void> const& callback) override;
    void createTimerEvent(uint32_t timeoutMs, KlyEventHandle const& event) override;
    void cancelTimerEvents(uint32_t groupId, uint32_t eventId) override;
    void cancelTimer(uint32_t& cookie) override;
    bool isTimerPending(uint32_t cookie) override;
    void executeTimeouts() override;
    void setRoundFinishedHook(KlyFunctor0<void> const& hook) override;

    // Refuses every later creation and drops every timer of the table.
    void stop();
    bool isRunning() const { return m_running; }
    // Entries of the timer table and records of the timer-event list.
    unsigned getTimerCount() const { return m_timers.count(); }
    unsigned getTimerEventCount() const { return static_cast<unsigned>(m_timerEvents.size()); }

private:
    static uint32_t const SingleShot = 0xFFFFFFFFu;

    struct TimerData
    {
        KlyTimerHandle handle;
        uint32_t interval = SingleShot;
        KlyFunctor0<void> callback;
    };

    struct TimerEventRecord
    {
        uint32_t cookie;
        uint32_t groupId;
        uint32_t eventId;
    };

    uint32_t nextCookie();
    uint32_t startTimer(uint32_t cookie, uint32_t ms, uint32_t interval, KlyFunctor0<void> const& callback);
    void handleTimer(uint32_t cookie);
    void fireTimerEvent(uint32_t cookie, KlyEventHandle const& event);
    unsigned userId() const;

    KlyTimerService m_service;
    KlyCoreRuntime* m_owner;
    KlyCoreTimerDispatcher m_dispatcher;
    bool m_running;
    uint32_t m_counter;
    KlyMap<uint32_t, TimerData> m_timers;
    kly::memory::GrowArray<TimerEventRecord> m_timerEvents;
};

#endif
