// The state-machine set of a core and its main handles: which main machines
// a core allocates (kind, record context, the scene configuration's
// "context", the enable table), the lazy popup-stack table, look-ups, the
// handle's scene and dialogs through the view factory, its function table in
// front of the core's, and observers that remove themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KlyCoreDescriptors.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyMainStateMachineHandleImpl.h"
#include "KlyPopupStack.h"
#include "KlyProbePlugin.h"
#include "KlyQwsmWriter.h"
#include "KlySceneConfigurationMap.h"
#include "KlyStateMachineModel.h"
#include "KlyStateMachineObserver.h"
#include "KlyStateMachines.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "loader/KlyInterfaceToken.h"

namespace {

using klytest::QwsmWriter;

// Dialog 0 stands for "no dialog": flags and dialogId then keep the writer's defaults. With dialog
// 7 the state gets KLY_STATE_SHOWS_DIALOG and dialogId 7, so a state showing dialog 0 cannot be
// built with this helper.
QwsmWriter::State state(std::string const& name, std::vector<QwsmWriter::State> children = {}, uint16_t dialog = 0)
{
    QwsmWriter::State s;
    s.name = name;
    s.children = std::move(children);
    if (dialog != 0)
    {
        s.flags = KLY_STATE_SHOWS_DIALOG;
        s.dialogId = dialog;
    }
    return s;
}

// Works on a copy and returns it, so calls can be nested around state() while a machine is being
// put together. The target is given by name and must match the name of a state in the same
// machine.
QwsmWriter::State withStart(QwsmWriter::State s, std::string const& target)
{
    QwsmWriter::Transition t;
    t.targetName = target;
    t.groupId = 2;
    t.flags = 0;  // start transition
    s.transitions.push_back(t);
    return s;
}

// A root without a name counts as "not given" and is replaced by a single childless state called
// "<name>.root". A root passed in therefore needs a name, or its children, flags and transitions
// are dropped.
QwsmWriter::StateMachine machine(std::string const& name, uint8_t kind, uint8_t context,
                                 QwsmWriter::State root = QwsmWriter::State())
{
    QwsmWriter::StateMachine m;
    m.name = name;
    m.kind = kind;
    m.context = context;
    m.root = root.name.empty() ? state(name + ".root") : root;
    return m;
}

// Shared record of what happened to the popup stacks. It is global because the create and destroy
// callbacks are plain functions that receive no test object. The member ids belong to no
// particular stack: every CountingStack answers from the same set. The Fixture constructor resets
// it, so build the fixture before changing or reading the counters.
struct Stacks
{
    int created = 0;
    int destroyed = 0;
    int cleared = 0;
    std::set<uint32_t> members;
};
Stacks g_stacks;

// Popup stack without content of its own. contains() and clear() work on g_stacks, which lets a
// test change the answer after the stack was created and count the clears without holding the
// object.
class CountingStack : public KlyPopupStack
{
public:
    void remove(KlyStateMachineHandle*) override {}
    bool attach(KlyCoreContext*, KlyPopupStackManager*, KlyStateMachineHandle*, KlyStateMachines*) override
    {
        return true;
    }
    void beginTopDown() override {}
    void beginBottomUp() override {}
    KlyStateMachineHandle* next() override { return nullptr; }
    bool contains(uint32_t id) override { return g_stacks.members.count(id) != 0; }
    void clear() override { ++g_stacks.cleared; }
};

KlyPopupStack* createStack(KlyCoreRuntime*)
{
    ++g_stacks.created;
    return new CountingStack();
}
// Leaves the created counter alone, so that counter stands for real objects and can be compared
// with the destroyed one.
KlyPopupStack* failStack(KlyCoreRuntime*)
{
    return nullptr;
}
// Counterpart of the new in createStack; the two have to stay paired if the allocation changes.
void destroyStack(KlyPopupStack* stack)
{
    ++g_stacks.destroyed;
    delete stack;
}

// Model context whose descriptors and view factory a test fills in. The model id 0x2A shows up in
// the allocation traces that a test below compares literally.
class Model : public klytest::NullModelContext
{
public:
    uint32_t getModelId() override { return 0x2A; }
    // Hands out a pointer into the map. std::map keeps its nodes in place, so the pointer stays
    // valid when further descriptors are added. An index without an entry gives null, which plays
    // the part of a type that has no descriptor.
    PopupStackDescriptor const* getPopupStackDescriptor(uint32_t index) override
    {
        auto it = stacks.find(index);
        return it != stacks.end() ? &it->second : nullptr;
    }
    KlyViewFactory* getViewFactory() override { return viewFactory; }
    std::map<uint32_t, PopupStackDescriptor> stacks;
    // Null unless a test sets it, so by default main handles come up without a scene.
    KlyViewFactory* viewFactory = nullptr;
};

// Serialises the writer's machines, loads them as a model and sets up a core runtime for one user.
// Member order matters: the model is given a pointer into bytes and the runtime one to types, so
// both must be constructed earlier and destroyed later than their users. Machines added to the
// writer after construction do not reach the model.
struct Fixture
{
    Fixture(QwsmWriter& w, uint16_t user = 1) : bytes(w.bytes()), model(bytes.data(), bytes.size()), runtime(user, &types)
    {
        EXPECT_TRUE(model.load());
        runtime.context.modelContext = &context;
        g_stacks = Stacks();
    }
    // Has to run before the KlyStateMachines under test is constructed, because the constructor
    // already decides which machines get a handle. A name for which the model reports failure
    // fails the test and is printed.
    void enable(std::vector<std::string> const& names)
    {
        for (auto const& n : names)
            EXPECT_TRUE(model.setStateMachineEnabled(n.c_str(), true)) << n;
    }
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    KlyTypeManagerImpl types;
    klytest::StubCoreRuntime runtime;
    Model context;
};

// Returns the names in handle order, so comparing with a list checks the order of allocation as
// well as the selection.
std::vector<std::string> allocated(KlyStateMachines& set)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < set.getHandleCount(); ++i)
        names.push_back(set.getHandle(i)->getName());
    return names;
}

