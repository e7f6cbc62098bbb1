#include "KlyIPCDatapoolChannel.h"

#include <stdio.h>
#include <string.h>

#include "KlyDatapoolAccess.h"
#include "KlyDatapoolInterface.h"
#include "KlyIPCDatapoolWire.h"
#include "KlyIPCFraming.h"
#include "KlyIPCSocketChannel.h"
#include "KlyIPCTrace.h"
#include "KlyIPCValueCodec.h"
#include "KlyImageInfo.h"
#include "KlyResourceAlloc.h"
#include "KlyResourcer.h"
#include "pd/KlySocketServicePD.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

using namespace dpwire;

KlyIPCDatapoolChannel::KlyIPCDatapoolChannel()
    : m_loop(nullptr),
      m_access(nullptr),
      m_datapool(nullptr),
      m_resources(nullptr),
      m_socket(nullptr),
      m_socketLoop(nullptr),
      m_held(nullptr),
      m_servingLoop(nullptr),
      m_length(0),
      m_inPos(0),
      m_inEnd(0),
      m_reading(Reading::Header),
      m_have(0),
      m_unit(0),
      m_armedUnit(0),
      m_unitMs(kTimeoutMs),
      m_inUnit(false),
      m_armed(false),
      m_paused(false),
      m_readTask(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::readNext)),
      m_queueTask(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::processQueue)),
      m_readDeadline(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::onReadDeadline)),
      m_writeDeadline(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::onWriteDeadline)),
      m_applyTask(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::applyNext)),
      m_current(kNoContext),
      m_receiving(false),
      m_values(Values::None),
      m_piece(Piece::Fixed),
      m_valueContext(kNoContext),
      m_valueItem(0),
      m_type(0),
      m_left(0),
      m_listLength(0),
      m_index(0),
      m_listBytes(0),
      m_width(0),
      m_imageSize(0),
      m_blockCost(0),
      m_applyPos(0),
      m_applyEnd(0),
      m_applyImage(0),
      m_applyImagesEnd(0),
      m_applyEntry(0),
      m_applyDone(0),
      m_applyBegun(false),
      m_applying(false),
      m_readFailed(false),
      m_collect(nullptr),
      m_collectNeeded(0),
      m_collectFailed(false),
      m_stagedReplyBytes(0),
      m_writeBusy(false),
      m_building(false),
      m_sendContext(kNoContext),
      m_sendAt(0),
      m_resuming(false),
      m_memImage(KLY_RESOURCE_NO_TYPE),
      m_memImageLooked(false)
{
    memset(m_accepted, 0, sizeof(m_accepted));
    memset(m_connected, 0, sizeof(m_connected));
    memset(m_prepared, 0, sizeof(m_prepared));
    memset(m_observed, 0, sizeof(m_observed));
    memset(m_written, 0, sizeof(m_written));
    memset(m_asked, 0, sizeof(m_asked));
    memset(m_imageHeader, 0, sizeof(m_imageHeader));
    memset(m_piece4, 0, sizeof(m_piece4));
}

KlyIPCDatapoolChannel::~KlyIPCDatapoolChannel()
{
    close();
    delete m_held;  // the socket goes back
}

uint16_t KlyIPCDatapoolChannel::itemContext(uint32_t)
{
    return m_current;
}

uint16_t KlyIPCDatapoolChannel::mapContext(uint16_t context, uint32_t)
{
    return context;
}

void KlyIPCDatapoolChannel::collectChanges(uint16_t context, kly::memory::GrowArray<uint32_t>& items)
{
    m_access->fetch(wordOf(context), KlyDpFetchCallback::fromCallable([&items](uint32_t const* ids, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            items.tryAppend(ids[i]);
    }));
}

