/*
 * Stores typed values in two parallel arrays, one of type ids and one of 64-bit slots, where a
 * slot holds a number itself or a pointer to something the entry owns. An access first turns the
 * type id into a kind through resolve, and the kind decides how the slot is copied, handed over or
 * released. The Value methods exchange raw bytes with a size, the Object methods exchange typed
 * C++ objects without one. StashPush hides the present entries below a new frame, and StashPop
 * releases that frame and shows them again. A failed push, write, pop or read leaves the entries
 * as they were.
 */
#include "params/KlyParameterStack.h"

#include <string.h>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "params/KlyClosure.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"
#include "types/KlyTypeManager.h"
#include "params/KlyValueCopy.h"

namespace {

using namespace kly::valuecopy;

// How an entry's value is held.
enum Kind
{
    // Also the answer for ids that kindByNumber does not know, which sends resolve on to the type
    // manager.
    KindNone,
    KindBool,
    Kind1,
    Kind2,
    Kind4,
    Kind8,
    KindPointer,   // 13, 50, 51: pointer-sized numbers
    KindText,      // owned NUL-terminated UTF-8 buffer, or null
    KindData,      // owned chunk tree (KlyChunkData), or null
    KindBytes,     // owned chunk tree handed out as KlyChunkArray<unsigned char>
    KindClosure,   // owned closure block
    KindResource   // resource value holding one reference
};

// The slack is larger than the step so that pushes and pops around one size do not reallocate each
// time. After a cut 64 places are free: the next growth comes with the 65th push, the next cut
// with the 193rd removal.
unsigned const GrowStep = 64;
unsigned const ShrinkSlack = 256;
// KlyParameterStackImpl::NumberShrinkSlack in the header is the same number.
unsigned const StashGrowStep = 32;
unsigned const StashShrinkSlack = 128;
// Alias chains are short; the bound only protects against a cycle.
unsigned const MaxAliasDepth = 16;

// Only the width matters for numbers, since their bits are copied without conversion: UINT32,
// FLOAT and COLOR all become Kind4. The type id stored beside the slot is what keeps them apart.
Kind kindByNumber(unsigned type)
{
    switch (type)
    {
    case KLY_TYPE_BOOL:
        return KindBool;
    case KLY_TYPE_UINT8:
    case KLY_TYPE_INT8:
        return Kind1;
    case KLY_TYPE_UINT16:
    case KLY_TYPE_INT16:
        return Kind2;
    case KLY_TYPE_UINT32:
    case KLY_TYPE_INT32:
    case KLY_TYPE_FLOAT:
    case KLY_TYPE_COLOR:
    case KLY_TYPE_DP_ID:
        return Kind4;
    case KLY_TYPE_UINT64:
    case KLY_TYPE_INT64:
    case KLY_TYPE_DOUBLE:
        return Kind8;
    case KLY_TYPE_STRING:
        return KindText;
    case KLY_TYPE_DATA:
    case KLY_TYPE_EVENT_ID:
        return KindData;
    case KLY_TYPE_BYTEARRAY:
        return KindBytes;
    case KLY_TYPE_UINTPTR:
    case KLY_TYPE_PROPERTY_CONTAINER:
    case KLY_TYPE_WIDGET:
        return KindPointer;
    case KLY_TYPE_CLOSURE:
        return KindClosure;
    default:
        return KindNone;
    }
}

// Returns 0 for texts, chunk trees and closures, whose size does not follow from the kind.
unsigned slotWidth(Kind kind)
{
    switch (kind)
    {
    case KindBool:
    case Kind1:
        return 1;
    case Kind2:
        return 2;
    case Kind4:
        return 4;
    case Kind8:
        return 8;
    case KindPointer:
    case KindResource:
        return sizeof(uintptr_t);
    default:
        return 0;
    }
}

bool isNumber(Kind kind)
{
    return kind == KindBool || kind == Kind1 || kind == Kind2 || kind == Kind4 || kind == Kind8;
}

// Byte code gives 4 bytes for pointer-kind values; on 64-bit targets both
// widths are accepted.
bool pointerSizeAccepted(unsigned size)
{
    return size == sizeof(uintptr_t) || (sizeof(uintptr_t) > 4 && size == 4);
}

// The size must have passed pointerSizeAccepted: whatever is not pointer-sized is read as 4 bytes.
// A narrow value is zero-extended, so 0xFFFFFFFF stays 4294967295 and does not become a negative
// number.
uintptr_t loadPointerValue(void const* value, unsigned size)
{
    if (size == sizeof(uintptr_t))
    {
        uintptr_t v;
        memcpy(&v, value, sizeof v);
        return v;
    }
    uint32_t narrow;
    memcpy(&narrow, value, sizeof narrow);
    return narrow;
}

// False when the value does not fit the caller's width.
bool storePointerValue(uintptr_t v, void* value, unsigned size)
{
    if (size == sizeof(uintptr_t))
    {
        memcpy(value, &v, sizeof v);
        return true;
    }
    // With a 4-byte destination on a 64-bit target, 0xFFFFFFFF is stored, while 0x100000000 is
    // refused instead of being cut to 0.
    if (v > 0xFFFFFFFFu)
        return false;
    uint32_t narrow = static_cast<uint32_t>(v);
    memcpy(value, &narrow, sizeof narrow);
    return true;
}

void destroyClosure(KlyClosure* closure)
{
    if (closure != nullptr)
    {
        closure->release();
        KlyMemoryManager::freeMem(closure);
    }
}

// Grows or shrinks a block of elements to capacity elements.
bool resizeArray(void*& block, unsigned capacity, unsigned elementSize)
{
    // The result goes to a separate variable first, so that after a failure the caller's pointer
    // still names the old block. A null result counts as success only for a capacity of 0.
    void* moved = KlyMemoryManager::reallocMem(block, capacity * elementSize);
    if (moved == nullptr && capacity != 0)
        return false;
    block = moved;
    return true;
}

// Copies the entry's value out. With handOver the caller receives what the
// entry owns (the text or chain is then freed here, a resource reference
// passes to the caller); otherwise a resource read takes a new reference.
// Nothing is changed when it fails.
bool readValueOut(KlyTypeResourceMgr* manager, Kind k, uint64_t slot, void* value, unsigned size, bool handOver)
{
    if (value == nullptr)
        return false;
    if (isNumber(k))
    {
        // The size must match exactly; a 2-byte number is not widened into a 4-byte variable. The
        // copy relies on the number occupying the first bytes of the slot.
        if (size != slotWidth(k))
            return false;
        memcpy(value, &slot, size);
        return true;
    }
    switch (k)
    {
    case KindPointer:
        return pointerSizeAccepted(size) && storePointerValue(slotGet<uintptr_t>(slot), value, size);
    case KindResource:
    {
        if (!pointerSizeAccepted(size))
            return false;
        KlyResourceValue v = slotGet<uintptr_t>(slot);
        // On a pop the entry's own reference moves to the caller, so the count does not change. If
        // the value does not fit, the pop fails and the entry keeps its reference.
        if (handOver)
            return storePointerValue(v, value, size);
        if (manager == nullptr)
            return storePointerValue(0, value, size);
        KlyResourceValue ref = manager->addRef(v);
        if (storePointerValue(ref, value, size))
            return true;
        // The caller did not receive the value, so the reference taken for it has to be given
        // back.
        manager->removeRef(ref);
        return false;
    }
    case KindText:
    {
        if (size == 0)
            return false;
        char* text = slotGet<char*>(slot);
        // A null slot stands for the empty text and is read as a single terminating zero.
        if (text == nullptr)
        {
            static_cast<char*>(value)[0] = 0;
            return true;
        }
        kly::container::String view(text, true);
        view.toUTF8(static_cast<char*>(value), size);
        return true;
    }
    case KindData:
    case KindBytes:
    {
        void* root = slotGet<void*>(slot);
        // An empty tree succeeds without writing to the buffer. A caller that must tell this from
        // real content has to ask Scalar_GetValueSize.
        if (root == nullptr)
            return true;
        KlyChunkData view(nullptr, root, true);
        unsigned n = view.GetSize();
        // The data comes out whole or not at all: 10 stored bytes do not go into a buffer of 8. A
        // larger buffer is accepted, but the number of bytes written is not reported.
        if (size < n)
            return false;
        return view.ToBuffer(value, size) == n;
    }
    default:
        return false;
    }
}

} // namespace

