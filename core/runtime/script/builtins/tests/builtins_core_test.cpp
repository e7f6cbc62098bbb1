// Built-in functions and event operations on a real core runtime: scripts
// reach the functions through eMkClosureForeignFunction and
// eExecuteClosure; the core steps on a loop that never runs, its timer on a
// manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DefaultDescriptors.h"
#include "KlyActionInterpreterImpl.h"
#include "KlyBuiltinFunctions.h"
#include "KlyCoreRuntimeImpl.h"
#include "KlyCoreTimerImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyDatapoolInterface.h"
#include "KlyFakeTextEngine.h"
#include "KlyFontResourceFixture.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyRecordingDatapoolAccess.h"
#include "KlyResourcerImpl.h"
#include "KlyScriptAssembler.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "workloop/KlyWorkLoop.h"
#include "report/KlyReport.h"
#include "system/KlyManualClock.h"
#include "types/KlyTypeIds.h"

namespace {

using klytest::ScriptAssembler;
using kly::container::String;
typedef std::vector<std::string> Texts;

// Collects reports while it lives. The constructor empties the shared list, so a test sees none
// from earlier tests, and the destructor puts an empty callback back. Two instances at once would
// disturb each other.
struct Reports
{
    Reports()
    {
        all().clear();
        KlyReport::setReporterCallback(KlyReporterFunctor(&Reports::on));
    }
    ~Reports() { KlyReport::setReporterCallback(KlyReporterFunctor()); }
    static Texts& all()
    {
        // Static, because the callback is a static function and has no instance to write to.
        static Texts r;
        return r;
    }
    static void on(KlyReportMsgData const& r)
    {
        // Signals are left out, so they cannot disturb the comparisons of the whole list.
        if (r.type == KlyReportMsgData::MsgTypeSignal)
            return;
        // One line per report, "<type> <sender>: <text>", for example "3 KlyCoreRuntime:
        // traceString 'hello'".
        all().push_back(std::to_string(static_cast<int>(r.type)) + " " + r.sender.getUTF8() + ": " +
                        (r.text.isEmpty() ? "" : r.text.getUTF8()));
    }
    static std::string lastScriptError()
    {
        std::string last;
        // The prefix has 12 characters and a blank follows it, so the message begins at 13. Later
        // matches replace earlier ones; without a match the result is empty.
        for (std::string const& t : all())
            if (t.compare(0, 12, "1 KlyScript:") == 0)
                last = t.substr(13);
        return last;
    }
};

// Accepts and records language switches; the other calls answer Unknown.
class FakeDatapool : public KlyDatapoolInterface
{
public:
    typedef KlyDatapoolStatus S;
    S loadContextValues(unsigned) override { return S::Unknown; }
    S checkContext(unsigned) override { return S::Unknown; }
    S setVariant(unsigned, uint32_t, uint32_t) override { return S::Unknown; }
    S getVariant(unsigned, uint32_t, uint32_t&) override { return S::Unknown; }
    S getVariantName1(uint32_t, char*, unsigned) override { return S::Unknown; }
    S getVariantName2(uint32_t, char*, unsigned) override { return S::Unknown; }
    S setLanguage(unsigned context, uint32_t group, uint32_t language) override
    {
        // Kept as {context, group, language}, in the order of the calls.
        switches.push_back({context, group, language});
        return S::OK;
    }
    S getLanguage(unsigned, uint32_t, uint32_t&) override { return S::Unknown; }
    S getLanguageName1(uint32_t, char*, unsigned) override { return S::Unknown; }
    S getLanguageName2(uint32_t, char*, unsigned) override { return S::Unknown; }
    S getLanguageName3(uint32_t, char*, unsigned) override { return S::Unknown; }
    S getDeclarationText(char*, unsigned) override { return S::Unknown; }
    S addSelectionObserver(void const*, unsigned, uint32_t, KlyFunctor0<void> const&) override { return S::Unknown; }
    S removeSelectionObserver(void const*) override { return S::Unknown; }
    S listLanguageTexts(unsigned, uint32_t, uint32_t) override { return S::Unknown; }
    S listLanguageNames2(unsigned, uint32_t, uint32_t) override { return S::Unknown; }
    S listVariantIds(unsigned, uint32_t, uint32_t) override { return S::Unknown; }
    S listLanguageNames3(unsigned, uint32_t, uint32_t) override { return S::Unknown; }
    S listLanguageIds(unsigned, uint32_t, uint32_t) override { return S::Unknown; }
    std::vector<std::vector<uint32_t>> switches;
};

// Item 7 is a list of length 10 whose windows the test sets.
class ListAccess : public klytest::RecordingDatapoolAccess
{
public:
    KlyDatapoolStatus getType(unsigned, uint32_t item, unsigned& type, bool) override
    {
        // The 30 for item 7 is what the trace_dp test finds in its text.
        type = item == 7 ? 30u : 7u;
        return KlyDatapoolStatus::OK;
    }
    KlyDatapoolStatus getListLength(unsigned context, uint32_t item, unsigned& length) override
    {
        // Recorded before the item is checked, so a request for an item that is no list leaves its
        // context here as well.
        contexts.push_back(context);
        if (item != 7)
            return KlyDatapoolStatus::WrongType;
        length = 10;
        return KlyDatapoolStatus::OK;
    }
    KlyDatapoolStatus enumerateListWindows(unsigned, uint32_t, KlyDpWindowCallback const& callback) override
    {
        // Calls back before it returns. The second number of a window is its first index and the
        // third its length: {0, 2, 3} covers the indexes 2 to 4.
        for (auto const& w : windows)
            callback(w[0], w[1], w[2]);
        return KlyDatapoolStatus::OK;
    }
    std::vector<std::vector<unsigned>> windows;
    std::vector<unsigned> contexts;
};

// What the core sees of its model. Datapool and resourcer are null until a test sets them; they
// are borrowed, not owned.
class TestModel : public klytest::NullModelContext
{
public:
    uint32_t getModelId() override { return 7; }
    KlyDatapoolAccess* getDatapoolAccess() override { return &access; }
    KlyExternalEventSystemImpl* getEventSystem() override { return &external; }
    KlyDatapoolInterface* getDatapool() override { return datapool; }
    KlyResourcer* getResourcer() override { return resourcer; }
    uint32_t getFunctionIndex(char const* name) override
    {
        // The position in the list is the index by which scripts call the function. A name that is
        // not listed gives 0xFFFFFFFF, which leaves the built-in unbound.
        for (size_t i = 0; i < functions.size(); ++i)
            if (functions[i] == name)
                return static_cast<uint32_t>(i);
        return 0xFFFFFFFFu;
    }
    KlyExternalEventSystemImpl external;
    ListAccess access;
    KlyDatapoolInterface* datapool = nullptr;
    KlyResourcer* resourcer = nullptr;
    std::vector<std::string> functions;
};

std::vector<std::string> allBuiltins()
{
    std::vector<std::string> names;
    // Takes the table in its own order, so with the default list a function's index in scripts
    // equals its place in the table.
    for (unsigned i = 0; i < KlyCoreBuiltinCount; ++i)
        names.push_back(klyBuiltinFunctions()[i].name);
    return names;
}

// One core of user 1 with its timer; records what its internal event
// system delivers as "<group>:<id>" plus the first integer parameter.
class Core
{
public:
    explicit Core(std::vector<std::string> functions = allBuiltins())
    {
        // Has to come before create(), which looks up the names of the built-ins in the model.
        model.functions = functions;
        core = KlyCoreRuntimeImpl::create(1, &model, nullptr, &types, &loop, nullptr);
        timer.reset(new KlyCoreTimerImpl(loop, core, KlyCoreTimerDispatcher(core, &KlyCoreRuntimeImpl::prepareStep)));
        core->registerInterface(static_cast<KlyCoreTimer*>(timer.get()), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        // Counts the calls, so that a test can tell one shutdown request from several.
        core->setShutdownHook(KlyFunctor0<void>::fromCallable([this] { ++shutdowns; }));
        // Users 1 and 2 take everything from the external system, so forwardedTo() can count what
        // arrives for either.
        model.external.Subscribe(1, 0, 0, SubscribeToAll);
        model.external.Subscribe(2, 0, 0, SubscribeToAll);
        // The pointer to this object identifies the subscription, and the destructor needs the
        // same one to end it.
        events().Subscribe(SubscribeToAll, 0, 0, this,
                           KlyInternalEventSystemImpl::Handler::fromCallable([this](KlyEventHandle e) { record(e); }));
    }
    ~Core()
    {
        // The handler captures this object, so the subscription ends first. The timer refers to
        // the core and goes before it. The model, the loop and the type manager are members and
        // outlive the destructor body.
        events().Unsubscribe(SubscribeToAll, 0, 0, this);
        core->registerInterface(nullptr, KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        timer.reset();
        KlyCoreRuntimeImpl::destroy(core);
    }

    KlyInternalEventSystemImpl& events() { return *core->getEventSystem(); }
    KlyActionInterpreterImpl& interpreter()
    {
        // The context holds the interpreter by its interface, whereas the tests need its operand
        // stack and the execution of raw code.
        return *static_cast<KlyActionInterpreterImpl*>(core->getCoreContext()->actionInterpreter);
    }
    KlyParameterStackImpl& stack() { return interpreter().operandStack(); }
    uint32_t id(char const* name) { return model.getFunctionIndex(name); }
    // Appends the call of a built-in: closure, then its execution.
    ScriptAssembler& call(ScriptAssembler& a, char const* name)
    {
        // The arguments have to be on the stack before this, since the closure goes on top of them
        // and is taken off by its execution.
        return a.op("eMkClosureForeignFunction").u32(id(name)).op("eExecuteClosure");
    }
    bool run(ScriptAssembler const& a)
    {
        std::vector<uint8_t> const& code = a.code();
        // The code is only lent for the duration of the call, so a test may run the same assembler
        // again.
        return interpreter().execute(code.data(), static_cast<uint32_t>(code.size()), &resolver,
                                     core->getCoreContext());
    }
    int32_t popI32()
    {
        // A value that none of the tests expects, so a pop that writes nothing cannot pass for a
        // result of 0.
        int32_t v = 0x55555555;
        EXPECT_TRUE(stack().Scalar_PopValue(KLY_TYPE_INT32, &v, 4));
        return v;
    }
    bool popBool()
    {
        uint8_t v = 9;
        EXPECT_TRUE(stack().Scalar_PopValue(KLY_TYPE_BOOL, &v, 1));
        return v != 0;
    }
    std::string popString()
    {
        String s;
        EXPECT_TRUE(stack().Scalar_PopObject(KLY_TYPE_STRING, &s));
        return s.isEmpty() ? "" : s.getUTF8();
    }
    // Events left on the operand stack are dropped with their references.
    void dropEvents()
    {
        unsigned type = 0;
        while (stack().GetLength() > 0 && stack().GetTypeId(stack().GetLength() - 1, type) && type == KLY_TYPE_EVENT)
        {
            KlyResourceHandle h;
            stack().Scalar_PopObject(KLY_TYPE_EVENT, &h);
        }
    }
    // Returns what was delivered since the last call and leaves the list empty, so a test can
    // check one phase after another.
    Texts take()
    {
        Texts out;
        out.swap(seen);
        return out;
    }
    // Moves the time and runs the timeouts that are due. An event published by them still needs a
    // processStep() to be delivered.
    void advance(unsigned ms)
    {
        clock.advanceMs(ms);
        timer->executeTimeouts();
    }
    // Fetching takes the events away, so the count covers those since the last call. Tests also
    // call it just to drop earlier ones.
    unsigned forwardedTo(uint16_t user)
    {
        unsigned n = 0;
        model.external.Fetch(user, KlyExternalEventSystemImpl::Handler::fromCallable([&](KlyEventHandle) { ++n; }));
        return n;
    }

    // Called from within a delivery, which lets a test run a script while an event is current.
    // Tests reset it before the locals it captures go away.
    std::function<void(KlyEventHandle const&)> onEvent;
    KlyManualClock clock{0, 1000};
    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    TestModel model;
    klytest::RecordingPlaceholderResolver resolver;
    // Released through KlyCoreRuntimeImpl::destroy() in the destructor.
    KlyCoreRuntimeImpl* core = nullptr;
    std::unique_ptr<KlyCoreTimerImpl> timer;
    int shutdowns = 0;

private:
    void record(KlyEventHandle const& h)
    {
        KlyEvent e(h);
        unsigned group = 0, event = 0;
        e.getSystem()->GetGroupId(e, group);
        e.getSystem()->GetEventId(e, event);
        if (group == 5)
            return; // step markers and results
        std::string text = std::to_string(group) + ":" + std::to_string(event);
        int32_t first = 0;
        KlyEvent r(h);
        // Fails if the event has no integer as its first parameter, and the text then stays
        // without a value: "6:2" as against "6:1=42".
        if (e.getSystem()->ReadValue(r, 0, KLY_TYPE_INT32, &first, 4))
            text += "=" + std::to_string(first);
        // Noted before the hook runs, so an event comes ahead of those that the hook's script
        // sends.
        seen.push_back(text);
        if (onEvent)
            onEvent(h);
    }
    Texts seen;
};

// Nine bytes, group and event with the lowest byte first: eventId(6, 0x0201, 0) is 6 0 0 0 1 2 0 0
// 0. With flag 1 the event also goes to the external system; with 0 it stays inside the core.
std::vector<uint8_t> eventId(uint32_t group, uint32_t event, uint8_t flag)
{
    return {static_cast<uint8_t>(group), static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group >> 16),
            static_cast<uint8_t>(group >> 24), static_cast<uint8_t>(event), static_cast<uint8_t>(event >> 8),
            static_cast<uint8_t>(event >> 16), static_cast<uint8_t>(event >> 24), flag};
}

ScriptAssembler& pushEventId(ScriptAssembler& a, std::vector<uint8_t> const& bytes)
{
    return a.op("ePushData").u32(KLY_TYPE_EVENT_ID).data(bytes);
}

// ---------------------------------------------------------------- built-ins

TEST(BuiltinsOnACore, AModelWithoutTheNameLeavesItUnboundAndACallReportsIt)
{
    // Has to exist before the core, because the built-ins are registered, and traced, while the
    // core is created.
    klytest::TraceRecorder trace({&KLY_CoreRuntime});
    Reports reports;
    // Just these two names are known, with abs at index 0. Registering any other built-in, such as
    // rand, fails with a trace and does not stop the creation of the core.
    Core c({"abs", "sinf"});
    EXPECT_TRUE(trace.contains("KlyCoreRuntime: failed to add action rand"));
    EXPECT_TRUE(trace.contains("KlyCoreRuntime: added action abs"));
    ScriptAssembler a;
    a.pushInt(-5);
    c.call(a, "abs");
    // Nothing is bound to index 9, so the script ends there and the 1 after it is never pushed.
    // The run still returns true, and the result of abs stays on the stack.
    a.op("eMkClosureForeignFunction").u32(9).op("eExecuteClosure").pushInt(1);
    EXPECT_TRUE(c.run(a));
    EXPECT_EQ(c.popI32(), 5);
    EXPECT_EQ(c.stack().GetLength(), 0u) << "the script ended at the unbound call";
    ASSERT_FALSE(Reports::all().empty());
    EXPECT_EQ(Reports::all().back(), "1 KLY_ActionInterpreter: user action not found: '9'");
}

TEST(BuiltinsOnACore, RequestRunlevelCallsTheShutdownHookForZeroAndBelow)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime});
    Core c;
    struct Case
    {
        int32_t level;
        int shutdowns;
    } const cases[] = {{1, 0}, {0, 1}, {-1, 1}, {2147483647, 0}};
    // Levels 1 and 2147483647 leave the hook alone, while 0 and -1 call it once each.
    for (Case const& k : cases)
    {
        // The core serves all the cases, so the count starts again in each.
        c.shutdowns = 0;
        ScriptAssembler a;
        a.pushInt(k.level);
        c.call(a, "request_runlevel");
        EXPECT_TRUE(c.run(a));
        EXPECT_EQ(c.shutdowns, k.shutdowns) << k.level;
    }
    EXPECT_TRUE(trace.contains("[KlyCoreRuntimeImpl::execShutdown] shut down requested"));
}

