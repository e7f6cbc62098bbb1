#ifndef KLY_EVENT_H
#define KLY_EVENT_H

#include <stdint.h>

#include "KlyExport.h"
#include "memory/KlyAtomic.h"
#include "util/KlyFunctor.h"

class KlyEventSystem;
class KlyEventHandle;
class KlyInternalEventSystemImpl;

// What a subscription covers: every event, every event of one group, or one
// event (group id and event id). Other values subscribe to nothing.
enum SubscriptionType
{
    SubscribeToAll = 0,
    SubscribeToGroup = 1,
    SubscribeToEvent = 2
};

// The record of one event: one 64-byte chunk from the memory manager, with
// the parameter data in the rest of the chunk and in continuation chunks
// (each a link to the next chunk followed by data). Parameters lie back to
// back, each a 32-bit type id in machine byte order followed by its value,
// and may straddle chunk boundaries.
//
// On 32-bit targets the header is the 32 bytes of the original layout and
// parameter data starts in the second half of the chunk; on 64-bit targets
// the pointer fields are wider and the data starts right after the header.
// Every operation on a record goes through the event system that created it.
struct KlyEventTractor
{
    KlyEventSystem* system;
    void* next;              // first continuation chunk, null while none
    void const* publisher;   // null until published
    uint32_t groupId;
    uint32_t eventId;
    uint32_t receiptEventId;
    KlyAtomicCounter refCount;
    uint8_t parameterCount;
    uint8_t published;
    // Set once a parameter that owns something (a text, data or resource
    // value) is appended; a record without one is released without walking
    // its parameters. Lies in the header's padding: the header keeps its size.
    uint8_t owning;
    // Where the parameter data ends while all of it lies in the record's own
    // chunk (no continuation chunk): an append of a number there needs no
    // walk over the parameters before it. 0 when unknown. Also in the padding.
    uint8_t dataEnd;
};

// Chunk geometry of event records, all derived from the pointer width.
struct KlyEventLayout
{
    static unsigned const ChunkSize = 64;
    static unsigned const LinkSize = sizeof(void*);
    static unsigned const HeaderSize =
        (sizeof(KlyEventTractor) + sizeof(void*) - 1) / sizeof(void*) * sizeof(void*);
    static unsigned const MaxParameters = 255;
};
static_assert(sizeof(void*) != 4 || KlyEventLayout::HeaderSize == 32,
              "32-bit targets keep the 32-byte record header");
static_assert(KlyEventLayout::HeaderSize < KlyEventLayout::ChunkSize, "the header leaves room for data");
static_assert(sizeof(void*) != 8 || KlyEventLayout::HeaderSize == 48, "64-bit targets keep the 48-byte record header");

// Stream functors of ReadToStream and AppendFromStream. A writer is called
// with (true, bytes, count) and returns how many bytes it took; a reader is
// called with (end flag, buffer, count), returns how many bytes it delivered
// and may set the end flag when no data follows.
typedef KlyFunctor3<unsigned int, bool const, unsigned char const* const, unsigned int const> KlyEventStreamWriter;
typedef KlyFunctor3<unsigned int, bool&, unsigned char* const, unsigned int const> KlyEventStreamReader;

// The caller's handle for building and reading one event: the record, a
// valid flag and a cursor at the start of the parameter addressed last, so
// reading parameters in increasing order costs one step each. The valid flag
// is the result of every operation: an operation on an invalid handle does
// nothing, an operation that fails makes the handle invalid for good. The
// handle holds no reference of its own.
class KlyEvent
{
public:
    KlyEvent() : m_event(nullptr), m_valid(false), m_chunk(nullptr), m_offset(0), m_index(0) {}
    // Valid when the record and its event system are present.
    explicit KlyEvent(KlyEventTractor* event)
        : m_event(event), m_valid(event != nullptr && event->system != nullptr), m_chunk(nullptr),
          m_offset(0), m_index(0)
    {
    }
    inline explicit KlyEvent(KlyEventHandle const& handle);

    bool isValid() const { return m_valid; }
    void invalidate() { m_valid = false; }
    KlyEventTractor* getTractor() const { return m_event; }
    // The system that owns the record; null for an empty handle.
    KlyEventSystem* getSystem() const { return m_event != nullptr ? m_event->system : nullptr; }

private:
    friend class KlyInternalEventSystemImpl;
    friend struct KlyEventAccess;

    KlyEventTractor* m_event;
    bool m_valid;
    void* m_chunk;       // cursor chunk; null = the start of the data
    unsigned m_offset;   // cursor byte offset inside m_chunk
    unsigned m_index;    // parameter index at the cursor
};