// Each row builds its own fixture, configuration and set from the same five machines, so nothing
// enabled or configured carries over. The expected names follow the order in the model. For
// example, with user 2 and "one" configured to context 2, "one" (record context 1) now matches and
// comes before "two".
TEST(StateMachineSet, SelectsMainMachinesByKindContextAndEnableTable)
{
    QwsmWriter w;
    w.stateMachines.push_back(machine("one", 1, 1));
    w.stateMachines.push_back(machine("two", 1, 2));
    w.stateMachines.push_back(machine("popup", 2, 1));
    w.stateMachines.push_back(machine("off", 1, 1));
    w.stateMachines.push_back(machine("three", 1, 1));

    struct Row
    {
        uint16_t user;
        char const* configured;  // machine given a scene entry, or null
        int32_t context;         // its "context" value; -1: entry without the key
        std::vector<std::string> expected;
    };
    // In the row with 0x101 the low byte is 1, so "two" matches user 1 just as with a plain 1.
    std::vector<Row> rows = {
        {1, nullptr, 0, {"one", "three"}},
        {2, nullptr, 0, {"two"}},
        {3, nullptr, 0, {}},
        // "context" moves a machine to another user.
        {1, "two", 1, {"one", "two", "three"}},
        {2, "two", 1, {}},
        {2, "one", 2, {"one", "two"}},
        // Only the low 8 bits count.
        {1, "two", 0x101, {"one", "two", "three"}},
        // An entry without the key keeps the record's context.
        {2, "two", -1, {"two"}},
        // Popups and machines that message 320 did not enable never get one.
        {1, "popup", 1, {"one", "three"}},
        {1, "off", 1, {"one", "three"}},
    };
    for (auto const& row : rows)
    {
        Fixture f(w, row.user);
        // "off" is left out on purpose: it matches user 1 in kind and context, so the enable table
        // alone keeps it from getting a handle.
        f.enable({"one", "two", "popup", "three"});
        KlySceneConfigurationMap configuration;
        if (row.configured != nullptr)
        {
            // A context of -1 stores an unrelated key instead, which produces an entry for the
            // machine that lacks "context". That differs from the rows with a null name, where the
            // configuration has no entry at all.
            if (row.context >= 0)
                configuration.setInt32(row.configured, "context", row.context);
            else
                configuration.setInt32(row.configured, "other", 1);
        }
        // Declared after the fixture and the configuration it points to, so it is destroyed before
        // them.
        KlyStateMachines set(&f.runtime, &f.model, &configuration);
        EXPECT_EQ(row.expected, allocated(set)) << "user " << row.user << " " << (row.configured ? row.configured : "");
    }
}

