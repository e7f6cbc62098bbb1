// kly_main end to end with the core plug-in and a model of two users: user 1
// on a loop of its own, user 2 hosted on it. Both cores start, step and
// stop; going down run level 1000 is held until both stopped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "../../../KlyCommon/loader/tests/KlyPluginTestSupport.h"
#include "KlyCoreTraceChannels.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyModelContext.h"
#include "KlyPopupFixture.h"
#include "KlyProbePlugin.h"
#include "KlyQwsmWriter.h"
#include "KlyScriptAssembler.h"
#include "KlySampleModel.h"
#include "KlyTraceRecorder.h"
#include "trace/KlyTraceServer.h"
#include "main/KlyMain.h"
#include "events/KlyExternalEventSystem.h"
#include "types/KlyTypeIds.h"
#include "messenger/KlyMessenger.h"

namespace fs = std::filesystem;
using klytest::ProbePlugin;
using klytest::SampleModel;
using klytest::StartupConfigWriter;

namespace {

std::string tempDir(char const* name)
{
    fs::path dir = fs::path(::testing::TempDir()) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// The plug-in has channel objects of its own: lines are taken by channel
// name, and the channels are opened by name once the plug-in is loaded.
class NamedTraceLines : public kly::tracing::TraceOutput
{
public:
    static NamedTraceLines& instance()
    {
        static NamedTraceLines* lines = [] {
            NamedTraceLines* l = new NamedTraceLines();  // kept by the trace server
            kly::tracing::TraceServer::addOutput(*l);
            return l;
        }();
        return *lines;
    }
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::container::String const& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string name = channel.getName();
        if (name == "KLY_CoreRuntime" || name == "KLY_CoreRuntime_Init" || name == "KLY_CoreRuntime_Event" ||
            name == "KLY_StateMachine_Interpreter" || name == "KLY_CoreRuntime_PopupStackManager")
            texts.push_back(text.getUTF8() != nullptr ? text.getUTF8() : "");
        else if (name == "KLY_ActionInterpreter_Trace" || name == "KLY_ActionInterpreter")
            scriptTexts.push_back(name + " " + (text.getUTF8() != nullptr ? text.getUTF8() : ""));
        else if (name == "KLY_StateMachine_Interpreter_StateChanged")
            stateTexts.push_back(text.getUTF8() != nullptr ? text.getUTF8() : "");
    }
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::tracing::TraceData&) override {}
    static void open()
    {
        for (char const* n : {"KLY_CoreRuntime", "KLY_CoreRuntime_Init", "KLY_CoreRuntime_Event",
                              "KLY_StateMachine_Interpreter", "KLY_CoreRuntime_PopupStackManager"})
            kly::tracing::TraceServer::setChannelMask(n, kly::tracing::TraceLevelInfo | kly::tracing::TraceLevelError);
        // The interpreter: every operation it runs, and its warnings and errors.
        kly::tracing::TraceServer::setChannelMask("KLY_ActionInterpreter_Trace", kly::tracing::TraceLevelDebug);
        kly::tracing::TraceServer::setChannelMask("KLY_ActionInterpreter",
                                                  kly::tracing::TraceLevelWarning | kly::tracing::TraceLevelError);
        kly::tracing::TraceServer::setChannelMask("KLY_StateMachine_Interpreter_StateChanged",
                                                  kly::tracing::TraceLevelInfo);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(texts);
        return out;
    }
    std::vector<std::string> takeStates()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(stateTexts);
        return out;
    }
    std::vector<std::string> takeScript()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(scriptTexts);
        return out;
    }
    // What one run traced: the lines, state changes and script operations,
    // each emptied before the run.
    struct Run
    {
        bool ok = false;
        std::vector<std::string> lines;
        std::vector<std::string> states;
        std::vector<std::string> script;
    };
    template <typename F>
    Run during(F const& run)
    {
        take();
        takeStates();
        takeScript();
        Run r;
        r.ok = run();
        r.lines = take();
        r.states = takeStates();
        r.script = takeScript();
        return r;
    }
    bool contains(std::vector<std::string> const& lines, std::string const& text)
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::string> scriptTexts;
    std::vector<std::string> stateTexts;
};

