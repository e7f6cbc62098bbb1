/*
 * Turns the byte stream of one event connection into EventServiceMsg messages and back. Reading is
 * a chain of callbacks: header, body, then for an EVENT one value after another into m_values,
 * after which dispatch calls the handler and starts the next header. Sending appends frames and
 * raw values to m_staged; flush moves them to m_writing, which stays untouched until onWritten,
 * and onWritten sends what was staged meanwhile or asks pump for more held events. Failures on
 * either path meet in end, which detaches the channel before it tells the owner.
 */
#include "KlyIPCEventChannel.h"

#include "KlyIPCFraming.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "KlyIPCValueCodec.h"
#include "events/KlyEvent.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

namespace {

typedef kly::memory::GrowArray<uint8_t> Bytes;

// The largest frame and values written for one event.
size_t const kMaxSendBytes = 1024u * 1024u;

} // namespace

// The channel starts detached: until attach gives it a socket, readHeader does nothing and the
// send methods return false.
KlyIPCEventChannel::KlyIPCEventChannel(Handler const& handler)
    : m_handler(handler),
      m_socket(nullptr),
      m_length(0),
      m_parameter(0),
      m_inString(false),
      m_asked(0),
      m_readPos(0),
      m_out(nullptr),
      m_timeout(KlyFunctor0<void>(this, &KlyIPCEventChannel::onValueTimeout)),
      m_timerArmed(false),
      m_writeBusy(false),
      m_dropping(false),
      m_writeTimeout(KlyFunctor0<void>(this, &KlyIPCEventChannel::onWriteTimeout)),
      m_pendingAt(0)
{
}

KlyIPCEventChannel::~KlyIPCEventChannel()
{
    reset();
}

void KlyIPCEventChannel::attach(KlyIPCSocketChannel* channel, KlyFunctor0<void> const& ended)
{
    reset();
    m_socket = channel;
    m_ended = ended;
}

// Detaches without calling m_ended, so an owner can call it from its own closing code. The timers
// and the write are cancelled first because that needs m_socket, which is forgotten further down.
void KlyIPCEventChannel::reset()
{
    KlyWorkLoop* loop = m_socket != nullptr ? m_socket->workLoop() : nullptr;
    if (loop != nullptr)
    {
        loop->Cancel(&m_timeout);
        loop->Cancel(&m_writeTimeout);
    }
    // The socket must not write from the buffer that goes now.
    if (m_writeBusy && m_socket != nullptr && m_socket->socket() != nullptr)
        m_socket->socket()->cancelWrite(m_writing.data());
    m_writeBusy = false;
    m_writing.clear();
    m_staged.clear();
    m_pending.clear();
    m_pendingAt = 0;
    m_timerArmed = false;
    m_socket = nullptr;
    m_ended = KlyFunctor0<void>();
    m_body.clear();
    m_values.clear();
    m_inString = false;
}

void KlyIPCEventChannel::end()
{
    // Copied because reset empties m_ended. The call comes last: the owner may call reset again or
    // attach a new connection from inside it.
    KlyFunctor0<void> ended = m_ended;
    reset();
    ended();
}

void KlyIPCEventChannel::readHeader()
{
    if (m_socket == nullptr)
        return;
    if (!m_socket->readAsync(m_header, 4, KlyFunctor1<void, unsigned>(this, &KlyIPCEventChannel::onHeader)))
        end();
}

void KlyIPCEventChannel::onHeader(unsigned count)
{
    // A count below the number of bytes asked for means that the read did not complete; the later
    // read callbacks treat it the same way.
    if (count < 4)
    {
        end();
        return;
    }
    FrameLength length = readFrameLength(m_header, kMaxChannelFrame, m_length);
    if (length == FrameLength::TooLarge)
    {
        traceInfo("IPC EventService frame too large: connection closed.");
        end();
        return;
    }
    if (length == FrameLength::Empty)
    {
        readHeader();  // an empty message fails the required check
        return;
    }
    // The buffer is sized only after the length has passed the limit, so a peer cannot make the
    // channel allocate for any length it likes.
    m_body.clear();
    if (!appendZeros(m_body, m_length))
    {
        end();
        return;
    }
    if (!m_socket->readAsync(m_body.data(), m_length, KlyFunctor1<void, unsigned>(this, &KlyIPCEventChannel::onBody)))
        end();
}

