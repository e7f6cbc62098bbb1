#include "KlyIPCDatapoolChannel.h"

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

unsigned const kImageType = 39;

unsigned wordOf(uint16_t context)
{
    return 0x100u | context;
}

// Scalar types whose value travels in the stream encoding.
bool streamScalar(unsigned type)
{
    return type <= 11 || type == 28;
}

// The element type of a list type that travels (-1: none): 14 to 18 hold
// types 0 to 4, 20 to 26 types 5 to 11, 29 colours and 40 images.
int listElementType(unsigned type)
{
    if (type >= 14 && type <= 18)
        return static_cast<int>(type - 14);
    if (type >= 20 && type <= 26)
        return static_cast<int>(type - 15);
    if (type == 29)
        return 28;
    if (type == 40)
        return static_cast<int>(kImageType);
    return -1;
}

// The chunk array's limit on list lengths.
uint32_t const kMaxListLength = (1u << 24) - 1;
uint32_t const kListEnd = 0xFFFFFFFFu;

// An image block's header: width, height, bytes per row, pixel code
// ("depth") and channel layout. The zero block (five zero words) stands for
// no image.
unsigned const kImageHeaderBytes = 20;

// The fewest bytes one element of the type takes on the connection: its
// width, a string's zero byte, an image's zero block.
unsigned minElementBytes(unsigned type)
{
    if (type == kImageType)
        return kImageHeaderBytes;
    int width = valueWidth(type);
    return width > 0 ? static_cast<unsigned>(width) : 1u;
}

// Whether count elements of the type fit the bytes after one list frame.
bool listFits(unsigned type, uint64_t count, uint64_t budget)
{
    return count * minElementBytes(type) <= budget;
}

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

// Whether an image of these fields can travel: a known layout and pixel
// code, rows that hold their pixels and at most limit pixel bytes. The
// products are 64-bit, so no field can wrap them.
bool imageFits(uint32_t width, uint32_t height, uint32_t bytesPerRow, uint32_t code, uint32_t layout,
               uint64_t limit)
{
    unsigned pixel = layout <= 3 ? klyImageBytesPerPixel(layout, code) : 0;
    return pixel != 0 && uint64_t(bytesPerRow) >= uint64_t(width) * pixel &&
           uint64_t(height) * bytesPerRow <= limit;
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
      m_readTask(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::readNext)),
      m_queueTask(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::processQueue)),
      m_readDeadline(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::onReadDeadline)),
      m_writeDeadline(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::onWriteDeadline)),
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
      m_valuePos(0),
      m_asking(0),
      m_imageSize(0),
      m_readFailed(false),
      m_collect(nullptr),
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
    }
    if (socket != nullptr)
    {
        // Pending reads and writes are forgotten with the socket, so the
        // buffers they used can go afterwards. The socket object stays
        // until the channel goes: its loop lives as long as it is held.
        socket->close(KlyFunctor1<void, unsigned>());
    }
    m_body.clear();
    m_value.clear();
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

// The first byte of a frame may take any time; from it on, the frame and
// then each of its values have their deadline.
void KlyIPCDatapoolChannel::readNext()
{
    m_body.clear();
    if (m_socket == nullptr)
        return;
    if (!m_socket->readAsync(m_header, 1, KlyFunctor1<void, unsigned>(this, &KlyIPCDatapoolChannel::onFirstByte)))
        fail();
}

void KlyIPCDatapoolChannel::onFirstByte(unsigned count)
{
    if (count != 1)
    {
        fail();
        return;
    }
    armRead(kTimeoutMs);
    if (!m_socket->readAsync(m_header + 1, 3, KlyFunctor1<void, unsigned>(this, &KlyIPCDatapoolChannel::onHeader)))
        fail();
}

