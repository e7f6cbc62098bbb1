// Property records, typed scalar access, execute, reports and destruction.
#include "KlyPropertyContainerImpl.h"

#include <new>
#include <string.h>

#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyDatapoolAccess.h"
#include "KlyDebugDatabase.h"
#include "KlyModelContext.h"
#include "KlyPropertyContainerTrace.h"
#include "KlyPropertyDatapool.h"
#include "KlyActionInterpreter.h"
#include "params/KlyParameterStack.h"
#include "container/KlyChunkArray.h"
#include "container/KlyChunkStringArray.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"
#include "types/KlyTypeManager.h"

using kly::container::String;
using klyprop::contextWord;
using klyprop::datapool;
using klyprop::mapDatapoolElementRead;
using klyprop::mapDatapoolRead;
using klyprop::mapDatapoolWrite;
using kly::tracing::TraceServer;


namespace {

// Builds the String for a trace line only when the channel takes the level, so a disabled trace
// point costs one check and no allocation.
void traceText(kly::tracing::TraceChannel const& channel, unsigned level, char const* text)
{
    if (channel.isEnabled(level))
        TraceServer::trace(channel, level, String(text));
}

// Indexed directly by the AccessOperation value in reportAccessError, so the order has to match
// that enum. Each text must also fit between "Failed to " and " property", prepositions included,
// as in "Failed to append list element to property 'x'."
char const* const kOperationTexts[] = {"read",
                                       "write",
                                       "append list element to",
                                       "clear list elements of",
                                       "get list length of",
                                       "insert list element into",
                                       "read list element of",
                                       "remove list element of",
                                       "write list element of"};

} // namespace

// A null array forces the count to 0. The methods here test only index < m_count before they touch
// m_records, so this line is what keeps them from dereferencing a null array, for instance after
// allocateRecords ran out of memory. The array is adopted: destroyProperties hands it to
// KlyMemoryManager::freeMem.
KlyPropertyContainerImpl::KlyPropertyContainerImpl(uint16_t id, KlyPropertyRecord* records, uint16_t count)
    : m_id(id), m_records(records), m_count(records != nullptr ? count : 0), m_notifying(0)
{
}

// Returns null both for a count of 0 and for a failed allocation; a caller that must tell the two
// apart has to look at the count. The block comes from KlyMemoryManager because destroyProperties
// gives it back there.
KlyPropertyRecord* KlyPropertyContainerImpl::allocateRecords(uint16_t count)
{
    if (count == 0)
        return nullptr;
    void* block = KlyMemoryManager::allocMem(static_cast<unsigned>(sizeof(KlyPropertyRecord) * count));
    if (block == nullptr)
        return nullptr;
    KlyPropertyRecord* records = static_cast<KlyPropertyRecord*>(block);
    for (uint16_t i = 0; i < count; ++i)
    {
        // allocMem returns raw memory, so each record is constructed in place before its header is
        // written. The None header marks the slot as unset: reads answer Uninitialized and
        // destruction finds no payload to free.
        new (&records[i]) KlyPropertyRecord();
        records[i].header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_None, KLY_TYPE_INVALID);
    }
    return records;
}

bool KlyPropertyContainerImpl::resolvePlaceholder(uint32_t id, KlyParameterStackImpl& stack)
{
    (void)id;
    (void)stack;
    return false;
}

// --- types -----------------------------------------------------------------

uint32_t KlyPropertyContainerImpl::baseType(KlyCoreContext* context, uint32_t type)
{
    // Built-in ids are their own base and need no type manager, apart from the five listed ones,
    // which are looked up like registered types. Whenever the lookup is impossible or finds
    // nothing, the id comes back unchanged, so callers always get an id they can switch on.
    if (type < KLY_TYPE_FIRST_DYNAMIC && type != 29 && type != 31 && type != 32 && type != 33 && type != 34)
        return type;
    KlyTypeManager* types = context != nullptr ? context->typeManager : nullptr;
    if (types == nullptr)
        return type;
    KlyType const* t = types->getType(type);
    // Typedef chains of a registered type manager are finite; the bound
    // only guards against a broken one.
    for (int i = 0; i < 64 && t != nullptr && t->getClass() == KlyType::classTypedef; ++i)
        t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
    return t != nullptr ? t->getTypeId() : type;
}

// Returns the element type of a list type, and KLY_TYPE_INVALID for anything that is not a list.
// Callers such as freeRecordPayload and reportAccessError use that second answer as their test for
// "is this a list". The element id is returned as declared and may itself be a typedef, so
// kly_freeConstantList still runs baseType on it.
uint32_t KlyPropertyContainerImpl::listElementType(KlyCoreContext* context, uint32_t valueType)
{
    switch (valueType)
    {
    case 14: return KLY_TYPE_BOOL;
    case 15: return KLY_TYPE_UINT8;
    case 16: return KLY_TYPE_UINT16;
    case 17: return KLY_TYPE_UINT32;
    case 19: return KLY_TYPE_UINTPTR;
    case 20: return KLY_TYPE_INT8;
    case 21: return KLY_TYPE_INT16;
    case 22: return KLY_TYPE_INT32;
    case 24: return KLY_TYPE_FLOAT;
    case 25: return KLY_TYPE_DOUBLE;
    case 26: return KLY_TYPE_STRING;
    case 38: return KLY_TYPE_FONT;
    case 40: return KLY_TYPE_IMAGE;
    case 48: return KLY_TYPE_MODEL;
    default: break;
    }
    // Ids without a fixed mapping are list types known to the type manager, possibly behind
    // typedefs. Without a manager they count as no list.
    KlyTypeManager* types = context != nullptr ? context->typeManager : nullptr;
    if (types == nullptr)
        return KLY_TYPE_INVALID;
    KlyType const* t = types->getType(valueType);
    for (int i = 0; i < 64 && t != nullptr && t->getClass() == KlyType::classTypedef; ++i)
        t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
    if (t == nullptr || t->getClass() != KlyType::classList)
        return KLY_TYPE_INVALID;
    KlyType const* element = static_cast<KlyTypeList const*>(t)->getElementType();
    return element != nullptr ? element->getTypeId() : static_cast<uint32_t>(KLY_TYPE_INVALID);
}

// The answer has two parts that callers must keep apart. A resource type whose manager is missing
// gives isResource true and a null result, which reads and writes treat as a failure; a type that
// is no resource gives isResource false and also null, and is then handled as a plain value.
KlyTypeResourceMgr* KlyPropertyContainerImpl::resourceManager(KlyCoreContext* context, uint32_t type,
                                                              bool& isResource)
{
    isResource = false;
    KlyTypeManager* types = context != nullptr ? context->typeManager : nullptr;
    // Types up to KLY_TYPE_UINTPTR are ruled out by number, before any lookup.
    if (types == nullptr || type <= KLY_TYPE_UINTPTR || type == KLY_TYPE_INVALID)
        return nullptr;
    KlyType const* t = types->getType(type);
    for (int i = 0; i < 64 && t != nullptr && t->getClass() == KlyType::classTypedef; ++i)
        t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
    if (t == nullptr || t->getClass() != KlyType::classResource)
        return nullptr;
    isResource = true;
    return static_cast<KlyTypeResource const*>(t)->getResourceMgr();
}