bool KlyIPCDatapoolChannel::start(KlyIPCSocketChannel* channel)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_access == nullptr || m_datapool == nullptr || m_loop == nullptr || m_socket != nullptr || channel == nullptr)
        return false;
    // One loop for reading, replying and sending: the socket's.
    KlyWorkLoop* loop = channel->workLoop() != nullptr ? channel->workLoop() : m_loop;
    delete m_held;  // the last connection, closed
    m_held = channel;
    m_servingLoop = loop;
    m_socket = channel;
    m_socketLoop = loop;
    if (loop->PerformTask(&m_readTask, 16))
        return true;
    m_held = nullptr;  // the caller keeps it
    m_socket = nullptr;
    m_socketLoop = nullptr;
    return false;
}

bool KlyIPCDatapoolChannel::close()
{
    // A block whose end arrived is whole: what is left of its apply is
    // written and committed before the connection goes (there is no
    // discard to undo half of it).
    if (m_applying)
    {
        if (m_socketLoop != nullptr)
            m_socketLoop->Cancel(&m_applyTask);
        applySlice(true);
        finishApply(false);
    }
    KlyIPCSocketChannel* socket = nullptr;
    KlyWorkLoop* loop = nullptr;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        socket = m_socket;
        loop = m_socketLoop;
        m_socket = nullptr;
        m_socketLoop = nullptr;
        m_queue.clear();
    }
    // The datapool is never called under the mutex.
    for (unsigned c = 0; c < 256; ++c)
    {
        if (m_observed[c] && m_access != nullptr)
            m_access->setNotifyCallback(wordOf(static_cast<uint16_t>(c)), KlyDpWakeCallback());
        m_observed[c] = false;
    }
    if (loop != nullptr)
    {
        // Cancelled before the socket goes back: an own loop may end after.
        loop->Cancel(&m_readTask);
        loop->Cancel(&m_queueTask);
        loop->Cancel(&m_readDeadline);
        loop->Cancel(&m_writeDeadline);
        loop->Cancel(&m_applyTask);
    }
    if (socket != nullptr)
    {
        // Pending reads and writes are forgotten with the socket, so the
        // buffers they used can go afterwards. The socket object stays
        // until the channel goes: its loop lives as long as it is held.
        socket->close(KlyFunctor1<void, unsigned>());
    }
    m_body.clear();
    m_in = Bytes();
    m_inPos = m_inEnd = 0;
    m_reading = Reading::Header;
    m_have = 0;
    m_inUnit = false;
    m_armed = false;
    m_paused = false;
    // A block that did not end leaves nothing: its staged values go.
    dropBlock();
    memset(m_written, 0, sizeof(m_written));
    m_receiving = false;
    m_current = kNoContext;
    m_writingBytes.clear();
    m_staged.clear();
    m_stagedReplyBytes = 0;
    m_writeBusy = false;
    m_building = false;
    m_resuming = false;
    m_sendItems.clear();
    m_windows.clear();
    m_seen.clear();
    m_values = Values::None;
    m_image = KlyResourceHandle();
    m_pixels.reset();
    return socket != nullptr;
}

void KlyIPCDatapoolChannel::fail()
{
    if (m_socket == nullptr)
        return;
    traceInfo("IPC Datapool channel closed.");
    // Copied first: once closed, the owner may free this channel.
    KlyFunctor1<void, KlyIPCDatapoolChannel*> ended = m_ended;
    close();
    ended(this);
}

void KlyIPCDatapoolChannel::queueChange(uint8_t kind, uint16_t context)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_socket == nullptr)
        return;
    if (kind == 1)
    {
        // Changes of a context coalesce: one entry sends all of them.
        for (Change const& c : m_queue)
        {
            if (c.kind == 1 && c.context == context)
                return;
        }
    }
    m_queue.tryAppend(Change{kind, context});
}

void KlyIPCDatapoolChannel::connectContext(uint16_t context)
{
    queueChange(0, context);
    postQueueTask();
}

void KlyIPCDatapoolChannel::postQueueTask()
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_socket != nullptr)
        m_socketLoop->PerformTask(&m_queueTask, 16);
}

// --- Reading ----------------------------------------------------------------

void KlyIPCDatapoolChannel::armRead(unsigned ms)
{
    if (m_socketLoop == nullptr)
        return;
    m_socketLoop->Cancel(&m_readDeadline);
    m_socketLoop->PerformTaskDelayed(&m_readDeadline, ms, 16);
}

