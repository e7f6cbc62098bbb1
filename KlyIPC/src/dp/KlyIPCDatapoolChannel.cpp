#include "KlyIPCDatapoolChannel.h"

#include <stdio.h>
#include <string.h>

#include "KlyDatapoolAccess.h"
#include "KlyDatapoolInterface.h"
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

namespace {

typedef kly::memory::GrowArray<uint8_t> Bytes;
typedef KlyDatapoolStatus S;

using dpfit::kImageHeaderBytes;
using dpfit::kImageType;
using dpfit::kMaxListLength;
using dpfit::imageFits;
using dpfit::listElementType;
using dpfit::listFits;
using dpfit::streamScalar;

unsigned wordOf(uint16_t context)
{
    return 0x100u | context;
}

uint32_t const kListEnd = 0xFFFFFFFFu;

void appendBigEndian(Bytes& out, uint32_t v)
{
    out.tryAppend(static_cast<uint8_t>(v >> 24));
    out.tryAppend(static_cast<uint8_t>(v >> 16));
    out.tryAppend(static_cast<uint8_t>(v >> 8));
    out.tryAppend(static_cast<uint8_t>(v));
}

uint32_t bigEndianAt(uint8_t const* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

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

uint16_t KlyIPCDatapoolChannel::receivingContext(uint32_t item)
{
    uint16_t context = itemContext(item);
    // Values go only into a context this end accepted, or, on the end that
    // mirrors, under a context that the peer serves for it.
    bool mirrored = m_current < 256 && m_connected[m_current];
    if (context == kNoContext || !(isAccepted(context) || (mirrored && context < 256)))
    {
        traceInfo("IPC Datapool value outside an accepted context: channel closed.");
        return kNoContext;
    }
    return context;
}

// A list's elements: LIST gives count values in order, WINDOWED_LIST the
// windows, the length and (index, value) pairs up to FF FF FF FF. They are
// staged with the block (see stage); an element that cannot be read ends
// the connection (values have no length).
//
// The list budget: at most kMaxFrame bytes follow the frame, everything
// counted (index words, image headers, the end mark), as they are read; a
// LIST whose count needs more even at its elements' smallest size is
// refused, and so are windows of more than kMaxWindowedElements elements
// together. An index outside the windows, or received twice, ends the
// connection too.
KlyIPCDatapoolChannel::Handled KlyIPCDatapoolChannel::beginList(uint32_t item, uint32_t count,
                                                                DatapoolMsg_WindowedList const* windowed)
{
    uint16_t context = receivingContext(item);
    if (context == kNoContext || count > kMaxListLength)
        return Handled::Failed;
    unsigned type = 0;
    if (m_access->getType(wordOf(context), item, type, true) != S::OK)
        return Handled::Failed;
    int element = listElementType(type);
    if (element < 0)
        return Handled::Failed;
    m_valueContext = context;
    m_valueItem = item;
    m_type = static_cast<unsigned>(element);
    m_listBytes = 0;
    if (windowed == nullptr)
    {
        if (!listFits(static_cast<unsigned>(element), count, kMaxFrame))
        {
            traceInfo("IPC Datapool list over its byte budget: channel closed.");
            return Handled::Failed;
        }
        if (!stage(Values::Append, context, item, m_type, count))
            return Handled::Failed;
        if (count == 0)
            return Handled::Done;
        m_values = Values::Append;
        m_left = count;
        return Handled::ReadValues;
    }
    int pairs = windowed->window_start_size() < windowed->window_count_size() ? windowed->window_start_size()
                                                                              : windowed->window_count_size();
    if (pairs > 256)
        pairs = 256;  // window numbers are 8-bit
    uint64_t windowedElements = 0;
    for (int w = 0; w < pairs; ++w)
        windowedElements += windowed->window_count(w);
    if (windowedElements > kMaxWindowedElements)
    {
        traceInfo("IPC Datapool list windows over their budget: channel closed.");
        return Handled::Failed;
    }
    if (!stage(Values::Windowed, context, item, m_type, count) ||
        !chargeBlock(static_cast<uint64_t>(pairs) * dpfit::kWindowCost))
        return Handled::Failed;
    m_windows.clear();
    m_seen.clear();
    for (int w = 0; w < pairs; ++w)
    {
        uint32_t start = windowed->window_start(w), n = windowed->window_count(w);
        if (!m_windows.tryAppend(start) || !m_windows.tryAppend(n) || !m_blockWindows.tryAppend(start) ||
            !m_blockWindows.tryAppend(n))
            return Handled::Failed;
    }
    m_block.back().windows = static_cast<uint32_t>(pairs);
    if (!appendZeros(m_seen, static_cast<size_t>((windowedElements + 7) / 8)))
        return Handled::Failed;
    m_values = Values::Windowed;
    m_listLength = count;
    m_piece = Piece::Index;  // the first index word comes next
    return Handled::ReadValues;
}

bool KlyIPCDatapoolChannel::takeIndex(uint32_t index)
{
    uint64_t position = 0;
    for (size_t k = 0; k + 1 < m_windows.size(); k += 2)
    {
        uint32_t start = m_windows[k], n = m_windows[k + 1];
        if (index >= start && index - start < n)
        {
            position += index - start;
            uint8_t bit = static_cast<uint8_t>(1u << (position % 8));
            if (m_seen[static_cast<size_t>(position / 8)] & bit)
            {
                traceInfo("IPC Datapool list index received twice: channel closed.");
                return false;
            }
            m_seen[static_cast<size_t>(position / 8)] |= bit;
            return true;
        }
        position += n;
    }
    traceInfo("IPC Datapool list index outside its windows: channel closed.");
    return false;
}

KlyIPCDatapoolChannel::Handled KlyIPCDatapoolChannel::beginScalar(uint32_t item)
{
    uint16_t context = receivingContext(item);
    if (context == kNoContext)
        return Handled::Failed;
    unsigned type = 0;
    if (m_access->getType(wordOf(context), item, type, true) != S::OK)
        return Handled::Failed;
    if (type != kImageType && !streamScalar(type))
        return Handled::Failed;  // the value cannot be taken, nor skipped
    if (!stage(Values::Scalar, context, item, type, 0))
        return Handled::Failed;
    m_valueContext = context;
    m_valueItem = item;
    m_type = type;
    m_values = Values::Scalar;
    return Handled::ReadValues;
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

// A new entry of the staged block; its bytes and images follow.
bool KlyIPCDatapoolChannel::stage(Values kind, uint16_t context, uint32_t item, unsigned type, uint32_t count)
{
    Staged s;
    s.kind = kind;
    s.context = context;
    s.item = item;
    s.type = type;
    s.count = count;
    s.windows = 0;
    s.windowsAt = m_blockWindows.size();
    s.bytesAt = m_blockBytes.size();
    s.imagesAt = m_blockImages.size();
    return chargeBlock(dpfit::kEntryCost) && m_block.tryAppend(s);
}

// What the block holds besides its value bytes (records, window pairs,
// image resources) counts against its budget too.
bool KlyIPCDatapoolChannel::chargeBlock(uint64_t cost)
{
    m_blockCost += cost;
    if (m_blockCost > kMaxBlockBytes)
    {
        traceInfo("IPC Datapool block over its byte budget: channel closed.");
        fail();
        return false;
    }
    return true;
}

bool KlyIPCDatapoolChannel::stageBytes(uint8_t const* bytes, size_t count)
{
    if (!m_blockBytes.append(bytes, count))
    {
        fail();
        return false;
    }
    return true;
}

// Whole list values in hand (count of them, bytes long) staged together;
// the list's frame ends with its last one.
bool KlyIPCDatapoolChannel::stageWholeValues(uint8_t const* bytes, size_t count, uint32_t values)
{
    if (!countValueBytes(count) || !stageBytes(bytes, count))
        return false;
    m_inPos += count;
    m_left -= values;
    if (m_left == 0)
        return frameDone();
    startValue();
    return true;
}

// Every byte after a value frame counts against the block's budget, and
// after a list frame against the list's.
bool KlyIPCDatapoolChannel::countValueBytes(uint64_t count)
{
    if (m_values == Values::Append || m_values == Values::Windowed)
    {
        m_listBytes += count;
        if (m_listBytes > kMaxFrame)
        {
            traceInfo("IPC Datapool list over its byte budget: channel closed.");
            fail();
            return false;
        }
    }
    return chargeBlock(count);
}

// The next value of the frame begins (for a windowed list its index word
// first, set by the caller): each has its own deadline.
void KlyIPCDatapoolChannel::startValue()
{
    startUnit(kTimeoutMs);
    m_have = 0;
    if (m_values == Values::Windowed && m_piece == Piece::Index)
        return;
    if (m_type == kImageType)
    {
        m_piece = Piece::ImageHeader;
        return;
    }
    int width = valueWidth(m_type);
    m_width = width > 0 ? static_cast<unsigned>(width) : 0;
    m_piece = width == 0 ? Piece::Text : Piece::Fixed;
}

// Takes the values' bytes that arrived: the whole numbers and texts of a LIST
// in hand many at a time, a text's piece up to its zero byte, image pixels as
// blocks.
bool KlyIPCDatapoolChannel::takeValues()
{
    while (m_socket != nullptr && m_reading == Reading::Values && m_inPos < m_inEnd)
    {
        uint8_t const* p = m_in.data() + m_inPos;
        size_t avail = m_inEnd - m_inPos;
        switch (m_piece)
        {
        case Piece::Fixed:
        {
            if (m_width == 0)
            {
                fail();
                return false;
            }
            if (m_have == 0 && m_values == Values::Append && avail >= m_width)
            {
                // Whole elements in hand: staged together.
                size_t n = avail / m_width;
                if (n > m_left)
                    n = m_left;
                if (!stageWholeValues(p, n * m_width, static_cast<uint32_t>(n)))
                    return false;
                break;
            }
            size_t n = m_width - static_cast<size_t>(m_have);
            if (n > avail)
                n = avail;
            if (!countValueBytes(n) || !stageBytes(p, n))
                return false;
            m_inPos += n;
            m_have += n;
            if (m_have == m_width && !valueDone())
                return false;
            break;
        }
        case Piece::Text:
        {
            if (m_have == 0 && m_values == Values::Append)
            {
                // Whole texts in hand: staged together.
                size_t bytes = 0;
                uint32_t n = 0;
                while (n < m_left && bytes < avail)
                {
                    void const* end = memchr(p + bytes, 0, avail - bytes);
                    if (end == nullptr)
                        break;
                    size_t length = static_cast<size_t>(static_cast<uint8_t const*>(end) - (p + bytes)) + 1;
                    if (!dpfit::textFits(length))
                        break;  // refused below
                    bytes += length;
                    ++n;
                }
                if (n != 0)
                {
                    if (!stageWholeValues(p, bytes, n))
                        return false;
                    break;
                }
            }
            void const* zero = memchr(p, 0, avail);
            size_t n = zero != nullptr ? static_cast<size_t>(static_cast<uint8_t const*>(zero) - p) + 1 : avail;
            if (!dpfit::textFits(m_have + n))
            {
                traceInfo("IPC Datapool text value too long: channel closed.");
                fail();
                return false;
            }
            if (!countValueBytes(n) || !stageBytes(p, n))
                return false;
            m_inPos += n;
            m_have += n;
            if (zero != nullptr && !valueDone())
                return false;
            break;
        }
        case Piece::Index:
        {
            size_t n = 4 - static_cast<size_t>(m_have);
            if (n > avail)
                n = avail;
            if (!countValueBytes(n))
                return false;
            memcpy(m_piece4 + m_have, p, n);
            m_inPos += n;
            m_have += n;
            if (m_have < 4)
                break;
            m_have = 0;
            uint32_t index = bigEndianAt(m_piece4);
            if (index == kListEnd)
            {
                if (!frameDone())
                    return false;
                break;
            }
            if (index >= m_listLength || !takeIndex(index) || !stageBytes(m_piece4, 4))
            {
                fail();
                return false;
            }
            // The element follows, within the index word's deadline.
            m_piece = Piece::Fixed;
            if (m_type == kImageType)
                m_piece = Piece::ImageHeader;
            else
            {
                int width = valueWidth(m_type);
                m_width = width > 0 ? static_cast<unsigned>(width) : 0;
                m_piece = width == 0 ? Piece::Text : Piece::Fixed;
            }
            break;
        }
        case Piece::ImageHeader:
        {
            size_t n = kImageHeaderBytes - static_cast<size_t>(m_have);
            if (n > avail)
                n = avail;
            if (!countValueBytes(n))
                return false;
            memcpy(m_imageHeader + m_have, p, n);
            m_inPos += n;
            m_have += n;
            if (m_have < kImageHeaderBytes)
                break;
            m_have = 0;
            if (!imageHeaderDone())
            {
                fail();
                return false;
            }
            if (m_imageSize == 0)
            {
                if (!valueDone())
                    return false;
                break;
            }
            // Large images get their time per started slice.
            m_piece = Piece::ImagePixels;
            startUnit(kTimeoutMs * static_cast<unsigned>((m_imageSize + kImageSlice - 1) / kImageSlice));
            break;
        }
        case Piece::ImagePixels:
        {
            uint64_t n = m_imageSize - m_have;
            if (n > avail)
                n = avail;
            if (!countValueBytes(n))
                return false;
            memcpy(m_pixels->getBuffer() + m_have, p, static_cast<size_t>(n));
            m_inPos += static_cast<size_t>(n);
            m_have += n;
            if (m_have == m_imageSize && !valueDone())
                return false;
            break;
        }
        }
    }
    return m_socket != nullptr;
}

// A value is in: an image goes with the staged block's images; the frame
// goes on with its next value or ends.
bool KlyIPCDatapoolChannel::valueDone()
{
    m_have = 0;
    if (m_type == kImageType)
    {
        KlyResourceHandle image;
        if (!takeImage(image) || !m_blockImages.tryAppend(image))
        {
            fail();
            return false;
        }
    }
    switch (m_values)
    {
    case Values::Append:
        if (--m_left > 0)
        {
            startValue();
            return true;
        }
        return frameDone();
    case Values::Windowed:
        m_piece = Piece::Index;
        startValue();
        return true;
    default:
        return frameDone();
    }
}

// An image block's header: a block whose rows cannot hold their pixels,
// more than kMaxImageBytes of pixels, an unknown layout or pixel code, or an
// end without "mem_image" is refused (nothing more is read and the
// connection ends). Else the resource is made and the pixel buffer waits.
bool KlyIPCDatapoolChannel::imageHeaderDone()
{
    uint8_t const* h = m_imageHeader;
    uint32_t const width = bigEndianAt(h), height = bigEndianAt(h + 4), bytesPerRow = bigEndianAt(h + 8),
                   code = bigEndianAt(h + 12), layout = bigEndianAt(h + 16);
    uint64_t const size = uint64_t(height) * bytesPerRow;
    // A list's image has what is left of the list's budget.
    bool inList = m_values == Values::Append || m_values == Values::Windowed;
    uint64_t const limit = !inList ? kMaxImageBytes : m_listBytes < kMaxFrame ? kMaxFrame - m_listBytes : 0;
    unsigned short format = memImageFormat();
    if (m_resources == nullptr || format == KLY_RESOURCE_NO_TYPE)
    {
        traceInfo("IPC Datapool image refused: no \"mem_image\" format here.");
        return false;
    }
    if (size != 0 && !imageFits(width, height, bytesPerRow, code, layout, limit))
    {
        traceInfo("IPC Datapool malformed image block refused: channel closed.");
        return false;
    }
    if (!chargeBlock(dpfit::kImageCost))
        return false;
    KlyResourceValue resource = m_resources->createResource(kImageType, false, KLY_RESOURCE_NO_TYPE);
    if (resource == 0)
        return false;
    m_image.reset(resource, m_resources);
    m_imageSize = size;
    m_pixels.reset();
    if (size == 0)
        return true;  // an image without data
    m_pixels = KlyImageRef<MemManagerImageDataProxy>(MemManagerImageDataProxy::create(static_cast<uint32_t>(size)));
    return !m_pixels.isNull();
}

// The received image's pixels become its "mem_image" data.
bool KlyIPCDatapoolChannel::takeImage(KlyResourceHandle& out)
{
    out = m_image;
    m_image = KlyResourceHandle();
    if (m_imageSize == 0)
        return true;
    uint8_t const* h = m_imageHeader;
    KlyImageInfo* image = klyres::createData<KlyImageInfo>(memImageFormat(), static_cast<KlyResourceLoader*>(nullptr));
    if (image == nullptr)
        return false;
    image->width = bigEndianAt(h);
    image->height = bigEndianAt(h + 4);
    image->bytesPerRow = bigEndianAt(h + 8);
    image->code = bigEndianAt(h + 12);
    image->layout = bigEndianAt(h + 16);
    image->opaque = image->layout == KLY_IMAGE_LAYOUT_GRAY || image->layout == KLY_IMAGE_LAYOUT_RGB;
    image->pixelData = m_pixels;
    m_pixels.reset();
    KlyResourceDataRef data(image);
    m_resources->attachResourceData(out.getValue(), data);
    return true;
}

// The datapool's reader over the staged value bytes being written.
unsigned KlyIPCDatapoolChannel::readStaged(bool&, void* buffer, unsigned count)
{
    if (m_readFailed || count > m_applyEnd - m_applyPos)
    {
        m_readFailed = true;
        return 0;
    }
    m_blockBytes.copyOut(m_applyPos, buffer, count);
    m_applyPos += count;
    return count;
}

// The block's entry being written begins: a scalar is written at once, a
// list is cleared and gets its windows and length. False when nothing more
// of the entry is written (a scalar, or a list the datapool refused).
bool KlyIPCDatapoolChannel::beginEntry(Staged const& s, size_t end, size_t imagesEnd)
{
    m_applyPos = s.bytesAt;
    m_applyEnd = end;
    m_applyImage = s.imagesAt;
    m_applyImagesEnd = imagesEnd;
    m_applyDone = 0;
    m_readFailed = false;
    m_written[s.context] = true;
    unsigned const word = wordOf(s.context);
    if (s.kind == Values::Scalar)
    {
        // A value that cannot be written is not committed by itself.
        if (s.type == kImageType)
        {
            if (s.imagesAt < imagesEnd)
                m_access->writeObject(word, s.item, s.type, &m_blockImages[s.imagesAt]);
        }
        else
        {
            m_access->writeFromStream(word, s.item, s.type,
                                      KlyDpStreamReader(this, &KlyIPCDatapoolChannel::readStaged));
        }
        return false;
    }
    if (m_access->clearList(word, s.item) != S::OK)
        return false;
    if (s.kind == Values::Append)
        return s.count != 0;
    for (uint32_t w = 0; w < s.windows; ++w)
    {
        if (m_access->setListWindow(word, s.item, static_cast<uint8_t>(w), m_blockWindows[s.windowsAt + 2 * w],
                                    m_blockWindows[s.windowsAt + 2 * w + 1]) != S::OK)
            break;
    }
    return m_access->setListLength(word, s.item, s.count) == S::OK;
}

// Writes the next element of the list being written; false when the list is
// done. An element that the datapool refuses ends the list there (the bytes
// were checked when they arrived; what is left is dropped).
bool KlyIPCDatapoolChannel::applyElement(Staged const& s)
{
    unsigned const word = wordOf(s.context);
    KlyDpStreamReader reader(this, &KlyIPCDatapoolChannel::readStaged);
    bool const images = s.type == kImageType;
    S st = S::Unknown;
    if (s.kind == Values::Append)
    {
        if (images)
            st = m_applyImage < m_applyImagesEnd
                     ? m_access->appendListElementObject(word, s.item, s.type, &m_blockImages[m_applyImage++])
                     : S::Unknown;
        else
            st = m_access->appendListElementFromStream(word, s.item, s.type, reader);
        return st == S::OK && !m_readFailed && ++m_applyDone < s.count;
    }
    if (m_applyPos + 4 > m_applyEnd)
        return false;
    uint8_t at[4];
    m_blockBytes.copyOut(m_applyPos, at, 4);
    uint32_t index = bigEndianAt(at);
    m_applyPos += 4;
    if (images)
        st = m_applyImage < m_applyImagesEnd
                 ? m_access->writeListElementObject(word, s.item, index, s.type, &m_blockImages[m_applyImage++])
                 : S::Unknown;
    else
        st = m_access->writeListElementFromStream(word, s.item, index, s.type, reader);
    return st == S::OK && !m_readFailed && m_applyPos + 4 <= m_applyEnd;
}

// Writes the staged block into the datapool in the order it came, from
// where the last pass stopped: at most kApplyValues values and
// kApplyBytes staged bytes (whole: all that is left). True when the block
// is written.
bool KlyIPCDatapoolChannel::applySlice(bool whole)
{
    unsigned values = 0;
    uint64_t bytes = 0;
    while (m_applyEntry < m_block.size())
    {
        if (!whole && (values >= kApplyValues || bytes >= kApplyBytes))
            return false;
        Staged const& s = m_block[m_applyEntry];
        size_t const pos = m_applyPos;
        bool more = false;
        if (!m_applyBegun)
        {
            bool const last = m_applyEntry + 1 == m_block.size();
            size_t const end = last ? m_blockBytes.size() : m_block[m_applyEntry + 1].bytesAt;
            size_t const imagesEnd = last ? m_blockImages.size() : m_block[m_applyEntry + 1].imagesAt;
            more = beginEntry(s, end, imagesEnd);
            bytes += m_applyPos - s.bytesAt;
            m_applyBegun = true;
        }
        else
        {
            more = applyElement(s);
            bytes += m_applyPos - pos;
        }
        ++values;
        if (!more)
        {
            ++m_applyEntry;
            m_applyBegun = false;
        }
    }
    return true;
}

// Forgets the staged block (its images go back).
void KlyIPCDatapoolChannel::dropBlock()
{
    m_block = kly::memory::GrowArray<Staged>();
    m_blockBytes.clear();
    m_blockImages = kly::memory::GrowArray<KlyResourceHandle>();
    m_blockWindows = kly::memory::GrowArray<uint32_t>();
    m_blockCost = 0;
    m_applyEntry = 0;
    m_applyBegun = false;
}

// BLOCK_END: the block is whole. It is written in slices, one task per loop
// pass, while reading waits; the commit follows the last slice.
void KlyIPCDatapoolChannel::blockEnd()
{
    m_applyEntry = 0;
    m_applyBegun = false;
    m_applying = true;
    if (m_socketLoop == nullptr || !m_socketLoop->PerformTask(&m_applyTask, 16))
        finishApply(true);
}

void KlyIPCDatapoolChannel::applyNext()
{
    if (!m_applying)
        return;
    if (!applySlice(false))
    {
        if (m_socketLoop->PerformTask(&m_applyTask, 16))
            return;
        applySlice(true);  // no task: the rest at once
    }
    finishApply(true);
}

// The block is written: each context written is committed; an open
// connection is answered and goes on reading.
void KlyIPCDatapoolChannel::finishApply(bool answer)
{
    m_applying = false;
    dropBlock();
    for (unsigned c = 0; c < 256; ++c)
    {
        if (m_written[c])
            m_access->commit(wordOf(static_cast<uint16_t>(c)));
        m_written[c] = false;
    }
    m_current = kNoContext;
    m_receiving = false;
    if (!answer || m_socket == nullptr)
        return;
    sendBare(DatapoolMsg::ACKNOWLEDGE, true);
    if (m_socket == nullptr)
        return;
    // Changes held back during the block go now.
    bool pending = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        pending = !m_queue.empty();
    }
    if (pending)
        postQueueTask();
    // Reading goes on once the answer is written.
    if (m_paused && !writing())
        consume();
}

// --- Sending ----------------------------------------------------------------

// One entry at a time: the next block is built only once the last one was
// written (the queue task runs again when the writes are done), and none
// while a block from the peer is being received (its end posts the task).
void KlyIPCDatapoolChannel::processQueue()
{
    for (;;)
    {
        if (m_socket == nullptr || m_receiving || writing())
            return;
        Change c;
        {
            KlyUserspaceMutexLock lock(m_mutex);
            if (m_socket == nullptr || m_queue.empty())
                return;
            c = m_queue[0];
            m_queue.removeAt(0);
        }
        if (c.kind == 0)
        {
            uint8_t fingerprint[16];
            if (m_access->getFingerprint(wordOf(c.context), fingerprint) == S::OK)
            {
                DatapoolMsg m;
                m.set_type(DatapoolMsg::CONNECT);
                m.mutable_connect()->set_context_id(c.context);
                m.mutable_connect()->set_fingerprint(fingerprint, 16);
                if (c.context < 256)
                    m_asked[c.context] = true;
                send(m);
            }
        }
        else
        {
            sendChanges(c.context);
        }
    }
}

// Collects the bytes of one value read from the datapool while they fit a
// value; m_collectNeeded counts them all.
unsigned KlyIPCDatapoolChannel::collectValueBytes(bool, void const* bytes, unsigned count)
{
    m_collectNeeded += count;
    if (m_collect == nullptr || !dpfit::textFits(m_collectNeeded))
        return count;
    if (!reserveMore(*m_collect, count))
    {
        m_collect = nullptr;
        m_collectFailed = true;
        return count;
    }
    size_t at = m_collect->size();
    appendZeros(*m_collect, count);  // room reserved above
    memcpy(m_collect->data() + at, bytes, count);
    return count;
}

void KlyIPCDatapoolChannel::beginCollect(Bytes* out)
{
    m_collect = out;
    m_collectNeeded = 0;
    m_collectFailed = false;
}

// The value read by the datapool's stream writer: whole, longer than a value
// may be (bytes gets what it needed), or not read.
KlyIPCDatapoolChannel::Collected KlyIPCDatapoolChannel::endCollect(KlyDatapoolStatus status, uint64_t& bytes)
{
    bool failed = m_collectFailed || status != S::OK;
    bytes = m_collectNeeded;
    m_collect = nullptr;
    m_collectNeeded = 0;
    m_collectFailed = false;
    if (failed)
        return Collected::Unreadable;
    return dpfit::textFits(bytes) ? Collected::Whole : Collected::TooLong;
}

void KlyIPCDatapoolChannel::sendChanges(uint16_t context)
{
    if (m_receiving)
    {
        queueChange(1, context);  // after the peer's block
        return;
    }
    m_access->update(wordOf(context));
    kly::memory::GrowArray<uint32_t> items;
    collectChanges(context, items);
    uint16_t last = kNoContext;
    bool started = false;
    uint64_t blockCost = 0;
    for (uint32_t item : items)
    {
        uint16_t target = mapContext(context, item);
        unsigned type = 0;
        if (target == kNoContext || m_access->getType(wordOf(context), item, type, true) != S::OK)
            continue;
        Bytes value;
        DatapoolMsg frame;
        frame.set_type(DatapoolMsg::SCALAR);
        frame.mutable_scalar()->set_item_id(item);
        uint64_t pairs = 0, images = 0;
        // Every value is read before its frame is written: one that cannot
        // be read whole, or that the receiver would refuse, is left out.
        if (streamScalar(type))
        {
            beginCollect(&value);
            S st = m_access->readToStream(wordOf(context), item, type,
                                          KlyDpStreamWriter(this, &KlyIPCDatapoolChannel::collectValueBytes));
            uint64_t bytes = 0;
            Collected got = endCollect(st, bytes);
            if (got == Collected::TooLong)
                leaveOut(context, item, "value", "bytes needed", bytes, kMaxValueBytes);
            if (got != Collected::Whole)
            {
                if (got == Collected::Unreadable)
                    leaveOutUnreadable(context, item, "value");
                continue;
            }
        }
        else if (type == kImageType)
        {
            KlyResourceHandle image;
            m_access->readObject(wordOf(context), item, type, &image);
            uint64_t needed = 0;
            uint64_t const room = kImageHeaderBytes + kMaxImageBytes;
            if (!collectImage(image, value, room, needed) || value.size() != needed)
            {
                leaveOut(context, item, "value", "bytes needed", needed, room);
                continue;
            }
            images = 1;
        }
        else if (listElementType(type) >= 0)
        {
            frame.Clear();
            if (!collectList(context, item, static_cast<unsigned>(listElementType(type)), frame, value, pairs, images))
                continue;
        }
        else
        {
            continue;  // other kinds are not sent
        }
        // The receiver's block holds at most kMaxBlockBytes, counted as it
        // counts them: past that the changes go on in the next block.
        uint64_t const cost = dpfit::blockCost(value.size(), pairs, images);
        if (started && blockCost + cost > kMaxBlockBytes)
        {
            sendBare(DatapoolMsg::BLOCK_END);
            started = false;
            blockCost = 0;
        }
        if (!started)
        {
            sendBare(DatapoolMsg::BLOCK_START);
            started = true;
            last = kNoContext;
        }
        if (target != last)
        {
            sendContextMessage(DatapoolMsg::CONTEXT, target);
            last = target;
        }
        blockCost += cost;
        send(frame, value.data(), value.size());
    }
    if (started)
        sendBare(DatapoolMsg::BLOCK_END);
}

// The image block of the resource: the header and the pixels of its
// "mem_image" data, or the zero block when there is no image, no such data,
// or data that the receiver would refuse. needed gets the block's bytes; it
// is appended to out only when they are at most room. False only when
// memory runs out.
bool KlyIPCDatapoolChannel::collectImage(KlyResourceHandle const& image, Bytes& out, uint64_t room,
                                         uint64_t& needed)
{
    unsigned short format = memImageFormat();
    KlyResourceDataRef data;
    KlyImageInfo const* info = nullptr;
    if (format != KLY_RESOURCE_NO_TYPE && image.getValue() != 0 &&
        image.getValue() != m_resources->nullResource())
    {
        unsigned status = KLY_RESOURCE_LOADER_FAILED;
        m_resources->getResourceFormatData(data, image.getValue(), format, status);
        info = status == KLY_RESOURCE_OK ? klyAsImage(data.get()) : nullptr;
    }
    uint64_t size = info != nullptr ? uint64_t(info->height) * info->bytesPerRow : 0;
    if (info == nullptr || info->getPixels() == nullptr || size == 0 || size > info->pixelData->getBufferSize() ||
        !imageFits(info->width, info->height, info->bytesPerRow, info->code, info->layout, kMaxImageBytes))
    {
        needed = kImageHeaderBytes;
        return needed > room || appendZeros(out, kImageHeaderBytes);
    }
    needed = kImageHeaderBytes + size;
    if (needed > room)
        return true;
    size_t at = out.size();
    if (!appendZeros(out, static_cast<size_t>(needed)))
        return false;
    uint8_t* p = out.data() + at;
    for (uint32_t word : {info->width, info->height, info->bytesPerRow, info->code, info->layout})
    {
        p[0] = static_cast<uint8_t>(word >> 24);
        p[1] = static_cast<uint8_t>(word >> 16);
        p[2] = static_cast<uint8_t>(word >> 8);
        p[3] = static_cast<uint8_t>(word);
        p += 4;
    }
    memcpy(p, info->getPixels(), static_cast<size_t>(size));
    return true;
}

// One element's value, appended to out while out stays within the list
// budget; needed grows by its bytes either way. A text longer than a value
// may be gives its bytes in elementBytes.
KlyIPCDatapoolChannel::Collected KlyIPCDatapoolChannel::collectElement(uint16_t context, uint32_t item,
                                                                      unsigned index, unsigned type, Bytes& out,
                                                                      uint64_t& needed, uint64_t& elementBytes)
{
    if (type == kImageType)
    {
        KlyResourceHandle image;
        if (m_access->readListElementObject(wordOf(context), item, index, type, &image) != S::OK)
            return Collected::Unreadable;
        uint64_t room = needed < kMaxFrame ? kMaxFrame - needed : 0;
        uint64_t bytes = 0;
        if (!collectImage(image, out, room, bytes))
            return Collected::Unreadable;
        needed += bytes;
        return Collected::Whole;
    }
    Bytes element;
    beginCollect(&element);
    S st = m_access->readListElementToStream(wordOf(context), item, index, type,
                                             KlyDpStreamWriter(this, &KlyIPCDatapoolChannel::collectValueBytes));
    Collected got = endCollect(st, elementBytes);
    if (got != Collected::Whole)
        return got;
    needed += element.size();
    if (needed > kMaxFrame)
        return Collected::Whole;  // counted only: the list will be left out
    size_t at = out.size();
    if (!appendZeros(out, element.size()))
        return Collected::Unreadable;
    memcpy(out.data() + at, element.data(), element.size());
    return Collected::Whole;
}

// A value or list that the receiver would refuse is left out of the block
// whole, with one Warning line: the context, the item and what it needed.
void KlyIPCDatapoolChannel::leaveOut(uint16_t context, uint32_t item, char const* kind, char const* what,
                                     uint64_t needed, uint64_t budget)
{
    char text[200];
    snprintf(text, sizeof(text), "IPC Datapool %s left out of the block: context %u, item %u, %s %llu (budget %llu).",
             kind, static_cast<unsigned>(context), static_cast<unsigned>(item), what,
             static_cast<unsigned long long>(needed), static_cast<unsigned long long>(budget));
    traceWarning(text);
}

void KlyIPCDatapoolChannel::leaveOutUnreadable(uint16_t context, uint32_t item, char const* kind)
{
    char text[160];
    snprintf(text, sizeof(text), "IPC Datapool %s left out of the block: context %u, item %u, not readable.", kind,
             static_cast<unsigned>(context), static_cast<unsigned>(item));
    traceWarning(text);
}

// The list's frame and its values, read before anything is written: LIST
// with every element, or, when the list has windows and a length, the
// WINDOWED_LIST with the (index, value) pairs of its windows, each index
// once, ended by FF FF FF FF. The one rule of both ends: at most kMaxFrame
// bytes after the frame, everything counted, windows of at most
// kMaxWindowedElements elements and no text longer than a value; a list
// past it is not sent at all (false, with its Warning). pairs and images
// get the window pairs and images that the receiver will stage.
bool KlyIPCDatapoolChannel::collectList(uint16_t context, uint32_t item, unsigned type, DatapoolMsg& frame,
                                        Bytes& values, uint64_t& pairs, uint64_t& images)
{
    unsigned length = 0;
    if (m_access->getListLength(wordOf(context), item, length) != S::OK || length > kMaxListLength)
        return false;
    kly::memory::GrowArray<uint32_t> windows;
    m_access->enumerateListWindows(wordOf(context), item,
                                   KlyDpWindowCallback::fromCallable([&windows](unsigned, unsigned start, unsigned n) {
                                       windows.tryAppend(start);
                                       windows.tryAppend(n);
                                   }));
    uint64_t needed = 0, elementBytes = 0;
    bool const isImage = type == kImageType;
    if (windows.empty() || length == 0)
    {
        int width = valueWidth(type);
        if (!isImage && width > 0 && uint64_t(length) * unsigned(width) > kMaxFrame)
        {
            leaveOut(context, item, "list", "bytes needed", uint64_t(length) * unsigned(width), kMaxFrame);
            return false;
        }
        frame.set_type(DatapoolMsg::LIST);
        frame.mutable_list()->set_item_id(item);
        frame.mutable_list()->set_count(length);
        for (unsigned i = 0; i < length; ++i)
        {
            Collected got = collectElement(context, item, i, type, values, needed, elementBytes);
            if (got == Collected::TooLong)
            {
                leaveOut(context, item, "list", "element bytes needed", elementBytes, kMaxValueBytes);
                return false;
            }
            if (got == Collected::Unreadable)
            {
                leaveOutUnreadable(context, item, "list");  // the count could not be kept
                return false;
            }
        }
        if (needed > kMaxFrame)
        {
            leaveOut(context, item, "list", "bytes needed", needed, kMaxFrame);
            return false;
        }
        images = isImage ? length : 0;
        return true;
    }
    uint64_t windowed = 0;
    for (size_t k = 0; k + 1 < windows.size(); k += 2)
        windowed += windows[k + 1];
    if (windowed > kMaxWindowedElements)
    {
        leaveOut(context, item, "list", "window elements", windowed, kMaxWindowedElements);
        return false;
    }
    frame.set_type(DatapoolMsg::WINDOWED_LIST);
    DatapoolMsg_WindowedList* w = frame.mutable_windowed_list();
    w->set_item_id(item);
    w->set_length(length);
    // One bit per index: an index in two windows is sent once.
    Bytes sent;
    if (!appendZeros(sent, (length + 7) / 8))
        return false;
    for (size_t k = 0; k + 1 < windows.size(); k += 2)
    {
        w->add_window_start(windows[k]);
        w->add_window_count(windows[k + 1]);
    }
    // The receiver sets at most 256 windows (their numbers are 8-bit).
    pairs = windows.size() / 2 < 256 ? windows.size() / 2 : 256;
    uint64_t sentCount = 0;
    for (size_t k = 0; k + 1 < windows.size(); k += 2)
    {
        uint64_t end = static_cast<uint64_t>(windows[k]) + windows[k + 1];
        for (uint64_t i = windows[k]; i < end && i < length; ++i)
        {
            uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
            if (sent[i / 8] & bit)
                continue;
            size_t before = values.size();
            uint64_t neededBefore = needed;
            needed += 4;
            if (needed <= kMaxFrame)
                appendBigEndian(values, static_cast<uint32_t>(i));
            Collected got = collectElement(context, item, static_cast<unsigned>(i), type, values, needed, elementBytes);
            if (got == Collected::TooLong)
            {
                leaveOut(context, item, "list", "element bytes needed", elementBytes, kMaxValueBytes);
                return false;
            }
            if (got == Collected::Unreadable)
            {
                // An element that cannot be read is left out.
                while (values.size() > before)
                    values.popBack();
                needed = neededBefore;
                continue;
            }
            sent[i / 8] |= bit;
            ++sentCount;
        }
    }
    needed += 4;
    if (needed > kMaxFrame)
    {
        leaveOut(context, item, "list", "bytes needed", needed, kMaxFrame);
        return false;
    }
    appendBigEndian(values, kListEnd);
    images = isImage ? sentCount : 0;
    return true;
}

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
    bool pending = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        pending = !m_queue.empty();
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
