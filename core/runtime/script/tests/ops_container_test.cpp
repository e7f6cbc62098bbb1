// Property-container operations over a fake widget tree.
#include "KlyFakeWidgetTree.h"
#include "script_test_support.h"

#include <functional>

using namespace scripttest;
using klytest::FakeFeature;
using klytest::FakeWidget;

namespace {

// The stack receives the pointer itself, hence the address of w and the size of a pointer. A
// failing ASSERT leaves only this helper, and the calling test goes on.
void pushWidget(ScriptCore& core, KlyWidgetModel* w)
{
    ASSERT_TRUE(core.stack().Scalar_PushValue(KLY_TYPE_WIDGET, &w, sizeof(void*)));
}
void pushContainer(ScriptCore& core, KlyPropertyContainer* c)
{
    ASSERT_TRUE(core.stack().Scalar_PushValue(KLY_TYPE_PROPERTY_CONTAINER, &c, sizeof(void*)));
}
// Does the work of core.run for tests that must choose the placeholder resolver. The context is
// still the core's own.
bool runWith(ScriptCore& core, ScriptAssembler const& a, KlyPlaceholderResolver* resolver)
{
    Code code = a.code();
    return core.interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), resolver, &core.context());
}
// A failed pop records a test failure and returns null, so the caller's comparison with a real
// object fails as well.
void* popPointer(ScriptCore& core, unsigned type)
{
    void* p = nullptr;
    EXPECT_TRUE(core.stack().Scalar_PopValue(type, &p, sizeof(void*)));
    return p;
}

} // namespace

TEST(ContainerOps, ReadsAndWritesThroughAWidgetOrAContainer)
{
    ScriptCore core;
    ReportCapture reports;
    FakeWidget w;
    w.props.numbers[2] = 41;
    // A widget value serves as the container; so does a container value.
    pushWidget(core, &w);
    EXPECT_TRUE(core.run(ScriptAssembler().op("ePropertyContainerReadIntegerI32").u16(2)));
    int32_t v = 0;
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(41, v);

    // Operands stay on the stack between runs. Pushing the value in a script of its own puts it
    // below the container that the next line pushes from C++.
    core.run(ScriptAssembler().pushInt(7));
    pushContainer(core, &w);
    EXPECT_TRUE(core.run(ScriptAssembler().op("ePropertyContainerWriteIntegerI32").u16(3)));
    EXPECT_EQ(7, w.props.numbers[3]);

    // Other with int32 and size 4 reads like the fixed form: container, size, type.
    pushWidget(core, &w);
    core.run(ScriptAssembler().pushInt(4).pushInt(KLY_TYPE_INT32).op("ePropertyContainerReadOther").u16(2));
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(41, v);
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ("", lastScriptError(reports));
}

TEST(ContainerOps, StringsAndListsAndLength)
{
    ScriptCore core;
    ReportCapture reports;
    FakeWidget w;
    w.props.strings[1] = "abc";
    w.props.lists[4] = {10, 20, 30};

    pushWidget(core, &w);
    core.run(ScriptAssembler().op("ePropertyContainerReadString").u16(1));
    std::string s;
    ASSERT_TRUE(core.popString(s));
    EXPECT_EQ("abc", s);

    // The same order as for integers: the value goes first, the container on top of it.
    core.run(ScriptAssembler().pushString("xyz"));
    pushWidget(core, &w);
    EXPECT_TRUE(core.run(ScriptAssembler().op("ePropertyContainerWriteString").u16(1)));
    EXPECT_EQ("xyz", w.props.strings[1]);

    pushWidget(core, &w);
    core.run(ScriptAssembler().op("ePropertyContainerListLength").u16(4));
    int32_t v = 0;
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(3, v);

    // List read: index below container.
    core.run(ScriptAssembler().pushInt(2));
    pushWidget(core, &w);
    core.run(ScriptAssembler().op("ePropertyContainerListReadIntegerI32").u16(4));
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(30, v);

    // List write Other: value, index, container, size, type.
    core.run(ScriptAssembler().pushInt(99).pushInt(0));
    pushWidget(core, &w);
    core.run(ScriptAssembler().pushInt(4).pushInt(KLY_TYPE_INT32).op("ePropertyContainerListWriteOther").u16(4));
    // Index 0 was pushed above the value 99, so 99 replaces the 10 at the front of the list.
    EXPECT_EQ(99, w.props.lists[4][0]);
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ("", lastScriptError(reports));
}

