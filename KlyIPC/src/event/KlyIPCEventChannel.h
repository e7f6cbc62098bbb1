#ifndef KLY_IPC_EVENT_CHANNEL_H
#define KLY_IPC_EVENT_CHANNEL_H

#include <stdint.h>

#include "workloop/KlyFunctorTask.h"
#include "event.pb.h"
#include "events/KlyEvent.h"
#include "memory/KlyGrowArray.h"
#include "util/KlyFunctor.h"

class KlyEventHandle;
class KlyEventSystem;

namespace kly {
namespace ipc {

class KlyIPCSocketChannel;

// Reads and writes the framed EventServiceMsg messages of one event
// connection and the raw values after an EVENT (the plug-in's event service
// and the client library use it alike). Everything runs on the loop that
// serves the socket.
//
// Reading never blocks the loop: an EVENT's values are read asynchronously,
// by their types, into a bounded buffer before the message is handed on; a
// connection whose values do not arrive within kValueTimeoutMs, or that
// sends a value the channel cannot take, is ended (the stream could not be
// resynchronised).
//
// Writing never blocks either: frames go out asynchronously behind the write
// in flight. Events to send are held (a reference each, at most
// kMaxPendingEvents; further ones are dropped) and turned into bytes a batch
// of about kBatchBytes at a time, the next batch once the last write is
// done, so no loop task builds more than a batch. A write that does not
// finish in kWriteTimeoutMs ends the connection.
class KlyIPCEventChannel
{
public:
    typedef KlyFunctor1<void, EventServiceMsg const&> Handler;

    static uint32_t const kMaxValueBytes = 64u * 1024u;
    static unsigned const kMaxParameters = 255;
    static unsigned const kValueTimeoutMs = 5000;
    static unsigned const kWriteTimeoutMs = 5000;
    static size_t const kMaxQueuedBytes = 4u * 1024u * 1024u;
    static size_t const kMaxPendingEvents = 4096;
    static size_t const kBatchBytes = 64u * 1024u;

    explicit KlyIPCEventChannel(Handler const& handler);
    ~KlyIPCEventChannel();

    // Attaches a connection; ended is called (on its loop) when the
    // connection is lost or refused. reset detaches.
    void attach(KlyIPCSocketChannel* channel, KlyFunctor0<void> const& ended);
    void reset();
    // A write is in flight or bytes or events wait.
    bool isWriting() const { return m_writeBusy || !m_staged.empty() || m_pendingAt < m_pending.size(); }
    // Holds the event for sending (its system must outlive the hold);
    // false when it was dropped.
    bool queueEvent(KlyEventSystem& system, KlyEventHandle const& event);
    // Writes the next batch of held events unless a write is in flight.
    void pump();
    KlyIPCSocketChannel* socketChannel() const { return m_socket; }

    // Starts reading frames.
    void readHeader();

    // Publishes the EVENT being handled (its values are in the buffer) on
    // the system, with this channel as publisher. False when the event
    // cannot be created; its values are consumed all the same.
    bool publishEvent(KlyEventSystem& system, EventServiceMsg const& message);
    // Queues the event and its values for writing; false when nothing was
    // queued.
    bool sendEvent(KlyEventSystem& system, KlyEventHandle const& event);
    // Queues one frame for writing.
    bool send(EventServiceMsg const& message);
    // SUBSCRIBE for the client (8 bits), group, event and subscription type.
    bool sendSubscription(unsigned client, unsigned group, unsigned event, int type);

    KlyIPCEventChannel(KlyIPCEventChannel const&) = delete;
    KlyIPCEventChannel& operator=(KlyIPCEventChannel const&) = delete;

private:
    void onHeader(unsigned count);
    void onBody(unsigned count);
    void nextValue();
    void onValueBytes(unsigned count);
    void dispatch();
    void end();
    void onValueTimeout();
    void flush();
    void onWritten(unsigned count);
    void onWriteTimeout();
    unsigned readValueBytes(bool& last, unsigned char* buffer, unsigned count);
    unsigned writeValueBytes(bool last, unsigned char const* bytes, unsigned count);

    Handler m_handler;
    KlyIPCSocketChannel* m_socket;
    KlyFunctor0<void> m_ended;
    uint8_t m_header[4];
    uint32_t m_length;
    kly::memory::GrowArray<uint8_t> m_body;
    EventServiceMsg m_message;
    // The values of the EVENT being read.
    kly::memory::GrowArray<uint8_t> m_values;
    int m_parameter;     // index in parameter_type of the value being read
    bool m_inString;
    unsigned m_asked;
    size_t m_readPos;    // publishing: next value byte
    kly::memory::GrowArray<uint8_t>* m_out;  // sending: the frame being built
    KlyFunctorTask m_timeout;
    bool m_timerArmed;
    // Writing: the bytes in flight and those queued behind them.
    kly::memory::GrowArray<uint8_t> m_writing;
    kly::memory::GrowArray<uint8_t> m_staged;
    bool m_writeBusy;
    bool m_dropping;  // events were dropped since the last write started
    KlyFunctorTask m_writeTimeout;
    struct Pending
    {
        KlyEventSystem* system;
        KlyEventHandle event;
    };
    kly::memory::GrowArray<Pending> m_pending;
    size_t m_pendingAt;  // the next held event to send
};

} // namespace ipc
} // namespace kly

#endif