// What resolve finds out about a type id. It is worked out anew for each access and not stored
// with the entry, so a type has to stay known to the type manager while values of it are on the
// stack; otherwise they can be neither read nor released.
struct KlyParameterStackImpl::Held
{
    Kind kind;
    KlyTypeResourceMgr* manager;
};

// Nothing is allocated here; the first push and the first StashPush make the arrays.
KlyParameterStackImpl::KlyParameterStackImpl(KlyTypeManager& typeManager)
    : m_typeManager(typeManager), m_values(nullptr), m_valueCount(0), m_valueCapacity(0),
      m_types(nullptr), m_typeCount(0), m_typeCapacity(0), m_stash(nullptr), m_stashCapacity(0),
      m_typeBase(0), m_valueBase(0), m_stashCount(0)
{
}

KlyParameterStackImpl::~KlyParameterStackImpl()
{
    // Each StashPop releases the current frame and uncovers the one below. The outermost frame has
    // no stash entry and is left for clearFrame, and the arrays may go only after that, since both
    // read them.
    while (StashPop())
    {
    }
    clearFrame();
    KlyMemoryManager::freeMem(m_values);
    KlyMemoryManager::freeMem(m_types);
    KlyMemoryManager::freeMem(m_stash);
}

// Types known by number first; others through the type manager: resource
// types, and aliases, which take the kind of their base.
inline bool KlyParameterStackImpl::resolve(unsigned type, Held& held)
{
    held.manager = nullptr;
    held.kind = kindByNumber(type);
    if (held.kind != KindNone)
        return true;
    KlyType const* t = m_typeManager.getType(type);
    // Each turn follows one alias. For an alias of an alias of a resource type, the first two
    // turns move to the base and the third finds the resource manager. A chain that has not ended
    // after MaxAliasDepth turns is treated as unknown.
    for (unsigned depth = 0; t != nullptr && depth < MaxAliasDepth; ++depth)
    {
        if (t->getClass() == KlyType::classResource)
        {
            held.kind = KindResource;
            held.manager = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
            return true;
        }
        if (t->getClass() != KlyType::classTypedef)
            return false;
        KlyType const* base = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
        if (base == nullptr)
            return false;
        if (base->getClass() != KlyType::classTypedef && base->getClass() != KlyType::classResource)
        {
            // The base is an ordinary type here, so its own id decides the kind. An alias of a
            // closure type is refused, which leaves KLY_TYPE_CLOSURE as the one id under which
            // closures are stored.
            Kind k = kindByNumber(base->getTypeId());
            if (k == KindNone || k == KindClosure)
                return false;
            held.kind = k;
            return true;
        }
        t = base;
    }
    return false;
}

