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

// An image block's header: width, height, bytes per row, pixel code
// ("depth") and channel layout. The zero block (five zero words) stands for
// no image.
unsigned const kImageHeaderBytes = 20;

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
      m_length(0),
      m_readTask(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::readNext)),
      m_queueTask(KlyFunctor0<void>(this, &KlyIPCDatapoolChannel::processQueue)),
      m_current(kNoContext),
      m_receiving(false),
      m_valueBytes(0),
      m_readFailed(false),
      m_collect(nullptr),
      m_memImage(KLY_RESOURCE_NO_TYPE),
      m_memImageLooked(false)
{
    memset(m_accepted, 0, sizeof(m_accepted));
    memset(m_connected, 0, sizeof(m_connected));
    memset(m_prepared, 0, sizeof(m_prepared));
    memset(m_observed, 0, sizeof(m_observed));
    memset(m_written, 0, sizeof(m_written));
    memset(m_asked, 0, sizeof(m_asked));
}

KlyIPCDatapoolChannel::~KlyIPCDatapoolChannel()
{
    close();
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
    m_socket = channel;
    // One loop for reading, replying and sending: the socket's.
    if (channel->workLoop() != nullptr)
        m_loop = channel->workLoop();
    if (channel->socket() != nullptr)
        channel->socket()->setTimeouts(kTimeoutMs, kTimeoutMs);
    return m_loop->PerformTask(&m_readTask, 16);
}

bool KlyIPCDatapoolChannel::close()
{
    KlyIPCSocketChannel* socket = nullptr;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        socket = m_socket;
        m_socket = nullptr;
        m_queue.clear();
    }
    // The datapool is never called under the mutex.
    for (unsigned c = 0; c < 256; ++c)
    {
        if (m_observed[c] && m_access != nullptr)
            m_access->setNotifyCallback(wordOf(static_cast<uint16_t>(c)), KlyDpWakeCallback());
        m_observed[c] = false;
    }
    m_body.clear();
    if (m_loop != nullptr)
    {
        m_loop->Cancel(&m_readTask);
        m_loop->Cancel(&m_queueTask);
    }
    if (socket == nullptr)
        return false;
    socket->close(KlyFunctor1<void, unsigned>());
    delete socket;
    return true;
}

void KlyIPCDatapoolChannel::fail()
{
    traceInfo("IPC Datapool channel closed.");
    close();
    KlyFunctor1<void, KlyIPCDatapoolChannel*> ended = m_ended;
    ended(this);
}

void KlyIPCDatapoolChannel::queueChange(uint8_t kind, uint16_t context)
{
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_socket != nullptr)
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
        m_loop->PerformTask(&m_queueTask, 16);
}

// --- Reading ----------------------------------------------------------------

void KlyIPCDatapoolChannel::readNext()
{
    m_body.clear();
    if (m_socket == nullptr)
        return;
    if (!m_socket->readAsync(m_header, 4, KlyFunctor1<void, unsigned>(this, &KlyIPCDatapoolChannel::onHeader)))
        fail();
}

void KlyIPCDatapoolChannel::onHeader(unsigned count)
{
    if (count != 4)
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
        readNext();  // an empty message fails the required check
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
    if (parseFrameBody(message, m_body.data(), m_length) && !handle(message))
    {
        fail();
        return;
    }
    if (m_socket != nullptr)
        readNext();
}

bool KlyIPCDatapoolChannel::handle(DatapoolMsg const& message)
{
    switch (message.type())
    {
    case DatapoolMsg::CONNECT:
        return onConnect(message.connect());
    case DatapoolMsg::CONNECTED:
        onConnected(message.connected().context_id());
        return true;
    case DatapoolMsg::CLOSED:
        onClosed(message.closed().context_id());
        return true;
    case DatapoolMsg::BLOCK_START:
        m_current = kNoContext;
        memset(m_written, 0, sizeof(m_written));
        m_receiving = true;
        return true;
    case DatapoolMsg::CONTEXT:
    {
        uint32_t c = message.context().context_id();
        m_current = c < 256 ? static_cast<uint16_t>(c) : kNoContext;
        return true;
    }
    case DatapoolMsg::SCALAR:
        return receiveScalar(message.scalar().item_id());
    case DatapoolMsg::LIST:
        return receiveList(message.list().item_id(), message.list().count(), nullptr);
    case DatapoolMsg::WINDOWED_LIST:
        return receiveList(message.windowed_list().item_id(), message.windowed_list().length(),
                           &message.windowed_list());
    case DatapoolMsg::BLOCK_END:
        blockEnd();
        return true;
    case DatapoolMsg::ACKNOWLEDGE:
        postQueueTask();
        return true;
    default:
        return true;
    }
}