void KlyIPCEventChannel::onBody(unsigned count)
{
    if (count < m_length)
    {
        end();
        return;
    }
    bool ok = parseFrameBody(m_message, m_body.data(), m_length);
    m_body.clear();
    if (!ok)
    {
        readHeader();  // dropped
        return;
    }
    // Cleared for all message types, so that a handler never finds the values of an earlier EVENT.
    m_values.clear();
    if (m_message.type() != EventServiceMsg::EVENT || !m_message.has_event())
    {
        dispatch();
        return;
    }
    if (static_cast<unsigned>(m_message.event().parameter_type_size()) > kMaxParameters)
    {
        traceInfo("IPC EventService event with too many parameters: connection closed.");
        end();
        return;
    }
    // nextValue increments before it looks, so -1 makes it begin with parameter 0.
    m_parameter = -1;
    m_inString = false;
    KlyWorkLoop* loop = m_socket->workLoop();
    if (loop != nullptr)
    {
        // One timer covers all values of the event together. It is not restarted for each value,
        // so a peer that trickles single bytes still runs out of time.
        loop->PerformTaskDelayed(&m_timeout, kValueTimeoutMs, 16);
        m_timerArmed = true;
    }
    nextValue();
}

// Asks for the next value that is on the wire, or hands the message on when none is left. Types
// marked as not transferred have no bytes in the stream and are skipped without a read.
void KlyIPCEventChannel::nextValue()
{
    EventServiceMsg_EventDescription const& event = m_message.event();
    for (;;)
    {
        ++m_parameter;
        if (m_parameter >= event.parameter_type_size())
        {
            if (m_timerArmed && m_socket->workLoop() != nullptr)
                m_socket->workLoop()->Cancel(&m_timeout);
            m_timerArmed = false;
            dispatch();
            return;
        }
        uint32_t type = static_cast<uint32_t>(event.parameter_type(m_parameter));
        if (type == kTypeNotTransferred)
            continue;
        int width = valueWidth(type);
        if (width < 0)
        {
            traceInfo("IPC EventService value of an unknown type: connection closed.");
            end();
            return;
        }
        // Width 0 stands for a string, whose length is not announced: it is read one byte at a
        // time until its terminating zero.
        m_inString = width == 0;
        m_asked = m_inString ? 1u : static_cast<unsigned>(width);
        break;
    }
    if (m_values.size() + m_asked > kMaxValueBytes || !appendZeros(m_values, m_asked))
    {
        traceInfo("IPC EventService event values too large: connection closed.");
        end();
        return;
    }
    // The target is the tail that appendZeros just added: with 4 bytes held and 8 asked for, the
    // size is 12 and the read goes to offset 4. The buffer must not grow before the callback, as
    // growing may move it.
    if (!m_socket->readAsync(m_values.data() + m_values.size() - m_asked, m_asked,
                             KlyFunctor1<void, unsigned>(this, &KlyIPCEventChannel::onValueBytes)))
        end();
}

void KlyIPCEventChannel::onValueBytes(unsigned count)
{
    if (count < m_asked)
    {
        end();
        return;
    }
    // The zero is stored too: "ab" takes three reads of one byte and leaves three bytes in
    // m_values. Only then does nextValue go on.
    if (m_inString && m_values[m_values.size() - 1] != 0)
    {
        // The next byte of the text.
        if (m_values.size() + 1 > kMaxValueBytes || !appendZeros(m_values, 1))
        {
            traceInfo("IPC EventService event values too large: connection closed.");
            end();
            return;
        }
        if (!m_socket->readAsync(m_values.data() + m_values.size() - 1, 1,
                                 KlyFunctor1<void, unsigned>(this, &KlyIPCEventChannel::onValueBytes)))
            end();
        return;
    }
    nextValue();
}

void KlyIPCEventChannel::onValueTimeout()
{
    // m_timerArmed is cleared once the values are complete or the channel is reset, so a late run
    // of the task does nothing.
    if (!m_timerArmed)
        return;
    m_timerArmed = false;
    traceInfo("IPC EventService event values missing: connection closed.");
    // The pending read goes with the socket.
    end();
}

void KlyIPCEventChannel::dispatch()
{
    // Remembered to compare after the handler returns. The next header is read only then, so
    // m_message and m_values stay unchanged while the handler uses them.
    KlyIPCSocketChannel* socket = m_socket;
    m_readPos = 0;
    m_handler(m_message);
    // The handler may have closed or replaced the connection.
    if (m_socket == socket && socket != nullptr)
        readHeader();
}

