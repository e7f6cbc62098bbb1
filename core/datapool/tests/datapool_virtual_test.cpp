// Virtual items: loading of virtual records, the scheduling of trigger runs
// by loads, observed items and events, reads and writes through scripts,
// reloading, malformed records and the lifetime of a record while its script
// runs.
#include "dp_test_support.h"

#include <deque>
#include <future>
#include <memory>
#include <thread>

#include "container/KlyChunkData.h"
#include "KlyDatapoolTrace.h"
#include "KlyTestMemory.h"
#include "events/KlyInternalEventSystem.h"
#include "trace/KlyTraceServer.h"

using namespace dptest;
using klytest::getU32;
using klytest::putU32;

namespace {

unsigned const R = 1;  // the context that reads and writes the virtual items (index 0)
unsigned const O = 2;  // another context (index 1)

enum Item : uint32_t
{
    iX,       // int32, observed by the virtual items
    iY,       // int32
    iV,       // virtual int32
    iVL,      // virtual list of int32
    iVS,      // virtual string
    iVRo,     // virtual int32 of a read-only class
    iVoid,    // virtual void: a trigger only
    iOther,   // int32 of the other context
    iVB,      // virtual bool
    iCount
};

// Byte code of the test interpreter: a tag byte naming the script, then
// instructions.
//   'k' int32   push an int32_t
//   't' byte    push a bool
//   's' text\0  push a string
//   'r' item    read an int32 item through the datapool and push it
//   'h'         call the test's hook
//   'f'         fail
struct Code
{
    explicit Code(char tag) : bytes{static_cast<uint8_t>(tag)} {}
    Code& k(int32_t v)
    {
        bytes.push_back('k');
        word(static_cast<uint32_t>(v));
        return *this;
    }
    Code& t(bool v)
    {
        bytes.push_back('t');
        bytes.push_back(v ? 1 : 0);
        return *this;
    }
    Code& s(std::string const& text)
    {
        bytes.push_back('s');
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return *this;
    }
    Code& r(uint32_t item)
    {
        bytes.push_back('r');
        word(item);
        return *this;
    }
    Code& hook()
    {
        bytes.push_back('h');
        return *this;
    }
    Code& fail()
    {
        bytes.push_back('f');
        return *this;
    }
    void word(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    operator std::vector<uint8_t>() const { return bytes; }
    std::vector<uint8_t> bytes;
};

// One entry of the operand stack's frame as a script found it.
struct Arg
{
    unsigned type;
    int64_t number;
    std::string text;
    bool operator==(Arg const& o) const { return type == o.type && number == o.number && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, Arg const& a)
{
    return os << "(" << a.type << "," << a.number << ",\"" << a.text << "\")";
}
Arg i32(int32_t v) { return Arg{KLY_TYPE_INT32, v, ""}; }
Arg boolean(bool v) { return Arg{KLY_TYPE_BOOL, v ? 1 : 0, ""}; }

struct Run
{
    char tag;
    std::vector<Arg> args;
};

// The script side of context R: interprets Code and records every run with
// the arguments it found on the stack.
class Scripts : public FakeCoreContext
{
public:
    Scripts(KlyTypeManager& types, DpCore& dp, KlyInternalEventSystemImpl* events)
        : FakeCoreContext(types, R, events), m_dp(dp)
    {
        script = [this](std::vector<uint8_t> const& code, KlyParameterStackImpl& stack) {
            return interpret(code, stack);
        };
    }

    std::vector<Run> runs;
    std::function<void()> onHook;

