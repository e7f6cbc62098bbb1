// The property-container model stream: properties read from the model's
// bytes, links resolved through the constant-object table, virtual
// properties initialised.
#include "KlyPropertyContainerFactory.h"

#include <new>
#include <string.h>

#include "KlyCoreContext.h"
#include "KlyPropertyContainerTrace.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "trace/KlyProfilingScope.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

using kly::container::String;
using kly::tracing::TraceServer;
using kly::utils::io::ByteReader;

namespace {

unsigned const Profiling = kly::tracing::TraceLevelProfiling;

// Asked before a debug line is put together, so that no text is built while the level is off.
bool debugOn()
{
    return KLY_PropertyContainer_Factory.isEnabled(kly::tracing::TraceLevelDebug);
}

void traceError(char const* text)
{
    if (KLY_PropertyContainer_Factory.isEnabled(kly::tracing::TraceLevelError))
        TraceServer::trace(KLY_PropertyContainer_Factory, kly::tracing::TraceLevelError, String(text));
}

void traceErrorNumber(char const* text, uint32_t number)
{
    if (!KLY_PropertyContainer_Factory.isEnabled(kly::tracing::TraceLevelError))
        return;
    String line(text);
    line.append(static_cast<unsigned>(number));
    TraceServer::trace(KLY_PropertyContainer_Factory, kly::tracing::TraceLevelError, line);
}

void traceDebug(char const* text)
{
    if (debugOn())
        TraceServer::trace(KLY_PropertyContainer_Factory, kly::tracing::TraceLevelDebug, String(text));
}

// The debug line of one property read.
void traceRead(uint32_t valueType, uint32_t implementation, char const* valueText, bool withNumber, uintptr_t number)
{
    if (!debugOn())
        return;
    String line;
    if (implementation == KlyPropertyImpl_Link)
    {
        line.appendUTF8("[KlyPropertyContainerFactory::readPropertyFromStream] VT: ");
        line.append(static_cast<unsigned>(valueType));
        line.appendUTF8(" IT: Property");
    }
    else
    {
        line.appendUTF8("[KlyPropertyContainerFactory::readPropertyFromStream] ");
        line.appendUTF8(" VT:");
        line.append(static_cast<unsigned>(valueType));
        if (implementation == KlyPropertyImpl_Virtual)
            line.appendUTF8(" IT: Virtual Property");
        else if (implementation == KlyPropertyImpl_VirtualList)
            line.appendUTF8(" IT: Virtual List Property");
        else
        {
            line.appendUTF8(" IT: ");
            line.append(static_cast<unsigned>(implementation));
        }
    }
    if (valueText != nullptr)
        line.appendUTF8(valueText);
    // A flag decides, not the number, because 0 is a value worth showing.
    if (withNumber)
        line.append(static_cast<unsigned long long>(number));
    TraceServer::trace(KLY_PropertyContainer_Factory, kly::tracing::TraceLevelDebug, line);
}

// Gets the memory for record payloads, zeroed because the readers fill only some fields: a script
// whose flag is clear must read as null, and an unresolved link must have no target. Returns null
// when the manager has no memory, and callers must test for that.
void* allocZero(size_t size)
{
    void* block = KlyMemoryManager::allocMem(static_cast<unsigned>(size));
    if (block != nullptr)
        memset(block, 0, size);
    return block;
}

} // namespace

KlyPropertyContainerFactory::KlyPropertyContainerFactory(KlyCoreContext* context, KlyConstantObjectTable const& table)
    : m_context(context), m_table(table)
{
}

KlyPropertyContainerFactory::~KlyPropertyContainerFactory() {}

// Tells which records interpretStream sets aside until the whole stream is read. These are the
// ones with links to resolve, and the virtual ones whose first run has to wait. LerDpC and LerDpDp
// hold no link and fall to the default.
bool KlyPropertyContainerFactory::isDeferred(KlyPropertyRecord const& record)
{
    uint32_t type = record.implementationType();
    switch (type)
    {
    case KlyPropertyImpl_Link:
    case KlyPropertyImpl_LerWvDp:
    case KlyPropertyImpl_LerWvC:
    case KlyPropertyImpl_LerWvWv:
    case KlyPropertyImpl_LerDpWv:
        return true;
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
    {
        KlyVirtualProperty const* v = reinterpret_cast<KlyVirtualProperty const*>(record.value);
        if (v == nullptr)
            return false;
        // A trigger script is enough to wait, even without links, since the initialisation at the
        // end of interpretStream covers only set-aside records. A virtual property with just read,
        // write or length scripts is installed at once.
        return v->triggerScript != nullptr ||
               (v->triggerList != nullptr && KlyTriggerListView(v->triggerList).linkCount() != 0);
    }
    default:
        return false;
    }
}

// --- constant objects ---------------------------------------------------------------