// Counts the entries of the current frame only; those below m_typeBase belong to stashed frames
// and cannot be reached by index.
unsigned KlyParameterStackImpl::GetLength()
{
    return m_typeCount > m_typeBase ? m_typeCount - m_typeBase : 0u;
}

bool KlyParameterStackImpl::GetTypeId(unsigned index, unsigned& type)
{
    if (index >= GetLength())
        return false;
    type = m_types[m_typeBase + index];
    return true;
}

// The entry at index of the current frame when its type matches the request.
inline bool KlyParameterStackImpl::entry(unsigned index, unsigned requested, bool acceptWidget, Held& held,
                                  unsigned& position)
{
    if (index >= GetLength())
        return false;
    unsigned stored = m_types[m_typeBase + index];
    // Ids are compared as stored, without following aliases: an entry pushed under an alias must
    // be asked for by that alias, not by its base. The one exception lets pops and reads take a
    // widget as a property container. Writes do not ask for it, as they would leave the entry's id
    // saying widget.
    if (stored != requested &&
        !(acceptWidget && requested == KLY_TYPE_PROPERTY_CONTAINER && stored == KLY_TYPE_WIDGET))
        return false;
    if (!resolve(stored, held))
        return false;
    position = index;
    return true;
}

// Adds one step of 64 at most, so more must not exceed that. If the second array cannot grow, the
// first keeps its larger capacity, which does no harm because the counts have not moved.
inline bool KlyParameterStackImpl::reserve(unsigned more)
{
    if (m_typeCount + more > m_typeCapacity)
    {
        void* block = m_types;
        if (!resizeArray(block, m_typeCapacity + GrowStep, sizeof(uint32_t)))
            return false;
        m_types = static_cast<uint32_t*>(block);
        m_typeCapacity += GrowStep;
    }
    if (m_valueCount + more > m_valueCapacity)
    {
        void* block = m_values;
        if (!resizeArray(block, m_valueCapacity + GrowStep, sizeof(uint64_t)))
            return false;
        m_values = static_cast<uint64_t*>(block);
        m_valueCapacity += GrowStep;
    }
    return true;
}

// Both arrays are grown before either is written, so they stay in step.
inline bool KlyParameterStackImpl::append(unsigned type, uint64_t slot)
{
    // On failure the slot has not been stored, and whatever it points to still belongs to the
    // calling method, which has to free it.
    if (!reserve(1))
        return false;
    m_types[m_typeCount++] = type;
    m_values[m_valueCount++] = slot;
    return true;
}