// Expects an id already resolved by baseType; a typedef passed directly would give 0. Zero means
// "no plain scalar that fits the value word", which covers texts, lists and resources, but also
// 64-bit integers and doubles. KLY_TYPE_UINTPTR follows the platform's pointer size.
uint32_t KlyPropertyContainerImpl::scalarWidth(uint32_t base)
{
    switch (base)
    {
    case KLY_TYPE_BOOL:
    case KLY_TYPE_UINT8:
    case KLY_TYPE_INT8:
        return 1;
    case KLY_TYPE_UINT16:
    case KLY_TYPE_INT16:
        return 2;
    case KLY_TYPE_UINT32:
    case KLY_TYPE_INT32:
    case KLY_TYPE_FLOAT:
    case KLY_TYPE_COLOR:
        return 4;
    case KLY_TYPE_UINTPTR:
        return sizeof(uintptr_t);
    default:
        return 0;
    }
}

// Width in bytes of a constant held in the record's value word, or 0 if the type cannot be stored
// that way. It resolves typedefs itself and widens scalarWidth by some built-in ids and by
// registered types. readConstant, writeConstant and getValueSize use it, so a width changed here
// changes what all three accept.
uint32_t KlyPropertyContainerImpl::constantWidth(KlyCoreContext* context, uint32_t type)
{
    uint32_t base = baseType(context, type);
    uint32_t width = scalarWidth(base);
    if (width != 0)
        return width;
    switch (base)
    {
    case 31:
    case 32:
    case 33:
    case 34:
    case KLY_TYPE_LANGUAGE_ID:
        return 4;
    default:
        break;
    }
    if (base < KLY_TYPE_FIRST_DYNAMIC)
        return 0;
    // Among registered types, only those of class classBase are kept as a constant, and they take
    // four bytes. Resources get 0 here, which is why callers test for them separately.
    KlyTypeManager* types = context != nullptr ? context->typeManager : nullptr;
    KlyType const* t = types != nullptr ? types->getType(base) : nullptr;
    return t != nullptr && t->getClass() == KlyType::classBase ? 4u : 0u;
}

// --- names and reports -----------------------------------------------------

char const* KlyPropertyContainerImpl::getDebugPropertyName(KlyCoreContext* context, uint16_t index)
{
    // The debug database hangs off the model, which hangs off the core; each link of that chain
    // may be absent, and then there is no name. reportAccessError copes with null by leaving the
    // name out of its text.
    KlyCoreRuntime* core = context != nullptr ? context->getCoreRuntime() : nullptr;
    KlyModelContext* model = core != nullptr ? core->getModelContext() : nullptr;
    KlyDebugDatabase* database = model != nullptr ? model->getDebugDatabase() : nullptr;
    uint32_t id = getDebugId();
    if (database == nullptr || id == 0)
        return nullptr;
    uint32_t size = 0;
    // The entry starts with a 32-bit count, followed by one 32-bit word per property, so fewer
    // than four bytes cannot even hold the count.
    uint8_t const* data = static_cast<uint8_t const*>(database->lookup(id, 3, 4, &size));
    if (data == nullptr || size < 4)
        return nullptr;
    uint32_t count = kly_propU32(data);
    // Both the stored count and the real size are checked, so a count larger than the data does
    // not lead to a read past its end. The word of index 3 covers bytes 16 to 19, so the data
    // needs (3 + 2) * 4 = 20 bytes.
    if (index >= count || (static_cast<uint64_t>(index) + 2) * 4 > size)
        return nullptr;
    return database->getEntry(kly_propU32(data + 4 + 4 * static_cast<size_t>(index)));
}

void KlyPropertyContainerImpl::reportAccessError(KlyCoreContext* context, uint16_t index, AccessOperation operation,
                                                 KlyPropertyStatus status, uint32_t position)
{
    // The access wrappers call this after every operation without testing the status, so success
    // has to leave before any text is built.
    if (status == KlyPropertyStatus::OK)
        return;
    char const* op = kOperationTexts[operation];
    char const* name = getDebugPropertyName(context, index);
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8("PropertyContainer");
    String& text = report.text;
    if (status == KlyPropertyStatus::Uninitialized)
    {
        // An unset slot gets its own wording, and the name found above is not used in it.
        text.appendUTF8("Internal error! Failed to ");
        text.appendUTF8(op);
        text.appendUTF8(" uninitialized property.");
    }
    else
    {
        text.appendUTF8("Failed to ");
        text.appendUTF8(op);
        text.appendUTF8(" property");
        if (name != nullptr && name[0] != 0)
        {
            text.appendUTF8(" '");
            text.appendUTF8(name);
            text.appendUTF8("'");
        }
        // The value type decides whether a position means anything to the reader. With
        // IndexOutOfRange on a property that is a list, the text names the index; on a property
        // that is not one, it falls through to the plain full stop.
        uint32_t valueType = index < m_count ? m_records[index].valueType() : static_cast<uint32_t>(KLY_TYPE_INVALID);
        if (status == KlyPropertyStatus::ReadOnly)
            text.appendUTF8(". Property is read-only.");
        else if (status == KlyPropertyStatus::NoScript)
            text.appendUTF8(". Script is missing.");
        else if (status == KlyPropertyStatus::IndexOutOfRange &&
                 listElementType(context, valueType) != KLY_TYPE_INVALID)
        {
            text.appendUTF8(". Accessing at index ");
            text.append(static_cast<unsigned>(position));
            text.appendUTF8(".");
        }
        else
            text.appendUTF8(".");
    }
    // The location packs two numbers, with 0 meaning none is known. The low 32 bits become the
    // location text and the high 32 bits the report number: 0x0000002A00000007 gives location "7"
    // and number 42.
    uint64_t location = getDebugLocation(context);
    if (location == 0)
        text.appendUTF8(" Please configure debug database to get more detailed information.");
    else
    {
        report.location.append(static_cast<unsigned>(location & 0xFFFFFFFFu));
        report.number = static_cast<int32_t>(location >> 32);
    }
}

// --- records -----------------------------------------------------------------

