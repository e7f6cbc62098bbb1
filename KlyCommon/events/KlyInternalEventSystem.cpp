/*
 * Stores each event as a record in a fixed-size chunk of memory and passes published records to a
 * dispatcher. Create fills the header, the append functions write parameters behind it and add
 * continuation chunks when the first is full, and Publish freezes the record and queues it. The
 * read functions walk the same bytes, helped by a cursor kept in the handle. Both sides turn a
 * type id into a kind and a width, so ids outside the built-in table need SetTypeManager first. A
 * failed append or read invalidates the handle, and later calls with it return false.
 */
#include "events/KlyInternalEventSystem.h"

#include <new>
#include <string.h>

#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "memory/KlyGrowArray.h"
#include "memory/KlyMemoryManager.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"
#include "types/KlyTypeManager.h"
#include "params/KlyValueCopy.h"

namespace {

using namespace kly::valuecopy;

typedef unsigned char byte;

unsigned const ChunkSize = KlyEventLayout::ChunkSize;
unsigned const LinkSize = KlyEventLayout::LinkSize;
unsigned const HeaderSize = KlyEventLayout::HeaderSize;
// Each parameter is its type id in 4 bytes followed directly by its value, with no padding: a
// uint16_t takes 6 bytes, and either part may run over into the next chunk.
unsigned const TypeIdSize = 4;
// Bounds the walk along a chain of typedefs, so a chain that loops back on itself ends in failure.
unsigned const MaxAliasDepth = 16;
unsigned const PtrSize = sizeof(uintptr_t);

// A position in the parameter data of a record: a chunk (the record itself
// or a continuation chunk) and a byte offset inside it.
struct Pos
{
    byte* chunk;
    // May equal ChunkSize: the position then stands at the end of the chunk, and the next one is
    // entered only when more bytes are read or written.
    unsigned offset;
};

Pos dataStart(KlyEventTractor& event)
{
    Pos p = {reinterpret_cast<byte*>(&event), HeaderSize};
    return p;
}

byte* following(KlyEventTractor& event, byte* chunk)
{
    // The record keeps its link in a field, while a continuation chunk keeps it in its first
    // LinkSize bytes; memcpy reads it without relying on alignment.
    void* next;
    if (chunk == reinterpret_cast<byte*>(&event))
        next = event.next;
    else
        memcpy(&next, chunk, LinkSize);
    return static_cast<byte*>(next);
}

void setFollowing(KlyEventTractor& event, byte* chunk, void* next)
{
    if (chunk == reinterpret_cast<byte*>(&event))
        event.next = next;
    else
        memcpy(chunk, &next, LinkSize);
}

// Steps to the next chunk when p stands at the end of its chunk. False when
// there is none (and grow is false or memory runs out).
bool enterNext(KlyEventTractor& event, Pos& p, bool grow)
{
    if (p.offset < ChunkSize)
        return true;
    // When writing, a chunk left linked by an earlier failed write is found here and reused
    // instead of allocating another.
    byte* next = following(event, p.chunk);
    if (next == nullptr)
    {
        if (!grow)
            return false;
        next = static_cast<byte*>(KlyMemoryManager::allocMem(ChunkSize));
        if (next == nullptr)
            return false;
        // The new chunk's own link is set to null before the chunk is linked in, because walks
        // along the chain stop at a null link.
        void* none = nullptr;
        memcpy(next, &none, LinkSize);
        setFollowing(event, p.chunk, next);
    }
    p.chunk = next;
    p.offset = LinkSize;
    return true;
}

// Small copies with a constant size, so the common widths need no call.
inline void copySmall(byte* to, byte const* from, unsigned n)
{
    switch (n)
    {
    case 1:
        *to = *from;
        break;
    case 2:
        memcpy(to, from, 2);
        break;
    case 4:
        memcpy(to, from, 4);
        break;
    case 8:
        memcpy(to, from, 8);
        break;
    default:
        memcpy(to, from, n);
        break;
    }
}

bool readBytesSlow(KlyEventTractor& event, Pos& p, byte* to, unsigned n)
{
    while (n > 0)
    {
        if (!enterNext(event, p, false))
            return false;
        // Takes what the chunk still has, then goes on in the next. With 3 bytes left and n = 8,
        // the first round copies 3 and the second copies 5 from behind the next chunk's link.
        unsigned run = ChunkSize - p.offset;
        if (run > n)
            run = n;
        if (to != nullptr)
        {
            memcpy(to, p.chunk + p.offset, run);
            to += run;
        }
        p.offset += run;
        n -= run;
    }
    return true;
}

// Reads (or, with a null out, skips) n bytes at p; false when the data ends.
inline bool readBytes(KlyEventTractor& event, Pos& p, void* out, unsigned n)
{
    if (p.offset + n <= ChunkSize)
    {
        if (out != nullptr)
            copySmall(static_cast<byte*>(out), p.chunk + p.offset, n);
        p.offset += n;
        return true;
    }
    return readBytesSlow(event, p, static_cast<byte*>(out), n);
}

inline bool skipBytes(KlyEventTractor& event, Pos& p, unsigned n)
{
    return readBytes(event, p, nullptr, n);
}

// Writes at p, adding continuation chunks as needed. Chunks added for a
// write that fails stay linked and go with the record.
bool writeBytesSlow(KlyEventTractor& event, Pos& p, void const* in, unsigned n)
{
    byte const* from = static_cast<byte const*>(in);
    while (n > 0)
    {
        if (!enterNext(event, p, true))
            return false;
        unsigned run = ChunkSize - p.offset;
        if (run > n)
            run = n;
        memcpy(p.chunk + p.offset, from, run);
        from += run;
        p.offset += run;
        n -= run;
    }
    return true;
}

inline bool writeBytes(KlyEventTractor& event, Pos& p, void const* in, unsigned n)
{
    // A zero-length write goes to the slow path, whose loop does not run, so it succeeds without
    // touching in.
    if (n > 0 && p.offset + n <= ChunkSize)
    {
        copySmall(p.chunk + p.offset, static_cast<byte const*>(in), n);
        p.offset += n;
        return true;
    }
    return writeBytesSlow(event, p, in, n);
}

// Numbers on streams: most significant byte first.
void toBigEndian(uint64_t slot, unsigned width, byte* out)
{
    uint64_t v = 0;
    switch (width)
    {
    case 1:
        v = slotGet<uint8_t>(slot);
        break;
    case 2:
        v = slotGet<uint16_t>(slot);
        break;
    case 4:
        v = slotGet<uint32_t>(slot);
        break;
    default:
        v = slotGet<uint64_t>(slot);
        break;
    }
    // Shifts the highest byte out first: the uint16_t 0x1234 with width 2 is shifted by 8 and then
    // by 0, giving 0x12, 0x34.
    for (unsigned i = 0; i < width; ++i)
        out[i] = static_cast<byte>(v >> (8 * (width - 1 - i)));
}

uint64_t fromBigEndian(byte const* in, unsigned width)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | in[i];
    // The value is narrowed to its own width before it becomes a slot, because an append copies
    // just the first width bytes of the slot's memory.
    switch (width)
    {
    case 1:
        return slotMake(static_cast<uint8_t>(v));
    case 2:
        return slotMake(static_cast<uint16_t>(v));
    case 4:
        return slotMake(static_cast<uint32_t>(v));
    default:
        return slotMake(v);
    }
}

