// The core runtime initialiser over a fake messenger: every core message for
// an unknown model, unreadable parameters, the integrator order of 303, 304
// and 306, the answers to the run levels, the interfaces it takes.

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "../../../KlyCommon/messenger/tests/KlyFakeMessenger.h"
#include "CoreComponents.h"
#include "KlyModelContextImpl.h"
#include "DpCore.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyCoreRuntimeIntegrator.h"
#include "KlyCoreRuntimeOBXInit.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInterfaceIds.h"
#include "KlyProbePlugin.h"
#include "KlyResourcer.h"
#include "KlyScriptTraceFlag.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "loader/KlyInterfaceToken.h"
#include "types/KlyTypeIds.h"
#include "loader/KlyPluginLoader.h"

namespace {

// Stands in where a task performer is required, but refuses tasks, drops delayed ones and has no
// work loop.
class FakePerformer : public KlyTaskPerformer
{
public:
    bool PerformTask(kly::Task*, unsigned) override { return false; }
    void PerformTaskDelayed(kly::Task*, unsigned, unsigned) override {}
    void Cancel(kly::Task*) override {}
    KlyWorkLoop* GetMainWorkLoop() override { return nullptr; }
};

// Hands out two interfaces, the messenger and the task performer, and refuses to load any plugin.
class FakeLoader : public KlyPluginLoader
{
public:
    explicit FakeLoader(KlyMessenger* messenger) : m_messenger(messenger) {}
    bool loadPlugin(KlyPath const&, unsigned, char const* const*) override { return false; }
    bool loadPlugin(KlyCreatePluginFunction, KlyDestroyPluginFunction, unsigned, char const* const*) override
    {
        return false;
    }
    bool loadPlugins(KlyPath const&, unsigned, char const* const*) override { return false; }
    void* getInterface(uint32_t id, uint32_t token) override
    {
        // The token is checked before the id, so a wrong token gets null even for an interface
        // that exists.
        if (token != KLY_INTERFACE_TOKEN)
            return nullptr;
        if (id == KLY_IID_MESSENGER)
            return m_messenger;
        // The result is a void pointer, so the cast settles that it points to the KlyTaskPerformer
        // base the caller will turn it back into.
        if (id == KLY_IID_TASK_PERFORMER)
            return static_cast<KlyTaskPerformer*>(&m_performer);
        return nullptr;
    }
    void unloadPlugins() override {}
    bool run(bool&, bool) override { return false; }
    void exit() override {}

private:
    // Not owned; in Fixture the messenger is declared before the loader and so outlives it.
    KlyMessenger* m_messenger;
    FakePerformer m_performer;
};

// Brings up an initialiser over the fake messenger and takes it down again. The member order
// counts: init is destroyed first, then the loader, then the messenger they use.
struct Fixture
{
    klytest::FakeMessenger messenger;
    FakeLoader loader{&messenger};
    KlyCoreRuntimeOBXInit init;

    Fixture()
    {
        // The loader must be set before initialize(), as it is init's only way here to the
        // messenger and the performer.
        init.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
        EXPECT_TRUE(init.initialize());
    }
    ~Fixture()
    {
        // Delivers what is still queued while init can take it, and only then shuts init down.
        messenger.deliverAll();
        init.shutdown();
    }

    // Publishes a message with the values (u: UInt32, b: UInt8, p: text)
    // and delivers everything queued.
    void send(uint32_t id, std::string const& kinds, std::vector<uintptr_t> const& values)
    {
        messenger.send(id, kinds, values);
    }
    // Keeps publishing order and repeats, so a comparison with {11, 101} checks order and number
    // at once. Published ids 11, 52, 101 filtered by {11, 101} give {11, 101}.
    std::vector<uint32_t> publishedIds(std::vector<uint32_t> const& of)
    {
        std::vector<uint32_t> r;
        for (auto const& m : messenger.published)
            for (uint32_t id : of)
                if (m.id == id)
                    r.push_back(m.id);
        return r;
    }
};

// Passes the address and copies nothing, so the text must live until the message has been
// delivered.
uintptr_t text(char const* t)
{
    return reinterpret_cast<uintptr_t>(t);
}

} // namespace