// Ids are positions in the model, not in the list of handles: "one" is 0, "popup" 1, "other user"
// 2 and "off" 3. The count of 4 covers all of them although a single handle exists, so a caller
// must expect null for an id below the count.
TEST(StateMachineSet, LooksUpAllocatedMainMachinesOnly)
{
    QwsmWriter w;
    w.stateMachines.push_back(machine("one", 1, 1));
    w.stateMachines.push_back(machine("popup", 2, 1));
    w.stateMachines.push_back(machine("other user", 1, 2));
    w.stateMachines.push_back(machine("off", 1, 1));
    Fixture f(w);
    f.enable({"one", "popup", "other user"});
    // The recorder has to exist before the set, since the allocation messages checked below are
    // traced during construction.
    klytest::TraceRecorder traces({&KLY_CoreRuntime_StateMachine});
    KlyStateMachines set(&f.runtime, &f.model, nullptr);

    EXPECT_EQ(4u, set.getStateMachineCount());
    KlyStateMachineHandle* one = set.getStateMachineById(0);
    ASSERT_NE(nullptr, one);
    EXPECT_EQ(0u, one->getStateMachineId());
    EXPECT_EQ(one, set.getStateMachineByName("one"));
    EXPECT_EQ(one, one->getMainHandle());
    // 1 to 3 are real machines without a handle, 4 is the first id past the table, and 0xFFFFFFFF
    // is what -1 becomes as an unsigned id.
    for (uint32_t id : {1u, 2u, 3u, 4u, 0xFFFFFFFFu})
        EXPECT_EQ(nullptr, set.getStateMachineById(id)) << id;
    for (char const* name : {"popup", "other user", "off", "none", ""})
        EXPECT_EQ(nullptr, set.getStateMachineByName(name)) << name;
    EXPECT_EQ(nullptr, set.getStateMachineByName(nullptr));

    EXPECT_TRUE(traces.contains("[KlyStateMachines] Allocating Statemachines of Model 0x2A:1"));
    EXPECT_TRUE(traces.contains("[KlyStateMachines] Allocating Statemachines done of Model 0x2A:1"));
    // The factory is registered, and every handle gets its manager.
    EXPECT_NE(nullptr, f.runtime.getInterface(KLY_IID_POPUP_STACK_MANAGER_FACTORY, KLY_INTERFACE_TOKEN));
    EXPECT_NE(nullptr, set.getHandle(0)->getPopupStackManager());
}

// With an empty stack table even number 0 is out of range, and a query about it has to answer
// false rather than fail.
TEST(StateMachineSet, ModelWithoutPopupStacks)
{
    QwsmWriter w;
    w.stateMachines.push_back(machine("one", 1, 1));
    Fixture f(w);
    KlyStateMachines set(&f.runtime, &f.model, nullptr);
    for (uint32_t n : {0u, 1u, 0xFFFFFFFFu})
    {
        EXPECT_EQ(nullptr, set.getPopupStack(n));
        EXPECT_FALSE(set.isDynamicStateMachineActive(0, n));
    }
    // A set without a model behaves as an empty one: look-ups give null, and startup still reports
    // success because there is nothing to start.
    KlyStateMachines empty(&f.runtime, nullptr, nullptr);
    EXPECT_EQ(0u, empty.getStateMachineCount());
    EXPECT_EQ(nullptr, empty.getStateMachineById(0));
    EXPECT_TRUE(empty.startup());
}