uint8_t const* KlyPropertyContainerFactory::scriptObject(uint32_t index, bool& ok)
{
    // ok is only ever set to false here, never back to true, so one flag can gather the failures
    // of several look-ups in a row.
    uint8_t const* p = m_table.script(index);
    if (p == nullptr)
    {
        ok = false;
        traceErrorNumber("[KlyPropertyContainerFactory::readPropertyFromStream] error in binary file, constant "
                         "object not resolved ",
                         index);
    }
    return p;
}

uint8_t const* KlyPropertyContainerFactory::triggerListObject(uint32_t index, bool& ok)
{
    uint8_t const* p = m_table.triggerList(index);
    if (p == nullptr)
    {
        ok = false;
        traceErrorNumber("[KlyPropertyContainerFactory::readPropertyFromStream] error in binary file, constant "
                         "object not resolved ",
                         index);
    }
    return p;
}

// --- reading --------------------------------------------------------------------------

bool KlyPropertyContainerFactory::readPropertyFromStream(KlyPropertyRecord& out, ByteReader& reader)
{
    if (reader.current() == nullptr)
        return false;
    // The property's own span: its reads count from its first byte.
    ByteReader property(reader.current(), reader.remaining());
    bool stop = false;
    bool ok = readProperty(out, property, stop);
    // On stop the caller's reader stays where it was. Otherwise it moves past the property even if
    // ok is false, so that the next one can still be read.
    if (stop)
        return false;
    reader.skip(property.position());
    return ok;
}

bool KlyPropertyContainerFactory::readLinkPath(Kly_WV_LinkProperty& link, ByteReader& reader, bool& stop)
{
    uint32_t path = 0;
    if (!reader.readU32(path))
    {
        stop = true;
        return false;
    }
    link.pathIndex = path;
    return true;
}

