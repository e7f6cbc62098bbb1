/*
 * Keeps a registry of types that are looked up by id, by name or by structure. Its maps share the
 * same objects: addType makes a heap copy of the given type, or takes over one of three exported
 * objects, and enter puts it into the maps completely or not at all. The constructor fills the
 * registry from a fixed table. loadTypesData adds the types of a binary file on top, record by
 * record; when a record is refused, everything is dropped and the table is installed anew, so
 * pointers to copied types obtained before are dead after a refused file.
 */
#include "KlyTypeManagerImpl.h"

#include <string.h>

#include "container/KlyString.h"
#include "io/KlyByteReader.h"
#include "io/KlyRomMappedFile.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceTrace.h"
#include "KlyResourceTraceChannels.h"

using kly::tracing::TraceLevelDebug;
using kly::tracing::TraceLevelError;
using kly::tracing::TraceLevelInfo;

namespace {

// How a built-in type is made.
enum BuiltInKind
{
    BuiltInBase,
    BuiltInResource,
    BuiltInList,      // of the registered type with id `of`
    BuiltInTypedef,   // of the registered base type named `base`
    BuiltInStatic,    // one of the exported objects
    BuiltInRecord     // the record {"name": string}
};

// One row of the table; the kind decides which of the other fields are read. For example {29,
// BuiltInList, nullptr, 28, nullptr} makes type 29 the list of type 28, and the row of 28 makes
// "color" a typedef of the type found by the name "int32_t".
struct BuiltIn
{
    unsigned id;
    BuiltInKind kind;
    char const* name;
    unsigned of;
    char const* base;
};

// In the order of installation; each needs the ones before it.
BuiltIn const kBuiltIns[] = {
    {41, BuiltInBase, "invalid", 0, nullptr},
    {42, BuiltInBase, "void", 0, nullptr},
    {43, BuiltInList, nullptr, 42, nullptr},
    {1, BuiltInBase, "uint8_t", 0, nullptr},
    {15, BuiltInList, nullptr, 1, nullptr},
    {2, BuiltInBase, "uint16_t", 0, nullptr},
    {16, BuiltInList, nullptr, 2, nullptr},
    {3, BuiltInStatic, nullptr, 0, nullptr},
    {17, BuiltInList, nullptr, 3, nullptr},
    {4, BuiltInBase, "uint64_t", 0, nullptr},
    {18, BuiltInList, nullptr, 4, nullptr},
    {13, BuiltInBase, "uintptr_t", 0, nullptr},
    {19, BuiltInList, nullptr, 13, nullptr},
    {5, BuiltInBase, "int8_t", 0, nullptr},
    {20, BuiltInList, nullptr, 5, nullptr},
    {6, BuiltInBase, "int16_t", 0, nullptr},
    {21, BuiltInList, nullptr, 6, nullptr},
    {7, BuiltInBase, "int32_t", 0, nullptr},
    {22, BuiltInList, nullptr, 7, nullptr},
    {8, BuiltInBase, "int64_t", 0, nullptr},
    {23, BuiltInList, nullptr, 8, nullptr},
    {9, BuiltInBase, "float", 0, nullptr},
    {24, BuiltInList, nullptr, 9, nullptr},
    {10, BuiltInBase, "double", 0, nullptr},
    {25, BuiltInList, nullptr, 10, nullptr},
    {11, BuiltInBase, "string", 0, nullptr},
    {26, BuiltInList, nullptr, 11, nullptr},
    {12, BuiltInStatic, nullptr, 0, nullptr},
    {27, BuiltInList, nullptr, 12, nullptr},
    {49, BuiltInBase, "bytearray", 0, nullptr},
    {0, BuiltInBase, "bool", 0, nullptr},
    {14, BuiltInList, nullptr, 0, nullptr},
    {30, BuiltInTypedef, "dp_id", 0, "int32_t"},
    {44, BuiltInBase, "dp_list_element_const", 0, nullptr},
    {45, BuiltInBase, "dp_list_element_item", 0, nullptr},
    {31, BuiltInTypedef, "view_id", 0, "int32_t"},
    {33, BuiltInTypedef, "popupstack_id", 0, "int32_t"},
    {32, BuiltInTypedef, "statemachine_id", 0, "int32_t"},
    {36, BuiltInTypedef, "state_id", 0, "int32_t"},
    {34, BuiltInTypedef, "template_id", 0, "int32_t"},
    {35, BuiltInStatic, nullptr, 0, nullptr},
    {59, BuiltInTypedef, "language_id", 0, "int32_t"},
    {28, BuiltInTypedef, "color", 0, "int32_t"},
    {29, BuiltInList, nullptr, 28, nullptr},
    {50, BuiltInTypedef, "propertyContainer", 0, "uintptr_t"},
    {51, BuiltInTypedef, "widget", 0, "uintptr_t"},
    {52, BuiltInResource, "event", 0, nullptr},
    {37, BuiltInResource, "font", 0, nullptr},
    {38, BuiltInList, nullptr, 37, nullptr},
    {39, BuiltInResource, "image", 0, nullptr},
    {40, BuiltInList, nullptr, 39, nullptr},
    {47, BuiltInResource, "model", 0, nullptr},
    {48, BuiltInList, nullptr, 47, nullptr},
    {46, BuiltInRecord, nullptr, 0, nullptr},
};

// Lists, records and functions give null here. addType relies on the result to refuse a base or
// resource type without a name, and freeType to find the string that belongs to a type.
char const* nameOf(KlyType const* type)
{
    switch (type->getClass())
    {
    case KlyType::classBase:
        return static_cast<KlyTypeBase const*>(type)->getName();
    case KlyType::classResource:
        return static_cast<KlyTypeResource const*>(type)->getName();
    case KlyType::classTypedef:
        return static_cast<KlyTypeTypedef const*>(type)->getName();
    default:
        return nullptr;
    }
}

using kly::utils::io::ByteReader;

// A name of a record, terminated; the length is checked against the bytes
// that remain before anything is allocated.
class Name
{
public:
    Name() : m_text(nullptr) {}
    ~Name() { KlyMemoryManager::freeMem(m_text); }

