/*
 * Carries messages from publishers to subscribed receivers on top of an internal event system and
 * a work loop. A publication runs deliverQueued on the publishing thread, where the event system
 * calls the adaptors subscribed to that id; an adaptor turns the event into a delivery task, and
 * the task later calls the receiver's handler. Adaptors are reference counted, so a receiver can
 * be detached while tasks for it still wait. Separate locks guard the adaptor list, the task
 * blocks and the handover order. Parameters are typed values kept in the event and read back by
 * index.
 */
#include "messenger/KlyMessengerImpl.h"

#include <string.h>

#include <atomic>
#include <new>

#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "memory/KlyMemoryManager.h"
#include "workloop/KlyWorkLoop.h"
#include "trace/KlyTraceChannels.h"
#include "trace/KlyTraceServer.h"
#include "types/KlyTypeIds.h"
#include "KlyTask.h"

namespace {

kly::tracing::TraceChannel s_trace("KLY_Messenger", kly::tracing::KLY_TRACE_ID_Messenger, 0);

// Passed to PerformTask for deliveries that go to the loop; a receiver with its own dispatcher
// gets its task without it.
unsigned const DeliveryPriority = 16;

KlyEventTractor* tractorOf(KlyMsgHandle handle)
{
    // The handle carries an untyped pointer, so the cast holds only for handles that wrap an event
    // tractor, as those from CreateMsg and execute do.
    return static_cast<KlyEventTractor*>(handle.get());
}

} // namespace

// The subscriber the event system knows for one receiver. The list holds one
// reference while the receiver has subscriptions; every queued delivery holds
// one more, so the record outlives the deliveries that refer to it. When the
// last subscription goes the receiver is detached: queued deliveries then
// skip it (a run-level step is still answered).
class KlyMsgReceiverAdaptor
{
public:
    // Starts with the list's reference and no subscription; SubscribeMsg counts the first one only
    // after the event system has accepted it.
    KlyMsgReceiverAdaptor(KlyMessengerImpl& messenger, KlyMsgReceiver* receiver)
        : m_messenger(messenger), m_receiver(receiver), m_subscriptions(0), m_next(nullptr), m_refs(1)
    {
    }

    // Called during the handover, so it only queues work. The raw pointer is enough here because
    // the task builds its own m_event handle from it.
    void onEvent(KlyEventHandle event) { m_messenger.schedule(this, event.get()); }

    // Relaxed order is enough because the caller must already reach the adaptor through a live
    // reference. With two subscriptions and three waiting tasks the count is 1 + 3 = 4, as
    // subscriptions are counted apart in m_subscriptions.
    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release()
    {
        // Acquire-release order makes the other holders' work on the adaptor visible to the thread
        // that takes the count from 1 to 0. The memory came from allocMem, so the destructor is
        // called by hand and the block goes back to freeMem.
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        {
            this->~KlyMsgReceiverAdaptor();
            KlyMemoryManager::freeMem(this);
        }
    }

    KlyMessengerImpl& m_messenger;
    // Null once the receiver is detached. Atomic because unlinkAdaptor clears it under
    // m_receiverLock while schedule and execute read it without that lock.
    std::atomic<KlyMsgReceiver*> m_receiver;
    // Successful subscriptions of this receiver over its message ids, guarded by m_receiverLock
    // like m_next.
    unsigned m_subscriptions;
    KlyMsgReceiverAdaptor* m_next;

private:
    std::atomic<unsigned> m_refs;
};

// One message for one receiver, run on the messenger's work loop.
class KlyMsgDeliveryTask : public kly::Task
{
public:
    KlyMsgDeliveryTask(KlyMessengerImpl& messenger, KlyMsgReceiverAdaptor* adaptor, KlyEventTractor* event)
        : m_messenger(messenger), m_adaptor(adaptor), m_event(event)
    {
        m_adaptor->addRef();
    }
    ~KlyMsgDeliveryTask() override { m_adaptor->release(); }

    void execute() override;
    // Ends the task's life: taskDone destroys this object and recycles or frees its block, so the
    // caller must not touch the task afterwards.
    void finished() override { m_messenger.taskDone(this); }
    unsigned kind() const override { return 7; }

private:
    KlyMessengerImpl& m_messenger;
    KlyMsgReceiverAdaptor* m_adaptor;
    KlyEventHandle m_event;
};

