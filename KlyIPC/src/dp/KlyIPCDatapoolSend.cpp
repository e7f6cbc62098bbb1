// The sending side of a datapool channel: the changes of an observed
// context collected into blocks, every value read before its frame is
// written, and what the receiver would refuse left out with a Warning.
#include "KlyIPCDatapoolChannel.h"

#include <stdio.h>
#include <string.h>

#include "KlyDatapoolAccess.h"
#include "KlyIPCDatapoolWire.h"
#include "KlyIPCFraming.h"
#include "KlyIPCTrace.h"
#include "KlyIPCValueCodec.h"
#include "KlyImageInfo.h"
#include "KlyResourcer.h"

namespace kly {
namespace ipc {

using namespace dpwire;

// One entry at a time: the next block is built only once the last one was
// written (the queue task runs again when the writes are done), and none
// while a block from the peer is being received (its end posts the task).
// The rest of a change set that took more than one block goes first.
void KlyIPCDatapoolChannel::processQueue()
{
    for (;;)
    {
        if (m_socket == nullptr || m_receiving || writing())
            return;
        if (m_resuming)
        {
            sendBlock();
            continue;
        }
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
    m_sendItems.clear();
    collectChanges(context, m_sendItems);
    m_sendContext = context;
    m_sendAt = 0;
    sendBlock();
}

// One block of the change set being sent, from where the last one ended:
// at most what the receiver's block holds. Past that the block ends and
// the rest follows once it is written, so a connection holds one block of
// changes at a time.
void KlyIPCDatapoolChannel::sendBlock()
{
    uint16_t const context = m_sendContext;
    m_resuming = false;
    m_building = true;
    uint16_t last = kNoContext;
    bool started = false;
    uint64_t blockCost = 0;
    for (; m_sendAt < m_sendItems.size(); ++m_sendAt)
    {
        uint32_t const item = m_sendItems[m_sendAt];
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
        // counts them: past that the changes go on in the next block (this
        // item is read again then).
        uint64_t const cost = dpfit::blockCost(value.size(), pairs, images);
        if (started && blockCost + cost > kMaxBlockBytes)
        {
            m_resuming = true;
            break;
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
    if (!m_resuming)
        m_sendItems.clear();
    m_building = false;
    flush();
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

} // namespace ipc
} // namespace kly
