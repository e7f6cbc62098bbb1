#ifndef KLY_PROPERTY_CONTAINER_IMPL_H
#define KLY_PROPERTY_CONTAINER_IMPL_H

#include <stdint.h>

#include "KlyPlaceholderResolver.h"
#include "KlyPropertyContainer.h"
#include "KlyPropertyRecords.h"
#include "KlyCoreContext.h"
#include "events/KlyEvent.h"

class KlyCoreContext;
class KlyTypeResourceMgr;

// The shared implementation of property containers (mediator states,
// widgets, features): a record array with typed access by index, observers
// with one deferred notification per step marker, list operations and
// script-backed virtual properties. Owners derive from it and from their own
// KlyPropertyContainer interface, whose 26 container operations forward to
// the plain members of the same names here.
//
// Everything runs on the work loop of the core that owns the context; no
// lock is taken. Link-following operations stop after 20 links.
class KlyPropertyContainerImpl : public KlyPlaceholderResolver, public KlyPropertyContainerBase
{
public:
    // Links an operation follows at most, and the deepest observe walk.
    static uint32_t const MaxLinkDepth = 20;
    // Containers one observe walk steps into at most.
    static uint32_t const MaxWalkSteps = 4096;

    // The record array (from the memory manager) becomes the container's; it
    // is freed by destroyProperties.
    KlyPropertyContainerImpl(uint16_t id, KlyPropertyRecord* records, uint16_t count);
    ~KlyPropertyContainerImpl() override {}
    KlyPropertyContainerImpl(KlyPropertyContainerImpl const&) = delete;
    KlyPropertyContainerImpl& operator=(KlyPropertyContainerImpl const&) = delete;

    // An array of count uninitialized records (value 0, no observers,
    // implementation None, value type 41); null when it cannot be allocated
    // (or for count 0).
    static KlyPropertyRecord* allocateRecords(uint16_t count);

    // The container's own interface: the target of links to its own
    // properties.
    virtual KlyPropertyContainer* getContainerInterface() = 0;