// Picks the handler by message id. Interface and run-level messages are unpacked first and dropped
// when a parameter is missing or has another type; other ids reach HandleMessage with the whole
// message.
void KlyMsgDeliveryTask::execute()
{
    KlyMsgHandle handle(m_event.get());
    uint32_t id;
    if (!m_messenger.GetMsgId(handle, id))
        return;
    // Loaded once, so the null checks and the call below agree on one value even if the receiver
    // is detached meanwhile.
    KlyMsgReceiver* receiver = m_adaptor->m_receiver.load(std::memory_order_acquire);
    if (id == KLY_MID_SYS_INTERFACE)
    {
        uint32_t interfaceId;
        uint32_t token;
        uint16_t version;
        void* object;
        // The chain stops at the first parameter that cannot be read, so the handler never sees an
        // unset variable. The indexes follow the append order in PublishInterface.
        if (receiver != nullptr && m_messenger.GetMsgParamUInt32(handle, 0, interfaceId) &&
            m_messenger.GetMsgParamUInt32(handle, 1, token) && m_messenger.GetMsgParamUInt16(handle, 2, version) &&
            m_messenger.GetMsgParamPtr(handle, 3, object))
            receiver->HandleInterface(interfaceId, token, version, object);
    }
    else if (id == KLY_MID_RUN_RUNLEVEL)
    {
        uint16_t level;
        int8_t direction;
        if (m_messenger.GetMsgParamUInt16(handle, 0, level) && m_messenger.GetMsgParamInt8(handle, 1, direction))
        {
            // A receiver that is gone still answers, with the level itself.
            uint16_t answer = receiver != nullptr ? receiver->HandleRunlevel(level, direction) : level;
            m_messenger.publishReply(answer);
        }
    }
    else if (receiver != nullptr)
    {
        receiver->HandleMessage(handle);
    }
}

// ---------------------------------------------------------------------------

KlyMessengerImpl::KlyMessengerImpl(KlyWorkLoop* loop)
    : m_loop(loop), m_events(nullptr), m_adaptors(nullptr), m_spareTasks(nullptr), m_spareTaskCount(0)
{
    void* block = KlyMemoryManager::allocMem(sizeof(KlyInternalEventSystemImpl));
    // Leaves m_events null, which isReady reports and which subscribing, unsubscribing and
    // CreateMsg test before they use it.
    if (block == nullptr)
        return;
    m_events = new (block) KlyInternalEventSystemImpl(true);
    // Every publication is handed to its subscriptions at once, on the
    // publishing thread; only the receivers' code runs later on the loop.
    m_events->SetupPublishEventHook(KlyFunctor0<void>(this, &KlyMessengerImpl::deliverQueued));
}

namespace {
// The messenger whose queue this thread is handing over right now.
thread_local KlyMessengerImpl const* t_delivering = nullptr;
} // namespace

void KlyMessengerImpl::deliverQueued()
{
    // A message published while this thread hands over messages (a receipt)
    // is handed over by the loop already running.
    if (t_delivering == this)
        return;
    // Saved so that messengers can nest on one thread: if a handover of A publishes through B, B
    // runs its own loop and then puts A back, and a later publication through A still takes the
    // early return instead of locking m_deliveryLock again.
    KlyMessengerImpl const* outer = t_delivering;
    t_delivering = this;
    {
        // Publishers on several threads would otherwise take messages from
        // the queue in one order and hand them over in another.
        KlyWorkLoopMutexLock lock(m_deliveryLock);
        m_events->DeliverEvents();
    }
    t_delivering = outer;
}

