#ifndef KLY_MESSENGER_IMPL_H
#define KLY_MESSENGER_IMPL_H

#include <stdint.h>
#include "KlyExport.h"
#include "messenger/KlyMessenger.h"
#include "pd/KlyWorkLoopMutexPD.h"

class KlyWorkLoop;
class KlyInternalEventSystemImpl;
class KlyMsgReceiverAdaptor;
class KlyMsgDeliveryTask;

// The messenger of the plug-in loader. Messages are events of group 0 of an
// internal event system in its thread-safe mode; a publication is handed at
// once, on the publishing thread, to the subscriptions that exist at that
// moment, and each subscription turns it into a delivery task on the main
// work loop (priority 16), so receivers run on the main thread in
// publication order.
//
// A delivery still queued when its receiver's last subscription goes is not
// delivered to it (the adaptor is kept until its pending deliveries are
// gone); a run-level step (102) is still answered for it, so the run manager
// never waits for an answer that cannot come.
class KLY_EXPORT KlyMessengerImpl : public KlyMessenger
{
public:
    explicit KlyMessengerImpl(KlyWorkLoop* loop);
    ~KlyMessengerImpl() override;
    KlyMessengerImpl(KlyMessengerImpl const&) = delete;
    KlyMessengerImpl& operator=(KlyMessengerImpl const&) = delete;

    // False when the event system could not be created.
    bool isReady() const { return m_events != nullptr; }

    bool SubscribeMsg(uint32_t id, KlyMsgReceiver* receiver) override;
    bool SubscribeSysMsg(KlyMsgReceiver* receiver) override;
    bool UnsubscribeMsg(uint32_t id, KlyMsgReceiver* receiver) override;
    bool UnsubscribeSysMsg(KlyMsgReceiver* receiver) override;
    bool PublishMsg(KlyMsgHandle message) override;
    bool PublishInterface(uint32_t id, uint32_t token, uint16_t version, void* object) override;
    KlyMsgHandle CreateMsg(uint32_t id, uint32_t receiptId) override;
    void DestroyMsg(KlyMsgHandle message) override;
    bool CheckMsg(KlyMsgHandle message) override;

    bool AppendMsgParamBuffer(KlyMsgHandle message, void const* data, uint16_t size) override;
    bool AppendMsgParamInt8(KlyMsgHandle message, int8_t value) override;
    bool AppendMsgParamInt16(KlyMsgHandle message, int16_t value) override;
    bool AppendMsgParamInt32(KlyMsgHandle message, int32_t value) override;
    bool AppendMsgParamUInt8(KlyMsgHandle message, uint8_t value) override;
    bool AppendMsgParamUInt16(KlyMsgHandle message, uint16_t value) override;
    bool AppendMsgParamUInt32(KlyMsgHandle message, uint32_t value) override;
    bool AppendMsgParamPtr(KlyMsgHandle message, void const* value) override;

    bool GetMsgId(KlyMsgHandle message, uint32_t& id) override;
    bool GetMsgParamBuffer(KlyMsgHandle message, uint8_t index, void* buffer, uint16_t& size) override;
    bool GetMsgParamInt8(KlyMsgHandle message, uint8_t index, int8_t& value) override;
    bool GetMsgParamInt16(KlyMsgHandle message, uint8_t index, int16_t& value) override;
    bool GetMsgParamInt32(KlyMsgHandle message, uint8_t index, int32_t& value) override;
    bool GetMsgParamUInt8(KlyMsgHandle message, uint8_t index, uint8_t& value) override;
    bool GetMsgParamUInt16(KlyMsgHandle message, uint8_t index, uint16_t& value) override;
    bool GetMsgParamUInt32(KlyMsgHandle message, uint8_t index, uint32_t& value) override;
    bool GetMsgParamPtr(KlyMsgHandle message, uint8_t index, void*& value) override;

    bool CreateMsg(KlyMsgHandle& message, uint32_t id, uint32_t receiptId) override;
    uint32_t GetMsgId(KlyMsgHandle message) override;

    KlyWorkLoop* getWorkLoop() const { return m_loop; }

private:
    friend class KlyMsgReceiverAdaptor;
    friend class KlyMsgDeliveryTask;

    KlyMsgReceiverAdaptor* findAdaptor(KlyMsgReceiver* receiver) const;
    void unlinkAdaptor(KlyMsgReceiverAdaptor* adaptor);
    bool append(KlyMsgHandle message, uint32_t typeId, void const* value, unsigned size);
    bool read(KlyMsgHandle message, uint8_t index, uint32_t typeId, void* value, unsigned size);
    void schedule(KlyMsgReceiverAdaptor* adaptor, void* event);
    void publishReply(uint16_t level);
    void taskDone(KlyMsgDeliveryTask* task);
    void deliverQueued();

    KlyWorkLoop* m_loop;
    KlyInternalEventSystemImpl* m_events;
    KlyWorkLoopMutexPD m_taskLock;
    KlyWorkLoopMutexPD m_receiverLock;
    // Held while queued messages are handed to their subscriptions, so that
    // messages are taken from the queue and handed over in one order.
    KlyWorkLoopMutexPD m_deliveryLock;
    KlyMsgReceiverAdaptor* m_adaptors;
    // Blocks of delivery tasks that ran, kept for the next deliveries (at
    // most MaxSpareTasks, linked through their first word), under the
    // task-allocation lock. Freed with the messenger. A batch of up to
    // MaxSpareTasks messages queued at once for one receiver reuses the
    // blocks of the batch before it (at most 128 blocks of one task each).
    void* m_spareTasks;
    unsigned m_spareTaskCount;
    static constexpr unsigned MaxSpareTasks = 128;
};

#endif