// Follows stacks from first request to destruction. No machine is enabled, so the set has no
// handles and the counters change only through the calls made here.
TEST(StateMachineSet, PopupStacksAreCreatedOnFirstUseAndAllDestroyed)
{
    QwsmWriter w;
    w.namedTypes = {"Counting", "Unbound", "Failing"};
    // Each entry is an index into namedTypes, and descriptors are found by that type index, not by
    // the stack number. Stacks 0 and 3 both use type 0 ("Counting") but are separate objects;
    // stack 1 leads to type 1, which has no descriptor, and stack 2 to type 2, whose creator
    // fails.
    w.popupStacks = {0, 1, 2, 0};
    w.stateMachines.push_back(machine("one", 1, 1));
    w.stateMachines.push_back(machine("popup", 2, 1));
    Fixture f(w);
    PopupStackDescriptor counting = {};
    counting.create = &createStack;
    counting.destroy = &destroyStack;
    // Keeps the destroy callback, so a destroy call for the stack that was never made would show
    // up in the destroyed counter at the end.
    PopupStackDescriptor failing = counting;
    failing.create = &failStack;
    f.context.stacks[0] = counting;
    f.context.stacks[2] = failing;
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager});
    {
        // The inner scope makes the set's destructor run before the destroyed counter is checked.
        KlyStateMachines set(&f.runtime, &f.model, nullptr);
        EXPECT_EQ(0, g_stacks.created);
        KlyPopupStack* first = set.getPopupStack(0);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ(first, set.getPopupStack(0));
        EXPECT_EQ(1, g_stacks.created);

        // A stack without descriptor, and one whose creator fails, trace at
        // every request.
        EXPECT_EQ(nullptr, set.getPopupStack(1));
        EXPECT_EQ(nullptr, set.getPopupStack(1));
        EXPECT_EQ(nullptr, set.getPopupStack(2));
        EXPECT_EQ(nullptr, set.getPopupStack(2));
        int notFound = 0, failed = 0;
        for (auto const& l : traces.lines())
        {
            // Adds 1 for each line with exactly this text. Counting is needed here because
            // contains() could not tell one message from two.
            notFound += l.text == "[KlyPopupStackManagerImpl::KlyPopupStackManagerImpl] Descriptor for Popupstack 1 not found";
            failed += l.text == "[KlyPopupStackManagerImpl::KlyPopupStackManagerImpl] Creator of Popupstack 2 failed";
        }
        EXPECT_EQ(2, notFound);
        EXPECT_EQ(2, failed);

        // Numbers from scripts are unchecked: past the table, or -1, is no
        // stack and touches nothing.
        EXPECT_EQ(nullptr, set.getPopupStack(4));
        EXPECT_EQ(nullptr, set.getPopupStack(0xFFFFFFFFu));
        EXPECT_FALSE(set.isDynamicStateMachineActive(1, 0xFFFFFFFFu));

        // A query creates the stack, then asks it.
        EXPECT_FALSE(set.isDynamicStateMachineActive(1, 3));
        // Stack 0 from the first request plus stack 3 from the query make two. The rejected
        // numbers and the failed creator added none.
        EXPECT_EQ(2, g_stacks.created);
        // Id 1 is the machine "popup". The stack now contains it but not machine 0, so the
        // following queries show that the id is passed through to the stack.
        g_stacks.members.insert(1);
        EXPECT_TRUE(set.isDynamicStateMachineActive(1, 3));
        EXPECT_FALSE(set.isDynamicStateMachineActive(0, 3));
        EXPECT_EQ(2, g_stacks.created);

        set.shutdown();
        // Shutdown clears the two stacks that exist, 0 and 3, and makes no others just to clear
        // them. Destroying them is left to the end of the set.
        EXPECT_EQ(2, g_stacks.cleared);
    }
    // Every created stack is destroyed, also one that only a query made.
    EXPECT_EQ(2, g_stacks.destroyed);
}

// A scene root and view manager that log what the handle asks of them.
class LoggingViewManager : public klytest::NullViewManager
{
public:
    // All the doubles of a test write to one log, so the order of calls across different objects
    // can be compared. The log is held by reference and must outlive them.
    explicit LoggingViewManager(std::vector<std::string>& log) : m_log(log) {}
    void enterView(uint16_t id) override { m_log.push_back("enterView " + std::to_string(id)); }
    void leaveView(uint16_t id) override { m_log.push_back("leaveView " + std::to_string(id)); }
    // Distinguishes detaching (null) from attaching, as the expected sequence of the scene test
    // contains the detach before the manager is released.
    void setStateMachine(KlyStateMachineHandle* h) override
    {
        m_log.push_back(h == nullptr ? "setOwner none" : "setOwner");
    }

private:
    std::vector<std::string>& m_log;
};