// Detaches the receivers first, then destroys the event system, then frees the spare blocks.
// Delivery tasks keep a reference to the messenger and call taskDone on it, so they must have
// finished before this runs.
KlyMessengerImpl::~KlyMessengerImpl()
{
    {
        KlyWorkLoopMutexLock lock(m_receiverLock);
        while (m_adaptors != nullptr)
        {
            KlyMsgReceiverAdaptor* a = m_adaptors;
            // The successor is read before release, which may free the adaptor.
            m_adaptors = a->m_next;
            a->m_receiver.store(nullptr, std::memory_order_release);
            a->release();
        }
    }
    if (m_events != nullptr)
    {
        m_events->~KlyInternalEventSystemImpl();
        KlyMemoryManager::freeMem(m_events);
    }
    KlyWorkLoopMutexLock lock(m_taskLock);
    while (m_spareTasks != nullptr)
    {
        void* next;
        // A spare block holds no object, only the address of the next block in its first bytes,
        // hence the copy instead of a member access.
        memcpy(&next, m_spareTasks, sizeof next);
        KlyMemoryManager::freeMem(m_spareTasks);
        m_spareTasks = next;
    }
    m_spareTaskCount = 0;
}

// Needs m_receiverLock held, as both callers do. Listed adaptors have a non-null receiver, so
// searching for null finds nothing.
KlyMsgReceiverAdaptor* KlyMessengerImpl::findAdaptor(KlyMsgReceiver* receiver) const
{
    for (KlyMsgReceiverAdaptor* a = m_adaptors; a != nullptr; a = a->m_next)
    {
        if (a->m_receiver.load(std::memory_order_relaxed) == receiver)
            return a;
    }
    return nullptr;
}

// Takes the adaptor off the list, detaches the receiver and drops the list's reference, in that
// order, since the release may free it. Needs m_receiverLock held. Tasks that still hold
// references find a null receiver.
void KlyMessengerImpl::unlinkAdaptor(KlyMsgReceiverAdaptor* adaptor)
{
    KlyMsgReceiverAdaptor** p = &m_adaptors;
    while (*p != nullptr && *p != adaptor)
        p = &(*p)->m_next;
    if (*p == adaptor)
        *p = adaptor->m_next;
    adaptor->m_next = nullptr;
    adaptor->m_receiver.store(nullptr, std::memory_order_release);
    adaptor->release();
}

bool KlyMessengerImpl::SubscribeMsg(uint32_t id, KlyMsgReceiver* receiver)
{
    if (m_events == nullptr || receiver == nullptr)
        return false;
    KlyWorkLoopMutexLock lock(m_receiverLock);
    KlyMsgReceiverAdaptor* adaptor = findAdaptor(receiver);
    // Remembers whether this call made the adaptor, so that a refused subscription removes a new
    // one but leaves an adaptor with earlier subscriptions alone.
    bool created = false;
    if (adaptor == nullptr)
    {
        void* block = KlyMemoryManager::allocMem(sizeof(KlyMsgReceiverAdaptor));
        if (block == nullptr)
            return false;
        adaptor = new (block) KlyMsgReceiverAdaptor(*this, receiver);
        adaptor->m_next = m_adaptors;
        m_adaptors = adaptor;
        created = true;
    }
    bool ok = m_events->Subscribe(SubscribeToEvent, 0, id, adaptor,
                                  KlyInternalEventSystemImpl::Handler(adaptor, &KlyMsgReceiverAdaptor::onEvent));
    if (ok)
        ++adaptor->m_subscriptions;
    else if (created)
        unlinkAdaptor(adaptor);
    return ok;
}

bool KlyMessengerImpl::UnsubscribeMsg(uint32_t id, KlyMsgReceiver* receiver)
{
    if (m_events == nullptr)
        return false;
    KlyWorkLoopMutexLock lock(m_receiverLock);
    KlyMsgReceiverAdaptor* adaptor = findAdaptor(receiver);
    if (adaptor == nullptr)
        return false;
    bool ok = m_events->Unsubscribe(SubscribeToEvent, 0, id, adaptor);
    // Counts down only after a successful removal. A receiver subscribed to two ids goes from 2 to
    // 1 and keeps its adaptor; the second removal reaches 0 and unlinks it.
    if (ok && --adaptor->m_subscriptions == 0)
        unlinkAdaptor(adaptor);
    return ok;
}

bool KlyMessengerImpl::SubscribeSysMsg(KlyMsgReceiver* receiver)
{
    if (!SubscribeMsg(KLY_MID_RUN_RUNLEVEL, receiver))
        return false;
    if (!SubscribeMsg(KLY_MID_SYS_INTERFACE, receiver))
    {
        // Takes back the first subscription, so a failed call does not leave the receiver with
        // half of the pair.
        UnsubscribeMsg(KLY_MID_RUN_RUNLEVEL, receiver);
        return false;
    }
    return true;
}

