// The datapool access object: statuses of the item operations (reference,
// following mode, lock bracket and dispatch), error reports, stream forms,
// names, enumeration and types.
#include "dp_test_support.h"

#include <array>
#include <cstring>
#include <map>
#include <thread>

#include "KlyDatapoolAccessImpl.h"
#include "KlyInterfaceDoubles.h"
#include "KlyTestMemory.h"

using namespace dptest;
using kly::container::String;

namespace {

// The context id occupies the low byte of a context word, with flag bits above it. These ids are
// not the context indexes: addContext runs in the order R, W, M, so ids 1, 2 and 5 get indexes 0,
// 1 and 2, and the class entries in Fixture use the indexes.
unsigned const R = 1;  // context index 0: reads and writes most items
unsigned const W = 2;  // context index 1: writes the shared item, owns the virtual items
unsigned const M = 5;  // context index 2: names its item through an id map
// With the index form bit set, the item argument is an index into the item table rather than an id
// looked up through the context. R has no id map, so plain R reaches the same items, but the two
// words print differently in reports: 0x0001 and 0x0101.
unsigned const RI = R | KlyDpIndexForm;
// Passed as an element index, this value addresses the item as a whole. Element reads and writes
// on a scalar then act on the scalar, while on a list they end in WrongType.
uint32_t const Whole = 0xFFFFFFFFu;
// The single id in M's map. It lies far beyond the item table, so looking it up through any
// context without that map gives NoSuchItem. It shows up in report texts as 0x00000384.
uint32_t const MExternalId = 900;

enum Item : uint32_t
{
    // Each enumerator is the item's index, so this order must match the order of the addItem calls
    // in Fixture. Expected texts also spell indexes in hexadecimal, such as 0x00000009 for iTarget
    // and 0x0000001B for iElemConstB. An item inserted in the middle shifts those literals.
    iI32,  // shared: read by R, written by W
    iString,
    iList,
    iWindowed,
    iRef,
    iRefList,
    iElemConst,
    iElemItem,
    iIndex,
    iTarget,
    iFn,
    iReadOnly,
    iAlias,
    iBool,
    iU8,
    iU16,
    iU32,
    iU64,
    iI8,
    iI16,
    iI64,
    iFloat,
    iDouble,
    iColor,
    iImage,
    iData,
    iRefB,
    iElemConstB,
    iElemItemB,
    // The items before this one all have context R as reader. EnumerateItemsByRole counts up to
    // iVirtual for that reason, so a new item of R belongs above this line.
    iVirtual,      // W
    iVirtualList,  // W
    iM,            // M
    iCount
};

using klytest::FakeDebugDatabase;

// Item i gets name key 100 + i, for example 109 for iTarget. Starting at 100 keeps the item keys
// apart from the context name keys 1 and 2, so one debug database can serve both.
unsigned const ItemKeyBase = 100;

// One item of each kind, one item per streamable type, contexts R, W and M.
struct Fixture
{
    // Builds a loaded datapool in a fixed order: declaration, values of R, script context of R,
    // and finally the contents of the index and reference items. Later steps need the earlier
    // ones, since the writes address items that exist only once the declaration is loaded. A debug
    // database that is passed in must outlive the fixture.
    explicit Fixture(KlyDebugDatabase* debug = nullptr, bool withItemKeys = false) : scripts(env.tm, R)
    {
        DatapoolDeclarationWriter w;
        w.addContext(R).nameKey = 1;
        w.addContext(W).nameKey = 2;
        // M reaches items by id through this map alone: 900 resolves to iM, while iM's own index
        // 31 is no id here and gives NoSuchItem.
        w.addContext(M).idToItem = {{MExternalId, iM}};
        w.withFingerprints = true;
        // checkFingerprint compares against these 16 bytes written as lower-case hexadecimal,
        // 001fa0ff0102030405060708090a0bab. The bytes 0xa0, 0xff and 0xab contain letters, which
        // is what lets a test tell upper from lower case.
        w.contexts[0].fingerprint = {0x00, 0x1f, 0xa0, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xab};
        // Uses one context index as both reader and writer. The last two arguments are therefore
        // context and flags, whereas addClass takes reader, writer and flags.
        auto item = [&](unsigned type, unsigned kind, uint8_t ctx = 0, uint8_t flags = 0) {
            w.addItem(w.addClass(type, static_cast<uint8_t>(kind), ctx, ctx, flags));
        };
        // Added without the helper because reader and writer differ: here 0, 1 means read by
        // context index 0 and written by context index 1. The same pair passed to the item helper
        // for iReadOnly means context 0 with flag 1.
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1));  // iI32
        // One item, iI32, has different reader and writer contexts. It is added first, at index 0,
        // and is the one counted here.
        w.sharedCount = 1;
        item(KLY_TYPE_STRING, DpCore::KindScalar);
        // 22 is the type id getType answers for the list as a whole. Its elements are read and
        // written as KLY_TYPE_INT32.
        item(22, DpCore::KindList);
        item(22, DpCore::KindWindowedList);
        // A reference item declares the type of what it leads to, here int32. The type of the
        // reference itself, KLY_TYPE_DP_ID, comes from the item kind, as the getType test shows
        // with and without following.
        item(KLY_TYPE_INT32, DpCore::KindItemRef);
        item(22, DpCore::KindRefList);
        item(KLY_TYPE_INT32, DpCore::KindElementRefConst);
        item(KLY_TYPE_INT32, DpCore::KindElementRefItem);
        item(KLY_TYPE_INT32, DpCore::KindScalar);  // iIndex
        item(KLY_TYPE_INT32, DpCore::KindScalar);  // iTarget
        item(env.functionId, DpCore::KindScalar);
        // Flag 1 makes the item read-only: R is its writer context, yet a write answers ReadOnly
        // instead of InvalidContext.
        item(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1);  // iReadOnly
        item(env.aliasId, DpCore::KindScalar);
        // Adds thirteen scalars, one per type. The list must keep the order of the enumerators
        // iBool to iData, since the position alone ties a type to its name.
        for (unsigned t : {KLY_TYPE_BOOL, KLY_TYPE_UINT8, KLY_TYPE_UINT16, KLY_TYPE_UINT32, KLY_TYPE_UINT64,
                           KLY_TYPE_INT8, KLY_TYPE_INT16, KLY_TYPE_INT64, KLY_TYPE_FLOAT, KLY_TYPE_DOUBLE,
                           KLY_TYPE_COLOR, KLY_TYPE_IMAGE, KLY_TYPE_DATA})
            item(t, DpCore::KindScalar);
        // A second set of references. The stream and report tests can point these somewhere else
        // while iRef, iElemConst and iElemItem keep the targets written at the end of this
        // constructor.
        item(KLY_TYPE_INT32, DpCore::KindItemRef);
        item(KLY_TYPE_INT32, DpCore::KindElementRefConst);
        item(KLY_TYPE_INT32, DpCore::KindElementRefItem);
        item(KLY_TYPE_INT32, DpCore::KindVirtualScalar, 1);
        item(22, DpCore::KindVirtualList, 1);
        item(KLY_TYPE_INT32, DpCore::KindScalar, 2);  // iM
        // The keys are optional so that a test can have a fixture without item names, whose
        // reports print items in hexadecimal. When present there is one key per item, pushed in
        // index order.
        if (withItemKeys)
            for (uint32_t i = 0; i < iCount; ++i)
                w.itemNameKeys.push_back(ItemKeyBase + i);
        // The bytes are kept in a member, so they stay alive until the destructor has unloaded the
        // declaration.
        declaration = w.bytes();
        EXPECT_EQ(S::OK, dp.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()),
                                            &env.tm, debug));

        // The values file belongs to R alone and holds an empty script entry for iFn. Executing
        // iFn with the right type therefore passes the type check and ends in NoScript.
        DatapoolValueWriter v;
        v.contextId = R;
        v.script(iFn, {});
        values = v.bytes();
        EXPECT_EQ(S::OK, dp.loadValues(R, values.data(), static_cast<uint32_t>(values.size()), 0,
                                       DpCore::FileUsageCallback(&noUsage), 0, true));
        // R alone gets a script context. The virtual items belong to W, which has none, and so
        // their reads and writes answer Unknown.
        EXPECT_EQ(S::OK, dp.setScriptContext(R, &scripts));

        // An index of -1 makes iElemItem valid as a reference but out of range when followed,
        // which gives the tests a steady IndexOutOfRange case.
        int32_t minusOne = -1;
        uint32_t target = iTarget;
        // A list-element reference is a pair of words. Under type 44 the second word is the
        // element index itself; under type 45 it is the item that holds the index. So {2, 0} names
        // element 0 of iList, and {2, 8} names the element whose number is in iIndex.
        uint32_t elementConst[2] = {iList, 0};
        uint32_t elementItem[2] = {iList, iIndex};
        EXPECT_EQ(S::OK, dp.writeValue(RI, iIndex, KLY_TYPE_INT32, &minusOne, 4));
        // Written as KLY_TYPE_DP_ID the value sets the reference. With any other type the write
        // would go to the item the reference names.
        EXPECT_EQ(S::OK, dp.writeValue(RI, iRef, KLY_TYPE_DP_ID, &target, 4));
        EXPECT_EQ(S::OK, dp.writeValue(RI, iElemConst, 44, elementConst, 8));
        EXPECT_EQ(S::OK, dp.writeValue(RI, iElemItem, 45, elementItem, 8));
    }
    // The unload runs in the destructor body, before any member goes, so the type manager, the
    // file bytes and the script context still exist while the datapool lets go of its declaration.
    ~Fixture() { dp.unloadDeclaration(); }

    // The member order matters. scripts is constructed from env.tm, so env comes first; dp comes
    // last and is therefore destroyed before everything it was given.
    TypeEnv env;
    std::vector<uint8_t> declaration;
    std::vector<uint8_t> values;
    FakeCoreContext scripts;
    KlyDatapoolAccessImpl dp;
};

// Every report while it lives, with the fields the datapool fills.
class Reports
{
public:
    // A copy of the message in std types, so it stays valid after the callback has returned.
    // Without a source location the location text is empty and number is -1.
    struct Report
    {
        int type;
        std::string sender;
        std::string text;
        std::string location;
        int32_t number;
    };
    // The object is published before the callback is installed, so the first report already finds
    // its collector. There is one slot for the whole process, so only one Reports may live at a
    // time.
    Reports()
    {
        current() = this;
        KlyReport::setReporterCallback(KlyReporterFunctor(&Reports::onReport));
    }
    // Takes the steps of the constructor in reverse: first no more callbacks, then no more object
    // to find.
    ~Reports()
    {
        KlyReport::setReporterCallback(KlyReporterFunctor());
        current() = nullptr;
    }
    // Hands over what has arrived since the previous call and leaves the store empty, so each test
    // step can check its own reports. Swapping under the lock keeps it short and misses no report
    // raised by another thread.
    std::vector<Report> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Report> r;
        r.swap(m_reports);
        return r;
    }
    // Optional hook that runs inside the reporting call, on the reporting thread, before the
    // report is stored.
    std::function<void()> onEach;