// Scene root that offers one dialog manager, which it owns as a member. The logged words differ
// from the method names: createDialog logs "createDialogManager", closeDialog
// "releaseDialogManager" and shutdownScene "tearDown".
class LoggingScene : public klytest::NullSceneRoot
{
public:
    LoggingScene(std::vector<std::string>& log, KlyWidgetModel* widget) : m_log(log), m_widget(widget), manager(log) {}
    KlyViewManager* createDialog(KlyStateMachineHandle* owner, KlyCoreContext* context) override
    {
        // Logged before withDialog is looked at, so a refused request is visible in the log too.
        m_log.push_back("createDialogManager");
        owners.push_back(owner);
        contexts.push_back(context);
        return withDialog ? &manager : nullptr;
    }
    void closeDialog(KlyViewManager*) override { m_log.push_back("releaseDialogManager"); }
    void shutdownScene() override { m_log.push_back("tearDown"); }
    KlyWidgetModel* getWidget() override { return m_widget; }

    std::vector<std::string>& m_log;
    KlyWidgetModel* m_widget;
    LoggingViewManager manager;
    bool withDialog = true;
    std::vector<KlyStateMachineHandle*> owners;
    std::vector<KlyCoreContext*> contexts;
};

// Root widget of the scene. Its class index and its implementation can be set separately, so a
// test can offer the wrong class with a valid object, or the right class with none.
class SceneWidget : public klytest::NullWidgetModel
{
public:
    KlyWidgetImplementation* getImplementation() override { return implementation; }
    uint16_t getId() override { return classIndex; }
    KlyWidgetImplementation* implementation = nullptr;
    uint16_t classIndex = SceneClass;
    static uint16_t const SceneClass = 3;
};

// View factory with a single scene widget. It announces SceneClass as its scene class, the same
// value the widget reports by default, so the root is accepted unless a test changes classIndex.
class LoggingViewFactory : public klytest::FakeViewFactory
{
public:
    explicit LoggingViewFactory(std::vector<std::string>& log) : FakeViewFactory(0x2A), m_log(log)
    {
        sceneClass = SceneWidget::SceneClass;
    }
    KlyWidgetModel* createScene(char const* name, KlyCreationRecord* record) override
    {
        m_log.push_back(std::string("createScene ") + name);
        // Keeps the pointer, not a copy. The record is read back while the set that supplied it is
        // still alive.
        records.push_back(record);
        return hasScene ? &widget : nullptr;
    }
    void prepareWidgetForDeletion(KlyWidgetModel* w, KlyCreationRecord*) override
    {
        // Compares the address, so handing back any other widget would log "?" and break the
        // expected sequence.
        m_log.push_back(w == &widget ? "prepareWidgetForDeletion scene" : "prepareWidgetForDeletion ?");
    }
    void destroyView(KlyWidgetModel* w, KlyCreationRecord*) override
    {
        m_log.push_back(w == &widget ? "destroyView scene" : "destroyView ?");
    }
    std::vector<std::string>& m_log;
    SceneWidget widget;
    bool hasScene = true;
    std::vector<KlyCreationRecord*> records;
};

// One main machine that starts in "dialog", which shows dialog 7, and has a sibling "plain"
// without a dialog. Moving between them makes the handle open and close the view.
QwsmWriter dialogMachine()
{
    QwsmWriter w;
    w.stateMachines.push_back(machine("main", 1, 1, withStart(state("root", {state("dialog", {}, 7), state("plain")}), "dialog")));
    return w;
}

// Follows a scene from construction to destruction. The log is compared as a whole after the set
// is gone, so both the order and the absence of extra calls count. Teardown runs opposite to
// setup: the manager loses its owner and is released, then the scene is torn down, and the widget
// is destroyed last.
TEST(MainStateMachineHandle, SceneAndDialogManagerInOrder)
{
    QwsmWriter w = dialogMachine();
    Fixture f(w);
    f.enable({"main"});
    std::vector<std::string> log;
    LoggingViewFactory factory(log);
    LoggingScene scene(log, &factory.widget);
    // Scene and widget refer to each other, so the second link is made once both exist. It must be
    // in place before the set is built, because the handle creates its scene during construction.
    factory.widget.implementation = &scene;
    f.context.viewFactory = &factory;
    {
        KlyStateMachines set(&f.runtime, &f.model, nullptr);
        ASSERT_EQ(1u, set.getHandleCount());
        KlyMainStateMachineHandleImpl* handle = set.getHandle(0);
        EXPECT_EQ(&scene.manager, handle->getDialogManager());
        ASSERT_EQ(1u, scene.owners.size());
        EXPECT_EQ(handle, scene.owners[0]);
        // Everything of the scene runs with the handle's own context.
        EXPECT_EQ(handle->getCoreContext(), scene.contexts[0]);
        ASSERT_EQ(1u, factory.records.size());
        EXPECT_EQ(handle->getCoreContext(), factory.records[0]->widgetContext);
        EXPECT_EQ(&scene, handle->getViewContext()->sceneRoot);

        EXPECT_TRUE(set.startup());
        EXPECT_TRUE(handle->isRunning());
        // Leaving "dialog" yields "leaveView 7". "plain" has no dialog, so no second enterView
        // follows, and shutdown has no open view to leave.
        handle->gotoState(w.stateIndex("plain"), 0);
        EXPECT_EQ(w.stateIndex("plain"), handle->getCurrentState());
        set.shutdown();
        EXPECT_FALSE(handle->isRunning());
    }
    std::vector<std::string> expected = {"createScene main", "createDialogManager", "enterView 7", "leaveView 7",
                                         "setOwner none", "releaseDialogManager", "tearDown",
                                         "prepareWidgetForDeletion scene", "destroyView scene"};
    EXPECT_EQ(expected, log);
}

