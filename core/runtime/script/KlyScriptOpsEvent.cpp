// The event operations: the current event, reading and appending event
// parameters, creating events and sending them now or after a delay, and
// cancelling delayed ones.
//
// An event on the operand stack is a pointer-sized resource value of type
// 52 that counts one reference of its record. An operation that pops one
// owns that reference and drops it at its end; pushing an event takes a new
// reference for the stack.
#include "KlyCoreContext.h"
#include "KlyCoreRuntime.h"
#include "KlyCoreTimer.h"
#include "KlyInterfaceIds.h"
#include "KlyScriptOperations.h"
#include "container/KlyChunkData.h"
#include "container/KlyString.h"
#include "events/KlyEvent.h"
#include "events/KlyInternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "types/KlyType.h"

using namespace klyscript;

namespace {

// The fields of an eventId value: u32 group, u32 event (little-endian) and
// a flag byte. Only the first nine bytes are read; missing ones read 0.
struct EventId
{
    uint32_t group = 0;
    uint32_t event = 0;
    uint8_t flag = 0;
};

EventId decodeEventId(KlyChunkData const& data)
{
    uint8_t bytes[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned have = 0;
    KlyChunkData::iterator_t it;
    if (data.InitIteration(it))
    {
        bool more = true;
        while (more && have < sizeof(bytes))
        {
            unsigned char const* piece = nullptr;
            unsigned length = 0;
            more = data.NextChunk(it, piece, length);
            for (unsigned i = 0; i < length && have < sizeof(bytes); ++i)
                bytes[have++] = piece[i];
        }
    }
    EventId id;
    id.group = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    id.event = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
               static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    id.flag = bytes[8];
    return id;
}

EventId decodeEventId(uint8_t const* bytes, unsigned size)
{
    uint8_t b[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (size != 0)
        memcpy(b, bytes, size < 9 ? size : 9);
    EventId id;
    id.group = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
               static_cast<uint32_t>(b[3]) << 24;
    id.event = static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 | static_cast<uint32_t>(b[6]) << 16 |
               static_cast<uint32_t>(b[7]) << 24;
    id.flag = b[8];
    return id;
}

// Short eventId values (the usual nine bytes) are taken by value, longer
// ones through the scratch data object.
bool popEventId(KlyExecutionFrame* frame, EventId& id)
{
    Stack& s = operands(frame);
    unsigned length = s.GetLength();
    unsigned size = 0;
    uint8_t bytes[32];
    if (length > 0 && s.Scalar_GetValueSize(length - 1, KLY_TYPE_EVENT_ID, size) && size <= sizeof(bytes))
    {
        if (!popValue(s, KLY_TYPE_EVENT_ID, bytes, sizeof(bytes)))
            return false;
        id = decodeEventId(bytes, size);
        return true;
    }
    bool ok = popObject(s, KLY_TYPE_EVENT_ID, frame->scratchData);
    if (ok)
        id = decodeEventId(*frame->scratchData);
    frame->scratchData->Clear();
    return ok;
}

// The reference an operation holds: dropped through the record's own event
// system when the operation ends.
struct HeldEvent
{
    KlyEventTractor* event = nullptr;
    ~HeldEvent()
    {
        if (valid())
            event->system->DecrementRef(*event);
    }
    bool valid() const { return event != nullptr && event->system != nullptr; }
};

bool popEvent(KlyExecutionFrame* frame, HeldEvent& held)
{
    KlyEventTractor* event = nullptr;
    if (!popValue(operands(frame), KLY_TYPE_EVENT, &event, sizeof(event)))
        return false;
    held.event = event;
    return true;
}

// The stack takes its own reference.
bool pushEvent(KlyExecutionFrame* frame, KlyEventTractor* event)
{
    return pushValue(operands(frame), KLY_TYPE_EVENT, &event, sizeof(event));
}

KlyCoreTimer* coreTimer(KlyExecutionFrame* frame)
{
    KlyCoreContext* context = frame->coreContext;
    KlyCoreRuntime* runtime = context != nullptr ? context->coreRuntime : nullptr;
    if (runtime == nullptr)
        return nullptr;
    return static_cast<KlyCoreTimer*>(runtime->getInterface(KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN));
}

// A resource type (after typedefs) other than the event type itself: no
// event holds another.
bool eventHandleType(KlyExecutionFrame* frame, unsigned type)
{
    if (!resourceType(frame, type))
        return false;
    KlyType const* base = baseType(frame, type);
    return base != nullptr && base->getTypeId() != KLY_TYPE_EVENT;
}

char const* const ReadMessage = "Failed to read event parameter value.";
char const* const AppendMessage = "Failed to append event parameter.";

// Reads of fixed-size values (47 to 49).
template <unsigned Type, unsigned Size>
void readFixed(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    uint32_t index = 0;
    bool ok = popU32(s, index) && popEvent(frame, held) && held.valid();
    if (ok)
    {
        uint8_t value[4] = {0, 0, 0, 0};
        KlyEvent e(held.event);
        held.event->system->ReadValue(e, index, Type, value, Size);
        ok = pushValue(s, Type, value, Size);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventRead", ReadMessage);
}

// The usual case of an append, the value above a live event: the value is
// appended to the event where it lies, which keeps the stack's reference
// (what popping the event and pushing it again leaves). False, with the
// stack unchanged, in every other case.
template <unsigned Type, unsigned Size>
bool appendInPlace(Stack& s)
{
    static_assert(Size == 1 || Size == 4, "bool, int32 and float appends");
    unsigned length = s.GetLength();
    uintptr_t below = 0;
    if (length < 2 || !s.Scalar_BorrowResource(length - 2, KLY_TYPE_EVENT, below) || below == 0)
        return false;
    KlyEventTractor* event = reinterpret_cast<KlyEventTractor*>(below);
    // The value types of these appends are numbers the stack knows by
    // number: popped without a type look-up.
    uint64_t bits = 0;
    if (event->system == nullptr || !s.Number_Pop(Type, Size, bits))
        return false;
    uint8_t value[4] = {0, 0, 0, 0};
    if (Size == 1)
        value[0] = static_cast<uint8_t>(bits);
    else
    {
        uint32_t low = static_cast<uint32_t>(bits);
        memcpy(value, &low, 4);
    }
    KlyEvent e(event);
    event->system->AppendValue(e, Type, value, Size);
    return true;
}

template <unsigned Type, unsigned Size>
void appendFixed(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    if (appendInPlace<Type, Size>(s))
        return;
    HeldEvent held;
    uint8_t value[4] = {0, 0, 0, 0};
    bool ok = popValue(s, Type, value, Size) && popEvent(frame, held) && held.valid();
    if (ok)
    {
        KlyEvent e(held.event);
        held.event->system->AppendValue(e, Type, value, Size);
        ok = pushEvent(frame, held.event);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventAppend", AppendMessage);
}

} // namespace

void kly_op_eLetCurrentEvent(KlyExecutionFrame* frame)
{
    EventId id;
    bool ok = popEventId(frame, id);
    if (ok)
    {
        KlyEventHandle current;
        if (frame->eventSystem != nullptr)
            current = frame->eventSystem->GetCurrentEvent();
        bool match = false;
        KlyEventTractor* t = current.get();
        if (t != nullptr && t->system != nullptr)
        {
            KlyEvent e(t);
            unsigned group = 0;
            unsigned event = 0;
            t->system->GetGroupId(e, group);
            t->system->GetEventId(e, event);
            match = group == id.group && event == id.event;
        }
        if (match)
            ok = pushEvent(frame, t) && pushBool(operands(frame), true);
        else
            ok = pushBool(operands(frame), false);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "LetCurrentEvent", "Failed to match event.");
}

void kly_op_eEventReadBool(KlyExecutionFrame* frame)
{
    readFixed<KLY_TYPE_BOOL, 1>(frame);
}

void kly_op_eEventReadI32(KlyExecutionFrame* frame)
{
    readFixed<KLY_TYPE_INT32, 4>(frame);
}

void kly_op_eEventReadFloat(KlyExecutionFrame* frame)
{
    readFixed<KLY_TYPE_FLOAT, 4>(frame);
}

void kly_op_eEventReadString(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    uint32_t index = 0;
    bool ok = popU32(s, index) && popEvent(frame, held) && held.valid();
    if (ok)
    {
        frame->scratchString->clear();
        KlyEvent e(held.event);
        held.event->system->ReadObject(e, index, KLY_TYPE_STRING, frame->scratchString);
        ok = pushObject(s, KLY_TYPE_STRING, frame->scratchString);
    }
    frame->scratchString->clear();
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventReadString", "Failed to read event parameter string value.");
}

void kly_op_eEventReadOther(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    uint32_t type = 0;
    uint32_t size = 0;
    uint32_t index = 0;
    // Only plain values travel by their bytes: a pointer or resource made
    // from event bytes would be taken as a reference.
    bool ok = popU32(s, type) && popU32(s, size) && size <= 8 && plainValueType(frame, type) && popU32(s, index) &&
              popEvent(frame, held) && held.valid();
    if (ok)
    {
        uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        KlyEvent e(held.event);
        held.event->system->ReadValue(e, index, type, value, size);
        ok = pushValue(s, type, value, size);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventReadOther", ReadMessage);
}

void kly_op_eEventReadHandle(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    uint32_t type = 0;
    uint32_t index = 0;
    bool ok = popU32(s, type) && popU32(s, index) && eventHandleType(frame, type) && popEvent(frame, held) &&
              held.valid();
    if (ok)
    {
        KlyResourceHandle handle;
        KlyEvent e(held.event);
        held.event->system->ReadObject(e, index, type, &handle);
        ok = pushObject(s, type, &handle);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventReadHandle", "Failed to read event parameter handle value.");
}

namespace {

bool createAndPush(KlyExecutionFrame* frame, EventId const& id)
{
    KlyCoreContext* context = frame->coreContext;
    KlyEventSystem* system = nullptr;
    if (context != nullptr)
        system = id.flag == 0 ? static_cast<KlyEventSystem*>(context->internalEventSystem) : context->coreEventSystem;
    HeldEvent created;
    if (system != nullptr)
        created.event = system->Create(*system, id.group, id.event, id.event);
    return created.valid() && pushEvent(frame, created.event);
}

} // namespace

void kly_op_eCreateNewEvent(KlyExecutionFrame* frame)
{
    EventId id;
    bool ok = popEventId(frame, id) && createAndPush(frame, id);
    KlyActionInterpreterImpl::failOperation(frame, ok, "CreateNewEvent", "Failed to create event.");
}

void klyscript::createEventFromId(KlyExecutionFrame* frame, unsigned char const* bytes, unsigned size)
{
    bool ok = createAndPush(frame, decodeEventId(bytes, size));
    KlyActionInterpreterImpl::failOperation(frame, ok, "CreateNewEvent", "Failed to create event.");
}

void kly_op_eEventAppendBool(KlyExecutionFrame* frame)
{
    appendFixed<KLY_TYPE_BOOL, 1>(frame);
}

void kly_op_eEventAppendI32(KlyExecutionFrame* frame)
{
    appendFixed<KLY_TYPE_INT32, 4>(frame);
}

void kly_op_eEventAppendFloat(KlyExecutionFrame* frame)
{
    appendFixed<KLY_TYPE_FLOAT, 4>(frame);
}

void kly_op_eEventAppendString(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    bool ok = popObject(s, KLY_TYPE_STRING, frame->scratchString) && popEvent(frame, held) && held.valid();
    if (ok)
    {
        KlyEvent e(held.event);
        held.event->system->AppendObject(e, KLY_TYPE_STRING, frame->scratchString);
        ok = pushEvent(frame, held.event);
    }
    frame->scratchString->clear();
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventAppendString", "Failed to append string event parameter.");
}

void kly_op_eEventAppendOther(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    uint32_t type = 0;
    uint32_t size = 0;
    uint8_t value[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool ok = popU32(s, type) && popU32(s, size) && size <= 8 && plainValueType(frame, type) &&
              popValue(s, type, value, size) && popEvent(frame, held) && held.valid();
    if (ok)
    {
        KlyEvent e(held.event);
        held.event->system->AppendValue(e, type, value, size);
        ok = pushEvent(frame, held.event);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventAppendOther", AppendMessage);
}

void kly_op_eEventAppendHandle(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    uint32_t type = 0;
    KlyResourceHandle handle;
    bool ok = popU32(s, type) && eventHandleType(frame, type) && popObject(s, type, &handle) &&
              popEvent(frame, held) && held.valid();
    if (ok)
    {
        KlyEvent e(held.event);
        held.event->system->AppendObject(e, type, &handle);
        ok = pushEvent(frame, held.event);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventAppendHandle", "Failed to append handle event parameter.");
}

void kly_op_eEventSend(KlyExecutionFrame* frame)
{
    HeldEvent held;
    bool ok = popEvent(frame, held) && held.valid();
    if (ok)
    {
        // Records of the core event system are owned by the model's external
        // system: they are published through the core event system, which
        // delivers them in this core and forwards them at the end of the step.
        KlyEventSystem* system = held.event->system;
        KlyCoreContext* context = frame->coreContext;
        if (context != nullptr && context->coreEventSystem != nullptr &&
            system != static_cast<KlyEventSystem*>(context->internalEventSystem))
            system = context->coreEventSystem;
        KlyEvent e(held.event);
        system->Publish(e, nullptr);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventSend", "Failed to send event.");
}

void kly_op_eEventSendDelayed(KlyExecutionFrame* frame)
{
    Stack& s = operands(frame);
    HeldEvent held;
    uint32_t delay = 0;
    // An event that is not valid is refused rather than handed to the timer.
    bool ok = popU32(s, delay) && popEvent(frame, held) && held.valid();
    if (ok)
    {
        if (KlyCoreTimer* timer = coreTimer(frame))
            timer->createTimerEvent(delay, KlyEventHandle(held.event));
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventSendDelayed", "Failed to send delayed event.");
}

void kly_op_eEventCancel(KlyExecutionFrame* frame)
{
    EventId id;
    bool ok = popEventId(frame, id);
    if (ok)
    {
        if (KlyCoreTimer* timer = coreTimer(frame))
            timer->cancelTimerEvents(id.group, id.event);
    }
    KlyActionInterpreterImpl::failOperation(frame, ok, "EventCancel", "Failed to cancel delayed event.");
}
