#ifndef KLY_IPC_DATAPOOL_CHANNEL_H
#define KLY_IPC_DATAPOOL_CHANNEL_H

#include <stdint.h>

#include "KlyDatapoolStatus.h"
#include "KlyIPCDatapoolFit.h"
#include "KlyIPCPagedBytes.h"
#include "KlyImageInfo.h"
#include "types/KlyType.h"
#include "datapool.pb.h"
#include "memory/KlyAtomic.h"
#include "memory/KlyGrowArray.h"
#include "util/KlyFunctor.h"
#include "workloop/KlyFunctorTask.h"

class KlyDatapoolAccess;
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
//
// Nothing waits for the peer: each loop pass takes what has arrived, at
// most kReadChunk bytes, and reads every frame and value complete in it;
// each unit (a frame, each value; image pixels kTimeoutMs per started
// kImageSlice bytes) has kTimeoutMs from the first time its bytes are
// awaited, else the connection ends.
//
// A received block is staged: its values are kept in the channel as they
// arrive (checked as they are read) and written into the datapool only
// after BLOCK_END, in slices of kApplyValues values and kApplyBytes bytes a
// loop pass while reading waits, then committed. A connection that ends in
// the middle of a block, however it ends, drops the staged values: nothing
// of a half block reaches the datapool; one that ends during the slices
// writes and commits the rest first. A block holds at most kMaxBlockBytes,
// everything counted (dpfit::blockCost); the sender counts the same and
// starts a new block before the next value would pass that.
// Writes go out asynchronously from one queue; the next block of changes is
// built only after the last was written (changes of a context meanwhile
// coalesce into one entry), and a write that does not finish in kTimeoutMs
// (per started kImageSlice bytes) ends the connection.
//
// The connection and everything on it belong to the socket's loop: close
// runs there, and other threads post to it only under the mutex while a
// connection is attached.
class KlyIPCDatapoolChannel
{
public:
    static uint32_t const kMaxFrame = dpfit::kMaxFrame;
    static uint32_t const kMaxValueBytes = dpfit::kMaxValueBytes;
    static unsigned const kTimeoutMs = 5000;
    static uint16_t const kNoContext = 0xFFFF;
    // Pixel bytes of one received or sent image.
    static uint64_t const kMaxImageBytes = dpfit::kMaxImageBytes;
    // Bytes that get one kTimeoutMs to arrive or leave.
    static uint64_t const kImageSlice = 16ull * 1024u * 1024u;
    // Replies queued behind a write that does not finish, at most (the
    // model's blocks queued there do not count).
    static size_t const kMaxQueuedReplyBytes = 1024u * 1024u;
    // The list budget, both ways: at most kMaxFrame bytes after a LIST or
    // WINDOWED_LIST frame, and at most this many elements in the windows of
    // a WINDOWED_LIST (each index word and element take 5 bytes at least).
    static uint32_t const kMaxWindowedElements = dpfit::kMaxWindowedElements;
    // The apply of a received block writes at most this many values, and
    // reads at most this many staged bytes, in one loop pass.
    static unsigned const kApplyValues = 16384;
    static uint64_t const kApplyBytes = 1024u * 1024u;
    // Bytes taken from the socket in one loop pass, at most.
    static unsigned const kReadChunk = 64u * 1024u;
    // What one block holds, both ways: its value bytes (everything after its
    // SCALAR, LIST and WINDOWED_LIST frames) and the records, window pairs
    // and image resources staged for them (dpfit::blockCost): two of the
    // largest images.
    static uint64_t const kMaxBlockBytes = dpfit::kMaxBlockBytes;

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
    // Resets the notification callbacks, cancels the tasks and closes the
    // connection (its socket is handed back when the channel goes or the
    // next one starts); false when none was attached.
    bool close();
    void queueChange(uint8_t kind, uint16_t context);
    // Asks the peer for the context (CONNECT with its fingerprint, sent on
    // the channel's loop).
    void connectContext(uint16_t context);