// Only model 1 is loaded and each message names model 7. Each must leave one trace and one report
// and publish 11, then 101.
TEST(CoreMessages, EveryMessageForAnUnknownModelEndsTheRun)
{
    struct Case
    {
        uint32_t id;
        std::string kinds;
        std::vector<uintptr_t> values;
    };
    // Each letter of kinds describes one value: "ubb" with {7, 2, 1} is a UInt32 7 followed by two
    // UInt8 values. The first value is the model id.
    std::vector<Case> const cases = {
        {303, "ub", {7, 1}},
        {304, "ubb", {7, 2, 1}},
        {306, "ub", {7, 1}},
        {308, "up", {7, text("model.bdf")}},
        {309, "up", {7, text("values")}},
        {310, "ubp", {7, 1, text("model.bpf")}},
        {311, "up", {7, text("model.qwsm")}},
        {312, "up", {7, text("model.klyr")}},
        {318, "up", {7, text("model.kdbg")}},
        {320, "up", {7, text("Main")}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.id);
        // A new fixture for each case, because published messages add up and the check expects
        // exactly one 11 and one 101.
        Fixture f;
        f.send(300, "u", {1});
        // The recorders start after message 300, so they hold only what the tested message causes.
        klytest::TraceRecorder traces({&KLY_CoreRuntime_OBXInit});
        klytest::ReportRecorder reports;
        f.send(c.id, c.kinds, c.values);
        EXPECT_TRUE(traces.contains("Could not find model:7"));
        ASSERT_EQ(reports.reports().size(), 1u);
        EXPECT_EQ(reports.reports()[0].sender, "KlyCoreRuntime");
        EXPECT_EQ(reports.reports()[0].text, "Could not find model:7");
        EXPECT_EQ(f.publishedIds({11, 101}), (std::vector<uint32_t>{11, 101}));
        // Matters for 303, 304 and 306: an integrator for model 7 must not end up with model 1.
        EXPECT_EQ(f.init.getModel(0)->getIntegratorCount(), 0u);
    }
}

// Parameters that are missing or of the wrong kind must not end the run. The messages either leave
// one error trace or are dropped without a trace.
TEST(CoreMessages, UnreadableParameters)
{
    struct Case
    {
        uint32_t id;
        std::string kinds;
        std::vector<uintptr_t> values;
        char const* trace;  // null: silently dropped
    };
    // 303 with "u" lacks the user, 306 with "uu" has a UInt32 where a UInt8 belongs, and 309 with
    // "p" lacks the model id in front of the text.
    std::vector<Case> const cases = {
        {300, "", {}, "Error receiving KLY_MID_KLY_CORE_LOAD_MODEL"},
        {300, "b", {1}, "Error receiving KLY_MID_KLY_CORE_LOAD_MODEL"},
        {303, "u", {1}, "Error receiving KLY_MID_KLY_CORE_CREATE_CORE"},
        {304, "ub", {1, 2}, "Error receiving KLY_MID_KLY_CORE_CREATE_CORE_HOOK_WORKLOOP"},
        {306, "uu", {1, 2}, "Error receiving KLY_MID_KLY_CORE_CREATE_CORE_HOOK_OBX_WORKLOOP"},
        {320, "u", {1}, "Error receiving KLY_MID_KLY_ENABLE_STATE_MACHINE"},
        {308, "u", {1}, nullptr},
        {309, "p", {text("x")}, nullptr},
        {310, "uu", {1, 2}, nullptr},
        {311, "u", {1}, nullptr},
        {312, "", {}, nullptr},
        {318, "b", {1}, nullptr},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.id);
        Fixture f;
        f.send(300, "u", {1});
        klytest::TraceRecorder traces({&KLY_CoreRuntime_OBXInit, &KLY_CoreRuntime_Init});
        f.send(c.id, c.kinds, c.values);
        if (c.trace != nullptr)
        {
            // Exactly one line over both channels, so nothing past the parameter reading may have
            // traced as well.
            ASSERT_EQ(traces.lines().size(), 1u);
            EXPECT_EQ(traces.lines()[0].text, c.trace);
            EXPECT_EQ(traces.lines()[0].level, static_cast<unsigned>(kly::tracing::TraceLevelError));
        }
        else
        {
            EXPECT_TRUE(traces.lines().empty());
        }
        EXPECT_TRUE(f.publishedIds({11, 101}).empty());
        // The one model is from the valid 300 above; an unreadable 300 must not add a second.
        EXPECT_EQ(f.init.getModelCount(), 1u);
    }
}