// Breaks the chain from view factory to dialog manager at a different link in each row. The handle
// must still exist, start and stop; it just has no dialog manager.
TEST(MainStateMachineHandle, SceneFailures)
{
    struct Row
    {
        bool viewFactory;
        bool scene;
        bool implementation;
        bool dialog;
        std::vector<std::string> log;
        // Null means that no particular message is looked for, as in the row without a view
        // factory.
        char const* trace;
        bool dialogTrace;  // dialog states trace "no view manager present"
        // The default is the accepted class, so only rows about a wrong class need to give it.
        uint16_t rootClass = SceneWidget::SceneClass;
    };
    std::vector<Row> rows = {
        // A root of another class (an instantiator) with its own object is
        // no scene: refused, destroyed, nothing asked of its object.
        {true, true, true, true, {"createScene main", "prepareWidgetForDeletion scene", "destroyView scene"},
         "[KlyMainStateMachineHandleImpl::createScene] no scene widget missing at scene of main", true, 7},
        {false, false, false, false, {}, nullptr, true},
        {true, false, false, false, {"createScene main"}, "[KlyMainStateMachineHandleImpl::createScene] no scene found for main", true},
        {true, true, false, false,
         {"createScene main", "prepareWidgetForDeletion scene", "destroyView scene"},
         "[KlyMainStateMachineHandleImpl::createScene] no scene widget missing at scene of main", true},
        {true, true, true, false, {"createScene main", "createDialogManager"},
         "[KlyMainStateMachineHandleImpl::createScene] no dialog manager could be cretaed for main", true},
    };
    for (auto const& row : rows)
    {
        QwsmWriter w = dialogMachine();
        Fixture f(w);
        f.enable({"main"});
        std::vector<std::string> log;
        LoggingViewFactory factory(log);
        factory.hasScene = row.scene;
        LoggingScene scene(log, &factory.widget);
        scene.withDialog = row.dialog;
        factory.widget.implementation = row.implementation ? &scene : nullptr;
        factory.widget.classIndex = row.rootClass;
        f.context.viewFactory = row.viewFactory ? &factory : nullptr;
        klytest::TraceRecorder traces({&KLY_CoreRuntime_StateMachine});
        {
            KlyStateMachines set(&f.runtime, &f.model, nullptr);
            ASSERT_EQ(1u, set.getHandleCount());
            EXPECT_EQ(nullptr, set.getHandle(0)->getDialogManager());
            // Checked before startup, which pins the clean-up of a refused scene to the handle's
            // construction. In the last row the scene itself was accepted, so it is still in place
            // here and no destroy calls appear yet.
            EXPECT_EQ(row.log, log);
            if (row.trace != nullptr)
            {
                EXPECT_TRUE(traces.contains(row.trace)) << row.trace;
            }
            set.startup();
            // The machine enters "dialog" although there is nothing to show it with; the missing
            // manager is traced instead of stopping the start.
            EXPECT_TRUE(traces.contains("dialogEntered( 7) no view manager present"));
            set.shutdown();
        }
        // contains() above looks at the text alone, so the lines are searched again to check that
        // the message has error level.
        bool errorAtDialog = false;
        for (auto const& l : traces.lines())
            errorAtDialog |= l.text == "dialogEntered( 7) no view manager present" &&
                             l.level == kly::tracing::TraceLevelError;
        EXPECT_TRUE(errorAtDialog);
    }
}

