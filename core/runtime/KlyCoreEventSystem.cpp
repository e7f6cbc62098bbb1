/*
 * Delivers an event inside one core at once and queues it for the model's external system. Publish
 * takes a reference for each queued record, and forwardOutgoingEvents or the destructor gives it
 * back. Both steps name this object as publisher, which isOwnEvent later checks.
 */
#include "KlyCoreEventSystem.h"

#include "events/KlyExternalEventSystem.h"
#include "events/KlyInternalEventSystem.h"

// Only references are kept, so both systems must outlive this object.
KlyCoreEventSystem::KlyCoreEventSystem(KlyInternalEventSystemImpl& internal, KlyExternalEventSystemImpl& external)
    : m_internal(internal), m_external(external)
{
}

KlyCoreEventSystem::~KlyCoreEventSystem()
{
    for (KlyEventTractor* t : m_outgoing)
        t->system->DecrementRef(*t);
    m_outgoing.clear();
}

void KlyCoreEventSystem::IncrementRef(KlyEventTractor& event)
{
    m_external.IncrementRef(event);
}

void KlyCoreEventSystem::DecrementRef(KlyEventTractor& event)
{
    m_external.DecrementRef(event);
}

KlyEventTractor* KlyCoreEventSystem::Create(KlyEventSystem&, unsigned group, unsigned event, unsigned receipt)
{
    return m_external.Create(m_external, group, event, receipt);
}

// The publisher argument is ignored in favour of this object. An event the internal system refuses
// is not queued. The result speaks for the delivery inside the core, not for the queue.
bool KlyCoreEventSystem::Publish(KlyEvent& event, void const*)
{
    if (!m_internal.Publish(event, this))
        return false;
    KlyEventTractor* t = event.getTractor();
    if (t == nullptr)
        return true;
    // The queue needs its own reference, since the caller may drop its one before the event is
    // forwarded. If the queue cannot grow, the reference is given back at once.
    t->system->IncrementRef(*t);
    if (!m_outgoing.tryAppend(t))
        t->system->DecrementRef(*t);
    return true;
}

bool KlyCoreEventSystem::isOwnEvent(KlyEvent& event)
{
    void const* publisher = nullptr;
    return event.getSystem() != nullptr && event.getSystem()->GetPublisher(event, publisher) && publisher == this;
}

void KlyCoreEventSystem::forwardOutgoingEvents()
{
    if (m_outgoing.empty())
        return;
    // The queue is moved out first, so that a Publish made during the external delivery appends to
    // m_outgoing and not to the array being walked. Such an event waits for the next call.
    kly::memory::GrowArray<KlyEventTractor*> taken(static_cast<kly::memory::GrowArray<KlyEventTractor*>&&>(m_outgoing));
    for (KlyEventTractor* t : taken)
    {
        KlyEvent e(t);
        // An invalid event is not published, but its reference is still released below.
        if (e.isValid())
            m_external.Publish(e, this);
        t->system->DecrementRef(*t);
    }
}

// This query and the value calls after it go to the external system because Create makes it the
// owner of the records.
bool KlyCoreEventSystem::GetPublisher(KlyEvent& event, void const*& publisher)
{
    return m_external.GetPublisher(event, publisher);
}

bool KlyCoreEventSystem::GetGroupId(KlyEvent& event, unsigned& group)
{
    return m_external.GetGroupId(event, group);
}

bool KlyCoreEventSystem::GetEventId(KlyEvent& event, unsigned& id)
{
    return m_external.GetEventId(event, id);
}

bool KlyCoreEventSystem::GetReceiptEventId(KlyEvent& event, unsigned& receipt)
{
    return m_external.GetReceiptEventId(event, receipt);
}

bool KlyCoreEventSystem::GetParameterCount(KlyEvent& event, unsigned char& count)
{
    return m_external.GetParameterCount(event, count);
}

bool KlyCoreEventSystem::ReadValue(KlyEvent& event, unsigned index, unsigned type, void* value, unsigned size)
{
    return m_external.ReadValue(event, index, type, value, size);
}

bool KlyCoreEventSystem::ReadValueSize(KlyEvent& event, unsigned index, unsigned type, unsigned& size)
{
    return m_external.ReadValueSize(event, index, type, size);
}

bool KlyCoreEventSystem::ReadValueType(KlyEvent& event, unsigned index, unsigned& type)
{
    return m_external.ReadValueType(event, index, type);
}

bool KlyCoreEventSystem::ReadObject(KlyEvent& event, unsigned index, unsigned type, void* object)
{
    return m_external.ReadObject(event, index, type, object);
}

bool KlyCoreEventSystem::AppendValue(KlyEvent& event, unsigned type, void const* value, unsigned size)
{
    return m_external.AppendValue(event, type, value, size);
}

bool KlyCoreEventSystem::AppendObject(KlyEvent& event, unsigned type, void const* object)
{
    return m_external.AppendObject(event, type, object);
}

bool KlyCoreEventSystem::ReadToStream(KlyEvent& event, unsigned index, unsigned type, KlyEventStreamWriter const& writer)
{
    return m_external.ReadToStream(event, index, type, writer);
}

bool KlyCoreEventSystem::AppendFromStream(KlyEvent& event, unsigned type, KlyEventStreamReader const& reader)
{
    return m_external.AppendFromStream(event, type, reader);
}

// Gives the external system's instance, not this core's m_internal.
KlyInternalEventSystemImpl& KlyCoreEventSystem::GetInstance()
{
    return m_external.GetInstance();
}