void KlyIPCDatapoolChannel::onReadDeadline()
{
    traceInfo("IPC Datapool peer too slow: channel closed.");
    fail();
}

void KlyIPCDatapoolChannel::onWriteDeadline()
{
    traceInfo("IPC Datapool peer does not read: channel closed.");
    fail();
}

// A frame or a value begins: it gets ms from the first wait for its bytes.
void KlyIPCDatapoolChannel::startUnit(unsigned ms)
{
    ++m_unit;
    m_unitMs = ms;
    m_inUnit = true;
}

void KlyIPCDatapoolChannel::readNext()
{
    if (m_socket == nullptr)
        return;
    if (m_in.size() < kReadChunk && !appendZeros(m_in, kReadChunk - m_in.size()))
    {
        fail();
        return;
    }
    requestBytes();
}

// Everything taken is used: the next bytes are awaited. The first byte of a
// frame may take any time; a unit begun waits at most its deadline.
void KlyIPCDatapoolChannel::requestBytes()
{
    m_inPos = m_inEnd = 0;
    if (m_inUnit && (!m_armed || m_armedUnit != m_unit))
    {
        armRead(m_unitMs);
        m_armed = true;
        m_armedUnit = m_unit;
    }
    else if (!m_inUnit && m_armed)
    {
        m_socketLoop->Cancel(&m_readDeadline);
        m_armed = false;
    }
    if (!m_socket->readSomeAsync(m_in.data(), kReadChunk,
                                 KlyFunctor1<void, unsigned>(this, &KlyIPCDatapoolChannel::onBytes)))
        fail();
}

void KlyIPCDatapoolChannel::onBytes(unsigned count)
{
    if (m_socket == nullptr)
        return;
    if (count == 0 || count > kReadChunk)
    {
        fail();
        return;
    }
    m_inPos = 0;
    m_inEnd = count;
    consume();
}

// One pass: every frame and value complete in the bytes taken is handled;
// a piece that goes on in the next bytes is kept where it belongs (the
// header, the frame's buffer, the staged block, the image's pixels).
void KlyIPCDatapoolChannel::consume()
{
    if (m_applying)
    {
        m_paused = true;  // goes on after the commit
        return;
    }
    m_paused = false;
    while (m_socket != nullptr && m_inPos < m_inEnd)
    {
        bool ok = m_reading == Reading::Header ? takeHeader() : m_reading == Reading::Body ? takeBody() : takeValues();
        if (!ok)
            return;
    }
    if (m_socket != nullptr)
        requestBytes();
}

bool KlyIPCDatapoolChannel::takeHeader()
{
    if (m_have == 0)
        startUnit(kTimeoutMs);
    size_t n = 4 - static_cast<size_t>(m_have);
    if (n > m_inEnd - m_inPos)
        n = m_inEnd - m_inPos;
    memcpy(m_header + m_have, m_in.data() + m_inPos, n);
    m_inPos += n;
    m_have += n;
    if (m_have < 4)
        return true;
    m_have = 0;
    FrameLength length = readFrameLength(m_header, kMaxFrame, m_length);
    if (length == FrameLength::TooLarge)
    {
        fail();
        return false;
    }
    if (length == FrameLength::Empty)
        return frameDone();  // an empty message fails the required check
    m_body.clear();
    if (!appendZeros(m_body, m_length))
    {
        fail();
        return false;
    }
    m_reading = Reading::Body;
    return true;
}

bool KlyIPCDatapoolChannel::takeBody()
{
    size_t n = m_length - static_cast<size_t>(m_have);
    if (n > m_inEnd - m_inPos)
        n = m_inEnd - m_inPos;
    memcpy(m_body.data() + m_have, m_in.data() + m_inPos, n);
    m_inPos += n;
    m_have += n;
    if (m_have < m_length)
        return true;
    m_have = 0;
    DatapoolMsg message;
    bool parsed = parseFrameBody(message, m_body.data(), m_length);
    m_body.clear();
    if (!parsed)
        return frameDone();
    switch (handle(message))
    {
    case Handled::Failed:
        fail();
        return false;
    case Handled::Done:
        if (!frameDone())
            return false;
        if (m_applying)
            return pauseReading();  // nothing of what follows is read before the commit
        return message.type() == DatapoolMsg::CONNECT ? answered() : true;
    case Handled::ReadValues:
        break;
    }
    if (m_socket == nullptr)
        return false;
    m_reading = Reading::Values;
    startValue();
    return true;
}