// The list grows as {1}, then {1, 3}, then {1, 4, 3} when user 4 is put behind host 1, and ends as
// {1, 4, 3, 6}. User 2 names host 5, which has no integrator, and is left out.
TEST(CoreMessages, IntegratorsKeepTheirOrder)
{
    Fixture f;
    f.send(300, "u", {1});
    klytest::TraceRecorder traces({&KLY_CoreRuntime_OBXInit});
    f.send(303, "ub", {1, 1});
    f.send(304, "ubb", {1, 2, 5});  // no integrator for host 5: nothing
    f.send(303, "ub", {1, 3});
    f.send(304, "ubb", {1, 4, 1});  // behind host 1
    f.send(306, "ub", {1, 6});
    CoreComponents* m = f.init.getModel(0);
    ASSERT_EQ(m->getIntegratorCount(), 4u);
    std::vector<unsigned> users;
    for (unsigned i = 0; i < m->getIntegratorCount(); ++i)
        users.push_back(m->getIntegrator(i)->getUser());
    EXPECT_EQ(users, (std::vector<unsigned>{1, 4, 3, 6}));
    // Index 1 is user 4 from message 304 and index 3 is user 6 from message 306, so the kind
    // follows from the message.
    EXPECT_EQ(m->getIntegrator(1)->getKind(), KlyCoreRuntimeIntegrator::HostLoop);
    EXPECT_EQ(m->getIntegrator(3)->getKind(), KlyCoreRuntimeIntegrator::MainLoop);
    // The message is traced even though it created no integrator.
    EXPECT_TRUE(traces.contains("Message KLY_MID_KLY_CORE_CREATE_CORE_HOOK_WORKLOOP ( model: 1 user: 2 )"));
    // An unknown host is merely ignored, while an unknown model would publish 11 and 101.
    EXPECT_TRUE(f.publishedIds({11, 101}).empty());
}

// A repeated id is accepted with a warning and gets a record of its own, but later messages for
// that id reach the first record.
TEST(CoreMessages, TwoRecordsOfOneIdAndTheFirstGetsTheMessages)
{
    Fixture f;
    klytest::TraceRecorder traces({&KLY_CoreRuntime_OBXInit});
    f.send(300, "u", {1});
    f.send(300, "u", {1});
    EXPECT_TRUE(traces.contains("Message KLY_MID_KLY_CORE_CREATE_MODEL 1"));
    EXPECT_EQ(f.init.getModelCount(), 2u);
    bool warned = false;
    for (auto const& l : traces.lines())
        warned = warned || (l.level == kly::tracing::TraceLevelWarning && l.text.find("loaded already") != std::string::npos);
    EXPECT_TRUE(warned);
    // The integrator for user 9 goes to record 0 and record 1 stays empty, which shows that the
    // lookup stops at the first match.
    f.send(303, "ub", {1, 9});
    EXPECT_EQ(f.init.getModel(0)->getIntegratorCount(), 1u);
    EXPECT_EQ(f.init.getModel(1)->getIntegratorCount(), 0u);
}

// Upwards, levels below 500 answer 500, 500 to 749 answer 750, 750 to 1000 answer 1000, and higher
// ones answer themselves. Downwards, levels above 1000 answer 1000, 1000 answers 999, 751 to 999
// answer 750, 501 to 750 answer 500, and the rest answer 0. Direction 0 gives the level back. The
// cases sit on both sides of each boundary.
TEST(CoreMessages, AnswersByLevelAndDirection)
{
    struct Case
    {
        uint16_t level;
        int8_t direction;
        uint16_t answer;
    };
    Case const cases[] = {
        {0, 1, 500},     {1, 1, 500},      {499, 1, 500},   {500, 1, 750},   {501, 1, 750},  {749, 1, 750},
        {750, 1, 1000},  {751, 1, 1000},   {999, 1, 1000},  {1000, 1, 1000}, {1001, 1, 1001}, {65535, 1, 65535},
        {65535, -1, 1000}, {1001, -1, 1000}, {1000, -1, 999}, {999, -1, 750},  {998, -1, 750}, {751, -1, 750},
        {750, -1, 500},  {749, -1, 500},   {501, -1, 500},  {500, -1, 0},    {499, -1, 0},   {1, -1, 0},
        {0, -1, 0},      {500, 0, 500},    {0, 0, 0},       {65535, 0, 65535},
    };
    // One fixture without models serves all cases, so an answer must depend on level and direction
    // and not on the calls before it.
    Fixture f;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.direction));
        EXPECT_EQ(f.init.HandleRunlevel(c.level, c.direction), c.answer);
    }
}

