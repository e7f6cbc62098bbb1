// Windowed lists: the working object over a record (windows, positions,
// moving windows by exchange, element policies, limits, memory failures)
// and the datapool operations on windowed-list items.
#include "dp_test_support.h"

#include <map>
#include <random>
#include <sstream>

#include "DpWindowedList.h"
#include "KlyTestMemory.h"

using namespace dptest;

namespace {

typedef DpWindowedList WL;

// A record owned by the test, worked on through short-lived list objects as
// the datapool does.
struct Owner
{
    // The default policy is plain 4-byte numbers, which is what write() and read() below need,
    // since both hand the list the address of a uint32_t. Lists with other element policies go
    // through with() or a list object of their own, as PolicyDriver does.
    explicit Owner(DpWListPolicy p = DpWListPolicy::numbers(4)) : policy(p) {}
    // Releases the elements and the record, so an Owner has to be destroyed before leaks or
    // outstanding references are counted. The tests put it in an inner block for that reason.
    ~Owner() { free(); }

    // Every change runs through here: the list object takes the record, f works on it, and
    // GiveBack returns the pointer to keep. An operation may create, replace or free the record,
    // so the old pointer must not be used after f has run. The result is held in a local because
    // the record has to be stored first. It cannot be void, so f has to return something.
    template <typename F>
    auto with(F const& f) -> decltype(f(std::declval<WL&>()))
    {
        WL list(record, policy, false);
        auto result = f(list);
        record = list.GiveBack();
        return result;
    }
    WL::Result setLength(uint32_t n)
    {
        return with([&](WL& l) { return l.SetLength(n); });
    }
    WL::Result setWindow(uint8_t id, uint32_t start, uint32_t count)
    {
        return with([&](WL& l) { return l.SetWindow(id, start, count); });
    }
    WL::Access write(uint32_t index, uint32_t value)
    {
        return with([&](WL& l) { return l.Write(index, &value); });
    }
    WL::Access read(uint32_t index, uint32_t& value)
    {
        // Lists opened with true as the last argument only look at the record: nobody calls
        // GiveBack on them, and the stored pointer stays as it is. Operations that change the list
        // must use with() instead.
        WL list(record, policy, true);
        return list.Read(index, &value);
    }
    // Flattens the windows into triples of id, start and count in window order, so window 1 at 10
    // with 5 elements gives 1, 10, 5. ReferenceModel::words() uses the same layout, which lets the
    // two be compared directly.
    std::vector<uint32_t> windows()
    {
        WL list(record, policy, true);
        KlyChunkArray<uint32_t> out;
        EXPECT_TRUE(list.GetWindows(out));
        // With no windows the vector is empty and its data() may be null, so the copy below is
        // skipped.
        std::vector<uint32_t> words(out.GetCount());
        if (!words.empty())
            out.Read(0, words.data(), out.GetCount());
        return words;
    }
    // May run twice on one owner: CopiesAreDeep frees explicitly and the destructor then frees
    // again, so Free has to accept whatever record the first call gave back. The lambda returns 0
    // only because with() needs a value.
    void free()
    {
        with([](WL& l) {
            l.Free();
            return 0;
        });
    }

    DpWListPolicy policy;
    DpWListRecord* record = nullptr;
};

// Runs a script of steps on a numeric list:
//   L<n>                 set the length (expects Changed)
//   W<id>:<start>,<count> set a window (expects Changed)
//   ... with /U or /F    expects Unchanged or Failed instead
//   w<i>=<v>             write (expects Found); w<i>=<v>? expects Miss, ! OutOfRange
//   r<i>=<v>             read gives v; r<i>? Miss; r<i>! OutOfRange
//   G<id>=<start>,<count> the window's start and count
void runScript(Owner& o, std::string const& script)
{
    std::istringstream in(script);
    std::string step;
    while (in >> step)
    {
        // Names the current step in each failure message, since every step of a script fails at
        // the same source lines.
        SCOPED_TRACE(step);
        char kind = step[0];
        std::string rest = step.substr(1);
        WL::Result expected = WL::Changed;
        size_t slash = rest.find('/');
        if (slash != std::string::npos)
        {
            // Any letter after the slash other than U counts as Failed. The suffix is cut off
            // before the numbers are parsed.
            expected = rest[slash + 1] == 'U' ? WL::Unchanged : WL::Failed;
            rest = rest.substr(0, slash);
        }
        unsigned a = 0, b = 0, c = 0;
        char tail = 0;
        switch (kind)
        {
        case 'L':
            EXPECT_EQ(expected, o.setLength(static_cast<uint32_t>(std::stoul(rest))));
            break;
        case 'W':
            // The ASSERT macros return from runScript only, so a malformed step ends its script
            // while the caller goes on with the next case.
            ASSERT_EQ(3, sscanf(rest.c_str(), "%u:%u,%u", &a, &b, &c));
            EXPECT_EQ(expected, o.setWindow(static_cast<uint8_t>(a), b, c));
            break;
        case 'w':
        {
            // The optional third field picks up the mark after the value. "5=1?" gives three
            // fields and tail '?', so a miss is expected; "10=10" gives two, tail stays 0 and the
            // write must be Found.
            int n = sscanf(rest.c_str(), "%u=%u%c", &a, &b, &tail);
            ASSERT_GE(n, 2);
            WL::Access want = tail == '?' ? WL::Miss : tail == '!' ? WL::OutOfRange : WL::Found;
            EXPECT_EQ(want, o.write(a, b));
            break;
        }
        case 'r':
        {
            uint32_t v = 0xDEAD;
            // The marked forms carry no value, only an index: for "15?" stoul stops at the
            // question mark and yields 15. The unmarked form needs both an index and a value.
            if (rest.back() == '?' || rest.back() == '!')
            {
                WL::Access want = rest.back() == '?' ? WL::Miss : WL::OutOfRange;
                EXPECT_EQ(want, o.read(static_cast<uint32_t>(std::stoul(rest)), v));
            }
            else
            {
                ASSERT_EQ(2, sscanf(rest.c_str(), "%u=%u", &a, &b));
                EXPECT_EQ(WL::Found, o.read(a, v));
                EXPECT_EQ(b, v);
            }
            break;
        }
        case 'G':
        {
            ASSERT_EQ(3, sscanf(rest.c_str(), "%u=%u,%u", &a, &b, &c));
            WL list(o.record, o.policy, true);
            // Start and count begin at 1 so that a GetWindow that leaves them untouched fails the
            // 0, 0 expected for an unknown window.
            uint32_t s = 1, n = 1;
            list.GetWindow(static_cast<uint8_t>(a), s, n);
            EXPECT_EQ(b, s);
            EXPECT_EQ(c, n);
            break;
        }
        default:
            FAIL() << "bad step";
        }
    }
}

} // namespace