// After a frame that was answered: the rest of what arrived waits until the
// answers are written, so that an answer goes out before anything later
// can end the connection (and a peer that does not read is not read).
bool KlyIPCDatapoolChannel::answered()
{
    if (m_socket == nullptr)
        return false;
    if (!writing())
        return true;
    return pauseReading();
}

bool KlyIPCDatapoolChannel::pauseReading()
{
    m_paused = true;
    if (m_armed)
    {
        m_socketLoop->Cancel(&m_readDeadline);
        m_armed = false;
    }
    return false;
}

// The frame and its values are in: the next frame is read.
bool KlyIPCDatapoolChannel::frameDone()
{
    m_values = Values::None;
    m_reading = Reading::Header;
    m_have = 0;
    m_inUnit = false;
    return m_socket != nullptr;
}

KlyIPCDatapoolChannel::Handled KlyIPCDatapoolChannel::handle(DatapoolMsg const& message)
{
    switch (message.type())
    {
    case DatapoolMsg::CONNECT:
        return onConnect(message.connect()) ? Handled::Done : Handled::Failed;
    case DatapoolMsg::CONNECTED:
        onConnected(message.connected().context_id());
        return Handled::Done;
    case DatapoolMsg::CLOSED:
        onClosed(message.closed().context_id());
        return Handled::Done;
    case DatapoolMsg::BLOCK_START:
        // What was staged outside a block goes with it.
        dropBlock();
        m_current = kNoContext;
        memset(m_written, 0, sizeof(m_written));
        m_receiving = true;
        return Handled::Done;
    case DatapoolMsg::CONTEXT:
    {
        uint32_t c = message.context().context_id();
        m_current = c < 256 ? static_cast<uint16_t>(c) : kNoContext;
        return Handled::Done;
    }
    case DatapoolMsg::SCALAR:
        return beginScalar(message.scalar().item_id());
    case DatapoolMsg::LIST:
        return beginList(message.list().item_id(), message.list().count(), nullptr);
    case DatapoolMsg::WINDOWED_LIST:
        return beginList(message.windowed_list().item_id(), message.windowed_list().length(),
                         &message.windowed_list());
    case DatapoolMsg::BLOCK_END:
        blockEnd();
        return Handled::Done;
    case DatapoolMsg::ACKNOWLEDGE:
        postQueueTask();
        return Handled::Done;
    default:
        return Handled::Done;
    }
}

bool KlyIPCDatapoolChannel::onConnect(DatapoolMsg_Connect const& connect)
{
    uint32_t id = connect.context_id();
    // A fingerprint of another length matches nothing (not even a context
    // whose declared fingerprint is 16 zero bytes).
    uint8_t wanted[16] = {0};
    bool ok = id < 256 && connect.fingerprint().size() == 16;
    if (ok)
        memcpy(wanted, connect.fingerprint().data(), 16);
    uint16_t context = static_cast<uint16_t>(id < 256 ? id : 0);
    uint8_t declared[16];
    ok = ok && m_access->getFingerprint(wordOf(context), declared) == S::OK && memcmp(declared, wanted, 16) == 0;
    ok = ok && !m_accepted[context] && !m_connected[context];
    ok = ok && !m_servedElsewhere(context, this);
    ok = ok && prepare(context);
    DatapoolMsg reply;
    if (!ok)
    {
        reply.set_type(DatapoolMsg::CLOSED);
        // Context numbers above 8 bits are answered as they came.
        reply.mutable_closed()->set_context_id(id);
        send(reply, nullptr, 0, true);
        return true;
    }
    m_accepted[context] = true;
    reply.set_type(DatapoolMsg::CONNECTED);
    reply.mutable_connected()->set_context_id(id);
    send(reply, nullptr, 0, true);
    observe(context);
    return true;
}