struct Calls
{
    std::vector<std::string> log;
};

// The two actions are told apart by address and are not called in the test below, so their bodies
// stay empty.
void coreAction(void*, KlyParameterStackImpl&) {}
void handleAction(void*, KlyParameterStackImpl&) {}

// Takes the place of the core's function table. An unknown id gives a default record instead of an
// error, and the test relies on its implementation being null for an id that neither table has.
class MapRegistry : public KlyUserActionRegistry
{
public:
    KlyActionRecord find(uint32_t id) override
    {
        auto it = records.find(id);
        return it != records.end() ? it->second : KlyActionRecord();
    }
    FunctionDescriptor const* getDescriptor(uint32_t index) override
    {
        return index == 3 ? &descriptor : nullptr;
    }
    void set(uint32_t id, KlyActionRecord const& record) override { records[id] = record; }
    void clear() override { records.clear(); }
    std::map<uint32_t, KlyActionRecord> records;
    FunctionDescriptor descriptor = {};
};

// The handle puts itself into its own core context as registry and asks the core's table when it
// has no usable entry. Id 5 is in both tables and gives the handle's; 6 is only in the core's; 7
// has a target but no implementation in the handle's and so gives the core's; 8 is in neither.
TEST(MainStateMachineHandle, OwnFunctionsShadowTheCoresAndFallBack)
{
    QwsmWriter w;
    w.stateMachines.push_back(machine("main", 1, 1));
    Fixture f(w);
    f.enable({"main"});
    MapRegistry core;
    int coreTarget = 0, ownTarget = 0;
    core.records[5] = {&coreTarget, &coreAction};
    core.records[6] = {&coreTarget, &coreAction};
    core.records[7] = {&coreTarget, &coreAction};
    f.runtime.context.userActionRegistry = &core;
    KlyStateMachines set(&f.runtime, &f.model, nullptr);
    KlyMainStateMachineHandleImpl* handle = set.getHandle(0);
    KlyUserActionRegistry* registry = handle->getCoreContext()->userActionRegistry;
    // The cast matters for the comparison: the registry is a base of the handle, and a base part
    // may lie at another address than the whole object.
    ASSERT_EQ(static_cast<KlyUserActionRegistry*>(handle), registry);
    EXPECT_EQ(&core, f.runtime.context.userActionRegistry);

    handle->registerUserAction(5, {&ownTarget, &handleAction});
    registry->set(7, {&ownTarget, nullptr});  // no implementation: the core's counts
    EXPECT_EQ(&ownTarget, registry->find(5).target);
    EXPECT_EQ(&handleAction, registry->find(5).implementation);
    EXPECT_EQ(&coreTarget, registry->find(6).target);
    EXPECT_EQ(&coreAction, registry->find(7).implementation);
    EXPECT_EQ(nullptr, registry->find(8).implementation);
    EXPECT_EQ(&core.descriptor, registry->getDescriptor(3));
    EXPECT_EQ(nullptr, registry->getDescriptor(4));
    // The core's own table is untouched by the handle's entries.
    EXPECT_EQ(&coreAction, core.find(5).implementation);

    // Empties the handle's entries only. Id 5 then resolves to the core's action again, and the
    // core still has its three records.
    registry->clear();
    EXPECT_EQ(&coreAction, registry->find(5).implementation);
    EXPECT_EQ(3u, core.records.size());
}