    bool resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack) override;
    // The name in the model's debug database (record kind 3 of getDebugId).
    char const* getDebugPropertyName(KlyCoreContext* context, uint16_t index) override;

    // Installs a record: the old record's sources are dropped and what it
    // owns is freed, its observers stay. A virtual record with a trigger
    // script is wired to its trigger list at once. False for an index out
    // of range.
    bool setProperty(KlyCoreContext* context, uint16_t index, KlyPropertyRecord const& record);
    // Installs a record in place of another, keeping the observers and
    // subscribing nothing: what the old record owned is freed and it is
    // detached from its sources. False for an index out of range.
    bool replaceProperty(KlyCoreContext* context, uint16_t index, KlyPropertyRecord const& record);
    // Detaches every property from what it observes (its sources, its
    // pending notification) and from what observes it (its observers are
    // freed without being called). The records keep their values.
    void unlinkAll(KlyCoreContext* context);
    // Frees every record (reporting observers still registered) and the
    // record array.
    void destroyProperties(KlyCoreContext* context);
    // Frees what a record owns; detaches it from its sources and drops its
    // pending notification first.
    void destroyProperty(KlyPropertyRecord& record, KlyCoreContext* context);
    // Frees what a record read from a stream owns when it never reached a
    // container (no subscriptions exist for it).
    static void freeRecordPayload(KlyPropertyRecord& record, KlyCoreContext* context);

    // A path with no steps to feature 0xFFFF becomes a link to this
    // container's property; other paths fail with a trace.
    bool resolveLink(Kly_WV_LinkProperty& link, uint8_t const* path, KlyCoreContext* context);

    KlyPropertyRecord* record(uint16_t index) { return index < m_count ? &m_records[index] : nullptr; }

    // The 26 container operations.
    uint16_t getPropertyCount() { return m_count; }
    uint16_t getId() { return m_id; }
    bool subscribe(KlyCoreContext* context, uint16_t index, uintptr_t observerId, KlyFunctor0<void> const& functor,
                   bool observeNow);
    void removeObserver(KlyCoreContext* context, uint16_t index, uintptr_t observerId);
    bool isPropertyValid(uint16_t index);
    bool reservedQuery(uint32_t a, uint32_t b);
    bool observe(KlyCoreContext* context, uint16_t index, uint32_t depth);
    KlyPropertyStatus readValue(KlyCoreContext* context, uint16_t index, uint32_t type, void* buffer, uint32_t size);
    KlyPropertyStatus getValueSize(KlyCoreContext* context, uint16_t index, uint32_t type, uint32_t& size);
    KlyPropertyStatus writeValue(KlyCoreContext* context, uint16_t index, uint32_t type, void const* buffer,
                                 uint32_t size);
    KlyPropertyStatus readObject(KlyCoreContext* context, uint16_t index, uint32_t type, void* object);
    KlyPropertyStatus writeObject(KlyCoreContext* context, uint16_t index, uint32_t type, void const* object);
    KlyPropertyStatus removeListElements(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t count);
    KlyPropertyStatus clearList(KlyCoreContext* context, uint16_t index);
    KlyPropertyStatus getListLength(KlyCoreContext* context, uint16_t index, uint32_t& length);
    KlyPropertyStatus readListValue(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type,
                                    void* buffer, uint32_t size);
    KlyPropertyStatus getListElementSize(KlyCoreContext* context, uint16_t index, uint32_t position,
                                         uint32_t type, uint32_t& size);
    KlyPropertyStatus writeListValue(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type,
                                     void const* buffer, uint32_t size);
    KlyPropertyStatus insertListValue(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type,
                                      void const* buffer, uint32_t size);
    KlyPropertyStatus appendListValue(KlyCoreContext* context, uint16_t index, uint32_t type, void const* buffer,
                                      uint32_t size);
    KlyPropertyStatus readListObject(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type,
                                     void* object);
    KlyPropertyStatus writeListObject(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type,
                                      void const* object);
    KlyPropertyStatus insertListObject(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type,
                                       void const* object);
    KlyPropertyStatus appendListObject(KlyCoreContext* context, uint16_t index, uint32_t type, void const* object);
    uint32_t getPropertyType(KlyCoreContext* context, uint16_t index);
    KlyPropertyStatus execute(KlyCoreContext* context, uint16_t index);
    // A script leaves its result in the caller's frame (see
    // KlyPropertyContainer::executeFunction).
    KlyPropertyStatus executeFunction(KlyCoreContext* context, uint16_t index);

    // Observers and propagation.
    void notifyObservers(KlyPropertyRecord& record, KlyCoreContext* context);
    void propagateChange(KlyPropertyRecord& record, KlyCoreContext* context, uint16_t index);
    void unsubscribe(KlyPropertyRecord& record, KlyCoreContext* context, bool detach);
    void propertyChanged(KlyCoreContext* context, uint16_t index);
    void deferredNotify(KlyCoreContext* context, uint16_t index);
    bool observeRecord(KlyPropertyRecord& record, KlyCoreContext* context, uint32_t depth);

    // Virtual properties.
    void executeOnTriggerWV(KlyPropertyRecord& record, KlyCoreContext* context, bool initial);
    void executeOnTrigger(KlyPropertyRecord& record, KlyCoreContext* context, KlyEventHandle const& event);
    void subscribeVirtualProperty(KlyPropertyRecord& record, KlyCoreContext* context, bool observeNow);
    void unsubscribeVirtualProperty(KlyPropertyRecord& record, KlyCoreContext* context, bool detach);

    // Which operation a report names.
    enum AccessOperation
    {
        OpRead,
        OpWrite,
        OpAppend,
        OpClear,
        OpLength,
        OpInsert,
        OpReadElement,
        OpRemove,
        OpWriteElement
    };
    // Sends the error report of a failed operation (status not OK).
    void reportAccessError(KlyCoreContext* context, uint16_t index, AccessOperation operation,
                           KlyPropertyStatus status, uint32_t position);

    // Value-type helpers shared by the pieces of the implementation.
    // The element type of a list type (typedefs followed), 41 when the type
    // is not a list.
    static uint32_t listElementType(KlyCoreContext* context, uint32_t valueType);
    // The base of a typedef chain (the id itself for other types).
    static uint32_t baseType(KlyCoreContext* context, uint32_t type);
    // The resource manager of a resource type (typedefs followed), or null
    // when the type is no resource type; isResource tells them apart from a
    // resource type without manager.
    static KlyTypeResourceMgr* resourceManager(KlyCoreContext* context, uint32_t type, bool& isResource);
    // Bytes of a number value (1, 2, 4, pointer width for uintptr_t); 0 for
    // others.
    static uint32_t scalarWidth(uint32_t baseType);
    // The width of a constant held in the value word: scalarWidth, and 4
    // for the identifier types and the model's own base types, whose
    // constants are 32-bit words; 0 for types held otherwise.
    static uint32_t constantWidth(KlyCoreContext* context, uint32_t type);