TEST(BuiltinsOnACore, LanguageSwitchesTheDatapoolAfterTheRound)
{
    Core c;
    FakeDatapool datapool;
    c.core->start();
    // Without a datapool nothing is taken.
    ScriptAssembler none;
    // The operands are the size, the type and the value: four bytes of a language id, here 3.
    none.op("ePushOther").u32(4).u32(KLY_TYPE_LANGUAGE_ID).u32(3);
    c.call(none, "language");
    EXPECT_TRUE(c.run(none));
    // The argument is still there, which shows that the call was refused before it took anything.
    // It is popped so that the next script begins with an empty stack.
    EXPECT_EQ(c.stack().GetLength(), 1u);
    uint32_t left = 0;
    EXPECT_TRUE(c.stack().Scalar_PopValue(KLY_TYPE_LANGUAGE_ID, &left, 4));
    EXPECT_EQ(left, 3u);

    c.model.datapool = &datapool;
    bool sawSwitchDuringRound = false;
    // Runs in the middle of a delivery and asks for language 2. At that point the datapool must
    // not have been called yet.
    c.onEvent = [&](KlyEventHandle const&) {
        ScriptAssembler a;
        a.op("ePushOther").u32(4).u32(KLY_TYPE_LANGUAGE_ID).u32(2);
        c.call(a, "language");
        EXPECT_TRUE(c.run(a));
        sawSwitchDuringRound = !datapool.switches.empty();
    };
    KlyEventHandle h = KlyEventHandle::adopt(c.events().Create(c.events(), 8, 1, 1));
    KlyEvent e(h);
    c.events().Publish(e, nullptr);
    c.core->processStep();
    EXPECT_FALSE(sawSwitchDuringRound);
    ASSERT_EQ(datapool.switches.size(), 1u);
    // Context 1, the user of the core, with all bits set for the group and the language that the
    // script asked for.
    EXPECT_EQ(datapool.switches[0], (std::vector<uint32_t>{1u, 0xFFFFFFFFu, 2u}));
    // The hook refers to the local datapool and flag, so it is removed before they go.
    c.onEvent = nullptr;
}