    // The arguments of the trigger runs so far.
    std::vector<bool> triggers() const
    {
        std::vector<bool> t;
        for (Run const& r : runs)
            if (r.tag == 'T')
                t.push_back(!r.args.empty() && r.args[0].number != 0);
        return t;
    }

private:
    bool interpret(std::vector<uint8_t> const& code, KlyParameterStackImpl& stack)
    {
        Run run{code.empty() ? '?' : static_cast<char>(code[0]), {}};
        for (unsigned i = 0; i < stack.GetLength(); ++i)
        {
            unsigned type = 0;
            stack.GetTypeId(i, type);
            Arg a{type, 0, ""};
            if (type == KLY_TYPE_INT32)
            {
                int32_t v = 0;
                stack.Scalar_ReadValue(i, type, &v, 4);
                a.number = v;
            }
            else if (type == KLY_TYPE_BOOL)
            {
                uint8_t v = 0;
                stack.Scalar_ReadValue(i, type, &v, 1);
                a.number = v;
            }
            else if (type == KLY_TYPE_STRING)
            {
                kly::container::String s;
                stack.Scalar_ReadObject(i, type, &s);
                a.text = s.getUTF8();
            }
            run.args.push_back(a);
        }
        runs.push_back(run);
        // Like the real interpreter, a script takes its arguments off the
        // stack; what it pushes then is its result.
        for (auto a = run.args.rbegin(); a != run.args.rend(); ++a)
        {
            kly::container::String text;
            uint64_t value = 0;
            bool popped = a->type == KLY_TYPE_STRING ? stack.Scalar_PopObject(a->type, &text)
                                                     : stack.Scalar_PopObject(a->type, &value);
            if (!popped)
                return false;
        }
        auto word = [&](size_t p) {
            uint32_t v = 0;
            for (int i = 0; i < 4; ++i)
                v |= static_cast<uint32_t>(code[p + i]) << (8 * i);
            return v;
        };
        for (size_t p = 1; p < code.size();)
        {
            switch (code[p++])
            {
            case 'k':
            {
                int32_t v = static_cast<int32_t>(word(p));
                p += 4;
                if (!stack.Scalar_PushValue(KLY_TYPE_INT32, &v, 4))
                    return false;
                break;
            }
            case 't':
            {
                uint8_t v = code[p++];
                if (!stack.Scalar_PushValue(KLY_TYPE_BOOL, &v, 1))
                    return false;
                break;
            }
            case 's':
            {
                std::string text(reinterpret_cast<char const*>(&code[p]));
                p += text.size() + 1;
                kly::container::String s(text.c_str());
                if (!stack.Scalar_PushObject(KLY_TYPE_STRING, &s))
                    return false;
                break;
            }
            case 'r':
            {
                uint32_t item = word(p);
                p += 4;
                int32_t v = 0;
                if (readValue(m_dp, R, item, KLY_TYPE_INT32, v) != S::OK)
                    return false;
                if (!stack.Scalar_PushValue(KLY_TYPE_INT32, &v, 4))
                    return false;
                break;
            }
            case 'h':
                if (onHook)
                    onHook();
                break;
            default:
                return false;
            }
        }
        return true;
    }

    DpCore& m_dp;
};

// A virtual record: six self-relative words, the two tables and the four
// scripts. Every offset is relative, so the record can be placed anywhere.
struct Record
{
    std::vector<uint32_t> observed;
    std::vector<std::pair<uint32_t, uint32_t>> events;
    std::vector<uint8_t> trigger, read, write, length;

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b(40, 0);
        size_t observedAt = b.size();
        for (uint32_t id : observed)
            append(b, id);
        size_t eventsAt = b.size();
        for (auto const& e : events)
        {
            append(b, e.first);
            append(b, e.second);
        }
        std::vector<uint8_t> const* scripts[4] = {&trigger, &read, &write, &length};
        size_t scriptAt[4];
        // Scripts follow each other unaligned.
        b.push_back(0xEE);
        for (int s = 0; s < 4; ++s)
        {
            scriptAt[s] = b.size();
            append(b, static_cast<uint32_t>(scripts[s]->size()));
            b.insert(b.end(), scripts[s]->begin(), scripts[s]->end());
        }
        put(b, 0, 24 - 0);
        put(b, 4, 32 - 4);
        put(b, 24, static_cast<uint32_t>(observed.size()));
        put(b, 28, static_cast<uint32_t>(observedAt - 28));
        put(b, 32, static_cast<uint32_t>(2 * events.size()));
        put(b, 36, static_cast<uint32_t>(eventsAt - 36));
        for (int s = 0; s < 4; ++s)
            put(b, 8 + 4 * s, static_cast<uint32_t>(scriptAt[s] - (8 + 4 * s)));
        return b;
    }
    static void append(std::vector<uint8_t>& b, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void put(std::vector<uint8_t>& b, size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

void publishOn(KlyInternalEventSystemImpl& events, unsigned group, unsigned event)
{
    KlyEventTractor* record = events.Create(events, group, event, event);
    ASSERT_NE(nullptr, record);
    KlyEvent ev(record);
    events.Publish(ev, nullptr);
    events.DecrementRef(*record);
    events.DeliverEvents();
}

// The standard record of iV: observes iX, iY and an item of the other
// context, listens to (1, 10); trigger answers true, read answers 42, write
// answers true.
Record standardRecord()
{
    Record r;
    r.observed = {iX, iY, iOther};
    r.events = {{1, 10}};
    r.trigger = Code('T').t(true);
    r.read = Code('R').k(42);
    r.write = Code('W').t(true);
    return r;
}

struct Fixture
{
    // The scripts subscribe on the fixture's event system unless another one
    // is given.
    explicit Fixture(KlyInternalEventSystemImpl* external = nullptr)
        : scripts(env.tm, dp, external != nullptr ? external : &events)
    {
        DatapoolDeclarationWriter w;
        w.addContext(R);
        w.addContext(O);
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));           // iX
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));           // iY
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindVirtualScalar, 0, 0));    // iV
        w.addItem(w.addClass(22, DpCore::KindVirtualList, 0, 0));                  // iVL
        w.addItem(w.addClass(KLY_TYPE_STRING, DpCore::KindVirtualScalar, 0, 0));   // iVS
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindVirtualScalar, 0, 0, 1)); // iVRo
        w.addItem(w.addClass(KLY_TYPE_VOID, DpCore::KindVirtualScalar, 0, 0));     // iVoid
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 1, 1));           // iOther
        w.addItem(w.addClass(KLY_TYPE_BOOL, DpCore::KindVirtualScalar, 0, 0));     // iVB
        declaration = w.bytes();
        EXPECT_TRUE(dp.LoadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &env.tm,
                                       nullptr));
        EXPECT_EQ(S::OK, dp.SetScriptContext(R, &scripts));
    }

    // Loads one group of values from a file that stays alive with the
    // fixture, as file number fileIndex.
    S load(std::vector<uint8_t> const& bytes, unsigned fileIndex)
    {
        files.push_back(bytes);
        std::vector<uint8_t> const& f = files.back();
        auto onUsage = [this](unsigned file, int change) { usage.emplace_back(file, change); };
        return dp.LoadValues(R, f.data(), static_cast<uint32_t>(f.size()), fileIndex,
                             DpCore::FileUsageCallback::fromCallable(onUsage), 0, true);
    }
    S load(uint32_t item, Record const& record, unsigned fileIndex = 1)
    {
        DatapoolValueWriter v;
        v.data(item, record.bytes());
        return load(v.bytes(), fileIndex);
    }

    void publish(unsigned group, unsigned event) { publishOn(events, group, event); }

    uint8_t flags(uint32_t item, unsigned context = 0) const { return DpCoreTestAccess::sideFlags(dp, context, item); }

    // Declared before the core: the core's teardown still reads the
    // declaration and the value files and unsubscribes through the script
    // context from the event system.
    TypeEnv env;
    KlyInternalEventSystemImpl events{false};
    std::vector<uint8_t> declaration;
    std::deque<std::vector<uint8_t>> files;
    std::vector<std::pair<unsigned, int>> usage;
    Scripts scripts;
    DpCore dp;
};