private:
    enum ValueForm
    {
        FormValue,
        FormObject
    };
    struct LinkGuard;

    KlyPropertyStatus readImpl(KlyCoreContext* context, uint16_t index, uint32_t type, void* out, uint32_t size,
                               ValueForm form);
    KlyPropertyStatus writeImpl(KlyCoreContext* context, uint16_t index, uint32_t type, void const* in,
                                uint32_t size, ValueForm form);
    KlyPropertyStatus readConstant(KlyCoreContext* context, KlyPropertyRecord& record, uint32_t type, void* out,
                                   uint32_t size, ValueForm form);
    KlyPropertyStatus writeConstant(KlyCoreContext* context, KlyPropertyRecord& record, uint16_t index,
                                    uint32_t type, void const* in, uint32_t size, ValueForm form, bool fresh);
    KlyPropertyStatus elementAccess(KlyCoreContext* context, KlyPropertyRecord& record, uint32_t type, void* out,
                                    void const* in, uint32_t size, ValueForm form, bool write);
    bool readPositionFromItem(KlyCoreContext* context, uint32_t item, uint32_t& position);
    bool readPositionFromLink(KlyCoreContext* context, Kly_WV_LinkProperty const& link, uint32_t& position);
    void subscribeSources(KlyPropertyRecord& record, KlyCoreContext* context, uint16_t index, bool& ok);
    bool subscribeLink(KlyCoreContext* context, Kly_WV_LinkProperty const& link, KlyPropertyRecord& record,
                       uint16_t index);
    bool subscribeItem(KlyCoreContext* context, uint32_t item, KlyPropertyRecord& record, uint16_t index);
    void dropItem(KlyCoreContext* context, uint32_t item, KlyPropertyRecord& record);
    void dropLink(KlyCoreContext* context, Kly_WV_LinkProperty& link, KlyPropertyRecord& record, bool detach);
    void dropDeferred(KlyCoreContext* context, KlyPropertyRecord& record);
    void freeObservers(KlyPropertyRecord& record, KlyCoreContext* context, bool trace);
    uint16_t indexOf(KlyPropertyRecord const& record) const
    {
        return static_cast<uint16_t>(&record - m_records);
    }

    // Virtual-property accessors: true on success.
    bool runScript(KlyCoreContext* context, uint8_t const* script);
    // execute and executeFunction: `function` leaves the script's result.
    KlyPropertyStatus executeRecord(KlyCoreContext* context, uint16_t index, bool function);
    bool virtualRead(KlyCoreContext* context, uint8_t const* script, bool element, uint32_t position,
                     uint32_t type, void* out, uint32_t size, ValueForm form);
    bool virtualWrite(KlyCoreContext* context, uint8_t const* script, bool element, uint32_t position,
                      uint32_t type, void const* in, uint32_t size, ValueForm form, bool& changed);
    bool virtualStringSize(KlyCoreContext* context, uint8_t const* script, bool element, uint32_t position,
                           uint32_t& size);
    bool virtualLength(KlyCoreContext* context, uint8_t const* script, uint32_t& length);

    // Constant lists.
    KlyPropertyStatus constantListLength(KlyCoreContext* context, KlyPropertyRecord& record, uint32_t& length);
    KlyPropertyStatus constantListRead(KlyCoreContext* context, KlyPropertyRecord& record, uint32_t position,
                                       uint32_t type, void* out, uint32_t size, ValueForm form);
    KlyPropertyStatus constantListStore(KlyCoreContext* context, KlyPropertyRecord& record, uint16_t index,
                                        uint32_t position, uint32_t type, void const* in, uint32_t size,
                                        ValueForm form, int mode);
    KlyPropertyStatus constantListRemove(KlyCoreContext* context, KlyPropertyRecord& record, uint16_t index,
                                         uint32_t position, uint32_t count);
    KlyPropertyStatus constantListClear(KlyCoreContext* context, KlyPropertyRecord& record, uint16_t index);
    KlyPropertyStatus listStore(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type,
                                void const* in, uint32_t size, ValueForm form, int mode);
    KlyPropertyStatus listRead(KlyCoreContext* context, uint16_t index, uint32_t position, uint32_t type, void* out,
                               uint32_t size, ValueForm form);

    uint16_t m_id;
    KlyPropertyRecord* m_records;
    uint16_t m_count;
    // Notification passes of this container running right now.
    uint32_t m_notifying;
};

// Counts the links an operation follows in the context (null contexts
// follow none).
struct KlyPropertyContainerImpl::LinkGuard
{
    explicit LinkGuard(KlyCoreContext* context)
        : c(context), ok(context != nullptr && context->propertyLinkDepth < MaxLinkDepth)
    {
        if (ok)
            ++c->propertyLinkDepth;
    }
    ~LinkGuard()
    {
        if (ok)
            --c->propertyLinkDepth;
    }
    KlyCoreContext* c;
    bool ok;
};

// Frees a constant list value word of the element type (releasing resource
// handles first); used by the container and the stream reader.
void kly_freeConstantList(KlyCoreContext* context, uintptr_t& value, uint32_t valueType);

#endif
