#ifndef KLY_IPC_DATAPOOL_CHANNEL_H
#define KLY_IPC_DATAPOOL_CHANNEL_H

#include <stdint.h>

#include "datapool.pb.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "util/KlyFunctor.h"
#include "workloop/KlyFunctorTask.h"

class KlyDatapoolAccess;
class KlyResourceHandle;
class KlyDatapoolInterface;
class KlyResourcer;
class KlyWorkLoop;

namespace kly {
namespace ipc {

class KlyIPCSocketChannel;

// One datapool connection: keeps communication contexts of the model's
// datapool in step with a copy that the peer holds. The end that receives
// CONNECT serves the context: it answers CONNECTED when the fingerprint
// matches, then sends the context's changes in blocks (BLOCK_START,
// CONTEXT, SCALAR + value ..., BLOCK_END) and commits the blocks it
// receives for it, answering ACKNOWLEDGE.
//
// Only values under a context this channel accepted are written; anything
// else that carries a value the channel cannot store ends the connection,
// as values have no length and the stream could not be resynchronised.
// Reads, replies and the sending of changes all run on the loop that serves
// the socket; the notification callbacks (core threads) only queue.
class KlyIPCDatapoolChannel
{
public:
    static uint32_t const kMaxFrame = 1024u * 1024u;
    static uint32_t const kMaxValueBytes = 64u * 1024u;
    static unsigned const kTimeoutMs = 5000;
    static uint16_t const kNoContext = 0xFFFF;
    // Pixel bytes of one received or sent image.
    static uint64_t const kMaxImageBytes = 64ull * 1024u * 1024u;

    // Asks whether another channel serves the context.
    typedef KlyFunctor2<bool, uint16_t, KlyIPCDatapoolChannel const*> ServedElsewhere;

    KlyIPCDatapoolChannel();
    virtual ~KlyIPCDatapoolChannel();
    // The context under which a received value of the item is written.
    virtual uint16_t itemContext(uint32_t item);
    // The context named in CONTEXT for a changed item of a local context
    // (kNoContext: not sent).
    virtual uint16_t mapContext(uint16_t context, uint32_t item);
    // Appends the item indexes of the context's pending notifications.
    virtual void collectChanges(uint16_t context, kly::memory::GrowArray<uint32_t>& items);

    void setWorkLoop(KlyWorkLoop* loop) { m_loop = loop; }
    void setDatapoolAccess(KlyDatapoolAccess* access) { m_access = access; }
    void setDatapool(KlyDatapoolInterface* datapool) { m_datapool = datapool; }
    void setResourceManager(KlyResourcer* resources) { m_resources = resources; }
    void setServedElsewhere(ServedElsewhere const& f) { m_servedElsewhere = f; }
    // Called (on the socket's loop) when the channel closed itself.
    void setEnded(KlyFunctor1<void, KlyIPCDatapoolChannel*> const& f) { m_ended = f; }

    // Attaches the connection (owned from here on) and starts reading;
    // false when a dependency is missing or a connection is attached.
    bool start(KlyIPCSocketChannel* channel);
    // Resets the notification callbacks, cancels the tasks, closes and frees
    // the connection; false when none was attached.
    bool close();
    void queueChange(uint8_t kind, uint16_t context);
    // Asks the peer for the context (CONNECT with its fingerprint, sent on
    // the channel's loop).
    void connectContext(uint16_t context);

    bool isAccepted(uint16_t context) const { return context < 256 && m_accepted[context]; }
    bool isOpen() const { return m_socket != nullptr; }
    // The peer answered CONNECTED to this end's CONNECT of the context.
    bool isConnected(uint16_t context) const { return context < 256 && m_connected[context]; }

protected:
    KlyDatapoolAccess* access() const { return m_access; }
    // The context named by the last CONTEXT message (kNoContext: none).
    uint16_t currentContext() const { return m_current; }
    static unsigned contextWord(uint16_t context) { return 0x100u | context; }

    KlyIPCDatapoolChannel(KlyIPCDatapoolChannel const&) = delete;
    KlyIPCDatapoolChannel& operator=(KlyIPCDatapoolChannel const&) = delete;

private:
    struct Change
    {
        uint8_t kind;
        uint16_t context;
    };

    void readNext();
    void onHeader(unsigned count);
    void onBody(unsigned count);
    bool handle(DatapoolMsg const& message);
    bool onConnect(DatapoolMsg_Connect const& connect);
    bool receiveScalar(uint32_t item);
    bool receiveList(uint32_t item, uint32_t count, DatapoolMsg_WindowedList const* windowed);
    uint16_t receivingContext(uint32_t item);
    unsigned short memImageFormat();
    bool receiveImage(KlyResourceHandle& out);
    bool collectImage(KlyResourceHandle const& image, kly::memory::GrowArray<uint8_t>& out, uint64_t limit);
    bool collectElement(uint16_t context, uint32_t item, unsigned index, unsigned type,
                        kly::memory::GrowArray<uint8_t>& out);
    bool collectList(uint16_t context, uint32_t item, unsigned type, DatapoolMsg& frame,
                     kly::memory::GrowArray<uint8_t>& values);
    void blockEnd();
    bool prepare(uint16_t context);
    // Observes the items the context reads (only those that writer writes,
    // unless kNoContext).
    bool observe(uint16_t context, uint16_t writer = kNoContext);
    void onConnected(uint32_t id);
    void onClosed(uint32_t id);
    void collectReaders(uint16_t context, bool readers[256]);
    void notified(uint16_t context);
    void processQueue();
    void sendChanges(uint16_t context);
    void postQueueTask();
    void fail();
    bool send(DatapoolMsg const& message, uint8_t const* values = nullptr, size_t valueBytes = 0);
    bool sendContextMessage(int type, uint16_t context);
    bool sendBare(int type);
    unsigned readValueBytes(bool& end, void* buffer, unsigned count);
    unsigned collectValueBytes(bool last, void const* bytes, unsigned count);

    KlyWorkLoop* m_loop;
    KlyDatapoolAccess* m_access;
    KlyDatapoolInterface* m_datapool;
    KlyResourcer* m_resources;
    KlyIPCSocketChannel* m_socket;
    ServedElsewhere m_servedElsewhere;
    KlyFunctor1<void, KlyIPCDatapoolChannel*> m_ended;
    KlyUserspaceMutex m_mutex;  // the connection, the tasks' queuing, the change queue
    uint8_t m_header[4];
    uint32_t m_length;
    kly::memory::GrowArray<uint8_t> m_body;
    KlyFunctorTask m_readTask;
    KlyFunctorTask m_queueTask;
    bool m_accepted[256];
    bool m_connected[256];
    bool m_prepared[256];
    bool m_observed[256];
    bool m_written[256];
    bool m_asked[256];
    kly::memory::GrowArray<Change> m_queue;
    uint16_t m_current;
    bool m_receiving;
    // Reading one value: the bytes taken so far.
    unsigned m_valueBytes;
    bool m_readFailed;
    kly::memory::GrowArray<uint8_t>* m_collect;
    // The id of "mem_image", looked up once (65535: unknown).
    unsigned short m_memImage;
    bool m_memImageLooked;
};

} // namespace ipc
} // namespace kly

#endif