TEST(CoreMessages, InterfacesTaken)
{
    Fixture f;
    f.send(300, "u", {1});
    klytest::NullWidgetLibrary library;
    // The argument is the model id: 1 is loaded, while 5 belongs to no model.
    klytest::FakeViewFactory known(1), unknown(5);
    // Another token is ignored, every library publication is appended.
    f.messenger.PublishInterface(KLY_IID_WIDGET_LIBRARY, 0x1234, 0, static_cast<KlyWidgetLibrary*>(&library));
    f.messenger.PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, static_cast<KlyWidgetLibrary*>(&library));
    f.messenger.PublishInterface(KLY_IID_WIDGET_LIBRARY, KLY_INTERFACE_TOKEN, 0, static_cast<KlyWidgetLibrary*>(&library));
    f.messenger.PublishInterface(KLY_IID_TYPE_MANAGER, KLY_INTERFACE_TOKEN, 0, nullptr);
    f.messenger.PublishInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 402, static_cast<KlyViewFactory*>(&known));
    f.messenger.deliverAll();
    // Three publications, one with the wrong token, leave two entries. The same pointer is stored
    // twice, so repeats are not filtered out.
    EXPECT_EQ(f.init.getLibraryCount(), 2u);
    // A null type manager is taken as it is and does not end the run.
    EXPECT_EQ(f.init.getTypeManager(), nullptr);
    EXPECT_EQ(f.init.getModel(0)->getViewFactory(), &known);
    EXPECT_TRUE(f.publishedIds({11, 101}).empty());

    // Recording starts only now, so the report can come only from the factory for model 5.
    klytest::ReportRecorder reports;
    f.messenger.PublishInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 402, static_cast<KlyViewFactory*>(&unknown));
    f.messenger.deliverAll();
    EXPECT_TRUE(reports.contains("Could not find model:5"));
    // A view factory for an unknown model ends the run in the same way as a message for one.
    EXPECT_EQ(f.publishedIds({11, 101}), (std::vector<uint32_t>{11, 101}));
}

TEST(CoreMessages, BuildPublishesContextThenResourcerAndTheWayDownFreesThem)
{
    // A model without files builds too (an empty datapool and resourcer).
    Fixture f;
    // Two models, so that the order of publishing across models shows as well.
    f.send(300, "u", {1});
    f.send(300, "u", {2});
    // Remembers where the list stands, so that only what run level 500 publishes is examined.
    size_t before = f.messenger.published.size();
    EXPECT_EQ(f.init.HandleRunlevel(500, 1), 750);
    std::vector<std::pair<uint32_t, uint32_t>> interfaces;
    // Collects the first value and the low 16 bits of the third from each interface message.
    for (size_t i = before; i < f.messenger.published.size(); ++i)
        if (f.messenger.published[i].id == KLY_MID_SYS_INTERFACE)
            interfaces.push_back({f.messenger.published[i].u(0), f.messenger.published[i].u(2) & 0xFFFF});
    // Each model publishes 52 and then 60 before the next model's turn. Publishing 52 for both
    // models first would give 52, 52, 60, 60 and fail.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{52, 501}, {60, 501}, {52, 501}, {60, 501}};
    EXPECT_EQ(interfaces, expected);
    EXPECT_EQ(f.init.getModel(0)->getState(), CoreComponents::Built);
    // No core runtimes exist: the state stays at 1 and nothing starts.
    EXPECT_EQ(f.init.HandleRunlevel(750, 1), 1000);
    EXPECT_EQ(f.init.getModel(0)->getState(), CoreComponents::Built);
    // Going down from 500 frees the context and the resourcer but keeps the records, which is why
    // getModel(0) still works below. Going down at 0 removes the records.
    EXPECT_EQ(f.init.HandleRunlevel(500, -1), 0);
    EXPECT_EQ(f.init.getModel(0)->getModelContext(), nullptr);
    EXPECT_EQ(f.init.getModel(0)->getResourcer(), nullptr);
    EXPECT_EQ(f.init.HandleRunlevel(0, -1), 0);
    EXPECT_EQ(f.init.getModelCount(), 0u);
}

