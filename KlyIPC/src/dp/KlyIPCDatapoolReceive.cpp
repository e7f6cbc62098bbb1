// The receiving side of a datapool channel: the values after a frame,
// checked and staged as they arrive, and the staged block written into the
// datapool in slices after BLOCK_END, then committed.
#include "KlyIPCDatapoolChannel.h"

#include <string.h>

#include "KlyDatapoolAccess.h"
#include "KlyIPCDatapoolWire.h"
#include "KlyIPCFraming.h"
#include "KlyIPCTrace.h"
#include "KlyIPCValueCodec.h"
#include "KlyImageInfo.h"
#include "KlyResourceAlloc.h"
#include "KlyResourcer.h"
#include "workloop/KlyWorkLoop.h"

namespace kly {
namespace ipc {

using namespace dpwire;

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
    postQueueIfWaiting();
    // Reading goes on once the answer is written.
    if (m_paused && !writing())
        consume();
}

} // namespace ipc
} // namespace kly