    bool isAccepted(uint16_t context) const { return context < 256 && m_accepted[context]; }
    bool isOpen() const { return m_socket != nullptr; }
    // The loop of the last connection started; the channel belongs to it
    // and is destroyed there. It lives as long as the channel: the closed
    // connection's socket goes back only with the channel.
    KlyWorkLoop* servingLoop() const { return m_servingLoop; }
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
    // What the bytes after the frame being read are.
    enum class Values : uint8_t
    {
        None,
        Scalar,    // one value of m_type
        Append,    // m_left list elements of m_type
        Windowed   // (index, element) pairs up to FF FF FF FF
    };
    enum class Piece : uint8_t
    {
        Fixed,        // a number of m_type
        Text,         // a string up to its zero byte
        ImageHeader,  // the five words of an image block
        ImagePixels,  // its pixels
        Index         // a windowed list's index word
    };
    enum class Reading : uint8_t
    {
        Header,  // a frame's length word
        Body,    // its message
        Values   // the values after it
    };
    // One value or list of the block being received: its kind, where it
    // goes, its wire bytes in m_blockBytes (a list's elements one after the
    // other, a windowed list's index words before its elements, without the
    // end mark) and its images in m_blockImages, both up to the next entry.
    struct Staged
    {
        Values kind;
        uint16_t context;
        uint32_t item;
        unsigned type;   // the value's, or a list's element type
        uint32_t count;  // LIST: the count; WINDOWED_LIST: the length
        uint32_t windows;  // WINDOWED_LIST: pairs in m_blockWindows from windowsAt
        size_t windowsAt;
        size_t bytesAt;
        size_t imagesAt;
    };
    enum class Handled
    {
        Failed,
        Done,
        ReadValues
    };

    void readNext();
    Handled handle(DatapoolMsg const& message);
    bool onConnect(DatapoolMsg_Connect const& connect);
    Handled beginScalar(uint32_t item);
    Handled beginList(uint32_t item, uint32_t count, DatapoolMsg_WindowedList const* windowed);
    bool takeIndex(uint32_t index);
    uint16_t receivingContext(uint32_t item);
    unsigned short memImageFormat();
    // Reading: what arrived is taken piece by piece; false when the
    // channel closed on the way.
    void requestBytes();
    void onBytes(unsigned count);
    void consume();
    bool takeHeader();
    bool takeBody();
    bool takeValues();
    bool countValueBytes(uint64_t count);
    bool chargeBlock(uint64_t cost);
    bool stageBytes(uint8_t const* bytes, size_t count);
    bool stageWholeValues(uint8_t const* bytes, size_t count, uint32_t values);
    bool stage(Values kind, uint16_t context, uint32_t item, unsigned type, uint32_t count);
    void startValue();
    bool valueDone();
    bool frameDone();
    bool answered();
    void startUnit(unsigned ms);
    bool imageHeaderDone();
    bool takeImage(KlyResourceHandle& out);
    // The staged block: written and committed at BLOCK_END, dropped at
    // BLOCK_START and when the connection ends.
    bool beginEntry(Staged const& s, size_t end, size_t imagesEnd);
    bool applyElement(Staged const& s);
    bool applySlice(bool whole);
    void applyNext();
    void finishApply(bool answer);
    bool pauseReading();
    void dropBlock();
    unsigned readStaged(bool& end, void* buffer, unsigned count);
    void armRead(unsigned ms);
    void onReadDeadline();
    void onWriteDeadline();
    bool collectImage(KlyResourceHandle const& image, kly::memory::GrowArray<uint8_t>& out, uint64_t room,
                      uint64_t& needed);
    // A value read from the datapool for sending.
    enum class Collected
    {
        Whole,
        TooLong,    // a text longer than a value may be
        Unreadable  // not read, or no memory
    };
    void beginCollect(kly::memory::GrowArray<uint8_t>* out);
    Collected endCollect(KlyDatapoolStatus status, uint64_t& bytes);
    void leaveOut(uint16_t context, uint32_t item, char const* kind, char const* what, uint64_t needed,
                  uint64_t budget);
    void leaveOutUnreadable(uint16_t context, uint32_t item, char const* kind);
    Collected collectElement(uint16_t context, uint32_t item, unsigned index, unsigned type,
                             kly::memory::GrowArray<uint8_t>& out, uint64_t& needed, uint64_t& elementBytes);
    bool collectList(uint16_t context, uint32_t item, unsigned type, DatapoolMsg& frame,
                     kly::memory::GrowArray<uint8_t>& values, uint64_t& pairs, uint64_t& images);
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
    void sendBlock();
    void postQueueTask();
    void postQueueIfWaiting();
    void fail();
    bool send(DatapoolMsg const& message, uint8_t const* values = nullptr, size_t valueBytes = 0,
              bool reply = false);
    bool sendContextMessage(int type, uint16_t context);
    bool sendBare(int type, bool reply = false);
    void flush();
    void onWritten(unsigned count);
    bool writing() const { return m_writeBusy || !m_staged.empty(); }
    unsigned collectValueBytes(bool last, void const* bytes, unsigned count);

