#ifndef KLY_MEDIATOR_STATE_H
#define KLY_MEDIATOR_STATE_H

#include <stdint.h>

#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyInterfaceIds.h"
#include "KlyPropertyContainer.h"
#include "loader/KlyInterfaceToken.h"
#include "types/KlyTypeIds.h"
#include "util/KlyFunctor.h"

class KlyCoreContext;

// A mediator attached to a state: the state-machine interpreter activates,
// reactivates, exits and starts it, the mediator manager hands it the core
// runtime after creation and stops it before it is destroyed through its
// type's destroy function.
//
// Operations in table order: activate, reactivate, exit, start, stop,
// setCoreRuntime, destructor.
class KlyMediatorState
{
public:
    virtual void activate() = 0;
    virtual void reactivate() = 0;
    virtual void exit() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setCoreRuntime(KlyCoreRuntime* core) = 0;
    virtual ~KlyMediatorState() {}
};

// The common frame of the mediator types: the core runtime, the mediator's
// property container (not owned), and the triggered and active flags. A
// type overrides the hooks (after the operations above, in this order:
// onActivate, onStart, arm, disarm, fire). Its subscriptions and timers call
// trigger: while the state is active the reaction fires at once, otherwise
// the trigger is kept until the state is entered again by a history restore
// (or by an activate whose onActivate answers true).
//
// Everything runs on the core runtime's work loop. Property accesses use the
// core's core context; timers are the core's timer, looked up on every use,
// so a timer that is gone is never called.
class MediatorState : public KlyMediatorState
{
public:
    explicit MediatorState(KlyPropertyContainer* properties)
        : m_core(nullptr), m_properties(properties), m_triggered(false), m_active(false)
    {
    }
    ~MediatorState() override {}
    MediatorState(MediatorState const&) = delete;
    MediatorState& operator=(MediatorState const&) = delete;

    void activate() override
    {
        m_active = true;
        if (!onActivate())
            m_triggered = false;
        else if (m_triggered && m_active)
            fireKept();
    }
    void reactivate() override
    {
        m_active = true;
        if (m_triggered)
            fireKept();
    }
    // Subscriptions and timers keep running while the state is left.
    void exit() override { m_active = false; }
    void start() override
    {
        m_active = true;
        if (onStart() && m_active)
            fire();
    }
    void stop() override
    {
        m_active = false;
        disarm();
    }
    void setCoreRuntime(KlyCoreRuntime* core) override { m_core = core; }

    // The callback of the types' subscriptions and timers.
    void trigger()
    {
        m_triggered = true;
        if (m_active)
        {
            m_triggered = false;
            fire();
        }
    }

    bool isActive() const { return m_active; }
    bool isTriggered() const { return m_triggered; }
    KlyPropertyContainer* getProperties() const { return m_properties; }

protected:
    virtual bool onActivate() { return false; }
    virtual bool onStart() { return false; }
    virtual void arm() {}
    virtual void disarm() {}
    virtual void fire() {}

    KlyCoreContext* context() const { return m_core != nullptr ? m_core->getCoreContext() : nullptr; }
    bool ready() const { return m_core != nullptr && m_properties != nullptr; }
    // The core's timer; none without a core or once the timer is gone.
    KlyCoreTimer* timer() const
    {
        return m_core != nullptr
                   ? static_cast<KlyCoreTimer*>(m_core->getInterface(KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN))
                   : nullptr;
    }
    // Reads an int32 property; false (value unchanged) when it cannot be read.
    bool readNumber(uint16_t index, int32_t& value) const
    {
        if (m_properties == nullptr)
            return false;
        int32_t read = value;
        if (m_properties->readObject(context(), index, KLY_TYPE_INT32, &read) != KlyPropertyStatus::OK)
            return false;
        value = read;
        return true;
    }
    int32_t readNumberOr(uint16_t index, int32_t fallback) const
    {
        int32_t value = fallback;
        return readNumber(index, value) ? value : fallback;
    }
    // Runs a reaction property (a property without script does nothing).
    void execute(uint16_t index) const
    {
        if (m_properties != nullptr)
            m_properties->execute(context(), index);
    }
    // Watches a property; the observer id is this object.
    void watch(uint16_t index, KlyFunctor0<void> const& callback) const
    {
        if (m_properties != nullptr)
            m_properties->subscribe(context(), index, observerId(), callback, true);
    }
    void unwatch(uint16_t index) const
    {
        if (m_properties != nullptr)
            m_properties->removeObserver(context(), index, observerId());
    }
    // Cancels a pending timer of the cookie; the cookie is 0 afterwards.
    void cancel(uint32_t& cookie) const
    {
        if (cookie == 0)
            return;
        if (KlyCoreTimer* t = timer())
            t->cancelTimer(cookie);
        cookie = 0;
    }
    KlyFunctor0<void> triggerCallback() { return KlyFunctor0<void>(this, &MediatorState::trigger); }
    uintptr_t observerId() const { return reinterpret_cast<uintptr_t>(this); }

    KlyCoreRuntime* m_core;
    KlyPropertyContainer* m_properties;
    bool m_triggered;
    bool m_active;

private:
    // A kept trigger fires once: it is used up by the reaction it runs, so
    // a second history restore without a new trigger runs nothing.
    void fireKept()
    {
        m_triggered = false;
        fire();
    }
};

#endif