// Repeats the build with failure limits from 0 to 11, so that it can break at different points.
// Whether it did is read from the model's state, because a limit need not stop the build.
TEST(CoreMessages, AFailedBuildPublishesNothingAndFreesWhatItMade)
{
    for (long allowed = 0; allowed < 12; ++allowed)
    {
        SCOPED_TRACE(allowed);
        Fixture f;
        f.send(300, "u", {1});
        // Empties the queue before the counting starts, so that late deliveries count neither as
        // published nor as memory held.
        f.messenger.deliverAll();
        size_t before = f.messenger.published.size();
        klytest::MemoryBalance balance;
        {
            // The failures end with this scope, so the checks and the way down below can allocate
            // again.
            klytest::FailAfter fail(allowed);
            f.init.HandleRunlevel(500, 1);
        }
        CoreComponents* m = f.init.getModel(0);
        bool built = m->getState() == CoreComponents::Built;
        size_t published = f.messenger.published.size() - before;
        // The checks apply only to a failed build; a finished one has published its interfaces and
        // still holds its context.
        if (!built)
        {
            EXPECT_EQ(published, 0u);
            EXPECT_EQ(m->getModelContext(), nullptr);
            EXPECT_EQ(m->getResourcer(), nullptr);
            EXPECT_EQ(balance.leaked(), 0);
        }
        // Runs after failed builds too, so the way down must cope with a model that has no context
        // or resourcer.
        f.init.HandleRunlevel(500, -1);
        f.init.HandleRunlevel(0, -1);
    }
}

// The message carries no model id, and the flag is read through a free function, not from a model.
TEST(CoreMessages, DisableScriptTrace)
{
    Fixture f;
    EXPECT_TRUE(kly_isScriptTraceEnabled());
    f.send(321, "", {});
    EXPECT_FALSE(kly_isScriptTraceEnabled());
}

namespace {

// Binary mode writes the bytes unchanged and replaces an older file of that name. If the file
// cannot be opened the path is still returned, and the test then meets a missing file.
std::string writeTemp(std::string const& name, std::vector<uint8_t> const& bytes)
{
    std::string path = ::testing::TempDir() + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

} // namespace

// Message 308's two fatal ends: without a type manager the file is not read;
// with one, a declaration that does not load. Both report, then publish 11
// and 101.
TEST(CoreMessages, ADeclarationThatCannotLoadEndsTheRun)
{
    // The file really exists, so the case without a type manager cannot fail merely because a file
    // is missing.
    std::string const garbage = writeTemp("core_messages_garbage.bdf", {1, 2, 3, 4});
    struct Case
    {
        char const* what;
        bool typeManager;
        std::string path;
        char const* report;
        bool traced;
    };
    // Only the missing type manager also leaves an error trace on the initialiser's channel; the
    // two load failures are checked to leave none with that text.
    std::vector<Case> const cases = {
        {"no type manager", false, garbage,
         "Could not load the datapool BDF (model:1) because the type manager is not available.", true},
        {"missing file", true, ::testing::TempDir() + "core_messages_missing.bdf",
         "Could not load the datapool BDF (model:1).", false},
        {"not a declaration", true, garbage, "Could not load the datapool BDF (model:1).", false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Declared before the fixture, so that the type manager outlives the initialiser that is
        // given its address.
        KlyTypeManagerImpl types;
        Fixture f;
        // Calls the handler directly instead of publishing, so the type manager is in place before
        // 300 and 308 arrive.
        if (c.typeManager)
            f.init.HandleInterface(KLY_IID_TYPE_MANAGER, KLY_INTERFACE_TOKEN, 0, static_cast<KlyTypeManager*>(&types));
        f.send(300, "u", {1});
        klytest::TraceRecorder traces({&KLY_CoreRuntime_OBXInit}, kly::tracing::TraceLevelError);
        klytest::ReportRecorder reports;
        f.send(308, "up", {1, text(c.path.c_str())});
        // The datapool may report what it found first; the core reports once.
        std::vector<std::string> core;
        for (auto const& r : reports.reports())
            if (r.sender == "KlyCoreRuntime")
                core.push_back(r.text);
        // Comparing the whole list checks the text and also that the core reported exactly once.
        EXPECT_EQ(core, std::vector<std::string>{c.report});
        EXPECT_EQ(traces.contains(c.report), c.traced);
        EXPECT_EQ(f.publishedIds({11, 101}), (std::vector<uint32_t>{11, 101}));
    }
}

// Message 310 for a known model: without declared items the partition is
// skipped, with them it is handed to the datapool; neither ends the run,
// even when the partition file is missing.
TEST(CoreMessages, APartitionForAKnownModelNeverEndsTheRun)
{
    // One context with one int32 scalar is enough for the datapool to count as having declared
    // items.
    klytest::DatapoolDeclarationWriter w;
    w.addContext(1);
    w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));
    std::string const declaration = writeTemp("core_messages_items.bdf", w.bytes());
    // Only the path is made up and no file is written, so the partition is missing in both rounds.
    std::string const partition = ::testing::TempDir() + "core_messages_missing.bpf";
    for (bool items : {false, true})
    {
        SCOPED_TRACE(items ? "declared items" : "no items");
        KlyTypeManagerImpl types;
        Fixture f;
        f.init.HandleInterface(KLY_IID_TYPE_MANAGER, KLY_INTERFACE_TOKEN, 0, static_cast<KlyTypeManager*>(&types));
        f.send(300, "u", {1});
        klytest::ReportRecorder reports;
        if (items)
            f.send(308, "up", {1, text(declaration.c_str())});
        // The declaration must have loaded without a report, or the second round would not be
        // testing a model with items.
        EXPECT_TRUE(reports.reports().empty());
        // Recording at info level starts after the declaration, so it holds only the traces of
        // message 310.
        klytest::TraceRecorder traces({&KLY_CoreRuntime_Init}, kly::tracing::TraceLevelInfo);
        f.send(310, "ubp", {1, 1, text(partition.c_str())});
        if (items)
            EXPECT_TRUE(traces.contains("[CoreComponents] loading BPF: " + partition));
        else
            EXPECT_TRUE(traces.contains("[CoreComponents] loading BPF: no items declared"));
        // Neither the skipped partition nor the missing file may publish 11 or 101.
        EXPECT_TRUE(f.publishedIds({11, 101}).empty());
    }
}