bool KlyPropertyContainerFactory::readProperty(KlyPropertyRecord& out, ByteReader& reader, bool& stop)
{
    // There are two ways to fail. With stop set, the start of the next property is unknown and the
    // stream has to end. False without stop means that the bytes of this property were consumed
    // but its record is incomplete or has no value, and reading can go on behind it.
    KlyProfilingScope scope(KLYPRF_PropertyContainer_Factory_readProperty, Profiling);
    // Cleared before the first read, so that a record cut off in its header holds nothing that
    // could be taken for a payload.
    out.observers = nullptr;
    out.value = 0;
    out.header = 0;
    uint32_t header = 0;
    if (!reader.readU32(header))
    {
        stop = true;
        return false;
    }
    out.header = header;
    uint32_t implementation = out.implementationType();
    uint32_t valueType = out.valueType();
    bool ok = true;
    // Fixed-size payloads first, so a record is allocated only when its
    // bytes are all there.
    auto failAlloc = [&out]() {
        // A record that cannot be allocated reads as failed.
        out.header = KlyPropertyRecord::withImplementation(out.header, KlyPropertyImpl_Unresolved);
        out.value = 0;
        return false;
    };
    switch (implementation)
    {
    case KlyPropertyImpl_None:
        return true;
    case KlyPropertyImpl_Constant:
        return readConstant(out, reader, stop);
    case KlyPropertyImpl_Link:
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_link, Profiling);
        uint32_t path = 0;
        if (!reader.readU32(path))
        {
            stop = true;
            return false;
        }
        Kly_WV_LinkProperty* link = static_cast<Kly_WV_LinkProperty*>(allocZero(sizeof(Kly_WV_LinkProperty)));
        if (link == nullptr)
            return failAlloc();
        // Only the path index is known at this point. The property index and the target stay zero
        // until the link is resolved after the stream has been read.
        link->pathIndex = path;
        out.value = reinterpret_cast<uintptr_t>(link);
        traceRead(valueType, implementation, nullptr, false, 0);
        return true;
    }
    case KlyPropertyImpl_DatapoolItem:
    {
        uint32_t item = 0;
        if (!reader.readU32(item))
        {
            stop = true;
            return false;
        }
        // The item number is the value itself, so this kind has no payload to allocate or free.
        out.value = item;
        traceRead(valueType, implementation, " Value: dp:", true, item);
        return true;
    }
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
    {
        bool list = implementation == KlyPropertyImpl_VirtualList;
        KlyProfilingScope kind(list ? KLYPRF_PropertyContainer_Factory_read_virtual_list
                                    : KLYPRF_PropertyContainer_Factory_read_virtual,
                               Profiling);
        // One bit for each optional object, lowest first: trigger list, trigger script, read
        // script, write script and, in the list form, length script. Only a set bit has an index
        // word in the stream. Flags 0x05, for example, are followed by two words, for the trigger
        // list and the read script.
        uint8_t flags = 0;
        if (!reader.readU8(flags))
        {
            stop = true;
            return false;
        }
        uint32_t fields = list ? 5 : 4;
        uint32_t indices[5] = {0, 0, 0, 0, 0};
        // The words are gathered before the block is allocated, so the returns in this loop leave
        // nothing to free.
        for (uint32_t bit = 0; bit < fields; ++bit)
            if ((flags & (1u << bit)) != 0 && !reader.readU32(indices[bit]))
            {
                stop = true;
                return false;
            }
        size_t size = list ? sizeof(KlyVirtualListProperty) : sizeof(KlyVirtualProperty);
        // The pointer has the list type in both cases, but a plain virtual property gets a block
        // of only the smaller size. Fields that belong to the list form alone must not be touched
        // through v unless list is true.
        KlyVirtualListProperty* v = static_cast<KlyVirtualListProperty*>(allocZero(size));
        if (v == nullptr)
            return failAlloc();
        if (flags & 1u)
            v->triggerList = triggerListObject(indices[0], ok);
        if (flags & 2u)
            v->triggerScript = scriptObject(indices[1], ok);
        if (flags & 4u)
            v->readScript = scriptObject(indices[2], ok);
        if (flags & 8u)
            v->writeScript = scriptObject(indices[3], ok);
        // Without the test of list this could write past the block of a plain virtual property, if
        // its flags happened to have this bit set.
        if (list && (flags & 0x10u))
            v->lengthScript = scriptObject(indices[4], ok);
        out.value = reinterpret_cast<uintptr_t>(static_cast<KlyVirtualProperty*>(v));
        traceRead(valueType, implementation, nullptr, false, 0);
        // An object missing from the table leaves its pointer null and makes the result false, yet
        // out.value is set and its block needs an owner. interpretStream looks only at stop, so it
        // installs or sets aside such a record like any other.
        return ok;
    }
    case KlyPropertyImpl_Script:
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_script, Profiling);
        uint32_t index = 0;
        if (!reader.readU32(index))
        {
            stop = true;
            return false;
        }
        out.value = reinterpret_cast<uintptr_t>(scriptObject(index, ok));
        traceRead(valueType, implementation, " Value: ", true, index);
        return ok;
    }
    case KlyPropertyImpl_LerDpC:
    case KlyPropertyImpl_LerDpDp:
    case KlyPropertyImpl_LerWvDp:
    case KlyPropertyImpl_LerWvC:
    case KlyPropertyImpl_LerWvWv:
    case KlyPropertyImpl_LerDpWv:
    {
        // The channels stand in the order of the case labels above and are picked by the distance
        // from LerDpC, which itself has index 0. Enum values, labels and array have to keep the
        // same order and number, or a type is measured on a wrong channel or read past the array.
        kly::tracing::TraceChannel* const channels[] = {
            &KLYPRF_PropertyContainer_Factory_read_ler_dp_c, &KLYPRF_PropertyContainer_Factory_read_ler_dp_dp,
            &KLYPRF_PropertyContainer_Factory_read_ler_wv_dp, &KLYPRF_PropertyContainer_Factory_read_ler_wv_c,
            &KLYPRF_PropertyContainer_Factory_read_ler_wv_wv, &KLYPRF_PropertyContainer_Factory_read_ler_dp_wv};
        KlyProfilingScope kind(*channels[implementation - KlyPropertyImpl_LerDpC], Profiling);
        // Each of the six types has the same two words, but their roles differ. In LerWvDp, a is a
        // link path and b an item, whereas in LerDpWv a is the item and b the link path.
        uint32_t a = 0, b = 0;
        if (!reader.readU32(a) || !reader.readU32(b))
        {
            stop = true;
            return false;
        }
        void* block = nullptr;
        switch (implementation)
        {
        case KlyPropertyImpl_LerDpC:
            if ((block = allocZero(sizeof(KlyLER_DP_C_Property))) != nullptr)
                *static_cast<KlyLER_DP_C_Property*>(block) = KlyLER_DP_C_Property{a, b};
            break;
        case KlyPropertyImpl_LerDpDp:
            if ((block = allocZero(sizeof(KlyLER_DP_DP_Property))) != nullptr)
                *static_cast<KlyLER_DP_DP_Property*>(block) = KlyLER_DP_DP_Property{a, b};
            break;
        case KlyPropertyImpl_LerWvDp:
            if ((block = allocZero(sizeof(KlyLER_WV_DP_Property))) != nullptr)
            {
                static_cast<KlyLER_WV_DP_Property*>(block)->link.pathIndex = a;
                static_cast<KlyLER_WV_DP_Property*>(block)->indexItem = b;
            }
            break;
        case KlyPropertyImpl_LerWvC:
            if ((block = allocZero(sizeof(KlyLER_WV_C_Property))) != nullptr)
            {
                static_cast<KlyLER_WV_C_Property*>(block)->link.pathIndex = a;
                static_cast<KlyLER_WV_C_Property*>(block)->index = b;
            }
            break;
        case KlyPropertyImpl_LerWvWv:
            if ((block = allocZero(sizeof(KlyLER_WV_WV_Property))) != nullptr)
            {
                static_cast<KlyLER_WV_WV_Property*>(block)->listLink.pathIndex = a;
                static_cast<KlyLER_WV_WV_Property*>(block)->indexLink.pathIndex = b;
            }
            break;
        // Only LerDpWv gets here, since the outer labels admit six types and the other five have
        // cases of their own.
        default:
            if ((block = allocZero(sizeof(KlyLER_DP_WV_Property))) != nullptr)
            {
                static_cast<KlyLER_DP_WV_Property*>(block)->listItem = a;
                static_cast<KlyLER_DP_WV_Property*>(block)->indexLink.pathIndex = b;
            }
            break;
        }
        if (block == nullptr)
            return failAlloc();
        out.value = reinterpret_cast<uintptr_t>(block);
        traceRead(valueType, implementation, " Value: ", true, a);
        return true;
    }
    default:
        // No payload is defined: the rest of the stream cannot be parsed.
        traceError("[KlyPropertyContainerFactory::readPropertyFromStream] unsupported implementation type");
        out.header = 0;
        stop = true;
        return false;
    }
}

