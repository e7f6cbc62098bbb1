#ifndef KLY_MEDIATOR_STATE_H
#define KLY_MEDIATOR_STATE_H

class KlyCoreRuntime;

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

#endif