TEST(BuiltinsOnACore, TextSizesComeFromTheTextEngine)
{
    // Surrounds the inner block, so the balance is read after the core, the resourcer and the
    // handles have been destroyed.
    klytest::MemoryBalance balance;
    {
        Core c;
        // A single font, which becomes resource 0, with size 10. That 10 is the last factor in the
        // sizes expected below.
        std::vector<uint8_t> config = klytest::fontResourceConfig({{"fonts/a.ttf", 10}});
        KlyResourcerImpl resourcer(config.data(), static_cast<unsigned>(config.size()));
        uint32_t count = 0;
        KlyResourceDescriptor const* descriptors = DefaultDescriptors::instance().getResourceDescriptors(count);
        // Registers the font type alone from the default descriptors, since the configuration has
        // no other resources.
        for (uint32_t i = 0; i < count; ++i)
            if (std::string(descriptors[i].name) == "font")
                resourcer.registerResourceType(&descriptors[i]);
        resourcer.setTypeManager(&c.types);
        c.model.resourcer = &resourcer;
        klytest::FakeTextEngine engine(2, 3);

        // Pushes the text and then the font, because the last argument lies on top. Without a font
        // an empty handle is pushed, so the number and the types of the arguments stay the same.
        auto measure = [&](char const* name, char const* text, bool withFont) {
            KlyResourceHandle font;
            if (withFont)
                font.reset(resourcer.getResource(0), &resourcer);
            String s(text);
            EXPECT_TRUE(c.stack().Scalar_PushObject(KLY_TYPE_STRING, &s));
            EXPECT_TRUE(c.stack().Scalar_PushObject(KLY_TYPE_FONT, &font));
            ScriptAssembler a;
            c.call(a, name);
            EXPECT_TRUE(c.run(a));
            return c.popI32();
        };
        // The call still takes its arguments and leaves an integer, here 0, although there is
        // nothing to measure with.
        EXPECT_EQ(measure("getTextWidth", "abc", true), 0) << "no text engine yet";
        c.core->registerInterface(static_cast<KlyTextEngine*>(&engine), KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN);
        // The engine counts 2 per character in width and 3 per line in height, times the font
        // size: "abc" is 3 * 2 * 10 = 60 wide, and "abc\nd" with its two lines is 2 * 3 * 10 = 60
        // high.
        EXPECT_EQ(measure("getTextWidth", "abc", true), 3 * 2 * 10);
        EXPECT_EQ(measure("getTextHeight", "abc\nd", true), 2 * 3 * 10);
        EXPECT_EQ(measure("getTextWidth", "abc", false), 0) << "an empty font handle";
        // Just the two successful measurements reached the engine; the call with the empty font
        // handle ended before it.
        ASSERT_EQ(engine.requests.size(), 2u);
        EXPECT_EQ(engine.requests[0].pixelSize, 10u);
        // The separators are made equal first, as they differ between platforms.
        std::string path = engine.requests[0].fontPath;
        std::replace(path.begin(), path.end(), '\\', '/');
        EXPECT_NE(path.find("fonts/a.ttf"), std::string::npos) << path;
        // The largest int in both directions, so the box does not limit the text and the result is
        // its natural size.
        EXPECT_EQ(engine.requests[0].width, 0x7FFFFFFF);
        EXPECT_EQ(engine.requests[0].height, 0x7FFFFFFF);
        EXPECT_EQ(engine.requests[0].text, "abc");
        EXPECT_EQ(engine.live, 0) << "every laid-out text released";
        // An engine that returns no layout gives 0, like a missing engine.
        engine.refuse = true;
        EXPECT_EQ(measure("getTextWidth", "abc", true), 0);
        // The engine and the resourcer are declared after the core and so destroyed before it; the
        // core and its model have to let go of them here.
        c.core->registerInterface(nullptr, KLY_IID_TEXT_ENGINE, KLY_INTERFACE_TOKEN);
        c.model.resourcer = nullptr;
    }
    EXPECT_EQ(balance.leaked(), 0);
}