// Drops the top entry without releasing its value. The caller must already have released it or
// passed it on.
inline void KlyParameterStackImpl::removeTop()
{
    --m_typeCount;
    --m_valueCount;
    shrink();
}

// An array whose capacity exceeds its count by more than the slack is cut
// back to the count plus one growth step; a failed shrink changes nothing.
inline void KlyParameterStackImpl::shrink()
{
    // With a capacity of 384, a count of 128 leaves exactly 256 free and nothing happens; at 127
    // the array is cut to 191 places.
    if (m_typeCapacity - m_typeCount > ShrinkSlack)
    {
        void* block = m_types;
        if (resizeArray(block, m_typeCount + GrowStep, sizeof(uint32_t)))
        {
            m_types = static_cast<uint32_t*>(block);
            m_typeCapacity = m_typeCount + GrowStep;
        }
    }
    if (m_valueCapacity - m_valueCount > ShrinkSlack)
    {
        void* block = m_values;
        if (resizeArray(block, m_valueCount + GrowStep, sizeof(uint64_t)))
        {
            m_values = static_cast<uint64_t*>(block);
            m_valueCapacity = m_valueCount + GrowStep;
        }
    }
}

// Ends the entry's ownership according to its kind; numbers and pointer kinds own nothing. The
// slot itself is not reset, so the caller must overwrite it or drop the entry, or the value would
// be released twice.
inline void KlyParameterStackImpl::releaseSlot(Held const& held, uint64_t slot)
{
    switch (held.kind)
    {
    case KindText:
        KlyMemoryManager::freeMem(slotGet<char*>(slot));
        break;
    case KindData:
    case KindBytes:
        KlyChunkData::FreeTree(slotGet<void*>(slot));
        break;
    case KindClosure:
        destroyClosure(slotGet<KlyClosure*>(slot));
        break;
    case KindResource:
        if (held.manager != nullptr)
            held.manager->removeRef(slotGet<uintptr_t>(slot));
        break;
    default:
        break;
    }
}

// Releases the entries of the current frame and sets the counts back to its base. The capacity
// stays as it is; StashPop calls shrink afterwards.
inline void KlyParameterStackImpl::clearFrame()
{
    for (unsigned i = m_typeBase; i < m_typeCount; ++i)
    {
        Held held;
        if (resolve(m_types[i], held))
            releaseSlot(held, m_values[i]);
    }
    if (m_typeCount > m_typeBase)
        m_typeCount = m_typeBase;
    if (m_valueCount > m_valueBase)
        m_valueCount = m_valueBase;
}

// ---------------------------------------------------------------- values

bool KlyParameterStackImpl::Scalar_PushValue(unsigned type, void const* value, unsigned size)
{
    Held held;
    if (!resolve(type, held))
        return false;
    uint64_t slot = 0;
    if (isNumber(held.kind))
    {
        if (value == nullptr || size != slotWidth(held.kind))
            return false;
        slot = slotFrom(value, size);
        return append(type, slot);
    }
    switch (held.kind)
    {
    case KindPointer:
        if (value == nullptr || !pointerSizeAccepted(size))
            return false;
        return append(type, slotMake(loadPointerValue(value, size)));
    case KindResource:
    {
        if (value == nullptr || !pointerSizeAccepted(size))
            return false;
        KlyResourceValue v = loadPointerValue(value, size);
        // The entry keeps what addRef returned, and that same value is later given to removeRef.
        // Without a manager the entry holds 0.
        KlyResourceValue ref = held.manager != nullptr ? held.manager->addRef(v) : 0;
        if (append(type, slotMake(ref)))
            return true;
        if (held.manager != nullptr)
            held.manager->removeRef(ref);
        return false;
    }
    case KindText:
    {
        char* text = nullptr;
        // For a text the size includes the terminator. Size 0 pushes the empty text, even with a
        // null pointer, while size 1 is refused. Scalar_WriteValue differs here: it stores the
        // empty text for a null pointer and for sizes 0 and 1.
        if (size == 1 || (size != 0 && value == nullptr))
            return false;
        if (size != 0 && !copyText(static_cast<char const*>(value), size, text))
            return false;
        if (append(type, slotMake(text)))
            return true;
        // The copy was made before there was room for it, so a failed append must free it. The
        // other owning kinds do the same with their tree or reference.
        KlyMemoryManager::freeMem(text);
        return false;
    }
    case KindData:
    case KindBytes:
    {
        void* root = nullptr;
        if (value == nullptr && size != 0)
            return false;
        if (!copyBytes(value, size, root))
            return false;
        if (append(type, slotMake(root)))
            return true;
        KlyChunkData::FreeTree(root);
        return false;
    }
    default:
        // Closures move only as objects.
        return false;
    }
}