bool KlyPropertyContainerFactory::readConstant(KlyPropertyRecord& out, ByteReader& reader, bool& stop)
{
    // Numbers are kept in out.value itself, while texts and lists become buffers whose address
    // goes there. The builders are members shared by all reads, so each has to be empty again on
    // the way out: yielding hands the buffer to the record, and the failure paths free or clear
    // it.
    uint32_t valueType = out.valueType();
    auto cut = [&stop, &out]() {
        stop = true;
        out.value = 0;
        return false;
    };
    switch (valueType)
    {
    case KLY_TYPE_BOOL:
    case KLY_TYPE_UINT8:
    case KLY_TYPE_INT8:
    {
        uint8_t b = 0;
        if (!reader.readU8(b))
            return cut();
        // Any byte but 0 counts as true and is stored as 1. A signed value is stored without sign
        // extension, so an INT8 of -1, byte 0xFF, is held as 255; the 16-bit types do the same.
        out.value = valueType == KLY_TYPE_BOOL ? (b != 0 ? 1u : 0u) : b;
        traceRead(valueType, 1, " Value: ", true, out.value);
        return true;
    }
    case KLY_TYPE_UINT16:
    case KLY_TYPE_INT16:
    {
        uint16_t v = 0;
        if (!reader.readU16(v))
            return cut();
        out.value = v;
        traceRead(valueType, 1, " Value: ", true, out.value);
        return true;
    }
    case KLY_TYPE_UINT32:
    case KLY_TYPE_INT32:
    case KLY_TYPE_FLOAT:
    case KLY_TYPE_COLOR:
    case 31:
    case 32:
    case 33:
    case 34:
    case KLY_TYPE_LANGUAGE_ID:
    {
        uint32_t v = 0;
        if (!reader.readU32(v))
            return cut();
        // The 32 bits go in as they are, also for a float: 1.0 is held as the bits 0x3F800000, not
        // as the number 1.
        out.value = v;
        traceRead(valueType, 1, " Value: ", true, out.value);
        return true;
    }
    case KLY_TYPE_STRING:
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_string, Profiling);
        char const* text = nullptr;
        size_t length = 0;
        if (!reader.readCString(text, length))
            return cut();
        bool ok = true;
        if (length != 0)
            ok = m_scratch.fromUTF8(text);
        // The record takes over the buffer of the scratch string, which is then cleared for the
        // next text.
        void* buffer = m_scratch.isEmpty() ? nullptr : m_scratch.yieldData();
        m_scratch.clear();
        if (buffer != nullptr)
            m_copied += KlyMemoryManager::blockSize(buffer);
        out.value = reinterpret_cast<uintptr_t>(buffer);
        traceRead(valueType, 1, " Value: ", false, 0);
        // An empty text is a success with a null value. A null value for a text that is not empty
        // means that the conversion or its memory failed.
        return ok && (length == 0 || buffer != nullptr);
    }
    case 14:
    case 15:
    case 20:
    {
        bool isBool = valueType == 14;
        KlyProfilingScope kind(isBool ? KLYPRF_PropertyContainer_Factory_read_list_bool
                                      : KLYPRF_PropertyContainer_Factory_read_list_8,
                               Profiling);
        KlyChunkArray<uint8_t>& builder = isBool ? m_boolList : m_byteList;
        uint32_t count = 0;
        // The count is held against the bytes left before anything is appended, so a huge count in
        // a short stream is refused instead of growing the builder. The other lists are tested in
        // the same way with their own element sizes.
        if (!reader.readU32(count) || !reader.fits(count, 1))
            return cut();
        unsigned char const* bytes = nullptr;
        // This takes all elements from the stream in one step. The loop below may therefore end at
        // the first failed Append without upsetting the position of the next property.
        reader.readPointer(count, bytes);
        m_copied += count;
        bool ok = true;
        for (uint32_t i = 0; i < count && ok; ++i)
            ok = builder.Append(static_cast<uint8_t>(isBool ? (bytes[i] != 0 ? 1 : 0) : bytes[i]));
        if (!ok)
            builder.Free();
        out.value = reinterpret_cast<uintptr_t>(builder.YieldData());
        traceRead(valueType, 1, isBool ? " Value: bool array" : " Value: i8/u8 array", false, 0);
        return ok;
    }
    case 16:
    case 21:
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_list_16, Profiling);
        uint32_t count = 0;
        if (!reader.readU32(count) || !reader.fits(count, 2))
            return cut();
        m_copied += 2 * static_cast<uint64_t>(count);
        bool ok = true;
        // Goes on after a failed Append, because here each element is consumed one by one. Ending
        // early would leave the reader inside the list, and the next property would be read from
        // its elements.
        for (uint32_t i = 0; i < count; ++i)
        {
            uint16_t v = 0;
            reader.readU16(v);
            if (ok)
                ok = m_shortList.Append(v);
        }
        if (!ok)
            m_shortList.Free();
        out.value = reinterpret_cast<uintptr_t>(m_shortList.YieldData());
        traceRead(valueType, 1, " Value: u16/i16 array", false, 0);
        return ok;
    }
    case 17:
    case 22:
    case 24:
    case 29:
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_list_32, Profiling);
        uint32_t count = 0;
        if (!reader.readU32(count) || !reader.fits(count, 4))
            return cut();
        // The product needs 64 bits: 0x40000000 elements of 4 bytes come to 2^32, which a 32-bit
        // product would turn into 0.
        m_copied += 4 * static_cast<uint64_t>(count);
        bool ok = true;
        for (uint32_t i = 0; i < count; ++i)
        {
            uint32_t v = 0;
            reader.readU32(v);
            if (ok)
                ok = m_wordList.Append(v);
        }
        if (!ok)
            m_wordList.Free();
        out.value = reinterpret_cast<uintptr_t>(m_wordList.YieldData());
        traceRead(valueType, 1, " Value: u32/i32 array", false, 0);
        return ok;
    }
    case 26:
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_list_string, Profiling);
        uint32_t count = 0;
        // Every string takes at least its terminator.
        if (!reader.readU32(count) || !reader.fits(count, 1))
            return cut();
        bool ok = true;
        for (uint32_t i = 0; i < count; ++i)
        {
            char const* text = nullptr;
            size_t length = 0;
            if (!reader.readCString(text, length))
            {
                // The strings gathered so far have to go before the return, or they would turn up
                // at the head of the next string list.
                m_stringList.Clear();
                return cut();
            }
            // An entry is a text pointer, and a text not empty its own
            // buffer.
            m_copied += sizeof(uintptr_t) + (length != 0 ? length + 1 : 0);
            if (ok)
                ok = m_stringList.AppendUTF8(1, &text);
        }
        if (!ok)
            m_stringList.Clear();
        out.value = reinterpret_cast<uintptr_t>(m_stringList.YieldData());
        traceRead(valueType, 1, " Value: strArray", false, 0);
        return ok;
    }
    case 38:
    case 40:
    case 48:
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_list_resource, Profiling);
        uint32_t count = 0;
        if (!reader.readU32(count) || !reader.fits(count, 4))
            return cut();
        // Counts the handles stored, not the words read: with 64-bit pointers 3 entries add 24,
        // although they take 12 bytes in the stream.
        m_copied += sizeof(uintptr_t) * static_cast<uint64_t>(count);
        bool isResource = false;
        // The manager is chosen by the type of the elements, not by that of the list. Without one
        // the loop still reads all the words, so the stream can go on after this property, and the
        // failure is reported below.
        KlyTypeResourceMgr* manager = KlyPropertyContainerImpl::resourceManager(
            m_context, KlyPropertyContainerImpl::listElementType(m_context, valueType), isResource);
        bool ok = manager != nullptr;
        for (uint32_t i = 0; i < count; ++i)
        {
            uint32_t index = 0;
            reader.readU32(index);
            if (!ok)
                continue;
            uintptr_t handle = static_cast<uintptr_t>(manager->getResource(index));
            if (!m_resourceList.Append(handle))
            {
                // The list did not take the handle, so its reference has to be given back here;
                // the clean-up below sees only handles that are in the list.
                manager->removeRef(static_cast<KlyResourceValue>(handle));
                ok = false;
            }
        }
        if (!ok)
        {
            // A partly built list goes through kly_freeConstantList with its value type, unlike
            // the number lists above, which just free their builder: its entries are handles with
            // references, not plain numbers.
            uintptr_t value = reinterpret_cast<uintptr_t>(m_resourceList.YieldData());
            kly_freeConstantList(m_context, value, valueType);
            traceError("[KlyPropertyContainerFactory::readPropertyFromStream] resource list without resource manager");
            out.value = 0;
            return false;
        }
        out.value = reinterpret_cast<uintptr_t>(m_resourceList.YieldData());
        traceRead(valueType, 1, " Value: u32/i32 array", false, 0);
        return true;
    }
    // False without stop lets the stream go on right behind the header. measureProperty names the
    // same types as taking no bytes, and the two sets have to stay equal.
    case KLY_TYPE_DATA:
    case KLY_TYPE_UINTPTR:
    case 19:
    case 27:
    case KLY_TYPE_PROPERTY_CONTAINER:
        // No constant encoding: nothing is consumed and the value stays empty.
        return false;
    default:
        break;
    }
    uint32_t word = 0;
    // Read before the type is examined, so that the failures below still leave the reader at the
    // next property.
    if (!reader.readU32(word))
        return cut();
    bool isResource = false;
    KlyTypeResourceMgr* manager = KlyPropertyContainerImpl::resourceManager(m_context, valueType, isResource);
    if (isResource)
    {
        KlyProfilingScope kind(KLYPRF_PropertyContainer_Factory_read_resource, Profiling);
        // isResource separates the two reasons for a null manager: a resource type without one is
        // an error, while any other type is treated as a plain word below.
        if (manager == nullptr)
        {
            traceError("[KlyPropertyContainerFactory::readPropertyFromStream] resource without resource manager");
            return false;
        }
        out.value = static_cast<uintptr_t>(manager->getResource(word));
        traceRead(valueType, 1, " Value: ", true, word);
        return true;
    }
    // The word is never a pointer: a type whose constants the container
    // holds by pointer (a list, a text, data) gets no value from it.
    uint32_t base = KlyPropertyContainerImpl::baseType(m_context, valueType);
    // The base type is tested as well, so a type that rests on a text, data or list type is
    // refused even though its own number has no case above.
    if (KlyPropertyContainerImpl::listElementType(m_context, valueType) != KLY_TYPE_INVALID ||
        base == KLY_TYPE_STRING || base == KLY_TYPE_DATA || (base >= 14 && base <= 27))
    {
        traceErrorNumber("[KlyPropertyContainerFactory::readPropertyFromStream] no constant encoding for type ",
                         valueType);
        return false;
    }
    out.value = word;
    traceRead(valueType, 1, " Value: ", true, word);
    return true;
}

