// Typed storage of plain lists, item-reference lists and script lists:
// element operations with change detection, read-only lists read in place
// from value files, observation through item-reference lists, copy-on-write
// between the sides of an item, out-of-memory paths and assignment.
#include "dp_test_support.h"

#include <functional>
#include <map>
#include <sstream>

#include "KlyTestMemory.h"

using namespace dptest;

namespace {

// Calls on the core take the context id, while addClass, sideFlags and sourceFile take the index,
// so R is 1 in Update(R) but 0 in sideFlags(m.dp, 0, item). Mixing the two forms addresses the
// other side.
unsigned const R = 1;  // reader context id (index 0)
unsigned const W = 2;  // writer context id (index 1)

// Enumerators are item numbers by position, so their order must match the add() calls in Model one
// for one: 30 calls for the values 0 to 29. An item inserted in one place alone shifts the type
// and kind of the items behind it. The shared lists must stay in front of t0, whose value becomes
// sharedCount.
enum Item : uint32_t
{
    // Shared: read by R, written by W.
    sU8, sI16, sI32, sFloat, sU64, sString, sImage, sRefs, sBool,
    // Targets of item-reference lists (R reads them, W writes them).
    t0, t1, t2, t3, t4, t5, tShort, tOther,
    // R's own lists.
    lRefs, lU32, lI32, lString, lImage, lData, lWindowed, lScripts, lScalar,
    // Read-only lists of R.
    roU16, roString, roRefs, roImage,
    // Equals 30, one past roImage, so it also serves as an item number that names nothing.
    iCount
};
// Evaluates to 9, as sU8 to sBool take the numbers 0 to 8.
uint32_t const kShared = t0;

// The test types plus a list type of the function type (registered once, so
// that models made after it allocate nothing in the type manager).
struct ListEnv : TypeEnv
{
    ListEnv()
    {
        KlyTypeList fnList(*tm.getType(functionId));
        // NextFreeId leaves the choice of the id to the type manager, so the id is read back here
        // and handed to Model, instead of being a fixed number like the other list types there.
        fnListId = tm.addType(KlyTypeManagerImpl::NextFreeId, &fnList)->getTypeId();
    }
    unsigned fnListId;
};

// One datapool with both contexts, built from a declaration generated in memory. The core is given
// the address of env.tm, so the ListEnv must outlive the Model; the tests declare it first for
// that reason.
struct Model
{
    explicit Model(ListEnv& env)
    {
        unsigned fnListId = env.fnListId;
        DatapoolDeclarationWriter w;
        w.addContext(R);
        w.addContext(W);
        // Makes one class and one item of it per call. The item's number results from the order of
        // the calls, which is why the calls below follow the Item enum. The reader and writer
        // arguments are context indexes, not ids.
        auto add = [&w](unsigned type, unsigned kind, uint8_t reader, uint8_t writer, uint8_t flags = 0) {
            w.addItem(w.addClass(type, static_cast<uint8_t>(kind), reader, writer, flags));
        };
        // The first argument is the id of the list type. Element operations take the id of the
        // element type instead: the list added with 22 is later filled with KLY_TYPE_INT32 values.
        add(15, DpCore::KindList, 0, 1);
        add(21, DpCore::KindList, 0, 1);
        add(22, DpCore::KindList, 0, 1);
        add(24, DpCore::KindList, 0, 1);
        add(18, DpCore::KindList, 0, 1);
        add(26, DpCore::KindList, 0, 1);
        add(40, DpCore::KindList, 0, 1);
        // Same type id as sI32, so the kind alone makes this an item-reference list. Its elements
        // are written as KLY_TYPE_DP_ID, and the type restricts which items they may name: int32
        // items are accepted, the int16 item tShort is refused.
        add(22, DpCore::KindRefList, 0, 1);
        add(14, DpCore::KindList, 0, 1);
        // Splits the items by number: those below 9 are the shared ones. This works because the
        // enum puts the shared lists first.
        w.sharedCount = kShared;
        for (int k = 0; k < 6; ++k)
            add(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1);
        add(KLY_TYPE_INT16, DpCore::KindScalar, 0, 1);
        // tOther has index 1 on both sides, so R has no part in it. The reference list tests use
        // it as an item of the right type in the wrong context.
        add(KLY_TYPE_INT32, DpCore::KindScalar, 1, 1);
        // From here on reader and writer are both index 0: these items belong to R, and a request
        // by W is answered with InvalidContext.
        add(22, DpCore::KindRefList, 0, 0);
        add(17, DpCore::KindList, 0, 0);
        add(22, DpCore::KindList, 0, 0);
        add(26, DpCore::KindList, 0, 0);
        add(40, DpCore::KindList, 0, 0);
        add(27, DpCore::KindList, 0, 0);
        add(22, DpCore::KindWindowedList, 0, 0);
        add(fnListId, DpCore::KindList, 0, 0);
        add(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0);
        // The flag value 1 sets the last four items apart from R's writable lists of the same
        // kinds; changes to them are answered with ReadOnly.
        add(16, DpCore::KindList, 0, 0, 1);
        add(26, DpCore::KindList, 0, 0, 1);
        add(22, DpCore::KindRefList, 0, 0, 1);
        add(40, DpCore::KindList, 0, 0, 1);
        file = w.bytes();
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor. A failed load therefore shows up here first and then
        // again in the checks of the test.
        EXPECT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    }
    // Moves W's changes to R.
    void exchange()
    {
        // Commit publishes the writer's changes and Update takes them over on the reader's side.
        // In the reverse order R would get the state of the previous commit.
        dp.Commit(W);
        dp.Update(R);
    }
    // Declared before dp, so it is destroyed after it: the declaration bytes exist for the whole
    // life of the core.
    std::vector<uint8_t> file;
    DpCore dp;
};

// Common path of the element helpers: builds a reference from context, item and element, and runs
// op on it under locked(). The 0 means that item references are not followed, so an element of a
// reference list is addressed itself and not the item it names. word is a context id, optionally
// combined with KlyDpSilent.
template <typename F>
S at(DpCore& dp, unsigned word, uint32_t item, uint32_t element, F const& op)
{
    DpReference ref(word, item, element);
    return locked(dp, ref, 0, op);
}

S lengthOf(DpCore& dp, unsigned word, uint32_t item, unsigned& n)
{
    return at(dp, word, item, DpReference::WholeItem, [&](DpReference& r) { return dp.GetLength(r, n); });
}

unsigned length(DpCore& dp, unsigned word, uint32_t item)
{
    // A value no list here reaches, so a call that answers OK without setting the length is
    // noticed by the caller's comparison.
    unsigned n = 12345;
    EXPECT_EQ(S::OK, lengthOf(dp, word, item, n));
    return n;
}

// Takes the element as raw bytes, which lets one table drive element types of different widths.
// For a text the bytes must include the NUL.
S appendBytes(DpCore& dp, unsigned word, uint32_t item, unsigned type, std::vector<uint8_t> const& v)
{
    return at(dp, word, item, DpReference::WholeItem, [&](DpReference& r) {
        return dp.AppendValue(r, type, v.data(), static_cast<unsigned>(v.size()));
    });
}

// The size passed is sizeof(T), so T has to match the element type: int32_t for an int32 list, but
// uint8_t for a bool list.
template <typename T>
S append(DpCore& dp, unsigned word, uint32_t item, unsigned type, T const& v)
{
    return at(dp, word, item, DpReference::WholeItem, [&](DpReference& r) { return dp.AppendValue(r, type, &v, sizeof(T)); });
}

S appendText(DpCore& dp, unsigned word, uint32_t item, char const* text)
{
    return at(dp, word, item, DpReference::WholeItem, [&](DpReference& r) {
        // The size counts the NUL: "one" is passed with 4 bytes.
        return dp.AppendValue(r, KLY_TYPE_STRING, text, static_cast<unsigned>(strlen(text) + 1));
    });
}

// T may be wider than the element, as the core is told the buffer size and the element type
// separately. u32s relies on this to read 16-bit elements into a uint32_t.
template <typename T>
S readAt(DpCore& dp, unsigned word, uint32_t item, uint32_t element, unsigned type, T& out)
{
    return at(dp, word, item, element, [&](DpReference& r) { return dp.ReadValue(r, type, &out, sizeof(T)); });
}

S readTextAt(DpCore& dp, unsigned word, uint32_t item, uint32_t element, std::string& out)
{
    kly::container::String s;
    S st = at(dp, word, item, element, [&](DpReference& r) { return dp.ReadObject(r, KLY_TYPE_STRING, &s); });
    // Copied into a std::string whatever the status is, so callers have to look at the returned
    // status before using the text.
    out = s.getUTF8();
    return st;
}

// Returns the whole list as 32-bit values for comparison. Signed elements appear as their bit
// pattern, so -6 is compared as uint32_t(-6).
std::vector<uint32_t> u32s(DpCore& dp, unsigned word, uint32_t item, unsigned type = KLY_TYPE_UINT32)
{
    std::vector<uint32_t> out;
    unsigned n = 0;
    // A list that has no length must not look like an empty one. The single value 0xDEAD makes a
    // comparison with an expected list fail, the empty list included.
    if (lengthOf(dp, word | KlyDpSilent, item, n) != S::OK)
        return {0xDEAD};
    for (unsigned k = 0; k < n; ++k)
    {
        // The zero matters for narrower elements: a uint16 read fills two of the four bytes, and
        // the other two have to be 0 for 65535 to come out as 65535.
        uint32_t v = 0;
        EXPECT_EQ(S::OK, readAt(dp, word | KlyDpSilent, item, k, type, v));
        out.push_back(v);
    }
    return out;
}

std::vector<std::string> texts(DpCore& dp, unsigned word, uint32_t item)
{
    std::vector<std::string> out;
    unsigned n = 0;
    // As in u32s, a placeholder element separates "no length" from "empty".
    if (lengthOf(dp, word | KlyDpSilent, item, n) != S::OK)
        return {"<no list>"};
    for (unsigned k = 0; k < n; ++k)
    {
        std::string s;
        EXPECT_EQ(S::OK, readTextAt(dp, word | KlyDpSilent, item, k, s));
        out.push_back(s);
    }
    return out;
}

// Marks an item of R observed.
void observe(DpCore& dp, uint32_t item)
{
    // A reference without an element stands for the whole item. Observation is requested again
    // after a fetch when a further change is to be noticed, so the tests repeat this call before
    // each round.
    DpReference ref(R, item);
    EXPECT_EQ(S::OK, locked(dp, ref, 0, [&](DpReference& r) { return dp.Observe(r); }));
}

// Whether the writer's operations since the last exchange marked the item
// changed; moves the changes on.
bool writerChanged(Model& m, uint32_t item)
{
    // Read before exchange(), which clears the flag by handing the change on. Tested afterwards it
    // would be 0 for changed and unchanged lists alike.
    bool c = (DpCoreTestAccess::sideFlags(m.dp, 1, item) & DpCore::FlagChanged) != 0;
    m.exchange();
    return c;
}

// One element family in the operation table: the list, the element type of
// the element operations and the buffer of value k.
struct Family
{
    char const* name;
    uint32_t item;
    unsigned type;
    // Elements vary in length and end with a NUL, so readAll measures them instead of using a
    // fixed width.
    bool text;
    // A read adds a reference that the reader of the value has to release; readAll does so when
    // this is set.
    bool resource;
    // Gives the same bytes for the same k, so the tables can describe a list by value ids such as
    // {0, 3, 2} for whatever element type is under test.
    std::function<std::vector<uint8_t>(int)> value;
};

template <typename T>
std::vector<uint8_t> bytesOf(T v)
{
    std::vector<uint8_t> b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    return b;
}

// The values are picked to expose lost bits: uint8 values from 200 up, negative int16 values, -7
// for int32 with k = 0, negative zero for float and eight different bytes for uint64. Value ids
// that get stored must stay within 0 to 5: the item-reference family maps them to t0 to t5, and t0
// + 6 would be tShort, which the list refuses.
std::vector<Family> families()
{
    return {
        {"uint8", sU8, KLY_TYPE_UINT8, false, false, [](int k) { return bytesOf(uint8_t(200 + k)); }},
        {"int16", sI16, KLY_TYPE_INT16, false, false, [](int k) { return bytesOf(int16_t(-300 - k)); }},
        {"int32", sI32, KLY_TYPE_INT32, false, false, [](int k) { return bytesOf(int32_t(100000 * k - 7)); }},
        {"float", sFloat, KLY_TYPE_FLOAT, false, false, [](int k) { return bytesOf(k == 0 ? -0.0f : 0.5f * k); }},
        {"uint64", sU64, KLY_TYPE_UINT64, false, false,
         [](int k) { return bytesOf(uint64_t(0x0102030405060708ull) * uint64_t(k + 1)); }},
        {"string", sString, KLY_TYPE_STRING, true, false,
         [](int k) {
             // k = 0 gives "a", 1 gives "bb", 3 gives "dddd"; 2 gives the empty text, so the table
             // also moves an element that consists of its NUL alone.
             std::string s = k == 2 ? std::string() : std::string(static_cast<size_t>(k + 1), char('a' + k));
             std::vector<uint8_t> b(s.begin(), s.end());
             b.push_back(0);
             return b;
         }},
        {"image", sImage, KLY_TYPE_IMAGE, false, true,
         [](int k) { return bytesOf(KlyResourceValue(2000 + k)); }},
        {"item reference", sRefs, KLY_TYPE_DP_ID, false, false, [](int k) { return bytesOf(uint32_t(t0 + k)); }},
    };
}

// Reads the list of one side element by element through ReadValue and returns the bytes of each.
// For resource lists the references gained by reading are given back, so calling this leaves the
// reference counts as they were.
std::vector<std::vector<uint8_t>> readAll(DpCore& dp, ListEnv& env, unsigned word, Family const& f)
{
    std::vector<std::vector<uint8_t>> out;
    unsigned n = 0;
    EXPECT_EQ(S::OK, lengthOf(dp, word | KlyDpSilent, f.item, n));
    for (unsigned k = 0; k < n; ++k)
    {
        uint8_t buffer[64];
        // The fill pattern shows a read that wrote fewer bytes than the element has: the remaining
        // 0xEE bytes end up in the result and fail the comparison.
        memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(S::OK, at(dp, word | KlyDpSilent, f.item, k,
                            [&](DpReference& r) { return dp.ReadValue(r, f.type, buffer, sizeof(buffer)); }));
        // A text is its length plus the NUL, so "bb" gives 3 bytes. Other families take the width
        // from value(0), as their elements have one size.
        size_t width = f.text ? strlen(reinterpret_cast<char*>(buffer)) + 1 : f.value(0).size();
        out.emplace_back(buffer, buffer + width);
        if (f.resource)
        {
            KlyResourceValue v;
            memcpy(&v, buffer, sizeof(v));
            env.resources.removeRef(v);  // a read hands out a reference
        }
    }
    return out;
}

enum Op
{
    OpWrite,
    OpInsert,
    OpAppend,
    OpRemove,
    OpClear
};

struct Step
{
    // One row of the operation table. Rows build on each other: a row starts from the list the
    // previous one left.
    char const* name;
    Op op;
    // Element addressed by the operation. Append and clear work on the whole list, so 0 there has
    // no meaning.
    uint32_t index;
    int arg;  // value id, or count for remove
    S status;
    // Whether the writer's change flag must be set afterwards. A status of OK does not imply it:
    // writing an equal value or removing nothing succeeds without a change.
    bool changed;
    // The complete list after the step, as value ids and not as indexes.
    std::vector<int> after;
};

} // namespace