bool KlyPropertyContainerImpl::setProperty(KlyCoreContext* context, uint16_t index, KlyPropertyRecord const& record)
{
    // Installs a record by taking over its payload word, not by copying what it points to. After
    // true the payload belongs to this container and is freed with the slot. After false, for an
    // index out of range, nothing was taken and the payload is still the caller's.
    if (index >= m_count)
        return false;
    KlyPropertyRecord& target = m_records[index];
    // The old payload has to go while the header still describes it, since the header tells how
    // the value word is freed.
    destroyProperty(target, context);
    // Observers belong to the slot and not to its value. They are carried over the exchange, so
    // whoever observes this property goes on observing it with the new implementation; the
    // observers field of the incoming record is ignored.
    KlyPropertyObserver* observers = target.observers;
    target.value = record.value;
    target.header = record.header;
    target.observers = observers;
    uint32_t type = target.implementationType();
    bool isVirtual = type == KlyPropertyImpl_Virtual || type == KlyPropertyImpl_VirtualList;
    // A trigger script has to run when its sources change even if nobody observes the property, so
    // this subscription does not depend on the observer list. destroyProperty uses the same
    // condition to undo it.
    if (isVirtual && target.value != 0 && reinterpret_cast<KlyVirtualProperty*>(target.value)->triggerScript != nullptr)
        subscribeVirtualProperty(target, context, true);
    // The existing observers were fed by the old sources, which destroyProperty has unsubscribed,
    // so the new implementation's sources must be subscribed on their behalf. The returned true
    // says that the record was installed; it does not carry the outcome held in ok.
    if (observers != nullptr)
    {
        bool ok = true;
        subscribeSources(target, context, index, ok);
    }
    return true;
}

bool KlyPropertyContainerImpl::replaceProperty(KlyCoreContext* context, uint16_t index, KlyPropertyRecord const& record)
{
    // Exchanges the payload as setProperty does, ownership included, but subscribes nothing:
    // neither a trigger script nor the sources for observers already on the slot. A caller that
    // needs the property to react must arrange that afterwards.
    if (index >= m_count)
        return false;
    KlyPropertyRecord& target = m_records[index];
    destroyProperty(target, context);
    target.value = record.value;
    target.header = record.header;
    return true;
}

// Cuts the connections of all properties but keeps the records and their payloads, so
// destroyProperties still has to run. Records unlinked this way have no observers left, and
// destroyProperties then does not trace them as still observed.
void KlyPropertyContainerImpl::unlinkAll(KlyCoreContext* context)
{
    for (uint16_t i = 0; i < m_count; ++i)
    {
        KlyPropertyRecord& r = m_records[i];
        // Sources first, while the observer entries still exist.
        unsubscribe(r, context, true);
        dropDeferred(context, r);
        freeObservers(r, context, false);
    }
}

// Frees the slot's observer entries without notifying anyone. With trace set, as destroyProperties
// calls it, the property and each remaining observer id are written at error level, because
// entries are not expected to be left at that point. unlinkAll passes false, since there they are.
void KlyPropertyContainerImpl::freeObservers(KlyPropertyRecord& record, KlyCoreContext* context, bool trace)
{
    if (trace && record.observers != nullptr && KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelError))
    {
        String name;
        getPropertyName(name, context, indexOf(record));
        String line("[destroyProperty] still observed ");
        line.append(name);
        TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelError, line);
    }
    // The list is detached from the record first, so the record never points at an entry that is
    // already freed.
    KlyPropertyObserver* entry = record.observers;
    record.observers = nullptr;
    while (entry != nullptr)
    {
        // The successor must be read before the entry is released below.
        KlyPropertyObserver* next = entry->next;
        if (trace && KLY_PropertyContainer.isEnabled(kly::tracing::TraceLevelError))
        {
            String line("[destroyProperty] observed by ");
            line.append(static_cast<unsigned>(entry->observerId));
            TraceServer::trace(KLY_PropertyContainer, kly::tracing::TraceLevelError, line);
        }
        // Destructor and freeMem are called separately, so an entry has to be built in memory from
        // KlyMemoryManager; one created with plain new must not be put in this list.
        entry->~KlyPropertyObserver();
        KlyMemoryManager::freeMem(entry);
        entry = next;
    }
}

// Releases everything the container owns, the record array included. Each slot goes through the
// same order: sources, observer entries, payload.
void KlyPropertyContainerImpl::destroyProperties(KlyCoreContext* context)
{
    for (uint16_t i = 0; i < m_count; ++i)
    {
        KlyPropertyRecord& r = m_records[i];
        if (r.observers != nullptr)
        {
            // The sources first, while the entries still exist; then the
            // entries themselves, without calling them.
            unsubscribe(r, context, true);
            freeObservers(r, context, true);
        }
        destroyProperty(r, context);
    }
    KlyMemoryManager::freeMem(m_records);
    // With the count at 0, each later access by index fails its range check instead of reaching
    // the freed array.
    m_records = nullptr;
    m_count = 0;
}

// Releases what a record holds but does not reset it to None: header and observer list stay as
// they were. It therefore suits a slot that is about to be overwritten, as in setProperty and
// replaceProperty, or thrown away, as in destroyProperties.
void KlyPropertyContainerImpl::destroyProperty(KlyPropertyRecord& record, KlyCoreContext* context)
{
    uint32_t type = record.implementationType();
    // A record has subscriptions at its sources for two reasons, observers of its own or a trigger
    // script, and either one is enough. Both must be undone before the payload is freed, because
    // the payload is what names the sources.
    bool wired = record.observers != nullptr;
    if ((type == KlyPropertyImpl_Virtual || type == KlyPropertyImpl_VirtualList) && record.value != 0 &&
        reinterpret_cast<KlyVirtualProperty*>(record.value)->triggerScript != nullptr)
        wired = true;
    if (wired)
        unsubscribe(record, context, true);
    dropDeferred(context, record);
    if (type == KlyPropertyImpl_Script)
        traceText(KLY_PropertyContainer, kly::tracing::TraceLevelDebug,
                  "[KlyPropertyContainerImpl::destroyProperty] deleting script");
    freeRecordPayload(record, context);
}