    // Reads a 32-bit length and that many bytes, so "font" takes 8 bytes of the file. When the
    // bytes run out, the cursor goes back to the length and a text read earlier stays.
    bool read(ByteReader& cursor)
    {
        size_t start = cursor.position();
        uint32_t length = 0;
        unsigned char const* bytes = nullptr;
        if (!cursor.readU32(length) || !cursor.readPointer(length, bytes))
        {
            cursor.seek(start);
            return false;
        }
        KlyMemoryManager::freeMem(m_text);
        // One byte more than the length, because the terminator is not counted in the record: a
        // length of 4 allocates 5.
        m_text = static_cast<char*>(KlyMemoryManager::allocMem(length + 1));
        if (m_text == nullptr)
            return false;
        memcpy(m_text, bytes, length);
        m_text[length] = 0;
        return true;
    }

    // Gives an empty string before the first successful read, so callers can pass it on without a
    // null check.
    char const* text() const { return m_text != nullptr ? m_text : ""; }

private:
    Name(Name const&) = delete;
    Name& operator=(Name const&) = delete;
    char* m_text;
};

// The record kinds of a types file.
enum RecordKind
{
    RecordInvalid = 0,
    RecordBase = 1,
    RecordResource = 2,
    RecordList = 3,
    RecordTypedef = 4,
    RecordStruct = 5,
    RecordFunction = 6
};

// One reader per record kind: each reads its record's body after the kind
// byte and answers why the file is refused, or null.

char const* readBaseRecord(KlyTypeManagerImpl& types, uint32_t id, ByteReader& cursor)
{
    Name name;
    if (!name.read(cursor))
        return "truncated base type";
    klyres::trace(KLY_TypeManager, TraceLevelDebug, "Load base type: '", name.text(), "' with type id ", id);
    // Base types come from the built-in table alone: a record with an unknown id is traced as an
    // error, but it neither adds a type nor refuses the file.
    if (types.getType(id) == nullptr)
        klyres::trace(KLY_TypeManager, TraceLevelError,
                      "Found a BaseType in the types file that is not already installed: '", name.text(),
                      "' with type id ", id);
    return nullptr;
}

// Adds a resource type unless its id is already registered, in which case the record is accepted
// whatever name it carries.
char const* readResourceRecord(KlyTypeManagerImpl& types, uint32_t id, ByteReader& cursor)
{
    Name name;
    // Too few bytes for even the length of the name; the result is the same as for a failed read,
    // but this case gets its own trace.
    if (cursor.remaining() < 4)
    {
        klyres::trace(KLY_TypeManager, TraceLevelError, "Failed to read name for resource type with id ", id);
        return "truncated resource type";
    }
    if (!name.read(cursor))
        return "truncated resource type";
    klyres::trace(KLY_TypeManager, TraceLevelInfo, "Load resource type: '", name.text(), "' with type id ", id);
    if (types.getType(id) != nullptr)
        return nullptr;
    KlyTypeResource resource(name.text());
    KlyType const* registered = types.addType(id, &resource);
    // addType may answer with an equal type under another id, or with null when the name is in
    // use. Either way the id of the file would stay unknown, so a record "font" with id 200 is
    // refused because that name belongs to 37.
    if (registered == nullptr || registered->getTypeId() != id)
        return "resource type name taken";
    return nullptr;
}

// The element has to be registered before its list, by the table or by an earlier record. An
// unknown element does not refuse the file; the id of the list just stays without a type.
char const* readListRecord(KlyTypeManagerImpl& types, uint32_t id, ByteReader& cursor)
{
    uint32_t element = 0;
    if (!cursor.readU32(element))
        return "truncated list type";
    klyres::trace(KLY_TypeManager, TraceLevelDebug, "Load list type: ", element, ", type id ", id);
    KlyType const* elementType = types.getType(element);
    if (types.getType(id) == nullptr && elementType != nullptr)
    {
        KlyTypeList list(*elementType);
        types.addType(id, &list);
    }
    return nullptr;
}

// Consumes the base id so that the cursor stands at the next record; no type is added.
char const* readTypedefRecord(uint32_t id, ByteReader& cursor)
{
    uint32_t base = 0;
    if (!cursor.readU32(base))
        return "truncated typedef";
    klyres::trace(KLY_TypeManager, TraceLevelDebug, "Load typedef: ", base, ", type id", id);
    return nullptr;
}

// Walks over the fields to reach the next record and traces them; no type is added.
char const* readStructRecord(uint32_t id, ByteReader& cursor)
{
    klyres::trace(KLY_TypeManager, TraceLevelDebug, "Load record type: ", id);
    uint32_t fields = 0;
    if (!cursor.readU32(fields))
        return "truncated record type";
    // The count comes from the file and is not checked beforehand: one that is too large ends at
    // the first field that cannot be read.
    for (uint32_t i = 0; i < fields; ++i)
    {
        Name name;
        uint32_t fieldType = 0;
        if (!name.read(cursor) || !cursor.readU32(fieldType))
            return "truncated record type";
        klyres::trace(KLY_TypeManager, TraceLevelDebug, "  '", name.text(), "' ", fieldType);
    }
    return nullptr;
}

// Builds the function type on the stack from registered types and lets addType make the lasting
// one. Unlike with lists, a result or argument that is not registered yet refuses the whole file,
// so the records of these types must come first.
char const* readFunctionRecord(KlyTypeManagerImpl& types, uint32_t id, ByteReader& cursor)
{
    klyres::trace(KLY_TypeManager, TraceLevelDebug, "Load function type: ", id);
    uint32_t resultId = 0;
    if (!cursor.readU32(resultId))
        return "truncated function type";
    klyres::trace(KLY_TypeManager, TraceLevelDebug, "  to: ", resultId);
    KlyType const* result = types.getType(resultId);
    if (result == nullptr)
        return "function result type not registered";
    KlyTypeFunction function(*result);
    uint32_t arguments = 0;
    if (!cursor.readU32(arguments))
        return "truncated function type";
    for (uint32_t i = 0; i < arguments; ++i)
    {
        uint32_t argumentId = 0;
        if (!cursor.readU32(argumentId))
            return "truncated function type";
        klyres::trace(KLY_TypeManager, TraceLevelDebug, "  from: ", argumentId);
        KlyType const* argument = types.getType(argumentId);
        if (argument == nullptr)
            return "function argument type not registered";
        if (!function.addFrom(argument))
            return "no memory";
    }
    types.addType(id, &function);
    return nullptr;
}

// One record: its kind byte and body. Unknown kinds have no body.
char const* readRecord(KlyTypeManagerImpl& types, uint32_t id, ByteReader& cursor)
{
    uint8_t kind = 0;
    if (!cursor.readU8(kind))
        return "record without kind";
    switch (kind)
    {
    case RecordInvalid:
        return "record of kind 0";
    case RecordBase:
        return readBaseRecord(types, id, cursor);
    case RecordResource:
        return readResourceRecord(types, id, cursor);
    case RecordList:
        return readListRecord(types, id, cursor);
    case RecordTypedef:
        return readTypedefRecord(id, cursor);
    case RecordStruct:
        return readStructRecord(id, cursor);
    case RecordFunction:
        return readFunctionRecord(types, id, cursor);
    default:
        return nullptr;
    }
}

} // namespace