// Runs the same steps for each element family on the writer's side. After a step it checks the
// status, the contents, the read just past the end and the change flag, and then what the reader
// received through the exchange. A fresh Model per family keeps the lists and the memory balance
// apart.
TEST(DatapoolList, OperationTablePerFamily)
{
    // Starts from {0, 1, 2}. Index equal to the length is the interesting border: insert accepts
    // it, write refuses it, and remove answers OK without doing anything. A remove count beyond
    // the end is cut: with five elements, index 3 and count 10 the last two go. Moving or dropping
    // a row changes the starting list of those behind it.
    Step const steps[] = {
        {"write an element with its value", OpWrite, 1, 1, S::OK, false, {0, 1, 2}},
        {"write an element", OpWrite, 1, 3, S::OK, true, {0, 3, 2}},
        {"write at the length", OpWrite, 3, 4, S::IndexOutOfRange, false, {0, 3, 2}},
        {"insert at the length appends", OpInsert, 3, 4, S::OK, true, {0, 3, 2, 4}},
        {"insert above the length", OpInsert, 5, 5, S::IndexOutOfRange, false, {0, 3, 2, 4}},
        {"insert at the front", OpInsert, 0, 1, S::OK, true, {1, 0, 3, 2, 4}},
        {"append", OpAppend, 0, 5, S::OK, true, {1, 0, 3, 2, 4, 5}},
        {"remove at the length", OpRemove, 6, 1, S::OK, false, {1, 0, 3, 2, 4, 5}},
        {"remove no elements", OpRemove, 2, 0, S::OK, false, {1, 0, 3, 2, 4, 5}},
        {"remove the first", OpRemove, 0, 1, S::OK, true, {0, 3, 2, 4, 5}},
        {"remove more than the rest", OpRemove, 3, 10, S::OK, true, {0, 3, 2}},
        {"clear", OpClear, 0, 0, S::OK, true, {}},
        {"clear an empty list", OpClear, 0, 0, S::OK, false, {}},
        {"append to the cleared list", OpAppend, 0, 2, S::OK, true, {2}},
    };
    ListEnv env;
    for (Family const& f : families())
    {
        SCOPED_TRACE(f.name);
        // Created after env, so the types registered there are not counted, and outside the inner
        // block, so the Model is gone when leaked() is asked.
        klytest::MemoryBalance balance;
        {
            Model m(env);
            EXPECT_EQ(0u, length(m.dp, W, f.item));
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(S::OK, appendBytes(m.dp, W, f.item, f.type, f.value(k)));
            // Also clears the flag set by the three appends; otherwise the first step, which
            // expects no change, would see it.
            EXPECT_TRUE(writerChanged(m, f.item));
            for (Step const& s : steps)
            {
                SCOPED_TRACE(s.name);
                // For a remove the argument is a count, so the bytes made here are not used.
                std::vector<uint8_t> v = f.value(s.arg);
                S st = at(m.dp, W, f.item, s.index, [&](DpReference& r) {
                    unsigned size = static_cast<unsigned>(v.size());
                    switch (s.op)
                    {
                    case OpWrite: return m.dp.WriteValue(r, f.type, v.data(), size);
                    case OpInsert: return m.dp.InsertValue(r, f.type, v.data(), size);
                    case OpAppend: return m.dp.AppendValue(r, f.type, v.data(), size);
                    case OpRemove: return m.dp.Remove(r, static_cast<unsigned>(s.arg));
                    default: return m.dp.ClearList(r);
                    }
                });
                EXPECT_EQ(s.status, st);
                std::vector<std::vector<uint8_t>> expected;
                for (int id : s.after)
                    expected.push_back(f.value(id));
                EXPECT_EQ(expected, readAll(m.dp, env, W, f));
                uint8_t buffer[64];
                // The element just past the end must be refused. For the cleared list that is
                // element 0.
                EXPECT_EQ(S::IndexOutOfRange,
                          at(m.dp, W, f.item, static_cast<uint32_t>(s.after.size()),
                             [&](DpReference& r) { return m.dp.ReadValue(r, f.type, buffer, sizeof(buffer)); }));
                // Has to come before the checks on R, since writerChanged performs the exchange
                // that brings the list over.
                EXPECT_EQ(s.changed, writerChanged(m, f.item));
                // The exchange brings the list to the reader; item-reference
                // lists stay on their side.
                if (f.item == sRefs)
                {
                    // R's side of sRefs was never filled, so it stays empty while W's side follows
                    // the table.
                    EXPECT_EQ(0u, length(m.dp, R, f.item));
                }
                else
                {
                    EXPECT_EQ(expected, readAll(m.dp, env, R, f));
                }
            }
        }
        EXPECT_EQ(0, balance.leaked());
        EXPECT_EQ(0, env.resources.outstanding());
        EXPECT_FALSE(env.resources.overReleased());
    }
}