// The sample as the main job runs it; with endAtTopLevel false only the
// main machine's request for run level 0 ends the run.
bool runTwoUsers(std::string const& dir, ProbePlugin& probe, bool endAtTopLevel = true,
                 KlyViewFactory* viewFactory = nullptr, char const* popupMediatorType = nullptr)
{
    SampleModel sample;
    sample.endAtTopLevel = endAtTopLevel;
    // With a view factory the popup shows a dialog in the main machine's
    // scene.
    sample.popupDialog = viewFactory != nullptr;
    if (popupMediatorType != nullptr)
        sample.popupMediatorType = popupMediatorType;
    sample.corePlugin = klytest::programDirectory() + klytest::separator() + "KlyCore";
    if (!sample.write(dir))
        return false;
    StartupConfigWriter c = sample.configuration();
    c.startup(1, 303, {StartupConfigWriter::u32(sample.modelId), StartupConfigWriter::u8(1)});
    c.startup(1, 304,
              {StartupConfigWriter::u32(sample.modelId), StartupConfigWriter::u8(2), StartupConfigWriter::u8(1)});
    if (!c.writeFile(dir + "/klyStartup.cfg"))
        return false;
    probe.publishLibrary = true;
    probe.onLevel = [viewFactory](ProbePlugin& p, uint16_t level, int8_t direction) {
        if (level == 1 && direction > 0 && p.messenger != nullptr)
        {
            if (viewFactory != nullptr)
                p.messenger->PublishInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, KLY_IVERSION_VIEW_FACTORY,
                                              viewFactory);
            NamedTraceLines::open();
            p.messenger->SubscribeMsg(KLY_MID_RUN_RUNLEVEL_LOCK, &p);
            p.messenger->SubscribeMsg(KLY_MID_RUN_RUNLEVEL_UNLOCK, &p);
        }
    };
    KlyMainPluginParams plugin = {&ProbePlugin::create, &ProbePlugin::destroy};
    KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
    return kly_main(romfs, plugin, kly::container::String((dir + "/klyStartup.cfg").c_str()), KlyPath(), 0, nullptr);
}

typedef std::vector<std::pair<uint32_t, int32_t>> Levels;

} // namespace

TEST(CoreRuntimeStartup, TwoUsersStartStepAndStopBeforeTheLevelGoesOn)
{
    std::string dir = tempDir("kly_core_two_users");
    ProbePlugin probe;
    klytest::ReportRecorder reports;
    NamedTraceLines& trace = NamedTraceLines::instance();
    NamedTraceLines::Run run = trace.during([&] { return runTwoUsers(dir, probe); });
    ASSERT_TRUE(run.ok);
    std::vector<std::string> const& lines = run.lines;
    EXPECT_FALSE(probe.sawMessage(KLY_MID_LOADER_RUN_FAILED));
    for (auto const& r : reports.reports())
        EXPECT_NE(r.type, 1) << r.sender << ": " << r.text;

    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeIntegrator::create] reusing existing thread"));
    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeImpl::start] user id:1 running on model:1"));
    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeImpl::start] user id:2 running on model:1"));
    unsigned steps = 0, results = 0;
    for (auto const& l : lines)
    {
        steps += l == "Step" ? 1u : 0u;
        results += l == "Result" ? 1u : 0u;
    }
    EXPECT_GE(steps, 4u);  // start and shutdown of both cores
    EXPECT_GE(results, 4u);
    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeIntegrator::stop] stopping user 1"));
    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeIntegrator::stop] stopping user 2"));
    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeImpl::shutdown] complete"));

    // Going down: 1000, two holds, two releases, then 999.
    std::vector<std::string> order;
    bool down = false;
    for (auto const& e : probe.log)
    {
        if (e.kind == "level" && e.a == 1000 && e.b < 0)
            down = true;
        if (!down)
            continue;
        if (e.kind == "level")
            order.push_back("L" + std::to_string(e.a));
        else if (e.kind == "message" && (e.a == KLY_MID_RUN_RUNLEVEL_LOCK || e.a == KLY_MID_RUN_RUNLEVEL_UNLOCK))
            order.push_back("M" + std::to_string(e.a));
        if (e.kind == "level" && e.a == 999)
            break;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"L1000", "M105", "M105", "M106", "M106", "L999"}));
}