KlyTypeManagerImpl::KlyTypeManagerImpl() : m_nextFreeId(KLY_TYPE_FIRST_DYNAMIC)
{
    installBuiltIns();
}

// The exported objects survive this; only the copies made by addType are destroyed.
KlyTypeManagerImpl::~KlyTypeManagerImpl()
{
    clear();
}

// Compares addresses, not contents: a copy equal to one of these objects is not static and is
// freed like other types.
bool KlyTypeManagerImpl::isStaticType(KlyType const* type)
{
    return type == &KlyType::uint32 || type == &KlyType::data || type == &KlyType::eventId;
}

// Undoes what addType allocated, the object and its copied name. The exported objects were not
// allocated here and must be left alone.
void KlyTypeManagerImpl::freeType(KlyType* type)
{
    if (type == nullptr || isStaticType(type))
        return;
    // Fetched before the object is destroyed, since nameOf reads it from the object.
    char* name = const_cast<char*>(nameOf(type));
    klyres::destroy(type);
    KlyMemoryManager::freeMem(name);
}

// Frees through the id map alone, because every registered type is in it exactly once; the other
// maps hold the same pointers, and freeing through them as well would free types twice.
void KlyTypeManagerImpl::clear()
{
    for (ById::Iterator it = m_byId.begin(); it != m_byId.end(); ++it)
        freeType(it->value());
    m_byStructure.clear();
    m_byName.clear();
    m_byId.clear();
}