// Trace lines of the datapool core channel.
class TraceLines : public kly::tracing::TraceOutput
{
public:
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::container::String const& text) override
    {
        if (&channel == &KLY_Dp_Core)
            lines.push_back(text.getUTF8());
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
    bool has(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::vector<std::string> lines;
};

} // namespace

// --- Trigger scheduling -------------------------------------------------------

TEST(DatapoolVirtual, TriggerScheduling)
{
    // Steps: L load, X write an observed item, E deliver an event the item
    // listens to, F fetch. Expected: the trigger runs with their arguments.
    struct Case
    {
        char const* steps;
        std::vector<bool> triggers;
    };
    Case const cases[] = {
        {"LF", {true}},                // the load requests one run, with argument true
        {"LXF", {true}},               // a change in the same round requests no second run
        {"LXXF", {true}},
        {"LFF", {true}},               // a request runs once
        {"LEF", {false, true}},        // an event runs at once and leaves the request pending
        {"LFE", {true, false}},
        {"LFXF", {true, false}},       // the run read the observed item again: its change requests
        {"LFXXF", {true, false}},
        {"LFF" "XF" "XF", {true, false, false}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.steps);
        Fixture f;
        int32_t value = 0;
        for (char const* s = c.steps; *s != 0; ++s)
        {
            switch (*s)
            {
            case 'L': ASSERT_EQ(S::OK, f.load(iV, standardRecord())); break;
            case 'X': ASSERT_EQ(S::OK, writeValue(f.dp, R, iX, KLY_TYPE_INT32, ++value)); break;
            case 'E': f.publish(1, 10); break;
            case 'F': fetch(f.dp, R); break;
            }
        }
        EXPECT_EQ(c.triggers, f.scripts.triggers());
    }
}

TEST(DatapoolVirtual, TriggerAnswerDecidesWhetherTheItemChanged)
{
    // An observed virtual item is delivered after a trigger that answers
    // true, or that leaves no answer (it counts as changed), not after false.
    struct Case
    {
        std::vector<uint8_t> trigger;
        bool delivered;
    };
    Case const cases[] = {
        {Code('T').t(true), true},
        {Code('T').t(false), false},
        {Code('T'), true},           // missing return value
        {Code('T').k(1), true},      // not a bool: missing return value
        {{}, true},                  // no trigger script: the item still changes
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.trigger));
        Fixture f;
        Record r = standardRecord();
        r.trigger = c.trigger;
        ASSERT_EQ(S::OK, f.load(iV, r));
        fetch(f.dp, R);
        int32_t v = 0;
        ASSERT_EQ(S::OK, readValue(f.dp, R, iV, KLY_TYPE_INT32, v));  // observes iV
        f.publish(1, 10);
        std::vector<uint32_t> got = fetch(f.dp, R);
        EXPECT_EQ(c.delivered, std::find(got.begin(), got.end(), uint32_t(iV)) != got.end());
        if (!c.trigger.empty())
        {
            EXPECT_EQ((std::vector<bool>{true, false}), f.scripts.triggers());
        }
    }
}