TEST(BuiltinsOnACore, TraceStringAndTraceDpTraceAndReport)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime});
    Reports reports;
    Core c;
    // The names that trace_dp looks up for item 7 and context 1 and puts into its text.
    c.model.access.itemNames[7] = "speedList";
    c.model.access.contextNames[1] = "user1";
    ScriptAssembler a;
    a.pushString("hello");
    c.call(a, "trace_string");
    a.op("ePushOther").u32(4).u32(KLY_TYPE_DP_ID).u32(7);
    c.call(a, "trace_dp");
    // An integer where the text should be: the call traces a failure and leaves the argument
    // alone.
    a.pushInt(3);
    c.call(a, "trace_string");
    EXPECT_TRUE(c.run(a));
    EXPECT_TRUE(trace.contains("traceString 'hello'"));
    EXPECT_TRUE(trace.contains("trace_dp id: 7 name: 'speedList' type: 30 context: 'user1'"));
    EXPECT_TRUE(trace.contains("traceString failed"));
    // Both successful calls report the same text that they trace. The failed third call appears in
    // the trace but not here.
    EXPECT_EQ(Reports::all(), (Texts{"3 KlyCoreRuntime: traceString 'hello'",
                                     "3 KlyCoreRuntime: trace_dp id: 7 name: 'speedList' type: 30 context: 'user1'"}));
    EXPECT_EQ(c.popI32(), 3) << "the integer stays where the text should be";
}