// Hands out m_values in pieces from m_readPos. With 10 bytes held and two requests for 8, the
// first returns 8 with last false, the second 2 with last true.
unsigned KlyIPCEventChannel::readValueBytes(bool& last, unsigned char* buffer, unsigned count)
{
    size_t left = m_values.size() - m_readPos;
    unsigned n = count < left ? count : static_cast<unsigned>(left);
    for (unsigned i = 0; i < n; ++i)
        buffer[i] = m_values[m_readPos + i];
    m_readPos += n;
    last = m_readPos >= m_values.size();
    return n;
}

bool KlyIPCEventChannel::publishEvent(KlyEventSystem& system, EventServiceMsg const& message)
{
    EventServiceMsg_EventDescription const& d = message.event();
    unsigned id = static_cast<unsigned>(d.event_id());
    KlyEventTractor* created = system.Create(system, static_cast<unsigned>(d.group_id()), id, id);
    if (created == nullptr)
        return false;  // the values were read and are dropped
    KlyEvent event(created);
    m_readPos = 0;
    KlyEventStreamReader reader(this, &KlyIPCEventChannel::readValueBytes);
    // Must skip the same types as nextValue: the values lie in the buffer without gaps, so a wrong
    // skip would shift all those that follow.
    for (int i = 0; i < d.parameter_type_size(); ++i)
    {
        uint32_t type = static_cast<uint32_t>(d.parameter_type(i));
        if (type != kTypeNotTransferred)
            system.AppendFromStream(event, type, reader);
    }
    // The publisher lets a sender recognise the event as coming from this channel; the event
    // service compares it so as not to send the event back.
    system.Publish(event, this);
    system.DecrementRef(*created);
    return true;
}

// Reports the full count even on failure; the failure is told by m_out being null, which stops the
// loop in sendEvent and makes it take the event out again.
unsigned KlyIPCEventChannel::writeValueBytes(bool, unsigned char const* bytes, unsigned count)
{
    if (m_out == nullptr || m_out->size() + count > kMaxQueuedBytes + kMaxSendBytes ||
        !reserveMore(*m_out, count))
    {
        m_out = nullptr;  // the event is not sent
        return count;
    }
    for (unsigned i = 0; i < count; ++i)
        m_out->tryAppend(bytes[i]);
    return count;
}

bool KlyIPCEventChannel::sendEvent(KlyEventSystem& system, KlyEventHandle const& handle)
{
    if (m_socket == nullptr || handle.get() == nullptr)
        return false;
    // Below this limit a whole event of up to kMaxSendBytes still fits under the bound that
    // writeValueBytes checks, 4 MiB + 1 MiB.
    if (m_staged.size() >= kMaxQueuedBytes)
    {
        // Said once per full queue: a flood must not flood the trace too.
        if (!m_dropping)
            traceInfo("IPC EventService peer reads too slowly: events dropped.");
        m_dropping = true;
        return false;
    }
    KlyEvent event(handle.get());
    unsigned group = 0;
    unsigned id = 0;
    // An unsigned char holds at most 255, so the frame never announces more types than
    // kMaxParameters lets the reader accept.
    unsigned char count = 0;
    system.GetGroupId(event, group);
    system.GetEventId(event, id);
    system.GetParameterCount(event, count);
    EventServiceMsg message;
    message.set_type(EventServiceMsg::EVENT);
    EventServiceMsg_EventDescription* d = message.mutable_event();
    d->set_group_id(static_cast<int32_t>(group));
    d->set_event_id(static_cast<int32_t>(id));
    for (unsigned i = 0; i < count; ++i)
    {
        KlyEvent reading(handle.get());
        unsigned type = kTypeNotTransferred;
        if (!system.ReadValueType(reading, i, type))
            type = kTypeNotTransferred;
        d->add_parameter_type(static_cast<int32_t>(wireTypeId(type)));
    }
    // Built straight into the queue; an event that cannot be read whole is
    // taken out again.
    size_t before = m_staged.size();
    bool complete = appendFrame(message, kMaxChannelFrame, m_staged);
    m_out = complete ? &m_staged : nullptr;
    for (unsigned i = 0; i < count && m_out != nullptr; ++i)
    {
        // The type is taken from the frame, not from the event, so that the bytes written match
        // what the peer was told to expect.
        uint32_t type = static_cast<uint32_t>(d->parameter_type(static_cast<int>(i)));
        if (type == kTypeNotTransferred)
            continue;
        KlyEvent reading(handle.get());
        system.ReadToStream(reading, i, type, KlyEventStreamWriter(this, &KlyIPCEventChannel::writeValueBytes));
    }
    complete = complete && m_out != nullptr && m_staged.size() - before <= kMaxSendBytes;
    m_out = nullptr;
    if (!complete)
    {
        // Frames staged earlier stay; only the bytes from before onwards, header included, are
        // removed.
        while (m_staged.size() > before)
            m_staged.popBack();
        return false;
    }
    flush();
    return true;
}