// Replaces a value in place and keeps the entry's type id. The old content is released only when
// the new one is complete, so a failed copy leaves the entry with its former value.
bool KlyParameterStackImpl::Scalar_WriteValue(unsigned index, unsigned type, void const* value, unsigned size)
{
    Held held;
    unsigned i;
    if (!entry(index, type, false, held, i))
        return false;
    uint64_t& slot = m_values[m_valueBase + i];
    if (isNumber(held.kind))
    {
        if (value == nullptr || size != slotWidth(held.kind))
            return false;
        uint64_t fresh = 0;
        fresh = slotFrom(value, size);
        slot = fresh;
        return true;
    }
    switch (held.kind)
    {
    case KindPointer:
        if (value == nullptr || !pointerSizeAccepted(size))
            return false;
        slot = slotMake(loadPointerValue(value, size));
        return true;
    case KindResource:
    {
        if (value == nullptr || !pointerSizeAccepted(size))
            return false;
        KlyResourceValue v = loadPointerValue(value, size);
        KlyResourceValue ref = held.manager != nullptr ? held.manager->addRef(v) : 0;
        // The new reference is taken before the old one is dropped. When both are the same
        // resource, its count therefore does not fall to zero in between.
        uint64_t old = slot;
        slot = slotMake(ref);
        releaseSlot(held, old);
        return true;
    }
    case KindText:
    {
        char* text = nullptr;
        if (value != nullptr && size >= 2 && !copyText(static_cast<char const*>(value), size, text))
            return false;
        uint64_t old = slot;
        slot = slotMake(text);
        releaseSlot(held, old);
        return true;
    }
    case KindData:
    case KindBytes:
    {
        void* root = nullptr;
        if (value == nullptr && size != 0)
            return false;
        if (!copyBytes(value, size, root))
            return false;
        uint64_t old = slot;
        slot = slotMake(root);
        releaseSlot(held, old);
        return true;
    }
    // Closures end here, as their ownership cannot be expressed as bytes; Scalar_WriteObject
    // replaces them.
    default:
        return false;
    }
}

// Works on the top entry only, and only if its type matches. A wrong type or a buffer that is too
// small leaves the value on the stack, so the caller can try again.
bool KlyParameterStackImpl::Scalar_PopValue(unsigned type, void* value, unsigned size)
{
    unsigned length = GetLength();
    Held held;
    unsigned i;
    if (length == 0 || !entry(length - 1, type, true, held, i))
        return false;
    uint64_t slot = m_values[m_valueBase + i];
    if (!readValueOut(held.manager, held.kind, slot, value, size, true))
        return false;
    // The text or chain was copied out: free it. A resource reference went
    // to the caller.
    if (held.kind != KindResource)
        releaseSlot(held, slot);
    removeTop();
    return true;
}

bool KlyParameterStackImpl::Scalar_ReadValue(unsigned index, unsigned type, void* value, unsigned size)
{
    Held held;
    unsigned i;
    if (!entry(index, type, true, held, i))
        return false;
    return readValueOut(held.manager, held.kind, m_values[m_valueBase + i], value, size, false);
}

// Gives out the resource value without taking a reference. It may be used only while the entry
// still holds its own, so not after the entry was popped, overwritten or trimmed. The caller must
// not release it.
bool KlyParameterStackImpl::Scalar_BorrowResource(unsigned index, unsigned type, uintptr_t& value)
{
    Held held;
    unsigned i;
    if (!entry(index, type, false, held, i) || held.kind != KindResource || held.manager == nullptr)
        return false;
    value = slotGet<uintptr_t>(m_values[m_valueBase + i]);
    return true;
}

bool KlyParameterStackImpl::Scalar_GetValueSize(unsigned index, unsigned type, unsigned& size)
{
    Held held;
    unsigned i;
    if (!entry(index, type, false, held, i))
        return false;
    uint64_t slot = m_values[m_valueBase + i];
    switch (held.kind)
    {
    case KindText:
    {
        char const* text = slotGet<char const*>(slot);
        // Counts the terminator: "abc" needs 4 bytes and the empty text 1, which is the buffer a
        // later read has to provide.
        size = text == nullptr ? 1u : static_cast<unsigned>(strlen(text)) + 1u;
        return true;
    }
    case KindData:
    case KindBytes:
        size = KlyChunkData::TreeSize(slotGet<void*>(slot));
        return true;
    case KindClosure:
        return false;
    default:
        // Pointer and resource entries report the full pointer width, although a 4-byte buffer is
        // also accepted on 64-bit targets when the value fits.
        size = slotWidth(held.kind);
        return true;
    }
}