// Lets SubscribeNotify keep one copy of the caller's functor, shared by every
// copy of the subscription's handler.
struct NotifyBlock
{
    // Counts the NotifyCall objects that point at this block; the last one to go destroys and
    // frees it.
    KlyAtomicCounter refs;
    KlyFunctor0<void> notify;
};

class NotifyCall
{
public:
    // Takes over a reference that the caller has already counted; only the copy constructor adds
    // one.
    explicit NotifyCall(NotifyBlock* block) : m_block(block) {}
    NotifyCall(NotifyCall const& other) : m_block(other.m_block) { m_block->refs.increment(); }
    NotifyCall& operator=(NotifyCall const&) = delete;
    ~NotifyCall()
    {
        if (!m_block->refs.decrement())
        {
            m_block->~NotifyBlock();
            KlyMemoryManager::freeMem(m_block);
        }
    }
    void operator()(KlyEventHandle) const { m_block->notify(); }

private:
    NotifyBlock* m_block;
};

// How a parameter's value is laid out.
enum ValueKind
{
    KindNone,
    KindBool,
    KindNumber,    // width 1, 2, 4 or 8
    KindPointer,   // 13 uintptr_t
    KindText,      // owned text buffer, or null
    KindData,      // owned chunk tree, or null
    KindResource   // resource value with one reference
};

struct BuiltInKind
{
    ValueKind value;
    unsigned char width;
};

// Ids 0 to 13 by number.
BuiltInKind const BuiltInKinds[] = {
    {KindBool, 1},                                      // 0 bool
    {KindNumber, 1},                                    // 1 uint8_t
    {KindNumber, 2},                                    // 2 uint16_t
    {KindNumber, 4},                                    // 3 uint32_t
    {KindNumber, 8},                                    // 4 uint64_t
    {KindNumber, 1},                                    // 5 int8_t
    {KindNumber, 2},                                    // 6 int16_t
    {KindNumber, 4},                                    // 7 int32_t
    {KindNumber, 8},                                    // 8 int64_t
    {KindNumber, 4},                                    // 9 float
    {KindNumber, 8},                                    // 10 double
    {KindText, static_cast<unsigned char>(PtrSize)},    // 11 string
    {KindData, static_cast<unsigned char>(PtrSize)},    // 12 data
    {KindPointer, static_cast<unsigned char>(PtrSize)}, // 13 uintptr_t
};

inline bool kindByNumber(unsigned type, ValueKind& value, unsigned& width)
{
    // Guards the table index: the ids are the row numbers, so a further built-in id needs its row
    // at exactly that position.
    if (type > KLY_TYPE_UINTPTR)
        return false;
    value = BuiltInKinds[type].value;
    width = BuiltInKinds[type].width;
    return true;
}

} // namespace

// The handle fields that the record walk reads and moves.
struct KlyEventAccess
{
    static KlyEventTractor& record(KlyEvent& e) { return *e.m_event; }
    // chunk, offset and index form a cursor: where the parameter of that index starts, at its type
    // id. A null chunk means that no position is known yet.
    static void*& chunk(KlyEvent& e) { return e.m_chunk; }
    static unsigned& offset(KlyEvent& e) { return e.m_offset; }
    static unsigned& index(KlyEvent& e) { return e.m_index; }
};