// With a popup mediator of a type no library binds, user 1's first step cannot start its state machines: the core reports it, shuts
// down what started, and the main loop ends the run with 11 and then 101
// (the run does not end by itself: no 101 at the top level). kly_main
// returns false, which the start program turns into exit status 1.
TEST(CoreRuntimeStartup, AStartThatFailsReportsShutsDownAndEndsTheRun)
{
    std::string dir = tempDir("kly_core_failed_start");
    ProbePlugin probe;
    klytest::ReportRecorder reports;
    NamedTraceLines& trace = NamedTraceLines::instance();
    NamedTraceLines::Run run =
        trace.during([&] { return !runTwoUsers(dir, probe, false, nullptr, "NoSuchMediatorState"); });
    EXPECT_TRUE(run.ok) << "kly_main returned true";
    std::vector<std::string> const& lines = run.lines;
    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeImpl::start] Error starting state machines"));
    EXPECT_FALSE(trace.contains(lines, "[KlyCoreRuntimeImpl::start] startup complete"));
    // Both users share the model's mediators: each one's start fails once.
    std::vector<std::string> failed;
    for (auto const& r : reports.reports())
        if (r.type == 1 && r.sender == "KlyCoreRuntime")
            failed.push_back(r.text);
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"Error starting state machines of user 1",
                                                "Error starting state machines of user 2"}));
    // Each failed start sends 11 and right behind it 101, before the run
    // goes down from the top level.
    std::vector<std::string> order;
    for (auto const& e : probe.log)
    {
        if (e.kind == "message" && (e.a == KLY_MID_LOADER_RUN_FAILED || e.a == KLY_MID_RUN_SHUTDOWN))
            order.push_back("M" + std::to_string(e.a));
        else if (e.kind == "level" && e.b < 0)
            order.push_back("L" + std::to_string(e.a));
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "M11");
    EXPECT_EQ(order[1], "M101");
    unsigned runFailed = 0;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == "M11")
        {
            ++runFailed;
            EXPECT_TRUE(i + 1 < order.size() && order[i + 1] == "M101") << i;
        }
    EXPECT_EQ(runFailed, 2u);
    // The run still goes down through every level to 0.
    ASSERT_FALSE(probe.levels().empty());
    EXPECT_EQ(probe.levels().back(), (std::pair<uint32_t, int32_t>(0, 0)));
}