// Covers the access forms the byte table leaves out: string and resource objects instead of
// buffers, reported sizes, text buffers that do not fit, and the normalization of bool elements.
TEST(DatapoolList, ObjectFormsBoolValuesAndSizes)
{
    ListEnv env;
    Model m(env);
    kly::container::String a("first"), b("second");
    ASSERT_EQ(S::OK, at(m.dp, R, lString, 0, [&](DpReference& r) { return m.dp.AppendObject(r, KLY_TYPE_STRING, &a); }));
    // Inserting at 0 puts "second" in front of the element appended before it.
    ASSERT_EQ(S::OK, at(m.dp, R, lString, 0, [&](DpReference& r) { return m.dp.InsertObject(r, KLY_TYPE_STRING, &b); }));
    EXPECT_EQ((std::vector<std::string>{"second", "first"}), texts(m.dp, R, lString));
    unsigned size = 0;
    EXPECT_EQ(S::OK, at(m.dp, R, lString, 1, [&](DpReference& r) { return m.dp.GetSize(r, KLY_TYPE_STRING, size); }));
    // The size includes the NUL: 5 characters of "first" plus 1.
    EXPECT_EQ(6u, size);
    EXPECT_EQ(S::IndexOutOfRange,
              at(m.dp, R, lString, 2, [&](DpReference& r) { return m.dp.GetSize(r, KLY_TYPE_STRING, size); }));
    // A UTF-8 buffer shorter than the text is filled and terminated.
    char small[4];
    // Four bytes hold three characters and the NUL. The cut is not reported as an error, the
    // status stays OK.
    EXPECT_EQ(S::OK, at(m.dp, R, lString, 0, [&](DpReference& r) { return m.dp.ReadValue(r, KLY_TYPE_STRING, small, 4); }));
    EXPECT_STREQ("sec", small);
    // A buffer text ends at its first NUL or after the given size.
    char const unterminated[3] = {'x', 'y', 'z'};
    ASSERT_EQ(S::OK, at(m.dp, R, lString, 0, [&](DpReference& r) { return m.dp.WriteValue(r, KLY_TYPE_STRING, unterminated, 2); }));
    EXPECT_EQ((std::vector<std::string>{"xy", "first"}), texts(m.dp, R, lString));

    // Resource holders: the list holds one reference, a read hands out one.
    KlyResourceHandle image;
    image.reset(env.resources.getResource(5), &env.resources);  // 1005
    ASSERT_EQ(S::OK, at(m.dp, R, lImage, 0, [&](DpReference& r) { return m.dp.AppendObject(r, KLY_TYPE_IMAGE, &image); }));
    // One reference is held by the local handle, one by the list.
    EXPECT_EQ(2, env.resources.refs(1005));
    {
        KlyResourceHandle got;
        ASSERT_EQ(S::OK, at(m.dp, R, lImage, 0, [&](DpReference& r) { return m.dp.ReadObject(r, KLY_TYPE_IMAGE, &got); }));
        EXPECT_EQ(1005u, got.getValue());
        EXPECT_EQ(3, env.resources.refs(1005));
    }
    // Leaving the block destroyed got, which gave back the reference it had received from the
    // read.
    EXPECT_EQ(2, env.resources.refs(1005));
    EXPECT_EQ(S::OK, at(m.dp, R, lImage, 0, [&](DpReference& r) { return m.dp.GetSize(r, KLY_TYPE_IMAGE, size); }));
    EXPECT_EQ(sizeof(KlyResourceValue), size);

    // bool elements: any nonzero byte stores 1; 1 over 1 is no change.
    ASSERT_EQ(S::OK, append(m.dp, W, sBool, KLY_TYPE_BOOL, uint8_t(7)));
    EXPECT_TRUE(writerChanged(m, sBool));
    // Had the append stored the 7 as given, writing 1 would be a change. The clear flag checked
    // next shows that 1 was stored.
    EXPECT_EQ(S::OK, at(m.dp, W, sBool, 0, [&](DpReference& r) {
                  uint8_t one = 1;
                  return m.dp.WriteValue(r, KLY_TYPE_BOOL, &one, 1);
              }));
    EXPECT_FALSE(writerChanged(m, sBool));
    uint8_t got = 0;
    EXPECT_EQ(S::OK, readAt(m.dp, R, sBool, 0, KLY_TYPE_BOOL, got));
    EXPECT_EQ(1, got);
    m.dp.Clear();
    EXPECT_EQ(1, env.resources.outstanding());  // the test's own handle
}

