#ifndef KLY_PROPERTY_CONTAINER_H
#define KLY_PROPERTY_CONTAINER_H

#include <stdint.h>

#include "util/KlyFunctor.h"

class KlyCoreContext;
struct KlyPropertyObserver;
namespace kly {
namespace container {
class String;
}
}

// Result of the typed property operations, returned by value.
enum class KlyPropertyStatus : uint32_t
{
    Failed = 0,
    OK = 1,
    ReadOnly = 2,
    IndexOutOfRange = 3,
    Uninitialized = 4,
    NoScript = 5
};

// How a property is implemented: bits 1-15 of a property record's header.
// 7 to 12 stand for one element of a list (Dp: a datapool item, Wv: a link to
// a list property, C: a constant position). 14 is the placeholder a property
// holds while the links it needs are resolved.
enum KlyPropertyImplType : uint32_t
{
    KlyPropertyImpl_None = 0,
    KlyPropertyImpl_Constant = 1,
    KlyPropertyImpl_Link = 2,
    KlyPropertyImpl_DatapoolItem = 3,
    KlyPropertyImpl_Virtual = 4,
    KlyPropertyImpl_VirtualList = 5,
    KlyPropertyImpl_Script = 6,
    KlyPropertyImpl_LerDpC = 7,
    KlyPropertyImpl_LerDpDp = 8,
    KlyPropertyImpl_LerWvDp = 9,
    KlyPropertyImpl_LerWvC = 10,
    KlyPropertyImpl_LerWvWv = 11,
    KlyPropertyImpl_LerDpWv = 12,
    KlyPropertyImpl_Unresolved = 14
};

// One property of a container, in an array the container owns. The value
// word holds, by implementation type, the constant value (zero-extended) or a
// pointer to what the property owns, the datapool item id or the script
// object: it is pointer-sized.
struct KlyPropertyRecord
{
    uintptr_t value = 0;
    // Head of the property's observer list, newest first; null when none.
    KlyPropertyObserver* observers = nullptr;
    // Bit 0 no-observer flag; bits 1-15 implementation type (0 is
    // uninitialized); bits 16-31 value type id.
    uint32_t header = 0;

    bool noObserver() const { return (header & 1u) != 0; }
    uint32_t implementationType() const { return (header >> 1) & 0x7FFFu; }
    uint32_t valueType() const { return header >> 16; }
    // The header with another implementation type, the other bits kept.
    static uint32_t withImplementation(uint32_t header, uint32_t implementation)
    {
        return (header & ~(0x7FFFu << 1)) | ((implementation & 0x7FFFu) << 1);
    }
    static uint32_t makeHeader(uint32_t implementation, uint32_t valueType, bool noObserver = false)
    {
        return (valueType << 16) | ((implementation & 0x7FFFu) << 1) | (noObserver ? 1u : 0u);
    }
};

// Three 32-bit words on 32-bit targets; pointer-sized value and observer
// words elsewhere.
static_assert(sizeof(void*) == 4 ? sizeof(KlyPropertyRecord) == 12
                                 : sizeof(KlyPropertyRecord) == 3 * sizeof(void*),
              "property record: value word, observer list, header word");

// The first six operations of every property container: names and debug
// information for messages and reports.
class KlyPropertyContainerBase
{
public:
    // The context given through its pointer's address; forwards to the
    // second form.
    virtual void getPropertyName(kly::container::String& out, KlyCoreContext* const* context, uint16_t index) = 0;
    // The property's name for messages.
    virtual void getPropertyName(kly::container::String& out, KlyCoreContext* context, uint16_t index) = 0;
    // The container's id in the debug database; 0 for none.
    virtual uint32_t getDebugId() = 0;
    // The property's name from the debug database, or null.
    virtual char const* getDebugPropertyName(KlyCoreContext* context, uint16_t index) = 0;
    // The report location of the container; 0 for none.
    virtual uint64_t getDebugLocation(KlyCoreContext* context) = 0;
    virtual ~KlyPropertyContainerBase() {}
};