TEST(BuiltinsOnACore, HasListWindowOnAWindowedList)
{
    Core c;
    // Without windows the list's length of 10 decides: 9 is inside, 10 and -1 are not. With {0, 2,
    // 3} the indexes 2 to 4 are, so 4 is and 1 and 5 are not. A window of length 0 covers nothing,
    // {1, 6, 2} covers 6 and 7, and item 8 is no list at all.
    struct Case
    {
        std::vector<std::vector<unsigned>> windows;
        uint32_t item;
        int32_t index;
        bool expected;
    } const cases[] = {
        {{}, 7, 9, true},         {{}, 7, 10, false},           {{}, 7, -1, false},
        {{{0, 2, 3}}, 7, 4, true}, {{{0, 2, 3}}, 7, 5, false},   {{{0, 2, 3}}, 7, 1, false},
        {{{0, 2, 0}}, 7, 2, false}, {{{0, 0, 1}, {1, 6, 2}}, 7, 7, true}, {{}, 8, 0, false},
    };
    for (Case const& k : cases)
    {
        c.model.access.windows = k.windows;
        ScriptAssembler a;
        a.op("ePushOther").u32(4).u32(KLY_TYPE_DP_ID).u32(k.item).pushInt(k.index);
        c.call(a, "has_list_window");
        EXPECT_TRUE(c.run(a));
        EXPECT_EQ(c.popBool(), k.expected) << k.index;
    }
    // Comes from the last case, item 8, whose length was asked for although it is no list. The
    // context here is 0x101, not the plain 1 that a language switch uses.
    EXPECT_EQ(c.model.access.contexts.back(), 0x101u);
    // A failed take pushes nothing.
    ScriptAssembler bad;
    // A text lies where the item id should be. The index has been taken by the time this is
    // noticed, so just the text remains, without any bool above it.
    bad.pushString("x").pushInt(1);
    c.call(bad, "has_list_window");
    EXPECT_TRUE(c.run(bad));
    EXPECT_EQ(c.popString(), "x");
    EXPECT_EQ(c.stack().GetLength(), 0u);
}