private:
    // The callback is a static function and gets no object, so it finds the living collector
    // through this function-local slot.
    static Reports*& current()
    {
        static Reports* c = nullptr;
        return c;
    }
    static void onReport(KlyReportMsgData const& r)
    {
        Reports* c = current();
        // A report that arrives while no collector is alive is dropped.
        if (c == nullptr)
            return;
        // Called before m_mutex is taken, so the hook may itself call take() or wait for another
        // thread without blocking on this collector.
        if (c->onEach)
            c->onEach();
        std::lock_guard<std::mutex> lock(c->m_mutex);
        c->m_reports.push_back(Report{static_cast<int>(r.type), r.sender.getUTF8(), r.text.getUTF8(),
                                      r.location.getUTF8(), r.number});
    }
    std::mutex m_mutex;
    std::vector<Report> m_reports;
};

// --- Operations of the access interface by name, for the tables ----------------

enum class Op
{
    // The numeric values index the name table in opName, so both lists must be changed together.
    // Assign has to stay last: the test without a declaration loops from 0 to Assign to cover
    // every operation.
    GetType,
    Observe,
    Execute,
    ReadValue,
    WriteValue,
    GetValueSize,
    ReadObject,
    WriteObject,
    RemoveElement,
    ClearList,
    GetLength,
    SetLength,
    SetWindow,
    GetWindow,
    EnumerateWindows,
    ExecuteElement,
    ReadElementValue,
    WriteElementValue,
    InsertElementValue,
    AppendElementValue,
    GetElementSize,
    ReadElementObject,
    WriteElementObject,
    InsertElementObject,
    AppendElementObject,
    Assign,  // the index column is the source item
};

// Looks the name up by the enumerator's value, without a range check. The texts appear in failure
// traces only and do not affect any status.
char const* opName(Op op)
{
    static char const* const names[] = {
        "getType", "observe", "execute", "readValue", "writeValue", "getValueSize", "readObject",
        "writeObject", "removeListElement", "clearList", "getListLength", "setListLength", "setListWindow",
        "getListWindow", "enumerateListWindows", "executeListElement", "readListElementValue",
        "writeListElementValue", "insertListElementValue", "appendListElementValue", "getListElementSize",
        "readListElementObject", "writeListElementObject", "insertListElementObject",
        "appendListElementObject", "assign"};
    return names[static_cast<int>(op)];
}

// Runs one operation with a buffer or an object that fits the caller's type id.
S run(KlyDatapoolAccess& dp, Op op, unsigned word, uint32_t item, unsigned type, uint32_t index)
{
    // The zeros are also the values that write operations store. Appending with KLY_TYPE_DP_ID
    // therefore adds a reference to item 0, iI32. Eight-byte alignment and 64 bytes suit the
    // widest number and the two-word references.
    alignas(8) uint8_t buffer[64] = {0};
    String text("x");
    KlyResourceHandle handle;
    // Strings and images need a real object, because the datapool treats the pointer as that type.
    // Any other type id gets the raw buffer, including ids that the table expects to be refused.
    void* object = type == KLY_TYPE_STRING ? static_cast<void*>(&text)
                   : type == KLY_TYPE_IMAGE ? static_cast<void*>(&handle)
                                            : static_cast<void*>(buffer);
    // Outputs that are thrown away: the tables compare statuses, and the values are checked by
    // separate tests.
    unsigned u = 0, v = 0;
    switch (op)
    {
    // The final argument asks for the type of the value behind a reference instead of that of the
    // reference itself.
    case Op::GetType: return dp.getType(word, item, u, true);
    case Op::Observe: return dp.observe(word, item);
    case Op::Execute: return dp.execute(word, item, type);
    case Op::ReadValue: return dp.readValue(word, item, type, buffer, sizeof(buffer));
    case Op::WriteValue: return dp.writeValue(word, item, type, buffer, sizeof(buffer));
    case Op::GetValueSize: return dp.getValueSize(word, item, type, u);
    case Op::ReadObject: return dp.readObject(word, item, type, object);
    case Op::WriteObject: return dp.writeObject(word, item, type, object);
    // One element is removed per call, so a row shortens a list by at most one.
    case Op::RemoveElement: return dp.removeListElement(word, item, index, 1);
    case Op::ClearList: return dp.clearList(word, item);
    case Op::GetLength: return dp.getListLength(word, item, u);
    // The length is fixed at 4 and the window below at indexes 0 and 1. The windowed rows rely on
    // both: index 3 is inside the length but outside the window, and index 4 is past the end.
    case Op::SetLength: return dp.setListLength(word, item, 4);
    case Op::SetWindow: return dp.setListWindow(word, item, 0, 0, 2);
    case Op::GetWindow: return dp.getListWindow(word, item, 0, u, v);
    case Op::EnumerateWindows:
        // The callback does nothing; passing one is enough to exercise the status.
        return dp.enumerateListWindows(word, item, KlyDpWindowCallback::fromCallable([](unsigned, unsigned, unsigned) {}));
    case Op::ExecuteElement: return dp.executeListElement(word, item, index, type);
    case Op::ReadElementValue: return dp.readListElementValue(word, item, index, type, buffer, sizeof(buffer));
    case Op::WriteElementValue: return dp.writeListElementValue(word, item, index, type, buffer, sizeof(buffer));
    case Op::InsertElementValue: return dp.insertListElementValue(word, item, index, type, buffer, sizeof(buffer));
    case Op::AppendElementValue: return dp.appendListElementValue(word, item, type, buffer, sizeof(buffer));
    case Op::GetElementSize: return dp.getListElementSize(word, item, index, type, u);
    case Op::ReadElementObject: return dp.readListElementObject(word, item, index, type, object);
    case Op::WriteElementObject: return dp.writeListElementObject(word, item, index, type, object);
    case Op::InsertElementObject: return dp.insertListElementObject(word, item, index, type, object);
    case Op::AppendElementObject: return dp.appendListElementObject(word, item, type, object);
    case Op::Assign: return dp.assign(word, item, index);
    }
    // Each enumerator returns from its own case, so only a value outside the enum gets here. An Op
    // added without a case would show as Unknown, which is also a legitimate expected status.
    return S::Unknown;
}

struct StatusRow
{
    // The columns run operation, item, type, word, index, status, while run takes the word before
    // the item. Operations that take no type leave that column 0, and those that take no index use
    // Whole.
    Op op;
    uint32_t item;
    unsigned type;
    unsigned word;
    uint32_t index;
    S status;
};

// Runs the rows in order against one datapool, so a row sees the effects of the rows before it. A
// mismatch is recorded and the run goes on, so one wrong status can bring further mismatches after
// it.
void runTable(KlyDatapoolAccess& dp, std::vector<StatusRow> const& rows)
{
    for (StatusRow const& c : rows)
    {
        // The hexadecimal format starts at the word, so item and type print in decimal and can be
        // matched to the enumerators, while flag bits stay readable in the word.
        SCOPED_TRACE(testing::Message() << opName(c.op) << " item " << c.item << " type " << c.type << " word 0x"
                                        << std::hex << c.word << " index 0x" << c.index);
        EXPECT_EQ(c.status, run(dp, c.op, c.word, c.item, c.type, c.index));
    }
}

// --- Streams ----------------------------------------------------------------------

// Delivers bytes; raises the end-of-stream flag with the last one.
struct ByteReader
{
    // Takes over the bytes to deliver. position tells a test how much was consumed, and calls
    // whether the datapool asked for anything at all.
    explicit ByteReader(std::vector<uint8_t> d) : data(std::move(d)) {}
    unsigned read(bool& end, void* destination, unsigned count)
    {
        ++calls;
        // A read past the data gets what is left, possibly nothing.
        size_t n = std::min<size_t>(count, data.size() - position);
        // Cuts only reads that could have been satisfied in full. With shortBy 1, a request for 4
        // bytes delivers 3, and a request no larger than shortBy delivers none.
        if (shortBy > 0 && n == count)
            n = count > shortBy ? count - shortBy : 0;
        if (n > 0)
            memcpy(destination, data.data() + position, n);
        position += n;
        // The flag rises together with the last byte, not on a later empty read. With no data at
        // all the first read returns 0 and the flag at once. A shortened read of the last bytes
        // leaves it false, since bytes remain.
        end = position == data.size();
        return static_cast<unsigned>(n);
    }
    // The functor keeps a pointer to this object, so the reader must stay in place for as long as
    // the stream operation runs.
    KlyDpStreamReader functor()
    {
        return KlyDpStreamReader::fromCallable(
            [this](bool& end, void* d, unsigned n) { return read(end, d, n); });
    }
    std::vector<uint8_t> data;
    size_t position = 0;
    unsigned calls = 0;
    unsigned shortBy = 0;
};

// Collects the pieces written; takes at most `limit` bytes of each.
struct PieceWriter
{
    // One entry per call of the writer, so tests can check how a value was split and which call
    // was marked as the last.
    struct Piece
    {
        bool last;
        std::vector<uint8_t> bytes;
    };
    unsigned write(bool last, void const* source, unsigned count)
    {
        // Returning fewer bytes than offered is how a test simulates a receiver that cannot take
        // the whole value. Only the bytes accepted are recorded.
        unsigned n = std::min(count, limit);
        uint8_t const* p = static_cast<uint8_t const*>(source);
        pieces.push_back(Piece{last, std::vector<uint8_t>(p, p + n)});
        return n;
    }
    KlyDpStreamWriter functor()
    {
        return KlyDpStreamWriter::fromCallable(
            [this](bool last, void const* s, unsigned n) { return write(last, s, n); });
    }
    // Concatenates the pieces in call order, which lets a value sent in several writes be compared
    // with one byte sequence.
    std::vector<uint8_t> joined() const
    {
        std::vector<uint8_t> all;
        for (Piece const& p : pieces)
            all.insert(all.end(), p.bytes.begin(), p.bytes.end());
        return all;
    }
    std::vector<Piece> pieces;
    // The default accepts pieces of any size; a test lowers it to force short writes.
    unsigned limit = 0xFFFFFFFFu;
};

} // namespace

// --- Status table -------------------------------------------------------------------