// The sample's virtual item: its trigger script runs once when user 1's
// values load, operation by operation, doubles the input into the result
// item, and traces and reports the sentence that the built-ins made of it.
TEST(CoreRuntimeStartup, TheSampleTriggerScriptFormatsAndTracesItsResult)
{
    std::string dir = tempDir("kly_core_sample_script");
    ProbePlugin probe;
    klytest::ReportRecorder reports;
    NamedTraceLines::Run run = NamedTraceLines::instance().during([&] { return runTwoUsers(dir, probe); });
    ASSERT_TRUE(run.ok);
    std::vector<std::string> const& lines = run.lines;
    std::vector<std::string>& script = run.script;

    std::string const sentence = "traceString 'The sample's doubled counter is 42.'";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), sentence), 1) << "one trigger run, by user 1's core";
    unsigned sentenceReports = 0;
    for (auto const& r : reports.reports())
    {
        EXPECT_NE(r.type, 1) << r.sender << ": " << r.text;
        EXPECT_NE(r.sender, "KLY_ActionInterpreter") << "script error: " << r.text;
        sentenceReports += r.sender == "KlyCoreRuntime" && r.text == sentence ? 1u : 0u;
    }
    EXPECT_EQ(sentenceReports, 1u);
    // The per-operation trace: the trigger script from the dropped argument
    // to the return, then the main machine's start transition, which pushes
    // the popup, and its enter action, which sends its delayed tick when
    // the first step starts it; no interpreter error. (A slow run may see
    // ticks before the run is down: they come later.)
    std::vector<std::string> const operations = {
        "0: ePopBool", "1: eDpReadIntegerI32", "6: ePushInteger", "11: eMulI32", "12: eDpWriteIntegerI32",
        "17: ePushString", "58: eDpReadIntegerI32", "63: eMkClosureForeignFunction", "68: eExecuteClosure",
        "69: eMkClosureForeignFunction", "74: eExecuteClosure", "75: ePushBool", "77: eReturn",
        "0: ePushInteger", "5: ePushInteger", "10: ePushInteger", "15: eMkClosureForeignFunction",
        "20: eExecuteClosure", "21: eReturn",
        "0: ePushData", "18: eCreateNewEvent", "19: ePushInteger", "24: eEventSendDelayed"};
    std::vector<std::string> expected;
    for (auto const& o : operations)
        expected.push_back("KLY_ActionInterpreter_Trace " + o);
    ASSERT_GE(script.size(), expected.size());
    for (auto const& line : script)
        EXPECT_EQ(line.find("KLY_ActionInterpreter "), std::string::npos) << line;
    script.resize(expected.size());
    EXPECT_EQ(script, expected);
}

// The main job's run: no 101 at the top level. User 1's main machine starts
// in Idle, ticks every 200 ms between Busy and Idle, counts the ticks in its
// datapool item and traces them, and after the third asks for run level 0:
// the run goes down and ends well.
TEST(CoreRuntimeStartup, TheSampleMainMachineTicksThreeTimesAndEndsTheRun)
{
    std::string dir = tempDir("kly_core_sample_ticks");
    ProbePlugin probe;
    klytest::ReportRecorder reports;
    NamedTraceLines& trace = NamedTraceLines::instance();
    NamedTraceLines::Run run = trace.during([&] { return runTwoUsers(dir, probe, false); });
    ASSERT_TRUE(run.ok);
    std::vector<std::string> const& lines = run.lines;
    std::vector<std::string> const& states = run.states;
    EXPECT_FALSE(probe.sawMessage(KLY_MID_LOADER_RUN_FAILED));
    EXPECT_TRUE(probe.sawMessage(KLY_MID_RUN_SHUTDOWN));
    for (auto const& r : reports.reports())
        EXPECT_NE(r.type, 1) << r.sender << ": " << r.text;

    std::vector<std::string> ticks;
    for (auto const& l : lines)
        if (l.find("traceString 'Sample tick") == 0 || l == "[KlyCoreRuntimeImpl::execShutdown] shut down requested")
            ticks.push_back(l);
    EXPECT_EQ(ticks, (std::vector<std::string>{"traceString 'Sample tick 1'", "traceString 'Sample tick 2'",
                                               "traceString 'Sample tick 3'",
                                               "[KlyCoreRuntimeImpl::execShutdown] shut down requested"}));
    // The main machine's start pushed the popup (state machine 1); its
    // WaitTimer mediator popped it 300 ms later, before the run was asked
    // to end (the ticks run at 200, 400 and 600 ms).
    std::vector<std::string> popup;
    for (auto const& l : lines)
        if (l.find("[KlyPopupStackManagerImpl::handleProcessingRound] S") == 0 ||
            l == "[KlyCoreRuntimeImpl::execShutdown] shut down requested")
            popup.push_back(l);
    EXPECT_EQ(popup, (std::vector<std::string>{"[KlyPopupStackManagerImpl::handleProcessingRound] Starting SM:1",
                                               "[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:1",
                                               "[KlyCoreRuntimeImpl::execShutdown] shut down requested"}));
    EXPECT_TRUE(trace.contains(lines, "Starting StateMachine : Popup"));
    EXPECT_TRUE(trace.contains(lines, "Stopping StateMachine: Popup"));
    // Each tick is a state change of machine 0; the third one's follows
    // the request, before the core stops.
    EXPECT_EQ(states, (std::vector<std::string>{"0:Main.StateChanged:2:Busy", "0:Main.StateChanged:1:Idle",
                                                "0:Main.StateChanged:2:Busy"}));
    // The run went up to the top and all the way down.
    Levels const down = {{65535, -1}, {1000, -1}, {999, -1}, {750, -1}, {500, -1}, {0, -1}, {0, 0}};
    Levels levels = probe.levels();
    ASSERT_GE(levels.size(), down.size());
    EXPECT_EQ(Levels(levels.end() - down.size(), levels.end()), down);
}

