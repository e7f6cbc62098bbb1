#ifndef KLY_CORE_EVENT_SYSTEM_H
#define KLY_CORE_EVENT_SYSTEM_H

#include "events/KlyEvent.h"
#include "memory/KlyGrowArray.h"

class KlyExternalEventSystemImpl;
class KlyInternalEventSystemImpl;

// The event system through which a core's scripts and components publish:
// an event is delivered inside the core at once (the core's internal event
// system) and reaches the model's other cores at the end of the processing
// step (the model's external event system). Every other operation goes to
// the external system; records are made with the external system as their
// owner, so they outlive the core that made them. Events published here
// carry this system as their publisher, which tells the core its own events
// when they come back from the external system.
class KlyCoreEventSystem : public KlyEventSystem
{
public:
    KlyCoreEventSystem(KlyInternalEventSystemImpl& internal, KlyExternalEventSystemImpl& external);
    // Releases the events still waiting to go out.
    ~KlyCoreEventSystem() override;
    KlyCoreEventSystem(KlyCoreEventSystem const&) = delete;
    KlyCoreEventSystem& operator=(KlyCoreEventSystem const&) = delete;

    void IncrementRef(KlyEventTractor& event) override;
    void DecrementRef(KlyEventTractor& event) override;
    // The record's owner is always the external system, whatever is given.
    KlyEventTractor* Create(KlyEventSystem& system, unsigned group, unsigned event, unsigned receipt) override;
    // Into the internal system, and queued for the external one.
    bool Publish(KlyEvent& event, void const* publisher) override;
    bool GetPublisher(KlyEvent& event, void const*& publisher) override;
    bool GetGroupId(KlyEvent& event, unsigned& group) override;
    bool GetEventId(KlyEvent& event, unsigned& id) override;
    bool GetReceiptEventId(KlyEvent& event, unsigned& receipt) override;
    bool GetParameterCount(KlyEvent& event, unsigned char& count) override;
    bool ReadValue(KlyEvent& event, unsigned index, unsigned type, void* value, unsigned size) override;
    bool ReadValueSize(KlyEvent& event, unsigned index, unsigned type, unsigned& size) override;
    bool ReadValueType(KlyEvent& event, unsigned index, unsigned& type) override;
    bool ReadObject(KlyEvent& event, unsigned index, unsigned type, void* object) override;
    bool AppendValue(KlyEvent& event, unsigned type, void const* value, unsigned size) override;
    bool AppendObject(KlyEvent& event, unsigned type, void const* object) override;
    bool ReadToStream(KlyEvent& event, unsigned index, unsigned type, KlyEventStreamWriter const& writer) override;
    bool AppendFromStream(KlyEvent& event, unsigned type, KlyEventStreamReader const& reader) override;
    KlyInternalEventSystemImpl& GetInstance() override;

    // Publishes the queued events, in order, on the external system and
    // releases them (end of every processing step).
    void forwardOutgoingEvents();
    unsigned getOutgoingCount() const { return static_cast<unsigned>(m_outgoing.size()); }
    // True for an event published through this system.
    bool isOwnEvent(KlyEvent& event);

private:
    KlyInternalEventSystemImpl& m_internal;
    KlyExternalEventSystemImpl& m_external;
    kly::memory::GrowArray<KlyEventTractor*> m_outgoing;
};

#endif