// Frees the storage of a constant list and sets the value word to 0. The element type is derived
// from the list type, because the root pointer alone does not tell how wide the elements are or
// whether they hold references.
void kly_freeConstantList(KlyCoreContext* context, uintptr_t& value, uint32_t valueType)
{
    if (value == 0)
        return;
    uint32_t element = KlyPropertyContainerImpl::listElementType(context, valueType);
    uint32_t base = KlyPropertyContainerImpl::baseType(context, element);
    void* root = reinterpret_cast<void*>(value);
    // The word is cleared before anything is released, so the record no longer refers to the list
    // while it is taken apart.
    value = 0;
    if (base == KLY_TYPE_STRING)
    {
        // Text lists hold a separate text behind each element, so they go through the string array
        // and not through one of the plain arrays below.
        KlyChunkStringArray strings(nullptr, root, false);
        strings.Clear();
        return;
    }
    bool isResource = false;
    KlyTypeResourceMgr* manager = KlyPropertyContainerImpl::resourceManager(context, element, isResource);
    // Resource elements are stored as KlyResourceValue, whatever scalarWidth would say about their
    // type. That size may be four or eight bytes, so both of those cases below have to drop
    // references.
    uint32_t width = isResource ? static_cast<uint32_t>(sizeof(KlyResourceValue))
                                : KlyPropertyContainerImpl::scalarWidth(base);
    switch (width)
    {
    case 1:
    {
        // In each case the root is handed to a local array of the matching element width. Nothing
        // else here frees the storage, so its release rests on that array going out of scope.
        KlyChunkArray<uint8_t> a;
        a.OccupyData(root, false);
        break;
    }
    case 2:
    {
        KlyChunkArray<uint16_t> a;
        a.OccupyData(root, false);
        break;
    }
    case 4:
    {
        KlyChunkArray<uint32_t> a;
        a.OccupyData(root, false);
        uint32_t v = 0;
        // The references must be dropped while the array still holds the values, that is before
        // the end of this block. Without a manager only the storage is released.
        if (isResource && manager != nullptr)
            for (unsigned i = 0; i < a.GetCount(); ++i)
                if (a.Get(i, v))
                    manager->removeRef(static_cast<KlyResourceValue>(v));
        break;
    }
    case 8:
    {
        KlyChunkArray<uint64_t> a;
        a.OccupyData(root, false);
        uint64_t v = 0;
        if (isResource && manager != nullptr)
            for (unsigned i = 0; i < a.GetCount(); ++i)
                if (a.Get(i, v))
                    manager->removeRef(static_cast<KlyResourceValue>(v));
        break;
    }
    default:
        // A value word of an element type without constant storage was
        // never filled; the root is a byte tree at most.
    {
        KlyChunkArray<uint8_t> a;
        a.OccupyData(root, false);
        break;
    }
    }
}

void KlyPropertyContainerImpl::freeRecordPayload(KlyPropertyRecord& record, KlyCoreContext* context)
{
    // Frees what the value word owns, judged by the implementation type. Some kinds own nothing: a
    // datapool item's word is an item number and a script's word points to script bytes that are
    // not released here, so both fall to the default case and keep their value.
    uintptr_t value = record.value;
    uint32_t type = record.implementationType();
    switch (type)
    {
    case KlyPropertyImpl_Constant:
    {
        // The order of tests is text, list, resource, plain scalar. A plain scalar owns nothing,
        // and its word is left as it is.
        uint32_t base = baseType(context, record.valueType());
        if (base == KLY_TYPE_STRING)
        {
            if (value != 0)
                KlyMemoryManager::freeMem(reinterpret_cast<void*>(value));
            record.value = 0;
        }
        else if (listElementType(context, record.valueType()) != KLY_TYPE_INVALID)
            kly_freeConstantList(context, record.value, record.valueType());
        else
        {
            bool isResource = false;
            KlyTypeResourceMgr* manager = resourceManager(context, record.valueType(), isResource);
            // A resource constant holds one reference, taken when it was stored, and this is the
            // matching release.
            if (isResource && manager != nullptr)
                manager->removeRef(static_cast<KlyResourceValue>(value));
            if (isResource)
                record.value = 0;
        }
        break;
    }
    // A virtual property is two blocks, the structure and its optional link array. The array has
    // to go first, since its address is stored in the structure. The scripts it points to are not
    // freed.
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
        if (value != 0)
        {
            KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(value);
            if (v->links != nullptr)
                KlyMemoryManager::freeMem(v->links);
            KlyMemoryManager::freeMem(v);
        }
        record.value = 0;
        break;
    // Links and all six list-element kinds are a single block without further allocations, so one
    // freeMem covers them. A new kind with inner allocations would need a case of its own.
    case KlyPropertyImpl_Link:
    case KlyPropertyImpl_LerDpC:
    case KlyPropertyImpl_LerDpDp:
    case KlyPropertyImpl_LerWvDp:
    case KlyPropertyImpl_LerWvC:
    case KlyPropertyImpl_LerWvWv:
    case KlyPropertyImpl_LerDpWv:
        if (value != 0)
            KlyMemoryManager::freeMem(reinterpret_cast<void*>(value));
        record.value = 0;
        break;
    default:
        break;
    }
}

// Binds a link to a property of this same container. Only a path without steps and without a
// feature, marked by 0xFFFF, is accepted; anything else is traced and refused, and the link keeps
// its former target. The null test stands first so that the view's accessors run only on a real
// path.
bool KlyPropertyContainerImpl::resolveLink(Kly_WV_LinkProperty& link, uint8_t const* path, KlyCoreContext* context)
{
    (void)context;
    KlyPathView view(path);
    if (path == nullptr || view.stepCount() != 0 || view.feature() != 0xFFFF)
    {
        traceText(KLY_PropertyContainer_Factory, kly::tracing::TraceLevelError,
                  "[KlyPropertyContainerImpl::resolveLink] Cannot interpret parent/child or feature paths in "
                  "KlyPropertyContainerFactory");
        return false;
    }
    link.target = getContainerInterface();
    link.propertyIndex = view.propertyIndex();
    return true;
}

// --- simple operations ---------------------------------------------------------

bool KlyPropertyContainerImpl::isPropertyValid(uint16_t index)
{
    // A slot counts as valid once it has an implementation. A first successful write also does
    // that, because writeImpl turns an unset slot into a constant.
    return index < m_count && m_records[index].implementationType() != KlyPropertyImpl_None;
}

bool KlyPropertyContainerImpl::reservedQuery(uint32_t a, uint32_t b)
{
    (void)a;
    (void)b;
    return false;
}

uint32_t KlyPropertyContainerImpl::getPropertyType(KlyCoreContext* context, uint16_t index)
{
    (void)context;
    // Reports the type declared on this slot, also when the slot is a link; the link's target is
    // not asked.
    return index < m_count ? m_records[index].valueType() : static_cast<uint32_t>(KLY_TYPE_INVALID);
}

// Execute and executeFunction share executeRecord and differ in how a script may use the operand
// stack. A link passes the distinction on to its target.
KlyPropertyStatus KlyPropertyContainerImpl::execute(KlyCoreContext* context, uint16_t index)
{
    return executeRecord(context, index, false);
}

KlyPropertyStatus KlyPropertyContainerImpl::executeFunction(KlyCoreContext* context, uint16_t index)
{
    return executeRecord(context, index, true);
}