// --- measuring ------------------------------------------------------------------------

bool KlyPropertyContainerFactory::measureProperty(uint8_t const* data, size_t available, uint32_t& length)
{
    // Steps over one property and gives its length, without allocating or looking up constant
    // objects. The widths must agree with readProperty and readConstant case by case, or the two
    // would disagree on where the next property starts. A link takes 4 + 4 = 8 bytes; a constant
    // of type 16 with 3 elements takes 4 + 4 + 6 = 14.
    if (data == nullptr)
        return false;
    ByteReader reader(data, available);
    uint32_t header = 0;
    if (!reader.readU32(header))
        return false;
    // Bits 1 to 15 hold the implementation type and the upper 16 bits the value type; bit 0 is
    // dropped. A header of 0x00100002 gives implementation type 1 and value type 16.
    uint32_t implementation = (header >> 1) & 0x7FFFu;
    uint32_t valueType = header >> 16;
    bool ok = true;
    switch (implementation)
    {
    case KlyPropertyImpl_None:
        break;
    case KlyPropertyImpl_Link:
    case KlyPropertyImpl_DatapoolItem:
    case KlyPropertyImpl_Script:
        ok = reader.skip(4);
        break;
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
    {
        uint8_t flags = 0;
        ok = reader.readU8(flags);
        uint32_t fields = implementation == KlyPropertyImpl_VirtualList ? 5 : 4;
        // Flags 0x05 add two words, so that property measures 4 + 1 + 8 = 13 bytes. Bits from
        // fields upwards are ignored, as they are when reading.
        for (uint32_t bit = 0; ok && bit < fields; ++bit)
            if ((flags & (1u << bit)) != 0)
                ok = reader.skip(4);
        break;
    }
    case KlyPropertyImpl_LerDpC:
    case KlyPropertyImpl_LerDpDp:
    case KlyPropertyImpl_LerWvDp:
    case KlyPropertyImpl_LerWvC:
    case KlyPropertyImpl_LerWvWv:
    case KlyPropertyImpl_LerDpWv:
        ok = reader.skip(8);
        break;
    case KlyPropertyImpl_Constant:
    {
        uint32_t count = 0;
        switch (valueType)
        {
        case KLY_TYPE_BOOL:
        case KLY_TYPE_UINT8:
        case KLY_TYPE_INT8:
            ok = reader.skip(1);
            break;
        case KLY_TYPE_UINT16:
        case KLY_TYPE_INT16:
            ok = reader.skip(2);
            break;
        case KLY_TYPE_STRING:
        {
            char const* text = nullptr;
            size_t n = 0;
            ok = reader.readCString(text, n);
            break;
        }
        case 14:
        case 15:
        case 20:
            ok = reader.readU32(count) && reader.fits(count, 1) && reader.skip(count);
            break;
        case 16:
        case 21:
            // Once fits has passed, the product is no larger than the bytes left, so it cannot
            // wrap even where size_t has 32 bits.
            ok = reader.readU32(count) && reader.fits(count, 2) && reader.skip(2 * static_cast<size_t>(count));
            break;
        case 17:
        case 22:
        case 24:
        case 29:
        case 38:
        case 40:
        case 48:
            ok = reader.readU32(count) && reader.fits(count, 4) && reader.skip(4 * static_cast<size_t>(count));
            break;
        case 26:
            ok = reader.readU32(count) && reader.fits(count, 1);
            // The strings carry no lengths, so each one has to be walked to its terminator to find
            // the next.
            for (uint32_t i = 0; ok && i < count; ++i)
            {
                char const* text = nullptr;
                size_t n = 0;
                ok = reader.readCString(text, n);
            }
            break;
        case KLY_TYPE_DATA:
        case KLY_TYPE_UINTPTR:
        case 19:
        case 27:
        case KLY_TYPE_PROPERTY_CONTAINER:
            // No constant encoding: the reader consumes nothing after the
            // header.
            break;
        default:
            // Every other type, the model's own included, is one word.
            ok = reader.skip(4);
            break;
        }
        break;
    }
    default:
        return false;
    }
    // length is written only on success; after false the caller's variable still has its old
    // content.
    if (!ok)
        return false;
    length = static_cast<uint32_t>(reader.position());
    return true;
}