// Each row prepares the stack with setup, runs one failing operation and checks the last script
// message and the number of operands left. Rows that end at 1 keep either the value that was to be
// written or an operand of the wrong type.
TEST(ContainerOps, FailuresReportTheirMessageAndPushNothing)
{
    struct Case
    {
        char const* what;
        std::function<void(ScriptCore&, FakeWidget&)> setup;
        ScriptAssembler code;
        char const* message;
        // Counts operands left by the failing operation. The extra push that the loop appends to
        // the script must not show up here.
        unsigned depthAfter;
    };
    FakeWidget dummy;
    std::vector<Case> cases = {
        {"index past the last property", [](ScriptCore& c, FakeWidget& w) { pushWidget(c, &w); },
         ScriptAssembler().op("ePropertyContainerReadIntegerI32").u16(8), "Failed to read property.", 0},
        {"null container", [](ScriptCore& c, FakeWidget&) { pushContainer(c, nullptr); },
         ScriptAssembler().op("ePropertyContainerReadBool").u16(0), "Failed to read property.", 0},
        {"other size 9", [](ScriptCore& c, FakeWidget& w) { pushWidget(c, &w); },
         ScriptAssembler().pushInt(9).pushInt(KLY_TYPE_INT32).op("ePropertyContainerReadOther").u16(2),
         "Failed to read property.", 0},
        {"other write size -1",
         [](ScriptCore& c, FakeWidget& w) {
             // Four operands are on the stack when the write starts: 5, the widget, size -1 and
             // the type. Three are consumed and the value 5 remains, so the row expects 1.
             c.run(ScriptAssembler().pushInt(5));
             pushWidget(c, &w);
         },
         ScriptAssembler().pushInt(-1).pushInt(KLY_TYPE_INT32).op("ePropertyContainerWriteOther").u16(2),
         "Failed to write property.", 1},
        {"write value of another type stays",
         [](ScriptCore& c, FakeWidget& w) {
             // The widget is taken, but the float does not fit an int32 write and stays, so the
             // depth is 1.
             c.run(ScriptAssembler().pushFloat(1.5f));
             pushWidget(c, &w);
         },
         ScriptAssembler().op("ePropertyContainerWriteIntegerI32").u16(2), "Failed to write property.", 1},
        {"list index past the end",
         [](ScriptCore& c, FakeWidget& w) {
             // The loop gives list 4 three elements, so valid indexes are 0 to 2 and 3 is the
             // first one past the end. Index and widget are both consumed.
             c.run(ScriptAssembler().pushInt(3));
             pushWidget(c, &w);
         },
         ScriptAssembler().op("ePropertyContainerListReadIntegerI32").u16(4),
         "Failed to read list element of property.", 0},
        {"handle member with a non-resource type", [](ScriptCore& c, FakeWidget& w) { pushWidget(c, &w); },
         ScriptAssembler().pushInt(KLY_TYPE_INT32).op("ePropertyContainerReadHandle").u16(2),
         "Failed to read property.", 0},
        {"feature of a container value", [](ScriptCore& c, FakeWidget& w) { pushContainer(c, &w); },
         ScriptAssembler().op("eWidgetGetFeature").u16(3), "Failed to get widget feature.", 1},
        {"feature the widget lacks", [](ScriptCore& c, FakeWidget& w) { pushWidget(c, &w); },
         ScriptAssembler().op("eWidgetGetFeature").u16(77), "Failed to get widget feature.", 0},
        {"closure over null", [](ScriptCore& c, FakeWidget&) { pushContainer(c, nullptr); },
         ScriptAssembler().op("eMkClosurePropertyContainer").u16(1), "Failed to create property container closure.",
         0},
    };
    for (Case& k : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        // Every case gets its own widget. The rows rely on what is set here: number 41 at property
        // 2, three elements in list 4 and a feature of class 3.
        FakeWidget w;
        w.props.numbers[2] = 41;
        w.props.lists[4] = {1, 2, 3};
        w.feature(3);
        k.setup(core, w);
        // The appended push is a marker. If the script went on after the failure, 123 would land
        // on the stack and the depth would be one too high. The run itself still answers true.
        EXPECT_TRUE(core.run(k.code.pushInt(123))) << k.what;
        EXPECT_EQ(k.message, lastScriptError(reports)) << k.what;
        EXPECT_EQ(k.depthAfter, core.depth()) << k.what;
        // Property 2 is the target of the failing writes, so its old value shows that a refused
        // write changes nothing.
        EXPECT_EQ(41, w.props.numbers[2]) << k.what;
        // Drops operands that may point to w while w still exists. It is declared after core and
        // is therefore destroyed first.
        core.cutTo(0);
    }
}

