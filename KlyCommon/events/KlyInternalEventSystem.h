#ifndef KLY_INTERNAL_EVENT_SYSTEM_H
#define KLY_INTERNAL_EVENT_SYSTEM_H

#include <atomic>

#include "KlyExport.h"
#include "events/KlyEvent.h"
#include "events/KlyEventDispatcher.h"
#include "util/KlyFunctor.h"

class KlyTypeManager;

// The event system of one thread (or, built thread-safe, of several) on top
// of a KlyEventDispatcher. It owns the byte encoding of event parameters in
// records and on streams.
//
// Parameter values in a record, by type id: 0 bool (1 byte, 0 or 1); 1, 5
// (1 byte); 2, 6 (2); 3, 7, 9 (4); 4, 8, 10 (8); 11 string and 12 data (a
// pointer to a text buffer or chunk tree that the event owns); 13 uintptr_t
// and resource types (pointer-sized; an event holds one reference of each
// resource value). Ids 0 to 13 are known by number; others are looked up in
// the type manager: resource types, and aliases, which are laid out as their
// base type under their own id. Nothing else can be stored.
//
// On streams numbers are big-endian (floats as their IEEE 754 bits), texts
// are their UTF-8 bytes and a 0 byte, resource values carry no bytes, and
// data (12), uintptr_t (13) and their aliases do not travel.
class KLY_EXPORT KlyInternalEventSystemImpl : public KlyEventSystem
{
public:
    typedef KlyFunctor1<void, KlyEventHandle> Handler;

    explicit KlyInternalEventSystemImpl(bool threadSafe);
    // Releases the queued events and drops every subscription.
    ~KlyInternalEventSystemImpl() override;
    KlyInternalEventSystemImpl(KlyInternalEventSystemImpl const&) = delete;
    KlyInternalEventSystemImpl& operator=(KlyInternalEventSystemImpl const&) = delete;

    // A system that is not thread-safe keeps up to this many released
    // records for its next events; ReleaseSpares frees them (the destructor
    // does it too).
    static unsigned const SpareLimit = 16;
    void ReleaseSpares();

    void IncrementRef(KlyEventTractor& event) override;
    void DecrementRef(KlyEventTractor& event) override;
    KlyEventTractor* Create(KlyEventSystem& system, unsigned group, unsigned event, unsigned receipt) override;
    bool Publish(KlyEvent& event, void const* publisher) override;
    bool GetPublisher(KlyEvent& event, void const*& publisher) override;
    bool GetGroupId(KlyEvent& event, unsigned& group) override;
    bool GetEventId(KlyEvent& event, unsigned& id) override;
    bool GetReceiptEventId(KlyEvent& event, unsigned& receipt) override;
    bool GetParameterCount(KlyEvent& event, unsigned char& count) override;
    // Numbers need the exact width; a text is copied into at most size bytes
    // (cut at a character boundary and terminated); data needs a buffer of at
    // least its size; a resource value read carries a new reference.
    bool ReadValue(KlyEvent& event, unsigned index, unsigned type, void* value, unsigned size) override;
    bool ReadValueSize(KlyEvent& event, unsigned index, unsigned type, unsigned& size) override;
    bool ReadValueType(KlyEvent& event, unsigned index, unsigned& type) override;
    bool ReadObject(KlyEvent& event, unsigned index, unsigned type, void* object) override;
    // Only before publication and below 255 parameters. A text of size 0 is
    // stored as no text, size 1 is refused, a larger size gives a copy of the
    // text, which ends at its NUL or after size bytes. A resource value's
    // reference passes to the event (and is released when the append fails).
    bool AppendValue(KlyEvent& event, unsigned type, void const* value, unsigned size) override;
    bool AppendObject(KlyEvent& event, unsigned type, void const* object) override;
    // Overwrites parameter index, a bool, number or pointer stored with this
    // type, in a record that only the caller holds (one reference: queued
    // nowhere, kept by no subscriber). A record made once can so be published
    // again with a new value, as a new record with that value would be.
    // Anything else fails the handle and changes nothing.
    bool RewriteValue(KlyEvent& event, unsigned index, unsigned type, void const* value, unsigned size);
    // A writer that takes fewer bytes than it was given fails the handle.
    bool ReadToStream(KlyEvent& event, unsigned index, unsigned type, KlyEventStreamWriter const& writer) override;
    bool AppendFromStream(KlyEvent& event, unsigned type, KlyEventStreamReader const& reader) override;
    KlyInternalEventSystemImpl& GetInstance() override;

    virtual bool Subscribe(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                           Handler const& functor);
    // Subscribes a functor that calls notify and drops the event.
    virtual bool SubscribeNotify(SubscriptionType type, unsigned group, unsigned event, void const* subscriber,
                                 KlyFunctor0<void> const& notify);
    virtual bool Unsubscribe(SubscriptionType type, unsigned group, unsigned event, void const* subscriber);
    // Removes the subscriber's per-event subscriptions only.
    virtual bool UnsubscribeFromEventSubscriptions(void const* subscriber);
    virtual KlyEventHandle GetCurrentEvent();

    // Only the first call takes effect. Without a type manager only ids 0 to
    // 13 are accepted.
    void SetTypeManager(KlyTypeManager& typeManager);
    bool SetupPublishEventHook(KlyFunctor0<void> const& hook);
    bool SetupDeliverEventHook(KlyFunctor0<void> const& hook);
    bool DeliverEvent();
    bool DeliverEvents();
    bool HasEvents();
    // See KlyEventDispatcher::MayBeSeen.
    bool MayBeSeen(unsigned group, unsigned event) { return m_dispatcher.MayBeSeen(group, event); }

private:
    KlyTypeManager* typeManager() const { return m_typeManager.load(std::memory_order_acquire); }

    KlyEventDispatcher m_dispatcher;
    std::atomic<KlyTypeManager*> m_typeManager;
    // Not thread-safe: records stay on one thread, counted without locks.
    bool m_local;
    // Such a system also keeps the first chunks of up to SpareLimit released
    // records for its next events (a list linked through their first word),
    // freed with the system: a record made and released per event costs no
    // allocation.
    void* m_spare;
    unsigned m_spareCount;
};

#endif
