/*
 * Keeps the reference counts of event records by forwarding each request to the event system that
 * the record itself names.
 */
#include "KlyEventResourceMgr.h"

#include "events/KlyEvent.h"
#include "types/KlyType.h"

namespace {

class EventResourceMgr final : public KlyTypeResourceMgr
{
public:
    KlyResourceValue getResource(unsigned handle) override
    {
        (void)handle;
        return 0;
    }
    void setResolver(Resolver const& resolver) override { (void)resolver; }
    KlyResourceValue addRef(KlyResourceValue value) override
    {
        // The value is the record's address, so the null event (0) and a record without a system
        // come back unchanged and uncounted.
        KlyEventTractor* event = reinterpret_cast<KlyEventTractor*>(value);
        if (event != nullptr && event->system != nullptr)
            event->system->IncrementRef(*event);
        return value;
    }
    void removeRef(KlyResourceValue value) override
    {
        // Same two conditions as in addRef: a record that was not counted there is not dropped
        // here, provided its system pointer has not changed between the calls.
        KlyEventTractor* event = reinterpret_cast<KlyEventTractor*>(value);
        if (event != nullptr && event->system != nullptr)
            event->system->DecrementRef(*event);
    }
    bool isSameResource(KlyResourceValue a, KlyResourceValue b) override { return a == b; }
    KlyResourceValue nullResource() override { return 0; }
};

// Constant-initialised: no constructor runs at load time.
EventResourceMgr s_eventResourceMgr;

} // namespace

KlyTypeResourceMgr& kly_script_eventResourceMgr()
{
    return s_eventResourceMgr;
}