// An event reference passed by value (subscribers receive one). It holds one
// reference of the record: copying takes one (IncrementRef), destroying gives
// it back (DecrementRef), both through the record's own event system.
//
// A delivery hands its subscribers a lent handle (lend): the dispatcher holds
// a reference for the whole delivery, so a subscriber that only reads the
// event costs no reference counting. A lent handle is marked in the low bit
// of its pointer (records are chunks, so the bit is free). Destroying it
// releases nothing; moving it passes it on as it is (the call chain of a
// functor moves its argument); copying or releasing it takes a reference of
// its own. So a subscriber keeps an event beyond its call by copying the
// handle (or by release), never by moving the handle it was given.
class KlyEventHandle
{
public:
    KlyEventHandle() : m_bits(0) {}
    // Takes a new reference of the record.
    explicit KlyEventHandle(KlyEventTractor* event) : m_bits(bitsOf(event)) { take(); }
    KlyEventHandle(KlyEventHandle const& other) : m_bits(bitsOf(other.get())) { take(); }
    KlyEventHandle(KlyEventHandle&& other) : m_bits(other.m_bits) { other.m_bits = 0; }
    KlyEventHandle& operator=(KlyEventHandle const& other)
    {
        uintptr_t previous = m_bits;
        m_bits = bitsOf(other.get());
        take();
        drop(previous);
        return *this;
    }
    KlyEventHandle& operator=(KlyEventHandle&& other)
    {
        if (this != &other)
        {
            uintptr_t previous = m_bits;
            m_bits = other.m_bits;
            other.m_bits = 0;
            drop(previous);
        }
        return *this;
    }
    ~KlyEventHandle() { drop(m_bits); }

    // A handle that takes over a reference the caller holds.
    static KlyEventHandle adopt(KlyEventTractor* event)
    {
        KlyEventHandle h;
        h.m_bits = bitsOf(event);
        return h;
    }
    // A handle that lends the caller's reference: valid while the caller
    // keeps its reference, releases nothing itself.
    static KlyEventHandle lend(KlyEventTractor* event)
    {
        KlyEventHandle h;
        if (event != nullptr)
            h.m_bits = bitsOf(event) | LentBit;
        return h;
    }
    // Gives a reference to the caller and leaves the handle empty (a lent
    // handle takes that reference first).
    KlyEventTractor* release()
    {
        KlyEventTractor* event = get();
        if (isLent())
            take();
        m_bits = 0;
        return event;
    }

    KlyEventTractor* get() const { return reinterpret_cast<KlyEventTractor*>(m_bits & ~LentBit); }
    bool isEmpty() const { return m_bits == 0; }
    bool isLent() const { return (m_bits & LentBit) != 0; }

private:
    static constexpr uintptr_t LentBit = 1;
    static uintptr_t bitsOf(KlyEventTractor* event) { return reinterpret_cast<uintptr_t>(event); }

    inline void take();
    static inline void drop(uintptr_t bits);

    uintptr_t m_bits;
};

// The event-system interface. Components create an event on a system,
// append parameters, publish it and receive the events they subscribed to.
// Every operation on a KlyEvent reports through the handle's valid flag and
// returns it.
class KLY_EXPORT KlyEventSystem
{
public:
    virtual ~KlyEventSystem();
    // Atomically adds / removes one reference; the last one frees the record
    // (texts, data and resource references of its parameters included).
    virtual void IncrementRef(KlyEventTractor& event) = 0;
    virtual void DecrementRef(KlyEventTractor& event) = 0;
    // A new record owned by system (the system on which the caller calls
    // Create), with no publisher, no parameters and one reference for the
    // caller; null when no chunk is available. A caller that wants no receipt
    // passes receipt = event.
    virtual KlyEventTractor* Create(KlyEventSystem& system, unsigned group, unsigned event, unsigned receipt) = 0;
    // Queues the event; the first publication stores the publisher.
    virtual bool Publish(KlyEvent& event, void const* publisher) = 0;
    virtual bool GetPublisher(KlyEvent& event, void const*& publisher) = 0;
    virtual bool GetGroupId(KlyEvent& event, unsigned& group) = 0;
    virtual bool GetEventId(KlyEvent& event, unsigned& id) = 0;
    virtual bool GetReceiptEventId(KlyEvent& event, unsigned& receipt) = 0;
    virtual bool GetParameterCount(KlyEvent& event, unsigned char& count) = 0;
    virtual bool ReadValue(KlyEvent& event, unsigned index, unsigned type, void* value, unsigned size) = 0;
    virtual bool ReadValueSize(KlyEvent& event, unsigned index, unsigned type, unsigned& size) = 0;
    virtual bool ReadValueType(KlyEvent& event, unsigned index, unsigned& type) = 0;
    virtual bool ReadObject(KlyEvent& event, unsigned index, unsigned type, void* object) = 0;
    virtual bool AppendValue(KlyEvent& event, unsigned type, void const* value, unsigned size) = 0;
    virtual bool AppendObject(KlyEvent& event, unsigned type, void const* object) = 0;
    virtual bool ReadToStream(KlyEvent& event, unsigned index, unsigned type, KlyEventStreamWriter const& writer) = 0;
    virtual bool AppendFromStream(KlyEvent& event, unsigned type, KlyEventStreamReader const& reader) = 0;
    // The internal system that stores the records' data.
    virtual KlyInternalEventSystemImpl& GetInstance() = 0;
};

inline KlyEvent::KlyEvent(KlyEventHandle const& handle) : KlyEvent(handle.get()) {}

inline void KlyEventHandle::take()
{
    KlyEventTractor* event = get();
    if (event != nullptr)
        event->system->IncrementRef(*event);
}

inline void KlyEventHandle::drop(uintptr_t bits)
{
    if (bits != 0 && (bits & LentBit) == 0)
    {
        KlyEventTractor* event = reinterpret_cast<KlyEventTractor*>(bits);
        event->system->DecrementRef(*event);
    }
}

#endif