TEST(DatapoolAccess, StatusTableOfScalarsReferencesAndDispatchRules)
{
    Fixture f;
    unsigned const fn = f.env.functionId;
    // W's word in index form. W has no id map either, but the table uses this form for most rows
    // so that the item column can be read as an enumerator.
    unsigned const WI = W | KlyDpIndexForm;
    // The expected statuses also show which check wins. An int32 type on iAlias is WrongType even
    // though env.aliasId is accepted. iVirtual read as uint32 is WrongType, before the lack of a
    // script context can matter. An element index on iElemConst is WrongType although iList is
    // empty. No row puts an element into iList, so it stays empty throughout.
    std::vector<StatusRow> const rows = {
        // Context words and item ids.
        {Op::ReadValue, iI32, KLY_TYPE_INT32, 0xFFFF, Whole, S::InvalidContext},
        {Op::ReadValue, iI32, KLY_TYPE_INT32, 7, Whole, S::InvalidContext},
        {Op::ReadValue, iI32, KLY_TYPE_INT32, M | KlyDpIndexForm, Whole, S::InvalidContext},
        {Op::ReadValue, iCount, KLY_TYPE_INT32, RI, Whole, S::NoSuchItem},
        {Op::ReadValue, iM, KLY_TYPE_INT32, M, Whole, S::NoSuchItem},
        {Op::ReadValue, MExternalId, KLY_TYPE_INT32, M, Whole, S::OK},
        {Op::ReadValue, iI32, KLY_TYPE_INT32, R, Whole, S::OK},
        {Op::ReadValue, iI32, KLY_TYPE_INT32, R | KlyDpSilent, Whole, S::OK},
        {Op::ReadValue, iTarget, KLY_TYPE_INT32, W, Whole, S::InvalidContext},
        // A shared scalar: reader R, writer W.
        {Op::ReadValue, iI32, KLY_TYPE_INT32, WI, Whole, S::OK},
        {Op::WriteValue, iI32, KLY_TYPE_INT32, WI, Whole, S::OK},
        {Op::ReadValue, iI32, KLY_TYPE_UINT32, RI, Whole, S::WrongType},
        {Op::ReadObject, iI32, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::GetValueSize, iI32, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::GetType, iI32, 0, WI, Whole, S::OK},
        {Op::Observe, iI32, 0, RI, Whole, S::OK},
        {Op::Observe, iI32, 0, WI, Whole, S::InvalidContext},
        {Op::Execute, iI32, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::ReadObject, iString, KLY_TYPE_STRING, RI, Whole, S::OK},
        {Op::WriteObject, iString, KLY_TYPE_STRING, RI, Whole, S::OK},
        {Op::WriteValue, iReadOnly, KLY_TYPE_INT32, RI, Whole, S::ReadOnly},
        {Op::ReadValue, iReadOnly, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::WriteValue, iAlias, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::WriteValue, iAlias, f.env.aliasId, RI, Whole, S::OK},
        {Op::Execute, iFn, fn, RI, Whole, S::NoScript},
        {Op::Execute, iFn, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::ExecuteElement, iFn, fn, RI, Whole, S::NoScript},
        // Element operations on a scalar: the whole-item index is the scalar
        // operation, an element index does not fit a scalar.
        {Op::ReadElementValue, iI32, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::WriteElementValue, iTarget, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::ReadElementObject, iString, KLY_TYPE_STRING, RI, Whole, S::OK},
        {Op::GetElementSize, iString, KLY_TYPE_STRING, RI, Whole, S::OK},
        {Op::ReadElementValue, iI32, KLY_TYPE_INT32, RI, 0, S::WrongType},
        {Op::InsertElementValue, iTarget, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::InsertElementObject, iTarget, KLY_TYPE_INT32, RI, 0, S::WrongType},
        {Op::AppendElementValue, iTarget, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::RemoveElement, iTarget, 0, RI, Whole, S::WrongType},
        {Op::RemoveElement, iTarget, 0, RI, 0, S::WrongType},
        {Op::ClearList, iTarget, 0, RI, Whole, S::WrongType},
        {Op::GetLength, iTarget, 0, RI, Whole, S::WrongType},
        // Virtual items of a context without script context.
        {Op::ReadValue, iVirtual, KLY_TYPE_INT32, WI, Whole, S::Unknown},
        {Op::WriteValue, iVirtual, KLY_TYPE_INT32, WI, Whole, S::Unknown},
        {Op::ReadValue, iVirtual, KLY_TYPE_UINT32, WI, Whole, S::WrongType},
        // An item reference: type 30 works on the reference, any other type
        // on the item it names.
        {Op::ReadValue, iRef, KLY_TYPE_DP_ID, RI, Whole, S::OK},
        {Op::ReadValue, iRef, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::WriteValue, iRef, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::ReadValue, iRef, KLY_TYPE_UINT32, RI, Whole, S::WrongType},
        {Op::ReadValue, iRef, 44, RI, Whole, S::WrongType},
        {Op::ReadElementValue, iRef, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::GetValueSize, iRef, KLY_TYPE_DP_ID, RI, Whole, S::OK},
        {Op::GetLength, iRef, 0, RI, Whole, S::WrongType},
        {Op::Observe, iRef, 0, RI, Whole, S::OK},
        // List-element references: the reference itself by type 44 or 45;
        // followed, they end on an element, which whole-list operations
        // refuse; an element index on them does not fit.
        {Op::ReadValue, iElemConst, 44, RI, Whole, S::OK},
        {Op::ReadValue, iElemConst, 45, RI, Whole, S::WrongType},
        {Op::ReadValue, iElemItem, 45, RI, Whole, S::OK},
        {Op::ReadObject, iElemItem, 45, RI, Whole, S::OK},
        {Op::AppendElementObject, iElemConst, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::AppendElementValue, iElemConst, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::ClearList, iElemConst, 0, RI, Whole, S::WrongType},
        {Op::GetLength, iElemConst, 0, RI, Whole, S::WrongType},
        {Op::SetLength, iElemConst, 0, RI, Whole, S::WrongType},
        {Op::InsertElementValue, iElemConst, KLY_TYPE_INT32, RI, 3, S::WrongType},
        {Op::ReadElementValue, iElemConst, KLY_TYPE_INT32, RI, 3, S::WrongType},
        // The index item holds -1.
        {Op::ReadValue, iElemItem, KLY_TYPE_INT32, RI, Whole, S::IndexOutOfRange},
        {Op::GetLength, iElemItem, 0, RI, Whole, S::IndexOutOfRange},
        // Lists: the whole-item index makes element operations whole-item
        // operations, which lists refuse; insert and remove need an index.
        {Op::ReadElementValue, iList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::ReadValue, iList, 22, RI, Whole, S::WrongType},
        {Op::InsertElementValue, iList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::InsertElementObject, iList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::RemoveElement, iList, 0, RI, Whole, S::WrongType},
        {Op::ReadElementValue, iList, KLY_TYPE_UINT32, RI, 0, S::WrongType},
        {Op::AppendElementValue, iList, KLY_TYPE_UINT32, RI, Whole, S::WrongType},
        {Op::AppendElementValue, iWindowed, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::RemoveElement, iWindowed, 0, RI, 0, S::WrongType},
        {Op::SetLength, iList, 0, RI, Whole, S::WrongType},
        {Op::GetLength, iVirtualList, 0, WI, Whole, S::Unknown},
        // A reference list is itself for the list operations and type 30,
        // and cannot be followed as a whole.
        {Op::ReadValue, iRefList, KLY_TYPE_DP_ID, RI, Whole, S::WrongType},
        {Op::ReadValue, iRefList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::ReadElementValue, iRefList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::AppendElementValue, iRefList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::SetLength, iRefList, 0, RI, Whole, S::WrongType},
        // Assignment: the index column names the source.
        {Op::Assign, iTarget, 0, RI, iI32, S::OK},
        {Op::Assign, iTarget, 0, RI, iRef, S::OK},  // the source is the target itself
        {Op::Assign, iRef, 0, RI, iI32, S::OK},     // the target is followed too
        {Op::Assign, iTarget, 0, RI, iAlias, S::WrongType},
        {Op::Assign, iReadOnly, 0, RI, iTarget, S::ReadOnly},
        {Op::Assign, iTarget, 0, R, MExternalId, S::NoSuchItem},
        {Op::Assign, iTarget, 0, RI, iM, S::InvalidContext},
        {Op::Assign, iTarget, 0, RI, iElemItem, S::IndexOutOfRange},
    };
    runTable(f.dp, rows);

    // No context mutex stays held: another thread still gets through every
    // context.
    std::thread other([&] {
        // Succeeding reads in R, W and M are used because each has to enter its context. A mutex
        // left locked by one of the rows would keep this thread waiting, and the join below would
        // not return.
        int32_t v = 0;
        EXPECT_EQ(S::OK, f.dp.readValue(RI, iTarget, KLY_TYPE_INT32, &v, 4));
        EXPECT_EQ(S::OK, f.dp.readValue(W | KlyDpIndexForm, iI32, KLY_TYPE_INT32, &v, 4));
        EXPECT_EQ(S::OK, f.dp.readValue(M, MExternalId, KLY_TYPE_INT32, &v, 4));
    });
    other.join();
}