// ---------------------------------------------------------------- objects

bool KlyParameterStackImpl::Scalar_PushStringTaken(unsigned type, kly::container::String& text)
{
    Held held;
    if (!resolve(type, held) || held.kind != KindText)
    {
        bool ok = Scalar_PushObject(type, &text);
        text.clear();
        return ok;
    }
    // An owned buffer is handed over as it is; a borrowed text is copied.
    char* buffer = nullptr;
    if (!text.isEmpty())
    {
        // The characters change owner here, and the caller's string ends up empty whether or not
        // the push succeeds. Callers that need the text after a failure must use
        // Scalar_PushObject, which copies it.
        buffer = static_cast<char*>(text.yieldData());
        text.clear();
        if (buffer == nullptr)
            return false;
    }
    if (append(type, slotMake(buffer)))
        return true;
    KlyMemoryManager::freeMem(buffer);
    return false;
}

// No size is passed, so the object must really be of the C++ type that belongs to the type id: a
// plain number, a uintptr_t, a KlyResourceHandle, a String, a chunk container or a pointer to a
// closure pointer.
bool KlyParameterStackImpl::Scalar_PushObject(unsigned type, void const* object)
{
    Held held;
    if (object == nullptr || !resolve(type, held))
        return false;
    uint64_t slot = 0;
    if (isNumber(held.kind))
    {
        slot = slotFrom(object, slotWidth(held.kind));
        return append(type, slot);
    }
    switch (held.kind)
    {
    case KindPointer:
        return append(type, slotMake(*static_cast<uintptr_t const*>(object)));
    case KindResource:
    {
        KlyResourceHandle const& handle = *static_cast<KlyResourceHandle const*>(object);
        KlyTypeResourceMgr* manager = handle.getResourceMgr();
        // The reference is taken through the handle's manager but later released through the
        // manager of the entry's type, so a handle has to belong to the type it is pushed under.
        KlyResourceValue ref = manager != nullptr ? manager->addRef(handle.getValue()) : 0;
        if (append(type, slotMake(ref)))
            return true;
        if (manager != nullptr)
            manager->removeRef(ref);
        return false;
    }
    case KindText:
    {
        char* text = nullptr;
        if (!copyString(*static_cast<kly::container::String const*>(object), text))
            return false;
        if (append(type, slotMake(text)))
            return true;
        KlyMemoryManager::freeMem(text);
        return false;
    }
    case KindData:
    {
        void* root = nullptr;
        if (!KlyChunkData::CopyTree(*static_cast<KlyChunkData const*>(object), root))
            return false;
        if (append(type, slotMake(root)))
            return true;
        KlyChunkData::FreeTree(root);
        return false;
    }
    case KindBytes:
    {
        KlyChunkData copy;
        if (!copy.FromArray(*static_cast<KlyChunkArray<unsigned char> const*>(object)))
            return false;
        // The copy gives up its chain here. From this point the chain belongs to this method until
        // append has stored it.
        void* root = copy.YieldData();
        if (append(type, slotMake(root)))
            return true;
        KlyChunkData::FreeTree(root);
        return false;
    }
    case KindClosure:
        // The stack takes the closure over only when the push succeeds.
        return append(type, slotMake(*static_cast<KlyClosure* const*>(object)));
    default:
        return false;
    }
}