namespace {

// How a parameter's value is laid out.
struct Kind
{
    ValueKind value;
    unsigned width;
    // Set for a resource type, where it may still be null, in which case no references are
    // counted; null for the other kinds.
    KlyTypeResourceMgr* manager;
};

bool resolveByManager(KlyTypeManager* types, unsigned type, Kind& kind);

// Built-in ids inline; the others through the type manager.
inline bool resolve(KlyTypeManager* types, unsigned type, Kind& kind)
{
    kind.manager = nullptr;
    if (kindByNumber(type, kind.value, kind.width))
        return true;
    return resolveByManager(types, type, kind);
}

bool resolveByManager(KlyTypeManager* types, unsigned type, Kind& kind)
{
    // Until a type manager is set, an id outside the built-in table cannot be sized, so it can be
    // neither appended nor read.
    if (types == nullptr)
        return false;
    KlyType const* t = types->getType(type);
    // Follows typedefs down to a built-in or resource type. An alias of an alias of uint32_t ends
    // in the second round with KindNumber and width 4. The record still stores the alias's own id,
    // so a reader has to ask with that id.
    for (unsigned depth = 0; t != nullptr && depth < MaxAliasDepth; ++depth)
    {
        if (t->getClass() == KlyType::classResource)
        {
            kind.value = KindResource;
            kind.width = PtrSize;
            kind.manager = static_cast<KlyTypeResource const*>(t)->getResourceMgr();
            return true;
        }
        if (t->getClass() != KlyType::classTypedef)
            return false;
        KlyType const* base = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
        if (base == nullptr)
            return false;
        if (base->getClass() == KlyType::classBase)
        {
            return kindByNumber(base->getTypeId(), kind.value, kind.width);
        }
        t = base;
    }
    return false;
}

// Frees what the parameters own and every chunk but the first, and ends
// the record. The walk stops at a parameter whose type can no longer be
// sized (the type manager forgot it): what lies behind it cannot be found.
void releaseContents(KlyTypeManager* types, KlyEventTractor& event)
{
    Pos p = dataStart(event);
    // With nothing owned the parameters need no walk, and freeing the chunks is enough.
    unsigned const walked = event.owning ? event.parameterCount : 0;
    for (unsigned i = 0; i < walked; ++i)
    {
        uint32_t type = 0;
        Kind kind;
        uint64_t slot = 0;
        // After an early stop the chunk loop below still frees the continuation chunks, because it
        // follows the links and not the parameters.
        if (!readBytes(event, p, &type, TypeIdSize) || !resolve(types, type, kind) || !readBytes(event, p, &slot, kind.width))
            break;
        if (kind.value == KindText)
            KlyMemoryManager::freeMem(slotGet<char*>(slot));
        else if (kind.value == KindData)
            KlyChunkData::FreeTree(slotGet<void*>(slot));
        else if (kind.value == KindResource && kind.manager != nullptr)
            kind.manager->removeRef(slotGet<uintptr_t>(slot));
    }
    byte* chunk = static_cast<byte*>(event.next);
    while (chunk != nullptr)
    {
        // The link lies inside the chunk, so it is read before the chunk is freed.
        byte* next = following(event, chunk);
        KlyMemoryManager::freeMem(chunk);
        chunk = next;
    }
    // Ends the record but leaves its block allocated; DecrementRef then keeps the block as a spare
    // or frees it.
    event.~KlyEventTractor();
}

// ---------------------------------------------------------------- addressing

// Positions on the start of parameter index (index = count addresses the
// place of the next append), walking on from the handle's cursor when it
// stands at or before index; the cursor then stands there.
bool address(KlyTypeManager* types, KlyEvent& event, unsigned index, void*& chunk, unsigned& offset)
{
    KlyEventTractor& record = KlyEventAccess::record(event);
    // Readers must rule out index = count themselves, since this test lets it through for appends.
    if (index > record.parameterCount)
        return false;
    Pos p = dataStart(record);
    unsigned at = 0;
    // Parameters can only be walked forward, so a cursor past index is of no use. With the cursor
    // at 3, index 5 skips two parameters, while index 1 starts over and skips one.
    if (KlyEventAccess::chunk(event) != nullptr && KlyEventAccess::index(event) <= index)
    {
        p.chunk = static_cast<byte*>(KlyEventAccess::chunk(event));
        p.offset = KlyEventAccess::offset(event);
        at = KlyEventAccess::index(event);
    }
    while (at < index)
    {
        uint32_t type = 0;
        Kind kind;
        if (!readBytes(record, p, &type, TypeIdSize) || !resolve(types, type, kind) || !skipBytes(record, p, kind.width))
            return false;
        ++at;
    }
    // The cursor stands on the type id and not past the value, so the same parameter can be read
    // again from it.
    KlyEventAccess::chunk(event) = p.chunk;
    KlyEventAccess::offset(event) = p.offset;
    KlyEventAccess::index(event) = index;
    chunk = p.chunk;
    offset = p.offset;
    return true;
}

bool readStored(KlyTypeManager* types, KlyEvent& event, unsigned index, unsigned type, Kind& kind, uint64_t& slot)
{
    if (!event.isValid() || index >= KlyEventAccess::record(event).parameterCount)
        return false;
    void* chunk = nullptr;
    unsigned offset = 0;
    if (!address(types, event, index, chunk, offset))
        return false;
    Pos p = {static_cast<byte*>(chunk), offset};
    uint32_t stored = 0;
    // The id must match exactly; there is no conversion, not even between an alias and its base
    // type.
    if (!readBytes(KlyEventAccess::record(event), p, &stored, TypeIdSize) || stored != type || !resolve(types, stored, kind))
        return false;
    slot = 0;
    return readBytes(KlyEventAccess::record(event), p, &slot, kind.width);
}

bool appendResolved(KlyTypeManager* types, KlyEvent& event, unsigned type, Kind const& kind, void const* bytes)
{
    KlyEventTractor& record = KlyEventAccess::record(event);
    // A published record takes no more parameters, since subscribers may be reading it.
    if (record.published || record.parameterCount >= KlyEventLayout::MaxParameters)
        return false;
    void* chunk = nullptr;
    unsigned offset = 0;
    if (!address(types, event, record.parameterCount, chunk, offset))
        return false;
    Pos p = {static_cast<byte*>(chunk), offset};
    uint32_t id = type;
    if (!writeBytes(record, p, &id, TypeIdSize) || !writeBytes(record, p, bytes, kind.width))
    {
        record.dataEnd = 0;
        return false;
    }
    // The count goes up only after both writes succeed, so a half-written parameter stays
    // invisible and the next append starts at the same place.
    ++record.parameterCount;
    // dataEnd is the end of the data while it all lies in the record's own chunk, and 0 once it
    // does not, which sends AppendValue to the general path. It is one byte wide, so an offset
    // above 255 would not survive the cast.
    record.dataEnd = p.chunk == reinterpret_cast<byte*>(&record) && record.next == nullptr
                         ? static_cast<uint8_t>(p.offset)
                         : 0;
    // Tells releaseContents that there is something to walk for; it is never reset while the
    // record lives.
    if (kind.value == KindText || kind.value == KindData || kind.value == KindResource)
        record.owning = 1;
    return true;
}

} // namespace