// Follows three lists through their lengths. iList grows to 2 by two appends, so index 1 exists
// and 2 does not; two inserts make it 4, one removal 3, and clearing empties it. iRefList goes 1,
// 2, 1, 0. In iWindowed, index 0 is a CacheMiss until it has been written, although the window
// already covers it.
TEST(DatapoolAccess, StatusTableOfPlainAndReferenceLists)
{
    Fixture f;
    // The rows run in order on one list: each starts from what the rows
    // before it left (iList holds int32 elements, iElemConst names its
    // element 0).
    std::vector<StatusRow> const rows = {
        {Op::GetLength, iList, 0, RI, Whole, S::OK},
        {Op::ReadValue, iElemConst, KLY_TYPE_INT32, RI, Whole, S::IndexOutOfRange},  // the list is empty
        {Op::ReadElementValue, iList, KLY_TYPE_INT32, RI, 0, S::IndexOutOfRange},
        {Op::AppendElementValue, iList, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::AppendElementObject, iList, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::ReadElementValue, iList, KLY_TYPE_INT32, RI, 1, S::OK},
        {Op::ReadElementObject, iList, KLY_TYPE_INT32, RI, 1, S::OK},
        {Op::ReadElementValue, iList, KLY_TYPE_INT32, RI, 2, S::IndexOutOfRange},
        {Op::WriteElementValue, iList, KLY_TYPE_INT32, RI, 1, S::OK},
        {Op::WriteElementObject, iList, KLY_TYPE_INT32, RI, 2, S::IndexOutOfRange},
        {Op::GetElementSize, iList, KLY_TYPE_INT32, RI, 0, S::OK},
        {Op::InsertElementValue, iList, KLY_TYPE_INT32, RI, 0, S::OK},
        {Op::InsertElementObject, iList, KLY_TYPE_INT32, RI, 3, S::OK},  // at the end
        {Op::InsertElementValue, iList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::ReadValue, iElemConst, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::WriteValue, iElemConst, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::GetValueSize, iElemConst, KLY_TYPE_INT32, RI, Whole, S::OK},
        {Op::ReadValue, iElemConst, KLY_TYPE_UINT32, RI, Whole, S::WrongType},
        {Op::RemoveElement, iList, 0, RI, 0, S::OK},
        {Op::RemoveElement, iList, 0, RI, Whole, S::WrongType},
        {Op::GetLength, iElemConst, 0, RI, Whole, S::WrongType},
        {Op::ReadElementValue, iList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::ClearList, iList, 0, RI, Whole, S::OK},
        {Op::ReadElementValue, iList, KLY_TYPE_INT32, RI, 0, S::IndexOutOfRange},
        // A reference list: type 30 works on its elements, other types on
        // the items they name; the list operations take the list itself.
        {Op::AppendElementValue, iRefList, KLY_TYPE_DP_ID, RI, Whole, S::OK},
        {Op::GetLength, iRefList, 0, RI, Whole, S::OK},
        {Op::ReadElementValue, iRefList, KLY_TYPE_DP_ID, RI, 0, S::OK},
        {Op::ReadElementValue, iRefList, KLY_TYPE_INT32, RI, 0, S::OK},
        {Op::WriteElementValue, iRefList, KLY_TYPE_INT32, RI, 0, S::OK},
        {Op::ReadElementValue, iRefList, KLY_TYPE_INT32, RI, 1, S::IndexOutOfRange},
        {Op::InsertElementValue, iRefList, KLY_TYPE_DP_ID, RI, 0, S::OK},
        {Op::AppendElementValue, iRefList, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::RemoveElement, iRefList, 0, RI, 1, S::OK},
        {Op::ClearList, iRefList, 0, RI, Whole, S::OK},
        {Op::GetLength, iRefList, 0, RI, Whole, S::OK},
        // Assignment of whole lists.
        {Op::Assign, iList, 0, RI, iList, S::OK},
        // A windowed list: length 4 (the length and window columns of
        // run), window 0 over indexes 0 and 1.
        {Op::GetLength, iWindowed, 0, RI, Whole, S::OK},
        {Op::SetLength, iWindowed, 0, RI, Whole, S::OK},
        {Op::SetWindow, iWindowed, 0, RI, Whole, S::OK},
        {Op::GetWindow, iWindowed, 0, RI, Whole, S::OK},
        {Op::EnumerateWindows, iWindowed, 0, RI, Whole, S::OK},
        {Op::ReadElementValue, iWindowed, KLY_TYPE_INT32, RI, 0, S::CacheMiss},
        {Op::WriteElementValue, iWindowed, KLY_TYPE_INT32, RI, 0, S::OK},
        {Op::ReadElementValue, iWindowed, KLY_TYPE_INT32, RI, 0, S::OK},
        {Op::WriteElementValue, iWindowed, KLY_TYPE_INT32, RI, 3, S::CacheMiss},
        {Op::ReadElementValue, iWindowed, KLY_TYPE_INT32, RI, 4, S::IndexOutOfRange},
        {Op::ReadElementValue, iWindowed, KLY_TYPE_INT32, RI, Whole, S::WrongType},
        {Op::SetLength, iWindowed, 0, W | KlyDpIndexForm, Whole, S::InvalidContext},
        {Op::SetWindow, iList, 0, RI, Whole, S::WrongType},
        {Op::GetWindow, iTarget, 0, RI, Whole, S::WrongType},
        {Op::EnumerateWindows, iRefList, 0, RI, Whole, S::WrongType},
        {Op::SetWindow, iElemConst, 0, RI, Whole, S::WrongType},  // ends on an element of iList
        {Op::GetWindow, iRef, 0, RI, Whole, S::WrongType},        // ends on a scalar
        {Op::ClearList, iWindowed, 0, RI, Whole, S::OK},
        {Op::GetLength, iWindowed, 0, RI, Whole, S::OK},
    };
    runTable(f.dp, rows);

    // The values behind the statuses.
    int32_t values[] = {10, 20, 30};
    // The table has just cleared iList, so these appends give 10, 20, 30.
    for (int32_t v : values)
        ASSERT_EQ(S::OK, f.dp.appendListElementValue(RI, iList, KLY_TYPE_INT32, &v, 4));
    int32_t v = 15;
    // Inserting 15 at index 1 gives 10, 15, 20, 30. Removing 5 elements from index 2 takes the two
    // that exist and leaves 10, 15.
    ASSERT_EQ(S::OK, f.dp.insertListElementValue(RI, iList, 1, KLY_TYPE_INT32, &v, 4));
    ASSERT_EQ(S::OK, f.dp.removeListElement(RI, iList, 2, 5));  // the count is cut at the end
    unsigned length = 0;
    EXPECT_EQ(S::OK, f.dp.getListLength(RI, iList, length));
    EXPECT_EQ(2u, length);
    // iElemConst still names element 0 of iList, so it reads 10: the reference holds a position,
    // and it survived the clearing and refilling of the list.
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iElemConst, KLY_TYPE_INT32, &v, 4));
    EXPECT_EQ(10, v);
    EXPECT_EQ(S::OK, f.dp.readListElementValue(RI, iList, 1, KLY_TYPE_INT32, &v, 4));
    EXPECT_EQ(15, v);
    uint32_t target = iTarget;
    // The rows above left iRefList empty, so this reference becomes its element 0. The int32 write
    // through that element then lands in iTarget.
    ASSERT_EQ(S::OK, f.dp.appendListElementValue(RI, iRefList, KLY_TYPE_DP_ID, &target, 4));
    v = 99;
    ASSERT_EQ(S::OK, f.dp.writeListElementValue(RI, iRefList, 0, KLY_TYPE_INT32, &v, 4));
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iTarget, KLY_TYPE_INT32, &v, 4));
    EXPECT_EQ(99, v);
}

TEST(DatapoolAccess, WindowedListAsTheClientLibraryAndTheMonitorUseIt)
{
    Fixture f;
    // The silent bit changes none of the results here; both words address the same windows and the
    // same length.
    unsigned const monitor = R | KlyDpIndexForm | KlyDpSilent;
    // The client library: clear, windows numbered 0, 1, 2, then the length.
    ASSERT_EQ(S::OK, f.dp.clearList(RI, iWindowed));
    // The windows are set before any length is, so ranges such as 90 to 99 must be accepted
    // although the list does not reach that far yet.
    ASSERT_EQ(S::OK, f.dp.setListWindow(RI, iWindowed, 0, 0, 10));
    ASSERT_EQ(S::OK, f.dp.setListWindow(RI, iWindowed, 1, 40, 5));
    ASSERT_EQ(S::OK, f.dp.setListWindow(RI, iWindowed, 2, 90, 10));
    ASSERT_EQ(S::OK, f.dp.setListLength(RI, iWindowed, 100));
    // The monitor changes one window and the length.
    ASSERT_EQ(S::OK, f.dp.setListWindow(monitor, iWindowed, 1, 50, 5));
    // Neither call touches the other windows. Setting window 1 again replaces its range, 40 to 44,
    // with 50 to 54, and the new length keeps all three windows.
    ASSERT_EQ(S::OK, f.dp.setListLength(monitor, iWindowed, 120));
    unsigned length = 0;
    EXPECT_EQ(S::OK, f.dp.getListLength(RI, iWindowed, length));
    EXPECT_EQ(120u, length);
    std::vector<std::array<unsigned, 3>> windows;
    EXPECT_EQ(S::OK, f.dp.enumerateListWindows(RI, iWindowed,
                                               KlyDpWindowCallback::fromCallable([&](unsigned id, unsigned start,
                                                                                     unsigned count) {
                                                   windows.push_back({{id, start, count}});
                                               })));
    // The windows arrive in the order of their ids, and the changed window 1 keeps its place
    // between 0 and 2.
    EXPECT_EQ((std::vector<std::array<unsigned, 3>>{{{0, 0, 10}}, {{1, 50, 5}}, {{2, 90, 10}}}), windows);
    // The callback runs after the context is unlocked: it may ask the
    // datapool about the window it was given.
    unsigned asked = 0;
    EXPECT_EQ(S::OK, f.dp.enumerateListWindows(RI, iWindowed,
                                               KlyDpWindowCallback::fromCallable([&](unsigned id, unsigned, unsigned) {
                                                   unsigned s = 0, c = 0;
                                                   EXPECT_EQ(S::OK, f.dp.getListWindow(RI, iWindowed, static_cast<uint8_t>(id), s, c));
                                                   asked += c;
                                               })));
    // The sum of the three window sizes, 10 + 5 + 10. It also shows that the callback ran and each
    // nested query succeeded.
    EXPECT_EQ(25u, asked);
    // Nonzero starting values make it visible that the outputs are written, above all for the
    // absent window, which must set both to 0.
    unsigned start = 7, count = 7;
    EXPECT_EQ(S::OK, f.dp.getListWindow(RI, iWindowed, 2, start, count));
    EXPECT_EQ(90u, start);
    EXPECT_EQ(10u, count);
    // Asking for a window that was never set is not an error: the status is OK and the range is
    // empty.
    EXPECT_EQ(S::OK, f.dp.getListWindow(RI, iWindowed, 9, start, count));  // absent window
    EXPECT_EQ(0u, start);
    EXPECT_EQ(0u, count);
    // Values inside a window; outside every window the element is missing.
    int32_t v = 31;
    // Index 52 lies in window 1, which now covers 50 to 54. It would have been outside the range
    // 40 to 44 that the window had at first.
    EXPECT_EQ(S::OK, f.dp.writeListElementValue(RI, iWindowed, 52, KLY_TYPE_INT32, &v, 4));
    v = 0;
    EXPECT_EQ(S::OK, f.dp.readListElementValue(RI, iWindowed, 52, KLY_TYPE_INT32, &v, 4));
    EXPECT_EQ(31, v);
    // Collecting starts here, so nothing raised by the calls above can appear in the count.
    Reports reports;
    // Index 45 is below the length of 120 but lies outside 0 to 9, 50 to 54 and 90 to 99, so the
    // answer is CacheMiss and not IndexOutOfRange. Unlike the window operations, an element read
    // does report.
    EXPECT_EQ(S::CacheMiss, f.dp.readListElementValue(RI, iWindowed, 45, KLY_TYPE_INT32, &v, 4));
    std::vector<Reports::Report> got = reports.take();
    ASSERT_EQ(1u, got.size());
    EXPECT_NE(std::string::npos, got[0].text.find("Error code is 'CacheMiss'."));
    // Window operations never report.
    EXPECT_EQ(S::WrongType, f.dp.setListWindow(RI, iList, 0, 0, 1));
    // W neither reads nor writes iWindowed, so the context is refused. Setting the length counts
    // as one of the operations without a report.
    EXPECT_EQ(S::InvalidContext, f.dp.setListLength(W, iWindowed, 3));
    EXPECT_TRUE(reports.take().empty());
}

TEST(DatapoolAccess, ReferenceModesReadTheReferenceOrTheItemItNames)
{
    Fixture f;
    int32_t value = 77;
    ASSERT_EQ(S::OK, f.dp.writeValue(RI, iRef, KLY_TYPE_INT32, &value, 4));  // writes iTarget
    uint32_t reference = 0;
    int32_t named = 0;
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iRef, KLY_TYPE_DP_ID, &reference, 4));
    EXPECT_EQ(static_cast<uint32_t>(iTarget), reference);
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iTarget, KLY_TYPE_INT32, &named, 4));
    EXPECT_EQ(77, named);
    // Cleared first, so that the 77 below must come from this read and not from the one before it.
    named = 0;
    EXPECT_EQ(S::OK, f.dp.readListElementValue(RI, iRef, Whole, KLY_TYPE_INT32, &named, 4));
    EXPECT_EQ(77, named);
    // A scalar read through the whole-item index answers its value.
    named = 0;
    EXPECT_EQ(S::OK, f.dp.readListElementValue(RI, iTarget, Whole, KLY_TYPE_INT32, &named, 4));
    EXPECT_EQ(77, named);
    uint32_t pair[2] = {0, 0};
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iElemItem, 45, pair, 8));
    EXPECT_EQ(static_cast<uint32_t>(iList), pair[0]);
    EXPECT_EQ(static_cast<uint32_t>(iIndex), pair[1]);
    // Assignment through references copies between the named items.
    value = 5;
    ASSERT_EQ(S::OK, f.dp.writeValue(W | KlyDpIndexForm, iI32, KLY_TYPE_INT32, &value, 4));
    // R does not see W's write to the shared item straight away. W has to commit and then R has to
    // update, in that order, before an assignment carried out in R can copy the 5.
    ASSERT_EQ(S::OK, f.dp.commit(W));
    ASSERT_EQ(S::OK, f.dp.update(R));
    // The arguments are target, then source. The target iRef is followed, so iTarget receives the
    // value and the reference itself keeps naming iTarget.
    ASSERT_EQ(S::OK, f.dp.assign(RI, iRef, iI32));
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iTarget, KLY_TYPE_INT32, &named, 4));
    EXPECT_EQ(5, named);
}