KlyPropertyStatus KlyPropertyContainerImpl::executeRecord(KlyCoreContext* context, uint16_t index, bool function)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyRecord& r = m_records[index];
    switch (r.implementationType())
    {
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        // An unresolved link has nothing to execute, and that is not an error here. Reading or
        // writing through such a link does fail.
        if (link == nullptr || link->target == nullptr)
            return KlyPropertyStatus::OK;
        // The guard must stay in scope across the call on the target. When it is not ok, the
        // target is not called.
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        return function ? link->target->executeFunction(context, link->propertyIndex)
                        : link->target->execute(context, link->propertyIndex);
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        if (dp == nullptr)
            return KlyPropertyStatus::Failed;
        return dp->execute(contextWord(context), static_cast<uint32_t>(r.value), r.valueType()) ==
                       KlyDatapoolStatus::OK
                   ? KlyPropertyStatus::OK
                   : KlyPropertyStatus::Failed;
    }
    case KlyPropertyImpl_Script:
    {
        uint8_t const* script = reinterpret_cast<uint8_t const*>(r.value);
        if (script == nullptr)
            return KlyPropertyStatus::Failed;
        // A function call's caller framed the stack: the script takes the
        // arguments from it and leaves its result there, and closing the
        // frame drops the rest. Otherwise the operand stack is not framed
        // and a script property exchanges nothing on it: what the script
        // leaves is dropped, so a reaction that fires again and again does
        // not grow the stack.
        if (function)
            return runScript(context, script) ? KlyPropertyStatus::OK : KlyPropertyStatus::Failed;
        // The stack depth is noted before the script and restored after it: with 3 entries before
        // and 5 after, the top 2 are trimmed. A missing interpreter counts as depth 0 and skips
        // the trimming. The script's own result is not reported in this branch.
        KlyActionInterpreter* interpreter = context != nullptr ? context->getActionInterpreter() : nullptr;
        unsigned depth = interpreter != nullptr ? interpreter->operandStack().GetLength() : 0;
        runScript(context, script);
        if (interpreter != nullptr)
            interpreter->operandStack().Trim(depth);
        return KlyPropertyStatus::OK;
    }
    // Executing a property of another kind does nothing and counts as success.
    default:
        return KlyPropertyStatus::OK;
    }
}

// --- scalar access ---------------------------------------------------------------

KlyPropertyStatus KlyPropertyContainerImpl::readValue(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                      void* buffer, uint32_t size)
{
    // The four public accessors check the index, delegate and then report. The Value form works on
    // a raw buffer whose size in bytes must fit the type; the Object form works on a typed object
    // such as a String or a KlyResourceHandle and has no size. A bad index returns Failed without
    // a report.
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = readImpl(context, index, type, buffer, size, FormValue);
    reportAccessError(context, index, OpRead, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::readObject(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                       void* object)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = readImpl(context, index, type, object, 0, FormObject);
    reportAccessError(context, index, OpRead, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::writeValue(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                       void const* buffer, uint32_t size)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = writeImpl(context, index, type, buffer, size, FormValue);
    reportAccessError(context, index, OpWrite, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::writeObject(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                        void const* object)
{
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyStatus s = writeImpl(context, index, type, object, 0, FormObject);
    reportAccessError(context, index, OpWrite, s, 0);
    return s;
}

KlyPropertyStatus KlyPropertyContainerImpl::readImpl(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                     void* out, uint32_t size, ValueForm form)
{
    // Relies on the caller having checked the index. The work is split by implementation:
    // constants are read from the record, and the other kinds pass type and buffer on to wherever
    // the value lives, so the type check happens there.
    KlyPropertyRecord& r = m_records[index];
    if (out == nullptr)
        return KlyPropertyStatus::Failed;
    switch (r.implementationType())
    {
    case KlyPropertyImpl_None:
        return KlyPropertyStatus::Uninitialized;
    case KlyPropertyImpl_Constant:
        return readConstant(context, r, type, out, size, form);
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link == nullptr || link->target == nullptr)
            return KlyPropertyStatus::Failed;
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        // The call goes through the target's public accessor and not its internals, so the target
        // applies its own range check to the stored property index.
        return form == FormValue ? link->target->readValue(context, link->propertyIndex, type, out, size)
                                 : link->target->readObject(context, link->propertyIndex, type, out);
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        if (dp == nullptr)
            return KlyPropertyStatus::Failed;
        uint32_t item = static_cast<uint32_t>(r.value);
        return mapDatapoolRead(form == FormValue ? dp->readValue(contextWord(context), item, type, out, size)
                                                 : dp->readObject(contextWord(context), item, type, out));
    }
    case KlyPropertyImpl_Virtual:
    {
        KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(r.value);
        if (v == nullptr)
            return KlyPropertyStatus::Failed;
        // The two fixed arguments say that this is no list access and that there is no position.
        return virtualRead(context, v->readScript, false, 0, type, out, size, form) ? KlyPropertyStatus::OK
                                                                                    : KlyPropertyStatus::Failed;
    }
    case KlyPropertyImpl_LerDpC:
    case KlyPropertyImpl_LerDpDp:
    case KlyPropertyImpl_LerWvDp:
    case KlyPropertyImpl_LerWvC:
    case KlyPropertyImpl_LerWvWv:
    case KlyPropertyImpl_LerDpWv:
        return elementAccess(context, r, type, out, nullptr, size, form, false);
    default:
        return KlyPropertyStatus::Failed;
    }
}

KlyPropertyStatus KlyPropertyContainerImpl::writeImpl(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                      void const* in, uint32_t size, ValueForm form)
{
    KlyPropertyRecord& r = m_records[index];
    if (in == nullptr)
        return KlyPropertyStatus::Failed;
    switch (r.implementationType())
    {
    // Writing to an unset slot is allowed and makes it a constant. The last argument tells
    // writeConstant that there is no old value to compare with or to release.
    case KlyPropertyImpl_None:
        return writeConstant(context, r, index, type, in, size, form, true);
    case KlyPropertyImpl_Constant:
        return writeConstant(context, r, index, type, in, size, form, false);
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link == nullptr || link->target == nullptr)
            return KlyPropertyStatus::Failed;
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        // No change is propagated from here after a write through a link; that is left to the
        // container or datapool that holds the value. The same goes for the datapool and
        // list-element cases.
        return form == FormValue ? link->target->writeValue(context, link->propertyIndex, type, in, size)
                                 : link->target->writeObject(context, link->propertyIndex, type, in);
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        if (dp == nullptr)
            return KlyPropertyStatus::Failed;
        uint32_t item = static_cast<uint32_t>(r.value);
        return mapDatapoolWrite(form == FormValue ? dp->writeValue(contextWord(context), item, type, in, size)
                                                  : dp->writeObject(contextWord(context), item, type, in));
    }
    case KlyPropertyImpl_Virtual:
    {
        KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(r.value);
        if (v == nullptr)
            return KlyPropertyStatus::Failed;
        // The script side decides whether the value really changed, and observers hear of it only
        // then.
        bool changed = false;
        if (!virtualWrite(context, v->writeScript, false, 0, type, in, size, form, changed))
            return KlyPropertyStatus::Failed;
        if (changed)
            propagateChange(r, context, index);
        return KlyPropertyStatus::OK;
    }
    case KlyPropertyImpl_LerDpC:
    case KlyPropertyImpl_LerDpDp:
    case KlyPropertyImpl_LerWvDp:
    case KlyPropertyImpl_LerWvC:
    case KlyPropertyImpl_LerWvWv:
    case KlyPropertyImpl_LerDpWv:
        return elementAccess(context, r, type, nullptr, in, size, form, true);
    default:
        return KlyPropertyStatus::Failed;
    }
}