namespace {

using klytest::DatapoolDeclarationWriter;
using klytest::DatapoolValueWriter;
using klytest::QwsmWriter;
using klytest::ScriptAssembler;

uint32_t const ProbeGroup = 8, ProbeEvent = 11;  // the probe's event to the mover
uint32_t const ReadyGroup = 9;                   // a machine's "started" event to the probe
unsigned char const ProbeClient = 200;           // the probe's client id on the model's event system
uint32_t const SharedItem = 0;                   // written by context 1, read by context 2

std::vector<uint8_t> eventIdData(uint32_t group, uint32_t event, uint8_t flag)
{
    std::vector<uint8_t> b;
    for (uint32_t v : {group, event})
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    b.push_back(flag);
    return b;
}

// Sends a core event (flag 1): delivered in the core and forwarded to the
// model's event system at the end of the step.
ScriptAssembler& sendReady(ScriptAssembler& a, uint32_t event)
{
    return a.op("ePushData").u32(KLY_TYPE_EVENT_ID).data(eventIdData(ReadyGroup, event, 1))
        .op("eCreateNewEvent").op("eEventSend");
}

QwsmWriter::State state(std::string const& name)
{
    QwsmWriter::State s;
    s.name = name;
    return s;
}

QwsmWriter::Transition on(std::string const& target, uint32_t event, uint32_t group, std::vector<uint8_t> action)
{
    QwsmWriter::Transition t;
    t.targetName = target;
    t.eventId = event;
    t.groupId = group;
    t.hasAction = true;
    t.action = std::move(action);
    return t;
}

// Two main machines whose records name context 2. "mover" waits for the
// probe's event and writes 5 into the shared item; "listener" reads the item
// when entered (so its context observes it), takes the item's datapool
// event (group 4), traces the value it sees and asks for run level 0.
QwsmWriter twoMachines()
{
    QwsmWriter w;
    w.actions = {"format_int", "trace_string", "request_runlevel"};
    auto machine = [](std::string const& name, std::string const& first, std::string const& second,
                      std::vector<uint8_t> enter, QwsmWriter::Transition step) {
        QwsmWriter::StateMachine m;
        m.name = name;
        m.context = 2;
        m.events = {{step.eventId, step.groupId}};
        m.root.name = name + "Root";
        QwsmWriter::Transition start;
        start.targetName = first;
        start.flags = 0;
        m.root.transitions = {start};
        QwsmWriter::State a = state(first);
        a.hasEnter = true;
        a.enter = std::move(enter);
        a.transitions = {step};
        m.root.children = {a, state(second)};
        return m;
    };
    ScriptAssembler moverEnter;
    sendReady(moverEnter, 1);
    ScriptAssembler write;
    write.pushInt(5).op("eDpWriteIntegerI32").u32(SharedItem);
    w.stateMachines.push_back(
        machine("mover", "Waiting", "Written", moverEnter.code(), on("Written", ProbeEvent, ProbeGroup, write.code())));
    ScriptAssembler listenerEnter;
    listenerEnter.op("eDpReadIntegerI32").u32(SharedItem);  // left on the stack: trimmed after the script
    sendReady(listenerEnter, 2);
    ScriptAssembler seen;
    seen.pushString("listener saw %d").op("eDpReadIntegerI32").u32(SharedItem);
    seen.op("eMkClosureForeignFunction").u32(0).op("eExecuteClosure");
    seen.op("eMkClosureForeignFunction").u32(1).op("eExecuteClosure");
    seen.pushInt(0).op("eMkClosureForeignFunction").u32(2).op("eExecuteClosure");
    w.stateMachines.push_back(
        machine("listener", "Watching", "Seen", listenerEnter.code(), on("Seen", SharedItem, 4, seen.code())));
    w.eventNames = {{ProbeEvent, "evProbe"}};
    return w;
}

bool writeFile(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

// The probe's side of the run: a client of the model's event system that
// counts the machines' ready events, and at the top level, once both
// machines run, the event for the mover.
struct ProbeDriver
{
    KlyExternalEventSystemImpl* events = nullptr;
    bool published = false;

    void atLevel(ProbePlugin& p, uint16_t level, int8_t direction)
    {
        if (level == 1 && direction > 0)
            NamedTraceLines::open();
        if (level == 750 && direction > 0)
        {
            auto contexts = p.interfaces({KLY_IID_MODEL_CONTEXT});
            if (contexts.empty())
                return;
            events = static_cast<KlyModelContext*>(contexts[0].object)->getEventSystem();
            events->SetInvoker(ProbeClient, KlyFunctor0<void>::fromCallable([] {}));
            events->Subscribe(ProbeClient, ReadyGroup, 0, SubscribeToGroup);
        }
        if (level == 65535 && direction > 0 && events != nullptr)
        {
            // Both machines run once both ready events came (from the cores'
            // thread): wait up to ten seconds for them.
            int seen = 0;
            for (int i = 0; i < 1000 && seen < 2; ++i)
            {
                events->Fetch(ProbeClient, KlyExternalEventSystemImpl::Handler::fromCallable(
                                               [&seen](KlyEventHandle) { ++seen; }));
                if (seen < 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (seen < 2)
            {
                // Without the event nothing would end the run: go down now
                // (the test fails on the missing publication).
                KlyMsgHandle m;
                if (p.messenger->CreateMsg(m, KLY_MID_RUN_SHUTDOWN, 0))
                    p.messenger->PublishMsg(m);
                return;
            }
            KlyEventHandle h = KlyEventHandle::adopt(events->Create(*events, ProbeGroup, ProbeEvent, ProbeEvent));
            KlyEvent e(h);
            published = events->Publish(e, nullptr);
        }
        if (level == 0 && direction < 0 && events != nullptr)
        {
            events->Unsubscribe(ProbeClient, ReadyGroup, 0, SubscribeToGroup);
            events = nullptr;
        }
    }
};

} // namespace

// Through KlyStartup: the scene configuration's "context" moves "mover" to
// user 1; the probe's event moves it and its write reaches user 2, whose
// "listener" takes the item's datapool event in its next step, sees the
// value and ends the run with run level 0.
// With a view factory that makes the main machine's scene, the popup's
// dialog takes its place after the main machine's while the popup runs.
TEST(CoreRuntimeStartup, TheSamplePopupShowsItsDialogAfterTheMainMachines)
{
    std::string dir = tempDir("kly_core_sample_popup_scene");
    ProbePlugin probe;
    std::vector<std::string> log;
    klytest::PopupScene scene(log);
    klytest::PopupViewFactory factory;
    factory.widget.scene = &scene;
    NamedTraceLines& trace = NamedTraceLines::instance();
    NamedTraceLines::Run run = trace.during([&] { return runTwoUsers(dir, probe, false, &factory); });
    ASSERT_TRUE(run.ok);
    std::vector<std::string> const& lines = run.lines;
    EXPECT_FALSE(probe.sawMessage(KLY_MID_LOADER_RUN_FAILED));
    EXPECT_TRUE(trace.contains(lines, "[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:1"));
    // Handed over only in rounds that changed something: the popup's start,
    // its stop, and the shutdown that deactivates the stack.
    EXPECT_EQ(scene.orders, (std::vector<std::string>{"Main Popup", "Main", "Main"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "Popup enterView 2"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "closeDialog Popup"), 1);
}

TEST(CoreRuntimeStartup, AMovedMachineWritesAnItemThatTheOtherUsersMachineTakes)
{
    std::string dir = tempDir("kly_core_two_machines");
    SampleModel sample;
    sample.corePlugin = klytest::programDirectory() + klytest::separator() + "KlyCore";
    sample.endAtTopLevel = false;
    sample.enabledMachine = "mover";
    ASSERT_TRUE(sample.write(dir));
    DatapoolDeclarationWriter declaration;
    declaration.addContext(1);
    declaration.addContext(2);
    declaration.addItem(declaration.addClass(KLY_TYPE_INT32, 1 /* scalar */, 1 /* context 2 reads */,
                                             0 /* context 1 writes */));
    declaration.sharedCount = 1;
    DatapoolValueWriter values;
    values.identity = declaration.identity;
    values.contextId = 1;
    values.group().raw(SharedItem, 0);
    ASSERT_TRUE(writeFile(dir + "/" + SampleModel::declaration(), declaration.bytes()));
    ASSERT_TRUE(writeFile(dir + "/" + SampleModel::values() + "/model.bvf", values.bytes()));
    ASSERT_TRUE(writeFile(dir + "/" + SampleModel::stateMachines(), twoMachines().bytes()));
    typedef StartupConfigWriter W;
    StartupConfigWriter c = sample.configuration();
    c.startup(1, 320, {W::u32(sample.modelId), W::text("listener")});
    c.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    c.startup(1, 304, {W::u32(sample.modelId), W::u8(2), W::u8(1)});
    ASSERT_TRUE(c.writeFile(dir + "/klyStartup.cfg"));

    ProbePlugin probe;
    probe.publishLibrary = true;
    probe.publishSceneConfiguration = true;
    probe.sceneConfiguration.setInt32("mover", "context", 1);
    ProbeDriver driver;
    probe.onLevel = [&driver](ProbePlugin& p, uint16_t level, int8_t direction) { driver.atLevel(p, level, direction); };
    klytest::ReportRecorder reports;
    NamedTraceLines& trace = NamedTraceLines::instance();
    NamedTraceLines::Run run = trace.during([&] {
        KlyMainPluginParams plugin = {&ProbePlugin::create, &ProbePlugin::destroy};
        KlyMainRomFSParams romfs = {0, nullptr, nullptr, nullptr};
        return kly_main(romfs, plugin, kly::container::String((dir + "/klyStartup.cfg").c_str()), KlyPath(), 0,
                        nullptr);
    });
    std::vector<std::string> const& lines = run.lines;
    std::vector<std::string> const& states = run.states;
    std::vector<std::string> const& script = run.script;

    EXPECT_TRUE(run.ok);
    EXPECT_TRUE(driver.published);
    EXPECT_FALSE(probe.sawMessage(KLY_MID_LOADER_RUN_FAILED));
    for (auto const& r : reports.reports())
        EXPECT_NE(r.type, 1) << r.sender << ": " << r.text;
    for (auto const& l : script)
        EXPECT_EQ(l.find("KLY_ActionInterpreter "), std::string::npos) << l;
    // Both cores start on one thread, one after the other, each with its
    // machines: the mover with user 1, the listener with user 2.
    std::vector<std::string> starts;
    for (auto const& l : lines)
        if (l.find("[KlyCoreRuntimeImpl::start] user id:") == 0 || l.find("Starting StateMachine") == 0)
            starts.push_back(l);
    EXPECT_EQ(starts, (std::vector<std::string>{"[KlyCoreRuntimeImpl::start] user id:1 running on model:1",
                                                "Starting StateMachine : mover",
                                                "[KlyCoreRuntimeImpl::start] user id:2 running on model:1",
                                                "Starting StateMachine : listener"}));
    EXPECT_TRUE(trace.contains(lines, "traceString 'listener saw 5'")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(trace.contains(lines, "[KlyCoreRuntimeImpl::execShutdown] shut down requested"));
    // The mover moves first, then the listener; nothing else changes state.
    EXPECT_EQ(states, (std::vector<std::string>{"0:mover.StateChanged:2:Written", "1:listener.StateChanged:5:Seen"}));
}