TEST(DatapoolAccess, WithoutDeclarationEveryOperationAnswersUnknown)
{
    KlyDatapoolAccessImpl dp;
    Reports reports;
    // Goes through the operations by number, from the first enumerator to Assign, which is why
    // Assign must stay at the end of Op.
    for (int o = 0; o <= static_cast<int>(Op::Assign); ++o)
    {
        SCOPED_TRACE(opName(static_cast<Op>(o)));
        EXPECT_EQ(S::Unknown, run(dp, static_cast<Op>(o), RI, 0, KLY_TYPE_INT32, 0));
    }
    uint8_t id[16];
    // The return value tells whether a declaration is loaded: 0 here, 1 in the test that has one.
    EXPECT_EQ(0u, dp.getDeclarationId(id));
    EXPECT_EQ(S::Unknown, dp.checkFingerprint(R, "00"));
    EXPECT_EQ(S::Unknown, dp.getFingerprint(R, id));
    uint32_t index = 0;
    uint16_t context = 0;
    EXPECT_EQ(S::Unknown, dp.resolveItem(R, 0, index));
    EXPECT_EQ(S::Unknown, dp.getReaderContext(R, 0, context));
    EXPECT_EQ(S::Unknown, dp.getWriterContext(R, 0, context));
    EXPECT_EQ(S::Unknown, dp.update(R));
    EXPECT_EQ(S::Unknown,
              dp.enumerateItems(R, true, true, KlyDpEnumerateCallback::fromCallable([](unsigned, unsigned) {})));
    String contextName, itemName;
    // The names are filled in even though the call fails, so a caller has something to print. The
    // silent bit is dropped: 0x301 gives 0x0101.
    EXPECT_EQ(S::Unknown, dp.getNames(0x301, 7, contextName, itemName));
    EXPECT_STREQ("0x0101", contextName.getUTF8());
    EXPECT_STREQ("0x00000007", itemName.getUTF8());
    std::vector<uint8_t> bytes = {0, 0, 0, 1};
    ByteReader reader(bytes);
    PieceWriter writer;
    // The stream call itself gets as far as the object operation, which then fails for lack of a
    // declaration and raises the report.
    EXPECT_EQ(S::Unknown, dp.writeFromStream(RI, 0, KLY_TYPE_INT32, reader.functor()));
    EXPECT_EQ(S::Unknown, dp.readToStream(RI, 0, KLY_TYPE_INT32, writer.functor()));
    EXPECT_TRUE(writer.pieces.empty());
    // Each reporting operation reported once (the stream forms through their
    // object operations); nothing else did.
    std::vector<Reports::Report> got = reports.take();
    // Of the 26 operations, 18 report. getType, observe, the two size queries, setListLength and
    // the three window operations do not. The two fingerprint calls and the two stream calls make
    // it 22.
    EXPECT_EQ(22u, got.size());
    for (Reports::Report const& r : got)
        EXPECT_EQ("DataPool", r.sender);
}

// --- Reports --------------------------------------------------------------------------

TEST(DatapoolAccess, ReportTexts)
{
    // Context names are stored as string entries, item names as text records of the item key. That
    // is why HMI is set through entries and the others through setText.
    FakeDebugDatabase debug;
    debug.entries = {{1, "HMI"}};
    for (auto const& name : std::vector<std::pair<uint32_t, char const*>>{{iTarget, "Speed"},
                                                                         {iReadOnly, "Limit"},
                                                                         {iFn, "Beep"},
                                                                         {iI32, "Gear"},
                                                                         {iElemItem, "Pick"},
                                                                         {iString, "Title"}})
        debug.setText(ItemKeyBase + name.first, name.second);
    // The two numbers of a location record end up in different report fields: 4711 as the location
    // text and 12 as the number. A report with a location also drops the hint about configuring a
    // debug database.
    debug.setLocation(ItemKeyBase + iTarget, 4711, 12);
    // The number field is signed and the value passes through with its bits unchanged, so
    // 0x80000001 arrives as a negative number instead of being rejected.
    debug.setLocation(ItemKeyBase + iReadOnly, 9, 0x80000001u);
    // A location record that ends after its first word locates nothing.
    debug.records[{ItemKeyBase + iFn, 1}] = {1, 0, 0, 0};
    // Two fixtures side by side: f can name items and contexts, plain has to print both in
    // hexadecimal. Both must stay alive until the loop below has run, since the cases refer to
    // them.
    Fixture f(&debug, true);
    Fixture plain;  // no debug database
    // Points iElemConstB at element 7 of iList, which is empty in this fixture. Following it
    // fails, and the report gives index 0, because a whole-item read has no element index of its
    // own to show.
    uint32_t farElement[2] = {iList, 7};
    ASSERT_EQ(S::OK, plain.dp.writeValue(RI, iElemConstB, 44, farElement, 8));
    // Follows each expected item report that has no location, even if the names were found.
    // Reports about fingerprints go without it.
    std::string const hint = " Please configure debug database to get more detailed information.";
    struct Case
    {
        char const* what;
        std::function<S()> call;
        S status;
        // An empty text means that the call must not report, whatever its status. Such cases cover
        // successful calls as well as queries that fail quietly.
        std::string text;  // empty: no report
        std::string location;
        int32_t number;
    };
    int32_t v = 0;
    uint32_t target = iTarget;
    String s;
    // Names come in pairs: iList has no text, so even fixture f prints both item and context in
    // hexadecimal for it. Items appear as the caller gave them, so M's item shows as 0x00000384
    // and not as index 31. A failed assignment takes its location from the target, hence 4711 for
    // Speed. Removing past the end is a success and stays quiet.
    std::vector<Case> const cases = {
        {"located", [&] { return f.dp.readValue(RI, iTarget, KLY_TYPE_UINT32, &v, 4); }, S::WrongType,
         "Failed to read global property 'Speed' in communication context 'HMI'. Error code is 'WrongType'.",
         "4711", 12},
        {"read-only", [&] { return f.dp.writeValue(RI, iReadOnly, KLY_TYPE_INT32, &v, 4); }, S::ReadOnly,
         "Failed to write global property 'Limit' in communication context 'HMI'. Property is read-only.", "9",
         static_cast<int32_t>(0x80000001u)},
        {"no script", [&] { return f.dp.execute(RI, iFn, f.env.functionId); }, S::NoScript,
         "Failed to execute global property 'Beep' in communication context 'HMI'. Script is missing." + hint, "",
         -1},
        {"element reference out of range reports index 0",
         [&] { return f.dp.readValue(RI, iElemItem, KLY_TYPE_INT32, &v, 4); }, S::IndexOutOfRange,
         "Failed to read global property 'Pick' in communication context 'HMI'. Accessing at index 0." + hint, "",
         -1},
        {"list-element reference out of range reports index 0",
         [&] { return plain.dp.readValue(RI, iElemConstB, KLY_TYPE_INT32, &v, 4); }, S::IndexOutOfRange,
         "Failed to read global property '0x0000001B' in communication context '0x0101'. Accessing at index 0." +
             hint,
         "", -1},
        {"element index out of range", [&] { return plain.dp.readListElementValue(RI, iList, 5, 7, &v, 4); },
         S::IndexOutOfRange,
         "Failed to read list element of global property '0x00000002' in communication context '0x0101'. "
         "Accessing at index 5." + hint,
         "", -1},
        {"insertion out of range", [&] { return plain.dp.insertListElementValue(RI, iList, 4, 7, &v, 4); },
         S::IndexOutOfRange,
         "Failed to insert list element into global property '0x00000002' in communication context '0x0101'. "
         "Accessing at index 4." + hint,
         "", -1},
        {"removal beyond the end", [&] { return plain.dp.removeListElement(RI, iList, 4, 1); }, S::OK, "", "", -1},
        {"element operation", [&] { return f.dp.executeListElement(RI, iI32, 3, KLY_TYPE_INT32); }, S::WrongType,
         "Failed to execute list element of global property 'Gear' in communication context 'HMI'. Error code "
         "is 'WrongType'." + hint,
         "", -1},
        {"remove", [&] { return f.dp.removeListElement(RI, iList, Whole, 1); }, S::WrongType,
         "Failed to remove list element of global property '0x00000002' in communication context '0x0101'. "
         "Error code is 'WrongType'." + hint,
         "", -1},
        {"clear", [&] { return plain.dp.clearList(RI, iTarget); }, S::WrongType,
         "Failed to clear list elements of global property '0x00000009' in communication context '0x0101'. "
         "Error code is 'WrongType'." + hint,
         "", -1},
        {"append", [&] { return plain.dp.appendListElementValue(RI, iElemConst, 7, &v, 4); }, S::WrongType,
         "Failed to append list element to global property '0x00000006' in communication context '0x0101'. "
         "Error code is 'WrongType'." + hint,
         "", -1},
        {"insert", [&] { return plain.dp.insertListElementObject(RI, iList, Whole, 7, &v); }, S::WrongType,
         "Failed to insert list element into global property '0x00000002' in communication context '0x0101'. "
         "Error code is 'WrongType'." + hint,
         "", -1},
        {"length", [&] {
             unsigned n;
             return plain.dp.getListLength(RI, iTarget, n);
         },
         S::WrongType,
         "Failed to get list length of global property '0x00000009' in communication context '0x0101'. "
         "Error code is 'WrongType'." + hint,
         "", -1},
        {"element write", [&] { return plain.dp.writeListElementObject(RI, iList, 0, KLY_TYPE_UINT8, &v); },
         S::WrongType,
         "Failed to write list element of global property '0x00000002' in communication context '0x0101'. "
         "Error code is 'WrongType'." + hint,
         "", -1},
        {"unresolved item, silent bit dropped",
         [&] { return plain.dp.readObject(0x301, 4000, KLY_TYPE_STRING, &s); }, S::NoSuchItem,
         "Failed to read global property '0x00000FA0' in communication context '0x0101'. Error code is "
         "'NoSuchItem'." + hint,
         "", -1},
        {"external id", [&] { return plain.dp.writeValue(M, MExternalId, KLY_TYPE_STRING, &v, 4); }, S::WrongType,
         "Failed to write global property '0x00000384' in communication context '0x0005'. Error code is "
         "'WrongType'." + hint,
         "", -1},
        {"assign", [&] { return f.dp.assign(RI, iTarget, iString); }, S::WrongType,
         "Failed to assign global property 'Title' to global property 'Speed' in communication context 'HMI'. "
         "Error code is 'WrongType'.",
         "4711", 12},
        {"assign without names", [&] { return plain.dp.assign(RI, iTarget, iM); }, S::InvalidContext,
         "Failed to assign global property '0x0000001F' to global property '0x00000009' in communication "
         "context '0x0101'. Error code is 'InvalidContext'." + hint,
         "", -1},
        {"upper-case fingerprint",
         [&] { return f.dp.checkFingerprint(R, "001FA0FF0102030405060708090A0BAB"); }, S::WrongChecksum,
         "Failed to check fingerprint of communication context 'HMI'. Error code is 'WrongChecksum'.", "", -1},
        {"fingerprint of an unknown context", [&] {
             uint8_t fp[16];
             return plain.dp.getFingerprint(9, fp);
         },
         S::InvalidContext,
         "Failed to get fingerprint of communication context '0x0009'. Error code is 'InvalidContext'.", "", -1},
        {"lower-case fingerprint", [&] { return f.dp.checkFingerprint(R, "001fa0ff0102030405060708090a0bab"); },
         S::OK, "", "", -1},
        {"successful write", [&] { return f.dp.writeValue(RI, iRef, KLY_TYPE_DP_ID, &target, 4); }, S::OK, "",
         "", -1},
        {"getType does not report", [&] {
             unsigned t;
             return plain.dp.getType(0xFFFF, iTarget, t, true);
         },
         S::InvalidContext, "", "", -1},
        {"observe does not report", [&] { return plain.dp.observe(W | KlyDpIndexForm, iI32); }, S::InvalidContext,
         "", "", -1},
        {"value size does not report", [&] {
             unsigned n;
             return plain.dp.getValueSize(RI, iTarget, KLY_TYPE_UINT8, n);
         },
         S::WrongType, "", "", -1},
        {"element size does not report", [&] {
             unsigned n;
             return plain.dp.getListElementSize(RI, iList, 0, KLY_TYPE_UINT8, n);
         },
         S::WrongType, "", "", -1},
        {"names do not report", [&] {
             String a, b;
             return plain.dp.getNames(RI, 4000, a, b);
         },
         S::NoSuchItem, "", "", -1},
    };
    // Declared after both fixtures, so reports from loading and preparing them would not be
    // counted with the first case.
    Reports reports;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status, c.call());
        // Emptied after each call, so a surplus report is charged to the case that raised it.
        std::vector<Reports::Report> got = reports.take();
        if (c.text.empty())
        {
            EXPECT_TRUE(got.empty());
            // Without a report there is no location or number to compare, so those columns are
            // ignored.
            continue;
        }
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(1, got[0].type);
        EXPECT_EQ("DataPool", got[0].sender);
        EXPECT_EQ(c.text, got[0].text);
        EXPECT_EQ(c.location, got[0].location);
        EXPECT_EQ(c.number, got[0].number);
    }
}