// Follows the replacement order of Scalar_WriteValue: build the new content, store it, then
// release the old. Closures are different, because their blocks are exchanged and not copied.
bool KlyParameterStackImpl::Scalar_WriteObject(unsigned index, unsigned type, void const* object)
{
    Held held;
    unsigned i;
    if (object == nullptr || !entry(index, type, false, held, i))
        return false;
    uint64_t& slot = m_values[m_valueBase + i];
    if (isNumber(held.kind))
    {
        uint64_t fresh = 0;
        fresh = slotFrom(object, slotWidth(held.kind));
        slot = fresh;
        return true;
    }
    switch (held.kind)
    {
    case KindPointer:
        slot = slotMake(*static_cast<uintptr_t const*>(object));
        return true;
    case KindResource:
    {
        KlyResourceHandle const& handle = *static_cast<KlyResourceHandle const*>(object);
        KlyTypeResourceMgr* manager = handle.getResourceMgr();
        KlyResourceValue ref = manager != nullptr ? manager->addRef(handle.getValue()) : 0;
        uint64_t old = slot;
        slot = slotMake(ref);
        releaseSlot(held, old);
        return true;
    }
    case KindText:
    {
        char* text = nullptr;
        if (!copyString(*static_cast<kly::container::String const*>(object), text))
            return false;
        uint64_t old = slot;
        slot = slotMake(text);
        releaseSlot(held, old);
        return true;
    }
    case KindData:
    {
        void* root = nullptr;
        if (!KlyChunkData::CopyTree(*static_cast<KlyChunkData const*>(object), root))
            return false;
        uint64_t old = slot;
        slot = slotMake(root);
        releaseSlot(held, old);
        return true;
    }
    case KindBytes:
    {
        KlyChunkData copy;
        if (!copy.FromArray(*static_cast<KlyChunkArray<unsigned char> const*>(object)))
            return false;
        uint64_t old = slot;
        slot = slotMake(copy.YieldData());
        releaseSlot(held, old);
        return true;
    }
    case KindClosure:
    {
        // The variable gives the new closure and receives the previous one's
        // block, released, for the caller to free.
        KlyClosure** variable = const_cast<KlyClosure**>(static_cast<KlyClosure* const*>(object));
        KlyClosure* incoming = *variable;
        if (incoming == nullptr)
            return false;
        KlyClosure* previous = slotGet<KlyClosure*>(slot);
        slot = slotMake(incoming);
        // Only the closure's content is freed, not its block. The caller gets the block back
        // through the variable and must free it or use it for another closure, but must not
        // execute it. If the entry held no closure, the variable becomes null.
        if (previous != nullptr)
            previous->release();
        *variable = previous;
        return true;
    }
    default:
        return false;
    }
}

// Tells whether a type is stored as a chunk tree, aliases included. It looks at the type alone and
// needs no entry on the stack.
bool KlyParameterStackImpl::Scalar_HoldsData(unsigned type)
{
    Held held;
    return resolve(type, held) && (held.kind == KindData || held.kind == KindBytes);
}

// Moves the top value into the object without copying it. Since the object becomes the owner,
// releaseSlot must not be called here; removeTop just forgets the slot.
bool KlyParameterStackImpl::Scalar_PopObject(unsigned type, void* object)
{
    unsigned length = GetLength();
    Held held;
    unsigned i;
    if (object == nullptr || length == 0 || !entry(length - 1, type, true, held, i))
        return false;
    uint64_t slot = m_values[m_valueBase + i];
    if (isNumber(held.kind))
    {
        memcpy(object, &slot, slotWidth(held.kind));
    }
    else
    {
        switch (held.kind)
        {
        case KindPointer:
            *static_cast<uintptr_t*>(object) = slotGet<uintptr_t>(slot);
            break;
        case KindResource:
            // The handle takes over the stack's reference.
            static_cast<KlyResourceHandle*>(object)->reset(slotGet<uintptr_t>(slot), held.manager);
            break;
        case KindText:
            static_cast<kly::container::String*>(object)->occupyData(slotGet<char*>(slot), false);
            break;
        case KindData:
        case KindBytes:
            static_cast<KlyChunkArray<unsigned char>*>(object)->OccupyData(slotGet<void*>(slot), false);
            break;
        case KindClosure:
            *static_cast<KlyClosure**>(object) = slotGet<KlyClosure*>(slot);
            break;
        default:
            return false;
        }
    }
    removeTop();
    return true;
}