KlyPropertyStatus KlyPropertyContainerImpl::readConstant(KlyCoreContext* context, KlyPropertyRecord& record,
                                                         uint32_t type, void* out, uint32_t size, ValueForm form)
{
    // The type ids must be identical. A property declared with a typedef of a 32-bit integer is
    // not readable as KLY_TYPE_UINT32, although both have the same base.
    if (type != record.valueType())
        return KlyPropertyStatus::Failed;
    uint32_t base = baseType(context, type);
    if (base == KLY_TYPE_STRING)
    {
        // The text object is laid over the record's own buffer, which the record goes on owning. A
        // value word of 0 stands for the empty text.
        String text(reinterpret_cast<void*>(record.value), true);
        if (form == FormObject)
            return static_cast<String*>(out)->assign(text) ? KlyPropertyStatus::OK : KlyPropertyStatus::Failed;
        if (size == 0)
            return KlyPropertyStatus::Failed;
        text.toUTF8(static_cast<char*>(out), size);
        return KlyPropertyStatus::OK;
    }
    bool isResource = false;
    // A known scalar skips the manager lookup altogether, and isResource then stays false from its
    // initialisation.
    KlyTypeResourceMgr* manager = scalarWidth(base) != 0 ? nullptr : resourceManager(context, type, isResource);
    if (isResource)
    {
        if (manager == nullptr)
            return KlyPropertyStatus::Failed;
        KlyResourceValue value = static_cast<KlyResourceValue>(record.value);
        if (form == FormObject)
        {
            // The handle receives a reference of its own, independent of the one the record holds,
            // so it stays valid when the property is overwritten later.
            static_cast<KlyResourceHandle*>(out)->reset(manager->addRef(value), manager);
            return KlyPropertyStatus::OK;
        }
        if (size != sizeof(KlyResourceValue))
            return KlyPropertyStatus::Failed;
        // The raw form also hands out a counted reference. Whoever takes the value this way has to
        // give it back to the manager.
        KlyResourceValue held = manager->addRef(value);
        memcpy(out, &held, sizeof held);
        return KlyPropertyStatus::OK;
    }
    uint32_t width = constantWidth(context, type);
    // Only the Value form carries a size that can be compared; for the Object form the caller
    // vouches that the object has the width of the type.
    if (width == 0 || (form == FormValue && size != width))
        return KlyPropertyStatus::Failed;
    uint64_t bits = static_cast<uint64_t>(record.value);
    // Each width is copied from a variable of exactly that width. Copying the first byte of the
    // 64-bit word instead would give the right result on a little-endian machine only.
    uint8_t b8 = static_cast<uint8_t>(bits);
    uint16_t b16 = static_cast<uint16_t>(bits);
    uint32_t b32 = static_cast<uint32_t>(bits);
    switch (width)
    {
    case 1:
        memcpy(out, &b8, 1);
        break;
    case 2:
        memcpy(out, &b16, 2);
        break;
    case 4:
        memcpy(out, &b32, 4);
        break;
    default:
        memcpy(out, &bits, 8);
        break;
    }
    return KlyPropertyStatus::OK;
}

KlyPropertyStatus KlyPropertyContainerImpl::writeConstant(KlyCoreContext* context, KlyPropertyRecord& record,
                                                          uint16_t index, uint32_t type, void const* in,
                                                          uint32_t size, ValueForm form, bool fresh)
{
    // Stores a value in the record itself. With fresh set, the old word is neither compared nor
    // released. Otherwise an equal value ends the call early with OK and without notifying
    // observers, and this early exit keeps repeated writes of the same value quiet.
    if (type != record.valueType())
        return KlyPropertyStatus::Failed;
    uint32_t base = baseType(context, type);
    if (base == KLY_TYPE_STRING)
    {
        String incoming;
        if (form == FormObject)
        {
            if (!incoming.assign(*static_cast<String const*>(in)))
                return KlyPropertyStatus::Failed;
        }
        else
        {
            if (size == 0)
                return KlyPropertyStatus::Failed;
            // The text ends at its NUL or at the end of the buffer.
            char const* bytes = static_cast<char const*>(in);
            // The buffer may lack a terminator, while fromUTF8 and the later comparison need one,
            // hence the temporary copy. An 8-byte buffer starting with "abc" and a NUL gives
            // length 3 and a copy of 4 bytes; one without any NUL gives length 8 and a copy of 9.
            size_t length = strnlen(bytes, size);
            char* copy = static_cast<char*>(KlyMemoryManager::allocMem(static_cast<unsigned>(length + 1)));
            if (copy == nullptr)
                return KlyPropertyStatus::Failed;
            memcpy(copy, bytes, length);
            copy[length] = 0;
            // An empty text skips the conversion, since incoming is empty already.
            bool ok = length == 0 || incoming.fromUTF8(copy);
            KlyMemoryManager::freeMem(copy);
            if (!ok)
                return KlyPropertyStatus::Failed;
        }
        // The empty text is stored as a null word, which strcmp could not take, so an empty
        // literal stands in for it.
        char const* current = record.value != 0 ? reinterpret_cast<char const*>(record.value) : "";
        if (!fresh && strcmp(current, incoming.getUTF8()) == 0)
            return KlyPropertyStatus::OK;
        // The buffer changes hands from the String to the record, to be freed later by
        // freeRecordPayload. It is taken before the old text is released, so a failure here leaves
        // the property as it was.
        void* buffer = incoming.isEmpty() ? nullptr : incoming.yieldData();
        if (!incoming.isEmpty() && buffer == nullptr)
            return KlyPropertyStatus::Failed;
        if (!fresh && record.value != 0)
            KlyMemoryManager::freeMem(reinterpret_cast<void*>(record.value));
        record.value = reinterpret_cast<uintptr_t>(buffer);
    }
    else
    {
        bool isResource = false;
        KlyTypeResourceMgr* manager = scalarWidth(base) != 0 ? nullptr : resourceManager(context, type, isResource);
        if (isResource)
        {
            if (manager == nullptr)
                return KlyPropertyStatus::Failed;
            KlyResourceValue value = 0;
            // Resource values can be compared only within one manager. A handle from a different
            // manager counts as a change even if the numbers agree. The raw form carries no
            // manager, so its value is taken to belong to the one of the property's type.
            bool sameManager = true;
            if (form == FormObject)
            {
                KlyResourceHandle const* handle = static_cast<KlyResourceHandle const*>(in);
                value = handle->getValue();
                sameManager = handle->getResourceMgr() == manager;
            }
            else
            {
                if (size != sizeof(KlyResourceValue))
                    return KlyPropertyStatus::Failed;
                memcpy(&value, in, sizeof value);
            }
            KlyResourceValue old = static_cast<KlyResourceValue>(record.value);
            if (!fresh && sameManager && manager->isSameResource(old, value))
                return KlyPropertyStatus::OK;
            // The new reference is taken before the old one is dropped. In the other order, a
            // resource held only by this slot could be gone before it is referenced again.
            KlyResourceValue held = manager->addRef(value);
            if (!fresh)
                manager->removeRef(old);
            record.value = static_cast<uintptr_t>(held);
        }
        else
        {
            uint32_t width = constantWidth(context, type);
            if (width == 0 || (form == FormValue && size != width))
                return KlyPropertyStatus::Failed;
            uint64_t bits = 0;
            switch (width)
            {
            case 1:
            {
                uint8_t b = 0;
                memcpy(&b, in, 1);
                // Any non-zero byte becomes 1, so that writing 2 over a stored true is recognised
                // as no change below.
                if (base == KLY_TYPE_BOOL)
                    b = b != 0 ? 1 : 0;
                bits = b;
                break;
            }
            case 2:
            {
                uint16_t b = 0;
                memcpy(&b, in, 2);
                bits = b;
                break;
            }
            case 4:
            {
                uint32_t b = 0;
                memcpy(&b, in, 4);
                bits = b;
                break;
            }
            default:
                memcpy(&bits, in, 8);
                break;
            }
            // The bits were zero-extended from the type's width, so the whole word can be
            // compared. An int8 of -1 is stored as 0xFF and not as a sign-extended word.
            uintptr_t word = static_cast<uintptr_t>(bits);
            if (!fresh && record.value == word)
                return KlyPropertyStatus::OK;
            record.value = word;
        }
    }
    // The slot becomes a constant only now, after the value is in place; each failure above
    // returns earlier and leaves it unset. The declared value type in the header is kept.
    if (fresh)
        record.header = KlyPropertyRecord::withImplementation(record.header, KlyPropertyImpl_Constant);
    // Reached only for a first value or a real change, and only after record and header are
    // consistent, since observers may read the property from within the notification.
    propagateChange(record, context, index);
    return KlyPropertyStatus::OK;
}