TEST(BuiltinsOnACore, OneSystemTimePerStepAndNoDynamicStateMachine)
{
    Core c;
    // Moves the clock before the core starts, so the time of its first step is not that of the
    // clock's beginning.
    c.clock.advanceMs(1234);
    c.core->start();
    ScriptAssembler a;
    // Results pile up in the order of the calls and are popped in reverse: system_time first, then
    // the two readings in milliseconds.
    c.call(a, "system_time_ms");
    c.call(a, "system_time_ms");
    c.call(a, "system_time");
    EXPECT_TRUE(c.run(a));
    EXPECT_EQ(c.popI32(), 1000);
    int32_t second = c.popI32();
    EXPECT_EQ(c.popI32(), second);
    // The clock moves, but the time that scripts see belongs to the step, so the next run still
    // reads the old value.
    c.clock.advanceMs(40);
    EXPECT_TRUE(c.run(a));
    c.popI32();
    EXPECT_EQ(c.popI32(), second) << "the clock moved but no step began";
    c.popI32();
    // A new step takes the time afresh, so the 40 ms appear in the following run.
    c.core->processStep();
    EXPECT_TRUE(c.run(a));
    c.popI32();
    EXPECT_EQ(c.popI32(), second + 40);
    c.popI32();

    // With no dynamic state machine present the answer is false, and a bool is pushed all the
    // same.
    ScriptAssembler d;
    d.pushInt(0).pushInt(1);
    c.call(d, "isDynamicStateMachineActive");
    EXPECT_TRUE(c.run(d));
    EXPECT_FALSE(c.popBool());
}

// ---------------------------------------------------------------- events

TEST(EventOpcodes, ACoreEventReachesTheCoreAndAfterTheStepTheOtherCore)
{
    Core c;
    c.core->start();
    // Drops whatever the start has delivered, so that the lists below hold the test's own events.
    c.take();
    c.forwardedTo(2);
    // The script runs while the core delivers (8, 1).
    c.onEvent = [&](KlyEventHandle const& h) {
        // The hook also runs for the event that the script sends. Without the check on the group,
        // each delivery of (6, 1) would send another one.
        KlyEvent e(h);
        unsigned group = 0;
        e.getSystem()->GetGroupId(e, group);
        if (group != 8)
            return;
        ScriptAssembler a;
        // The append takes the 42 and leaves the event on the stack for the send, which takes it
        // too; so the stack is empty afterwards.
        pushEventId(a, eventId(6, 1, 1)).op("eCreateNewEvent").pushInt(42).op("eEventAppendI32").op("eEventSend");
        EXPECT_TRUE(c.run(a));
        EXPECT_EQ(c.stack().GetLength(), 0u);
        EXPECT_EQ(c.forwardedTo(2), 0u) << "not before the end of the step";
    };
    KlyEventHandle trigger = KlyEventHandle::adopt(c.events().Create(c.events(), 8, 1, 1));
    KlyEvent e(trigger);
    c.events().Publish(e, nullptr);
    c.core->processStep();
    c.onEvent = nullptr;
    // One step delivered both: the event sent during the delivery of (8, 1) is handled before
    // processStep() returns.
    EXPECT_EQ(c.take(), (Texts{"8:1", "6:1=42"}));
    EXPECT_EQ(c.forwardedTo(2), 1u);

    // Flag 0: the internal event system only.
    ScriptAssembler b;
    // No parameter is appended, so the delivery is noted as "6:2" with no value.
    pushEventId(b, eventId(6, 2, 0)).op("eCreateNewEvent").op("eEventSend");
    EXPECT_TRUE(c.run(b));
    c.core->processStep();
    EXPECT_EQ(c.take(), (Texts{"6:2"}));
    EXPECT_EQ(c.forwardedTo(2), 0u);
}

TEST(EventOpcodes, ADelayedSendOnTheTimerAndACancel)
{
    Core c;
    c.core->start();
    c.take();
    ScriptAssembler a;
    // The delay lies above the event, in milliseconds.
    pushEventId(a, eventId(6, 3, 0)).op("eCreateNewEvent").pushInt(100).op("eEventSendDelayed");
    EXPECT_TRUE(c.run(a));
    c.core->processStep();
    // At 99 ms the event is not yet due; one more millisecond brings the time to 100 and releases
    // it.
    c.advance(99);
    c.core->processStep();
    EXPECT_EQ(c.take(), Texts{});
    c.advance(1);
    c.core->processStep();
    EXPECT_EQ(c.take(), (Texts{"6:3"}));

    // Runs the same script again, which creates a second (6, 3) that is due 100 ms from now.
    EXPECT_TRUE(c.run(a));
    ScriptAssembler cancel;
    // The flag is 1 here but was 0 when the event was created, and the cancel still finds it:
    // group and event decide.
    pushEventId(cancel, eventId(6, 3, 1)).op("eEventCancel");
    EXPECT_TRUE(c.run(cancel));
    // Nothing pending for (6, 4): no change, no failure.
    Reports reports;
    ScriptAssembler other;
    pushEventId(other, eventId(6, 4, 0)).op("eEventCancel");
    EXPECT_TRUE(c.run(other));
    EXPECT_EQ(Reports::lastScriptError(), "");
    // Twice the delay, so an event that had survived the cancel would be delivered by now.
    c.advance(200);
    c.core->processStep();
    EXPECT_EQ(c.take(), Texts{});

    // A delay of 0 goes to the timer too: nothing is published at once.
    ScriptAssembler zero;
    pushEventId(zero, eventId(6, 5, 0)).op("eCreateNewEvent").pushInt(0).op("eEventSendDelayed");
    EXPECT_TRUE(c.run(zero));
    EXPECT_EQ(c.take(), Texts{});
    // Runs the timeouts without moving the clock, which is enough for a delay of 0.
    c.advance(0);
    c.core->processStep();
    EXPECT_EQ(c.take(), (Texts{"6:5"}));
}