// --- links -------------------------------------------------------------------------

bool KlyPropertyContainerFactory::resolveLink(Kly_WV_LinkProperty& link, KlyPropertyContainerImpl& container)
{
    // The path index comes straight from the model's bytes, so it is held against the size of the
    // table before the look-up.
    uint8_t const* path = link.pathIndex < m_table.count() ? m_table.path(link.pathIndex) : nullptr;
    if (path == nullptr)
    {
        traceErrorNumber("[KlyPropertyContainerFactory::resolveLink] error in binary file, could not resolve "
                         "constant object ",
                         link.pathIndex);
        return false;
    }
    return container.resolveLink(link, path, m_context);
}

bool KlyPropertyContainerFactory::resolveDeferred(KlyPropertyContainerImpl& container, Deferred& d)
{
    // Fills in the links of one set-aside record, in place in its payload. False makes
    // interpretStream free this record and resolve none of those after it.
    uintptr_t value = d.record.value;
    if (value == 0)
        return false;
    uint32_t type = d.record.implementationType();
    switch (type)
    {
    case KlyPropertyImpl_Virtual:
    case KlyPropertyImpl_VirtualList:
    {
        KlyVirtualProperty* v = reinterpret_cast<KlyVirtualProperty*>(value);
        // A property set aside only for its trigger script gets here. It has no links to resolve,
        // but it must succeed so that it is installed and initialised.
        if (v->triggerList == nullptr)
            return true;
        KlyTriggerListView list(v->triggerList);
        uint32_t n = list.linkCount();
        if (n == 0)
            return true;
        // The room for all n links has to be there before the loop writes to v->links.
        if (kly_resolvedLinks(*v, n) == nullptr)
            return false;
        for (uint32_t i = 0; i < n; ++i)
        {
            uint32_t pathIndex = list.pathIndex(i);
            uint8_t const* path = m_table.path(pathIndex);
            // A path missing from the table drops just this one trigger, whereas a path that is
            // found but does not resolve fails the whole record.
            if (path == nullptr)
            {
                traceErrorNumber("[KlyPropertyContainerFactory::interpretStream] broken binary file, constant "
                                 "object could not be resolved :",
                                 pathIndex);
                continue;
            }
            Kly_WV_LinkProperty link = {0, nullptr, pathIndex};
            if (!container.resolveLink(link, path, m_context))
                return false;
            // Written at linkCount, not at i, so that skipped paths leave no gap. With 3 paths of
            // which the second is missing, entries 0 and 1 hold the first and third, and linkCount
            // ends at 2.
            v->links[v->linkCount].propertyIndex = link.propertyIndex;
            v->links[v->linkCount].target = link.target;
            ++v->linkCount;
        }
        return true;
    }
    case KlyPropertyImpl_Link:
    case KlyPropertyImpl_LerWvDp:
    case KlyPropertyImpl_LerWvC:
    case KlyPropertyImpl_LerWvWv:
    case KlyPropertyImpl_LerDpWv:
        // The visitor passes the links inside the payload to resolveLink. A record can have more
        // than one: LerWvWv has listLink and indexLink.
        return kly_visitRecordLinks(type, value,
                                    [&](Kly_WV_LinkProperty& link) { return resolveLink(link, container); });
    default:
        return true;
    }
}