// Spells out one complete report for a fixed word and item, with a small declaration of its own.
// It guards the exact format: four hexadecimal digits for the context and eight for the item.
TEST(DatapoolAccess, ReportOfItem42ThroughContextWord0x105WithoutDebugDatabase)
{
    TypeEnv env;
    DatapoolDeclarationWriter w;
    w.addContext(5);
    // 43 items make index 42, which is 0x2A, the last one. The context has index 0 although its id
    // is 5, so the class entries name 0 as reader and writer.
    for (int i = 0; i < 43; ++i)
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));
    std::vector<uint8_t> file = w.bytes();
    KlyDatapoolAccessImpl dp;
    ASSERT_EQ(S::OK, dp.loadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    Reports reports;
    int32_t v = 0;
    char const* const expected = "Failed to read global property '0x0000002A' in communication context '0x0105'. "
                                 "Error code is 'WrongType'. Please configure debug database to get more "
                                 "detailed information.";
    // The words differ only in the silent bit, 0x200. It neither suppresses the report nor appears
    // in it: both print 0x0105.
    for (unsigned word : {0x105u, 0x305u})
    {
        EXPECT_EQ(S::WrongType, dp.readValue(word, 42, KLY_TYPE_FLOAT, &v, 4));
        std::vector<Reports::Report> got = reports.take();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(expected, got[0].text);
        EXPECT_EQ("", got[0].location);
        EXPECT_EQ(-1, got[0].number);
    }
    dp.unloadDeclaration();
}

// Guards the rule that a failing operation leaves its context before it calls the reporter.
// Holding the mutex across the callback would let a reporter that touches the datapool from
// another thread block for good.
TEST(DatapoolAccess, ReportIsRaisedWithTheContextMutexReleased)
{
    Fixture f;
    Reports reports;
    // The reporter reads the same context from another thread: it would wait
    // for ever if the failing operation still held the context mutex.
    S seen = S::Unknown;
    reports.onEach = [&] {
        std::thread t([&] {
            int32_t v;
            // This read has to succeed. If it failed it would raise a report of its own, and the
            // hook would start yet another thread.
            seen = f.dp.readValue(RI, iTarget, KLY_TYPE_INT32, &v, 4);
        });
        t.join();
    };
    int32_t v = 0;
    EXPECT_EQ(S::WrongType, f.dp.readValue(RI, iTarget, KLY_TYPE_UINT32, &v, 4));
    EXPECT_EQ(S::OK, seen);
    // The nested read added no report, so only the outer failure is stored.
    EXPECT_EQ(1u, reports.take().size());
}

// --- Names, enumeration, types, context queries -------------------------------------

TEST(DatapoolAccess, NamesFromTheDebugDatabaseOrHexadecimal)
{
    // An item key is a record id: the name is its text record, not the
    // string entry of the same number.
    FakeDebugDatabase debug;
    // The entries under the item keys are decoys. A lookup that used the string table for items
    // would return "wrong" instead of "speed".
    debug.entries = {{1, "HMI"}, {ItemKeyBase + iTarget, "wrong"}, {ItemKeyBase + iI32, "wrong"}};
    debug.setText(ItemKeyBase + iTarget, "speed");
    // A text that does not end inside its record is no name.
    debug.records[{ItemKeyBase + iString, 0}] = {'T', 'i', 't', 'l', 'e'};
    Fixture f(&debug, true);
    struct Case
    {
        unsigned word;
        uint32_t item;
        S status;
        char const* context;
        char const* name;
    };
    // A name is used only if item and context both have one; otherwise both are printed in
    // hexadecimal, so iI32 loses HMI too. A failing status gives hexadecimal even where texts
    // exist, as for W with iTarget. In 0x3FF05 the bits above 16 are cut, the low byte selects M
    // and the index form bit remains, which prints as 0x0105.
    Case const cases[] = {
        {RI, iTarget, S::OK, "HMI", "speed"},
        {R | KlyDpSilent, iTarget, S::OK, "HMI", "speed"},
        {RI, iI32, S::OK, "0x0101", "0x00000000"},  // no text record: both fall back
        {RI, iString, S::OK, "0x0101", "0x00000001"},  // unterminated text record
        {W | KlyDpIndexForm, iI32, S::OK, "0x0102", "0x00000000"},  // no context text
        {R, 4000, S::NoSuchItem, "0x0001", "0x00000FA0"},
        {0x3FF05, iTarget, S::InvalidContext, "0x0105", "0x00000009"},  // 16 bits kept: index form
        {0xFFFF, iTarget, S::InvalidContext, "0x01FF", "0x00000009"},
        {W, iTarget, S::InvalidContext, "0x0002", "0x00000009"},  // resolves, but W neither reads nor writes it
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << c.item);
        // The old contents show that both outputs are overwritten in every case, including the
        // failing ones.
        String contextName("old"), itemName("old");
        EXPECT_EQ(c.status, f.dp.getNames(c.word, c.item, contextName, itemName));
        EXPECT_STREQ(c.context, contextName.getUTF8());
        EXPECT_STREQ(c.name, itemName.getUTF8());
    }
    String a, b;
    {
        // The first allocation inside this scope fails. Running out of memory while building the
        // hexadecimal texts takes precedence over the NoSuchItem that the same call answers
        // otherwise.
        klytest::FailAfter fail(0);
        EXPECT_EQ(S::OutOfMemory, f.dp.getNames(R, 4000, a, b));
    }
}

// The callback receives a ready-made word in index form with the item's index, so its arguments
// can go straight into another operation, whatever form the caller's word had.
TEST(DatapoolAccess, EnumerateItemsByRole)
{
    Fixture f;
    // Returns the pairs in the order of the callbacks and passes the status out by reference, so
    // one line can compare the list and the next one the status.
    auto enumerate = [&](unsigned word, bool asReader, bool asWriter, S& status) {
        std::vector<std::pair<unsigned, unsigned>> got;
        status = f.dp.enumerateItems(word, asReader, asWriter,
                                     KlyDpEnumerateCallback::fromCallable([&got](unsigned w, unsigned i) {
                                         got.emplace_back(w, i);
                                     }));
        return got;
    };
    S st;
    std::vector<std::pair<unsigned, unsigned>> all;
    // R is the reader of each item from 0 to iDoubles' neighbours up to iElemItemB, and the
    // virtual items and iM belong to others.
    for (unsigned i = 0; i < iVirtual; ++i)
        all.emplace_back(RI, i);
    EXPECT_EQ(all, enumerate(R, true, false, st));
    EXPECT_EQ(S::OK, st);
    // Only iI32 drops out. iReadOnly stays, because the writer role comes from the declared
    // context and not from the read-only flag.
    all.erase(all.begin());  // iI32 is written by W
    EXPECT_EQ(all, enumerate(R | KlyDpSilent, false, true, st));
    using P = std::vector<std::pair<unsigned, unsigned>>;
    unsigned const WI = W | KlyDpIndexForm;
    // With both roles requested an item is still delivered once: W reads and writes iVirtual, yet
    // it appears a single time. iI32 is here because W writes it.
    EXPECT_EQ((P{{WI, iI32}, {WI, iVirtual}, {WI, iVirtualList}}), enumerate(W, true, true, st));
    EXPECT_EQ((P{{WI, iVirtual}, {WI, iVirtualList}}), enumerate(WI, true, false, st));
    EXPECT_EQ((P{{M | KlyDpIndexForm, iM}}), enumerate(M, false, true, st));
    // Asking for neither role is valid and finds nothing. An unknown context also finds nothing,
    // but answers InvalidContext, so a caller has to look at the status to tell them apart.
    EXPECT_EQ(P{}, enumerate(R, false, false, st));
    EXPECT_EQ(S::OK, st);
    EXPECT_EQ(P{}, enumerate(9, true, true, st));
    EXPECT_EQ(S::InvalidContext, st);
}

TEST(DatapoolAccess, TypesOfReferenceItemsWithAndWithoutValueType)
{
    Fixture f;
    struct Case
    {
        // The second column is the type asked for without following a reference, the third the
        // type with following. They differ only for the reference kinds; iRefList leads to 22, the
        // list type, and not to its element type.
        uint32_t item;
        unsigned asReference;
        unsigned asValue;
    };
    Case const cases[] = {
        {iRef, KLY_TYPE_DP_ID, KLY_TYPE_INT32},
        {iRefList, KLY_TYPE_DP_ID, 22},
        {iElemConst, 44, KLY_TYPE_INT32},
        {iElemItem, 45, KLY_TYPE_INT32},
        {iTarget, KLY_TYPE_INT32, KLY_TYPE_INT32},
        {iList, 22, 22},
        {iAlias, f.env.aliasId, f.env.aliasId},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.item);
        // Reset for each case, so a call that left its output alone would be caught.
        unsigned t = 999;
        EXPECT_EQ(S::OK, f.dp.getType(RI, c.item, t, false));
        EXPECT_EQ(c.asReference, t);
        EXPECT_EQ(S::OK, f.dp.getType(RI, c.item, t, true));
        EXPECT_EQ(c.asValue, t);
    }
    unsigned t = 999;
    // On failure the output keeps its old value; callers must check the status before they use the
    // type.
    EXPECT_EQ(S::InvalidContext, f.dp.getType(W, iTarget, t, true));
    EXPECT_EQ(999u, t);
}

