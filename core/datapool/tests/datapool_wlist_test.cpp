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
    explicit Owner(DpWListPolicy p = DpWListPolicy::numbers(4)) : policy(p) {}
    ~Owner() { free(); }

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
        WL list(record, policy, true);
        return list.Read(index, &value);
    }
    std::vector<uint32_t> windows()
    {
        WL list(record, policy, true);
        KlyChunkArray<uint32_t> out;
        EXPECT_TRUE(list.GetWindows(out));
        std::vector<uint32_t> words(out.GetCount());
        if (!words.empty())
            out.Read(0, words.data(), out.GetCount());
        return words;
    }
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
        SCOPED_TRACE(step);
        char kind = step[0];
        std::string rest = step.substr(1);
        WL::Result expected = WL::Changed;
        size_t slash = rest.find('/');
        if (slash != std::string::npos)
        {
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
            ASSERT_EQ(3, sscanf(rest.c_str(), "%u:%u,%u", &a, &b, &c));
            EXPECT_EQ(expected, o.setWindow(static_cast<uint8_t>(a), b, c));
            break;
        case 'w':
        {
            int n = sscanf(rest.c_str(), "%u=%u%c", &a, &b, &tail);
            ASSERT_GE(n, 2);
            WL::Access want = tail == '?' ? WL::Miss : tail == '!' ? WL::OutOfRange : WL::Found;
            EXPECT_EQ(want, o.write(a, b));
            break;
        }
        case 'r':
        {
            uint32_t v = 0xDEAD;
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
        uint32_t id, start, count;
        bool contains(uint32_t i) const { return i >= start && uint64_t(i) < uint64_t(start) + count; }
    };
    bool hasRecord = false;
    uint32_t length = 0;
    std::vector<Window> windows;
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
        if (uint64_t(start) + count > (uint64_t(1) << 32) || (!hasRecord && count == 0))
            return WL::Failed;
        auto it = std::find_if(windows.begin(), windows.end(), [&](Window const& w) { return w.id == id; });
        if (it == windows.end())
        {
            if (count == 0)
                return WL::Unchanged;
            hasRecord = true;
            windows.push_back(Window{id, start, count});
            values.clear();
            return WL::Changed;
        }
        if (it->count == count && it->start == start)
            return WL::Unchanged;
        if (it->count == count)
        {
            // A move: every index keeps what a reader saw, except indices
            // that no window contains any more.
            it->start = start;
            for (auto v = values.begin(); v != values.end();)
                v = firstContaining(v->first) == nullptr ? values.erase(v) : std::next(v);
            return WL::Changed;
        }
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
        if (i >= length)
            return WL::OutOfRange;
        if (firstContaining(i) == nullptr)
            return WL::Miss;
        values[i] = v;
        return WL::Found;
    }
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
    PolicyDriver(DpWListPolicy::Kind kind, unsigned width, klytest::CountingResourceMgr* mgr)
        : owner(kind == DpWListPolicy::Text       ? DpWListPolicy::texts()
                : kind == DpWListPolicy::Resource ? DpWListPolicy::resources(mgr)
                                                  : DpWListPolicy::numbers(width)),
          resources(mgr)
    {
    }
    int normalise(int v) const
    {
        return owner.policy.kind == DpWListPolicy::Plain && owner.policy.width == 1 ? v & 0xFF : v;
    }
    WL::Access write(uint32_t i, int v)
    {
        uint64_t element = 0;
        switch (owner.policy.kind)
        {
        case DpWListPolicy::Plain:
            memcpy(&element, &v, owner.policy.width < 4 ? owner.policy.width : 4);
            break;
        case DpWListPolicy::Text:
        {
            kly::container::String s(("t" + std::to_string(v)).c_str());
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
        if (a != WL::Found)
            dropElement(element);
        return a;
    }
    void dropElement(uint64_t element)
    {
        uintptr_t v;
        memcpy(&v, &element, sizeof v);
        if (owner.policy.kind == DpWListPolicy::Text)
            KlyMemoryManager::freeMem(reinterpret_cast<void*>(v));
        else if (owner.policy.kind == DpWListPolicy::Resource)
            resources->removeRef(v);
    }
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
            v = text != nullptr ? std::atoi(text + 1) : -1;
            break;
        }
        case DpWListPolicy::Resource:
            v = static_cast<int>(p) - 1000;
            break;
        }
        return a;
    }
    Owner owner;
    klytest::CountingResourceMgr* resources;
};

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
        klytest::CountingResourceMgr resources;
        klytest::MemoryBalance balance;
        {
            std::mt19937 rng(20261215u + pc.width + static_cast<unsigned>(pc.kind));
            auto pick = [&](unsigned n) { return static_cast<uint32_t>(rng() % n); };
            ReferenceModel model;
            PolicyDriver d(pc.kind, pc.width, &resources);
            int next = 1;
            for (int step = 0; step < 4000; ++step)
            {
                SCOPED_TRACE(step);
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
                    uint32_t start = pick(3) == 0 ? pick(61) : (w.start + pick(2 * count + 3) + 100 - count - 1) % 100;
                    ASSERT_EQ(model.setWindow(id, start, count), d.owner.setWindow(uint8_t(id), start, count));
                }
                else if (op < 92)
                {
                    uint32_t id = pick(5), start = pick(61), count = pick(5) == 0 ? 0 : pick(13);
                    ASSERT_EQ(model.setWindow(id, start, count), d.owner.setWindow(uint8_t(id), start, count));
                }
                else
                {
                    uint32_t n = pick(4) == 0 ? model.length : pick(81);
                    ASSERT_EQ(model.setLength(n), d.owner.setLength(n));
                }
                expectSame(model, d, 80);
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
            a.owner.setLength(50);
            a.owner.setWindow(3, 0, 20);
            a.owner.setWindow(1, 30, 10);
            for (uint32_t i = 0; i < 40; i += 3)
                a.write(i, static_cast<int>(i) + 5);
            PolicyDriver b(pc.kind, pc.width, &resources);
            {
                WL source(a.owner.record, a.owner.policy, true);
                WL copy(nullptr, b.owner.policy, false);
                ASSERT_TRUE(copy.CopyFrom(source));
                b.owner.record = copy.GiveBack();
            }
            ASSERT_NE(a.owner.record, b.owner.record);
            EXPECT_EQ(a.owner.windows(), b.owner.windows());
            // Change the copy; the source keeps its values.
            b.write(3, 99);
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
                EXPECT_EQ(2, resources.refs(1000 + 6 + 5));  // index 6: both lists
                EXPECT_EQ(1, resources.refs(1000 + 3 + 5));  // index 3: overwritten in the copy
            }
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
                std::string before = snapshot(d, 110);
                bool done = false;
                for (long allowed = 0; !done && allowed < 200; ++allowed)
                {
                    bool ok;
                    PolicyDriver copy(pc.kind, pc.width, &resources);
                    {
                        klytest::FailAfter fail(allowed);
                        if (c.op == 'C')
                        {
                            WL source(d.owner.record, d.owner.policy, true);
                            WL target(nullptr, copy.owner.policy, false);
                            ok = target.CopyFrom(source);
                            copy.owner.record = target.GiveBack();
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