// Each case is refused with its own status, and the table fixes which check wins where several
// could apply: executing an element of the empty lRefs answers WrongType and not IndexOutOfRange,
// and writing to roU16 answers ReadOnly although no values are loaded.
TEST(DatapoolList, ArgumentAndKindChecks)
{
    ListEnv env;
    Model m(env);
    // Gives lU32 an element 0, so the cases that address it fail for the stated reason and not for
    // a missing element.
    ASSERT_EQ(S::OK, append(m.dp, R, lU32, KLY_TYPE_UINT32, uint32_t(1)));
    int32_t v = 1;
    struct Case
    {
        char const* name;
        S status;
        std::function<S(DpReference&)> op;
        uint32_t item;
        uint32_t element;
    };
    unsigned n;
    uint32_t const whole = DpReference::WholeItem;
    // Equal width is not enough for a match: uint32 and int32 elements both take 4 bytes, yet
    // appending one type to a list of the other is WrongType. A reference list likewise refuses an
    // int32 although its declared type is that of lI32.
    Case const cases[] = {
        {"append to a scalar", S::WrongType, [&](DpReference& r) { return m.dp.AppendValue(r, 7, &v, 4); }, lScalar, whole},
        {"append with another element type", S::WrongType, [&](DpReference& r) { return m.dp.AppendValue(r, 3, &v, 4); }, lI32, whole},
        {"append to a reference list as int32", S::WrongType, [&](DpReference& r) { return m.dp.AppendValue(r, 7, &v, 4); }, lRefs, whole},
        {"append from no buffer", S::InvalidBuffer, [&](DpReference& r) { return m.dp.AppendValue(r, 7, nullptr, 4); }, lI32, whole},
        {"append from a short buffer", S::InvalidBuffer, [&](DpReference& r) { return m.dp.AppendValue(r, 7, &v, 3); }, lI32, whole},
        {"append an empty text buffer", S::InvalidBuffer, [&](DpReference& r) { return m.dp.AppendValue(r, 11, "x", 0); }, lString, whole},
        {"insert no object", S::InvalidBuffer, [&](DpReference& r) { return m.dp.InsertObject(r, 11, nullptr); }, lString, 0},
        {"read into a short buffer", S::InvalidBuffer, [&](DpReference& r) { return m.dp.ReadValue(r, KLY_TYPE_UINT32, &v, 2); }, lU32, 0},
        {"remove from a scalar", S::WrongType, [&](DpReference& r) { return m.dp.Remove(r, 1); }, lScalar, 0},
        {"data lists store nothing", S::Unknown, [&](DpReference& r) { return m.dp.AppendValue(r, 12, &v, 4); }, lData, whole},
        {"nor have a length", S::Unknown, [&](DpReference& r) { return m.dp.GetLength(r, n); }, lData, whole},
        {"append to a read-only list", S::ReadOnly, [&](DpReference& r) { return m.dp.AppendValue(r, 30, &v, 4); }, roRefs, whole},
        {"write a read-only list", S::ReadOnly, [&](DpReference& r) { return m.dp.WriteValue(r, 2, &v, 4); }, roU16, 0},
        {"clear a read-only list", S::ReadOnly, [&](DpReference& r) { return m.dp.ClearList(r); }, roString, whole},
        {"remove from a read-only list", S::ReadOnly, [&](DpReference& r) { return m.dp.Remove(r, 1); }, roImage, 0},
        {"another context's list", S::InvalidContext, [&](DpReference& r) { return m.dp.GetLength(r, n); }, lU32, whole},
        {"execute a number", S::WrongType, [&](DpReference& r) { return m.dp.Execute(r, 3); }, lU32, 0},
        {"execute an item index", S::WrongType, [&](DpReference& r) { return m.dp.Execute(r, 30); }, lRefs, 0},
        {"append to a windowed list", S::WrongType, [&](DpReference& r) { return m.dp.AppendValue(r, 7, &v, 4); }, lWindowed, whole},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // InvalidContext is provoked by using the right item from the wrong side: W asks for a
        // list that belongs to R.
        DpReference ref(c.status == S::InvalidContext ? W : R, c.item, c.element);
        EXPECT_EQ(c.status, locked(m.dp, ref, 0, c.op));
    }
    // None of the refused calls touched the element appended at the start.
    EXPECT_EQ((std::vector<uint32_t>{1}), u32s(m.dp, R, lU32));
}

// Follows read-only lists through their states: nothing loaded, loaded from file 4, moved to file
// 5 with equal numbers, then partly moved to file 6. The usage callback counts how many items
// refer into each file, and the count must return to 0 when nothing does.
TEST(DatapoolList, ReadOnlyListsAreReadInPlace)
{
    ListEnv env;
    Model m(env);
    struct NotLoaded
    {
        uint32_t item;
        S status;
    };
    // Read-only lists refer into a value file: none yet. Resource lists are
    // stored like writable ones.
    NotLoaded const before[] = {{roU16, S::DataMiss}, {roString, S::DataMiss}, {roRefs, S::DataMiss},
                                {roImage, S::OK}, {lScripts, S::Unknown}};
    for (NotLoaded const& c : before)
    {
        SCOPED_TRACE(c.item);
        unsigned n = 99;
        EXPECT_EQ(c.status, lengthOf(m.dp, R, c.item, n));
        uint16_t u = 0;
        if (c.item == roU16)
        {
            EXPECT_EQ(S::DataMiss, readAt(m.dp, R, roU16, 0, KLY_TYPE_UINT16, u));
            unsigned size;
            EXPECT_EQ(S::DataMiss, at(m.dp, R, roString, 0, [&](DpReference& r) { return m.dp.GetSize(r, 11, size); }));
        }
    }
    EXPECT_NE(0, DpCoreTestAccess::sideFlags(m.dp, 0, roU16) & DpCore::FlagObserved);  // observed after a DataMiss too

    // Net number of references per file id; the callback reports changes as positive or negative
    // amounts.
    std::map<unsigned, int> uses;
    auto usage = DpCore::FileUsageCallback::fromCallable([&uses](unsigned f, int d) { uses[f] += d; });
    DatapoolValueWriter v;
    v.contextId = R;
    v.list<uint16_t>(roU16, {7, 65535, 9})
        .textList(roString, {"alpha", "", "gamma"})
        .list<uint32_t>(roRefs, {t1, t2})
        .list<uint32_t>(roImage, {3, 4});
    // Two separate buffers with equal contents, so a pointer into one can be told from a pointer
    // into the other. They must stay alive and unmoved while the lists refer into them.
    std::vector<uint8_t> fa = v.bytes(), fb = v.bytes();
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fa.data(), static_cast<uint32_t>(fa.size()), 4, usage, 0, false));
    // Four lists are loaded but three count: the resource list is copied into storage of its own.
    EXPECT_EQ(3, uses[4]);  // numbers, texts and item indexes refer into the file
    EXPECT_EQ(4, DpCoreTestAccess::sourceFile(m.dp, 0, roU16));
    EXPECT_EQ((std::vector<uint32_t>{7, 65535, 9}), u32s(m.dp, R, roU16, KLY_TYPE_UINT16));
    EXPECT_EQ((std::vector<std::string>{"alpha", "", "gamma"}), texts(m.dp, R, roString));
    EXPECT_EQ((std::vector<uint32_t>{t1, t2}), u32s(m.dp, R, roRefs, KLY_TYPE_DP_ID));
    // The ids 3 and 4 resolve to the values 1003 and 1004, with one reference each held by the
    // list.
    EXPECT_EQ(2, env.resources.refs(1003) + env.resources.refs(1004));
    unsigned size = 0;
    EXPECT_EQ(S::OK, at(m.dp, R, roString, 2, [&](DpReference& r) { return m.dp.GetSize(r, 11, size); }));
    EXPECT_EQ(6u, size);
    uint16_t u = 0;
    EXPECT_EQ(S::IndexOutOfRange, readAt(m.dp, R, roU16, 3, KLY_TYPE_UINT16, u));

    // In place: a change of the mapped bytes shows in the next read.
    auto where = std::search(fa.begin() + 104, fa.end(), std::begin("gamma"), std::end("gamma") - 1);
    ASSERT_NE(fa.end(), where);
    *where = 'G';
    // The new letter appears without another load, so the text was not copied when the file was
    // loaded.
    EXPECT_EQ("Gamma", texts(m.dp, R, roString)[2]);

    // The same values from another file: the cells move to it without a change.
    fetch(m.dp, R);
    // Observed again after the fetch, so that a change would raise FlagNotify and its absence
    // below means something.
    observe(m.dp, roU16);
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fb.data(), static_cast<uint32_t>(fb.size()), 5, usage, 0, false));
    EXPECT_EQ(0, uses[4]);
    EXPECT_EQ(3, uses[5]);
    // Checked for roU16 and not for roString, whose text does differ between the files: fa holds
    // "Gamma" by now, fb still "gamma".
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, roU16) & DpCore::FlagNotify);
    // Other values are a change.
    DatapoolValueWriter c;
    c.contextId = R;
    c.list<uint16_t>(roU16, {7, 65535});
    std::vector<uint8_t> fc = c.bytes();
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fc.data(), static_cast<uint32_t>(fc.size()), 6, usage, 0, false));
    // The observation from before the previous load still holds, as no change has used it up.
    // Dropping the last element is enough to count as a change.
    EXPECT_NE(0, DpCoreTestAccess::sideFlags(m.dp, 0, roU16) & DpCore::FlagNotify);
    EXPECT_EQ((std::vector<uint32_t>{7, 65535}), u32s(m.dp, R, roU16, KLY_TYPE_UINT16));
    // File 6 carries roU16 alone. roString and roRefs keep referring into file 5, so its count
    // goes from 3 to 2 instead of 0.
    EXPECT_EQ(2, uses[5]);
    EXPECT_EQ(1, uses[6]);
    // Needed while the buffers and the usage map still exist: they are declared after m and are
    // destroyed before it.
    m.dp.Clear();
    EXPECT_EQ(0, uses[5]);
    EXPECT_EQ(0, uses[6]);
    EXPECT_EQ(0, env.resources.outstanding());
}