// --- the stream --------------------------------------------------------------------------

void KlyPropertyContainerFactory::interpretStream(KlyPropertyContainerImpl& container, uint8_t const** cursor,
                                                  uint32_t length)
{
    // Works in three passes. The first reads the bytes and sets each property, with an unresolved
    // entry in place of a set-aside one. The second resolves the links of the set-aside records
    // and sets them again. The third starts the virtual ones among them, once all links are in
    // place. Deferred and the container must agree throughout on who owns a payload.
    if (cursor == nullptr || *cursor == nullptr)
        return;
    ByteReader reader(*cursor, length);
    kly::memory::GrowArray<Deferred> deferred;
    bool stop = false;
    while (!reader.atEnd() && !stop)
    {
        if (debugOn())
        {
            String line("[KlyPropertyContainerFactory::interpretStream] at pos ");
            line.append(static_cast<unsigned>(reader.position()));
            TraceServer::trace(KLY_PropertyContainer_Factory, kly::tracing::TraceLevelDebug, line);
        }
        uint8_t opcode = 0;
        reader.readU8(opcode);
        // A byte other than 0 is stepped over by itself. A 0 starts a record: a 16-bit count, then
        // that many pairs of a 16-bit property index and a property.
        if (opcode != 0)
            continue;
        uint16_t count = 0;
        if (!reader.readU16(count))
        {
            traceError("[KlyPropertyContainerFactory::interpretStream] stream ends inside a record");
            break;
        }
        if (debugOn())
        {
            String line("[KlyPropertyContainerFactory::OverwriteProperty] Setting ");
            line.append(static_cast<unsigned>(count));
            line.appendUTF8(" properties");
            TraceServer::trace(KLY_PropertyContainer_Factory, kly::tracing::TraceLevelDebug, line);
        }
        for (uint32_t k = 0; k < count; ++k)
        {
            uint16_t index = 0;
            if (!reader.readU16(index))
            {
                stop = true;
                break;
            }
            KlyPropertyRecord record;
            // The result is not used, only stop: a property that failed without stop is still set,
            // with whatever readProperty left in the record.
            readProperty(record, reader, stop);
            // Leaving without freeing is right here, as readProperty sets stop only while the
            // record has no payload.
            if (stop)
                break;
            bool wasDeferred = false;
            if (isDeferred(record))
            {
                Deferred d;
                d.record = record;
                d.index = index;
                // While this is false the payload belongs to the deferred entry, and the second
                // pass has to free it.
                d.installed = false;
                if (deferred.tryAppend(d))
                {
                    wasDeferred = true;
                    // The payload now belongs to d, so the copy that goes into the container must
                    // not refer to it, or it could be freed twice. The container holds an
                    // unresolved property at this index until the second pass.
                    record.header = KlyPropertyRecord::withImplementation(record.header, KlyPropertyImpl_Unresolved);
                    record.value = 0;
                }
                else
                {
                    // Without room to wait for its links the property reads
                    // as failed.
                    KlyPropertyContainerImpl::freeRecordPayload(record, m_context);
                    record.header = KlyPropertyRecord::withImplementation(record.header, KlyPropertyImpl_Unresolved);
                }
            }
            // On true the container has taken over the payload; on false it is still owned here.
            if (container.setProperty(m_context, index, record))
                traceDebug("[KlyPropertyContainerFactory::OverwriteProperty]     assigned to feature");
            else
            {
                traceError("[KlyPropertyContainerFactory::OverwriteProperty]  Failure");
                // The payload of a set-aside record is kept by its deferred entry, which the
                // second pass still tries to install, so it must not be freed now.
                if (!wasDeferred)
                    KlyPropertyContainerImpl::freeRecordPayload(record, m_context);
            }
        }
        if (stop)
            traceError("[KlyPropertyContainerFactory::interpretStream] stream ends inside a property or holds an "
                       "unreadable one: the rest is not read");
    }
    *cursor += reader.position();

    // Link resolve step.
    bool ok = true;
    // Runs over all entries even after a failure. Nothing more is resolved then, but each payload
    // that was not installed still has to be freed.
    for (size_t i = 0; i < deferred.size(); ++i)
    {
        Deferred& d = deferred[i];
        if (ok)
        {
            if (resolveDeferred(container, d))
            {
                // Copy and d.record share one payload. Once setProperty succeeds the container
                // owns it, and d keeps the address only to recognise the property in the last
                // pass.
                KlyPropertyRecord copy = d.record;
                copy.observers = nullptr;
                d.installed = container.setProperty(m_context, d.index, copy);
            }
            else
            {
                ok = false;
                traceError("[KlyPropertyContainerFactory::interpretStream] Failure in link resolve step");
            }
        }
        if (!d.installed)
            KlyPropertyContainerImpl::freeRecordPayload(d.record, m_context);
    }

    // Post-initialisation of the deferred virtual properties.
    if (ok)
    {
        // Skipped as a whole when one link failed, so in that case the virtual properties already
        // installed are not initialised either.
        for (size_t i = 0; i < deferred.size(); ++i)
        {
            Deferred& d = deferred[i];
            uint32_t type = d.record.implementationType();
            // Links and the other link-holding types are complete once resolved and need no first
            // run.
            if (!d.installed || (type != KlyPropertyImpl_Virtual && type != KlyPropertyImpl_VirtualList))
                continue;
            // Looked up afresh, because the container has its own record. The old value is
            // compared but not followed, since the payload of a replaced property may be gone. If
            // the stream sets one index twice, both times with a virtual property, only the later
            // one matches and is started.
            KlyPropertyRecord* r = container.record(d.index);
            // A later entry of the stream may have replaced the property.
            if (r == nullptr || r->value != d.record.value)
                continue;
            traceDebug("[KlyPropertyContainerFactory::execPostInit] init virtual property");
            container.observe(m_context, d.index, 0);
            container.executeOnTriggerWV(*r, m_context, true);
        }
    }
}