// Puts a type into the id and structure maps and, if named, into the name map. When an insertion
// fails, the earlier ones are taken back, so a false result leaves no trace of the type and the
// caller may destroy it. The type must carry its final id already, as the key is read from it.
bool KlyTypeManagerImpl::enter(KlyType* type, bool named, char const* name)
{
    uint32_t id = type->getTypeId();
    if (!m_byId.insert(id, type))
        return false;
    if (!m_byStructure.insert(type, type))
    {
        m_byId.erase(id);
        return false;
    }
    if (named && !m_byName.insert(name, type))
    {
        m_byStructure.erase(type);
        m_byId.erase(id);
        return false;
    }
    return true;
}

// Comparing the id matters because addType prefers an equal registered type over the requested id:
// a second list of type 1 asked for as 60 would come back as 15, which counts as a failure here.
bool KlyTypeManagerImpl::registerBuiltIn(unsigned id, KlyType const* type)
{
    KlyType const* registered = addType(id, type);
    return registered != nullptr && registered->getTypeId() == id;
}

// Resets the registry to the table; used by the constructor and after a failed load. Types added
// before are gone, their ids are given out again, and resource types are made anew, so managers
// set with setResourceManager have to be set again.
void KlyTypeManagerImpl::installBuiltIns()
{
    clear();
    m_nextFreeId = KLY_TYPE_FIRST_DYNAMIC;
    for (BuiltIn const& b : kBuiltIns)
    {
        bool ok = false;
        switch (b.kind)
        {
        case BuiltInBase:
        {
            KlyTypeBase type(b.name);
            ok = registerBuiltIn(b.id, &type);
            break;
        }
        case BuiltInResource:
        {
            KlyTypeResource type(b.name);
            ok = registerBuiltIn(b.id, &type);
            break;
        }
        case BuiltInList:
        {
            // Looked up in the registry under construction, which is why the row of an element
            // must stand above the row of its list.
            KlyType const* element = getType(b.of);
            if (element != nullptr)
            {
                KlyTypeList type(*element);
                ok = registerBuiltIn(b.id, &type);
            }
            break;
        }
        case BuiltInTypedef:
        {
            KlyType const* base = findType(b.base);
            if (base != nullptr)
            {
                KlyTypeTypedef type(b.name, *base);
                ok = registerBuiltIn(b.id, &type);
            }
            break;
        }
        case BuiltInStatic:
            // The id alone selects the object, and whatever is neither KLY_TYPE_UINT32 nor
            // KLY_TYPE_DATA becomes eventId. Another static row needs its own branch here, and its
            // object an entry in isStaticType.
            ok = registerBuiltIn(b.id, b.id == KLY_TYPE_UINT32 ? static_cast<KlyType const*>(&KlyType::uint32)
                                       : b.id == KLY_TYPE_DATA ? static_cast<KlyType const*>(&KlyType::data)
                                                               : static_cast<KlyType const*>(&KlyType::eventId));
            break;
        case BuiltInRecord:
        {
            KlyType const* field = getType(KLY_TYPE_STRING);
            if (field != nullptr)
            {
                char const* names[] = {"name"};
                KlyType const* types[] = {field};
                // The temporary record carries no valid id; the registered one gets its id through
                // addType.
                KlyTypeRecord type(types, names, 1, KlyType::InvalidId);
                ok = registerBuiltIn(b.id, &type);
            }
            break;
        }
        }
        // Later rows may build on the failed one, so installation ends here.
        if (!ok)
            return;
    }
}