// A broken record is skipped for its item while the load as a whole answers OK. The item must look
// as before: same flags, same contents, and no use of the file counted. Each case gets its own
// Model, so one bad record cannot cover for another.
TEST(DatapoolList, MalformedRecordsAreRefused)
{
    using klytest::putU32;
    ListEnv env;
    klytest::MemoryBalance balance;
    std::vector<uint8_t> text4 = {'a', 'b', 'c', 'd'};  // no NUL
    struct Case
    {
        char const* name;
        uint32_t item;
        std::function<void(DatapoolValueWriter&)> fill;
    };
    auto record = DatapoolValueWriter::listRecord;
    // The cases go through the levels of a record: its offset in the file, its header, its element
    // area and the data the elements point to. In the element count case 0x40000000 elements of 4
    // bytes make 2^32 bytes, which is 0 in 32-bit arithmetic, so a size check computed that way
    // would let the record pass.
    Case const cases[] = {
        {"entry offset outside the file", lU32, [](DatapoolValueWriter& v) { v.raw(lU32, 0x7FFFFFF0u); }},
        {"negative entry offset", roU16, [](DatapoolValueWriter& v) { v.raw(roU16, 0x80000000u); }},
        {"record cut by the end of the file", lU32,
         [](DatapoolValueWriter& v) { v.data(lU32, {2, 0, 0, 0}); }},
        {"more elements than the file holds", lU32,
         [&](DatapoolValueWriter& v) { v.data(lU32, record(0x40000000u, {1, 0, 0, 0})); }},
        {"element area outside the file", roU16,
         [](DatapoolValueWriter& v) {
             std::vector<uint8_t> r = DatapoolValueWriter::listRecord(1, {1, 0});
             // Overwrites the field at byte 4, behind the element count, which locates the element
             // area. The count of 1 stays plausible, so the offset is what has to be refused.
             putU32(r, 4, 0x10000000u);
             v.data(roU16, r);
         }},
        {"text offset outside the file", lString,
         [&](DatapoolValueWriter& v) { v.data(lString, record(1, {0, 0, 0, 0x40})); }},
        {"text without NUL before the end of the file", roString,
         [&](DatapoolValueWriter& v) {
             // The entry 4 leads to the bytes right behind this single 4-byte entry, where "abcd"
             // runs to the end of the file without a NUL.
             std::vector<uint8_t> r = record(1, {4, 0, 0, 0});
             r.insert(r.end(), text4.begin(), text4.end());
             v.data(roString, r);
         }},
        {"script longer than the file", lScripts,
         [&](DatapoolValueWriter& v) {
             std::vector<uint8_t> r = record(1, {4, 0, 0, 0});
             // The script claims 0x20 = 32 bytes, but 4 follow.
             r.insert(r.end(), {0x20, 0, 0, 0, 1, 2, 3, 4});
             v.data(lScripts, r);
         }},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            Model m(env);
            // A writable list keeps what it holds.
            if (c.item == lU32)
            {
                ASSERT_EQ(S::OK, append(m.dp, R, lU32, KLY_TYPE_UINT32, uint32_t(42)));
            }
            DatapoolValueWriter v;
            v.contextId = R;
            c.fill(v);
            std::vector<uint8_t> bytes = v.bytes();
            int uses = 0;
            auto usage = DpCore::FileUsageCallback::fromCallable([&uses](unsigned, int d) { uses += d; });
            // Taken after the append and before the load, so the comparison below shows an effect
            // of the load alone.
            uint8_t flags = DpCoreTestAccess::sideFlags(m.dp, 0, c.item);
            ASSERT_EQ(S::OK, m.dp.LoadValues(R, bytes.data(), static_cast<uint32_t>(bytes.size()), 1, usage, 0, true));
            EXPECT_EQ(0, uses);
            EXPECT_EQ(flags, DpCoreTestAccess::sideFlags(m.dp, 0, c.item));
            unsigned n = 0;
            // A list without loaded values answers by kind: the writable text list is empty, the
            // read-only list reports DataMiss, the script list Unknown.
            S st = lengthOf(m.dp, R, c.item, n);
            if (c.item == lU32)
            {
                EXPECT_EQ((std::vector<uint32_t>{42}), u32s(m.dp, R, lU32));
            }
            else if (c.item == lString)
            {
                EXPECT_EQ(0u, n);
            }
            else
            {
                EXPECT_EQ(c.item == lScripts ? S::Unknown : S::DataMiss, st);
            }
        }
    }
    EXPECT_EQ(0, balance.leaked());
}