// Gives the caller a copy, or a reference of its own for resources, and leaves the entry
// untouched. The object and the entry can then be released independently.
bool KlyParameterStackImpl::Scalar_ReadObject(unsigned index, unsigned type, void* object)
{
    Held held;
    unsigned i;
    if (object == nullptr || !entry(index, type, true, held, i))
        return false;
    uint64_t slot = m_values[m_valueBase + i];
    if (isNumber(held.kind))
    {
        memcpy(object, &slot, slotWidth(held.kind));
        return true;
    }
    switch (held.kind)
    {
    case KindPointer:
        *static_cast<uintptr_t*>(object) = slotGet<uintptr_t>(slot);
        return true;
    case KindResource:
    {
        KlyResourceValue v = slotGet<uintptr_t>(slot);
        KlyResourceValue ref = held.manager != nullptr ? held.manager->addRef(v) : 0;
        static_cast<KlyResourceHandle*>(object)->reset(ref, held.manager);
        return true;
    }
    case KindText:
    {
        char const* text = slotGet<char const*>(slot);
        kly::container::String& s = *static_cast<kly::container::String*>(object);
        if (text == nullptr)
        {
            s.clear();
            return true;
        }
        return s.fromUTF8(text);
    }
    case KindData:
    {
        KlyChunkData& out = *static_cast<KlyChunkData*>(object);
        void* root = slotGet<void*>(slot);
        if (root == nullptr)
        {
            // A container that only borrows its chain is refused as a destination, both for empty
            // and for filled entries.
            if (out.IsBorrowed())
                return false;
            out.Clear();
            return true;
        }
        if (out.IsBorrowed())
            return false;
        KlyChunkData view(nullptr, root, true);
        out = view;
        // The assignment returns no result to test, so a copy that ran short is recognised by its
        // size.
        return out.GetSize() == view.GetSize();
    }
    case KindBytes:
    {
        KlyChunkArray<unsigned char>& out = *static_cast<KlyChunkArray<unsigned char>*>(object);
        void* root = slotGet<void*>(slot);
        if (root == nullptr)
        {
            if (out.IsBorrowed())
                return false;
            out.Clear();
            return true;
        }
        KlyChunkData view(nullptr, root, true);
        return view.ToArray(out);
    }
    case KindClosure:
    {
        KlyClosure** variable = static_cast<KlyClosure**>(object);
        KlyClosure const* closure = slotGet<KlyClosure const*>(slot);
        // The variable must come in holding a free closure block, in which the clone is
        // constructed. A live closure there would be overwritten without its release. When this
        // fails, the block still belongs to the caller.
        if (*variable == nullptr || closure == nullptr)
            return false;
        KlyClosure* copy = closure->clone(*variable);
        if (copy == nullptr)
            return false;
        *variable = copy;
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------- stash

bool KlyParameterStackImpl::StashPush()
{
    if (m_stashCount == m_stashCapacity)
    {
        void* block = m_stash;
        if (!resizeArray(block, m_stashCapacity + StashGrowStep, sizeof(StashEntry)))
            return false;
        m_stash = static_cast<StashEntry*>(block);
        m_stashCapacity += StashGrowStep;
    }
    // Saves the present bases and starts an empty frame at the top. With 3 entries in the first
    // frame the base moves from 0 to 3 and the length becomes 0, while the 3 entries stay in the
    // arrays.
    m_stash[m_stashCount].typeBase = m_typeBase;
    m_stash[m_stashCount].valueBase = m_valueBase;
    ++m_stashCount;
    m_typeBase = m_typeCount;
    m_valueBase = m_valueCount;
    return true;
}

bool KlyParameterStackImpl::StashPop()
{
    if (m_stashCount == 0)
        return false;
    // The frame has to be cleared while the bases still mark its start. Restoring them first would
    // make clearFrame release the entries of the frame below as well.
    clearFrame();
    --m_stashCount;
    m_typeBase = m_stash[m_stashCount].typeBase;
    m_valueBase = m_stash[m_stashCount].valueBase;
    // With a capacity of 160, the array is cut when the count falls to 31, and then has 63 places.
    if (m_stashCapacity - m_stashCount > StashShrinkSlack)
    {
        void* block = m_stash;
        if (resizeArray(block, m_stashCount + StashGrowStep, sizeof(StashEntry)))
        {
            m_stash = static_cast<StashEntry*>(block);
            m_stashCapacity = m_stashCount + StashGrowStep;
        }
    }
    // Cutting the frame is a removal like any other.
    shrink();
    return true;
}

// Releases entries from the top until the frame has the given length: with 5 entries, Trim(2)
// releases those at index 4, 3 and 2. Frames below are not touched, and a length beyond the
// present one changes nothing.
void KlyParameterStackImpl::Trim(unsigned length)
{
    if (GetLengthInline() <= length)
        return;
    while (GetLengthInline() > length)
    {
        // The counts go down first, so they are the array positions of the entry being removed.
        --m_typeCount;
        --m_valueCount;
        Held held;
        if (resolve(m_types[m_typeCount], held))
            releaseSlot(held, m_values[m_valueCount]);
    }
    // Shrinking once after the loop avoids a reallocation check for each removed entry.
    shrink();
}

unsigned KlyParameterStackImpl::StashCount()
{
    return m_stashCount;
}