TEST(ContainerOps, GetFeatureYieldsTheFirstOfItsClass)
{
    ScriptCore core;
    FakeWidget w;
    w.feature(1);
    // A feature of class 1 comes before it and a second one of class 5 after it, so neither taking
    // the first of the list nor taking the last match would pass.
    FakeFeature& first = w.feature(5);
    w.feature(5);
    pushWidget(core, &w);
    EXPECT_TRUE(core.run(ScriptAssembler().op("eWidgetGetFeature").u16(5)));
    ASSERT_EQ(unsigned(KLY_TYPE_PROPERTY_CONTAINER), core.topType());
    // The popped value is a plain void pointer, so the expected side must be cast to the base that
    // was pushed. A FakeFeature also serves as a placeholder resolver, and its bases can lie at
    // different addresses.
    EXPECT_EQ(static_cast<KlyPropertyContainer*>(&first), popPointer(core, KLY_TYPE_PROPERTY_CONTAINER));
}

TEST(ContainerOps, ClosureExecutesTheProperty)
{
    ScriptCore core;
    FakeWidget w;
    pushWidget(core, &w);
    EXPECT_TRUE(core.run(ScriptAssembler().op("eMkClosurePropertyContainer").u16(6).op("eExecuteClosure")));
    // The fake records the id of each executed property. Exactly one entry, 6, means that the
    // closure ran once and with the right id.
    EXPECT_EQ(std::vector<uint16_t>{6}, w.props.executed);
    core.cutTo(0);
}

// A step of 0xFFFF goes to the parent, any other step to the child with that index. From b the
// steps {0xFFFF, 0} lead to root and then to a; from root {1, 0} leads to b and then to b0.
TEST(ContainerOps, GotoWidgetWalksTheTree)
{
    // The root has two children, a at index 0 and b at index 1, so step 2 from the root is the
    // first that fails. The feature belongs to b, and its step 0 therefore ends at b0.
    FakeWidget root;
    FakeWidget& a = root.child();
    FakeWidget& b = root.child();
    FakeWidget& b0 = b.child();
    FakeFeature& feature = b.feature(9);
    struct Case
    {
        char const* what;
        // Null stands for a KlyNoPlaceholderResolver, which the loop puts in its place.
        KlyPlaceholderResolver* resolver;
        std::vector<uint16_t> steps;
        // Null marks a walk that must fail with a report and leave the stack empty.
        KlyWidgetModel* expected;
    };
    std::vector<Case> cases = {
        {"no steps", &b, {}, &b},
        {"parent then child 0", &b, {0xFFFF, 0}, &a},
        {"child of child", &root, {1, 0}, &b0},
        {"feature resolves to its widget", &feature, {0}, &b0},
        {"parent of root", &root, {0xFFFF}, nullptr},
        {"child past the end", &root, {2}, nullptr},
        {"state-machine resolver knows no widget", nullptr, {}, nullptr},
    };
    for (Case const& k : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        ScriptAssembler code;
        // The 32-bit word selects where the walk starts. 0xFFFFFFFF takes the resolver, while the
        // test below passes 0 for local 0. The number of steps follows, then the steps themselves.
        code.op("eGotoWidget").u32(0xFFFFFFFFu).u16(static_cast<uint16_t>(k.steps.size()));
        for (uint16_t s : k.steps)
            code.u16(s);
        KlyNoPlaceholderResolver none;
        EXPECT_TRUE(runWith(core, code, k.resolver != nullptr ? k.resolver : &none)) << k.what;
        if (k.expected == nullptr)
        {
            EXPECT_EQ("Failed to go to widget.", lastScriptError(reports)) << k.what;
            EXPECT_EQ(0u, core.depth()) << k.what;
        }
        else
        {
            ASSERT_EQ(unsigned(KLY_TYPE_WIDGET), core.topType()) << k.what;
            EXPECT_EQ(static_cast<void*>(k.expected), popPointer(core, KLY_TYPE_WIDGET)) << k.what;
        }
    }
}

TEST(ContainerOps, GotoWidgetFromTheEnvironment)
{
    ScriptCore core;
    FakeWidget root;
    FakeWidget& c = root.child();
    pushWidget(core, &root);
    // The first operation moves the widget from the operand stack into local 0. The walk names
    // that local, announces one step and takes child 0, which is c.
    EXPECT_TRUE(core.run(ScriptAssembler()
                             .op("eEnvPushUIntPtr").u32(KLY_TYPE_WIDGET)
                             .op("eGotoWidget")
                             .u32(0)
                             .u16(1)
                             .u16(0)));
    EXPECT_EQ(static_cast<void*>(&c), popPointer(core, KLY_TYPE_WIDGET));
}