bool KlyIPCDatapoolChannel::onConnect(DatapoolMsg_Connect const& connect)
{
    uint32_t id = connect.context_id();
    uint8_t wanted[16] = {0};
    if (connect.fingerprint().size() == 16)
        memcpy(wanted, connect.fingerprint().data(), 16);
    bool ok = id < 256;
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
        send(reply);
        return true;
    }
    m_accepted[context] = true;
    reply.set_type(DatapoolMsg::CONNECTED);
    reply.mutable_connected()->set_context_id(id);
    send(reply);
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
    KlyUserspaceMutexLock lock(m_mutex);
    if (m_socket == nullptr)
        return;
    m_queue.tryAppend(Change{1, context});
    m_loop->PerformTask(&m_queueTask, 16);
}

unsigned KlyIPCDatapoolChannel::readValueBytes(bool&, void* buffer, unsigned count)
{
    if (m_readFailed || m_socket == nullptr || m_valueBytes + count > kMaxValueBytes ||
        !m_socket->readSync(static_cast<uint8_t*>(buffer), count))
    {
        m_readFailed = true;
        return 0;
    }
    m_valueBytes += count;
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
bool KlyIPCDatapoolChannel::receiveList(uint32_t item, uint32_t count, DatapoolMsg_WindowedList const* windowed)
{
    uint16_t context = receivingContext(item);
    if (context == kNoContext || count > kMaxListLength)
        return false;
    unsigned type = 0;
    if (m_access->getType(wordOf(context), item, type, true) != S::OK)
        return false;
    int element = listElementType(type);
    if (element < 0 || m_access->clearList(wordOf(context), item) != S::OK)
        return false;
    m_written[context] = true;
    KlyDpStreamReader reader(this, &KlyIPCDatapoolChannel::readValueBytes);
    unsigned elementType = static_cast<unsigned>(element);
    m_readFailed = false;
    if (windowed == nullptr)
    {
        for (uint32_t i = 0; i < count; ++i)
        {
            m_valueBytes = 0;
            if (elementType == kImageType)
            {
                KlyResourceHandle image;
                if (!receiveImage(image) ||
                    m_access->appendListElementObject(wordOf(context), item, elementType, &image) != S::OK)
                    return false;
            }
            else if (m_access->appendListElementFromStream(wordOf(context), item, elementType, reader) != S::OK ||
                     m_readFailed)
                return false;
        }
        return true;
    }
    int pairs = windowed->window_start_size() < windowed->window_count_size() ? windowed->window_start_size()
                                                                                : windowed->window_count_size();
    for (int w = 0; w < pairs && w < 256; ++w)
    {
        if (m_access->setListWindow(wordOf(context), item, static_cast<uint8_t>(w), windowed->window_start(w),
                                    windowed->window_count(w)) != S::OK)
            break;
    }
    if (m_access->setListLength(wordOf(context), item, count) != S::OK)
        return false;
    for (;;)
    {
        uint8_t word[4];
        if (m_socket == nullptr || !m_socket->readSync(word, 4))
            return false;
        uint32_t index = bigEndianAt(word);
        if (index == kListEnd)
            return true;
        m_valueBytes = 0;
        if (index >= count)
            return false;
        if (elementType == kImageType)
        {
            KlyResourceHandle image;
            if (!receiveImage(image) ||
                m_access->writeListElementObject(wordOf(context), item, index, elementType, &image) != S::OK)
                return false;
            continue;
        }
        if (
            m_access->writeListElementFromStream(wordOf(context), item, index, elementType, reader) != S::OK ||
            m_readFailed)
            return false;
    }
}

bool KlyIPCDatapoolChannel::receiveScalar(uint32_t item)
{
    uint16_t context = receivingContext(item);
    if (context == kNoContext)
        return false;
    unsigned type = 0;
    if (m_access->getType(wordOf(context), item, type, true) != S::OK)
        return false;
    if (type == kImageType)
    {
        KlyResourceHandle image;
        if (!receiveImage(image))
            return false;
        m_access->writeObject(wordOf(context), item, type, &image);
        m_written[context] = true;
        return true;
    }
    if (!streamScalar(type))
        return false;  // the value cannot be taken, nor skipped
    m_valueBytes = 0;
    m_readFailed = false;
    S st = m_access->writeFromStream(wordOf(context), item, type,
                                     KlyDpStreamReader(this, &KlyIPCDatapoolChannel::readValueBytes));
    m_written[context] = true;
    (void)st;
    return !m_readFailed;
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

// One image block from the connection into a new image resource: the header,
// then height x bytes per row pixel bytes as its "mem_image" data (none for
// the zero block). A header whose rows cannot hold their pixels, more than
// kMaxImageBytes of pixels, an unknown layout or pixel code, or an end
// without "mem_image" refuses the block: nothing more is read and the
// connection ends.
bool KlyIPCDatapoolChannel::receiveImage(KlyResourceHandle& out)
{
    uint8_t header[kImageHeaderBytes];
    if (m_socket == nullptr || !m_socket->readSync(header, kImageHeaderBytes))
        return false;
    uint32_t const width = bigEndianAt(header), height = bigEndianAt(header + 4),
                   bytesPerRow = bigEndianAt(header + 8), code = bigEndianAt(header + 12),
                   layout = bigEndianAt(header + 16);
    uint64_t const size = uint64_t(height) * bytesPerRow;
    unsigned short format = memImageFormat();
    if (m_resources == nullptr || format == KLY_RESOURCE_NO_TYPE)
    {
        traceInfo("IPC Datapool image refused: no \"mem_image\" format here.");
        return false;
    }
    if (size != 0 && !imageFits(width, height, bytesPerRow, code, layout, kMaxImageBytes))
    {
        traceInfo("IPC Datapool malformed image block refused: channel closed.");
        return false;
    }
    KlyResourceValue resource = m_resources->createResource(kImageType, false, KLY_RESOURCE_NO_TYPE);
    if (resource == 0)
        return false;
    out.reset(resource, m_resources);
    if (size == 0)
        return true;  // an image without data
    KlyImageRef<MemManagerImageDataProxy> pixels(MemManagerImageDataProxy::create(static_cast<uint32_t>(size)));
    if (pixels.isNull() || !m_socket->readSync(pixels->getBuffer(), static_cast<unsigned>(size)))
        return false;
    KlyImageInfo* image = klyres::createData<KlyImageInfo>(format, static_cast<KlyResourceLoader*>(nullptr));
    if (image == nullptr)
        return false;
    image->width = width;
    image->height = height;
    image->bytesPerRow = bytesPerRow;
    image->code = code;
    image->layout = layout;
    image->opaque = layout == KLY_IMAGE_LAYOUT_GRAY || layout == KLY_IMAGE_LAYOUT_RGB;
    image->pixelData = pixels;
    KlyResourceDataRef data(image);
    m_resources->attachResourceData(resource, data);
    return true;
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
    sendBare(DatapoolMsg::ACKNOWLEDGE);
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

void KlyIPCDatapoolChannel::processQueue()
{
    kly::memory::GrowArray<Change> work;
    {
        KlyUserspaceMutexLock lock(m_mutex);
        if (m_socket == nullptr)
            return;
        for (Change const& c : m_queue)
            work.tryAppend(c);
        m_queue.clear();
    }
    for (Change const& c : work)
    {
        if (m_socket == nullptr)
            return;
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
        !m_collect->tryReserve(m_collect->size() + count))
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
        !out.tryReserve(out.size() + kImageHeaderBytes + static_cast<size_t>(size)))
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
                    out.tryReserve(out.size() + element.size());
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
    if (windows.empty() || length == 0)
    {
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
                values.size() + one.size() + 4 > kMaxFrame || !values.tryReserve(values.size() + one.size()))
                continue;  // an element that cannot be read is left out
            sent[i / 8] |= bit;
            for (uint8_t b : one)
                values.tryAppend(b);
        }
    }
    appendBigEndian(values, kListEnd);
    return true;
}

bool KlyIPCDatapoolChannel::send(DatapoolMsg const& message, uint8_t const* values, size_t valueBytes)
{
    Bytes out;
    if (m_socket == nullptr || !appendFrame(message, kMaxFrame, out))
        return false;
    if (valueBytes > 0 && (!out.tryReserve(out.size() + valueBytes)))
        return false;
    for (size_t i = 0; i < valueBytes; ++i)
        out.tryAppend(values[i]);
    if (m_socket->writeSync(out.data(), static_cast<unsigned>(out.size())))
        return true;
    // A peer that is gone: the connection ends here, also while the model
    // keeps committing (the sending would otherwise go on for ever).
    fail();
    return false;
}

bool KlyIPCDatapoolChannel::sendContextMessage(int type, uint16_t context)
{
    DatapoolMsg m;
    m.set_type(static_cast<DatapoolMsg::Type>(type));
    m.mutable_context()->set_context_id(context);
    return send(m);
}

bool KlyIPCDatapoolChannel::sendBare(int type)
{
    DatapoolMsg m;
    m.set_type(static_cast<DatapoolMsg::Type>(type));
    return send(m);
}

} // namespace ipc
} // namespace kly