// A system that is not thread-safe is marked local, which allows plain reference counting and the
// list of spare records.
KlyInternalEventSystemImpl::KlyInternalEventSystemImpl(bool threadSafe)
    : m_dispatcher(threadSafe), m_typeManager(nullptr), m_local(!threadSafe), m_spare(nullptr), m_spareCount(0)
{
}

KlyInternalEventSystemImpl::~KlyInternalEventSystemImpl()
{
    // Clear comes first: the queued events it releases may put their records on the spare list,
    // which is then freed.
    m_dispatcher.Clear();
    ReleaseSpares();
}

void KlyInternalEventSystemImpl::ReleaseSpares()
{
    while (m_spare != nullptr)
    {
        // A spare block holds the address of the next spare in its first bytes, so the list needs
        // no memory of its own.
        void* next = *static_cast<void**>(m_spare);
        KlyMemoryManager::freeMem(m_spare);
        m_spare = next;
    }
    m_spareCount = 0;
}

void KlyInternalEventSystemImpl::SetTypeManager(KlyTypeManager& typeManager)
{
    KlyTypeManager* none = nullptr;
    // Succeeds only while the pointer is still null, so a second call, even from another thread at
    // the same moment, leaves the first manager in place.
    m_typeManager.compare_exchange_strong(none, &typeManager, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- records

// The records of a system that is not thread-safe never leave its thread:
// their counts need no locked instructions.
void KlyInternalEventSystemImpl::IncrementRef(KlyEventTractor& event)
{
    if (m_local)
        event.refCount.incrementLocal();
    else
        event.refCount.increment();
}

void KlyInternalEventSystemImpl::DecrementRef(KlyEventTractor& event)
{
    if (!(m_local ? event.refCount.decrementLocal() : event.refCount.decrement()))
    {
        // A record of one chunk that owns nothing has nothing to release.
        if (event.owning || event.next != nullptr)
            releaseContents(typeManager(), event);
        else
            event.~KlyEventTractor();
        // Just the first chunk is kept for reuse, and SpareLimit caps how many; the continuation
        // chunks were freed above.
        if (m_local && m_spareCount < SpareLimit)
        {
            *reinterpret_cast<void**>(&event) = m_spare;
            m_spare = &event;
            ++m_spareCount;
            return;
        }
        KlyMemoryManager::freeMem(&event);
    }
}

KlyEventTractor* KlyInternalEventSystemImpl::Create(KlyEventSystem& system, unsigned group, unsigned event,
                                                    unsigned receipt)
{
    // The spare list stays empty in a thread-safe system, since DecrementRef fills it only when
    // m_local is set, so taking from it here needs no lock.
    void* block = m_spare;
    if (block != nullptr)
    {
        m_spare = *static_cast<void**>(block);
        --m_spareCount;
    }
    else
    {
        block = KlyMemoryManager::allocMem(ChunkSize);
        if (block == nullptr)
            return nullptr;
    }
    KlyEventTractor* record = new (block) KlyEventTractor();
    // The owner may be an outer system that wraps this one; operations on the event then go to it.
    record->system = &system;
    record->next = nullptr;
    record->publisher = nullptr;
    record->groupId = group;
    record->eventId = event;
    record->receiptEventId = receipt;
    // No other thread can see a record before it is published (publication
    // passes it on under a lock), so even a thread-safe system counts the
    // creation reference without a locked instruction.
    record->refCount.incrementLocal();
    record->parameterCount = 0;
    record->published = 0;
    record->owning = 0;
    record->dataEnd = static_cast<uint8_t>(HeaderSize);
    return record;
}

bool KlyInternalEventSystemImpl::Publish(KlyEvent& event, void const* publisher)
{
    if (!event.isValid())
        return false;
    KlyEventTractor& record = KlyEventAccess::record(event);
    // Publishing the same event again queues it once more but keeps the first publisher.
    if (!record.published)
    {
        record.publisher = publisher;
        // Set before the event is sent, because a publish hook may deliver it before SendEvent
        // returns; from then on appends are refused.
        record.published = 1;
    }
    // When the event cannot be queued, the handle becomes invalid and the caller gets false.
    if (!m_dispatcher.SendEvent(record))
        event.invalidate();
    return event.isValid();
}

// This getter and the four after it leave the output untouched when the handle is invalid, and
// unlike the parameter reads they do not move the cursor.
bool KlyInternalEventSystemImpl::GetPublisher(KlyEvent& event, void const*& publisher)
{
    if (!event.isValid())
        return false;
    publisher = KlyEventAccess::record(event).publisher;
    return true;
}

bool KlyInternalEventSystemImpl::GetGroupId(KlyEvent& event, unsigned& group)
{
    if (!event.isValid())
        return false;
    group = KlyEventAccess::record(event).groupId;
    return true;
}

bool KlyInternalEventSystemImpl::GetEventId(KlyEvent& event, unsigned& id)
{
    if (!event.isValid())
        return false;
    id = KlyEventAccess::record(event).eventId;
    return true;
}

bool KlyInternalEventSystemImpl::GetReceiptEventId(KlyEvent& event, unsigned& receipt)
{
    if (!event.isValid())
        return false;
    receipt = KlyEventAccess::record(event).receiptEventId;
    return true;
}

bool KlyInternalEventSystemImpl::GetParameterCount(KlyEvent& event, unsigned char& count)
{
    if (!event.isValid())
        return false;
    count = KlyEventAccess::record(event).parameterCount;
    return true;
}

// ---------------------------------------------------------------- appending

namespace {

// Every append of a value that the short path does not take.
__attribute__((noinline)) bool appendValueGeneral(KlyTypeManager* types, KlyEvent& event, unsigned type, void const* value,
                                                    unsigned size)
{
    Kind kind;
    uint64_t slot = 0;
    bool ok = resolve(types, type, kind);
    if (ok)
    {
        switch (kind.value)
        {
        case KindBool:
            ok = value != nullptr && size == 1;
            // Stores 1 for any non-zero byte, so the value 5 reads back as 1.
            if (ok)
                slot = *static_cast<byte const*>(value) != 0 ? 1u : 0u;
            break;
        case KindNumber:
        case KindPointer:
        case KindResource:
            // The size has to match the width exactly; a uint32_t passed with size 8 fails. A
            // resource value is stored without addRef, so its reference passes from the caller to
            // the record.
            ok = value != nullptr && size == kind.width;
            if (ok)
                slot = slotFrom(value, size);
            break;
        case KindText:
        {
            char* text = nullptr;
            // Size 0 stores a null text, which reads back as an empty one; size 1 is refused; from
            // 2 up the value must not be null and is copied.
            ok = size != 1 && (size == 0 || (value != nullptr && copyText(static_cast<char const*>(value), size, text)));
            slot = slotMake(text);
            break;
        }
        case KindData:
        {
            void* root = nullptr;
            // A null value is accepted only together with size 0.
            ok = (value != nullptr || size == 0) && copyBytes(value, size, root);
            slot = slotMake(root);
            break;
        }
        default:
            ok = false;
            break;
        }
    }
    if (ok && appendResolved(types, event, type, kind, &slot))
        return true;
    // What the event took is given back: the copied text or chain, and the
    // resource reference that the caller handed over.
    if (ok)
    {
        if (kind.value == KindText)
            KlyMemoryManager::freeMem(slotGet<char*>(slot));
        else if (kind.value == KindData)
            KlyChunkData::FreeTree(slotGet<void*>(slot));
        else if (kind.value == KindResource && kind.manager != nullptr)
            kind.manager->removeRef(slotGet<uintptr_t>(slot));
    }
    // Each failure marks the handle invalid, so a caller may append several parameters in a row
    // and test just the result of Publish.
    event.invalidate();
    return false;
}

} // namespace

bool KlyInternalEventSystemImpl::AppendValue(KlyEvent& event, unsigned type, void const* value, unsigned size)
{
    if (!event.isValid())
        return false;
    // Short path: a built-in number (or bool, or uintptr_t) appended behind
    // data that all lies in the record's own chunk, with room there for its
    // type id and value. The handle's cursor ends where the general path
    // leaves it: at the start of the new parameter. Everything else, and
    // every failure, takes the general path.
    if (type <= KLY_TYPE_UINTPTR && value != nullptr)
    {
        BuiltInKind const& builtIn = BuiltInKinds[type];
        KlyEventTractor& record = KlyEventAccess::record(event);
        unsigned const end = record.dataEnd;
        if (builtIn.value != KindText && builtIn.value != KindData && size == builtIn.width && end != 0 &&
            record.next == nullptr && end + TypeIdSize + size <= ChunkSize && !record.published &&
            record.parameterCount < KlyEventLayout::MaxParameters)
        {
            // A uint32_t appended at end = 40 puts its id at 40 to 43 and its value at 44 to 47,
            // and dataEnd becomes 48.
            byte* at = reinterpret_cast<byte*>(&record) + end;
            uint32_t id = type;
            memcpy(at, &id, TypeIdSize);
            if (builtIn.value == KindBool)
                at[TypeIdSize] = *static_cast<byte const*>(value) != 0 ? 1u : 0u;
            else
                copySmall(at + TypeIdSize, static_cast<byte const*>(value), size);
            KlyEventAccess::chunk(event) = &record;
            KlyEventAccess::offset(event) = end;
            KlyEventAccess::index(event) = record.parameterCount;
            ++record.parameterCount;
            record.dataEnd = static_cast<uint8_t>(end + TypeIdSize + size);
            return true;
        }
    }
    return appendValueGeneral(typeManager(), event, type, value, size);
}

bool KlyInternalEventSystemImpl::AppendObject(KlyEvent& event, unsigned type, void const* object)
{
    if (!event.isValid())
        return false;
    Kind kind;
    uint64_t slot = 0;
    KlyTypeResourceMgr* taken = nullptr;
    bool ok = object != nullptr && resolve(typeManager(), type, kind);
    if (ok)
    {
        switch (kind.value)
        {
        case KindBool:
            slot = *static_cast<byte const*>(object) != 0 ? 1u : 0u;
            break;
        case KindNumber:
        case KindPointer:
            // object points at the value itself, and the number of bytes taken from it comes from
            // the type.
            slot = slotFrom(object, kind.width);
            break;
        case KindText:
        {
            char* text = nullptr;
            ok = copyString(*static_cast<kly::container::String const*>(object), text);
            slot = slotMake(text);
            break;
        }
        case KindData:
        {
            void* root = nullptr;
            ok = KlyChunkData::CopyTree(*static_cast<KlyChunkData const*>(object), root);
            slot = slotMake(root);
            break;
        }
        case KindResource:
        {
            KlyResourceHandle const& handle = *static_cast<KlyResourceHandle const*>(object);
            // The reference is added by the handle's own manager, and a failed append returns it
            // to the same one through taken. A handle without a manager stores 0.
            taken = handle.getResourceMgr();
            slot = slotMake<uintptr_t>(taken != nullptr ? taken->addRef(handle.getValue()) : 0);
            break;
        }
        default:
            ok = false;
            break;
        }
    }
    if (ok && appendResolved(typeManager(), event, type, kind, &slot))
        return true;
    if (ok)
    {
        if (kind.value == KindText)
            KlyMemoryManager::freeMem(slotGet<char*>(slot));
        else if (kind.value == KindData)
            KlyChunkData::FreeTree(slotGet<void*>(slot));
        else if (taken != nullptr)
            taken->removeRef(slotGet<uintptr_t>(slot));
    }
    event.invalidate();
    return false;
}

bool KlyInternalEventSystemImpl::RewriteValue(KlyEvent& event, unsigned index, unsigned type, void const* value,
                                              unsigned size)
{
    if (!event.isValid())
        return false;
    KlyEventTractor& record = KlyEventAccess::record(event);
    Kind kind;
    void* chunk = nullptr;
    unsigned offset = 0;
    uint32_t stored = 0;
    // The change is allowed only while this is the sole reference to the record, so no other
    // holder sees a value change under it. Kinds that own memory or a reference are refused,
    // because overwriting one would lose what it owns.
    bool ok = record.refCount.get() == 1 && index < record.parameterCount && value != nullptr &&
              resolve(typeManager(), type, kind) &&
              (kind.value == KindBool || kind.value == KindNumber || kind.value == KindPointer) &&
              size == kind.width && address(typeManager(), event, index, chunk, offset);
    Pos p = {static_cast<byte*>(chunk), offset};
    // This read also moves p past the type id, so the write below lands exactly on the value.
    ok = ok && readBytes(record, p, &stored, TypeIdSize) && stored == type;
    if (ok)
    {
        uint64_t slot = kind.value == KindBool ? (*static_cast<byte const*>(value) != 0 ? 1u : 0u)
                                               : slotFrom(value, size);
        // The value's place exists already: the write adds no chunk.
        ok = writeBytes(record, p, &slot, kind.width);
    }
    if (!ok)
        event.invalidate();
    return ok;
}

// ---------------------------------------------------------------- reading

bool KlyInternalEventSystemImpl::ReadValueType(KlyEvent& event, unsigned index, unsigned& type)
{
    if (!event.isValid())
        return false;
    void* chunk = nullptr;
    unsigned offset = 0;
    uint32_t stored = 0;
    if (index < event.m_event->parameterCount && address(typeManager(), event, index, chunk, offset))
    {
        Pos p = {static_cast<byte*>(chunk), offset};
        if (readBytes(*event.m_event, p, &stored, TypeIdSize))
        {
            type = stored;
            return true;
        }
    }
    // Asking for an index past the last parameter invalidates the handle too, so a caller that
    // probes should take the count first.
    event.invalidate();
    return false;
}

bool KlyInternalEventSystemImpl::ReadValueSize(KlyEvent& event, unsigned index, unsigned type, unsigned& size)
{
    if (!event.isValid())
        return false;
    Kind kind;
    uint64_t slot = 0;
    if (!readStored(typeManager(), event, index, type, kind, slot))
    {
        event.invalidate();
        return false;
    }
    switch (kind.value)
    {
    case KindText:
    {
        char const* text = slotGet<char const*>(slot);
        // Counts the closing 0 byte: "abc" gives 4, and a null text gives 1 like an empty one.
        size = text == nullptr ? 1u : static_cast<unsigned>(strlen(text)) + 1u;
        break;
    }
    case KindData:
        size = KlyChunkData::TreeSize(slotGet<void*>(slot));
        break;
    default:
        size = kind.width;
        break;
    }
    return true;
}

namespace {

// Every read that the fast path of ReadValue does not serve; kept out of line
// so that the fast path needs no frame of its own.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
bool readValueGeneral(KlyTypeManager* types, KlyEvent& event, unsigned index, unsigned type, void* value,
                      unsigned size)
{
    Kind kind;
    uint64_t slot = 0;
    bool ok = value != nullptr && readStored(types, event, index, type, kind, slot);
    if (ok)
    {
        switch (kind.value)
        {
        case KindBool:
        case KindNumber:
        case KindPointer:
            ok = size == kind.width;
            if (ok)
                copySmall(static_cast<byte*>(value), reinterpret_cast<byte const*>(&slot), size);
            break;
        case KindText:
        {
            char* text = slotGet<char*>(slot);
            ok = size > 0;
            if (ok && text == nullptr)
                static_cast<char*>(value)[0] = 0;
            else if (ok)
                kly::container::String(text, true).toUTF8(static_cast<char*>(value), size);
            break;
        }
        case KindData:
        {
            void* root = slotGet<void*>(slot);
            unsigned n = KlyChunkData::TreeSize(root);
            // Data may be read into a larger buffer, unlike numbers, which need the exact size.
            // Empty data succeeds without writing anything.
            ok = size >= n;
            if (ok && n > 0)
                ok = KlyChunkData(nullptr, root, true).ToBuffer(value, size) == n;
            break;
        }
        case KindResource:
        {
            ok = size == kind.width;
            if (ok)
            {
                // The caller receives a reference of its own, besides the one the record keeps,
                // and has to give it back to the resource's manager.
                uintptr_t ref = kind.manager != nullptr ? kind.manager->addRef(slotGet<uintptr_t>(slot)) : 0;
                memcpy(value, &ref, sizeof ref);
            }
            break;
        }
        default:
            ok = false;
            break;
        }
    }
    if (!ok)
        event.invalidate();
    return ok;
}

} // namespace

bool KlyInternalEventSystemImpl::ReadValue(KlyEvent& event, unsigned index, unsigned type, void* value, unsigned size)
{
    if (!event.isValid())
        return false;
    // Fast path: a built-in number (or bool, or uintptr_t) read at the start
    // of the data or at the cursor, with its type id and value inside one
    // chunk. Everything else, and every failure, takes the general path.
    if (type <= KLY_TYPE_UINTPTR && value != nullptr)
    {
        BuiltInKind const& builtIn = BuiltInKinds[type];
        KlyEventTractor& record = KlyEventAccess::record(event);
        if (builtIn.value != KindText && builtIn.value != KindData && size == builtIn.width &&
            index < record.parameterCount)
        {
            byte* chunk = nullptr;
            unsigned offset = 0;
            // Parameter 0 has a fixed place, so it needs no cursor.
            if (index == 0)
            {
                chunk = reinterpret_cast<byte*>(&record);
                offset = HeaderSize;
            }
            else if (KlyEventAccess::chunk(event) != nullptr && KlyEventAccess::index(event) == index)
            {
                // Serves a repeated read, or one that follows ReadValueType on the same index.
                // Reading 0, 1, 2 in turn uses the general path for 1 and 2, where address steps
                // over a single parameter each time.
                chunk = static_cast<byte*>(KlyEventAccess::chunk(event));
                offset = KlyEventAccess::offset(event);
            }
            uint32_t stored = 0;
            if (chunk != nullptr && offset + TypeIdSize + size <= ChunkSize)
            {
                memcpy(&stored, chunk + offset, TypeIdSize);
                if (stored == type)
                {
                    copySmall(static_cast<byte*>(value), chunk + offset + TypeIdSize, size);
                    KlyEventAccess::chunk(event) = chunk;
                    KlyEventAccess::offset(event) = offset;
                    KlyEventAccess::index(event) = index;
                    return true;
                }
            }
        }
    }
    return readValueGeneral(typeManager(), event, index, type, value, size);
}

bool KlyInternalEventSystemImpl::ReadObject(KlyEvent& event, unsigned index, unsigned type, void* object)
{
    if (!event.isValid())
        return false;
    Kind kind;
    uint64_t slot = 0;
    // object must match the kind of the type: a String for text, a KlyChunkData for data, a
    // KlyResourceHandle for a resource and the plain value otherwise.
    bool ok = object != nullptr && readStored(typeManager(), event, index, type, kind, slot);
    if (ok)
    {
        switch (kind.value)
        {
        case KindBool:
        case KindNumber:
        case KindPointer:
            memcpy(object, &slot, kind.width);
            break;
        case KindText:
        {
            char const* text = slotGet<char const*>(slot);
            kly::container::String& s = *static_cast<kly::container::String*>(object);
            if (text == nullptr)
                s.clear();
            else
                ok = s.fromUTF8(text);
            break;
        }
        case KindData:
        {
            KlyChunkData& out = *static_cast<KlyChunkData*>(object);
            void* root = slotGet<void*>(slot);
            if (out.IsBorrowed())
                ok = false;
            else if (root == nullptr)
                out.Clear();
            else
            {
                KlyChunkData view(nullptr, root, true);
                out = view;
                // The size comparison is how a shortfall in the assignment is noticed.
                ok = out.GetSize() == view.GetSize();
            }
            break;
        }
        case KindResource:
        {
            // The reference added here belongs to the caller's handle from the reset on.
            uintptr_t ref = kind.manager != nullptr ? kind.manager->addRef(slotGet<uintptr_t>(slot)) : 0;
            static_cast<KlyResourceHandle*>(object)->reset(ref, kind.manager);
            break;
        }
        default:
            ok = false;
            break;
        }
    }
    if (!ok)
        event.invalidate();
    return ok;
}

// ---------------------------------------------------------------- streams

bool KlyInternalEventSystemImpl::ReadToStream(KlyEvent& event, unsigned index, unsigned type,
                                              KlyEventStreamWriter const& writer)
{
    if (!event.isValid())
        return false;
    Kind kind;
    // Resolving first tells which kind of object to read into; ReadObject then checks the stored
    // type itself and invalidates the event if it differs.
    if (!resolve(typeManager(), type, kind))
    {
        event.invalidate();
        return false;
    }
    byte bytes[8];
    switch (kind.value)
    {
    case KindBool:
    case KindNumber:
    {
        uint64_t slot = 0;
        if (!ReadObject(event, index, type, &slot))
            return false;
        toBigEndian(slot, kind.width, bytes);
        // A writer that takes fewer bytes than offered makes the event invalid, which the return
        // below reports.
        if (writer(true, bytes, kind.width) < kind.width)
            event.invalidate();
        break;
    }
    case KindText:
    {
        kly::container::String text;
        if (!ReadObject(event, index, type, &text))
            return false;
        unsigned count = text.getSize();
        if (writer(true, reinterpret_cast<byte const*>(text.getUTF8()), count) < count)
            event.invalidate();
        break;
    }
    case KindResource:
    {
        // The value does not travel; the reference that the read took goes
        // again with the handle.
        {
            KlyResourceHandle handle;
            if (!ReadObject(event, index, type, &handle))
                return false;
        }
        writer(true, bytes, 0);
        break;
    }
    default:
        // Data and uintptr_t values have no stream form here.
        event.invalidate();
        break;
    }
    return event.isValid();
}

bool KlyInternalEventSystemImpl::AppendFromStream(KlyEvent& event, unsigned type, KlyEventStreamReader const& reader)
{
    if (!event.isValid())
        return false;
    Kind kind;
    if (!resolve(typeManager(), type, kind))
    {
        event.invalidate();
        return false;
    }
    switch (kind.value)
    {
    case KindBool:
    case KindNumber:
    {
        byte bytes[8];
        bool end = false;
        // The reader must deliver the exact width in one call; a partial number is not completed
        // by a second one.
        if (reader(end, bytes, kind.width) != kind.width)
        {
            event.invalidate();
            return false;
        }
        uint64_t slot = fromBigEndian(bytes, kind.width);
        return AppendObject(event, type, &slot);
    }
    case KindText:
    {
        // One byte at a time up to the 0 byte or the end of the stream; a
        // reader that delivers nothing, or more than it was asked for, fails.
        kly::memory::GrowArray<char> buffer;
        bool ok = true;
        for (;;)
        {
            byte b = 0;
            bool end = false;
            if (reader(end, &b, 1) != 1)
            {
                ok = false;
                break;
            }
            // The bytes 'a', 'b', 0 leave "ab" in the buffer; so do 'a' and 'b' with end set on
            // the second.
            if (b == 0)
                break;
            if (!buffer.tryAppend(static_cast<char>(b)))
            {
                ok = false;
                break;
            }
            if (end)
                break;
        }
        kly::container::String text;
        // An empty buffer leaves text as it was built and skips the conversion; otherwise a 0 byte
        // is added because fromUTF8 gets no length.
        if (ok && !buffer.empty())
        {
            ok = buffer.tryAppend('\0') && text.fromUTF8(buffer.data());
        }
        if (!ok)
        {
            event.invalidate();
            return false;
        }
        return AppendObject(event, type, &text);
    }
    case KindResource:
    {
        byte none = 0;
        bool end = false;
        // Matches the empty piece that ReadToStream writes for a resource. No value arrives, so
        // the append fails in each case.
        reader(end, &none, 0);
        event.invalidate();
        return false;
    }
    default:
        event.invalidate();
        return false;
    }
}

KlyInternalEventSystemImpl& KlyInternalEventSystemImpl::GetInstance()
{
    // This system is itself the inner one, whereas the external front returns the system it wraps.
    return *this;
}

// ---------------------------------------------------------------- dispatcher

bool KlyInternalEventSystemImpl::Subscribe(SubscriptionType type, unsigned group, unsigned event,
                                           void const* subscriber, Handler const& functor)
{
    return m_dispatcher.Subscribe(type, group, event, subscriber, functor);
}

bool KlyInternalEventSystemImpl::SubscribeNotify(SubscriptionType type, unsigned group, unsigned event,
                                                 void const* subscriber, KlyFunctor0<void> const& notify)
{
    void* block = KlyMemoryManager::allocMem(sizeof(NotifyBlock));
    if (block == nullptr)
        return false;
    NotifyBlock* shared = new (block) NotifyBlock();
    // The first reference is counted here and belongs to call. Copying it into handler adds
    // another, the end of the inner scope drops the first, and from then on the handler and its
    // copies keep the block alive; when the subscription fails, destroying handler frees it.
    shared->refs.increment();
    shared->notify = notify;
    Handler handler;
    {
        NotifyCall call(shared);
        handler.assignCallable(call);
    }
    return Subscribe(type, group, event, subscriber, handler);
}

bool KlyInternalEventSystemImpl::Unsubscribe(SubscriptionType type, unsigned group, unsigned event,
                                             void const* subscriber)
{
    // The type, ids and subscriber must be those of the subscription; after SubscribeNotify that
    // means the same subscriber pointer, not the notify functor.
    return m_dispatcher.Unsubscribe(type, group, event, subscriber);
}

bool KlyInternalEventSystemImpl::UnsubscribeFromEventSubscriptions(void const* subscriber)
{
    return m_dispatcher.UnsubscribeFromEventSubscriptions(subscriber);
}

KlyEventHandle KlyInternalEventSystemImpl::GetCurrentEvent()
{
    return m_dispatcher.GetCurrentEvent();
}

bool KlyInternalEventSystemImpl::SetupPublishEventHook(KlyFunctor0<void> const& hook)
{
    // The hook runs inside Publish, so one that delivers at once can make the subscribers run
    // before Publish returns.
    return m_dispatcher.SetupPublishEventHook(hook);
}

bool KlyInternalEventSystemImpl::SetupDeliverEventHook(KlyFunctor0<void> const& hook)
{
    return m_dispatcher.SetupDeliverEventHook(hook);
}

bool KlyInternalEventSystemImpl::DeliverEvent()
{
    // Without a publish hook that delivers, published events wait in the queue until one of the
    // two deliver functions is called.
    return m_dispatcher.DeliverEvent();
}

bool KlyInternalEventSystemImpl::DeliverEvents()
{
    return m_dispatcher.DeliverEvents();
}

bool KlyInternalEventSystemImpl::HasEvents()
{
    return m_dispatcher.HasEvents();
}
