#ifndef KLY_MESSENGER_H
#define KLY_MESSENGER_H

#include <stdint.h>
#include "KlyExport.h"

namespace kly {
class Task;
}

// Interface ids of the three global interfaces that the loader hands to every
// plug-in (each with KLY_INTERFACE_TOKEN).
enum KlyGlobalInterfaceId
{
    KLY_IID_MESSENGER = 2,
    KLY_IID_PLUGIN_LOADER = 500,
    KLY_IID_TASK_PERFORMER = 501
};

// System message ids used by the runtime frame.
enum KlySystemMessageId
{
    KLY_MID_SYS_INTERFACE = 1,
    KLY_MID_LOADER_QUIT = 2,
    KLY_MID_INSTANCE_NAME = 3,
    KLY_MID_INSTANCE_SIGNALLED = 4,
    KLY_MID_LOADER_HOLD = 6,
    KLY_MID_LOADER_RELEASE = 7,
    KLY_MID_LOADER_REBOOT = 9,
    KLY_MID_EXCEPTION_FLAGS = 10,
    KLY_MID_LOADER_RUN_FAILED = 11,
    KLY_MID_LOADER_MEMORY_REPORT = 12,
    KLY_MID_STARTUP_CONFIG_REQUEST = 80,
    KLY_MID_STARTUP_CONFIG_DONE = 81,
    KLY_MID_STARTUP_CONFIG_RECEIPT = 82,
    KLY_MID_RUN_STARTUP = 100,
    KLY_MID_RUN_SHUTDOWN = 101,
    KLY_MID_RUN_RUNLEVEL = 102,
    KLY_MID_RUN_RUNLEVEL_RECEIPT = 103,
    KLY_MID_RUN_RUNLEVEL_REPLY = 104,
    KLY_MID_RUN_RUNLEVEL_LOCK = 105,
    KLY_MID_RUN_RUNLEVEL_UNLOCK = 106,
    KLY_MID_ROMFS_MOUNT = 701
};

// Refers to one message. A handle is a plain value: copying it takes no
// reference. The creator's handle holds one reference, released with
// DestroyMsg; a receiver neither publishes nor destroys the handle it is
// given.
class KlyMsgHandle
{
public:
    KlyMsgHandle() : m_message(nullptr) {}
    explicit KlyMsgHandle(void* message) : m_message(message) {}
    bool isValid() const { return m_message != nullptr; }
    void* get() const { return m_message; }

private:
    void* m_message;
};

// What a component implements to receive system messages. All calls arrive
// on the main work loop. The order of the virtual operations is part of the
// plug-in contract.
class KlyMsgReceiver
{
public:
    virtual ~KlyMsgReceiver() {}
    // One message of an id subscribed with SubscribeMsg.
    virtual void HandleMessage(KlyMsgHandle message) {}
    // One run-level step (direction +1 up, -1 down, 0 at the target). The
    // result is the next level the receiver needs in this direction; the
    // given level means it needs nothing more. The messenger sends the
    // answer (message 104) on the receiver's behalf.
    virtual uint16_t HandleRunlevel(uint16_t level, int8_t direction) { return level; }
    // One interface publication (message 1).
    virtual void HandleInterface(uint32_t id, uint32_t token, uint16_t version, void* object) {}
    // True when the receiver runs its deliveries itself through Dispatch.
    virtual bool HasOwnDispatcher() { return false; }
    virtual void Dispatch(kly::Task& task) {}
};

// The messenger (interface 2). Messages may be created, filled and published
// on any thread; deliveries run on the main work loop in publication order.
// The order of the virtual operations is part of the plug-in contract.
class KlyMessenger
{
public:
    virtual ~KlyMessenger() {}

    virtual bool SubscribeMsg(uint32_t id, KlyMsgReceiver* receiver) = 0;
    // Run levels (102) and interface publications (1).
    virtual bool SubscribeSysMsg(KlyMsgReceiver* receiver) = 0;
    virtual bool UnsubscribeMsg(uint32_t id, KlyMsgReceiver* receiver) = 0;
    virtual bool UnsubscribeSysMsg(KlyMsgReceiver* receiver) = 0;
    virtual bool PublishMsg(KlyMsgHandle message) = 0;
    virtual bool PublishInterface(uint32_t id, uint32_t token, uint16_t version, void* object) = 0;
    // Receipt id 0 means the message id (no receipt follows).
    virtual KlyMsgHandle CreateMsg(uint32_t id, uint32_t receiptId) = 0;
    virtual void DestroyMsg(KlyMsgHandle message) = 0;
    virtual bool CheckMsg(KlyMsgHandle message) = 0;

    virtual bool AppendMsgParamBuffer(KlyMsgHandle message, void const* data, uint16_t size) = 0;
    virtual bool AppendMsgParamInt8(KlyMsgHandle message, int8_t value) = 0;
    virtual bool AppendMsgParamInt16(KlyMsgHandle message, int16_t value) = 0;
    virtual bool AppendMsgParamInt32(KlyMsgHandle message, int32_t value) = 0;
    virtual bool AppendMsgParamUInt8(KlyMsgHandle message, uint8_t value) = 0;
    virtual bool AppendMsgParamUInt16(KlyMsgHandle message, uint16_t value) = 0;
    virtual bool AppendMsgParamUInt32(KlyMsgHandle message, uint32_t value) = 0;
    virtual bool AppendMsgParamPtr(KlyMsgHandle message, void const* value) = 0;

    virtual bool GetMsgId(KlyMsgHandle message, uint32_t& id) = 0;
    // size: the buffer's capacity in, the stored size out. A stored buffer
    // larger than the capacity fails and leaves buffer and size alone.
    virtual bool GetMsgParamBuffer(KlyMsgHandle message, uint8_t index, void* buffer, uint16_t& size) = 0;
    virtual bool GetMsgParamInt8(KlyMsgHandle message, uint8_t index, int8_t& value) = 0;
    virtual bool GetMsgParamInt16(KlyMsgHandle message, uint8_t index, int16_t& value) = 0;
    virtual bool GetMsgParamInt32(KlyMsgHandle message, uint8_t index, int32_t& value) = 0;
    virtual bool GetMsgParamUInt8(KlyMsgHandle message, uint8_t index, uint8_t& value) = 0;
    virtual bool GetMsgParamUInt16(KlyMsgHandle message, uint8_t index, uint16_t& value) = 0;
    virtual bool GetMsgParamUInt32(KlyMsgHandle message, uint8_t index, uint32_t& value) = 0;
    virtual bool GetMsgParamPtr(KlyMsgHandle message, uint8_t index, void*& value) = 0;

    // Forms that later components call: the handle as an out parameter
    // (false when no message could be created), and the id as the result
    // (0 for an invalid handle).
    virtual bool CreateMsg(KlyMsgHandle& message, uint32_t id, uint32_t receiptId) = 0;
    virtual uint32_t GetMsgId(KlyMsgHandle message) = 0;
};

#endif