// The peer serves a context this end asked for: the contexts that read what
// it writes are observed for those items, the contexts that write what it
// reads are prepared. An answer nobody asked for is ignored.
void KlyIPCDatapoolChannel::onConnected(uint32_t id)
{
    if (id >= 256 || !m_asked[id] || m_connected[id] || m_accepted[id])
        return;
    uint16_t context = static_cast<uint16_t>(id);
    m_connected[context] = true;
    bool readers[256] = {false};
    bool writers[256] = {false};
    collectReaders(context, readers);
    KlyDatapoolAccess* access = m_access;
    access->enumerateItems(wordOf(context), true, false,
                           KlyDpEnumerateCallback::fromCallable([&](unsigned word, unsigned item) {
                               uint16_t w = 0;
                               if (access->getWriterContext(word, item, w) == S::OK && w < 256 && w != context)
                                   writers[w] = true;
                           }));
    for (unsigned c = 0; c < 256; ++c)
    {
        uint16_t other = static_cast<uint16_t>(c);
        if (readers[c] && prepare(other))
            observe(other, context);
        if (writers[c])
            prepare(other);
    }
}

void KlyIPCDatapoolChannel::onClosed(uint32_t id)
{
    if (id >= 256 || !m_connected[id])
        return;
    uint16_t context = static_cast<uint16_t>(id);
    m_connected[context] = false;
    m_asked[context] = false;
    bool readers[256] = {false};
    collectReaders(context, readers);
    for (unsigned c = 0; c < 256; ++c)
    {
        if (!readers[c] || !m_observed[c])
            continue;
        m_access->setNotifyCallback(wordOf(static_cast<uint16_t>(c)), KlyDpWakeCallback());
        m_observed[c] = false;
    }
}

// Marks the other contexts that read an item the context writes.
void KlyIPCDatapoolChannel::collectReaders(uint16_t context, bool readers[256])
{
    KlyDatapoolAccess* access = m_access;
    access->enumerateItems(wordOf(context), false, true,
                           KlyDpEnumerateCallback::fromCallable([&](unsigned word, unsigned item) {
                               uint16_t r = 0;
                               if (access->getReaderContext(word, item, r) == S::OK && r < 256 && r != context)
                                   readers[r] = true;
                           }));
}

bool KlyIPCDatapoolChannel::prepare(uint16_t context)
{
    if (m_prepared[context])
        return true;
    m_prepared[context] = true;
    bool ok = m_datapool->loadContextValues(context) == S::OK && m_access->commit(wordOf(context)) == S::OK;
    if (!ok)
        m_prepared[context] = false;  // tried again next time
    return ok;
}

bool KlyIPCDatapoolChannel::observe(uint16_t context, uint16_t writer)
{
    if (!m_observed[context])
    {
        m_observed[context] = true;
        KlyIPCDatapoolChannel* self = this;
        if (m_access->setNotifyCallback(wordOf(context), KlyDpWakeCallback::fromCallable([self, context] {
                self->notified(context);
            })) != S::OK)
        {
            m_observed[context] = false;
            return false;
        }
    }
    KlyDatapoolAccess* access = m_access;
    S st = m_access->enumerateItems(wordOf(context), true, false,
                                    KlyDpEnumerateCallback::fromCallable([access, writer](unsigned word, unsigned item) {
                                        uint16_t w = 0;
                                        if (writer == kNoContext ||
                                            (access->getWriterContext(word, item, w) == S::OK && w == writer))
                                            access->observe(word, item);
                                    }));
    if (st != S::OK)
        return false;
    notified(context);
    return true;
}

void KlyIPCDatapoolChannel::notified(uint16_t context)
{
    // Any thread (a core committing): queue only.
    queueChange(1, context);
    postQueueTask();
}

