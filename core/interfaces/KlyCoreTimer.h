#ifndef KLY_CORE_TIMER_H
#define KLY_CORE_TIMER_H

#include <stdint.h>

#include "util/KlyFunctor.h"

class KlyEventHandle;

// The timers of one core runtime (interface 61, kept in the core runtime's
// registry). Timers are named by a 32-bit cookie; 0 stands for no timer.
// Used only on the core's work loop.
//
// Operations in table order.
class KlyCoreTimer
{
public:
    // Single-shot timer; 0 when refused.
    virtual uint32_t createTimer(uint32_t timeoutMs, KlyFunctor0<void> const& callback) = 0;
    // 0 when refused (an interval of 0xFFFFFFFF is).
    virtual uint32_t createPeriodicTimer(uint32_t intervalMs, KlyFunctor0<void> const& callback) = 0;
    // Publishes the event when the timeout expires.
    virtual void createTimerEvent(uint32_t timeoutMs, KlyEventHandle const& event) = 0;
    virtual void cancelTimerEvents(uint32_t groupId, uint32_t eventId) = 0;
    // Cancels the timer of the cookie and sets the variable to 0.
    virtual void cancelTimer(uint32_t& cookie) = 0;
    virtual bool isTimerPending(uint32_t cookie) = 0;
    // Runs the due timers, then the round-finished hook.
    virtual void executeTimeouts() = 0;
    virtual void setRoundFinishedHook(KlyFunctor0<void> const& hook) = 0;
    virtual ~KlyCoreTimer() {}
};

#endif