TEST(EventOpcodes, EdgeCases)
{
    // The script builder also receives the core, so that a case can put something on the stack
    // that no opcode would push.
    struct Case
    {
        char const* what;
        std::function<void(Core&, ScriptAssembler&)> script;
        char const* error;     // the script error, "" for none
        std::vector<std::string> left; // the operand stack afterwards, top first: "i<n>", "b<n>", "e", "s<text>"
    };
    std::vector<Case> cases = {
        {"current event outside a delivery",
         [](Core&, ScriptAssembler& a) { pushEventId(a, eventId(7, 3, 0)).op("eLetCurrentEvent"); }, "", {"b0"}},
        {"no eventId for the current event",
         [](Core&, ScriptAssembler& a) { a.pushInt(1).op("eLetCurrentEvent"); }, "Failed to match event.", {"i1"}},
        {"a parameter beyond the count reads 0",
         [](Core&, ScriptAssembler& a) {
             // The event has two parameters, and 5 is beyond them. The read takes the index and
             // the event and leaves a plain 0, without an error.
             pushEventId(a, eventId(6, 1, 0)).op("eCreateNewEvent").pushInt(4).op("eEventAppendI32").pushInt(5)
                 .op("eEventAppendI32").pushInt(5).op("eEventReadI32");
         },
         "", {"i0"}},
        {"reads follow the appends",
         [](Core&, ScriptAssembler& a) {
             // Parameters count from 0 in the order of the appends: the bool is 0 and the text is
             // 1.
             pushEventId(a, eventId(6, 1, 0)).op("eCreateNewEvent").pushBool(true).op("eEventAppendBool")
                 .pushString("t").op("eEventAppendString").pushInt(1).op("eEventReadString");
         },
         "", {"st"}},
        {"an integer where the event should be",
         [](Core&, ScriptAssembler& a) { a.pushInt(9).pushInt(0).op("eEventReadBool"); },
         "Failed to read event parameter value.", {"i9"}},
        {"append other of size 9",
         [](Core&, ScriptAssembler& a) {
             // The size and the type are taken before the append fails; the value 3 and the event
             // below it stay behind.
             pushEventId(a, eventId(6, 1, 0)).op("eCreateNewEvent").pushInt(3).pushInt(9).pushInt(KLY_TYPE_INT32)
                 .op("eEventAppendOther");
         },
         "Failed to append event parameter.", {"i3", "e"}},
        {"append other and read it back",
         [](Core&, ScriptAssembler& a) {
             // The value 513 goes in as two bytes and comes back the same way. It is compared
             // within the script, because the loop below has no letter for a 16-bit type; the bool
             // is what it can show.
             pushEventId(a, eventId(6, 1, 0)).op("eCreateNewEvent").op("ePushOther").u32(2).u32(KLY_TYPE_UINT16).u16(513)
                 .pushInt(2).pushInt(KLY_TYPE_UINT16).op("eEventAppendOther").pushInt(0).pushInt(2)
                 .pushInt(KLY_TYPE_UINT16).op("eEventReadOther").op("ePushOther").u32(2).u32(KLY_TYPE_UINT16).u16(513)
                 .pushInt(2).pushInt(KLY_TYPE_UINT16).op("eEqualOther");
         },
         "", {"b1"}},
        {"an event appended to an event",
         [](Core&, ScriptAssembler& a) {
             // The inner event lies on top as the handle to append. The append is refused, and
             // both events stay on the stack.
             pushEventId(a, eventId(6, 1, 0)).op("eCreateNewEvent");
             pushEventId(a, eventId(6, 2, 0)).op("eCreateNewEvent").pushInt(KLY_TYPE_EVENT).op("eEventAppendHandle");
         },
         "Failed to append handle event parameter.", {"e", "e"}},
        {"an event sent without an event",
         [](Core&, ScriptAssembler& a) { a.pushInt(1).op("eEventSend"); }, "Failed to send event.", {"i1"}},
        {"an invalid event to a delayed send",
         [](Core& c, ScriptAssembler& a) {
             // Pushed directly while the script is being built, so the null event already lies
             // below the delay when the script runs. The failed send takes both.
             void* none = nullptr;
             EXPECT_TRUE(c.stack().Scalar_PushValue(KLY_TYPE_EVENT, &none, sizeof(none)));
             a.pushInt(10).op("eEventSendDelayed");
         },
         "Failed to send delayed event.", {}},
        {"cancel without an eventId",
         [](Core&, ScriptAssembler& a) { a.pushInt(1).op("eEventCancel"); }, "Failed to cancel delayed event.", {"i1"}},
        {"create without an eventId",
         [](Core&, ScriptAssembler& a) { a.pushInt(1).op("eCreateNewEvent"); }, "Failed to create event.", {"i1"}},
        {"a float read of a float parameter",
         [](Core&, ScriptAssembler& a) {
             // Compared within the script, as the loop below has no letter for a float.
             pushEventId(a, eventId(6, 1, 0)).op("eCreateNewEvent").pushFloat(2.5f).op("eEventAppendFloat").pushInt(0)
                 .op("eEventReadFloat").op("ePushFloat").f32(2.5f).op("eEqualFloat");
         },
         "", {"b1"}},
    };
    for (Case const& k : cases)
    {
        // A core of its own for each case, so nothing left on a stack reaches the next one. The
        // reports begin after it, so those from its creation are not counted.
        Core c;
        Reports reports;
        ScriptAssembler a;
        k.script(c, a);
        // True for the failing cases as well: an operation that fails reports a script error and
        // does not make the run itself fail.
        EXPECT_TRUE(c.run(a)) << k.what;
        EXPECT_EQ(Reports::lastScriptError(), k.error) << k.what;
        std::vector<std::string> left;
        // Pops from the top, which is the order of the expected list. The break on any other type
        // keeps the loop from turning forever on an entry that is not popped.
        while (c.stack().GetLength() > 0)
        {
            unsigned type = 0;
            c.stack().GetTypeId(c.stack().GetLength() - 1, type);
            if (type == KLY_TYPE_INT32)
                left.push_back("i" + std::to_string(c.popI32()));
            else if (type == KLY_TYPE_BOOL)
                left.push_back(std::string("b") + (c.popBool() ? "1" : "0"));
            else if (type == KLY_TYPE_STRING)
                left.push_back("s" + c.popString());
            else if (type == KLY_TYPE_EVENT)
            {
                // Takes over the event's reference and drops it at the end of the block.
                KlyResourceHandle h;
                c.stack().Scalar_PopObject(KLY_TYPE_EVENT, &h);
                left.push_back("e");
            }
            else
                break;
        }
        EXPECT_EQ(left, k.left) << k.what;
    }
}