// Writes its name and the event to a shared log and leaves out the machine id, so it suits tests
// with one machine. The name in front shows which observer was called, and in what order.
class Observer : public KlyStateMachineObserver
{
public:
    Observer(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    void activatePopupStack(uint32_t, uint8_t n) override { note("popup+" + std::to_string(n)); }
    void dialogEntered(uint32_t, uint16_t d) override { note("dialog+" + std::to_string(d)); }
    void stateEntered(uint32_t, uint32_t s) override
    {
        note("+" + std::to_string(s));
        // Runs after the event was noted, so an observer that removes itself in the callback still
        // has that last call in the log.
        if (onEnter)
            onEnter();
    }
    void stateLeaving(uint32_t, uint32_t s) override { note("-" + std::to_string(s)); }
    void dialogExited(uint32_t, uint16_t d) override { note("dialog-" + std::to_string(d)); }
    void deactivatePopupStack(uint32_t, uint8_t n) override { note("popup-" + std::to_string(n)); }
    void stateMachineStarted(uint32_t) override { note("started"); }
    void stateMachineStopped(uint32_t) override { note("stopped"); }
    std::function<void()> onEnter;

private:
    void note(std::string const& s) { m_log.push_back(m_name + s); }
    std::string m_name;
    std::vector<std::string>& m_log;
};

// Root is state 0 and "inner" state 1. At start all four registrations are called in order. On
// entering 0, a logs and leaves, which must not make the loop skip b; b then removes c before its
// turn, so there is no "c+0". For state 1 only the two registrations of b remain.
TEST(MainStateMachineHandle, ObserversMayRemoveThemselvesAndOthers)
{
    QwsmWriter w;
    w.stateMachines.push_back(machine("main", 1, 1, withStart(state("root", {state("inner")}), "inner")));
    Fixture f(w);
    f.enable({"main"});
    KlyStateMachines set(&f.runtime, &f.model, nullptr);
    KlyMainStateMachineHandleImpl* handle = set.getHandle(0);
    std::vector<std::string> log;
    Observer self("a", log), victim("b", log), last("c", log);
    // a leaves after its first call; b removes c at its first call.
    self.onEnter = [&] { handle->removeObserver(&self); };
    victim.onEnter = [&] {
        handle->removeObserver(&last);
        victim.onEnter = nullptr;
    };
    handle->addObserver(&self);
    handle->addObserver(&victim);
    handle->addObserver(&last);
    handle->addObserver(&victim);  // registered twice: called twice
    handle->start();
    std::vector<std::string> expected = {"astarted", "bstarted", "cstarted", "bstarted", "a+0",
                                         "b+0",      "b+0",      "b+1",      "b+1"};
    EXPECT_EQ(expected, log);
    log.clear();
    // One call drops both registrations of b. The empty log after stop() proves it, as a remaining
    // one would have noted the stop.
    handle->removeObserver(&victim);
    handle->stop();
    EXPECT_TRUE(log.empty());
}

// Runs the same machine with two different gaps: a handle built directly, without a set and hence
// without the popup stack manager factory, and one from a set whose model lacks the requested
// stack. Both must get through start and stop and differ only in the reason they trace.
TEST(MainStateMachineHandle, PopupStackStepsWithoutManagerOrStack)
{
    QwsmWriter w;
    QwsmWriter::State root = state("root");
    root.flags = KLY_STATE_ACTIVATES_POPUP_STACK;
    // The writer's stack table stays empty, so number 3 is past its end.
    root.popupStack = 3;
    w.stateMachines.push_back(machine("main", 1, 1, root));
    for (bool withFactory : {false, true})
    {
        Fixture f(w);
        f.enable({"main"});
        klytest::TraceRecorder traces({&KLY_CoreRuntime_StateMachine});
        std::vector<std::string> log;
        Observer observer("o", log);
        // Declared before the handles so that it outlives the one that is given its address.
        KlyMediatorManager mediators(&f.runtime, &f.model);
        std::unique_ptr<KlyStateMachines> set;
        std::unique_ptr<KlyMainStateMachineHandleImpl> own;
        KlyMainStateMachineHandleImpl* handle = nullptr;
        if (withFactory)
        {
            // The model has no popup stack 3.
            set.reset(new KlyStateMachines(&f.runtime, &f.model, nullptr));
            handle = set->getHandle(0);
        }
        else
        {
            own.reset(new KlyMainStateMachineHandleImpl(f.runtime.getCoreContext(), &f.model, &mediators, nullptr, 0));
            handle = own.get();
            EXPECT_TRUE(traces.contains("[KlyMainStateMachineHandleImpl::KlyMainStateMachineHandleImpl] "
                                        "KlyPopupStackManagerFactory not available"));
        }
        handle->addObserver(&observer);
        handle->start();
        handle->stop();
        std::string why = withFactory ? "no popup stack available" : "no popup stack manager available";
        EXPECT_TRUE(traces.contains("Failure in action: activatePopupStack(3) - " + why)) << why;
        EXPECT_TRUE(traces.contains("Failure in action: deactivate_popup_stack(3) - " + why)) << why;
        // Observers are told about both steps even though the action on the stack failed, so a
        // notification does not prove that a stack exists.
        EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "opopup+3"));
        EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "opopup-3"));
    }
}

} // namespace