TEST(DatapoolAccess, ResolutionOnlyQueries)
{
    Fixture f;
    uint32_t index = 0;
    // M's map turns 900 into index 31. The index itself is not accepted as an id, which the next
    // resolve shows.
    EXPECT_EQ(S::OK, f.dp.resolveItem(M, MExternalId, index));
    EXPECT_EQ(static_cast<uint32_t>(iM), index);
    EXPECT_EQ(S::NoSuchItem, f.dp.resolveItem(M, iM, index));
    uint16_t context = 0;
    // The answers are context ids such as 1, 2 and 5, not positions in the declaration. W may ask
    // about the reader of iI32 because it has a role there itself; M has none and is refused.
    EXPECT_EQ(S::OK, f.dp.getReaderContext(W | KlyDpIndexForm, iI32, context));
    EXPECT_EQ(R, context);
    EXPECT_EQ(S::OK, f.dp.getWriterContext(RI, iI32, context));
    EXPECT_EQ(W, context);
    EXPECT_EQ(S::OK, f.dp.getWriterContext(M, MExternalId, context));
    EXPECT_EQ(M, context);
    EXPECT_EQ(S::InvalidContext, f.dp.getReaderContext(M | KlyDpIndexForm, iI32, context));
    uint8_t fp[16];
    EXPECT_EQ(S::OK, f.dp.getFingerprint(R, fp));
    // The last of the 16 bytes given in the fixture, which shows that the whole fingerprint was
    // copied.
    EXPECT_EQ(0xab, fp[15]);
    uint8_t id[16];
    EXPECT_EQ(1u, f.dp.getDeclarationId(id));
    EXPECT_EQ(0xA0, id[0]);
}

// --- Streams ----------------------------------------------------------------------------

TEST(DatapoolAccess, StreamRoundTripPerTypeId)
{
    Fixture f;
    struct Case
    {
        uint32_t item;
        unsigned type;
        std::vector<uint8_t> bytes;
    };
    // Numbers travel with the most significant byte first. FF FF FF F9 is -7 as an int32, and FB
    // 2E is -1234 as an int16. 3F C0 00 00 is 1.5, and C0 02 followed by zeros is -2.25. Texts
    // travel as UTF-8 with their NUL, and element references as two such words.
    std::vector<Case> const cases = {
        {iBool, KLY_TYPE_BOOL, {0x01}},
        {iU8, KLY_TYPE_UINT8, {0xC8}},
        {iU16, KLY_TYPE_UINT16, {0x12, 0x34}},
        {iU32, KLY_TYPE_UINT32, {0x89, 0xAB, 0xCD, 0xEF}},
        {iU64, KLY_TYPE_UINT64, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {iI8, KLY_TYPE_INT8, {0xFE}},
        {iI16, KLY_TYPE_INT16, {0xFB, 0x2E}},
        {iTarget, KLY_TYPE_INT32, {0xFF, 0xFF, 0xFF, 0xF9}},
        {iI64, KLY_TYPE_INT64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
        {iFloat, KLY_TYPE_FLOAT, {0x3F, 0xC0, 0x00, 0x00}},
        {iDouble, KLY_TYPE_DOUBLE, {0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {iString, KLY_TYPE_STRING, {'h', 0xC3, 0xA9, 0x00}},
        {iColor, KLY_TYPE_COLOR, {0x11, 0x22, 0x33, 0x44}},
        {iRefB, KLY_TYPE_DP_ID, {0x00, 0x00, 0x00, iTarget}},
        {iElemConstB, 44, {0x00, 0x00, 0x00, iList, 0x00, 0x01, 0x00, 0x02}},
        {iElemItemB, 45, {0x00, 0x00, 0x00, iList, 0x00, 0x00, 0x00, iIndex}},
        {iAlias, f.env.aliasId, {0x80, 0x00, 0x00, 0x01}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type " << c.type);
        ByteReader reader(c.bytes);
        ASSERT_EQ(S::OK, f.dp.writeFromStream(RI, c.item, c.type, reader.functor()));
        // Decoding must take exactly the bytes of the value. Anything more would eat into the next
        // value on a shared stream.
        EXPECT_EQ(c.bytes.size(), reader.position);
        PieceWriter writer;
        ASSERT_EQ(S::OK, f.dp.readToStream(RI, c.item, c.type, writer.functor()));
        EXPECT_EQ(c.bytes, writer.joined());
        bool pair = c.type == 44 || c.type == 45;
        // A list-element reference goes out as two writes of four bytes, and only the second
        // carries the last flag. Every other type here, the text included, goes out in a single
        // write.
        ASSERT_EQ(pair ? 2u : 1u, writer.pieces.size());
        EXPECT_TRUE(writer.pieces.back().last);
        if (pair)
        {
            EXPECT_FALSE(writer.pieces[0].last);
            EXPECT_EQ(4u, writer.pieces[0].bytes.size());
        }
    }
    // The values arrived in the items, in the machine's order.
    uint16_t u16 = 0;
    float fl = 0;
    double d = 0;
    uint32_t ep[2] = {0, 0};
    String s;
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iU16, KLY_TYPE_UINT16, &u16, 2));
    EXPECT_EQ(0x1234, u16);
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iFloat, KLY_TYPE_FLOAT, &fl, 4));
    EXPECT_EQ(1.5f, fl);
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iDouble, KLY_TYPE_DOUBLE, &d, 8));
    EXPECT_EQ(-2.25, d);
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iElemConstB, 44, ep, 8));
    EXPECT_EQ(static_cast<uint32_t>(iList), ep[0]);
    // Both halves of the second word are nonzero, 00 01 00 02, so swapped bytes or swapped halves
    // would show up.
    EXPECT_EQ(0x10002u, ep[1]);
    EXPECT_EQ(S::OK, f.dp.readObject(RI, iString, KLY_TYPE_STRING, &s));
    EXPECT_STREQ("h\xC3\xA9", s.getUTF8());
    // A bool is stored as 1 whatever nonzero byte arrives.
    ByteReader seven({0x07});
    EXPECT_EQ(S::OK, f.dp.writeFromStream(RI, iBool, KLY_TYPE_BOOL, seven.functor()));
    PieceWriter one;
    EXPECT_EQ(S::OK, f.dp.readToStream(RI, iBool, KLY_TYPE_BOOL, one.functor()));
    EXPECT_EQ(std::vector<uint8_t>{1}, one.joined());
    // The reference item's own stream is its target through any other type.
    ByteReader through({0x00, 0x00, 0x00, 0x2A});
    // The round trip above left iRefB naming iTarget. Written as int32 the stream goes through the
    // reference, so 00 00 00 2A arrives in iTarget as 42.
    EXPECT_EQ(S::OK, f.dp.writeFromStream(RI, iRefB, KLY_TYPE_INT32, through.functor()));
    int32_t v = 0;
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iTarget, KLY_TYPE_INT32, &v, 4));
    EXPECT_EQ(42, v);
}

TEST(DatapoolAccess, ElementStreamFormsOnAList)
{
    Fixture f;
    // Splits a value into four bytes, highest first: 0x01020304 becomes 1, 2, 3, 4.
    auto stream = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    // A whole list as the IPC service writes it: clear, then append each.
    ASSERT_EQ(S::OK, f.dp.clearList(RI, iList));
    for (uint32_t v : {1u, 2u, 3u})
    {
        // A reader is used up by one value, so each element gets its own.
        ByteReader reader(stream(v));
        ASSERT_EQ(S::OK, f.dp.appendListElementFromStream(RI, iList, KLY_TYPE_INT32, reader.functor()));
    }
    ByteReader first(stream(0xFFFFFFFFu));
    // The list changes from 1, 2, 3 to -1, 1, 2, 3. The write below then replaces index 2, which
    // now holds the 2, so the result is -1, 1, 0x01020304, 3.
    ASSERT_EQ(S::OK, f.dp.insertListElementFromStream(RI, iList, 0, KLY_TYPE_INT32, first.functor()));
    ByteReader second(stream(0x01020304u));
    ASSERT_EQ(S::OK, f.dp.writeListElementFromStream(RI, iList, 2, KLY_TYPE_INT32, second.functor()));
    std::vector<std::vector<uint8_t>> expected = {stream(0xFFFFFFFFu), stream(1), stream(0x01020304u), stream(3)};
    for (unsigned i = 0; i < expected.size(); ++i)
    {
        PieceWriter writer;
        EXPECT_EQ(S::OK, f.dp.readListElementToStream(RI, iList, i, KLY_TYPE_INT32, writer.functor()));
        EXPECT_EQ(expected[i], writer.joined());
    }
    // The element's own status reaches the caller, with the index in the
    // report.
    Reports reports;
    PieceWriter writer;
    // The list has four elements, so index 4 is just past the end. The element read fails before
    // anything is encoded, and the writer is not called.
    EXPECT_EQ(S::IndexOutOfRange, f.dp.readListElementToStream(RI, iList, 4, KLY_TYPE_INT32, writer.functor()));
    EXPECT_TRUE(writer.pieces.empty());
    ByteReader late(stream(5));
    EXPECT_EQ(S::IndexOutOfRange, f.dp.insertListElementFromStream(RI, iList, 9, KLY_TYPE_INT32, late.functor()));
    ByteReader whole(stream(5));
    // The bytes are fine and the type fits; the insertion fails because it needs a real position
    // and the whole-item index is none.
    EXPECT_EQ(S::WrongType, f.dp.insertListElementFromStream(RI, iList, Whole, KLY_TYPE_INT32, whole.functor()));
    std::vector<Reports::Report> got = reports.take();
    ASSERT_EQ(3u, got.size());
    EXPECT_NE(std::string::npos, got[0].text.find("read list element of global property '0x00000002'"));
    EXPECT_NE(std::string::npos, got[0].text.find("Accessing at index 4."));
    EXPECT_NE(std::string::npos, got[1].text.find("Accessing at index 9."));
    EXPECT_NE(std::string::npos, got[2].text.find("insert list element into"));
}