// The properties of one model object (a widget, a feature, a mediator state)
// with typed access by index. Value operations pass a buffer of the exact
// width (a string as UTF-8, a resource as its handle); object operations pass
// an object of the type (a String, a resource reference object). Operations
// that fail send their own error report. Used on the work loop of the core
// that owns the context.
//
// Operations in table order: the six of KlyPropertyContainerBase, then these
// 27.
class KlyPropertyContainer : public KlyPropertyContainerBase
{
public:
    virtual uint16_t getPropertyCount() = 0;
    virtual uint16_t getId() = 0;
    // The observer id identifies the entry for replacement and removal; the
    // sources a property subscribes to use its record's address.
    virtual bool subscribe(KlyCoreContext* context, uint16_t index, uintptr_t observerId,
                           KlyFunctor0<void> const& functor, bool observeNow) = 0;
    virtual void removeObserver(KlyCoreContext* context, uint16_t index, uintptr_t observerId) = 0;
    virtual bool isPropertyValid(uint16_t index) = 0;
    // Every container answers false.
    virtual bool reservedQuery(uint32_t a, uint32_t b) = 0;
    virtual bool observe(KlyCoreContext* context, uint16_t index, uint32_t depth) = 0;
    virtual KlyPropertyStatus readValue(KlyCoreContext* context, uint16_t index, uint32_t type, void* buffer,
                                        uint32_t size) = 0;
    virtual KlyPropertyStatus getValueSize(KlyCoreContext* context, uint16_t index, uint32_t type,
                                           uint32_t& size) = 0;
    virtual KlyPropertyStatus writeValue(KlyCoreContext* context, uint16_t index, uint32_t type,
                                         void const* buffer, uint32_t size) = 0;
    virtual KlyPropertyStatus readObject(KlyCoreContext* context, uint16_t index, uint32_t type, void* object) = 0;
    virtual KlyPropertyStatus writeObject(KlyCoreContext* context, uint16_t index, uint32_t type,
                                          void const* object) = 0;
    virtual KlyPropertyStatus removeListElements(KlyCoreContext* context, uint16_t index, uint32_t position,
                                                 uint32_t count) = 0;
    virtual KlyPropertyStatus clearList(KlyCoreContext* context, uint16_t index) = 0;
    virtual KlyPropertyStatus getListLength(KlyCoreContext* context, uint16_t index, uint32_t& length) = 0;
    virtual KlyPropertyStatus readListValue(KlyCoreContext* context, uint16_t index, uint32_t position,
                                            uint32_t type, void* buffer, uint32_t size) = 0;
    virtual KlyPropertyStatus getListElementSize(KlyCoreContext* context, uint16_t index, uint32_t position,
                                                 uint32_t type, uint32_t& size) = 0;
    virtual KlyPropertyStatus writeListValue(KlyCoreContext* context, uint16_t index, uint32_t position,
                                             uint32_t type, void const* buffer, uint32_t size) = 0;
    virtual KlyPropertyStatus insertListValue(KlyCoreContext* context, uint16_t index, uint32_t position,
                                              uint32_t type, void const* buffer, uint32_t size) = 0;
    virtual KlyPropertyStatus appendListValue(KlyCoreContext* context, uint16_t index, uint32_t type,
                                              void const* buffer, uint32_t size) = 0;
    virtual KlyPropertyStatus readListObject(KlyCoreContext* context, uint16_t index, uint32_t position,
                                             uint32_t type, void* object) = 0;
    virtual KlyPropertyStatus writeListObject(KlyCoreContext* context, uint16_t index, uint32_t position,
                                              uint32_t type, void const* object) = 0;
    virtual KlyPropertyStatus insertListObject(KlyCoreContext* context, uint16_t index, uint32_t position,
                                               uint32_t type, void const* object) = 0;
    virtual KlyPropertyStatus appendListObject(KlyCoreContext* context, uint16_t index, uint32_t type,
                                               void const* object) = 0;
    // The value type id; 41 (invalid) for an index out of range.
    virtual uint32_t getPropertyType(KlyCoreContext* context, uint16_t index) = 0;
    virtual KlyPropertyStatus execute(KlyCoreContext* context, uint16_t index) = 0;
    // Runs a function-typed property for a caller that opened an operand-stack
    // frame (StashPush) and pushed the arguments into it: the script takes
    // them and what it leaves (its result) stays in the frame for the caller,
    // who pops it and closes the frame. execute, by contrast, drops whatever
    // the script leaves. A container without scripts executes.
    virtual KlyPropertyStatus executeFunction(KlyCoreContext* context, uint16_t index)
    {
        return execute(context, index);
    }
};

#endif