// --- list-element references ---------------------------------------------------

bool KlyPropertyContainerImpl::readPositionFromItem(KlyCoreContext* context, uint32_t item, uint32_t& position)
{
    // Fetches a list position from a datapool item. The item's own type is asked first, because
    // only 32-bit integers are accepted and the read needs the exact type. The output is written
    // on success only.
    KlyDatapoolAccess* dp = datapool(context);
    if (dp == nullptr)
        return false;
    unsigned type = 0;
    if (dp->getType(contextWord(context), item, type, true) != KlyDatapoolStatus::OK ||
        (type != KLY_TYPE_UINT32 && type != KLY_TYPE_INT32))
        return false;
    uint32_t value = 0;
    if (dp->readValue(contextWord(context), item, type, &value, 4) != KlyDatapoolStatus::OK)
        return false;
    // A negative index must be refused before it is taken as unsigned: -1 would otherwise become
    // position 4294967295.
    if (type == KLY_TYPE_INT32 && static_cast<int32_t>(value) < 0)
        return false;
    position = value;
    return true;
}

bool KlyPropertyContainerImpl::readPositionFromLink(KlyCoreContext* context, Kly_WV_LinkProperty const& link,
                                                    uint32_t& position)
{
    // The counterpart of readPositionFromItem for an index that lives in another property, with
    // the same rules for type and sign. Its guard ends with this function, so it is already
    // released when elementAccess sets up the one for the list link.
    if (link.target == nullptr)
        return false;
    LinkGuard guard(context);
    if (!guard.ok)
        return false;
    uint32_t type = link.target->getPropertyType(context, link.propertyIndex);
    if (type != KLY_TYPE_UINT32 && type != KLY_TYPE_INT32)
        return false;
    uint32_t value = 0;
    if (link.target->readObject(context, link.propertyIndex, type, &value) != KlyPropertyStatus::OK)
        return false;
    if (type == KLY_TYPE_INT32 && static_cast<int32_t>(value) < 0)
        return false;
    position = value;
    return true;
}

KlyPropertyStatus KlyPropertyContainerImpl::elementAccess(KlyCoreContext* context, KlyPropertyRecord& record,
                                                          uint32_t type, void* out, void const* in, uint32_t size,
                                                          ValueForm form, bool write)
{
    // Works in two steps: first find out where the list lives and which position is meant, then
    // access that element. Only one of out and in is used, depending on write; the callers pass
    // null for the other.
    if (record.value == 0)
        return KlyPropertyStatus::Failed;
    uint32_t listItem = 0;
    // Decides the second step: a non-null listLink means the list is a property of some container,
    // null means it is the datapool item in listItem.
    Kly_WV_LinkProperty const* listLink = nullptr;
    uint32_t position = 0;
    // Stays true for the two kinds with a constant index, which have nothing to look up and so
    // nothing that can fail.
    bool ok = true;
    switch (record.implementationType())
    {
    case KlyPropertyImpl_LerDpC:
    {
        KlyLER_DP_C_Property const* p = reinterpret_cast<KlyLER_DP_C_Property const*>(record.value);
        listItem = p->listItem;
        position = p->index;
        break;
    }
    case KlyPropertyImpl_LerDpDp:
    {
        KlyLER_DP_DP_Property const* p = reinterpret_cast<KlyLER_DP_DP_Property const*>(record.value);
        listItem = p->listItem;
        ok = readPositionFromItem(context, p->indexItem, position);
        break;
    }
    case KlyPropertyImpl_LerWvDp:
    {
        KlyLER_WV_DP_Property const* p = reinterpret_cast<KlyLER_WV_DP_Property const*>(record.value);
        listLink = &p->link;
        ok = readPositionFromItem(context, p->indexItem, position);
        break;
    }
    case KlyPropertyImpl_LerWvC:
    {
        KlyLER_WV_C_Property const* p = reinterpret_cast<KlyLER_WV_C_Property const*>(record.value);
        listLink = &p->link;
        position = p->index;
        break;
    }
    // Here both parts are links. If the list link names property 4 and the index property holds 2,
    // the access becomes readListValue or writeListValue on the list link's target with property 4
    // and position 2.
    case KlyPropertyImpl_LerWvWv:
    {
        KlyLER_WV_WV_Property const* p = reinterpret_cast<KlyLER_WV_WV_Property const*>(record.value);
        listLink = &p->listLink;
        ok = readPositionFromLink(context, p->indexLink, position);
        break;
    }
    case KlyPropertyImpl_LerDpWv:
    {
        KlyLER_DP_WV_Property const* p = reinterpret_cast<KlyLER_DP_WV_Property const*>(record.value);
        listItem = p->listItem;
        ok = readPositionFromLink(context, p->indexLink, position);
        break;
    }
    default:
        return KlyPropertyStatus::Failed;
    }
    // Without a valid index there is no fallback position; the list is not touched.
    if (!ok)
        return KlyPropertyStatus::Failed;
    if (listLink != nullptr)
    {
        if (listLink->target == nullptr)
            return KlyPropertyStatus::Failed;
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        KlyPropertyContainer* t = listLink->target;
        uint16_t i = listLink->propertyIndex;
        // The position is passed on unchecked, since only the owner of the list knows its length.
        if (write)
            return form == FormValue ? t->writeListValue(context, i, position, type, in, size)
                                     : t->writeListObject(context, i, position, type, in);
        return form == FormValue ? t->readListValue(context, i, position, type, out, size)
                                 : t->readListObject(context, i, position, type, out);
    }
    KlyDatapoolAccess* dp = datapool(context);
    if (dp == nullptr)
        return KlyPropertyStatus::Failed;
    unsigned word = contextWord(context);
    if (write)
        return mapDatapoolWrite(form == FormValue
                                    ? dp->writeListElementValue(word, listItem, position, type, in, size)
                                    : dp->writeListElementObject(word, listItem, position, type, in));
    // Element reads have their own status mapping, separate from the one for whole items in
    // readImpl, while writes share mapDatapoolWrite.
    return mapDatapoolElementRead(form == FormValue ? dp->readListElementValue(word, listItem, position, type, out, size)
                                                    : dp->readListElementObject(word, listItem, position, type, out));
}