// A view factory that arrives after run level 500 is filed with its model,
// but the model context built at 500 keeps what it had: no view factory.
// One that arrives before is the context's.
TEST(CoreMessages, AViewFactoryAfterLevel500StaysOutOfTheBuiltContext)
{
    // The same factory is published before level 500 in the first round and after it in the
    // second; only the context's view of it may differ.
    for (bool late : {false, true})
    {
        SCOPED_TRACE(late ? "after 500" : "before 500");
        Fixture f;
        f.send(300, "u", {1});
        klytest::FakeViewFactory factory(1);
        if (!late)
            f.messenger.PublishInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 402,
                                         static_cast<KlyViewFactory*>(&factory));
        // Publishing only queues the interface, so without this delivery the early factory would
        // also arrive after the build.
        f.messenger.deliverAll();
        EXPECT_EQ(f.init.HandleRunlevel(500, 1), 750);
        ASSERT_NE(f.init.getModel(0)->getModelContext(), nullptr);
        klytest::ReportRecorder reports;
        if (late)
            f.messenger.PublishInterface(KLY_IID_VIEW_FACTORY, KLY_INTERFACE_TOKEN, 402,
                                         static_cast<KlyViewFactory*>(&factory));
        f.messenger.deliverAll();
        // The model record takes the factory in both rounds.
        EXPECT_EQ(f.init.getModel(0)->getViewFactory(), &factory);
        // The context has the factory only if the model had it at build time; a late one does not
        // reach it.
        EXPECT_EQ(f.init.getModel(0)->getModelContext()->getViewFactory(),
                  late ? nullptr : static_cast<KlyViewFactory*>(&factory));
        // A late factory is not an error: nothing is reported and the run goes on.
        EXPECT_TRUE(reports.reports().empty());
        EXPECT_TRUE(f.publishedIds({11, 101}).empty());
        // The factory is declared after the fixture and is destroyed before it. Going down here
        // removes the context and the record that hold its address while it is still alive.
        EXPECT_EQ(f.init.HandleRunlevel(500, -1), 0);
        EXPECT_EQ(f.init.HandleRunlevel(0, -1), 0);
    }
}