TEST(DatapoolWindowedList, EdgeCases)
{
    struct Case
    {
        char const* name;
        char const* script;
    };
    // Worked example: window 1 covers 10-14 and moves to 12-16. The values at 12, 13 and 14
    // survive, 15 and 16 are inside but have no value, and 10 and 11 are in no window. At the top
    // of the index space 4294967291 + 5 is exactly 2^32 and is accepted, while 4294967292 + 5 is
    // one more and is refused. The element limit counts all windows together: 16777211 beside
    // window 1's 5 makes 16777216, refused just like one window of that size.
    Case const cases[] = {
        {"no window: inside the length a miss, at the length out of range", "L100 r5? r100! w5=1? w100=1!"},
        {"a moved window keeps the values that stay inside it",
         "L100 W1:10,5 w10=10 w11=11 w12=12 w13=13 w14=14 W1:12,5 r12=12 r13=13 r14=14 r15? r16? r10? r11?"},
        {"moving down keeps the overlap",
         "L100 W1:10,5 w10=10 w11=11 w12=12 w13=13 w14=14 W1:8,5 r8? r9? r10=10 r11=11 r12=12 r13? r14?"},
        {"a move further than the count keeps nothing", "L100 W1:10,5 w10=1 w14=2 W1:40,5 r10? r14? r40? r44?"},
        {"an index in two windows is written through the first; moving it hands the values over",
         "L100 W1:0,10 W2:5,10 w7=77 w5=55 w12=12 W1:20,10 r7=77 r5=55 r12=12 r20? r0?"},
        {"moving a window onto a later window's values takes them",
         "L100 W1:0,5 W2:10,5 w10=10 w11=11 w14=14 W1:9,5 r9? r10=10 r11=11 r13? r14=14 W1:0,5 r10=10 r14=14"},
        {"moving down off a later window hands the values back", "L100 W1:20,5 W2:20,10 w22=22 w27=27 W1:10,5 r22=22 r27=27"},
        {"changing any count clears every element",
         "L100 W1:0,5 W2:50,5 w1=1 w51=51 W2:50,6 r1? r51? w1=2 r1=2 W3:90,1 r1?"},
        {"a new window clears every element", "L100 W1:0,5 w1=1 W2:60,5 r1?"},
        {"deleting a window clears the others and frees its indices",
         "L100 W1:0,5 W2:10,5 w1=1 w11=11 W1:0,0 r1? r11? w11=3 r11=3 G1=0,0 G2=10,5"},
        {"count 0 for an unknown window on a list with a record", "L10 W9:0,0/U"},
        {"count 0 on the empty list", "W9:0,0/F r0!"},
        {"the same window again changes nothing", "L10 W1:2,3 w2=5 W1:2,3/U r2=5"},
        {"the same length again changes nothing", "L10 L10/U L0 L0/U"},
        {"an unknown window reads as 0, 0", "G7=0,0 L5 W1:1,2 G7=0,0 G1=1,2"},
        {"lowering the length cuts the tails of windows that reach beyond it",
         "L100 W1:10,10 W2:50,5 w12=12 w18=18 w51=51 L15 r12=12 r18! r51! L100 r18? r51=51 r12=12"},
        {"a window may lie beyond the length", "L10 W1:20,5 w21=1! L30 w21=1 r21=1"},
        {"a window set before the length", "W1:0,5 r0! L5 w4=4 r4=4"},
        {"a window ending at the last 32-bit index", "L4294967295 W1:4294967291,5 w4294967294=7 r4294967294=7"},
        {"a window beyond the 32-bit index space is refused",
         "L100 W1:0,5 w1=1 W2:4294967292,5/F W1:4294967295,2/F r1=1 G1=0,5 G2=0,0"},
        {"more elements than the limit are refused",
         "L100 W1:0,5 w1=1 W2:0,16777211/F W2:0,4294967295/F W1:0,16777216/F r1=1 G1=0,5"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Taken before the Owner exists and read after the inner block has destroyed it, so the
        // balance covers the record, its elements and the final free.
        klytest::MemoryBalance balance;
        {
            Owner o;
            runScript(o, c.script);
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

namespace {

// The reference: the length, the windows in window order and the value of
// every index as a reader sees it (through the first window containing it).
struct ReferenceModel
{
    struct Window
    {
        // A stored window has a count of at least 1, because setWindow treats count 0 as a
        // deletion or refuses it.
        uint32_t id, start, count;
        // The end is computed in 64 bits: for start 4294967291 and count 5 a 32-bit sum would wrap
        // to 0 and the window would seem to contain nothing.
        bool contains(uint32_t i) const { return i >= start && uint64_t(i) < uint64_t(start) + count; }
    };
    // Tells an untouched list from one that has been changed and happens to be empty. Count 0 for
    // an unknown window is Failed on the first and Unchanged on the second. Once set it stays set,
    // even when the length goes back to 0 and all windows are deleted.
    bool hasRecord = false;
    uint32_t length = 0;
    // Kept in order of creation. A move or a new count leaves a window in its place, and a deleted
    // id that is set again goes to the end. The order matters because the first window containing
    // an index is the one that serves it.
    std::vector<Window> windows;
    // One value per index, however many windows overlap there. Each key lies in some window, but
    // it may lie at or beyond the length: such values are hidden from readers and come back when
    // the length grows.
    std::map<uint32_t, int> values;

    Window const* firstContaining(uint32_t i) const
    {
        for (Window const& w : windows)
            if (w.contains(i))
                return &w;
        return nullptr;
    }
    WL::Result setLength(uint32_t n)
    {
        if (n == length)
            return WL::Unchanged;
        hasRecord = true;
        // Only windows that begin below the new length are cut. With length 15, a window over
        // 10-19 loses index 18, while a window over 50-54 lies wholly beyond and keeps its values.
        // The rule holds for a raise as well: going on to length 52, the second window now begins
        // inside and loses 52, 53 and 54. The iterator has to come from erase, since the erased
        // one is invalid.
        for (auto it = values.begin(); it != values.end();)
        {
            Window const* w = firstContaining(it->first);
            if (it->first >= n && w != nullptr && w->start < n)
                it = values.erase(it);
            else
                ++it;
        }
        length = n;
        return WL::Changed;
    }
    WL::Result setWindow(uint32_t id, uint32_t start, uint32_t count)
    {
        // The sum is taken in 64 bits so that it cannot wrap, and a window ending exactly at 2^32
        // passes. The limit on the number of elements is not modelled; the random tests use counts
        // of at most 12 and stay far below it.
        if (uint64_t(start) + count > (uint64_t(1) << 32) || (!hasRecord && count == 0))
            return WL::Failed;
        // Windows are identified by id alone, so the same id with another start or count changes
        // the existing window and does not add a second one.
        auto it = std::find_if(windows.begin(), windows.end(), [&](Window const& w) { return w.id == id; });
        if (it == windows.end())
        {
            if (count == 0)
                return WL::Unchanged;
            hasRecord = true;
            windows.push_back(Window{id, start, count});
            // A new window drops the values of all windows, not just those it overlaps.
            values.clear();
            return WL::Changed;
        }
        if (it->count == count && it->start == start)
            return WL::Unchanged;
        // Equal counts mean a move. It has to be told apart from a new count, which clears every
        // value, while a move keeps what is still covered.
        if (it->count == count)
        {
            // A move: every index keeps what a reader saw, except indices
            // that no window contains any more.
            it->start = start;
            // An index left by the moved window keeps its value if another window covers it. With
            // window 1 over 0-9 and window 2 over 5-14, moving window 1 to 20 keeps the value at 7
            // and drops the one at 3.
            for (auto v = values.begin(); v != values.end();)
                v = firstContaining(v->first) == nullptr ? values.erase(v) : std::next(v);
            return WL::Changed;
        }
        // Count 0 deletes the window, whatever start was passed with it.
        if (count == 0)
            windows.erase(it);
        else
        {
            it->start = start;
            it->count = count;
        }
        values.clear();
        return WL::Changed;
    }
    WL::Access write(uint32_t i, int v)
    {
        // The length is tested before the windows, so an index beyond the length is OutOfRange
        // even when a window covers it.
        if (i >= length)
            return WL::OutOfRange;
        if (firstContaining(i) == nullptr)
            return WL::Miss;
        values[i] = v;
        return WL::Found;
    }
    // A miss has two causes that a reader cannot tell apart: no window covers the index, or the
    // covering window has no value there yet. v is assigned only when the value is found.
    WL::Access read(uint32_t i, int& v) const
    {
        if (i >= length)
            return WL::OutOfRange;
        auto it = values.find(i);
        if (firstContaining(i) == nullptr || it == values.end())
            return WL::Miss;
        v = it->second;
        return WL::Found;
    }
    std::vector<uint32_t> words() const
    {
        std::vector<uint32_t> out;
        for (Window const& w : windows)
            out.insert(out.end(), {w.id, w.start, w.count});
        return out;
    }
};

// Stores test values in a list of each element family: numbers of the
// width, texts "t<v>" or the resource value of resource number v.
struct PolicyDriver
{
    // The owner's policy is built from the parameter mgr and not from the member resources: owner
    // is declared first and therefore initialised first. The manager has to outlive the driver,
    // because destroying the owner releases the references still in the list. The width matters
    // only for plain numbers.
    PolicyDriver(DpWListPolicy::Kind kind, unsigned width, klytest::CountingResourceMgr* mgr)
        : owner(kind == DpWListPolicy::Text       ? DpWListPolicy::texts()
                : kind == DpWListPolicy::Resource ? DpWListPolicy::resources(mgr)
                                                  : DpWListPolicy::numbers(width)),
          resources(mgr)
    {
    }
    // A one-byte element keeps just the low byte of the value written, so 300 reads back as 44.
    // The wider number policies, texts and resources hold the whole int.
    int normalise(int v) const
    {
        return owner.policy.kind == DpWListPolicy::Plain && owner.policy.width == 1 ? v & 0xFF : v;
    }
    WL::Access write(uint32_t i, int v)
    {
        // Eight zeroed bytes hold the widest element of any policy. A text or resource puts a
        // pointer-sized value into them.
        uint64_t element = 0;
        switch (owner.policy.kind)
        {
        case DpWListPolicy::Plain:
            // Copies no more than the four bytes of v. For 64-bit elements the other four stay
            // zero; for 8-bit elements the first byte is the low one on a little-endian machine,
            // which is what normalise() relies on.
            memcpy(&element, &v, owner.policy.width < 4 ? owner.policy.width : 4);
            break;
        case DpWListPolicy::Text:
        {
            kly::container::String s(("t" + std::to_string(v)).c_str());
            // The string gives up its buffer here, so the text outlives s and belongs to the
            // element until the list takes it or dropElement frees it.
            uintptr_t text = reinterpret_cast<uintptr_t>(s.yieldData());
            memcpy(&element, &text, sizeof text);
            break;
        }
        case DpWListPolicy::Resource:
        {
            KlyResourceValue r = resources->getResource(static_cast<unsigned>(v));
            memcpy(&element, &r, sizeof r);
            break;
        }
        }
        WL::Access a = owner.with([&](WL& l) { return l.Write(i, &element); });
        // The list takes ownership of the element only when the write is Found. After a miss or an
        // index out of range the text or reference is still the caller's and would leak without
        // this call.
        if (a != WL::Found)
            dropElement(element);
        return a;
    }
    // Undoes what write() acquired for one element: a text buffer is freed, a resource reference
    // is given back, and a number needs nothing.
    void dropElement(uint64_t element)
    {
        uintptr_t v;
        memcpy(&v, &element, sizeof v);
        if (owner.policy.kind == DpWListPolicy::Text)
            KlyMemoryManager::freeMem(reinterpret_cast<void*>(v));
        else if (owner.policy.kind == DpWListPolicy::Resource)
            resources->removeRef(v);
    }
    // Text and resource elements are only looked at here. The list keeps owning them, so the
    // driver extracts the number and releases nothing.
    WL::Access read(uint32_t i, int& v)
    {
        WL list(owner.record, owner.policy, true);
        uint64_t element = 0;
        WL::Access a = list.Read(i, &element);
        if (a != WL::Found)
            return a;
        uintptr_t p;
        memcpy(&p, &element, sizeof p);
        switch (owner.policy.kind)
        {
        case DpWListPolicy::Plain:
            v = 0;
            memcpy(&v, &element, owner.policy.width < 4 ? owner.policy.width : 4);
            break;
        case DpWListPolicy::Text:
        {
            char const* text = reinterpret_cast<char const*>(p);
            EXPECT_TRUE(text != nullptr && text[0] == 't');
            // Gives -1 for a null text, a value the tests do not write, so the comparison with the
            // reference fails without following the pointer.
            v = text != nullptr ? std::atoi(text + 1) : -1;
            break;
        }
        case DpWListPolicy::Resource:
            // The counting manager's values are the resource number plus 1000; resource 5 has the
            // value 1005.
            v = static_cast<int>(p) - 1000;
            break;
        }
        return a;
    }
    Owner owner;
    klytest::CountingResourceMgr* resources;
};

// Compares everything readable: each index up to and including lastIndex, the window order, the
// length and the lookup by window id. An ASSERT here leaves only this function, so callers have to
// check HasFatalFailure themselves.
void expectSame(ReferenceModel const& model, PolicyDriver& d, uint32_t lastIndex)
{
    for (uint32_t i = 0; i <= lastIndex; ++i)
    {
        int want = 0, got = 0;
        WL::Access a = model.read(i, want);
        ASSERT_EQ(a, d.read(i, got)) << "index " << i;
        if (a == WL::Found)
        {
            ASSERT_EQ(d.normalise(want), got) << "index " << i;
        }
    }
    ASSERT_EQ(model.words(), d.owner.windows());
    WL list(d.owner.record, d.owner.policy, true);
    EXPECT_EQ(model.length, list.GetLength());
    // Ids 0 to 4 are the ones the random steps choose from, so both known and unknown windows are
    // looked up.
    for (uint32_t id = 0; id < 5; ++id)
    {
        uint32_t start = 1, count = 1;
        list.GetWindow(static_cast<uint8_t>(id), start, count);
        auto w = std::find_if(model.windows.begin(), model.windows.end(),
                                     [&](ReferenceModel::Window const& x) { return x.id == id; });
        bool known = w != model.windows.end();
        EXPECT_EQ(known ? w->start : 0u, start);
        EXPECT_EQ(known ? w->count : 0u, count);
    }
}

struct PolicyCase
{
    char const* name;
    DpWListPolicy::Kind kind;
    unsigned width;
};
// Width 0 marks the families that do not use it. The 8-bit entry is the one where the stored value
// can differ from the value written.
PolicyCase const kPolicies[] = {
    {"8-bit", DpWListPolicy::Plain, 1},
    {"32-bit", DpWListPolicy::Plain, 4},
    {"64-bit", DpWListPolicy::Plain, 8},
    {"texts", DpWListPolicy::Text, 0},
    {"resources", DpWListPolicy::Resource, 0},
};

} // namespace

// Thousands of random steps against the reference, with many overlapping
// windows that move often, for every element policy; texts and references
// must all come back at the end.
TEST(DatapoolWindowedList, RandomStepsMatchTheReference)
{
    for (PolicyCase const& pc : kPolicies)
    {
        SCOPED_TRACE(pc.name);
        // Declared outside the inner block because the driver gives its references back to this
        // manager when it is destroyed.
        klytest::CountingResourceMgr resources;
        klytest::MemoryBalance balance;
        {
            // The seed is fixed and differs by policy, so a failing step number can be reproduced
            // in the next run.
            std::mt19937 rng(20261215u + pc.width + static_cast<unsigned>(pc.kind));
            auto pick = [&](unsigned n) { return static_cast<uint32_t>(rng() % n); };
            ReferenceModel model;
            PolicyDriver d(pc.kind, pc.width, &resources);
            // Each write uses a new number, so a value that ends up at the wrong index shows as a
            // difference. With 8-bit elements the stored bytes repeat after 256 writes.
            int next = 1;
            for (int step = 0; step < 4000; ++step)
            {
                SCOPED_TRACE(step);
                // Out of 100 draws, 45 write, 35 move a window, 12 set an arbitrary window and 8
                // set the length. While there are no windows, the draws meant for moves fall
                // through to setting an arbitrary one.
                unsigned op = pick(100);
                if (op < 45)
                {
                    uint32_t i = pick(76);
                    int v = next++;
                    ASSERT_EQ(model.write(i, v), d.write(i, v));
                }
                else if (op < 80 && !model.windows.empty())
                {
                    // Move an existing window with its count.
                    auto const& w = model.windows[pick(static_cast<unsigned>(model.windows.size()))];
                    uint32_t id = w.id, count = w.count;
                    // One move in three jumps to any start up to 60. The others shift the window
                    // by at most count + 1 either way, so that it mostly overlaps its old place:
                    // start 10 with count 5 draws 0 to 12 and lands on 4 to 16. Adding 100 before
                    // the subtraction keeps the unsigned sum from going below zero; start 0
                    // shifted down by 6 becomes 94.
                    uint32_t start = pick(3) == 0 ? pick(61) : (w.start + pick(2 * count + 3) + 100 - count - 1) % 100;
                    ASSERT_EQ(model.setWindow(id, start, count), d.owner.setWindow(uint8_t(id), start, count));
                }
                else if (op < 92)
                {
                    // Small ids and starts make overlaps frequent, and count 0 mixes in deletions
                    // and refusals for unknown windows.
                    uint32_t id = pick(5), start = pick(61), count = pick(5) == 0 ? 0 : pick(13);
                    ASSERT_EQ(model.setWindow(id, start, count), d.owner.setWindow(uint8_t(id), start, count));
                }
                else
                {
                    // One draw in four repeats the current length and must report Unchanged.
                    uint32_t n = pick(4) == 0 ? model.length : pick(81);
                    ASSERT_EQ(model.setLength(n), d.owner.setLength(n));
                }
                // Lengths stay at 80 or below, so index 80 is out of range in every state and the
                // loop reaches past the end of each list.
                expectSame(model, d, 80);
                // Without this check a failed comparison would not stop the loop, and the later
                // steps would run on two lists that already differ.
                if (HasFatalFailure())
                    return;
            }
        }
        EXPECT_EQ(0, balance.leaked());
        EXPECT_EQ(0, resources.outstanding());
        EXPECT_FALSE(resources.overReleased());
    }
}

// A deep copy is independent of its source; freeing either releases only
// its own texts and references.
TEST(DatapoolWindowedList, CopiesAreDeep)
{
    for (PolicyCase const& pc : kPolicies)
    {
        SCOPED_TRACE(pc.name);
        klytest::CountingResourceMgr resources;
        klytest::MemoryBalance balance;
        {
            PolicyDriver a(pc.kind, pc.width, &resources);
            // Window 3 covers 0-19 and window 1 covers 30-39. Multiples of 3 receive the value
            // index + 5; 21, 24 and 27 fall between the windows, so those writes miss and have to
            // stay misses.
            a.owner.setLength(50);
            a.owner.setWindow(3, 0, 20);
            a.owner.setWindow(1, 30, 10);
            for (uint32_t i = 0; i < 40; i += 3)
                a.write(i, static_cast<int>(i) + 5);
            PolicyDriver b(pc.kind, pc.width, &resources);
            {
                // The copy is built in an empty list object and its record is then handed to b,
                // whose destructor frees it. The source is opened for looking only and keeps its
                // record.
                WL source(a.owner.record, a.owner.policy, true);
                WL copy(nullptr, b.owner.policy, false);
                ASSERT_TRUE(copy.CopyFrom(source));
                b.owner.record = copy.GiveBack();
            }
            ASSERT_NE(a.owner.record, b.owner.record);
            EXPECT_EQ(a.owner.windows(), b.owner.windows());
            // Change the copy; the source keeps its values.
            b.write(3, 99);
            // Moves the copy's window to 31-40 and so drops index 30 there. The source must still
            // read 35 at index 30.
            b.owner.setWindow(1, 31, 10);
            for (uint32_t i = 0; i < 40; ++i)
            {
                int va = -1, vb = -1;
                WL::Access sa = a.read(i, va);
                if (i % 3 == 0 && (i < 20 || i >= 30))
                {
                    EXPECT_EQ(WL::Found, sa) << i;
                    EXPECT_EQ(a.normalise(static_cast<int>(i) + 5), va) << i;
                }
                else
                    EXPECT_EQ(WL::Miss, sa) << i;
                if (i == 3)
                {
                    EXPECT_EQ(WL::Found, b.read(i, vb));
                    EXPECT_EQ(99, vb);
                }
            }
            if (pc.kind == DpWListPolicy::Resource)
            {
                // Index 6 holds value 11, so resource 1011 is referenced once by each list. Index
                // 3 held 1008 in both until the copy was overwritten with 99, which must have
                // released the copy's reference.
                EXPECT_EQ(2, resources.refs(1000 + 6 + 5));  // index 6: both lists
                EXPECT_EQ(1, resources.refs(1000 + 3 + 5));  // index 3: overwritten in the copy
            }
            // The second free, from b's destructor, finds the list already released. Index 9 of
            // the source still has to read 14 afterwards.
            b.owner.free();
            int v = 0;
            EXPECT_EQ(WL::Found, a.read(9, v));
            EXPECT_EQ(a.normalise(14), v);
        }
        EXPECT_EQ(0, balance.leaked());
        EXPECT_EQ(0, resources.outstanding());
    }
}

namespace {

// Everything a reader can see of a list.
std::string snapshot(PolicyDriver& d, uint32_t lastIndex)
{
    // Found indices print as "=value", misses as "?" and indices out of range as "!". A list of
    // length 10 with window 1 over 0-4 and 3 at index 0 begins "length 10 windows 1 0 5 0=3 1?".
    std::ostringstream out;
    WL list(d.owner.record, d.owner.policy, true);
    out << "length " << list.GetLength() << " windows";
    for (uint32_t w : d.owner.windows())
        out << ' ' << w;
    for (uint32_t i = 0; i <= lastIndex; ++i)
    {
        int v = 0;
        WL::Access a = d.read(i, v);
        out << ' ' << i << (a == WL::Found ? "=" + std::to_string(v) : a == WL::Miss ? "?" : "!");
    }
    return out.str();
}

} // namespace

// Every allocation of a change fails in turn: the change is refused and the
// list stays exactly as it was, until enough memory lets it succeed.
TEST(DatapoolWindowedList, MemoryFailuresChangeNothing)
{
    struct Case
    {
        char const* name;
        bool filled;  // length 100, window 1 over 0-39 with values
        char op;      // 'W' set window, 'L' set length, 'C' copy
        uint8_t id;
        // For a length change, start carries the new length and count is unused.
        uint32_t start, count;
    };
    Case const cases[] = {
        {"first window of the empty list", false, 'W', 1, 0, 100},
        {"length of the empty list", false, 'L', 0, 10, 0},
        {"a new window", true, 'W', 2, 50, 300},
        {"a larger window", true, 'W', 1, 0, 500},
        {"a copy", true, 'C', 0, 0, 0},
    };
    for (PolicyCase const& pc : kPolicies)
    {
        for (Case const& c : cases)
        {
            SCOPED_TRACE(std::string(pc.name) + ": " + c.name);
            klytest::CountingResourceMgr resources;
            klytest::MemoryBalance balance;
            {
                PolicyDriver d(pc.kind, pc.width, &resources);
                if (c.filled)
                {
                    d.owner.setLength(100);
                    d.owner.setWindow(1, 0, 40);
                    for (uint32_t i = 0; i < 40; ++i)
                        d.write(i, static_cast<int>(i));
                }
                // Reads on to index 110, past the filled list's length of 100, so a change of the
                // length would show as well.
                std::string before = snapshot(d, 110);
                bool done = false;
                // Each round lets one more allocation succeed than the round before, so the
                // failure moves through the operation step by step. The bound of 200 ends the loop
                // if the change never succeeds, and the check of done then reports it.
                for (long allowed = 0; !done && allowed < 200; ++allowed)
                {
                    bool ok;
                    // A fresh target for every round, created before memory starts to fail and
                    // destroyed with the round.
                    PolicyDriver copy(pc.kind, pc.width, &resources);
                    {
                        // Confined to this block so that the snapshots and checks after it run
                        // with memory available again.
                        klytest::FailAfter fail(allowed);
                        if (c.op == 'C')
                        {
                            WL source(d.owner.record, d.owner.policy, true);
                            WL target(nullptr, copy.owner.policy, false);
                            ok = target.CopyFrom(source);
                            copy.owner.record = target.GiveBack();
                            // A copy that failed must give back a null record and not a partly
                            // built one.
                            EXPECT_EQ(ok, copy.owner.record != nullptr);
                        }
                        else
                        {
                            WL::Result r = c.op == 'L' ? d.owner.setLength(c.start)
                                                       : d.owner.setWindow(c.id, c.start, c.count);
                            ok = r == WL::Changed;
                            if (!ok)
                            {
                                EXPECT_EQ(WL::NoMemory, r);
                            }
                        }
                    }
                    if (!ok)
                    {
                        // The same list is used in every round, so anything a failed attempt
                        // changed shows up here at once.
                        ASSERT_EQ(before, snapshot(d, 110)) << "after " << allowed << " allocations";
                        continue;
                    }
                    done = true;
                    if (c.op == 'C')
                        EXPECT_EQ(before, snapshot(copy, 110));
                    else if (c.op == 'L')
                        EXPECT_EQ(c.start, WL(d.owner.record, d.owner.policy, true).GetLength());
                    else
                    {
                        std::vector<uint32_t> words = d.owner.windows();
                        ASSERT_GE(words.size(), 3u);
                        // The last word is the count of the last window. After window 2 is added
                        // the words are 1, 0, 40, 2, 50, 300; in the other cases there is a single
                        // window.
                        EXPECT_EQ(c.count, words[words.size() - 1]);
                    }
                }
                EXPECT_TRUE(done);
            }
            EXPECT_EQ(0, balance.leaked());
            EXPECT_EQ(0, resources.outstanding());
        }
    }
}

// --- Windowed-list items of the datapool ----------------------------------------

namespace {

unsigned const R = 1;  // index 0: reader of the shared items
unsigned const W = 2;  // index 1: their writer
unsigned const X = 3;  // index 2

// The values are item indices and have to follow the order of the addItem calls in DpModel. The
// shared items come first, so iLocal equals their number and serves as sharedCount.
enum Item : uint32_t
{
    iInt, iText, iImage, iBool, iU64, iData,  // shared: read by R, written by W
    iLocal, iReadOnly, iScalar, iPlain, iOther,
    iCount
};

struct DpModel
{
    // Builds a declaration in memory and loads it. The environment must outlive the model, as the
    // datapool is given a pointer to its type manager.
    explicit DpModel(TypeEnv& env)
    {
        KlyTypeList images(*env.tm.getType(KLY_TYPE_IMAGE));
        // The list-of-images type is registered at run time, so its id is known only from this
        // call, unlike the fixed type numbers used for the other items.
        unsigned imageList = env.tm.addType(KlyTypeManagerImpl::NextFreeId, &images)->getTypeId();
        DatapoolDeclarationWriter w;
        w.addContext(R);
        w.addContext(W);
        w.addContext(X);
        // The last two arguments are context indices: reader 0 and writer 1. The items after the
        // shared ones name the same context twice and belong to that context alone.
        auto shared = [&](unsigned type) { w.addItem(w.addClass(type, DpCore::KindWindowedList, 0, 1)); };
        shared(22);  // int32
        shared(26);  // string
        shared(imageList);
        shared(14);  // bool
        shared(18);  // uint64
        shared(27);  // data
        w.sharedCount = iLocal;
        w.addItem(w.addClass(22, DpCore::KindWindowedList, 0, 0));
        // The extra last argument makes the class read-only; changes to this item are expected to
        // answer ReadOnly.
        w.addItem(w.addClass(22, DpCore::KindWindowedList, 0, 0, 1));
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));
        w.addItem(w.addClass(22, DpCore::KindList, 0, 0));
        w.addItem(w.addClass(22, DpCore::KindWindowedList, 2, 2));
        file = w.bytes();
        // EXPECT and not ASSERT, because a constructor cannot use the ASSERT macros, which return
        // a value-less result.
        EXPECT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
        imageType = imageList;
    }
    ~DpModel() { dp.Clear(); }

    // All helpers below go through this call: it builds the reference from context word, item and
    // element, and runs f on it under the datapool's lock. The word may carry KlyDpSilent in
    // addition to the context.
    template <typename F>
    S op(unsigned word, uint32_t item, F const& f, uint32_t element = DpReference::WholeItem)
    {
        DpReference ref(word, item, element);
        return locked(dp, ref, 0, f);
    }
    S setLength(unsigned word, uint32_t item, unsigned n)
    {
        return op(word, item, [&](DpReference& r) { return dp.SetWindowedLength(r, n); });
    }
    S setWindow(unsigned word, uint32_t item, unsigned id, unsigned start, unsigned count)
    {
        return op(word, item, [&](DpReference& r) { return dp.SetWindow(r, uint8_t(id), start, count); });
    }
    S getWindow(unsigned word, uint32_t item, unsigned id, unsigned& start, unsigned& count)
    {
        return op(word, item, [&](DpReference& r) { return dp.GetWindow(r, uint8_t(id), start, count); });
    }
    S length(unsigned word, uint32_t item, unsigned& n)
    {
        return op(word, item, [&](DpReference& r) { return dp.GetLength(r, n); });
    }
    S clear(unsigned word, uint32_t item)
    {
        return op(word, item, [&](DpReference& r) { return dp.ClearList(r); });
    }
    // Collects triples of id, start and count as ReferenceModel::words() does. The output is
    // emptied first, so a refused call leaves no stale words from an earlier one.
    S windows(unsigned word, uint32_t item, std::vector<unsigned>& out)
    {
        out.clear();
        auto cb = [&](unsigned id, unsigned start, unsigned count) { out.insert(out.end(), {id, start, count}); };
        return op(word, item, [&](DpReference& r) {
            return dp.EnumerateWindows(r, DpCore::WindowCallback::fromCallable(cb));
        });
    }
    S writeInt(unsigned word, uint32_t item, unsigned index, int32_t v)
    {
        return op(word, item, [&](DpReference& r) { return dp.WriteValue(r, KLY_TYPE_INT32, &v, 4); }, index);
    }
    S readInt(unsigned word, uint32_t item, unsigned index, int32_t& v)
    {
        return op(word, item, [&](DpReference& r) { return dp.ReadValue(r, KLY_TYPE_INT32, &v, 4); }, index);
    }
    S writeText(unsigned word, uint32_t item, unsigned index, std::string const& text)
    {
        kly::container::String s(text.c_str());
        return op(word, item, [&](DpReference& r) { return dp.WriteObject(r, KLY_TYPE_STRING, &s); }, index);
    }
    S readText(unsigned word, uint32_t item, unsigned index, std::string& text)
    {
        // Starts with a text of its own so that a miss can be seen to empty the destination and
        // not merely leave it alone.
        kly::container::String s("old");
        S st = op(word, item, [&](DpReference& r) { return dp.ReadObject(r, KLY_TYPE_STRING, &s); }, index);
        text = s.getUTF8();
        return st;
    }
    // Whether the writer's operations since the last look marked the item
    // changed; the mark is cleared by committing.
    bool changed(uint32_t item)
    {
        bool c = (DpCoreTestAccess::sideFlags(dp, 1, item) & DpCore::FlagChanged) != 0;
        dp.Commit(W);
        dp.Update(R);
        return c;
    }

    // Declared before dp, so the declaration bytes are destroyed after it.
    std::vector<uint8_t> file;
    DpCore dp;
    unsigned imageType = 0;
};

S statusOf(char c)
{
    switch (c)
    {
    case 'M': return S::CacheMiss;
    case 'R': return S::IndexOutOfRange;
    case 'U': return S::Unknown;
    case 'N': return S::OutOfMemory;
    default: return S::OK;
    }
}

// Steps on the writer side of the shared int32 list:
//   L<n>, W<id>:<start>,<count>, w<i>=<v>, C (clear): expect OK, or the
//   status after a slash (M CacheMiss, R IndexOutOfRange)
//   r<i>=<v> reads v; r<i>/<s> expects the status
//   G<id>=<start>,<count>; N<n>: the length is n
//   + / -: the steps since the last + or - did / did not mark the item changed
void runDpScript(DpModel& m, std::string const& script)
{
    std::istringstream in(script);
    std::string step;
    while (in >> step)
    {
        SCOPED_TRACE(step);
        char kind = step[0];
        std::string rest = step.substr(1);
        S expected = S::OK;
        size_t slash = rest.find('/');
        if (slash != std::string::npos)
        {
            // The status letter replaces the expected OK and is cut off, which leaves only the
            // plain numbers in rest.
            expected = statusOf(rest[slash + 1]);
            rest = rest.substr(0, slash);
        }
        unsigned a = 0, b = 0, c = 0;
        switch (kind)
        {
        case 'L':
            EXPECT_EQ(expected, m.setLength(W, iInt, static_cast<unsigned>(std::stoul(rest))));
            break;
        case 'W':
            ASSERT_EQ(3, sscanf(rest.c_str(), "%u:%u,%u", &a, &b, &c));
            EXPECT_EQ(expected, m.setWindow(W, iInt, a, b, c));
            break;
        case 'w':
            ASSERT_EQ(2, sscanf(rest.c_str(), "%u=%u", &a, &b));
            EXPECT_EQ(expected, m.writeInt(W, iInt, a, int32_t(b)));
            break;
        case 'C':
            EXPECT_EQ(expected, m.clear(W, iInt));
            break;
        case 'r':
        {
            int32_t v = -1;
            // Decided by the slash and not by the expected status, because a read without a status
            // also has to deliver the value.
            if (slash != std::string::npos)
                EXPECT_EQ(expected, m.readInt(W, iInt, static_cast<unsigned>(std::stoul(rest)), v));
            else
            {
                ASSERT_EQ(2, sscanf(rest.c_str(), "%u=%u", &a, &b));
                EXPECT_EQ(S::OK, m.readInt(W, iInt, a, v));
                EXPECT_EQ(int32_t(b), v);
            }
            break;
        }
        case 'G':
        {
            ASSERT_EQ(3, sscanf(rest.c_str(), "%u=%u,%u", &a, &b, &c));
            unsigned s = 1, n = 1;
            EXPECT_EQ(S::OK, m.getWindow(W, iInt, a, s, n));
            EXPECT_EQ(b, s);
            EXPECT_EQ(c, n);
            break;
        }
        case 'N':
        {
            unsigned n = 1;
            EXPECT_EQ(S::OK, m.length(W, iInt, n));
            EXPECT_EQ(std::stoul(rest), n);
            break;
        }
        case '+':
        case '-':
            // Each mark ends a span: changed() commits, so the next + or - judges only the steps
            // after this one. The steps that follow work on a list that has just been passed to
            // the reader.
            EXPECT_EQ(kind == '+', m.changed(iInt));
            break;
        default:
            FAIL() << "bad step";
        }
    }
}

} // namespace

TEST(DatapoolWindowedItems, EdgeCasesAndChangeMarks)
{
    TypeEnv env;
    struct Case
    {
        char const* name;
        char const* script;
    };
    // Two results of the list collapse at this level: both a change and an unchanged list answer
    // OK, and only the + and - steps tell them apart. "L10 + W9:0,0 -" is OK without a mark, while
    // the same window step on the empty list is refused with IndexOutOfRange.
    Case const cases[] = {
        {"length without a window", "N0 L100 + N100 r5/M r100/R"},
        {"a moved window keeps what stays inside it",
         "L100 W1:10,5 w10=10 w11=11 w12=12 w13=13 w14=14 + W1:12,5 + r12=12 r13=13 r14=14 r15/M r16/M r10/M "
         "r11/M"},
        {"values pass to a later window by exchange", "L100 W1:0,10 W2:5,10 w7=77 W1:20,10 r7=77 G1=20,10"},
        {"a new count clears every element", "L100 W1:0,5 W2:10,5 w1=1 w11=11 + W1:0,6 + r1/M r11/M"},
        {"count 0 for an unknown window", "L10 + W9:0,0 - N10"},
        {"count 0 on the empty list is refused without a change", "W9:0,0/R - N0"},
        {"a lower length cuts a window's tail for good",
         "L100 W1:10,10 W2:50,5 w12=12 w18=18 w51=51 L15 + r18/R r51/R L100 r18/M r51=51 r12=12"},
        {"an unknown window reads 0, 0", "G7=0,0 L10 W1:2,3 G7=0,0 G1=2,3"},
        {"a write in no window changes nothing", "L10 W1:0,5 + w7=1/M - w12=1/R -"},
        {"the same value, window and length again change nothing", "L10 W1:0,5 w1=3 + w1=3 W1:0,5 L10 -"},
        {"refused windows change nothing",
         "L10 W1:0,5 w1=1 + W2:4294967292,5/R W2:0,16777211/R W1:4294967295,2/R - r1=1 G1=0,5 G2=0,0"},
        {"clear", "C - L10 W1:0,5 w1=1 + C + N0 G1=0,0 r1/R"},
        {"deleting a window", "L10 W1:0,3 W2:5,3 w6=6 + W1:0,0 + G1=0,0 G2=5,3 r6/M r1/M"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        klytest::MemoryBalance balance;
        {
            DpModel m(env);
            runDpScript(m, c.script);
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

TEST(DatapoolWindowedItems, KindsContextsAndTypes)
{
    TypeEnv env;
    DpModel m(env);
    unsigned s = 0, n = 0;
    std::vector<unsigned> words;
    int32_t v = 0;
    struct Case
    {
        char const* name;
        S status;
        // Holds the result of a call already made while the table is built. Braced initialisers
        // are evaluated in order, so the calls run from top to bottom before the loop compares
        // anything.
        S got;
    };
    // Window operations on other kinds, other contexts, read-only classes
    // and lists without storage.
    Case const cases[] = {
        {"length of a scalar", S::WrongType, m.setLength(R, iScalar, 3)},
        {"window of a plain list", S::WrongType, m.setWindow(R, iPlain, 1, 0, 3)},
        {"get window of a scalar", S::WrongType, m.getWindow(R, iScalar, 1, s, n)},
        {"enumerate a plain list", S::WrongType, m.windows(R, iPlain, words)},
        {"read-only length", S::ReadOnly, m.setLength(R, iReadOnly, 3)},
        {"read-only window", S::ReadOnly, m.setWindow(R, iReadOnly, 1, 0, 3)},
        {"read-only clear", S::ReadOnly, m.clear(R, iReadOnly)},
        {"read-only length reads 0", S::OK, m.length(R, iReadOnly, n)},
        {"another context's list", S::InvalidContext, m.setLength(R, iOther, 3)},
        {"another context's windows", S::InvalidContext, m.windows(R, iOther, words)},
        {"data elements", S::Unknown, m.setLength(W, iData, 3)},
        {"data windows", S::Unknown, m.setWindow(W, iData, 1, 0, 3)},
        {"data length", S::Unknown, m.length(W, iData, n)},
        {"wrong element type", S::WrongType,
         m.op(W, iInt, [&](DpReference& r) { return m.dp.ReadValue(r, KLY_TYPE_UINT32, &v, 4); }, 0)},
        {"short buffer", S::InvalidBuffer,
         m.op(W, iInt, [&](DpReference& r) { return m.dp.ReadValue(r, KLY_TYPE_INT32, &v, 3); }, 0)},
        {"null buffer", S::InvalidBuffer,
         m.op(W, iInt, [&](DpReference& r) { return m.dp.WriteValue(r, KLY_TYPE_INT32, nullptr, 4); }, 0)},
        {"no append", S::WrongType,
         m.op(W, iInt, [&](DpReference& r) { return m.dp.AppendValue(r, KLY_TYPE_INT32, &v, 4); })},
        {"no removal", S::WrongType, m.op(W, iInt, [&](DpReference& r) { return m.dp.Remove(r, 1); }, 0)},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, c.got);
    }
    EXPECT_EQ(0u, n);
}

TEST(DatapoolWindowedItems, EnumerationInWindowOrder)
{
    TypeEnv env;
    DpModel m(env);
    std::vector<unsigned> words;
    EXPECT_EQ(S::OK, m.windows(W, iInt, words));
    EXPECT_TRUE(words.empty());
    // The ids are set out of numeric order, up to 255, the largest an 8-bit id can hold, so the
    // expected result shows that windows are ordered by creation and not by id or start.
    ASSERT_EQ(S::OK, m.setWindow(W, iInt, 7, 40, 3));
    ASSERT_EQ(S::OK, m.setWindow(W, iInt, 0, 0, 5));
    ASSERT_EQ(S::OK, m.setWindow(W, iInt, 255, 10, 1));
    ASSERT_EQ(S::OK, m.setWindow(W, iInt, 0, 2, 5));  // moved: keeps its place
    ASSERT_EQ(S::OK, m.setWindow(W, iInt, 7, 0, 0));  // deleted
    EXPECT_EQ(S::OK, m.windows(W, iInt, words));
    // Window 0 was set second and moved from 0 to 2. With 7 deleted it comes first, followed by
    // 255.
    EXPECT_EQ((std::vector<unsigned>{0, 2, 5, 255, 10, 1}), words);
    // Reading the windows marks the item observed, unless silent.
    EXPECT_EQ(S::OK, m.windows(R | KlyDpSilent, iInt, words));
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, iInt) & DpCore::FlagObserved);
    EXPECT_EQ(S::OK, m.windows(R, iInt, words));
    // The writer has not committed, so the reader's list is still empty; enumerating it has to set
    // the mark all the same.
    EXPECT_NE(0, DpCoreTestAccess::sideFlags(m.dp, 0, iInt) & DpCore::FlagObserved);
}

TEST(DatapoolWindowedItems, ElementFamilies)
{
    TypeEnv env;
    klytest::MemoryBalance balance;
    {
        DpModel m(env);
        for (uint32_t item : {iBool, iU64, iText, iImage})
        {
            // Every list gets length 10 and one window over 2-5, so index 3 is usable, 6 would
            // miss and 10 is out of range.
            ASSERT_EQ(S::OK, m.setLength(W, item, 10));
            ASSERT_EQ(S::OK, m.setWindow(W, item, 1, 2, 4));
        }
        // Clears the marks left by the setup, so the next look at iBool sees only the write of the
        // value.
        m.changed(iBool);
        auto rw = [&](uint32_t item, unsigned type, unsigned index, void* buffer, unsigned size, bool write) {
            return m.op(W, item, [&](DpReference& r) {
                return write ? m.dp.WriteValue(r, type, buffer, size) : m.dp.ReadValue(r, type, buffer, size);
            }, index);
        };

        // bool: any nonzero byte is stored as 1.
        uint8_t b = 7;
        EXPECT_EQ(S::OK, rw(iBool, KLY_TYPE_BOOL, 3, &b, 1, true));
        EXPECT_TRUE(m.changed(iBool));
        b = 1;
        // The stored 1 came from writing 7, so writing 1 now is the same value and must not mark
        // the item.
        EXPECT_EQ(S::OK, rw(iBool, KLY_TYPE_BOOL, 3, &b, 1, true));
        EXPECT_FALSE(m.changed(iBool));
        b = 9;
        EXPECT_EQ(S::OK, rw(iBool, KLY_TYPE_BOOL, 3, &b, 1, false));
        EXPECT_EQ(1, b);

        // 64-bit numbers, compared bit for bit.
        uint64_t u = 0x0102030405060708ull, got = 0;
        EXPECT_EQ(S::OK, rw(iU64, 4, 5, &u, 8, true));
        EXPECT_EQ(S::OK, rw(iU64, 4, 5, &got, 8, false));
        EXPECT_EQ(u, got);
        EXPECT_EQ(S::InvalidBuffer, rw(iU64, 4, 5, &got, 4, false));
        unsigned size = 0;
        EXPECT_EQ(S::OK, m.op(W, iU64, [&](DpReference& r) { return m.dp.GetSize(r, 4, size); }, 5));
        EXPECT_EQ(8u, size);

        // Texts: object and buffer forms, sizes, misses empty the destination.
        std::string text;
        EXPECT_EQ(S::OK, m.writeText(W, iText, 2, "first"));
        EXPECT_EQ(S::OK, m.readText(W, iText, 2, text));
        EXPECT_EQ("first", text);
        EXPECT_EQ(S::CacheMiss, m.readText(W, iText, 3, text));
        EXPECT_EQ("", text);
        EXPECT_EQ(S::IndexOutOfRange, m.readText(W, iText, 10, text));
        char unterminated[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
        // The array has no terminator; the size of 3 alone limits the text, so "def" must not be
        // stored.
        EXPECT_EQ(S::OK, rw(iText, KLY_TYPE_STRING, 3, unterminated, 3, true));
        // Filled with x so that a missing terminator after "abc" would show in the comparison.
        char out[8] = "xxxxxxx";
        EXPECT_EQ(S::OK, rw(iText, KLY_TYPE_STRING, 3, out, sizeof out, false));
        EXPECT_STREQ("abc", out);
        auto textSize = [&](unsigned index, unsigned& n) {
            return m.op(W, iText, [&](DpReference& r) { return m.dp.GetSize(r, KLY_TYPE_STRING, n); }, index);
        };
        EXPECT_EQ(S::OK, textSize(3, size));
        // Text sizes include the terminator: 4 for "abc" and 1 for an empty text. An empty text is
        // therefore a stored value, distinct from the miss that index 4 gave before it was
        // written.
        EXPECT_EQ(4u, size);
        EXPECT_EQ(S::CacheMiss, textSize(4, size));
        EXPECT_EQ(S::IndexOutOfRange, textSize(10, size));
        EXPECT_EQ(S::OK, m.writeText(W, iText, 4, ""));
        EXPECT_EQ(S::OK, textSize(4, size));
        EXPECT_EQ(1u, size);
        m.changed(iText);
        // The text comes from a new string object, so it has to be compared by content for the
        // item to stay unmarked.
        EXPECT_EQ(S::OK, m.writeText(W, iText, 2, "first"));
        EXPECT_EQ(S::OK, m.writeText(W, iText, 4, ""));
        EXPECT_FALSE(m.changed(iText));

        // Resources: the list holds one reference per element; a read hands
        // out a new one.
        {
            KlyResourceHandle h;
            h.reset(env.resources.getResource(5), &env.resources);
            EXPECT_EQ(S::OK, m.op(W, iImage, [&](DpReference& r) { return m.dp.WriteObject(r, KLY_TYPE_IMAGE, &h); },
                                  2));
            // One reference belongs to the handle h and one to the list.
            EXPECT_EQ(2, env.resources.refs(1005));
            EXPECT_TRUE(m.changed(iImage));
            EXPECT_EQ(S::OK, m.op(W, iImage, [&](DpReference& r) { return m.dp.WriteObject(r, KLY_TYPE_IMAGE, &h); },
                                  2));
            EXPECT_FALSE(m.changed(iImage));
            KlyResourceHandle back;
            EXPECT_EQ(S::OK, m.op(R, iImage, [&](DpReference& r) { return m.dp.ReadObject(r, KLY_TYPE_IMAGE, &back); },
                                  2));
            EXPECT_EQ(1005u, back.getValue());
            // Handle, list and the handle just read make three. The commit and update inside
            // changed() added none, because both sides now share one list.
            EXPECT_EQ(3, env.resources.refs(1005));
            // Drops h's reference to 1005. The write that follows gives the writer a private list,
            // and the reader keeps the shared one with 1005 in it.
            h.reset(env.resources.getResource(6), &env.resources);
            EXPECT_EQ(S::OK, m.op(W, iImage, [&](DpReference& r) { return m.dp.WriteObject(r, KLY_TYPE_IMAGE, &h); },
                                  2));
            // Writer's list holds 1006; the reader's list (the committed one)
            // and the handle still hold 1005.
            EXPECT_EQ(2, env.resources.refs(1005));
            EXPECT_EQ(2, env.resources.refs(1006));
            EXPECT_EQ(S::OK, m.clear(W, iImage));
            // Clearing the writer's list releases its reference at once; the one left belongs to
            // h.
            EXPECT_EQ(1, env.resources.refs(1006));
        }
        // The reader's list passes to the shared cell (the writer's private
        // copy is gone already) and goes with the writer's next commit.
        EXPECT_EQ(S::OK, m.clear(R, iImage));
        // Both handles are gone, so the remaining reference belongs to the list that now waits in
        // the shared cell.
        EXPECT_EQ(1, env.resources.refs(1005));
        EXPECT_EQ(S::OK, m.dp.Commit(W));
        EXPECT_EQ(0, env.resources.outstanding());
        EXPECT_FALSE(env.resources.overReleased());
    }
    EXPECT_EQ(0, balance.leaked());
    EXPECT_EQ(0, env.resources.outstanding());
}

namespace {

// Writes and reads test values on one item of the model in its family.
struct ItemDriver
{
    // Initialised as an aggregate in this member order. The item chooses the family: texts,
    // images, or int32 for anything else.
    DpModel& m;
    TypeEnv& env;
    uint32_t item;

    S write(unsigned word, unsigned index, int v)
    {
        switch (item)
        {
        case iText:
            return m.writeText(word, item, index, "t" + std::to_string(v));
        case iImage:
        {
            KlyResourceHandle h;
            // The handle keeps its own reference only while the call runs, and the list has to
            // hold another one for the element.
            h.reset(env.resources.getResource(static_cast<unsigned>(v)), &env.resources);
            return m.op(word, item, [&](DpReference& r) { return m.dp.WriteObject(r, KLY_TYPE_IMAGE, &h); }, index);
        }
        default:
            return m.writeInt(word, item, index, v);
        }
    }
    S read(unsigned word, unsigned index, int& v)
    {
        // Silent reads keep the checks between the steps from marking the item observed.
        word |= KlyDpSilent;
        switch (item)
        {
        case iText:
        {
            std::string s;
            S st = m.readText(word, item, index, s);
            // v changes only on a successful read. A text that is not "t" plus a number gives -1,
            // which the random steps do not write.
            if (st == S::OK)
                v = s.size() > 1 && s[0] == 't' ? std::atoi(s.c_str() + 1) : -1;
            return st;
        }
        case iImage:
        {
            KlyResourceHandle h;
            S st = m.op(word, item, [&](DpReference& r) { return m.dp.ReadObject(r, KLY_TYPE_IMAGE, &h); }, index);
            if (st == S::OK)
                v = static_cast<int>(h.getValue()) - 1000;
            return st;
        }
        default:
        {
            int32_t x = 0;
            S st = m.readInt(word, item, index, x);
            v = x;
            return st;
        }
        }
    }
};

// Translates the reference's answers into datapool statuses, so the expected status comes from the
// model alone.
S statusOf(WL::Access a)
{
    return a == WL::Found ? S::OK : a == WL::Miss ? S::CacheMiss : S::IndexOutOfRange;
}
// Changed and Unchanged both become OK. The model does not report memory failures, so NoMemory
// needs no case here.
S statusOf(WL::Result r)
{
    return r == WL::Failed ? S::IndexOutOfRange : S::OK;
}

void expectSide(ReferenceModel const& model, ItemDriver& d, unsigned word, char const* side)
{
    SCOPED_TRACE(side);
    unsigned n = 7;
    ASSERT_EQ(S::OK, d.m.length(word | KlyDpSilent, d.item, n));
    ASSERT_EQ(model.length, n);
    std::vector<unsigned> words;
    ASSERT_EQ(S::OK, d.m.windows(word | KlyDpSilent, d.item, words));
    ASSERT_EQ(model.words(), words);
    // Windows start at 35 at most and hold at most 8 elements, so 42 is the last index one can
    // reach; it also lies beyond the largest length, 40.
    for (uint32_t i = 0; i <= 42; ++i)
    {
        int want = 0, got = 0;
        S st = statusOf(model.read(i, want));
        ASSERT_EQ(st, d.read(word, i, got)) << "index " << i;
        if (st == S::OK)
        {
            ASSERT_EQ(want, got) << "index " << i;
        }
    }
}

} // namespace

// Random changes on both sides of a shared list with commits and updates
// in between: each side sees its own changes and, after an update, the
// writer's last committed list; no text, chunk or reference is lost or freed
// twice.
TEST(DatapoolWindowedItems, CopyOnWriteRandomSteps)
{
    TypeEnv env;
    for (uint32_t item : {iInt, iText, iImage})
    {
        SCOPED_TRACE(item);
        klytest::MemoryBalance balance;
        {
            DpModel m(env);
            ItemDriver d{m, env, item};
            std::mt19937 rng(77u + item);
            auto pick = [&](unsigned n) { return static_cast<uint32_t>(rng() % n); };
            ReferenceModel sides[2];  // 0 reader, 1 writer
            // True while the writer has changes that are not yet committed; the item's change mark
            // is expected to equal it after every step that changes a list.
            bool writerChanged = false;
            bool pending = false;
            // The list as of the writer's last commit that carried a change. The reader receives
            // this one and not what the writer has done since.
            ReferenceModel committed;
            int next = 1;
            for (int step = 0; step < 1500; ++step)
            {
                SCOPED_TRACE(step);
                unsigned op = pick(100);
                if (op < 8)
                {
                    ASSERT_EQ(S::OK, m.dp.Commit(W));
                    // A commit without changes publishes nothing, so an earlier list that is still
                    // pending stays as it was. A second commit with changes replaces it, and the
                    // reader never sees the first.
                    if (writerChanged)
                    {
                        committed = sides[1];
                        pending = true;
                    }
                    writerChanged = false;
                    continue;
                }
                if (op < 16)
                {
                    ASSERT_EQ(S::OK, m.dp.Update(R));
                    // A pending list replaces the reader's own, including changes the reader made
                    // to it. With nothing pending the update leaves those changes in place.
                    if (pending)
                        sides[0] = committed;
                    pending = false;
                    continue;
                }
                // Two steps in three act on the writer, the rest on the reader's own list.
                unsigned side = pick(3) == 0 ? 0 : 1;
                unsigned word = side == 0 ? R : W;
                ReferenceModel& model = sides[side];
                bool changed = false;
                if (op < 55)
                {
                    uint32_t i = pick(42);
                    int v = pick(4) == 0 ? 7 : next++;  // some writes repeat a value
                    int old = 0;
                    // Has to be looked up before the model writes. Writing the value that is
                    // already there succeeds but does not count as a change.
                    bool same = model.read(i, old) == WL::Found && old == v;
                    WL::Access a = model.write(i, v);
                    changed = a == WL::Found && !same;
                    ASSERT_EQ(statusOf(a), d.write(word, i, v));
                }
                else if (op < 80)
                {
                    uint32_t id = pick(4), start = pick(36), count = pick(4) == 0 ? 0 : pick(9);
                    // Half of the time an existing window is reused with its count, which turns
                    // the step into a move; otherwise most steps would change a count and clear
                    // all values.
                    if (!model.windows.empty() && pick(2) == 0)
                    {
                        auto const& w = model.windows[pick(static_cast<unsigned>(model.windows.size()))];
                        id = w.id;
                        count = w.count;
                    }
                    WL::Result r = model.setWindow(id, start, count);
                    changed = r == WL::Changed;
                    ASSERT_EQ(statusOf(r), m.setWindow(word, item, id, start, count));
                }
                else if (op < 95)
                {
                    uint32_t n = pick(41);
                    changed = model.setLength(n) == WL::Changed;
                    ASSERT_EQ(S::OK, m.setLength(word, item, n));
                }
                else
                {
                    // Clearing counts as a change whenever a record exists, even if length and
                    // windows are back to nothing.
                    changed = model.hasRecord;
                    model = ReferenceModel();
                    ASSERT_EQ(S::OK, m.clear(word, item));
                }
                // Changes on the reader side do not touch the writer's mark.
                if (side == 1)
                    writerChanged = writerChanged || changed;
                ASSERT_EQ(writerChanged, (DpCoreTestAccess::sideFlags(m.dp, 1, item) & DpCore::FlagChanged) != 0);
                // Both sides are compared after a change to either, so a write that reaches the
                // other side through the shared list is caught at once.
                expectSide(sides[0], d, R, "reader");
                expectSide(sides[1], d, W, "writer");
                if (HasFatalFailure())
                    return;
            }
        }
        EXPECT_EQ(0, balance.leaked());
        EXPECT_EQ(0, env.resources.outstanding());
        EXPECT_FALSE(env.resources.overReleased());
    }
}

namespace {

std::string dpSnapshot(DpModel& m, unsigned word, uint32_t item)
{
    std::ostringstream out;
    unsigned n = 0;
    m.length(word | KlyDpSilent, item, n);
    std::vector<unsigned> words;
    m.windows(word | KlyDpSilent, item, words);
    out << "length " << n << " windows";
    for (unsigned w : words)
        out << ' ' << w;
    for (unsigned i = 0; i < 30; ++i)
    {
        std::string text;
        S st = m.readText(word | KlyDpSilent, item, i, text);
        // Stores the status name where no text can be read, so a miss and an index out of range
        // give different snapshots. The reads are silent and leave the observed flag alone.
        out << ' ' << i << ':' << (st == S::OK ? text : kly_datapoolStatusName(st));
    }
    return out.str();
}

} // namespace

// A change that needs a private copy (after commit and update both sides
// share the list) or new storage: while memory fails it answers
// OutOfMemory, changes neither side and marks nothing; then it succeeds.
TEST(DatapoolWindowedItems, MemoryFailuresChangeNothing)
{
    TypeEnv env;
    struct Case
    {
        char const* name;
        bool shared;  // filled, committed and updated first
        unsigned word;
        char op;  // w write, m move, s resize, l length
    };
    Case const cases[] = {
        {"writer's text after an exchange", true, W, 'w'},
        {"reader's text after an exchange", true, R, 'w'},
        {"reader moves a window", true, R, 'm'},
        {"writer resizes a window", true, W, 's'},
        {"reader lowers the length", true, R, 'l'},
        {"first window", false, W, 's'},
        {"first length", false, R, 'l'},
        {"first text", false, W, 'w'},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        klytest::MemoryBalance balance;
        {
            DpModel m(env);
            // A text can be written only inside a window, so both sides get one here. The cases
            // for a first window and a first length start from untouched lists.
            if (c.shared || c.op == 'w')
            {
                ASSERT_EQ(S::OK, m.setLength(W, iText, 30));
                ASSERT_EQ(S::OK, m.setWindow(W, iText, 1, 0, 20));
                ASSERT_EQ(S::OK, m.setLength(R, iText, 30));
                ASSERT_EQ(S::OK, m.setWindow(R, iText, 1, 0, 20));
            }
            if (c.shared)
            {
                for (unsigned i = 0; i < 20; ++i)
                    ASSERT_EQ(S::OK, m.writeText(W, iText, i, "text number " + std::to_string(i)));
                ASSERT_EQ(S::OK, m.dp.Commit(W));
                ASSERT_EQ(S::OK, m.dp.Update(R));
            }
            unsigned side = c.word == R ? 0 : 1;
            // Clears the mark that the setup leaves on the writer in the case that is filled but
            // not shared; otherwise marked() would be true before the change is tried.
            m.dp.Commit(W);
            // The writer side's change mark (the reader side's is set by the
            // update already).
            auto marked = [&]() { return side == 1 && (DpCoreTestAccess::sideFlags(m.dp, 1, iText) & DpCore::FlagChanged) != 0; };
            std::string before[2] = {dpSnapshot(m, R, iText), dpSnapshot(m, W, iText)};
            bool done = false;
            // As in the list test above, the failure moves one allocation further each round, and
            // the bound keeps a change that never succeeds from looping forever.
            for (long allowed = 0; !done && allowed < 400; ++allowed)
            {
                S st;
                {
                    klytest::FailAfter fail(allowed);
                    switch (c.op)
                    {
                    // Each operation has a visible effect on a filled list: index 3 gets a new
                    // text, the move to 5-24 drops 0-4, the new count of 25 clears all values, and
                    // length 10 cuts off 10-19. The check for a changed snapshot depends on that.
                    case 'w': st = m.writeText(c.word, iText, 3, "a new text for index three"); break;
                    case 'm': st = m.setWindow(c.word, iText, 1, 5, 20); break;
                    case 's': st = m.setWindow(c.word, iText, 1, 0, 25); break;
                    default: st = m.setLength(c.word, iText, 10); break;
                    }
                }
                if (st == S::OutOfMemory)
                {
                    // Both sides are compared after each failure, since a half-made private copy
                    // could damage the list that the other side still shares.
                    ASSERT_EQ(before[0], dpSnapshot(m, R, iText)) << allowed;
                    ASSERT_EQ(before[1], dpSnapshot(m, W, iText)) << allowed;
                    EXPECT_FALSE(marked());
                    continue;
                }
                // Running out of memory is the only failure accepted; any other status ends the
                // test.
                ASSERT_EQ(S::OK, st);
                done = true;
                EXPECT_EQ(side == 1, marked());
                EXPECT_NE(before[side], dpSnapshot(m, c.word, iText));
                // The side that was not changed must read exactly as before, although the two
                // shared one list until now.
                EXPECT_EQ(before[1 - side], dpSnapshot(m, side == 0 ? W : R, iText));
            }
            EXPECT_TRUE(done);
        }
        EXPECT_EQ(0, balance.leaked());
    }
}