    KlyWorkLoop* m_loop;
    KlyDatapoolAccess* m_access;
    KlyDatapoolInterface* m_datapool;
    KlyResourcer* m_resources;
    KlyIPCSocketChannel* m_socket;
    // The socket's loop while a connection is attached (under the mutex).
    KlyWorkLoop* m_socketLoop;
    // The last connection, closed or not, and its loop.
    KlyIPCSocketChannel* m_held;
    KlyWorkLoop* m_servingLoop;
    ServedElsewhere m_servedElsewhere;
    KlyFunctor1<void, KlyIPCDatapoolChannel*> m_ended;
    KlyUserspaceMutex m_mutex;  // the connection, its loop, the tasks' queuing, the change queue
    uint8_t m_header[4];
    uint32_t m_length;
    kly::memory::GrowArray<uint8_t> m_body;
    // What the last read took from the socket, and how much of it is used.
    kly::memory::GrowArray<uint8_t> m_in;
    size_t m_inPos;
    size_t m_inEnd;
    Reading m_reading;
    // Bytes in hand of the header, the body or the piece being read.
    uint64_t m_have;
    // The unit being read (a frame or a value) and its deadline: armed the
    // first time its bytes are awaited.
    uint32_t m_unit;
    uint32_t m_armedUnit;
    unsigned m_unitMs;
    bool m_inUnit;
    bool m_armed;
    // Reading waits until the answers to its frames are written.
    bool m_paused;
    KlyFunctorTask m_readTask;
    KlyFunctorTask m_queueTask;
    KlyFunctorTask m_readDeadline;
    KlyFunctorTask m_writeDeadline;
    KlyFunctorTask m_applyTask;
    bool m_accepted[256];
    bool m_connected[256];
    bool m_prepared[256];
    bool m_observed[256];
    bool m_written[256];
    bool m_asked[256];
    kly::memory::GrowArray<Change> m_queue;
    uint16_t m_current;
    bool m_receiving;
    // The values after the frame being read.
    Values m_values;
    Piece m_piece;
    uint16_t m_valueContext;
    uint32_t m_valueItem;
    unsigned m_type;
    uint32_t m_left;
    uint32_t m_listLength;
    uint32_t m_index;
    // The list being received: its bytes so far, the windows set (start,
    // count pairs) and a bit per window position for the indices received.
    uint64_t m_listBytes;
    kly::memory::GrowArray<uint32_t> m_windows;
    kly::memory::GrowArray<uint8_t> m_seen;
    // The index word or number being read.
    uint8_t m_piece4[8];
    unsigned m_width;
    uint8_t m_imageHeader[20];
    uint64_t m_imageSize;
    KlyResourceHandle m_image;
    KlyImageRef<MemManagerImageDataProxy> m_pixels;
    // The staged block and what it holds so far (dpfit::blockCost).
    kly::memory::GrowArray<Staged> m_block;
    PagedBytes m_blockBytes;
    kly::memory::GrowArray<KlyResourceHandle> m_blockImages;
    kly::memory::GrowArray<uint32_t> m_blockWindows;
    uint64_t m_blockCost;
    // Writing a staged value: its bytes left.
    size_t m_applyPos;
    size_t m_applyEnd;
    // The apply in slices: the entry being written, its images, the values
    // of it written, whether it began; m_applying from BLOCK_END until the
    // commit.
    size_t m_applyImage;
    size_t m_applyImagesEnd;
    size_t m_applyEntry;
    uint32_t m_applyDone;
    bool m_applyBegun;
    bool m_applying;
    bool m_readFailed;
    kly::memory::GrowArray<uint8_t>* m_collect;
    uint64_t m_collectNeeded;
    bool m_collectFailed;
    // Writing: the bytes in flight and those queued behind them.
    kly::memory::GrowArray<uint8_t> m_writingBytes;
    kly::memory::GrowArray<uint8_t> m_staged;
    // Of m_staged, the bytes of replies.
    size_t m_stagedReplyBytes;
    bool m_writeBusy;
    // A block of changes is being built: it goes out once built, with the
    // deadline of its size (the loop's work on it is not the peer's time).
    bool m_building;
    // The change set being sent (a context's items) and where its next
    // block begins; m_resuming while a block of it is still to go.
    kly::memory::GrowArray<uint32_t> m_sendItems;
    uint16_t m_sendContext;
    size_t m_sendAt;
    bool m_resuming;
    // The id of "mem_image", looked up once (65535: unknown).
    unsigned short m_memImage;
    bool m_memImageLooked;
};

} // namespace ipc
} // namespace kly

#endif