bool KlyMessengerImpl::UnsubscribeSysMsg(KlyMsgReceiver* receiver)
{
    if (!UnsubscribeMsg(KLY_MID_SYS_INTERFACE, receiver))
        return false;
    if (!UnsubscribeMsg(KLY_MID_RUN_RUNLEVEL, receiver))
    {
        // Puts the interface subscription back, so a failed call does not leave half of the pair
        // removed. If that was the receiver's only subscription, the first step already unlinked
        // its adaptor and this creates a new one.
        SubscribeMsg(KLY_MID_SYS_INTERFACE, receiver);
        return false;
    }
    return true;
}

// Builds the delivery task for one adaptor and hands it to the receiver's dispatcher or the loop.
// It runs inside the event system's handover, so the receiver's handlers are not called here.
void KlyMessengerImpl::schedule(KlyMsgReceiverAdaptor* adaptor, void* event)
{
    KlyEventTractor* tractor = static_cast<KlyEventTractor*>(event);
    KlyMsgDeliveryTask* task = nullptr;
    {
        // Held only while the block is taken and the task built: finished() below takes the same
        // lock again through taskDone.
        KlyWorkLoopMutexLock lock(m_taskLock);
        // A task block of an earlier delivery first: no allocation per
        // message while deliveries keep coming.
        void* block = m_spareTasks;
        if (block != nullptr)
        {
            // Unlinks the head by loading the next address from the block's first bytes, which
            // must happen before the task is constructed over them.
            memcpy(&m_spareTasks, block, sizeof m_spareTasks);
            --m_spareTaskCount;
        }
        else
        {
            block = KlyMemoryManager::allocMem(sizeof(KlyMsgDeliveryTask));
        }
        if (block != nullptr)
            task = new (block) KlyMsgDeliveryTask(*this, adaptor, tractor);
    }
    if (task == nullptr)
    {
        uint32_t id = GetMsgId(KlyMsgHandle(tractor));
        if (s_trace.isEnabled(kly::tracing::TraceLevelError))
        {
            kly::container::String text("[KlyMessengerImpl::schedule] no memory for the delivery of message ");
            text.append(static_cast<unsigned>(id));
            kly::tracing::TraceServer::trace(s_trace, kly::tracing::TraceLevelError, text);
        }
        // The run manager waits for one answer per receiver of a step.
        uint16_t level;
        int8_t direction;
        if (id == KLY_MID_RUN_RUNLEVEL && GetMsgParamUInt16(KlyMsgHandle(tractor), 0, level) &&
            GetMsgParamInt8(KlyMsgHandle(tractor), 1, direction))
            publishReply(level);
        return;
    }
    // The receiver may name its own dispatcher, which then gets the task. Otherwise it goes to the
    // loop; without a loop, or when PerformTask returns false, the task is finished without being
    // executed, which gives back its block and its adaptor reference.
    KlyMsgReceiver* receiver = adaptor->m_receiver.load(std::memory_order_acquire);
    if (receiver != nullptr && receiver->HasOwnDispatcher())
        receiver->Dispatch(*task);
    else if (m_loop == nullptr || !m_loop->PerformTask(task, DeliveryPriority))
        task->finished();
}

// Destroys the task before its block is reused, because the link is written over the object's
// first bytes. With 127 spare blocks this one is kept as the 128th; with 128 it is freed.
void KlyMessengerImpl::taskDone(KlyMsgDeliveryTask* task)
{
    KlyWorkLoopMutexLock lock(m_taskLock);
    task->~KlyMsgDeliveryTask();
    if (m_spareTaskCount < MaxSpareTasks)
    {
        void* block = task;
        memcpy(block, &m_spareTasks, sizeof m_spareTasks);
        m_spareTasks = block;
        ++m_spareTaskCount;
        return;
    }
    KlyMemoryManager::freeMem(task);
}