// --- sizes -----------------------------------------------------------------------

KlyPropertyStatus KlyPropertyContainerImpl::getValueSize(KlyCoreContext* context, uint16_t index, uint32_t type,
                                                         uint32_t& size)
{
    // Tells how many bytes a Value read needs. For types of fixed width the answer comes from the
    // type alone, whatever the implementation is; only texts require a look at the value. The size
    // is written on success only.
    if (index >= m_count)
        return KlyPropertyStatus::Failed;
    KlyPropertyRecord& r = m_records[index];
    if (type != r.valueType())
        return KlyPropertyStatus::Failed;
    uint32_t base = baseType(context, type);
    switch (base)
    {
    // These have a size even though they cannot be held as a constant, because the value may live
    // elsewhere, for example in the datapool.
    case KLY_TYPE_UINT64:
    case KLY_TYPE_INT64:
    case KLY_TYPE_DOUBLE:
        size = 8;
        return KlyPropertyStatus::OK;
    case KLY_TYPE_VOID:
        size = 0;
        return KlyPropertyStatus::OK;
    case KLY_TYPE_STRING:
        break;
    default:
    {
        uint32_t width = constantWidth(context, type);
        bool isResource = false;
        // Called for isResource alone. Resources have no constant width of their own, so the size
        // of their handle value replaces it.
        resourceManager(context, type, isResource);
        if (isResource)
            width = sizeof(KlyResourceValue);
        if (width == 0)
            return KlyPropertyStatus::Failed;
        size = width;
        return KlyPropertyStatus::OK;
    }
    }
    // Strings: the byte size of the text as the implementation delivers it.
    uint32_t result = 0;
    // Starts as false, so a branch that does not obtain a size ends in Failed at the bottom.
    bool ok = false;
    switch (r.implementationType())
    {
    case KlyPropertyImpl_Constant:
        result = String(reinterpret_cast<void*>(r.value), true).getSize();
        ok = true;
        break;
    case KlyPropertyImpl_Link:
    {
        Kly_WV_LinkProperty* link = reinterpret_cast<Kly_WV_LinkProperty*>(r.value);
        if (link == nullptr || link->target == nullptr)
            return KlyPropertyStatus::Failed;
        LinkGuard guard(context);
        if (!guard.ok)
            return KlyPropertyStatus::Failed;
        ok = link->target->getValueSize(context, link->propertyIndex, type, result) == KlyPropertyStatus::OK;
        break;
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        KlyDatapoolAccess* dp = datapool(context);
        unsigned n = 0;
        // A missing datapool ends the condition before the call, so n stays 0 and ok stays false.
        ok = dp != nullptr && dp->getValueSize(contextWord(context), static_cast<uint32_t>(r.value), type, n) ==
                                  KlyDatapoolStatus::OK;
        result = n;
        break;
    }
    case KlyPropertyImpl_Virtual:
    {
        KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(r.value);
        ok = v != nullptr && virtualStringSize(context, v->readScript, false, 0, result);
        break;
    }
    case KlyPropertyImpl_LerDpC:
    case KlyPropertyImpl_LerWvC:
    {
        // The element's size where the list lives, at the constant position.
        if (r.value == 0)
            return KlyPropertyStatus::Failed;
        // With a constant index the position is known, so the size can be asked for directly and
        // no text is copied. The two kinds differ only in whether the list lives in the datapool
        // or in a container.
        if (r.implementationType() == KlyPropertyImpl_LerDpC)
        {
            KlyLER_DP_C_Property const* p = reinterpret_cast<KlyLER_DP_C_Property const*>(r.value);
            KlyDatapoolAccess* dp = datapool(context);
            unsigned n = 0;
            ok = dp != nullptr && dp->getListElementSize(contextWord(context), p->listItem, p->index, type, n) ==
                                      KlyDatapoolStatus::OK;
            result = n;
        }
        else
        {
            KlyLER_WV_C_Property const* p = reinterpret_cast<KlyLER_WV_C_Property const*>(r.value);
            if (p->link.target == nullptr)
                return KlyPropertyStatus::Failed;
            LinkGuard guard(context);
            // The guard is tested first in the same expression, so the target is called only when
            // it is ok.
            ok = guard.ok && p->link.target->getListElementSize(context, p->link.propertyIndex, p->index, type,
                                                                result) == KlyPropertyStatus::OK;
        }
        break;
    }
    default:
    {
        // The other element references: read the element and measure it.
        if (r.implementationType() < KlyPropertyImpl_LerDpC || r.implementationType() > KlyPropertyImpl_LerDpWv)
            return KlyPropertyStatus::Failed;
        // These kinds have to look up their index first, which elementAccess already does, so the
        // whole text is fetched into a temporary and measured. The range test above relies on the
        // list-element kinds having consecutive enum values from LerDpC to LerDpWv.
        String text;
        ok = elementAccess(context, r, type, &text, nullptr, 0, FormObject, false) == KlyPropertyStatus::OK;
        result = text.getSize();
        break;
    }
    }
    if (!ok)
        return KlyPropertyStatus::Failed;
    size = result;
    return KlyPropertyStatus::OK;
}