// Null for an id that is not registered. The pointer stays owned by the manager and is valid until
// the registry is reset.
KlyType const* KlyTypeManagerImpl::getType(unsigned id)
{
    KlyType** type = m_byId.find(id);
    return type != nullptr ? *type : nullptr;
}

// Replaces the manager that addType gave to the resource type of this name. False for a null or
// unknown name and for a name that belongs to a base type or typedef, which the cast below could
// not take.
bool KlyTypeManagerImpl::setResourceManager(char const* name, KlyTypeResourceMgr* manager)
{
    if (name == nullptr)
        return false;
    KlyType** type = m_byName.find(name);
    if (type == nullptr || (*type)->getClass() != KlyType::classResource)
        return false;
    static_cast<KlyTypeResource*>(*type)->setResourceMgr(manager);
    return true;
}

KlyType const* KlyTypeManagerImpl::findType(char const* name)
{
    if (name == nullptr)
        return nullptr;
    KlyType** type = m_byName.find(name);
    return type != nullptr ? *type : nullptr;
}

// Turns a type made by a caller into the registered one, adding it if needed; null stays null.
KlyType const* KlyTypeManagerImpl::resolve(KlyType const* type)
{
    return type == nullptr ? nullptr : addType(type);
}

KlyType const* KlyTypeManagerImpl::addType(KlyType const* type)
{
    if (type == nullptr)
        return nullptr;
    KlyType** found = m_byStructure.find(type);
    if (found != nullptr)
        return *found;
    // The registered type itself: a typedef over a typedef is registered over
    // the base's base and is therefore not found again by the given one.
    KlyType const* registered = addType(NextFreeId, type);
    if (registered != nullptr)
        return registered;
    // The text is built only when the channel is enabled, so a failed add costs no string work
    // otherwise.
    if (KLY_TypeManager.isEnabled(TraceLevelDebug))
    {
        kly::container::String text;
        text.appendUTF8("failed to add type ");
        type->toString(text);
        kly::tracing::TraceServer::trace(KLY_TypeManager, TraceLevelDebug, text);
    }
    return nullptr;
}