unsigned short KlyIPCDatapoolChannel::memImageFormat()
{
    if (!m_memImageLooked && m_resources != nullptr)
    {
        m_memImage = m_resources->findType("mem_image");
        m_memImageLooked = true;
    }
    return m_memImage;
}

// --- Writing ----------------------------------------------------------------

// Queues the frame and its values behind what is being written. A reply
// (the answers to what the peer sent) finding kMaxQueuedReplyBytes of
// replies queued ends the connection: the peer sends without reading. The
// model's blocks queued there do not count: a peer that reads them is not
// dropped while a large block goes out.
bool KlyIPCDatapoolChannel::send(DatapoolMsg const& message, uint8_t const* values, size_t valueBytes, bool reply)
{
    if (m_socket == nullptr)
        return false;
    if (reply && m_stagedReplyBytes >= kMaxQueuedReplyBytes)
    {
        traceInfo("IPC Datapool peer does not read its replies: channel closed.");
        fail();
        return false;
    }
    size_t before = m_staged.size();
    if (!appendFrame(message, kMaxFrame, m_staged) || !reserveMore(m_staged, valueBytes))
    {
        while (m_staged.size() > before)
            m_staged.popBack();
        return false;
    }
    size_t at = m_staged.size();
    appendZeros(m_staged, valueBytes);  // room reserved above
    if (valueBytes != 0)
        memcpy(m_staged.data() + at, values, valueBytes);
    if (reply)
        m_stagedReplyBytes += m_staged.size() - before;
    if (!m_building)
        flush();
    return m_socket != nullptr;
}

// Starts writing what is queued unless a write is in flight; each write has
// kTimeoutMs per started kImageSlice bytes.
void KlyIPCDatapoolChannel::flush()
{
    if (m_writeBusy || m_staged.empty() || m_socket == nullptr)
        return;
    m_writingBytes = static_cast<Bytes&&>(m_staged);
    m_staged = Bytes();
    m_stagedReplyBytes = 0;
    m_writeBusy = true;
    uint64_t size = m_writingBytes.size();
    unsigned slices = static_cast<unsigned>((size + kImageSlice - 1) / kImageSlice);
    m_socketLoop->Cancel(&m_writeDeadline);
    m_socketLoop->PerformTaskDelayed(&m_writeDeadline, kTimeoutMs * slices, 16);
    if (!m_socket->writeAsync(m_writingBytes.data(), static_cast<unsigned>(size),
                              KlyFunctor1<void, unsigned>(this, &KlyIPCDatapoolChannel::onWritten)))
        fail();
}

void KlyIPCDatapoolChannel::onWritten(unsigned count)
{
    m_writeBusy = false;
    if (m_socket == nullptr)
        return;
    m_socketLoop->Cancel(&m_writeDeadline);
    if (count != m_writingBytes.size())
    {
        // A peer that is gone: the connection ends here, also while the
        // model keeps committing.
        fail();
        return;
    }
    m_writingBytes.clear();
    if (!m_staged.empty())
    {
        flush();
        return;
    }
    // Reading that waited for the answers goes on.
    if (m_paused && !m_applying)
    {
        consume();
        if (m_socket == nullptr)
            return;
    }
    // Everything is out: changes that waited go now.
    postQueueIfWaiting();
}

// Posts the queue task when changes wait in the queue or a resume is due.
void KlyIPCDatapoolChannel::postQueueIfWaiting()
{
    bool pending = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        pending = !m_queue.empty() || m_resuming;
    }
    if (pending)
        postQueueTask();
}

bool KlyIPCDatapoolChannel::sendContextMessage(int type, uint16_t context)
{
    DatapoolMsg m;
    m.set_type(static_cast<DatapoolMsg::Type>(type));
    m.mutable_context()->set_context_id(context);
    return send(m);
}

bool KlyIPCDatapoolChannel::sendBare(int type, bool reply)
{
    DatapoolMsg m;
    m.set_type(static_cast<DatapoolMsg::Type>(type));
    return send(m, nullptr, 0, reply);
}

} // namespace ipc
} // namespace kly