// Announces one receiver's answer to a run-level step as a message with a single UInt16. If the
// value cannot be appended nothing is published; the creator's reference is dropped either way.
void KlyMessengerImpl::publishReply(uint16_t level)
{
    KlyMsgHandle reply = CreateMsg(KLY_MID_RUN_RUNLEVEL_REPLY, KLY_MID_RUN_RUNLEVEL_REPLY);
    if (AppendMsgParamUInt16(reply, level))
        PublishMsg(reply);
    DestroyMsg(reply);
}

KlyMsgHandle KlyMessengerImpl::CreateMsg(uint32_t id, uint32_t receiptId)
{
    if (m_events == nullptr)
        return KlyMsgHandle();
    // A receiptId of 0 is replaced by the message's own id, the same pair that publishReply passes
    // explicitly.
    return KlyMsgHandle(m_events->Create(*m_events, 0, id, receiptId == 0 ? id : receiptId));
}

bool KlyMessengerImpl::CreateMsg(KlyMsgHandle& message, uint32_t id, uint32_t receiptId)
{
    message = CreateMsg(id, receiptId);
    return message.isValid();
}

void KlyMessengerImpl::DestroyMsg(KlyMsgHandle message)
{
    KlyEventTractor* t = tractorOf(message);
    // Gives up the creator's reference through the system recorded in the tractor, not through
    // m_events. An empty handle is ignored, so callers may destroy the result of a failed
    // CreateMsg.
    if (t != nullptr && t->system != nullptr)
        t->system->DecrementRef(*t);
}

// Reads through the pointer, so the handle must be empty or refer to an event that still exists.
bool KlyMessengerImpl::CheckMsg(KlyMsgHandle message)
{
    KlyEventTractor* t = tractorOf(message);
    return t != nullptr && t->system != nullptr;
}

bool KlyMessengerImpl::PublishMsg(KlyMsgHandle message)
{
    if (!CheckMsg(message))
        return false;
    KlyEvent event(tractorOf(message));
    return event.getSystem()->Publish(event, nullptr);
}

bool KlyMessengerImpl::PublishInterface(uint32_t id, uint32_t token, uint16_t version, void* object)
{
    KlyMsgHandle msg = CreateMsg(KLY_MID_SYS_INTERFACE, 0);
    // The append order fixes the indexes execute reads: 0 id, 1 token, 2 version, 3 object. Only
    // the object's address is stored, so the object must still exist when the deliveries run.
    AppendMsgParamUInt32(msg, id);
    AppendMsgParamUInt32(msg, token);
    AppendMsgParamUInt16(msg, version);
    AppendMsgParamPtr(msg, object);
    bool ok = PublishMsg(msg);
    DestroyMsg(msg);
    return ok;
}

// Common path of the typed append methods; the type id stored here is what read later compares.
bool KlyMessengerImpl::append(KlyMsgHandle message, uint32_t typeId, void const* value, unsigned size)
{
    if (!CheckMsg(message))
        return false;
    KlyEvent event(tractorOf(message));
    return event.getSystem()->AppendValue(event, typeId, value, size);
}

bool KlyMessengerImpl::read(KlyMsgHandle message, uint8_t index, uint32_t typeId, void* value, unsigned size)
{
    if (!CheckMsg(message))
        return false;
    KlyEvent event(tractorOf(message));
    unsigned type;
    // The stored type must match exactly: a parameter appended as UInt16 is not readable as
    // UInt32, and nothing is converted.
    if (!event.getSystem()->ReadValueType(event, index, type) || type != typeId)
        return false;
    KlyEvent reader(tractorOf(message));
    return reader.getSystem()->ReadValue(reader, index, typeId, value, size);
}

bool KlyMessengerImpl::AppendMsgParamBuffer(KlyMsgHandle message, void const* data, uint16_t size)
{
    return append(message, KLY_TYPE_DATA, data, size);
}

bool KlyMessengerImpl::AppendMsgParamInt8(KlyMsgHandle message, int8_t value)
{
    return append(message, KLY_TYPE_INT8, &value, sizeof value);
}

bool KlyMessengerImpl::AppendMsgParamInt16(KlyMsgHandle message, int16_t value)
{
    return append(message, KLY_TYPE_INT16, &value, sizeof value);
}

bool KlyMessengerImpl::AppendMsgParamInt32(KlyMsgHandle message, int32_t value)
{
    return append(message, KLY_TYPE_INT32, &value, sizeof value);
}