// Checks first which items a reference list accepts, then that a change of a named item is
// delivered for the list too, and that this link follows each way of altering the list: write,
// append, remove, clear and load.
TEST(DatapoolList, ItemReferenceListsValidateAndObserve)
{
    ListEnv env;
    Model m(env);
    ASSERT_EQ(S::OK, append(m.dp, R, lRefs, KLY_TYPE_DP_ID, uint32_t(t0)));
    struct Case
    {
        char const* name;
        uint32_t value;
        S status;
    };
    // Relative to lRefs, whose elements must name int32 scalars that R can access. lI32 fails
    // although its elements are int32, because the item itself is a list.
    Case const cases[] = {
        {"the list itself", lRefs, S::InvalidItem},
        {"past the items", iCount, S::InvalidItem},
        {"an item of another type", tShort, S::InvalidItem},
        {"an item of another context", tOther, S::InvalidItem},
        {"a list of the right element type", lI32, S::InvalidItem},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, append(m.dp, R, lRefs, KLY_TYPE_DP_ID, c.value));
        // Append, insert and write have to apply the same validation, so the three are tried with
        // the same value, and the element t0 must survive them.
        EXPECT_EQ(c.status, at(m.dp, R, lRefs, 0, [&](DpReference& r) { return m.dp.InsertValue(r, 30, &c.value, 4); }));
        EXPECT_EQ(c.status, at(m.dp, R, lRefs, 0, [&](DpReference& r) { return m.dp.WriteValue(r, 30, &c.value, 4); }));
        EXPECT_EQ((std::vector<uint32_t>{t0}), u32s(m.dp, R, lRefs, KLY_TYPE_DP_ID));
    }

    // An element leads to its item when references are followed.
    ASSERT_EQ(S::OK, writeValue(m.dp, R, t0, KLY_TYPE_INT32, int32_t(70)));
    int32_t got = 0;
    // The 2 passed to locked() allows references to be followed, so the read lands on t0 and uses
    // its type int32. With 0, as in at(), the element would be read as an item number.
    DpReference through(R, lRefs, 0);
    EXPECT_EQ(S::OK, locked(m.dp, through, 2, [&](DpReference& r) { return m.dp.ReadValue(r, 7, &got, 4); }));
    EXPECT_EQ(70, got);

    // Observation: a change of a named item reaches the observed list.
    auto deliveredAfterChanging = [&](uint32_t target) {
        observe(m.dp, lRefs);
        observe(m.dp, target);
        int32_t v = 0;
        readValue(m.dp, R, target, KLY_TYPE_INT32, v);
        EXPECT_EQ(S::OK, writeValue(m.dp, R, target, KLY_TYPE_INT32, v + 1));
        return fetch(m.dp, R);
    };
    EXPECT_EQ((std::vector<uint32_t>{t0, lRefs}), deliveredAfterChanging(t0));
    uint32_t one = t1;
    ASSERT_EQ(S::OK, at(m.dp, R, lRefs, 0, [&](DpReference& r) { return m.dp.WriteValue(r, 30, &one, 4); }));
    // lRefs is missing here: after the write its element names t1, so t0 no longer leads to the
    // list.
    EXPECT_EQ((std::vector<uint32_t>{t0}), deliveredAfterChanging(t0));
    EXPECT_EQ((std::vector<uint32_t>{t1, lRefs}), deliveredAfterChanging(t1));
    // Naming an item twice observes it until both elements are gone.
    ASSERT_EQ(S::OK, append(m.dp, R, lRefs, KLY_TYPE_DP_ID, uint32_t(t1)));
    // Takes away the first of two elements that both name t1. If the link were a plain flag
    // instead of being tied to the elements, the change of t1 below would no longer reach the
    // list.
    ASSERT_EQ(S::OK, at(m.dp, R, lRefs, 0, [&](DpReference& r) { return m.dp.Remove(r, 1); }));
    EXPECT_EQ((std::vector<uint32_t>{t1, lRefs}), deliveredAfterChanging(t1));
    ASSERT_EQ(S::OK, at(m.dp, R, lRefs, 0, [&](DpReference& r) { return m.dp.ClearList(r); }));
    EXPECT_EQ((std::vector<uint32_t>{t1}), deliveredAfterChanging(t1));
    // With the last element gone the item must also lose its observer mark, not just stop
    // notifying.
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, t1) & DpCore::FlagObserverList);

    // Loading names items without validation and observes them; loading
    // again from another file moves the observations.
    DatapoolValueWriter a, b;
    a.contextId = b.contextId = R;
    // File a names t2 and t3 in the writable list and t4 in the read-only one; file b keeps t3,
    // drops t2 and replaces t4 by t5. This covers an item that stays named, ones that are released
    // and one that is added.
    a.list<uint32_t>(lRefs, {t2, t3}).list<uint32_t>(roRefs, {t4});
    b.list<uint32_t>(lRefs, {t3}).list<uint32_t>(roRefs, {t5});
    std::vector<uint8_t> fa = a.bytes(), fb = b.bytes();
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fa.data(), static_cast<uint32_t>(fa.size()), 1,
                                     DpCore::FileUsageCallback::fromCallable(&noUsage), 0, true));
    EXPECT_EQ((std::vector<uint32_t>{t2, t3}), u32s(m.dp, R, lRefs, KLY_TYPE_DP_ID));
    EXPECT_EQ((std::vector<uint32_t>{t2, lRefs}), deliveredAfterChanging(t2));
    EXPECT_NE(0, DpCoreTestAccess::sideFlags(m.dp, 0, t4) & DpCore::FlagObserverList);
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fb.data(), static_cast<uint32_t>(fb.size()), 2,
                                     DpCore::FileUsageCallback::fromCallable(&noUsage), 0, true));
    EXPECT_EQ((std::vector<uint32_t>{t2}), deliveredAfterChanging(t2));
    // t3 is named by both files, so its link has to survive the release of the old list.
    EXPECT_EQ((std::vector<uint32_t>{t3, lRefs}), deliveredAfterChanging(t3));
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, t4) & DpCore::FlagObserverList);
    EXPECT_NE(0, DpCoreTestAccess::sideFlags(m.dp, 0, t5) & DpCore::FlagObserverList);
    // The read-only list refers into fb, which is destroyed before m, so the values are dropped
    // first.
    m.dp.Clear();
}

namespace {

// An element type for the copy-on-write test. show renders one side's list as a string, so lists
// of different types are compared in the same way, and an empty list gives "".
struct CowFamily
{
    char const* name;
    uint32_t item;
    unsigned type;
    std::function<std::vector<uint8_t>(int)> value;
    std::function<std::string(DpCore&, unsigned)> show;
};

std::string showNumbers(DpCore& dp, unsigned word, uint32_t item)
{
    std::ostringstream os;
    for (uint32_t v : u32s(dp, word, item, KLY_TYPE_INT32))
        os << v << ' ';
    return os.str();
}

} // namespace

// After an exchange both sides hold the same list, and a change on one of them must not show on
// the other. For int32 the lists run as follows: both 1 2 3; R appends 4 and W removes its first,
// giving 1 2 3 4 and 2 3; the exchange replaces R's version by 2 3.
TEST(DatapoolList, CopyOnWriteAfterCommitAndUpdate)
{
    ListEnv env;
    CowFamily const cases[] = {
        {"int32", sI32, KLY_TYPE_INT32, [](int k) { return bytesOf(int32_t(k)); },
         [](DpCore& dp, unsigned word) { return showNumbers(dp, word, sI32); }},
        {"string", sString, KLY_TYPE_STRING,
         [](int k) {
             std::string s = "text" + std::to_string(k);
             return std::vector<uint8_t>(s.c_str(), s.c_str() + s.size() + 1);
         },
         [](DpCore& dp, unsigned word) {
             std::string all;
             for (std::string const& s : texts(dp, word, sString))
                 all += s + ' ';
             return all;
         }},
        {"image", sImage, KLY_TYPE_IMAGE, [](int k) { return bytesOf(KlyResourceValue(3000 + k)); },
         [&env](DpCore& dp, unsigned word) {
             // Built for readAll, which takes the width of an element from value(0); the value
             // itself does not matter.
             Family f{"image", sImage, KLY_TYPE_IMAGE, false, true, [](int) { return bytesOf(KlyResourceValue(0)); }};
             std::ostringstream os;
             for (auto const& b : readAll(dp, env, word, f))
             {
                 KlyResourceValue v;
                 memcpy(&v, b.data(), sizeof(v));
                 os << v << ' ';
             }
             return os.str();
         }},
    };
    for (CowFamily const& c : cases)
    {
        SCOPED_TRACE(c.name);
        klytest::MemoryBalance balance;
        {
            Model m(env);
            for (int k = 1; k <= 3; ++k)
                ASSERT_EQ(S::OK, appendBytes(m.dp, W, c.item, c.type, c.value(k)));
            m.exchange();
            std::string shared = c.show(m.dp, W);
            EXPECT_EQ(shared, c.show(m.dp, R));
            // The reader's change stays on its side, and so does the writer's.
            ASSERT_EQ(S::OK, appendBytes(m.dp, R, c.item, c.type, c.value(4)));
            EXPECT_EQ(shared, c.show(m.dp, W));
            std::string readerOwn = c.show(m.dp, R);
            // Makes sure the append had an effect, as otherwise the comparison of the sides would
            // prove nothing.
            EXPECT_NE(shared, readerOwn);
            ASSERT_EQ(S::OK, at(m.dp, W, c.item, 0, [&](DpReference& r) { return m.dp.Remove(r, 1); }));
            EXPECT_EQ(readerOwn, c.show(m.dp, R));
            std::string writerOwn = c.show(m.dp, W);
            // The next exchange brings the writer's list over the reader's.
            m.exchange();
            // R's element 4 is lost here: the exchange replaces the reader's list and does not
            // merge the two.
            EXPECT_EQ(writerOwn, c.show(m.dp, R));
            EXPECT_EQ(writerOwn, c.show(m.dp, W));
            // A clear on either side after an exchange leaves the other side.
            m.exchange();
            ASSERT_EQ(S::OK, at(m.dp, R, c.item, 0, [&](DpReference& r) { return m.dp.ClearList(r); }));
            EXPECT_EQ("", c.show(m.dp, R));
            EXPECT_EQ(writerOwn, c.show(m.dp, W));
            // W now holds 2 3 5 and commits it, while R is still on its cleared list.
            ASSERT_EQ(S::OK, appendBytes(m.dp, W, c.item, c.type, c.value(5)));
            m.dp.Commit(W);
            // Committed, not yet taken: the reader's own list is changed in place.
            ASSERT_EQ(S::OK, appendBytes(m.dp, R, c.item, c.type, c.value(6)));
            m.dp.Update(R);
            // R's list of just the value 6 gives way to the committed one, so both show 2 3 5.
            EXPECT_EQ(c.show(m.dp, W), c.show(m.dp, R));
        }
        // Two sides referring to one list must end in a single release: a missing one shows as a
        // leak, one too many as overReleased.
        EXPECT_EQ(0, balance.leaked());
        EXPECT_EQ(0, env.resources.outstanding());
        EXPECT_FALSE(env.resources.overReleased());
    }
}