void KlyIPCDatapoolChannel::onHeader(unsigned count)
{
    if (count != 3)
    {
        fail();
        return;
    }
    FrameLength length = readFrameLength(m_header, kMaxFrame, m_length);
    if (length == FrameLength::TooLarge)
    {
        fail();
        return;
    }
    if (length == FrameLength::Empty)
    {
        frameDone();  // an empty message fails the required check
        return;
    }
    if (!appendZeros(m_body, m_length) ||
        !m_socket->readAsync(m_body.data(), m_length, KlyFunctor1<void, unsigned>(this, &KlyIPCDatapoolChannel::onBody)))
        fail();
}

void KlyIPCDatapoolChannel::onBody(unsigned count)
{
    if (count != m_length)
    {
        fail();
        return;
    }
    DatapoolMsg message;
    if (!parseFrameBody(message, m_body.data(), m_length))
    {
        frameDone();
        return;
    }
    m_body.clear();
    switch (handle(message))
    {
    case Handled::Failed:
        fail();
        return;
    case Handled::Done:
        frameDone();
        return;
    case Handled::ReadValues:
        nextValue();
        return;
    }
}

// The frame and its values are in: its deadline goes, the next frame is read.
void KlyIPCDatapoolChannel::frameDone()
{
    m_values = Values::None;
    if (m_socket == nullptr)
        return;
    m_socketLoop->Cancel(&m_readDeadline);
    readNext();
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

// The datapool's reader over the value's bytes in hand.
unsigned KlyIPCDatapoolChannel::readValueBytes(bool&, void* buffer, unsigned count)
{
    if (m_readFailed || m_valuePos + count > m_value.size())
    {
        m_readFailed = true;
        return 0;
    }
    memcpy(buffer, m_value.data() + m_valuePos, count);
    m_valuePos += count;
    return count;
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
// windows, the length and (index, value) pairs up to FF FF FF FF. An
// element that cannot be stored ends the connection (values have no
// length).
//
// The list budget: at most kMaxFrame bytes follow the frame (counted as they
// are read), a LIST whose count needs more even at its elements' smallest
// size is refused, and so are windows of more than kMaxWindowedElements
// elements together; the windows take their storage when they are set.
// Both are refused before the list is touched. An index outside the windows
// set, or received twice, ends the connection too.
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
    int pairs = 0;
    uint64_t windowedElements = 0;
    if (windowed == nullptr)
    {
        if (!listFits(static_cast<unsigned>(element), count, kMaxFrame))
        {
            traceInfo("IPC Datapool list over its byte budget: channel closed.");
            return Handled::Failed;
        }
    }
    else
    {
        pairs = windowed->window_start_size() < windowed->window_count_size() ? windowed->window_start_size()
                                                                              : windowed->window_count_size();
        if (pairs > 256)
            pairs = 256;  // window numbers are 8-bit
        for (int w = 0; w < pairs; ++w)
            windowedElements += windowed->window_count(w);
        if (windowedElements > kMaxWindowedElements)
        {
            traceInfo("IPC Datapool list windows over their budget: channel closed.");
            return Handled::Failed;
        }
    }
    if (m_access->clearList(wordOf(context), item) != S::OK)
        return Handled::Failed;
    m_written[context] = true;
    m_valueContext = context;
    m_valueItem = item;
    m_type = static_cast<unsigned>(element);
    m_listBytes = 0;
    if (windowed == nullptr)
    {
        if (count == 0)
            return Handled::Done;
        m_values = Values::Append;
        m_left = count;
        return Handled::ReadValues;
    }
    m_windows.clear();
    m_seen.clear();
    uint64_t positions = 0;
    for (int w = 0; w < pairs; ++w)
    {
        uint32_t start = windowed->window_start(w), n = windowed->window_count(w);
        if (m_access->setListWindow(wordOf(context), item, static_cast<uint8_t>(w), start, n) != S::OK)
            break;
        if (!m_windows.tryAppend(start) || !m_windows.tryAppend(n))
            return Handled::Failed;
        positions += n;
    }
    if (!appendZeros(m_seen, static_cast<size_t>((positions + 7) / 8)))
        return Handled::Failed;
    if (m_access->setListLength(wordOf(context), item, count) != S::OK)
        return Handled::Failed;
    m_values = Values::Windowed;
    m_listLength = count;
    m_piece = Piece::Index;  // the first index word comes next
    return Handled::ReadValues;
}

// Marks a received index of the windowed list: false when no window set
// holds it or it came before (its position is that in the first window
// that holds it).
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

// Starts reading the next value of the frame (for a windowed list its index
// word first): each gets its own deadline.
void KlyIPCDatapoolChannel::nextValue()
{
    if (m_socket == nullptr)
        return;
    m_value.clear();
    m_valuePos = 0;
    armRead(kTimeoutMs);
    if (m_values == Values::Windowed && m_piece == Piece::Index)
    {
        if (!appendZeros(m_value, 4))
        {
            fail();
            return;
        }
        readPiece(m_value.data(), 4);
        return;
    }
    if (m_type == kImageType)
    {
        m_piece = Piece::ImageHeader;
        readPiece(m_imageHeader, kImageHeaderBytes);
        return;
    }
    int width = valueWidth(m_type);
    if (width < 0)
    {
        fail();
        return;
    }
    m_piece = width == 0 ? Piece::Text : Piece::Fixed;
    unsigned n = width == 0 ? 1u : static_cast<unsigned>(width);
    if (!appendZeros(m_value, n))
    {
        fail();
        return;
    }
    readPiece(m_value.data(), n);
}

void KlyIPCDatapoolChannel::readPiece(uint8_t* into, unsigned count)
{
    if (m_values == Values::Append || m_values == Values::Windowed)
    {
        // Everything after a list frame counts against its budget.
        m_listBytes += count;
        if (m_listBytes > kMaxFrame)
        {
            traceInfo("IPC Datapool list over its byte budget: channel closed.");
            fail();
            return;
        }
    }
    m_asking = count;
    if (!m_socket->readAsync(into, count, KlyFunctor1<void, unsigned>(this, &KlyIPCDatapoolChannel::onPiece)))
        fail();
}

void KlyIPCDatapoolChannel::onPiece(unsigned count)
{
    if (count != m_asking)
    {
        fail();
        return;
    }
    switch (m_piece)
    {
    case Piece::Index:
    {
        uint32_t index = bigEndianAt(m_value.data());
        if (index == kListEnd)
        {
            frameDone();
            return;
        }
        if (index >= m_listLength || !takeIndex(index))
        {
            fail();
            return;
        }
        m_index = index;
        m_piece = Piece::Fixed;  // the element follows
        m_value.clear();
        // The element is read as any value (the index word had the deadline
        // of this value).
        if (m_type == kImageType)
        {
            m_piece = Piece::ImageHeader;
            readPiece(m_imageHeader, kImageHeaderBytes);
            return;
        }
        int width = valueWidth(m_type);
        m_piece = width == 0 ? Piece::Text : Piece::Fixed;
        unsigned n = width <= 0 ? 1u : static_cast<unsigned>(width);
        if (width < 0 || !appendZeros(m_value, n))
        {
            fail();
            return;
        }
        readPiece(m_value.data(), n);
        return;
    }
    case Piece::Text:
        if (m_value[m_value.size() - 1] != 0)
        {
            if (m_value.size() + 1 > kMaxValueBytes || !appendZeros(m_value, 1))
            {
                traceInfo("IPC Datapool text value too long: channel closed.");
                fail();
                return;
            }
            readPiece(m_value.data() + m_value.size() - 1, 1);
            return;
        }
        break;
    case Piece::ImageHeader:
        if (!imageHeaderDone())
        {
            fail();
            return;
        }
        if (m_imageSize != 0)
        {
            // Large images get their time per started slice.
            unsigned slices = static_cast<unsigned>((m_imageSize + kImageSlice - 1) / kImageSlice);
            armRead(kTimeoutMs * slices);
            m_piece = Piece::ImagePixels;
            readPiece(m_pixels->getBuffer(), static_cast<unsigned>(m_imageSize));
            return;
        }
        break;
    case Piece::ImagePixels:
    case Piece::Fixed:
        break;
    }
    if (!storeValue())
    {
        fail();
        return;
    }
    switch (m_values)
    {
    case Values::Append:
        if (--m_left > 0)
        {
            nextValue();
            return;
        }
        frameDone();
        return;
    case Values::Windowed:
        m_piece = Piece::Index;
        nextValue();
        return;
    default:
        frameDone();
        return;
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

// Stores the value whose bytes are all in; false ends the connection.
bool KlyIPCDatapoolChannel::storeValue()
{
    unsigned const word = wordOf(m_valueContext);
    KlyDpStreamReader reader(this, &KlyIPCDatapoolChannel::readValueBytes);
    m_valuePos = 0;
    m_readFailed = false;
    if (m_type == kImageType)
    {
        KlyResourceHandle image;
        if (!takeImage(image))
            return false;
        switch (m_values)
        {
        case Values::Scalar:
            m_access->writeObject(word, m_valueItem, m_type, &image);
            m_written[m_valueContext] = true;
            return true;
        case Values::Append:
            return m_access->appendListElementObject(word, m_valueItem, m_type, &image) == S::OK;
        case Values::Windowed:
            return m_access->writeListElementObject(word, m_valueItem, m_index, m_type, &image) == S::OK;
        default:
            return false;
        }
    }
    switch (m_values)
    {
    case Values::Scalar:
        m_access->writeFromStream(word, m_valueItem, m_type, reader);
        m_written[m_valueContext] = true;
        return !m_readFailed;
    case Values::Append:
        return m_access->appendListElementFromStream(word, m_valueItem, m_type, reader) == S::OK && !m_readFailed;
    case Values::Windowed:
        return m_access->writeListElementFromStream(word, m_valueItem, m_index, m_type, reader) == S::OK &&
               !m_readFailed;
    default:
        return false;
    }
}

void KlyIPCDatapoolChannel::blockEnd()
{
    for (unsigned c = 0; c < 256; ++c)
    {
        if (m_written[c])
            m_access->commit(wordOf(static_cast<uint16_t>(c)));
        m_written[c] = false;
    }
    m_current = kNoContext;
    sendBare(DatapoolMsg::ACKNOWLEDGE, true);
    m_receiving = false;
    // Changes held back during the block go now.
    bool pending = false;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        pending = !m_queue.empty();
    }
    if (pending)
        postQueueTask();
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

unsigned KlyIPCDatapoolChannel::collectValueBytes(bool, void const* bytes, unsigned count)
{
    if (m_collect == nullptr || m_collect->size() + count > kMaxValueBytes ||
        !reserveMore(*m_collect, count))
    {
        m_collect = nullptr;
        return count;
    }
    uint8_t const* b = static_cast<uint8_t const*>(bytes);
    for (unsigned i = 0; i < count; ++i)
        m_collect->tryAppend(b[i]);
    return count;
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
        if (streamScalar(type))
        {
            // The value is read first, so a failed read sends nothing.
            m_collect = &value;
            S st = m_access->readToStream(wordOf(context), item, type,
                                          KlyDpStreamWriter(this, &KlyIPCDatapoolChannel::collectValueBytes));
            bool complete = m_collect != nullptr && st == S::OK;
            m_collect = nullptr;
            if (!complete)
                continue;
        }
        else if (type == kImageType)
        {
            KlyResourceHandle image;
            m_access->readObject(wordOf(context), item, type, &image);
            if (!collectImage(image, value, kMaxImageBytes))
                continue;
        }
        else if (listElementType(type) >= 0)
        {
            frame.Clear();
            if (!collectList(context, item, static_cast<unsigned>(listElementType(type)), frame, value))
                continue;
        }
        else
        {
            continue;  // other kinds are not sent
        }
        if (!started)
        {
            sendBare(DatapoolMsg::BLOCK_START);
            started = true;
        }
        if (target != last)
        {
            sendContextMessage(DatapoolMsg::CONTEXT, target);
            last = target;
        }
        send(frame, value.data(), value.size());
    }
    if (started)
        sendBare(DatapoolMsg::BLOCK_END);
}

// The image block of the resource, appended to out: the header and the
// pixels of its "mem_image" data, or the zero block when there is no image,
// no such data, or data that the receiver would refuse (see receiveImage)
// or that exceeds limit. False only when memory runs out.
bool KlyIPCDatapoolChannel::collectImage(KlyResourceHandle const& image, Bytes& out, uint64_t limit)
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
        !imageFits(info->width, info->height, info->bytesPerRow, info->code, info->layout, limit) ||
        !reserveMore(out, kImageHeaderBytes + static_cast<size_t>(size)))
        return appendZeros(out, kImageHeaderBytes);
    for (uint32_t word : {info->width, info->height, info->bytesPerRow, info->code, info->layout})
        appendBigEndian(out, word);
    unsigned char const* pixels = info->getPixels();
    for (uint64_t i = 0; i < size; ++i)
        out.tryAppend(pixels[i]);
    return true;
}