bool KlyIPCEventChannel::sendSubscription(unsigned client, unsigned group, unsigned event, int type)
{
    EventServiceMsg m;
    m.set_type(EventServiceMsg::SUBSCRIBE);
    EventServiceMsg_SubscriptionDescription* d = m.mutable_subscription();
    d->set_client_id(static_cast<int32_t>(client & 0xFFu));
    d->set_group_id(static_cast<int32_t>(group));
    d->set_event_id(static_cast<int32_t>(event));
    d->set_subscription_type(type);
    return send(m);
}

bool KlyIPCEventChannel::send(EventServiceMsg const& message)
{
    // Messages share the staged queue with events, so they leave in the order in which they were
    // staged.
    if (m_socket == nullptr || m_staged.size() >= kMaxQueuedBytes)
        return false;
    if (!appendFrame(message, kMaxChannelFrame, m_staged))
        return false;
    flush();
    return true;
}

void KlyIPCEventChannel::flush()
{
    if (m_writeBusy || m_staged.empty() || m_socket == nullptr)
        return;
    // Moved, not appended: the socket reads from m_writing until onWritten, while new frames
    // collect in a fresh m_staged.
    m_writing = static_cast<Bytes&&>(m_staged);
    m_staged = Bytes();
    m_writeBusy = true;
    m_dropping = false;
    if (KlyWorkLoop* loop = m_socket->workLoop())
        loop->PerformTaskDelayed(&m_writeTimeout, kWriteTimeoutMs, 16);
    if (!m_socket->writeAsync(m_writing.data(), static_cast<unsigned>(m_writing.size()),
                              KlyFunctor1<void, unsigned>(this, &KlyIPCEventChannel::onWritten)))
    {
        // Cleared first, so that reset does not cancel a write that never started.
        m_writeBusy = false;
        end();
    }
}

void KlyIPCEventChannel::onWritten(unsigned count)
{
    m_writeBusy = false;
    if (m_socket == nullptr)
        return;
    if (KlyWorkLoop* loop = m_socket->workLoop())
        loop->Cancel(&m_writeTimeout);
    // After a short write the peer would take later frames for the rest of this one, so the
    // connection cannot go on.
    if (count != m_writing.size())
    {
        end();
        return;
    }
    m_writing.clear();
    // Staged bytes go before held events, which keeps the order and limits what is built at a
    // time.
    if (!m_staged.empty())
    {
        flush();
        return;
    }
    pump();
}

bool KlyIPCEventChannel::queueEvent(KlyEventSystem& system, KlyEventHandle const& event)
{
    if (m_socket == nullptr || event.get() == nullptr)
        return false;
    // Only events not yet taken count: with 5000 slots and m_pendingAt at 1000, 4000 wait and one
    // more is accepted.
    if (m_pending.size() - m_pendingAt >= kMaxPendingEvents || !m_pending.tryAppend(Pending{&system, event}))
    {
        // Said once per write: a flood must not flood the trace too.
        if (!m_dropping)
            traceInfo("IPC EventService peer reads too slowly: events dropped.");
        m_dropping = true;
        return false;
    }
    return true;
}

// With three small events held and no write in flight, the first goes out alone, the other two are
// staged and leave together from onWritten. During a write it only stages, up to about
// kBatchBytes.
void KlyIPCEventChannel::pump()
{
    // The first event starts the write; the batch queues behind it.
    while (m_socket != nullptr && m_pendingAt < m_pending.size() && m_staged.size() < kBatchBytes)
    {
        Pending& p = m_pending[m_pendingAt++];
        // Taken out of its slot before sending, because a failed write inside sendEvent can reset
        // the channel and clear m_pending under p.
        KlyEventHandle event = static_cast<KlyEventHandle&&>(p.event);
        sendEvent(*p.system, event);
    }
    if (m_pendingAt >= m_pending.size())
    {
        m_pending.clear();
        m_pendingAt = 0;
    }
}

void KlyIPCEventChannel::onWriteTimeout()
{
    // m_writeBusy stays set on the way into end, so that reset cancels the stuck write before its
    // buffer goes.
    if (!m_writeBusy)
        return;
    traceInfo("IPC EventService peer does not read: connection closed.");
    end();
}

} // namespace ipc
} // namespace kly