// The first load changes five empty or unloaded lists, the second finds the same contents and must
// not notify. The lists cover numbers, texts, resources, item references and texts read in place.
TEST(DatapoolList, LoadingTheSameListTwiceIndicatesOneChange)
{
    ListEnv env;
    klytest::MemoryBalance balance;
    {
        Model m(env);
        DatapoolValueWriter v;
        v.contextId = R;
        v.list<uint32_t>(lU32, {1, 2, 3})
            .textList(lString, {"one", "two"})
            .list<uint32_t>(lImage, {8, 9})
            .list<uint32_t>(lRefs, {t0})
            .textList(roString, {"x"});
        std::vector<uint8_t> file = v.bytes();
        uint32_t const items[] = {lU32, lString, lImage, lRefs, roString};
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE(round);
            // Repeated in the second round, since the fetch of the first one used up the
            // observations; without it an empty result would prove nothing.
            for (uint32_t i : items)
                observe(m.dp, i);
            ASSERT_EQ(S::OK, m.dp.LoadValues(R, file.data(), static_cast<uint32_t>(file.size()), 1,
                                             DpCore::FileUsageCallback::fromCallable(&noUsage), 0, true));
            std::vector<uint32_t> expected;
            if (round == 0)
                expected.assign(std::begin(items), std::end(items));
            // items is not in item order (lRefs has the lowest number but stands fourth), so the
            // expectation is sorted before the comparison.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, fetch(m.dp, R));
        }
        EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), u32s(m.dp, R, lU32));
        EXPECT_EQ((std::vector<std::string>{"one", "two"}), texts(m.dp, R, lString));
        // Still one reference after two loads: the second neither added one nor dropped the one
        // that was held.
        EXPECT_EQ(1, env.resources.refs(1008));
        // A loaded list is the reader's own: changes and reloads work on it.
        ASSERT_EQ(S::OK, appendText(m.dp, R, lString, "three"));
        // The list now has three texts, so the same file is a change again and brings back its
        // two.
        ASSERT_EQ(S::OK, m.dp.LoadValues(R, file.data(), static_cast<uint32_t>(file.size()), 1,
                                         DpCore::FileUsageCallback::fromCallable(&noUsage), 0, true));
        EXPECT_EQ((std::vector<std::string>{"one", "two"}), texts(m.dp, R, lString));
        m.dp.Clear();
    }
    EXPECT_EQ(0, balance.leaked());
    EXPECT_EQ(0, env.resources.outstanding());
}

namespace {

// An operation under test for the out-of-memory paths: made on the given
// context after the setup; state() describes both sides.
struct OomCase
{
    char const* name;
    // 0 for R and 1 for W, the form sideFlags takes, not a context id.
    unsigned context;  // index of the side the operation changes
    uint32_t item;
    std::function<void(Model&)> setup;
    std::function<S(Model&)> op;
};

// Text form of the item on both sides, W first and each closed by '|'. For one of R's own lists
// W's half is the placeholder of texts() or u32s(), which is the same before and after and so does
// not disturb the comparison.
std::string state(Model& m, ListEnv& env, uint32_t item)
{
    std::ostringstream os;
    for (unsigned word : {W, R})
    {
        if (item == sString || item == lString)
            for (std::string const& s : texts(m.dp, word, item))
                os << s << ',';
        else if (item == sImage)
        {
            Family f{"image", sImage, KLY_TYPE_IMAGE, false, true, [](int) { return bytesOf(KlyResourceValue(0)); }};
            // The first byte is enough to tell the resources of these cases apart: 41 and 42.
            for (auto const& b : readAll(m.dp, env, word, f))
                os << int(b[0]) << ',';
        }
        else
            for (uint32_t v : u32s(m.dp, word, item, item == lRefs ? KLY_TYPE_DP_ID : item == lU32 ? 3 : 7))
                os << v << ',';
        os << '|';
    }
    return os.str();
}

// Whether the operation marked its side changed (the setup left it clear).
bool indicated(Model& m, unsigned context, uint32_t item)
{
    // The two sides record a change differently: the writer marks it for the next commit, the
    // reader marks it for delivery to an observer.
    return context == 1 ? (DpCoreTestAccess::sideFlags(m.dp, 1, item) & DpCore::FlagChanged) != 0
                        : (DpCoreTestAccess::sideFlags(m.dp, 0, item) & DpCore::FlagNotify) != 0;
}

} // namespace

// Repeats an operation with a growing number of allocations allowed until it succeeds, so a
// failure is forced at each allocation it makes on the way. A failed attempt must answer
// OutOfMemory, leave both sides' contents alone and not indicate a change.
TEST(DatapoolList, OutOfMemoryAnswersOutOfMemoryAndKeepsTheList)
{
    ListEnv env;
    // Wraps a setup so that both sides end up holding the same list. The operation then has to
    // make its own copy first, which is where these cases run out of memory.
    auto exchanged = [](std::function<void(Model&)> fill) {
        return [fill](Model& m) {
            fill(m);
            m.exchange();
        };
    };
    OomCase const cases[] = {
        {"append to an empty numeric list", 0, lU32, [](Model&) {},
         [](Model& m) { return append(m.dp, R, lU32, KLY_TYPE_UINT32, uint32_t(5)); }},
        {"append past the root chunk", 0, lU32,
         [](Model& m) {
             // Fills the list up to the capacity of its flat part, so the append under test needs
             // a further chunk.
             for (uint32_t k = 0; k < KlyChunkArray<uint32_t>::FlatCapacity; ++k)
                 append(m.dp, R, lU32, KLY_TYPE_UINT32, k);
         },
         [](Model& m) { return append(m.dp, R, lU32, KLY_TYPE_UINT32, uint32_t(99)); }},
        {"append a text", 0, lString, [](Model& m) { appendText(m.dp, R, lString, "a"); },
         [](Model& m) { return appendText(m.dp, R, lString, "hello"); }},
        {"write a text", 0, lString,
         [](Model& m) {
             appendText(m.dp, R, lString, "a");
             appendText(m.dp, R, lString, "b");
         },
         [](Model& m) {
             return at(m.dp, R, lString, 1, [&](DpReference& r) { return m.dp.WriteValue(r, 11, "a longer text", 14); });
         }},
        {"insert on the writer side after an exchange", 1, sI32,
         exchanged([](Model& m) { append(m.dp, W, sI32, 7, int32_t(1)); }),
         [](Model& m) {
             int32_t v = 2;
             return at(m.dp, W, sI32, 0, [&](DpReference& r) { return m.dp.InsertValue(r, 7, &v, 4); });
         }},
        {"remove on the reader side after an exchange", 0, sI32,
         exchanged([](Model& m) {
             append(m.dp, W, sI32, 7, int32_t(1));
             append(m.dp, W, sI32, 7, int32_t(2));
         }),
         [](Model& m) { return at(m.dp, R, sI32, 0, [&](DpReference& r) { return m.dp.Remove(r, 1); }); }},
        {"write a text on the writer side after an exchange", 1, sString,
         exchanged([](Model& m) {
             appendText(m.dp, W, sString, "one");
             appendText(m.dp, W, sString, "two");
         }),
         [](Model& m) {
             return at(m.dp, W, sString, 1, [&](DpReference& r) { return m.dp.WriteValue(r, 11, "zwei", 5); });
         }},
        {"append a resource on the reader side after an exchange", 0, sImage,
         exchanged([](Model& m) { append(m.dp, W, sImage, KLY_TYPE_IMAGE, KlyResourceValue(41)); }),
         [](Model& m) { return append(m.dp, R, sImage, KLY_TYPE_IMAGE, KlyResourceValue(42)); }},
        {"append to an item-reference list", 0, lRefs, [](Model&) {},
         [](Model& m) { return append(m.dp, R, lRefs, KLY_TYPE_DP_ID, uint32_t(t0)); }},
    };
    for (OomCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        klytest::MemoryBalance balance;
        int failures = 0;
        for (long allowed = 0; allowed < 40; ++allowed)
        {
            SCOPED_TRACE(allowed);
            // A new Model per attempt: the allocation count must start from the same state,
            // without memory kept from an earlier try.
            Model m(env);
            c.setup(m);
            // Hands on what the setup changed, so W's change flag is clear before the operation.
            m.exchange();
            // FlagNotify on the reader's side needs an observed item. Observing after the setup
            // keeps the setup's own changes out of the flag.
            if (c.context == 0)
                observe(m.dp, c.item);
            std::string before = state(m, env, c.item);
            S st;
            {
                // The limit covers the operation alone; the block ends it before state() and the
                // assertions need memory.
                klytest::FailAfter fail(allowed);
                st = c.op(m);
            }
            std::string after = state(m, env, c.item);
            if (st == S::OK)
            {
                EXPECT_NE(before, after);
                EXPECT_TRUE(indicated(m, c.context, c.item));
                m.dp.Clear();
                break;
            }
            ++failures;
            EXPECT_EQ(S::OutOfMemory, st);
            EXPECT_EQ(before, after);
            EXPECT_FALSE(indicated(m, c.context, c.item));
            m.dp.Clear();
        }
        // Shows that the operation allocates at all. Without a failure the case would have tested
        // nothing.
        EXPECT_GT(failures, 0);
        EXPECT_EQ(0, balance.leaked());
        EXPECT_EQ(0, env.resources.outstanding());
    }
}