TEST(DatapoolVirtual, LoadWithoutScriptContextOrTriggerScript)
{
    Fixture f;
    ASSERT_EQ(S::OK, f.dp.SetScriptContext(R, nullptr));
    ASSERT_EQ(S::OK, f.load(iV, standardRecord()));
    EXPECT_TRUE(f.usage.empty());
    EXPECT_EQ(0, f.flags(iX) & DpCore::FlagObserverList);
    ASSERT_EQ(S::OK, f.dp.SetScriptContext(R, &f.scripts));
    int32_t v = 0;
    EXPECT_EQ(S::NoScript, readValue(f.dp, R, iV, KLY_TYPE_INT32, v));

    // A void item is only its trigger; without one nothing is requested.
    Record r;
    r.observed = {iX};
    ASSERT_EQ(S::OK, f.load(iVoid, r));
    EXPECT_EQ((std::vector<std::pair<unsigned, int>>{{1, 1}}), f.usage);
    EXPECT_NE(0, f.flags(iX) & DpCore::FlagObserverList);
    EXPECT_NE(0, f.flags(iVoid) & DpCore::FlagChanged);
    fetch(f.dp, R);
    EXPECT_TRUE(f.scripts.runs.empty());
}

// --- Reads and writes -----------------------------------------------------------

TEST(DatapoolVirtual, ReadsRunTheReadScript)
{
    struct Case
    {
        char const* name;
        std::vector<uint8_t> read;
        unsigned word;
        S status;
        int32_t value;
        bool scriptRan;
    };
    Case const cases[] = {
        {"value", Code('R').k(42), R, S::OK, 42, true},
        {"silent", Code('R').k(42), R | KlyDpSilent, S::OK, 42, true},
        {"reads an item", Code('R').r(iY), R, S::OK, 5, true},
        {"no read script", {}, R, S::NoScript, -1, false},
        {"silent, no read script", {}, R | KlyDpSilent, S::NoScript, -1, false},
        {"script fails", Code('R').fail(), R, S::Unknown, -1, true},
        {"no return value", Code('R'), R, S::Unknown, -1, true},
        {"wrong return type", Code('R').t(true), R, S::Unknown, -1, true},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_EQ(S::OK, writeValue(f.dp, R, iY, KLY_TYPE_INT32, int32_t(5)));
        Record r = standardRecord();
        r.trigger.clear();
        r.read = c.read;
        ASSERT_EQ(S::OK, f.load(iV, r));
        // Delivering the observed item clears the mark the load left.
        ASSERT_EQ(S::OK, writeValue(f.dp, R, iX, KLY_TYPE_INT32, int32_t(1)));
        fetch(f.dp, R);
        ASSERT_EQ(0, f.flags(iX) & DpCore::FlagObserved);
        ASSERT_EQ(0, f.flags(iV) & DpCore::FlagObserved);
        uint8_t other = f.flags(iOther, 1);
        int32_t v = -1;
        EXPECT_EQ(c.status, readValue(f.dp, c.word, iV, KLY_TYPE_INT32, v));
        EXPECT_EQ(c.value, v);
        EXPECT_EQ(c.scriptRan, !f.scripts.runs.empty());
        bool silent = (c.word & KlyDpSilent) != 0;
        // The item itself is marked read in every case, its observed items
        // after a run; the item of another context is not this context's.
        EXPECT_EQ(!silent, (f.flags(iV) & DpCore::FlagObserved) != 0);
        EXPECT_EQ(!silent && c.scriptRan, (f.flags(iX) & DpCore::FlagObserved) != 0);
        EXPECT_EQ(other, f.flags(iOther, 1));
    }
}

