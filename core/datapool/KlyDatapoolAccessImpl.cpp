// The datapool access object: item references, reference-following modes,
// the lock bracket around every item operation, the stream forms, the name
// fallback and the error reports; everything else is forwarded to DpCore.
#include "KlyDatapoolAccessImpl.h"

#include <stdio.h>
#include <string.h>

#include "container/KlyString.h"
#include "memory/KlyMemoryManager.h"
#include "report/KlyReport.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"

using kly::container::String;

namespace {

// Turns item calls into locked core operations: a call builds a DpReference from the context word
// and item, bracket resolves and locks it in one of three modes, and DpCore does the work. Where a
// failure is reported, that happens after the lock is released, with names from getNames and a
// location from the debug record. The stream forms convert through a StreamValue and then call the
// object forms, so the caller's reader or writer runs without the lock. All calls share m_core;
// m_typeManager is set once a declaration has loaded and is used to find stream encodings.
typedef KlyDatapoolStatus S;

// The element value that means "no list position". onElement and onList compare against it after
// resolution, so an index equal to it counts as a missing index.
uint32_t const WholeItem = DpReference::WholeItem;
unsigned const TypeElementConst = KLY_TYPE_DP_LIST_ELEMENT_CONST;
unsigned const TypeElementItem = KLY_TYPE_DP_LIST_ELEMENT_ITEM;

// Reference-following modes of DpCore::LockedReference.
unsigned const ModeAsNamed = 0;
// Stops at the list, so that insert, remove, clear, length and window calls change or query the
// list and not something an element leads to.
unsigned const ModeListAsItself = 1;
// Used for plain values, and also by observe and assign, which take no type id from the caller.
unsigned const ModeFollowAll = 2;

// A caller that names one of the reference types works on the reference
// itself.
bool isReferenceType(unsigned typeId)
{
    return typeId == KLY_TYPE_DP_ID || typeId == TypeElementConst || typeId == TypeElementItem;
}

// The type id decides how far a value access goes: KLY_TYPE_DP_ID gives ModeAsNamed and works on
// the stored reference, while KLY_TYPE_INT32 gives ModeFollowAll and works on the value it leads
// to.
unsigned valueMode(unsigned typeId)
{
    return isReferenceType(typeId) ? ModeAsNamed : ModeFollowAll;
}

// Used by insert and append, where the type id describes the new element. It differs from
// valueMode for ordinary types: following must end at the list that receives the element.
unsigned listMode(unsigned typeId)
{
    return isReferenceType(typeId) ? ModeAsNamed : ModeListAsItself;
}

// Resolves and locks with the mode, runs op on the resolved reference and
// unlocks. A failed resolution holds no lock and is the result.
template <typename Op>
S bracket(DpCore& core, DpReference& ref, unsigned mode, Op const& op)
{
    // The guard gets ref by reference and op then sees it as resolved, possibly on another item
    // than the caller named. The guard lives until op has returned, so the status is produced
    // under the lock and the callers' reports run after it is released.
    DpCore::LockedReference locked(core, ref, mode);
    if (!locked.ok())
        return locked.status();
    return op(ref);
}

// Operations that address one position of a list (insert, remove): the
// reference must carry an element index.
template <typename Op>
S onElement(DpReference& ref, Op const& op)
{
    // The test has to run after resolution, because following a reference may change the element
    // part. A refused reference gives WrongType and op is not run.
    return ref.element != WholeItem ? op(ref) : S::WrongType;
}

// Operations on a whole list (append, clear, length, windows): a reference
// that ended on a list element is refused.
template <typename Op>
S onList(DpReference& ref, Op const& op)
{
    // Checked after following for the same reason: clearList starts without an index, but the item
    // may refer to a list element and so gain one.
    return ref.element != WholeItem ? S::WrongType : op(ref);
}

// --- Reports --------------------------------------------------------------

char const* const kSender = "DataPool";
// Starts with a space because it is appended directly behind the full stop of the report text.
char const* const kDebugHint = " Please configure debug database to get more detailed information.";

// Adds the status name as a second sentence, so the text before it must already end with a full
// stop.
void appendErrorCode(String& text, S st)
{
    // Values beyond NoScript get no code text. Comparing as unsigned also drops negative values,
    // which would otherwise pass as small. This matters because some statuses are cast from plain
    // results of the core.
    if (static_cast<unsigned>(st) > static_cast<unsigned>(S::NoScript))
        return;
    text.appendUTF8(" Error code is '");
    text.appendUTF8(kly_datapoolStatusName(st));
    text.appendUTF8("'.");
}

// Where the item's debug record locates the report; otherwise the hint that
// a debug database would tell more. No lock: the declaration tables do not
// change while a declaration is loaded.
void locate(DpCore& core, KlyReportMsg& report, unsigned contextWord, uint32_t item)
{
    // A fresh reference is resolved from the caller's item, so the location belongs to the item
    // that was named and not to one reached by following it.
    DpReference ref(contextWord, item);
    bool found = false;
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    // If the item does not resolve, found stays false and the hint is added. The result of
    // GetDebugRecord is not looked at; found alone decides.
    if (core.Resolve(ref) == S::OK)
        core.GetDebugRecord(ref, found, word0, word1);
    if (found)
    {
        // The first word is appended to the location as a number, and the second becomes the
        // report number with its bits read as signed.
        report.location.append(static_cast<unsigned>(word0));
        report.number = static_cast<int32_t>(word1);
    }
    else
        report.text.appendUTF8(kDebugHint);
}

// The operation must read well between "Failed to" and "global property", such as "clear list
// elements of". A range error then gives: Failed to read list element of global property 'A' in
// communication context 'B'. Accessing at index 7.
void reportItem(KlyDatapoolAccessImpl& self, char const* operation, unsigned contextWord, uint32_t item,
                unsigned index, S st)
{
    String contextName;
    String itemName;
    // The status can be dropped here, since getNames puts hex numbers in place of names it cannot
    // find.
    self.getNames(contextWord, item, contextName, itemName);
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8(kSender);
    String& text = report.text;
    text.appendUTF8("Failed to ");
    text.appendUTF8(operation);
    text.appendUTF8(" global property '");
    text.append(itemName);
    text.appendUTF8("' in communication context '");
    text.append(contextName);
    switch (st)
    {
    // Operations without an index pass 0, so 0 is what appears here if the core reports a range
    // error for them.
    case S::IndexOutOfRange:
        text.appendUTF8("'. Accessing at index ");
        text.append(index);
        text.appendUTF8(".");
        break;
    case S::ReadOnly:
        text.appendUTF8("'. Property is read-only.");
        break;
    case S::NoScript:
        text.appendUTF8("'. Script is missing.");
        break;
    // The cases above put the cause into words; the remaining statuses are shown by their name.
    default:
        text.appendUTF8("'.");
        appendErrorCode(text, st);
        break;
    }
    // Comes last because the debug hint has to follow the finished sentence.
    locate(self.core(), report, contextWord, item);
}

// The assign counterpart of reportItem, with two item names. Both items are looked up with the
// same context word, so one context name is enough in the text.
void reportAssign(KlyDatapoolAccessImpl& self, unsigned contextWord, uint32_t target, uint32_t source, S st)
{
    String contextName;
    String targetName;
    String sourceContext;
    String sourceName;
    self.getNames(contextWord, target, contextName, targetName);
    // sourceContext is there because getNames fills both strings; it is not printed.
    self.getNames(contextWord, source, sourceContext, sourceName);
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8(kSender);
    String& text = report.text;
    text.appendUTF8("Failed to assign global property '");
    text.append(sourceName);
    text.appendUTF8("' to global property '");
    text.append(targetName);
    text.appendUTF8("' in communication context '");
    text.append(contextName);
    text.appendUTF8("'.");
    appendErrorCode(text, st);
    // The location is taken from the target, the item that the assignment was meant to change.
    locate(self.core(), report, contextWord, target);
}

// Reports a failure that concerns a whole context. There is no item, so neither an index nor a
// debug location is added.
void reportContext(KlyDatapoolAccessImpl& self, char const* operation, unsigned contextWord, S st)
{
    String contextName;
    String itemName;
    // Item 0 merely serves to reach the context name, and itemName is ignored. If item 0 does not
    // resolve, the context appears as a hex number.
    self.getNames(contextWord, 0, contextName, itemName);
    KlyReportMsg report(KlyReportMsgData::MsgTypeError);
    report.sender.appendUTF8(kSender);
    String& text = report.text;
    text.appendUTF8("Failed to ");
    text.appendUTF8(operation);
    text.appendUTF8(" of communication context '");
    text.append(contextName);
    text.appendUTF8("'.");
    appendErrorCode(text, st);
}

// The format must take exactly one unsigned value. The longest text used, from "0x%08X", has 10
// characters and a NUL, which fits the 16 bytes. The result is false when the string could not be
// set, which getNames turns into OutOfMemory.
bool setHex(String& out, char const* format, unsigned value)
{
    char buffer[16];
    snprintf(buffer, sizeof(buffer), format, value);
    return out.fromUTF8(buffer);
}

// --- Stream encoding --------------------------------------------------------

enum Encoding
{
    // The starting value in shapeOf, so a type id that nothing matches ends up refused.
    EncodeNone = 0,
    EncodeNumber,    // width bytes, most significant first
    EncodeString,    // UTF-8 bytes and one NUL
    EncodePair,      // two 32-bit words, list item and element index
    EncodeResource   // cannot travel on a stream
};

// How one value travels. The width counts for EncodeNumber, where it is 1, 2, 4 or 8 bytes both in
// memory and on the stream; a string has width 0 because its NUL marks the end.
struct StreamShape
{
    Encoding encoding;
    unsigned width;
};

// Leaves shape untouched when it returns false. shapeOf relies on this to keep EncodeNone until a
// listed id is found.
bool listedShape(unsigned typeId, StreamShape& shape)
{
    switch (typeId)
    {
    case KLY_TYPE_BOOL:
    case KLY_TYPE_UINT8:
    case KLY_TYPE_INT8:
        shape = StreamShape{EncodeNumber, 1};
        return true;
    case KLY_TYPE_UINT16:
    case KLY_TYPE_INT16:
        shape = StreamShape{EncodeNumber, 2};
        return true;
    // Floats travel as their 32-bit pattern, without conversion, since the number code copies
    // bytes. A datapool id is one such word, unlike the element references below, which need two.
    case KLY_TYPE_UINT32:
    case KLY_TYPE_INT32:
    case KLY_TYPE_FLOAT:
    case KLY_TYPE_COLOR:
    case KLY_TYPE_DP_ID:
        shape = StreamShape{EncodeNumber, 4};
        return true;
    case KLY_TYPE_UINT64:
    case KLY_TYPE_INT64:
    case KLY_TYPE_DOUBLE:
        shape = StreamShape{EncodeNumber, 8};
        return true;
    case KLY_TYPE_STRING:
        shape = StreamShape{EncodeString, 0};
        return true;
    case TypeElementConst:
    case TypeElementItem:
        shape = StreamShape{EncodePair, 8};
        return true;
    default:
        return false;
    }
}

// The encoding of a value of the caller's type id. Ids that are not listed
// are looked up in the type manager: typedefs are followed until a listed id
// is reached. Type objects do not form cycles, but the walk is bounded all
// the same.
StreamShape shapeOf(KlyTypeManager* types, unsigned typeId)
{
    // Listed ids are settled before the type manager is touched, so they work even while no
    // declaration is loaded.
    StreamShape shape{EncodeNone, 0};
    if (listedShape(typeId, shape))
        return shape;
    if (types == nullptr)
        return shape;
    KlyType const* t = types->getType(typeId);
    // Two typedefs over KLY_TYPE_INT16 show the walk: the first pass moves to the inner typedef,
    // which is not listed, and the second reaches the listed id and returns a number of width 2.
    for (unsigned depth = 0; t != nullptr && depth < 64; ++depth)
    {
        // Tested inside the loop, so a typedef that leads to a resource is recognised as well as
        // the resource itself.
        if (t->getClass() == KlyType::classResource)
            return StreamShape{EncodeResource, 0};
        // A type that is neither listed nor a typedef has no stream form; shape still holds
        // EncodeNone here.
        if (t->getClass() != KlyType::classTypedef)
            return shape;
        t = static_cast<KlyTypeTypedef const*>(t)->getBaseType();
        if (t != nullptr && listedShape(t->getTypeId(), shape))
            return shape;
    }
    // Reached when a type is unknown, a typedef has no base type, or 64 steps did not end the
    // walk.
    return StreamShape{EncodeNone, 0};
}

// A number of width bytes as stored in memory, and back.
uint64_t loadNumber(void const* p, unsigned width)
{
    // Copying into a variable of the exact width reads the host's byte order and needs no
    // alignment. Widths other than 1, 2 and 4 read 8 bytes, so the memory behind p must be that
    // large.
    switch (width)
    {
    case 1:
        return *static_cast<uint8_t const*>(p);
    case 2:
    {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4:
    {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    default:
    {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    }
}

// Keeps the low width bytes of value and leaves the memory after them alone: 0x11234 with width 2
// stores 0x1234 in host order.
void storeNumber(void* p, unsigned width, uint64_t value)
{
    switch (width)
    {
    case 1:
        *static_cast<uint8_t*>(p) = static_cast<uint8_t>(value);
        break;
    case 2:
    {
        uint16_t v = static_cast<uint16_t>(value);
        memcpy(p, &v, 2);
        break;
    }
    case 4:
    {
        uint32_t v = static_cast<uint32_t>(value);
        memcpy(p, &v, 4);
        break;
    }
    default:
        memcpy(p, &value, 8);
        break;
    }
}

// For 0x1234 and width 2 the shifts are 8 and 0, giving the bytes 0x12 and 0x34. The width may be
// at most 8, as a larger one would shift by 64 bits or more.
void toBigEndian(uint8_t* out, unsigned width, uint64_t value)
{
    for (unsigned i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8u * (width - 1u - i)));
}

// Nothing is sign-extended: the byte 0xFF of an INT8 becomes 255, and storeNumber then writes the
// same single byte back, so the signed value survives.
uint64_t fromBigEndian(uint8_t const* in, unsigned width)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | in[i];
    // Widths up to 8 fit; beyond that the leading bytes would be shifted out.
    return v;
}

// The temporary that a stream form hands to its object operation.
struct StreamValue
{
    uint64_t number;  // a 1-, 2-, 4- or 8-byte number in its low-addressed bytes
    // In stream order: word 0 is the list item and word 1 the element index.
    uint32_t pair[2];
    String text;

    // The zeros give the number and the pair a defined content before an object operation fills
    // them.
    StreamValue() : number(0), pair{0, 0} {}

    // Gives the object operation a typed place to read from or write to. The pointer goes into
    // this StreamValue, so it must not outlive it, and the encoding must be the one used to encode
    // or decode.
    void* object(Encoding encoding)
    {
        switch (encoding)
        {
        // Right for narrow numbers too, because loadNumber and storeNumber work from the first
        // byte of number whatever the host's byte order.
        case EncodeNumber: return &number;
        case EncodePair: return pair;
        case EncodeString: return &text;
        // Not handed on in practice: both stream steps return before calling an object operation
        // when the encoding is none or resource.
        default: return nullptr;
        }
    }
};

// Reads exactly width bytes in one call of the reader; a short read fails.
bool readExactly(KlyDpStreamReader const& reader, uint8_t* out, unsigned width)
{
    // The reader's end flag is needed for the call but not evaluated, since the stream may well
    // end with the last byte of this value. The byte count alone decides.
    bool end = false;
    return reader(end, out, width) == width;
}

// Decodes one value of the shape from the reader. Unknown when the value
// cannot be decoded, OutOfMemory when the text does not fit in memory.
S decodeValue(KlyDpStreamReader const& reader, StreamShape shape, StreamValue& value)
{
    switch (shape.encoding)
    {
    case EncodeNumber:
    {
        // Large enough for the widest listed number, 8 bytes.
        uint8_t bytes[8];
        if (!readExactly(reader, bytes, shape.width))
            return S::Unknown;
        // Goes from stream order to host order: the bytes 0x12 0x34 become 0x1234 and then a
        // native 16-bit value at the start of number, where object() points.
        storeNumber(&value.number, shape.width, fromBigEndian(bytes, shape.width));
        return S::OK;
    }
    case EncodePair:
    {
        uint8_t bytes[4];
        // If the second word is short, the first is already consumed and stored; the caller drops
        // the whole value on Unknown.
        for (unsigned k = 0; k < 2; ++k)
        {
            if (!readExactly(reader, bytes, 4))
                return S::Unknown;
            value.pair[k] = static_cast<uint32_t>(fromBigEndian(bytes, 4));
        }
        return S::OK;
    }
    case EncodeString:
    {
        // Byte by byte up to the NUL, or up to the byte with which the
        // reader says the stream ends.
        char* buffer = nullptr;
        // After a character is stored, length stays below capacity, which keeps one slot free for
        // the NUL. Both start at 0 with no buffer, so an empty text needs no allocation.
        unsigned capacity = 0;
        unsigned length = 0;
        for (;;)
        {
            uint8_t byte = 0;
            bool end = false;
            unsigned got = reader(end, &byte, 1);
            if (got != 1)
            {
                // Nothing at all, or a short read before the stream ended.
                if (length == 0 || !end)
                {
                    KlyMemoryManager::freeMem(buffer);
                    return S::Unknown;
                }
                break;
            }
            // The NUL is not stored; setting end lets it leave the loop the same way as the
            // reader's own end flag.
            if (byte == 0)
            {
                end = true;
            }
            else
            {
                // The extra 1 is the slot for the NUL. With 32 bytes, 31 characters fit; the next
                // one finds 31 + 1 >= 32 and the buffer grows to 64.
                if (length + 1u >= capacity)
                {
                    // Doubling 0x80000000 would wrap to 0 in 32 bits, so growth stops before that.
                    if (capacity >= 0x80000000u)
                    {
                        KlyMemoryManager::freeMem(buffer);
                        return S::OutOfMemory;
                    }
                    unsigned grown = capacity == 0 ? 32u : capacity * 2u;
                    // The old buffer must stay until its characters are copied, so both blocks
                    // exist for a moment. If the new one cannot be had, the old one is freed here,
                    // as nothing else owns it yet.
                    char* bigger = static_cast<char*>(KlyMemoryManager::allocMem(grown));
                    if (bigger == nullptr)
                    {
                        KlyMemoryManager::freeMem(buffer);
                        return S::OutOfMemory;
                    }
                    if (length > 0)
                        memcpy(bigger, buffer, length);
                    // On the first growth there is no old block and buffer is null.
                    KlyMemoryManager::freeMem(buffer);
                    buffer = bigger;
                    capacity = grown;
                }
                buffer[length++] = static_cast<char>(byte);
            }
            // Tested after storing, so a character that arrives together with the end flag still
            // belongs to the text.
            if (end)
                break;
        }
        // There is no buffer when the first byte was the NUL; the result is then an empty string
        // and a success.
        if (buffer != nullptr)
        {
            // This is the slot that the growth test kept free.
            buffer[length] = 0;
            value.text.occupyData(buffer, false);  // the string owns the buffer now
        }
        else
            value.text.clear();
        return S::OK;
    }
    default:
        // Resources and other types do not travel; nothing is consumed.
        return S::Unknown;
    }
}

// One piece to the writer; false when it takes fewer bytes than given.
bool writeAll(KlyDpStreamWriter const& writer, bool last, void const* bytes, unsigned count)
{
    // The flag tells the writer whether this piece completes the value.
    return writer(last, bytes, count) == count;
}

// Encodes the value to the writer. The element-reference pair goes as two
// pieces, the first with the last-piece flag clear.
bool encodeValue(KlyDpStreamWriter const& writer, StreamShape shape, StreamValue const& value)
{
    switch (shape.encoding)
    {
    case EncodeNumber:
    {
        uint8_t bytes[8];
        // The reverse of the decoding: the value is loaded in host order at its own width and then
        // laid out with the most significant byte first.
        toBigEndian(bytes, shape.width, loadNumber(&value.number, shape.width));
        return writeAll(writer, true, bytes, shape.width);
    }
    case EncodePair:
    {
        uint8_t bytes[4];
        // The same four bytes serve both words, so the writer must be done with the first piece
        // when it returns. If it refuses the second piece, the first has already gone out.
        toBigEndian(bytes, 4, value.pair[0]);
        if (!writeAll(writer, false, bytes, 4))
            return false;
        toBigEndian(bytes, 4, value.pair[1]);
        return writeAll(writer, true, bytes, 4);
    }
    case EncodeString:
        // The size includes the NUL, so "ab" is sent as 3 bytes and decodeValue finds its end
        // mark.
        return writeAll(writer, true, value.text.getUTF8(), value.text.getSize());
    default:
        return false;
    }
}

// Reading stream forms: the object operation reads into the temporary (and
// reports its own failures); its value is then encoded outside any lock.
template <typename ReadOp>
S readToStreamStep(KlyDatapoolAccessImpl& self, KlyTypeManager* types, char const* operation,
                   unsigned contextWord, uint32_t item, unsigned index, unsigned typeId,
                   KlyDpStreamWriter const& writer, ReadOp const& readObject)
{
    // The encoding is settled before the item is read, so a type that cannot travel costs no lock
    // and nothing reaches the writer.
    StreamShape shape = shapeOf(types, typeId);
    if (shape.encoding == EncodeNone || shape.encoding == EncodeResource)
    {
        // Reported here because the object operation, which reports its own failures, has not been
        // called.
        reportItem(self, operation, contextWord, item, index, S::Unknown);
        return S::Unknown;
    }
    StreamValue value;
    // The operation takes the lock and releases it before returning; value then holds a private
    // copy that can be encoded at leisure.
    S st = readObject(value.object(shape.encoding));
    // Already reported by the object operation; a report here would show the same failure twice.
    if (st != S::OK)
        return st;
    // A writer that does not take the whole value has lost it: the read
    // did not reach the stream.
    if (!encodeValue(writer, shape, value))
    {
        reportItem(self, operation, contextWord, item, index, S::Unknown);
        return S::Unknown;
    }
    return S::OK;
}

// Writing stream forms: the value is decoded outside any lock, then handed to
// the object operation, whose status (and report) is the result.
template <typename WriteOp>
S writeFromStreamStep(KlyDatapoolAccessImpl& self, KlyTypeManager* types, char const* operation,
                      unsigned contextWord, uint32_t item, unsigned index, unsigned typeId,
                      KlyDpStreamReader const& reader, WriteOp const& writeObject)
{
    // Types without a stream form need no test of their own: decodeValue answers Unknown for them
    // and leaves the stream where it was.
    StreamShape shape = shapeOf(types, typeId);
    StreamValue value;
    S st = decodeValue(reader, shape, value);
    if (st != S::OK)
    {
        // Covers decoding failures; the item has not been touched at this point.
        reportItem(self, operation, contextWord, item, index, st);
        return st;
    }
    // The stream has moved past the value by now, so if this write fails the caller cannot read
    // the same value again from the current position.
    return writeObject(value.object(shape.encoding));
}

} // namespace

// --- Construction and loading ---------------------------------------------

KlyDatapoolAccessImpl::KlyDatapoolAccessImpl() : m_typeManager(nullptr) {}

KlyDatapoolAccessImpl::~KlyDatapoolAccessImpl()
{
    m_core.Clear();
}

KlyDatapoolStatus KlyDatapoolAccessImpl::loadDeclaration(uint8_t const* image, uint32_t size,
                                                         KlyTypeManager* typeManager,
                                                         KlyDebugDatabase* debugDatabase)
{
    // The core's plain false becomes Unknown, and m_typeManager keeps its former value on failure.
    if (!m_core.LoadDeclaration(image, size, typeManager, debugDatabase))
        return S::Unknown;
    // Kept for the type lookups of the stream forms. This class does not delete it, so it must
    // stay alive until unloadDeclaration or the end of this object.
    m_typeManager = typeManager;
    return S::OK;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::loadValues(unsigned contextId, uint8_t const* image, uint32_t size,
                                                    unsigned fileIndex, DpCore::FileUsageCallback const& usage,
                                                    unsigned group, bool loadAll)
{
    return m_core.LoadValues(contextId, image, size, fileIndex, usage, group, loadAll);
}

void KlyDatapoolAccessImpl::unloadDeclaration()
{
    // After this the stream forms have no type manager and handle listed type ids alone, not
    // typedefs.
    m_core.Clear();
    m_typeManager = nullptr;
}

// --- Declaration, fingerprints and forwarding -------------------------------

unsigned KlyDatapoolAccessImpl::getDeclarationId(uint8_t* identity16)
{
    return m_core.GetDeclarationId(identity16);
}

KlyDatapoolStatus KlyDatapoolAccessImpl::checkFingerprint(unsigned contextWord, char const* text)
{
    // Failures are reported by context name; the caller still gets the core's status unchanged.
    S st = m_core.CheckFingerprint(contextWord, text);
    if (st != S::OK)
        reportContext(*this, "check fingerprint", contextWord, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getFingerprint(unsigned contextWord, uint8_t* fingerprint16)
{
    S st = m_core.GetFingerprint(contextWord, fingerprint16);
    if (st != S::OK)
        reportContext(*this, "get fingerprint", contextWord, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::setScriptContext(unsigned contextWord, KlyCoreContext* context)
{
    return m_core.SetScriptContext(contextWord, context);
}

KlyDatapoolStatus KlyDatapoolAccessImpl::setNotifyCallback(unsigned contextWord,
                                                           KlyDpWakeCallback const& callback)
{
    return m_core.SetNotifyCallback(contextWord, callback);
}

KlyDatapoolStatus KlyDatapoolAccessImpl::update(unsigned contextWord)
{
    // Acts on a context and not on an item, so there is no reference to bracket; the status goes
    // back without a report, as in the neighbouring forwards.
    return m_core.Update(contextWord);
}

KlyDatapoolStatus KlyDatapoolAccessImpl::commit(unsigned contextWord)
{
    return m_core.Commit(contextWord);
}

KlyDatapoolStatus KlyDatapoolAccessImpl::fetch(unsigned contextWord, KlyDpFetchCallback const& callback)
{
    return m_core.Fetch(contextWord, callback);
}

KlyDatapoolStatus KlyDatapoolAccessImpl::trigger(unsigned contextWord)
{
    return m_core.Trigger(contextWord);
}

KlyDatapoolStatus KlyDatapoolAccessImpl::setGlobalCallbacks(KlyDpNotifyCallback const& notify,
                                                            KlyDpReportCallback const& report)
{
    // The core's result is converted to the status type here, so its values must use the same
    // numbering.
    return static_cast<S>(m_core.SetGlobalCallbacks(notify, report));
}

KlyDatapoolStatus KlyDatapoolAccessImpl::enumerateItems(unsigned contextWord, bool asReader, bool asWriter,
                                                        KlyDpEnumerateCallback const& callback)
{
    return m_core.Enumerate(contextWord, asReader, asWriter, callback);
}

// --- Resolution-only operations ---------------------------------------------

KlyDatapoolStatus KlyDatapoolAccessImpl::resolveItem(unsigned contextWord, uint32_t itemId,
                                                     uint32_t& itemIndex)
{
    DpReference ref(contextWord, itemId);
    // Resolve changes ref in place. On success its item field holds the index, while on failure
    // itemIndex keeps what the caller had in it.
    S st = m_core.Resolve(ref);
    if (st == S::OK)
        itemIndex = ref.item;
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getNames(unsigned contextWord, uint32_t item, String& contextName,
                                                  String& itemName)
{
    // Fills both strings even when the lookup fails, which lets the report functions use them
    // without a check.
    DpReference ref(contextWord, item);
    S st = m_core.Resolve(ref);
    if (st == S::OK)
        st = static_cast<S>(m_core.GetNames(ref, contextName, itemName));
    // Recorded separately because after a failed lookup both names are replaced, even if one of
    // them was already filled.
    bool failed = st != S::OK;
    // Collects the results of the hex fallbacks. setHex stands before the && so that it runs in
    // any case, and a failed context name does not keep the item name from being set. The mask
    // turns a context word of 0x305 into "0x0105".
    bool ok = true;
    // Bit 8 and the context id; the silent bit says nothing about the
    // context.
    if (failed || contextName.getSize() <= 1)
        ok = setHex(contextName, "0x%04X", contextWord & 0x1FFu) && ok;
    // A size of 1 is just the NUL, so an item without a name also gets its number. The id is
    // printed as the caller gave it, not as resolved.
    if (failed || itemName.getSize() <= 1)
        ok = setHex(itemName, "0x%08X", item) && ok;
    // Takes precedence over the lookup status, because the strings cannot be relied on now.
    if (!ok)
        return S::OutOfMemory;
    // A failed lookup is still returned as such, although both strings hold usable text.
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getReaderContext(unsigned contextWord, uint32_t item,
                                                          uint16_t& contextId)
{
    DpReference ref(contextWord, item);
    S st = m_core.Resolve(ref);
    // The resolved index leads to the reader's context entry, and contextId turns that into the
    // id. On failure the output stays unchanged.
    if (st == S::OK)
        contextId = static_cast<uint16_t>(m_core.contextId(m_core.readerOf(ref.item)));
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getWriterContext(unsigned contextWord, uint32_t item,
                                                          uint16_t& contextId)
{
    DpReference ref(contextWord, item);
    S st = m_core.Resolve(ref);
    // As in getReaderContext, but through the writer of the item.
    if (st == S::OK)
        contextId = static_cast<uint16_t>(m_core.contextId(m_core.writerOf(ref.item)));
    return st;
}

// --- Item operations ----------------------------------------------------------

KlyDatapoolStatus KlyDatapoolAccessImpl::getType(unsigned contextWord, uint32_t item, unsigned& typeId,
                                                 bool valueType)
{
    DpReference ref(contextWord, item);
    // The reference is not followed here, so the core sees the item as named. valueType is passed
    // inverted, as the core's flag has the opposite sense: true here arrives as false.
    return bracket(m_core, ref, ModeAsNamed,
                   [&](DpReference& r) { return m_core.GetType(r, !valueType, typeId); });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::observe(unsigned contextWord, uint32_t item)
{
    DpReference ref(contextWord, item);
    // Follows to the end, so the observation is placed on the item that supplies the value and not
    // on the one that refers to it.
    return bracket(m_core, ref, ModeFollowAll, [&](DpReference& r) { return m_core.Observe(r); });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::execute(unsigned contextWord, uint32_t item, unsigned typeId)
{
    DpReference ref(contextWord, item);
    // typeId serves twice: it selects the mode and is then passed to the core.
    S st = bracket(m_core, ref, valueMode(typeId), [&](DpReference& r) { return m_core.Execute(r, typeId); });
    if (st != S::OK)
        reportItem(*this, "execute", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::readValue(unsigned contextWord, uint32_t item, unsigned typeId,
                                                   void* buffer, unsigned size)
{
    DpReference ref(contextWord, item);
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.ReadValue(r, typeId, buffer, size); });
    // The report uses the caller's item and not ref, which may point elsewhere after following.
    // The lock is released by now, so building names and text does not hold up other users.
    if (st != S::OK)
        reportItem(*this, "read", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::writeValue(unsigned contextWord, uint32_t item, unsigned typeId,
                                                    void const* buffer, unsigned size)
{
    DpReference ref(contextWord, item);
    // With a reference type id this replaces the stored reference; with other ids the write goes
    // through to the item it leads to.
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.WriteValue(r, typeId, buffer, size); });
    if (st != S::OK)
        reportItem(*this, "write", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getValueSize(unsigned contextWord, uint32_t item, unsigned typeId,
                                                      unsigned& size)
{
    DpReference ref(contextWord, item);
    // Must use the same mode as readValue, or the size would belong to a different item than the
    // one read later. A failure is returned without a report.
    return bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.GetSize(r, typeId, size); });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::readObject(unsigned contextWord, uint32_t item, unsigned typeId,
                                                    void* object)
{
    DpReference ref(contextWord, item);
    // The object must be of the kind that the type id calls for, for instance a String for
    // KLY_TYPE_STRING, as the stream forms supply it.
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.ReadObject(r, typeId, object); });
    if (st != S::OK)
        reportItem(*this, "read", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::writeObject(unsigned contextWord, uint32_t item, unsigned typeId,
                                                     void const* object)
{
    DpReference ref(contextWord, item);
    // The const counterpart of readObject, also used by writeFromStream once the value is decoded.
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.WriteObject(r, typeId, object); });
    if (st != S::OK)
        reportItem(*this, "write", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::readToStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                                      KlyDpStreamWriter const& writer)
{
    // The 0 is the index for reports of stream failures. The lambda goes through the public
    // readObject, so locking, following and reporting of the read are not repeated here.
    return readToStreamStep(*this, m_typeManager, "read", contextWord, item, 0, typeId, writer,
                            [&](void* object) { return readObject(contextWord, item, typeId, object); });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::writeFromStream(unsigned contextWord, uint32_t item, unsigned typeId,
                                                         KlyDpStreamReader const& reader)
{
    // The value is complete before writeObject takes the lock, so a slow or failing reader does
    // not block the datapool.
    return writeFromStreamStep(*this, m_typeManager, "write", contextWord, item, 0, typeId, reader,
                               [&](void const* object) { return writeObject(contextWord, item, typeId, object); });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::removeListElement(unsigned contextWord, uint32_t item, unsigned index,
                                                           unsigned count)
{
    // The position travels in the reference and the number of elements beside it, so onElement can
    // check the position before the core removes anything.
    DpReference ref(contextWord, item, index);
    S st = bracket(m_core, ref, ModeListAsItself, [&](DpReference& r) {
        return onElement(r, [&](DpReference& e) { return m_core.Remove(e, count); });
    });
    if (st != S::OK)
        reportItem(*this, "remove list element of", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::clearList(unsigned contextWord, uint32_t item)
{
    DpReference ref(contextWord, item);
    // An item that refers to a single list element is refused with WrongType, so the list around
    // that element is not cleared by mistake.
    S st = bracket(m_core, ref, ModeListAsItself,
                   [&](DpReference& r) { return onList(r, [&](DpReference& l) { return m_core.ClearList(l); }); });
    if (st != S::OK)
        reportItem(*this, "clear list elements of", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getListLength(unsigned contextWord, uint32_t item, unsigned& length)
{
    DpReference ref(contextWord, item);
    // On failure length is not set here; the caller must look at the status first.
    S st = bracket(m_core, ref, ModeListAsItself, [&](DpReference& r) {
        return onList(r, [&](DpReference& l) { return m_core.GetLength(l, length); });
    });
    if (st != S::OK)
        reportItem(*this, "get list length of", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::setListLength(unsigned contextWord, uint32_t item, unsigned length)
{
    DpReference ref(contextWord, item);
    // Changes the length through the core's windowed form. Failures come back as a status without
    // a report, as with the two window calls that follow.
    return bracket(m_core, ref, ModeListAsItself, [&](DpReference& r) {
        return onList(r, [&](DpReference& l) { return m_core.SetWindowedLength(l, length); });
    });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::setListWindow(unsigned contextWord, uint32_t item, uint8_t window,
                                                       unsigned start, unsigned count)
{
    DpReference ref(contextWord, item);
    // The window number is 8 bits wide, which is what bounds the collector used by
    // enumerateListWindows.
    return bracket(m_core, ref, ModeListAsItself, [&](DpReference& r) {
        return onList(r, [&](DpReference& l) { return m_core.SetWindow(l, window, start, count); });
    });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getListWindow(unsigned contextWord, uint32_t item, uint8_t window,
                                                       unsigned& start, unsigned& count)
{
    DpReference ref(contextWord, item);
    // Resolves the same way as setListWindow, so both reach the same list for the same item.
    return bracket(m_core, ref, ModeListAsItself, [&](DpReference& r) {
        return onList(r, [&](DpReference& l) { return m_core.GetWindow(l, window, start, count); });
    });
}

namespace {

// The windows of one list, collected under the context mutex so that the
// caller's callback runs after it is released (and may call back into the
// datapool). Window ids are 8-bit, so a list has at most 256 windows.
struct WindowCollector
{
    // A fixed table of 256 rows of three words, 3072 bytes on the stack, so collecting needs no
    // allocation while the lock is held.
    uint32_t words[256][3];
    unsigned count = 0;

    void add(unsigned window, unsigned start, unsigned length)
    {
        // Keeps the table from overflowing: a 257th entry would be dropped.
        if (count == 256)
            return;
        words[count][0] = window;
        words[count][1] = start;
        words[count][2] = length;
        ++count;
    }
};

} // namespace

KlyDatapoolStatus KlyDatapoolAccessImpl::enumerateListWindows(unsigned contextWord, uint32_t item,
                                                              KlyDpWindowCallback const& callback)
{
    DpReference ref(contextWord, item);
    WindowCollector windows;
    // The callback holds a pointer to windows, which is declared before the bracket and outlives
    // it.
    KlyDpWindowCallback collect(&windows, &WindowCollector::add);
    S st = bracket(m_core, ref, ModeListAsItself, [&](DpReference& r) {
        return onList(r, [&](DpReference& l) { return m_core.EnumerateWindows(l, collect); });
    });
    // Runs whatever the status is. A failed resolution leaves the count at 0, so the callback is
    // not called; if the core fails midway, the windows added until then are still passed on.
    for (unsigned k = 0; k < windows.count; ++k)
        callback(windows.words[k][0], windows.words[k][1], windows.words[k][2]);
    return st;
}

// --- Element operations -------------------------------------------------------

KlyDatapoolStatus KlyDatapoolAccessImpl::executeListElement(unsigned contextWord, uint32_t item, unsigned index,
                                                            unsigned typeId)
{
    // No onElement test here: an element may refer to a plain item, and after following it the
    // reference no longer carries an index, which that test would refuse.
    DpReference ref(contextWord, item, index);
    S st = bracket(m_core, ref, valueMode(typeId), [&](DpReference& r) { return m_core.Execute(r, typeId); });
    if (st != S::OK)
        reportItem(*this, "execute list element of", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::readListElementValue(unsigned contextWord, uint32_t item,
                                                              unsigned index, unsigned typeId, void* buffer,
                                                              unsigned size)
{
    DpReference ref(contextWord, item, index);
    // The same core call as in readValue; the element index in the reference is what makes it
    // address one element.
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.ReadValue(r, typeId, buffer, size); });
    if (st != S::OK)
        reportItem(*this, "read list element of", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::writeListElementValue(unsigned contextWord, uint32_t item,
                                                               unsigned index, unsigned typeId,
                                                               void const* buffer, unsigned size)
{
    DpReference ref(contextWord, item, index);
    // Replaces an existing position; adding one is left to the insert and append forms.
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.WriteValue(r, typeId, buffer, size); });
    if (st != S::OK)
        reportItem(*this, "write list element of", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::insertListElementValue(unsigned contextWord, uint32_t item,
                                                                unsigned index, unsigned typeId,
                                                                void const* buffer, unsigned size)
{
    DpReference ref(contextWord, item, index);
    // Ordinary types stop at the list, because following the element now at this index would lead
    // away from the place of insertion.
    S st = bracket(m_core, ref, listMode(typeId), [&](DpReference& r) {
        return onElement(r, [&](DpReference& e) { return m_core.InsertValue(e, typeId, buffer, size); });
    });
    if (st != S::OK)
        reportItem(*this, "insert list element into", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::appendListElementValue(unsigned contextWord, uint32_t item,
                                                                unsigned typeId, void const* buffer,
                                                                unsigned size)
{
    DpReference ref(contextWord, item);
    // Here the reference must end without an index, the opposite of the insert form, as the new
    // place follows from the list itself.
    S st = bracket(m_core, ref, listMode(typeId), [&](DpReference& r) {
        return onList(r, [&](DpReference& l) { return m_core.AppendValue(l, typeId, buffer, size); });
    });
    if (st != S::OK)
        reportItem(*this, "append list element to", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::getListElementSize(unsigned contextWord, uint32_t item, unsigned index,
                                                            unsigned typeId, unsigned& size)
{
    DpReference ref(contextWord, item, index);
    // Uses the mode of readListElementValue, so the size fits the element value that a later read
    // returns; failures are not reported.
    return bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.GetSize(r, typeId, size); });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::readListElementObject(unsigned contextWord, uint32_t item,
                                                               unsigned index, unsigned typeId, void* object)
{
    DpReference ref(contextWord, item, index);
    // Also the read step of readListElementToStream, which relies on the report made here.
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.ReadObject(r, typeId, object); });
    if (st != S::OK)
        reportItem(*this, "read list element of", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::writeListElementObject(unsigned contextWord, uint32_t item,
                                                                unsigned index, unsigned typeId,
                                                                void const* object)
{
    DpReference ref(contextWord, item, index);
    // Also the write step of writeListElementFromStream, so a failure is reported once, from here.
    S st = bracket(m_core, ref, valueMode(typeId),
                   [&](DpReference& r) { return m_core.WriteObject(r, typeId, object); });
    if (st != S::OK)
        reportItem(*this, "write list element of", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::insertListElementObject(unsigned contextWord, uint32_t item,
                                                                 unsigned index, unsigned typeId,
                                                                 void const* object)
{
    DpReference ref(contextWord, item, index);
    // The same locking and position check as insertListElementValue; the value comes as a typed
    // object in place of a buffer and size.
    S st = bracket(m_core, ref, listMode(typeId), [&](DpReference& r) {
        return onElement(r, [&](DpReference& e) { return m_core.InsertObject(e, typeId, object); });
    });
    if (st != S::OK)
        reportItem(*this, "insert list element into", contextWord, item, index, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::appendListElementObject(unsigned contextWord, uint32_t item,
                                                                 unsigned typeId, void const* object)
{
    DpReference ref(contextWord, item);
    // Refuses a reference that ended on an element, so nothing is appended to a list reached
    // through one of its elements.
    S st = bracket(m_core, ref, listMode(typeId), [&](DpReference& r) {
        return onList(r, [&](DpReference& l) { return m_core.AppendObject(l, typeId, object); });
    });
    if (st != S::OK)
        reportItem(*this, "append list element to", contextWord, item, 0, st);
    return st;
}

KlyDatapoolStatus KlyDatapoolAccessImpl::readListElementToStream(unsigned contextWord, uint32_t item,
                                                                 unsigned index, unsigned typeId,
                                                                 KlyDpStreamWriter const& writer)
{
    // The operation text matches that of readListElementObject, so encoding failures and read
    // failures read alike in the reports.
    return readToStreamStep(*this, m_typeManager, "read list element of", contextWord, item, index, typeId,
                            writer, [&](void* object) {
                                return readListElementObject(contextWord, item, index, typeId, object);
                            });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::writeListElementFromStream(unsigned contextWord, uint32_t item,
                                                                    unsigned index, unsigned typeId,
                                                                    KlyDpStreamReader const& reader)
{
    // A value that cannot be decoded leaves the element as it was, because the object form is
    // called after decoding.
    return writeFromStreamStep(*this, m_typeManager, "write list element of", contextWord, item, index, typeId,
                               reader, [&](void const* object) {
                                   return writeListElementObject(contextWord, item, index, typeId, object);
                               });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::insertListElementFromStream(unsigned contextWord, uint32_t item,
                                                                     unsigned index, unsigned typeId,
                                                                     KlyDpStreamReader const& reader)
{
    // The list position is looked up under the lock after the stream has been read, so index
    // applies to the list as it is then and not as it was when reading began.
    return writeFromStreamStep(*this, m_typeManager, "insert list element into", contextWord, item, index,
                               typeId, reader, [&](void const* object) {
                                   return insertListElementObject(contextWord, item, index, typeId, object);
                               });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::appendListElementFromStream(unsigned contextWord, uint32_t item,
                                                                     unsigned typeId,
                                                                     KlyDpStreamReader const& reader)
{
    // Appending has no index; the 0 is there for the report function.
    return writeFromStreamStep(*this, m_typeManager, "append list element to", contextWord, item, 0, typeId,
                               reader, [&](void const* object) {
                                   return appendListElementObject(contextWord, item, typeId, object);
                               });
}

KlyDatapoolStatus KlyDatapoolAccessImpl::assign(unsigned contextWord, uint32_t target, uint32_t source)
{
    DpReference targetRef(contextWord, target);
    DpReference sourceRef(contextWord, source);
    S st;
    {
        // One guard takes both references, so the target and the source are resolved and held
        // together for the copy. Both are followed to the end: values are assigned, not the
        // references to them.
        DpCore::LockedReference locked(m_core, targetRef, sourceRef, ModeFollowAll, ModeFollowAll);
        // A failed resolution of the pair skips the assignment, and its status is reported like a
        // failure of the core.
        st = locked.ok() ? m_core.Assign(targetRef, sourceRef) : locked.status();
    }
    // The inner block has ended and released the lock. The ids are the caller's own, since both
    // references may have moved to other items.
    if (st != S::OK)
        reportAssign(*this, contextWord, target, source, st);
    return st;
}