// Unlike a single element operation, LoadValues answers OK when memory runs out, so success is
// recognized by the contents. The list must be the old or the new one as a whole, never a mixture
// such as one new text.
TEST(DatapoolList, LoadingWithoutMemoryKeepsTheList)
{
    ListEnv env;
    klytest::MemoryBalance balance;
    {
        Model m(env);
        ASSERT_EQ(S::OK, appendText(m.dp, R, lString, "kept"));
        DatapoolValueWriter v;
        v.contextId = R;
        v.textList(lString, {"new", "texts", "here"});
        std::vector<uint8_t> file = v.bytes();
        // The same Model is used throughout, since a failed load has to leave it fit for the next
        // attempt.
        for (long allowed = 0;; ++allowed)
        {
            {
                klytest::FailAfter fail(allowed);
                ASSERT_EQ(S::OK, m.dp.LoadValues(R, file.data(), static_cast<uint32_t>(file.size()), 1,
                                                 DpCore::FileUsageCallback::fromCallable(&noUsage), 0, true));
            }
            std::vector<std::string> now = texts(m.dp, R, lString);
            if (now != std::vector<std::string>{"kept"})
            {
                EXPECT_EQ((std::vector<std::string>{"new", "texts", "here"}), now);
                // Loading three texts needs memory, so the attempt without allocations must have
                // kept the old list.
                EXPECT_GT(allowed, 0);
                break;
            }
            // Ends the test if the load keeps failing, as the loop has no limit of its own.
            ASSERT_LT(allowed, 20);
        }
        m.dp.Clear();
    }
    EXPECT_EQ(0, balance.leaked());
}

// Assign replaces the whole target list on one side and demands equal element types and plain
// lists on both ends. Assigning a list to itself is allowed and changes nothing.
TEST(DatapoolList, AssignWholeLists)
{
    ListEnv env;
    Model m(env);
    for (int32_t v : {5, -6, 7})
        ASSERT_EQ(S::OK, append(m.dp, R, lI32, 7, v));
    ASSERT_EQ(S::OK, append(m.dp, W, sI32, 7, int32_t(99)));
    m.exchange();
    struct Case
    {
        char const* name;
        uint32_t target;
        uint32_t source;
        S status;
    };
    Case const cases[] = {
        {"a list of the same type", sI32, lI32, S::OK},
        {"itself", lI32, lI32, S::OK},
        {"lists of other element types", lU32, lI32, S::WrongType},
        {"a list to a scalar", lScalar, lI32, S::WrongType},
        {"a windowed list to a list", lI32, lWindowed, S::WrongType},
        {"a list to a windowed list", lWindowed, lI32, S::WrongType},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        DpReference t(R, c.target), s(R, c.source);
        // Locks target and source together, with references followed for both, and holds them
        // until the end of the iteration.
        DpCore::LockedReference pair(m.dp, t, s, 2, 2);
        ASSERT_EQ(S::OK, pair.status());
        EXPECT_EQ(c.status, m.dp.Assign(t, s));
    }
    EXPECT_EQ((std::vector<uint32_t>{5, uint32_t(-6), 7}), u32s(m.dp, R, sI32, 7));
    // W committed 99 before the assignment; R's new contents do not travel back to it.
    EXPECT_EQ((std::vector<uint32_t>{99}), u32s(m.dp, W, sI32, 7));  // the writer's side is its own
    // A refused assignment leaves the target's elements in place.
    EXPECT_EQ((std::vector<uint32_t>{5, uint32_t(-6), 7}), u32s(m.dp, R, lI32, 7));
    // Reading the source observed it; neither that nor the assignment to
    // itself changed it.
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, lI32) & DpCore::FlagNotify);

    ASSERT_EQ(S::OK, appendText(m.dp, R, lString, "copied"));
    ASSERT_EQ(S::OK, appendText(m.dp, W, sString, "gone"));
    // Gives R a text of its own to lose, so the assignment has to replace "gone" and not just fill
    // an empty list.
    m.exchange();
    DpReference t(R, sString), s(R, lString);
    {
        // The pair lives in its own block, so it is released before texts() locks the item again.
        DpCore::LockedReference pair(m.dp, t, s, 2, 2);
        ASSERT_EQ(S::OK, pair.status());
        EXPECT_EQ(S::OK, m.dp.Assign(t, s));
    }
    EXPECT_EQ((std::vector<std::string>{"copied"}), texts(m.dp, R, sString));
    m.dp.Clear();
}

// Elements of a script list can be run but not read. Execute hands the bytes of one element to the
// script context, and the fake context records them, so the test sees exactly which scripts were
// started.
TEST(DatapoolList, ScriptListsRunOneElement)
{
    ListEnv env;
    Model m(env);
    FakeCoreContext scripts(env.tm);
    unsigned fn = env.functionId;
    auto run = [&](uint32_t element) {
        return at(m.dp, R, lScripts, element, [&](DpReference& r) { return m.dp.Execute(r, fn); });
    };
    ASSERT_EQ(S::OK, m.dp.SetScriptContext(R, &scripts));
    EXPECT_EQ(S::Unknown, run(0));  // nothing loaded

    DatapoolValueWriter v;
    v.contextId = R;
    // The middle script is empty, which is an existing element with nothing to run and must differ
    // from an index past the end.
    v.scriptList(lScripts, {{1, 2, 3}, {}, {9}});
    std::vector<uint8_t> file = v.bytes();
    int uses = 0;
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, file.data(), static_cast<uint32_t>(file.size()), 3,
                                     DpCore::FileUsageCallback::fromCallable([&uses](unsigned, int d) { uses += d; }),
                                     0, true));
    // The list counts as one use of the file, not one per script.
    EXPECT_EQ(1, uses);
    unsigned n = 0;
    EXPECT_EQ(S::OK, lengthOf(m.dp, R, lScripts, n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, lScripts) & DpCore::FlagObserved);  // the length does not observe

    bool result = true;
    // The fake returns whatever result holds at the time of the call, so the test can switch to
    // failing scripts later on.
    scripts.script = [&result](std::vector<uint8_t> const&, KlyParameterStackImpl&) { return result; };
    EXPECT_EQ(S::OK, run(0));
    EXPECT_EQ(S::NoScript, run(1));
    EXPECT_EQ(S::OK, run(2));
    EXPECT_EQ(S::IndexOutOfRange, run(3));
    result = false;
    // A script that reports failure turns into Unknown, the same status as before loading; the
    // record of calls below shows that it did run.
    EXPECT_EQ(S::Unknown, run(0));
    // Three entries for five runs: the empty script and the index past the end never got to the
    // script context.
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{1, 2, 3}, {9}, {1, 2, 3}}), scripts.calls);
    EXPECT_EQ(S::WrongType, at(m.dp, R, lScripts, 0, [&](DpReference& r) { return m.dp.Execute(r, KLY_TYPE_INT32); }));
    uint8_t b[4];
    EXPECT_EQ(S::Unknown, at(m.dp, R, lScripts, 0, [&](DpReference& r) { return m.dp.ReadValue(r, fn, b, 4); }));
    // Drops the reference into file while the buffer and the counter still exist; both are
    // destroyed before m.
    m.dp.Clear();
    EXPECT_EQ(0, uses);
}