// One element's value into out; false when it cannot be read.
bool KlyIPCDatapoolChannel::collectElement(uint16_t context, uint32_t item, unsigned index, unsigned type,
                                           Bytes& out)
{
    if (type == kImageType)
    {
        KlyResourceHandle image;
        if (m_access->readListElementObject(wordOf(context), item, index, type, &image) != S::OK)
            return false;
        uint64_t room = out.size() < kMaxFrame ? kMaxFrame - out.size() : 0;
        return collectImage(image, out, room > kImageHeaderBytes ? room - kImageHeaderBytes : 0);
    }
    Bytes element;
    m_collect = &element;
    S st = m_access->readListElementToStream(wordOf(context), item, index, type,
                                             KlyDpStreamWriter(this, &KlyIPCDatapoolChannel::collectValueBytes));
    bool complete = m_collect != nullptr && st == S::OK && out.size() + element.size() <= kMaxFrame &&
                    reserveMore(out, element.size());
    m_collect = nullptr;
    if (!complete)
        return false;
    for (uint8_t b : element)
        out.tryAppend(b);
    return true;
}

// The list's frame and its values, read before anything is written: LIST
// with every element, or, when the list has windows and a length, the
// WINDOWED_LIST with the (index, value) pairs of its windows, each index
// once, ended by FF FF FF FF. False: the list is not sent.
bool KlyIPCDatapoolChannel::collectList(uint16_t context, uint32_t item, unsigned type, DatapoolMsg& frame,
                                        Bytes& values)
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
    // Lists over the budget that the receiver applies are left out.
    uint64_t windowed = 0;
    for (size_t k = 0; k + 1 < windows.size(); k += 2)
        windowed += windows[k + 1];
    if (windows.empty() || length == 0)
    {
        if (!listFits(type, length, kMaxFrame))
            return false;
        frame.set_type(DatapoolMsg::LIST);
        frame.mutable_list()->set_item_id(item);
        frame.mutable_list()->set_count(length);
        for (unsigned i = 0; i < length; ++i)
        {
            if (!collectElement(context, item, i, type, values))
                return false;  // the count could not be kept
        }
        return true;
    }
    if (windowed > kMaxWindowedElements)
        return false;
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
    for (size_t k = 0; k + 1 < windows.size(); k += 2)
    {
        uint64_t end = static_cast<uint64_t>(windows[k]) + windows[k + 1];
        for (uint64_t i = windows[k]; i < end && i < length; ++i)
        {
            uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
            if (sent[i / 8] & bit)
                continue;
            Bytes one;
            appendBigEndian(one, static_cast<uint32_t>(i));
            if (!collectElement(context, item, static_cast<unsigned>(i), type, one) ||
                values.size() + one.size() + 4 > kMaxFrame || !reserveMore(values, one.size()))
                continue;  // an element that cannot be read is left out
            sent[i / 8] |= bit;
            for (uint8_t b : one)
                values.tryAppend(b);
        }
    }
    appendBigEndian(values, kListEnd);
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
    for (size_t i = 0; i < valueBytes; ++i)
        m_staged.tryAppend(values[i]);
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