TEST(DatapoolVirtual, WritesRunTheWriteScript)
{
    struct Case
    {
        char const* name;
        std::vector<uint8_t> write;
        S status;
        bool changed;
    };
    Case const cases[] = {
        {"changed", Code('W').t(true), S::OK, true},
        {"not changed", Code('W').t(false), S::OK, false},
        {"no write script", {}, S::NoScript, false},
        {"script fails", Code('W').t(true).fail(), S::Unknown, true},
        {"no return value", Code('W'), S::Unknown, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        Record r = standardRecord();
        r.trigger.clear();
        r.write = c.write;
        ASSERT_EQ(S::OK, f.load(iV, r));
        fetch(f.dp, R);
        int32_t v = 0;
        ASSERT_EQ(S::OK, readValue(f.dp, R, iV, KLY_TYPE_INT32, v));  // observed from now on
        fetch(f.dp, R);
        f.scripts.runs.clear();
        EXPECT_EQ(c.status, writeValue(f.dp, R, iV, KLY_TYPE_INT32, int32_t(77)));
        if (!c.write.empty())
        {
            ASSERT_EQ(1u, f.scripts.runs.size());
            EXPECT_EQ((std::vector<Arg>{i32(77)}), f.scripts.runs[0].args);
        }
        std::vector<uint32_t> got = fetch(f.dp, R);
        EXPECT_EQ(c.changed, got == std::vector<uint32_t>{iV});
    }
}

TEST(DatapoolVirtual, ChecksBeforeAnyScript)
{
    Fixture f;
    Record r = standardRecord();
    r.trigger.clear();
    ASSERT_EQ(S::OK, f.load(iVRo, r));
    ASSERT_EQ(S::OK, f.load(iV, r));
    int32_t v = 0;
    EXPECT_EQ(S::ReadOnly, writeValue(f.dp, R, iVRo, KLY_TYPE_INT32, int32_t(1)));
    EXPECT_EQ(S::OK, readValue(f.dp, R, iVRo, KLY_TYPE_INT32, v));
    EXPECT_EQ(S::WrongType, readValue(f.dp, R, iV, KLY_TYPE_UINT32, v));
    int16_t shortBuffer = 0;
    EXPECT_EQ(S::InvalidBuffer, readValue(f.dp, R, iV, KLY_TYPE_INT32, shortBuffer));
    EXPECT_EQ(1u, f.scripts.runs.size());

    // Without a script context the item answers Unknown and is still read.
    fetch(f.dp, R);
    ASSERT_EQ(S::OK, f.dp.SetScriptContext(R, nullptr));
    EXPECT_EQ(S::Unknown, readValue(f.dp, R, iV, KLY_TYPE_INT32, v));
    EXPECT_NE(0, f.flags(iV) & DpCore::FlagObserved);
    EXPECT_EQ(S::Unknown, writeValue(f.dp, R, iV, KLY_TYPE_INT32, v));
    // Nothing loaded: no script.
    ASSERT_EQ(S::OK, f.dp.SetScriptContext(R, &f.scripts));
    EXPECT_EQ(S::NoScript, writeValue(f.dp, R, iVB, KLY_TYPE_BOOL, uint8_t(1)));
    EXPECT_EQ(1u, f.scripts.runs.size());
}

TEST(DatapoolVirtual, ListElementsAndLength)
{
    Fixture f;
    Record r;
    r.read = Code('R').k(30);
    r.write = Code('W').t(true);
    r.length = Code('L').k(5);
    ASSERT_EQ(S::OK, f.load(iVL, r));

    int32_t v = 0;
    DpReference read(R, iVL, 3);
    EXPECT_EQ(S::OK, locked(f.dp, read, 0, [&](DpReference& x) {
                  return f.dp.ReadValue(x, KLY_TYPE_INT32, &v, 4);
              }));
    EXPECT_EQ(30, v);
    DpReference write(R, iVL, 2);
    int32_t nine = 9;
    EXPECT_EQ(S::OK, locked(f.dp, write, 0, [&](DpReference& x) {
                  return f.dp.WriteObject(x, KLY_TYPE_INT32, &nine);
              }));
    unsigned length = 0;
    DpReference len(R, iVL);
    EXPECT_EQ(S::OK, locked(f.dp, len, 0, [&](DpReference& x) { return f.dp.GetLength(x, length); }));
    EXPECT_EQ(5u, length);
    ASSERT_EQ(3u, f.scripts.runs.size());
    // The element index goes first, as int32_t; then the value.
    EXPECT_EQ((std::vector<Arg>{i32(3)}), f.scripts.runs[0].args);
    EXPECT_EQ((std::vector<Arg>{i32(2), i32(9)}), f.scripts.runs[1].args);
    EXPECT_TRUE(f.scripts.runs[2].args.empty());
    EXPECT_EQ('L', f.scripts.runs[2].tag);

    // Element operations name the element type; a negative length is none.
    DpReference wrong(R, iVL, 0);
    EXPECT_EQ(S::WrongType, locked(f.dp, wrong, 0, [&](DpReference& x) {
                  return f.dp.ReadValue(x, 22, &v, 4);
              }));
    Record negative = r;
    negative.length = Code('L').k(-1);
    ASSERT_EQ(S::OK, f.load(iVL, negative, 2));
    DpReference len2(R, iVL);
    length = 7;
    EXPECT_EQ(S::Unknown, locked(f.dp, len2, 0, [&](DpReference& x) { return f.dp.GetLength(x, length); }));
    EXPECT_EQ(7u, length);
}

TEST(DatapoolVirtual, TextsAndBoolValues)
{
    Fixture f;
    Record text;
    text.read = Code('R').s("abc");
    text.write = Code('W').t(false);
    ASSERT_EQ(S::OK, f.load(iVS, text));
    std::string s;
    EXPECT_EQ(S::OK, readString(f.dp, R, iVS, s));
    EXPECT_EQ("abc", s);
    char buffer[8] = {0};
    DpReference byValue(R, iVS);
    EXPECT_EQ(S::OK, locked(f.dp, byValue, 0, [&](DpReference& x) {
                  return f.dp.ReadValue(x, KLY_TYPE_STRING, buffer, sizeof(buffer));
              }));
    EXPECT_STREQ("abc", buffer);
    unsigned size = 0;
    DpReference sized(R, iVS);
    EXPECT_EQ(S::OK, locked(f.dp, sized, 0, [&](DpReference& x) {
                  return f.dp.GetSize(x, KLY_TYPE_STRING, size);
              }));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(S::OK, writeString(f.dp, R, iVS, "xyz"));
    EXPECT_EQ((std::vector<Arg>{Arg{KLY_TYPE_STRING, 0, "xyz"}}), f.scripts.runs.back().args);

    // A bool is delivered as 0 or 1 and handed to the script as 0 or 1.
    Record flag;
    flag.read = Code('R').t(true);
    flag.write = Code('W').t(true);
    ASSERT_EQ(S::OK, f.load(iVB, flag, 2));
    uint8_t b = 0;
    EXPECT_EQ(S::OK, readValue(f.dp, R, iVB, KLY_TYPE_BOOL, b));
    EXPECT_EQ(1, b);
    EXPECT_EQ(S::OK, writeValue(f.dp, R, iVB, KLY_TYPE_BOOL, uint8_t(7)));
    EXPECT_EQ((std::vector<Arg>{boolean(true)}), f.scripts.runs.back().args);
    EXPECT_EQ(1, f.scripts.runs.back().args[0].number);
}

// --- Reloading and release --------------------------------------------------------

TEST(DatapoolVirtual, ReloadUndoesTheEarlierRecordFirst)
{
    Fixture f;
    Record a = standardRecord();
    a.observed = {iX};
    a.events = {{1, 10}, {1, 20}};
    Record b = standardRecord();
    b.observed = {iY, iX};
    b.events = {{1, 10}, {1, 30}};
    b.trigger = Code('U').t(true);
    ASSERT_EQ(S::OK, f.load(iV, a, 2));
    ASSERT_EQ(S::OK, f.load(iV, b, 3));
    // The earlier file's use ends, the new one's starts.
    EXPECT_EQ((std::vector<std::pair<unsigned, int>>{{2, 1}, {2, -1}, {3, 1}}), f.usage);
    EXPECT_EQ(3u, DpCoreTestAccess::sourceFile(f.dp, 0, iV));
    // The request of the first load was still pending: the item runs its new
    // trigger once, as loaded.
    fetch(f.dp, R);
    ASSERT_EQ(1u, f.scripts.runs.size());
    EXPECT_EQ('U', f.scripts.runs[0].tag);
    EXPECT_EQ((std::vector<Arg>{boolean(true)}), f.scripts.runs[0].args);
    f.scripts.runs.clear();

    // Only the new record's events reach the item; the one both share still
    // does, once.
    f.publish(1, 20);
    EXPECT_TRUE(f.scripts.runs.empty());
    f.publish(1, 30);
    f.publish(1, 10);
    ASSERT_EQ(2u, f.scripts.runs.size());
    EXPECT_EQ('U', f.scripts.runs[0].tag);
    EXPECT_EQ('U', f.scripts.runs[1].tag);

    // Observations: iX is observed once (by the new record), iY too; ending
    // the new record's observations leaves no list behind.
    EXPECT_NE(0, f.flags(iX) & DpCore::FlagObserverList);
    EXPECT_NE(0, f.flags(iY) & DpCore::FlagObserverList);
    Record none;
    ASSERT_EQ(S::OK, f.load(iV, none, 4));
    EXPECT_EQ(0, f.flags(iX) & DpCore::FlagObserverList);
    EXPECT_EQ(0, f.flags(iY) & DpCore::FlagObserverList);
    f.scripts.runs.clear();
    f.publish(1, 10);
    f.publish(1, 30);
    EXPECT_TRUE(f.scripts.runs.empty());
}

TEST(DatapoolVirtual, SubscriptionsEndWithTheRecords)
{
    klytest::MemoryBalance balance;
    {
        KlyInternalEventSystemImpl events(false);
        {
            Fixture f(&events);
            ASSERT_EQ(S::OK, f.load(iV, standardRecord()));
            fetch(f.dp, R);
            f.dp.Clear();
            EXPECT_FALSE(f.dp.isLoaded());
            EXPECT_EQ((std::vector<std::pair<unsigned, int>>{{1, 1}, {1, -1}}), f.usage);
            f.scripts.runs.clear();
            publishOn(events, 1, 10);
            EXPECT_TRUE(f.scripts.runs.empty());
        }
        {
            // Released by the core's teardown.
            Fixture f(&events);
            ASSERT_EQ(S::OK, f.load(iV, standardRecord()));
        }
        // No subscription is left to call into the cores that are gone.
        publishOn(events, 1, 10);
    }
    EXPECT_EQ(0, balance.leaked());
}

// --- Malformed records -------------------------------------------------------------

TEST(DatapoolVirtual, MalformedRecordsAreRefused)
{
    // Patches of a valid file: (offset from the record, value), or of the
    // entry itself. Each refused record leaves the item without a holder and
    // the file unused.
    struct Case
    {
        char const* name;
        int target;  // -1: the entry; else an offset inside the record
        uint32_t value;
        bool fromEnd;  // value is an offset that makes the target point this many bytes before the file end
    };
    Case const cases[] = {
        {"valid", 0, 24, false},
        {"record past the end", -1, 0, true},
        {"record cut by the end", -1, 20, true},
        {"record before the start", -1, 0x80000000u, false},
        {"observed count too large", 24, 0x40000000u, false},
        {"observed table leaves the file", 28, 0x7FFFFFF0u, false},
        {"event count too large", 32, 0x3FFFFFFFu, false},
        {"observed table word before the start", 0, 0xFFFFFF00u, false},
        {"event table leaves the file", 36, 0x7FFFFFF0u, false},
        {"script longer than the file", -2, 0x7FFFFFFFu, false},
        {"script word leaves the file", 12, 0x7FFFFFF0u, false},
        {"script count cut by the end", 16, 2, true},
        {"observed item does not exist", 40, iCount, false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        DatapoolValueWriter w;
        Record r = standardRecord();
        w.data(iV, r.bytes());
        std::vector<uint8_t> bytes = w.bytes();
        size_t entry = getU32(bytes, 100);
        size_t record = entry + getU32(bytes, entry);
        size_t size = bytes.size();
        if (c.target == -1)
            putU32(bytes, entry, static_cast<uint32_t>(c.fromEnd ? size - c.value - entry : c.value));
        else if (c.target == -2)
        {
            // The read script's count.
            size_t word = record + 12;
            putU32(bytes, word + getU32(bytes, word), c.value);
        }
        else
        {
            size_t at = record + static_cast<size_t>(c.target);
            putU32(bytes, at, static_cast<uint32_t>(c.fromEnd ? size - c.value - at : c.value));
        }
        // An exact copy: reading past the end is caught by the sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
        memcpy(exact.get(), bytes.data(), size);
        auto onUsage = [&f](unsigned file, int change) { f.usage.emplace_back(file, change); };
        ASSERT_EQ(S::OK, f.dp.LoadValues(R, exact.get(), static_cast<uint32_t>(size), 1,
                                         DpCore::FileUsageCallback::fromCallable(onUsage), 0, true));
        bool valid = std::string(c.name) == "valid";
        EXPECT_EQ(valid, !f.usage.empty());
        int32_t v = 0;
        EXPECT_EQ(valid ? S::OK : S::NoScript, readValue(f.dp, R, iV, KLY_TYPE_INT32, v));
        if (!valid)
        {
            EXPECT_TRUE(f.scripts.runs.empty());
        }
        f.dp.Clear();  // before the exact copy goes
    }
}

TEST(DatapoolVirtual, RefusedRecordKeepsTheEarlierOne)
{
    Fixture f;
    ASSERT_EQ(S::OK, f.load(iV, standardRecord()));
    DatapoolValueWriter w;
    w.data(iV, standardRecord().bytes());
    std::vector<uint8_t> bytes = w.bytes();
    size_t entry = getU32(bytes, 100);
    putU32(bytes, entry, static_cast<uint32_t>(bytes.size() - entry));
    ASSERT_EQ(S::OK, f.load(bytes, 2));
    EXPECT_EQ((std::vector<std::pair<unsigned, int>>{{1, 1}}), f.usage);
    int32_t v = 0;
    EXPECT_EQ(S::OK, readValue(f.dp, R, iV, KLY_TYPE_INT32, v));
    EXPECT_EQ(42, v);
}

// --- Lifetime while a script runs ------------------------------------------------

TEST(DatapoolVirtual, NothingIsReleasedWhileAScriptRuns)
{
    Fixture f;
    Record r = standardRecord();
    r.trigger.clear();
    r.read = Code('R').hook().k(42);
    ASSERT_EQ(S::OK, f.load(iV, r));
    ASSERT_EQ(S::OK, writeValue(f.dp, R, iX, KLY_TYPE_INT32, int32_t(1)));
    fetch(f.dp, R);
    ASSERT_EQ(0, f.flags(iX) & DpCore::FlagObserved);
    DatapoolValueWriter other;
    other.data(iV, standardRecord().bytes());
    std::vector<uint8_t> otherFile = other.bytes();
    bool checked = false;
    f.scripts.onHook = [&] {
        checked = true;
        EXPECT_TRUE(f.dp.isScriptRunning());
        f.dp.Clear();
        EXPECT_TRUE(f.dp.isLoaded());
        f.dp.Unload();
        EXPECT_TRUE(f.dp.isLoaded());
        EXPECT_EQ(S::Unknown, f.dp.LoadValues(R, otherFile.data(), static_cast<uint32_t>(otherFile.size()), 2,
                                              DpCore::FileUsageCallback(&noUsage), 0, true));
    };
    int32_t v = 0;
    EXPECT_EQ(S::OK, readValue(f.dp, R, iV, KLY_TYPE_INT32, v));
    EXPECT_TRUE(checked);
    EXPECT_EQ(42, v);
    // The record was still there after the script: its observed items were read.
    EXPECT_NE(0, f.flags(iX) & DpCore::FlagObserved);
    EXPECT_EQ((std::vector<std::pair<unsigned, int>>{{1, 1}}), f.usage);
    EXPECT_FALSE(f.dp.isScriptRunning());
    f.dp.Clear();
    EXPECT_FALSE(f.dp.isLoaded());
}

TEST(DatapoolVirtual, ClearOnAnotherThreadIsRefusedWhileAScriptRuns)
{
    Fixture f;
    Record r = standardRecord();
    r.read = Code('R').hook().k(42);
    ASSERT_EQ(S::OK, f.load(iV, r));
    fetch(f.dp, R);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    f.scripts.onHook = [&] {
        entered.set_value();
        released.wait();
    };
    S status = S::Unknown;
    int32_t v = 0;
    std::thread reader([&] { status = readValue(f.dp, R, iV, KLY_TYPE_INT32, v); });
    entered.get_future().wait();
    f.dp.Clear();
    EXPECT_TRUE(f.dp.isLoaded());
    std::vector<uint8_t> const& file = f.files.back();
    EXPECT_EQ(S::Unknown, f.dp.LoadValues(R, file.data(), static_cast<uint32_t>(file.size()), 1,
                                          DpCore::FileUsageCallback(&noUsage), 0, true));
    release.set_value();
    reader.join();
    EXPECT_EQ(S::OK, status);
    EXPECT_EQ(42, v);
    f.dp.Clear();
    EXPECT_FALSE(f.dp.isLoaded());
}

// --- Trace texts ------------------------------------------------------------------

TEST(DatapoolVirtual, TraceTexts)
{
    static TraceLines capture;  // the server keeps the output
    kly::tracing::TraceServer::startup();
    kly::tracing::TraceServer::addOutput(capture);
    kly::tracing::TraceServer::setChannelMask(KLY_Dp_Core, kly::tracing::TraceLevelDebug |
                                                               kly::tracing::TraceLevelError);
    {
        Fixture f;
        Record r = standardRecord();
        r.observed = {iX};
        r.read = Code('R');
        ASSERT_EQ(S::OK, f.load(iV, r));
        ASSERT_EQ(S::OK, writeValue(f.dp, R, iX, KLY_TYPE_INT32, int32_t(3)));
        fetch(f.dp, R);
        int32_t v = 0;
        readValue(f.dp, R, iV, KLY_TYPE_INT32, v);
        Record none;
        ASSERT_EQ(S::OK, f.load(iVoid, none, 2));
        DatapoolValueWriter w;
        w.data(iV, r.bytes());
        std::vector<uint8_t> bytes = w.bytes();
        putU32(bytes, getU32(bytes, 100), 0x7FFFFFF0u);
        ASSERT_EQ(S::OK, f.load(bytes, 3));
    }
    kly::tracing::TraceServer::setChannelMask(KLY_Dp_Core, 0);
    kly::tracing::TraceServer::removeOutput(capture);
    kly::tracing::TraceServer::shutdown();
    std::string const loaded = "item:2[4294967295],ctx:1";
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_Load] of " + loaded));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_Load] " + loaded + " 1 events"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_Load] 2 observes grp: 1 ev:10"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_Load] " + loaded + " 1 items"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_RequestExec] exeuction for 2"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_RequestExec] no execution for 2"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_RequestExec] no exeuction for 6"));
    EXPECT_TRUE(capture.has("[DpCore::Fetch] 2 may request execution"));
    EXPECT_TRUE(capture.has("[DpCore::Fetch] execution of 2 is not necessary"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_OnTrigger] for item:2[0],ctx:1"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_OnTrigger] executing onTringger for item:2[0],ctx:1"));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_Scalar_ReadValue] missing return value for " + loaded));
    EXPECT_TRUE(capture.has("[DpCore::priv_virtual_Load] malformed virtual record for " + loaded));
}