// Registers a type under the given id, or under the next free one for NextFreeId, and returns the
// registered object, which is usually not the one passed in. Null means that the id or name is
// taken, the type cannot be registered or memory ran out.
KlyType const* KlyTypeManagerImpl::addType(unsigned id, KlyType const* type)
{
    if (type == nullptr)
        return nullptr;
    // Structure wins over the id: an equal type is returned under the id it already has, so a
    // caller that needs a certain id must compare it afterwards.
    KlyType** found = m_byStructure.find(type);
    if (found != nullptr)
        return *found;
    // Taken only after the lookup, so adding a known type again uses up no id. A number taken here
    // is not given back if the add fails further down.
    if (id == NextFreeId)
    {
        // The counter stops at this value instead of wrapping to 0, where it would run into the
        // ids of built-in types.
        if (m_nextFreeId == 0xFFFFFFFFu)
            return nullptr;
        id = m_nextFreeId++;
    }
    switch (type->getClass())
    {
    case KlyType::classBase:
    case KlyType::classResource:
    {
        char const* name = nameOf(type);
        // Base types, resource types and typedefs share one name map, so a resource type cannot
        // take the name of a typedef such as "color".
        if (name == nullptr || m_byName.find(name) != nullptr || m_byId.find(id) != nullptr)
            return nullptr;
        // An exported object is registered itself only under the id it already carries; with
        // another id, an ordinary copy is made instead.
        if (isStaticType(type) && type->getTypeId() == id)
        {
            KlyType* fixed = const_cast<KlyType*>(type);
            return enter(fixed, true, name) ? fixed : nullptr;
        }
        char* copy = kly_mem_strdup(name);
        if (copy == nullptr)
            return nullptr;
        KlyType* made = nullptr;
        if (type->getClass() == KlyType::classBase)
            made = klyres::create<KlyTypeBase>(copy, id);
        else
            made = klyres::create<KlyTypeResource>(copy, id, m_builtInResourceMgr);
        // A type that was not entered is in none of the maps, so clear would not find it; it and
        // its name have to be released here.
        if (made == nullptr || !enter(made, true, copy))
        {
            klyres::destroy(made);
            KlyMemoryManager::freeMem(copy);
            return nullptr;
        }
        return made;
    }
    case KlyType::classList:
    {
        KlyType const* element = static_cast<KlyTypeList const*>(type)->getElementType();
        if (element == nullptr)
        {
            klyres::trace(KLY_TypeManager, TraceLevelError, "[KlyTypeManagerImpl::addType] error adding list type");
            return nullptr;
        }
        // Lists of lists are not supported: with type 15 as the element, the result is null.
        if (element->getClass() == KlyType::classList || m_byId.find(id) != nullptr)
            return nullptr;
        KlyTypeList* made = klyres::create<KlyTypeList>(id, *element);
        if (made == nullptr || !enter(made, false, nullptr))
        {
            klyres::destroy(made);
            return nullptr;
        }
        return made;
    }
    case KlyType::classTypedef:
    {
        KlyTypeTypedef const* alias = static_cast<KlyTypeTypedef const*>(type);
        char const* name = alias->getName();
        if (name == nullptr || m_byName.find(name) != nullptr || m_byId.find(id) != nullptr)
            return nullptr;
        KlyType const* base = alias->getBaseType();
        // Typedefs are kept flat. A new name over "color" is registered directly over int32_t, and
        // because registered typedefs are flat themselves, one step down is enough for them.
        if (base != nullptr && base->getClass() == KlyType::classTypedef)
            base = static_cast<KlyTypeTypedef const*>(base)->getBaseType();
        if (base == nullptr)
            return nullptr;
        if (type == &KlyType::eventId)
        {
            // The exported event_id object itself becomes the registered
            // type, so code that holds it sees the registered id.
            KlyType* fixed = const_cast<KlyType*>(type);
            unsigned previous = fixed->getTypeId();
            // Set before enter, which reads the key from the object, and put back below if the
            // entry fails, so that the exported object does not keep an id it is not registered
            // under.
            fixed->setTypeId(id);
            if (enter(fixed, true, name))
                return fixed;
            fixed->setTypeId(previous);
            return nullptr;
        }
        char* copy = kly_mem_strdup(name);
        if (copy == nullptr)
            return nullptr;
        KlyTypeTypedef* made = klyres::create<KlyTypeTypedef>(copy, id, *base);
        if (made == nullptr || !enter(made, true, copy))
        {
            klyres::destroy(made);
            KlyMemoryManager::freeMem(copy);
            return nullptr;
        }
        return made;
    }
    case KlyType::classRecord:
    {
        // Records have no name, so only the id can clash at this point; an equal record was
        // already returned above.
        if (m_byId.find(id) != nullptr)
            return nullptr;
        KlyTypeRecord* made = klyres::create<KlyTypeRecord>(id, *static_cast<KlyTypeRecord const*>(type));
        if (made == nullptr || !enter(made, false, nullptr))
        {
            klyres::destroy(made);
            return nullptr;
        }
        return made;
    }
    case KlyType::classFunction:
        return addFunctionType(id, type);
    default:
        return nullptr;
    }
}