TEST(EventOpcodes, TheCurrentEventMatchesByGroupAndId)
{
    Core c;
    c.core->start();
    std::vector<std::string> results;
    // Both scripts run during the delivery of (7, 3): id 3 matches it and id 4 does not.
    c.onEvent = [&](KlyEventHandle const&) {
        for (uint32_t id : {3u, 4u})
        {
            ScriptAssembler a;
            pushEventId(a, eventId(7, id, 1)).op("eLetCurrentEvent");
            EXPECT_TRUE(c.run(a));
            bool match = c.popBool();
            std::string r = std::to_string(id) + (match ? ":match" : ":none");
            if (match)
            {
                // The event lies below the flag: read its first parameter.
                ScriptAssembler read;
                // popBool() has taken the flag, so the event is on top again, and the index 0 goes
                // above it as the read expects. Without a match there is no event below the flag,
                // so this part is skipped.
                read.pushInt(0).op("eEventReadI32");
                EXPECT_TRUE(c.run(read));
                r += "=" + std::to_string(c.popI32());
            }
            results.push_back(r);
        }
    };
    KlyEventHandle h = KlyEventHandle::adopt(c.events().Create(c.events(), 7, 3, 3));
    KlyEvent e(h);
    // Appended before the event is published, so it is there when the script reads parameter 0.
    int32_t v = 77;
    c.events().AppendValue(e, KLY_TYPE_INT32, &v, 4);
    c.events().Publish(e, nullptr);
    c.core->processStep();
    c.onEvent = nullptr;
    EXPECT_EQ(results, (std::vector<std::string>{"3:match=77", "4:none"}));
}

TEST(EventOpcodes, EventIdDataOfAnyLength)
{
    // Bytes that are absent count as 0: no data at all gives 0:0, and five bytes give group 6 with
    // event 2. In the full form 0x0201 is 513. Bytes after the ninth have no effect, as the
    // twelve-byte case shows.
    struct Case
    {
        std::vector<uint8_t> bytes;
        char const* delivered;
    } const cases[] = {
        {{}, "0:0"},
        {{6, 0, 0, 0, 2}, "6:2"},
        {eventId(6, 0x0201, 0), "6:513"},
        {{6, 0, 0, 0, 3, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, "6:3"},
    };
    for (Case const& k : cases)
    {
        Core c;
        c.core->start();
        c.take();
        ScriptAssembler a;
        pushEventId(a, k.bytes).op("eCreateNewEvent").op("eEventSend");
        EXPECT_TRUE(c.run(a));
        c.core->processStep();
        EXPECT_EQ(c.take(), (Texts{k.delivered})) << k.bytes.size();
    }
}

TEST(EventOpcodes, MemoryBalanceWithEventsLeftOnBothStacks)
{
    // Begins before the core and is read after its destruction, so what the core has to release by
    // itself is counted too.
    klytest::MemoryBalance balance;
    {
        Core c;
        c.core->start();
        ScriptAssembler a;
        // Leaves three events in three places: (6, 1) on the operand stack, (6, 2) moved to the
        // environment stack and (6, 3) waiting in the timer.
        pushEventId(a, eventId(6, 1, 0)).op("eCreateNewEvent");
        pushEventId(a, eventId(6, 2, 1)).op("eCreateNewEvent").pushInt(KLY_TYPE_EVENT).op("eEnvPushHandle");
        pushEventId(a, eventId(6, 3, 0)).op("eCreateNewEvent").pushInt(50).op("eEventSendDelayed");
        EXPECT_TRUE(c.run(a));
        // Just (6, 1) is left here. Nothing is popped, so the destruction of the core has to
        // release all three.
        EXPECT_EQ(c.stack().GetLength(), 1u);
    }
    EXPECT_EQ(balance.leaked(), 0);
}

} // namespace