TEST(DatapoolAccess, StreamFormsRefuseTypesThatDoNotTravel)
{
    Fixture f;
    Reports reports;
    std::string const hint = " Please configure debug database to get more detailed information.";
    struct Case
    {
        uint32_t item;
        unsigned type;
        char const* name;
    };
    // Four ways for a type to have no stream form: an image, a data block, a list as a whole and
    // an id that is not declared. The last one is used on an int32 item and still answers Unknown,
    // so the type is judged before it is compared with the item.
    Case const cases[] = {
        {iImage, KLY_TYPE_IMAGE, "0x00000018"},
        {iData, KLY_TYPE_DATA, "0x00000019"},
        {iList, 22, "0x00000002"},
        {iTarget, 999, "0x00000009"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.type);
        ByteReader reader({0, 0, 0, 1});
        EXPECT_EQ(S::Unknown, f.dp.writeFromStream(RI, c.item, c.type, reader.functor()));
        // The refusal has to come before the first read. The stream stays untouched, and the
        // caller still knows where it stands in it.
        EXPECT_EQ(0u, reader.calls);  // nothing consumed
        PieceWriter writer;
        EXPECT_EQ(S::Unknown, f.dp.readToStream(RI, c.item, c.type, writer.functor()));
        EXPECT_TRUE(writer.pieces.empty());
        std::vector<Reports::Report> got = reports.take();
        ASSERT_EQ(2u, got.size());
        std::string tail = std::string("' in communication context '0x0101'. Error code is 'Unknown'.") + hint;
        EXPECT_EQ("Failed to write global property '" + std::string(c.name) + tail, got[0].text);
        EXPECT_EQ("Failed to read global property '" + std::string(c.name) + tail, got[1].text);
    }
    // The element forms report with their own texts and the caller's index.
    ByteReader reader({0, 0, 0, 1});
    PieceWriter writer;
    // iList is empty, so index 3 would be out of range as well. The answer is Unknown because the
    // type is refused first.
    EXPECT_EQ(S::Unknown, f.dp.writeListElementFromStream(RI, iList, 3, KLY_TYPE_DATA, reader.functor()));
    EXPECT_EQ(S::Unknown, f.dp.insertListElementFromStream(RI, iList, 3, KLY_TYPE_DATA, reader.functor()));
    EXPECT_EQ(S::Unknown, f.dp.appendListElementFromStream(RI, iList, KLY_TYPE_DATA, reader.functor()));
    EXPECT_EQ(S::Unknown, f.dp.readListElementToStream(RI, iList, 3, KLY_TYPE_DATA, writer.functor()));
    std::vector<Reports::Report> got = reports.take();
    ASSERT_EQ(4u, got.size());
    // In the order of the four calls above, because the loop matches the reports by position.
    char const* const verbs[] = {"write list element of", "insert list element into", "append list element to",
                                 "read list element of"};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(std::string("Failed to ") + verbs[k] +
                      " global property '0x00000002' in communication context '0x0101'. Error code is "
                      "'Unknown'." + hint,
                  got[k].text);
}

TEST(DatapoolAccess, StringDecodingStopsAtNulOrEndOfStream)
{
    Fixture f;
    struct Case
    {
        std::vector<uint8_t> bytes;
        S status;
        char const* stored;  // null: unchanged
        size_t consumed;
    };
    // The text is taken byte by byte up to and including the NUL, so the first case consumes 3 of
    // 5 bytes and leaves c and d for whoever reads next. An end of stream after some bytes closes
    // the text just as well. An end before the first byte is a failure, unlike a lone NUL, which
    // stores an empty text.
    std::vector<Case> const cases = {
        {{'a', 'b', 0, 'c', 'd'}, S::OK, "ab", 3},
        {{'a', 'b', 'c'}, S::OK, "abc", 3},  // the reader ends the stream with 'c'
        {{0}, S::OK, "", 1},
        {{}, S::Unknown, nullptr, 0},
    };
    Reports reports;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.bytes.size());
        String before("before");
        // Restores a known text for each case, so that an unchanged item can be told from one that
        // was written.
        ASSERT_EQ(S::OK, f.dp.writeObject(RI, iString, KLY_TYPE_STRING, &before));
        ByteReader reader(c.bytes);
        EXPECT_EQ(c.status, f.dp.writeFromStream(RI, iString, KLY_TYPE_STRING, reader.functor()));
        EXPECT_EQ(c.consumed, reader.position);
        String s;
        EXPECT_EQ(S::OK, f.dp.readObject(RI, iString, KLY_TYPE_STRING, &s));
        EXPECT_STREQ(c.stored != nullptr ? c.stored : "before", s.getUTF8());
    }
    std::vector<Reports::Report> got = reports.take();
    // Of the four cases only the empty stream fails, and it reports once, as a failed write.
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("Failed to write global property '0x00000001' in communication context '0x0101'. Error code is "
              "'Unknown'. Please configure debug database to get more detailed information.",
              got[0].text);

    // A reader that stops delivering without ending the stream fails the text.
    int calls = 0;
    // Delivers two bytes and then returns 0 without ever raising the end flag. The decoder has to
    // treat a read of nothing as a failure, since it would otherwise go on asking for ever.
    auto stalls = [&calls](bool& end, void* d, unsigned) -> unsigned {
        end = false;
        if (calls++ < 2)
        {
            *static_cast<uint8_t*>(d) = 'z';
            return 1;
        }
        return 0;
    };
    EXPECT_EQ(S::Unknown, f.dp.writeFromStream(RI, iString, KLY_TYPE_STRING, KlyDpStreamReader::fromCallable(stalls)));
    // A long text grows its buffer; it does not stop at a size.
    std::vector<uint8_t> longText(5000, 'q');
    longText.push_back(0);
    ByteReader reader(longText);
    EXPECT_EQ(S::OK, f.dp.writeFromStream(RI, iString, KLY_TYPE_STRING, reader.functor()));
    String s;
    EXPECT_EQ(S::OK, f.dp.readObject(RI, iString, KLY_TYPE_STRING, &s));
    // getSize counts the terminating NUL, so 5000 characters give 5001.
    EXPECT_EQ(5001u, s.getSize());
}

// Covers values that are cut off in either direction. An incomplete value must not reach the item,
// and an incomplete write must not pass as success.
TEST(DatapoolAccess, ShortReadsAndShortWritesFailTheValue)
{
    Fixture f;
    Reports reports;
    int32_t v = 3;
    ASSERT_EQ(S::OK, f.dp.writeValue(RI, iTarget, KLY_TYPE_INT32, &v, 4));
    // Number: one read of the whole width; fewer bytes leave the item as it was.
    ByteReader shortNumber({0, 0, 0, 9});
    shortNumber.shortBy = 1;
    EXPECT_EQ(S::Unknown, f.dp.writeFromStream(RI, iTarget, KLY_TYPE_INT32, shortNumber.functor()));
    ByteReader shortPair({0, 0, 0, iList, 0, 0, 0, 1});
    // The reference pair fails on its first shortened read, so no half-filled pair is stored.
    shortPair.shortBy = 2;
    EXPECT_EQ(S::Unknown, f.dp.writeFromStream(RI, iElemConstB, 44, shortPair.functor()));
    EXPECT_EQ(S::OK, f.dp.readValue(RI, iTarget, KLY_TYPE_INT32, &v, 4));
    EXPECT_EQ(3, v);
    EXPECT_EQ(2u, reports.take().size());

    // A writer that takes fewer bytes than given has lost the value: the
    // read answers Unknown and reports.
    PieceWriter partial;
    // Takes 2 of the 4 bytes of the int32.
    partial.limit = 2;
    EXPECT_EQ(S::Unknown, f.dp.readToStream(RI, iTarget, KLY_TYPE_INT32, partial.functor()));
    std::vector<Reports::Report> got = reports.take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("Failed to read global property '0x00000009' in communication context '0x0101'. Error code is "
              "'Unknown'. Please configure debug database to get more detailed information.",
              got[0].text);
    // The second word of a pair is not written after a short first one.
    PieceWriter first;
    // Takes 3 of the 4 bytes of the first word, which is enough to stop before the second one.
    first.limit = 3;
    EXPECT_EQ(S::Unknown, f.dp.readToStream(RI, iElemItem, 45, first.functor()));
    EXPECT_EQ(1u, first.pieces.size());
    String abc("abc");
    ASSERT_EQ(S::OK, f.dp.writeObject(RI, iString, KLY_TYPE_STRING, &abc));
    PieceWriter text;
    text.limit = 3;  // the NUL does not go
    EXPECT_EQ(S::Unknown, f.dp.readToStream(RI, iString, KLY_TYPE_STRING, text.functor()));
    // One report each for the pair and the text, so the stream layer reports a failed write once
    // per value.
    EXPECT_EQ(2u, reports.take().size());
    // A failing object operation is the result and has reported by itself.
    PieceWriter unused;
    // W has no role for iTarget, so the value cannot be read and there is nothing to send; the
    // writer stays unused. The status is that of the object operation, not a general Unknown.
    EXPECT_EQ(S::InvalidContext, f.dp.readToStream(W, iTarget, KLY_TYPE_INT32, unused.functor()));
    EXPECT_TRUE(unused.pieces.empty());
    ByteReader wrongContext({0, 0, 0, 1});
    // The bytes decode without trouble and the refusal comes from the write that follows. The two
    // failures together must give exactly two reports, which shows that the stream form adds none
    // of its own.
    EXPECT_EQ(S::ReadOnly, f.dp.writeFromStream(RI, iReadOnly, KLY_TYPE_INT32, wrongContext.functor()));
    got = reports.take();
    ASSERT_EQ(2u, got.size());
    EXPECT_NE(std::string::npos, got[0].text.find("Error code is 'InvalidContext'"));
    EXPECT_NE(std::string::npos, got[1].text.find("Property is read-only."));
}

TEST(DatapoolAccess, StreamTextWithoutMemoryAnswersOutOfMemory)
{
    Fixture f;
    String before("before");
    ASSERT_EQ(S::OK, f.dp.writeObject(RI, iString, KLY_TYPE_STRING, &before));
    ByteReader reader({'a', 'b', 0});
    {
        // Memory is short only inside these braces, so the read that checks the item afterwards
        // runs under normal conditions. The failed decoding must leave the old text in place.
        klytest::FailAfter fail(0);
        EXPECT_EQ(S::OutOfMemory, f.dp.writeFromStream(RI, iString, KLY_TYPE_STRING, reader.functor()));
    }
    String s;
    EXPECT_EQ(S::OK, f.dp.readObject(RI, iString, KLY_TYPE_STRING, &s));
    EXPECT_STREQ("before", s.getUTF8());
}

TEST(DatapoolAccess, OperationsLeakNothing)
{
    Reports reports;
    // Builds and destroys a complete fixture and goes through a text write, a text read and a
    // reported failure. All of it is local, so nothing may remain allocated when the lambda
    // returns.
    auto exercise = [&] {
        Fixture f;
        ByteReader reader({'a', 'b', 'c', 0});
        EXPECT_EQ(S::OK, f.dp.writeFromStream(RI, iString, KLY_TYPE_STRING, reader.functor()));
        PieceWriter writer;
        EXPECT_EQ(S::OK, f.dp.readToStream(RI, iString, KLY_TYPE_STRING, writer.functor()));
        int32_t v;
        EXPECT_EQ(S::WrongType, f.dp.readValue(RI, iTarget, KLY_TYPE_UINT8, &v, 4));
        // Taking the report also frees its copy; a report left in the collector would outlive the
        // lambda.
        EXPECT_EQ(1u, reports.take().size());
    };
    exercise();  // process-wide report and trace state is made once
    // Counting starts only now, after the warm-up run, so state that is created once and kept does
    // not look like a leak.
    klytest::MemoryBalance balance;
    exercise();
    EXPECT_EQ(0, balance.leaked());
}

TEST(DatapoolAccess, ObjectsDeletedThroughTheInterfaceReturnToTheMemoryManager)
{
    klytest::MemoryBalance balance;
    // The pointer has the interface type on purpose: the delete below must reach the
    // implementation's destructor and give the memory back to the allocator it came from.
    KlyDatapoolAccess* access = new KlyDatapoolAccessImpl;
    ASSERT_NE(nullptr, access);
    // At least the object's own size must be counted, which shows that new goes through the
    // counted allocator. The constructor may allocate more.
    EXPECT_GE(balance.leaked(), static_cast<long long>(sizeof(KlyDatapoolAccessImpl)));
    delete access;
    EXPECT_EQ(0, balance.leaked());
    {
        klytest::FailAfter none(0);
        // When memory runs out, new yields a null pointer here instead of throwing, so code that
        // creates the object has to check the result.
        EXPECT_EQ(nullptr, new KlyDatapoolAccessImpl);
    }
}