// Registers a function type over the registered forms of its result and arguments, adding those
// that are missing.
KlyType const* KlyTypeManagerImpl::addFunctionType(unsigned id, KlyType const* type)
{
    if (m_byId.find(id) != nullptr)
        return nullptr;
    KlyTypeFunction const* function = static_cast<KlyTypeFunction const*>(type);
    // If id came from the counter, parts added now get higher ones: a function that took 300 with
    // one unknown argument puts that argument at 301. Parts added this way stay registered even if
    // the function itself is refused later.
    KlyType const* result = resolve(function->getTo());
    KlyTypeFunction* made = klyres::create<KlyTypeFunction>(id, result);
    if (made == nullptr)
        return nullptr;
    bool ok = result != nullptr;
    // Stops at the first argument that cannot be registered; a null result keeps the loop from
    // starting.
    for (unsigned i = 0; ok && i < function->getArity(); ++i)
    {
        KlyType const* argument = resolve(function->getFrom(i));
        ok = argument != nullptr && made->addFrom(argument);
    }
    if (!ok)
    {
        if (KLY_TypeManager.isEnabled(TraceLevelError))
        {
            kly::container::String text;
            text.appendUTF8("addFunctionType failed ");
            function->toString(text);
            kly::tracing::TraceServer::trace(KLY_TypeManager, TraceLevelError, text);
        }
        klyres::destroy(made);
        return nullptr;
    }
    if (!enter(made, false, nullptr))
    {
        klyres::destroy(made);
        return nullptr;
    }
    return made;
}

// Goes over the structure map, which unlike the name map also holds lists, records and functions.
void KlyTypeManagerImpl::forEachType(KlyFunctor1<void, KlyType const*> const& functor)
{
    for (ByStructure::Iterator it = m_byStructure.begin(); it != m_byStructure.end(); ++it)
        functor(it->value());
}

// Works on ids alone and in one direction: a widget passes where a property container is expected,
// but not the other way round. A typedef does not match its base, so 36 (state_id) is refused
// where 7 (int32_t) is expected.
bool KlyTypeManagerImpl::isCompatible(unsigned actual, unsigned expected)
{
    return actual == expected || (actual == KLY_TYPE_WIDGET && expected == KLY_TYPE_PROPERTY_CONTAINER);
}

// ---------------------------------------------------------------- types file

bool KlyTypeManagerImpl::loadTypesFile(char const* path)
{
    // The file object is local to this call, so no registered type may point into its bytes; names
    // are copied by Name and again by addType.
    KlyRomMappedFile file;
    if (path != nullptr)
        file.open(path);
    if (!file.isReady())
    {
        klyres::trace(KLY_TypeManager, TraceLevelError, "[KlyTypeManagerImpl::loadTypesFile] cannot open ", path);
        // A file that cannot be opened has the same effect as a refused one: types added earlier
        // are dropped too.
        installBuiltIns();
        return false;
    }
    return loadTypesData(file.data(), file.size());
}

// The data is "KLYT" followed by records, each a 32-bit id, a kind byte and the body of that kind;
// a list record thus takes 4 + 1 + 4 = 9 bytes. Types are registered while reading, so a record
// can refer only to the table and to records before it.
bool KlyTypeManagerImpl::loadTypesData(unsigned char const* data, unsigned size)
{
    char const* why = nullptr;
    ByteReader cursor(data, size);
    unsigned char magic[4];
    if (data == nullptr || size < 4)
        why = "file too short";
    else if (!cursor.readBytes(magic, sizeof magic) || memcmp(magic, "KLYT", 4) != 0)
        why = "wrong magic";

    uint32_t id = 0;
    // No id after the magic means a file without records, which is accepted.
    bool more = why == nullptr && cursor.readU32(id);
    while (more)
    {
        // id + 1 would wrap to 0 here and leave the counter where it was.
        if (id == 0xFFFFFFFFu)
        {
            why = "type id out of range";
            break;
        }
        // Keeps ids given out at run time above those of the file: after a record with id 500 the
        // next free one is at least 501. It is raised before the record is read and also for
        // records that add no type.
        if (id + 1 > m_nextFreeId)
            m_nextFreeId = id + 1;
        why = readRecord(*this, id, cursor);
        if (why != nullptr)
            break;
        more = cursor.readU32(id);
    }

    if (why == nullptr)
        return true;
    klyres::trace(KLY_TypeManager, TraceLevelError, "[KlyTypeManagerImpl::loadTypesFile] types file refused: ", why);
    {
        // The inner scope ends the report before the registry is rebuilt.
        KlyReportMsg report(KlyReportMsgData::MsgTypeError);
        report.sender.appendUTF8("KlyTypeManagerImpl");
        report.text.appendUTF8("The types file was refused: ");
        report.text.appendUTF8(why);
    }
    // The records before the bad one are already registered, and dropping everything is what keeps
    // a half-read file from staying in effect.
    installBuiltIns();
    return false;
}