bool KlyMessengerImpl::AppendMsgParamUInt8(KlyMsgHandle message, uint8_t value)
{
    return append(message, KLY_TYPE_UINT8, &value, sizeof value);
}

bool KlyMessengerImpl::AppendMsgParamUInt16(KlyMsgHandle message, uint16_t value)
{
    return append(message, KLY_TYPE_UINT16, &value, sizeof value);
}

bool KlyMessengerImpl::AppendMsgParamUInt32(KlyMsgHandle message, uint32_t value)
{
    return append(message, KLY_TYPE_UINT32, &value, sizeof value);
}

bool KlyMessengerImpl::AppendMsgParamPtr(KlyMsgHandle message, void const* value)
{
    uintptr_t word = reinterpret_cast<uintptr_t>(value);
    return append(message, KLY_TYPE_UINTPTR, &word, sizeof word);
}

bool KlyMessengerImpl::GetMsgId(KlyMsgHandle message, uint32_t& id)
{
    if (!CheckMsg(message))
        return false;
    KlyEvent event(tractorOf(message));
    unsigned value;
    if (!event.getSystem()->GetEventId(event, value))
        return false;
    id = value;
    return true;
}

// Returns 0 when the id cannot be read, so a caller that must tell failure from an id of 0 needs
// the other overload.
uint32_t KlyMessengerImpl::GetMsgId(KlyMsgHandle message)
{
    uint32_t id = 0;
    GetMsgId(message, id);
    return id;
}

// On entry size is the buffer's capacity, on success the stored length: with a capacity of 64 and
// 10 stored bytes it becomes 10. A value that does not fit is refused with size unchanged, which
// also keeps the final narrowing to 16 bits exact.
bool KlyMessengerImpl::GetMsgParamBuffer(KlyMsgHandle message, uint8_t index, void* buffer, uint16_t& size)
{
    if (!CheckMsg(message))
        return false;
    KlyEvent event(tractorOf(message));
    unsigned stored;
    if (!event.getSystem()->ReadValueSize(event, index, KLY_TYPE_DATA, stored) || stored > size)
        return false;
    // An empty value skips the read, so the buffer is not used at all in that case.
    if (stored > 0)
    {
        KlyEvent reader(tractorOf(message));
        if (!reader.getSystem()->ReadValue(reader, index, KLY_TYPE_DATA, buffer, size))
            return false;
    }
    size = static_cast<uint16_t>(stored);
    return true;
}

bool KlyMessengerImpl::GetMsgParamInt8(KlyMsgHandle message, uint8_t index, int8_t& value)
{
    return read(message, index, KLY_TYPE_INT8, &value, sizeof value);
}

bool KlyMessengerImpl::GetMsgParamInt16(KlyMsgHandle message, uint8_t index, int16_t& value)
{
    return read(message, index, KLY_TYPE_INT16, &value, sizeof value);
}

bool KlyMessengerImpl::GetMsgParamInt32(KlyMsgHandle message, uint8_t index, int32_t& value)
{
    return read(message, index, KLY_TYPE_INT32, &value, sizeof value);
}

bool KlyMessengerImpl::GetMsgParamUInt8(KlyMsgHandle message, uint8_t index, uint8_t& value)
{
    return read(message, index, KLY_TYPE_UINT8, &value, sizeof value);
}

bool KlyMessengerImpl::GetMsgParamUInt16(KlyMsgHandle message, uint8_t index, uint16_t& value)
{
    return read(message, index, KLY_TYPE_UINT16, &value, sizeof value);
}

bool KlyMessengerImpl::GetMsgParamUInt32(KlyMsgHandle message, uint8_t index, uint32_t& value)
{
    return read(message, index, KLY_TYPE_UINT32, &value, sizeof value);
}

bool KlyMessengerImpl::GetMsgParamPtr(KlyMsgHandle message, uint8_t index, void*& value)
{
    // Read into a local first, so the caller's pointer is untouched on failure.
    uintptr_t word;
    if (!read(message, index, KLY_TYPE_UINTPTR, &word, sizeof word))
        return false;
    value = reinterpret_cast<void*>(word);
    return true;
}
