// The widget <-> screen conversions as a model's scripts call them: binding
// by name, argument handling, two scenes of one model, calls after the
// abstractor is gone.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "KlyFakeTypeManager.h"
#include "KlyFakeWidgetTree.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyTraceRecorder.h"
#include "KlyUserActionRegistry.h"
#include "SceneAbstractorImpl.h"
#include "openvg_scene_fixture.h"
#include "params/KlyParameterStack.h"
#include "types/KlyTypeIds.h"

using kly::openvg::OpenVGSceneAbstractor;
using kly::openvg::sceneAbstractorTrace;
using klytest::FakeWidget;
using namespace vgscenetest;

namespace {

// Runs the four coordinate conversions through the action registry as a script call would.
// Constructing an abstractor on an attached scene leaves records keyed by function index, and
// ScriptModel::call pushes arguments, invokes the record and pops an Int32. Attaching must come
// before rebuild, since names are resolved and bound while the abstractor is constructed, and the
// tests announce the view with widgetAdded before they expect a converted value. Scenes attached
// to one model share its name table and registry, so their abstractors meet at the same ids.
class Functions : public klytest::NullModelContext
{
public:
    uint32_t getFunctionIndex(char const* name) override
    {
        auto it = ids.find(name);
        // An undeclared name yields the all-ones index. The test that erases transformToScreenY
        // relies on this to make that one binding fail.
        return it != ids.end() ? it->second : 0xFFFFFFFFu;
    }
    // The ids only need to be distinct: they key Registry::records, and call() uses them to get
    // from a name to its record.
    std::map<std::string, uint32_t> ids = {{"transformToWidgetX", 10},
                                           {"transformToWidgetY", 11},
                                           {"transformToScreenX", 12},
                                           {"transformToScreenY", 13}};
};

class Registry : public KlyUserActionRegistry
{
public:
    KlyActionRecord find(uint32_t id) override
    {
        auto it = records.find(id);
        // An id without a record yields a default-constructed one; call() recognises an unbound
        // function by its null implementation.
        return it != records.end() ? it->second : KlyActionRecord();
    }
    FunctionDescriptor const* getDescriptor(uint32_t) override { return nullptr; }
    // Overwrites silently, so when the first scene keeps its functions in the two-scene test, that
    // does not come from this map.
    void set(uint32_t id, KlyActionRecord const& record) override { records[id] = record; }
    void clear() override { records.clear(); }
    std::map<uint32_t, KlyActionRecord> records;
};

// Kind of one pushed argument. None pushes nothing, so a list containing it leaves fewer values on
// the stack instead of a padded one.
enum Arg
{
    None,
    Widget,
    Int,
    Bool
};

// One model: its function names and registry, shared by its scenes.
struct ScriptModel
{
    Functions functions;
    Registry registry;
    klytest::FakeTypeManager types;
    // Must stay below types: members are constructed in declaration order and the stack is built
    // from the type manager.
    KlyParameterStackImpl stack{types};

    void attach(TouchScene& s)
    {
        s.m.context.modelContext = &functions;
        s.m.context.userActionRegistry = &registry;
    }
    // A new abstractor for the scene that binds through the scene's record.
    void rebuild(TouchScene& s)
    {
        // The old abstractor has to go first. With a single reset(new ...) the new one would be
        // constructed, and would bind, while the old one still existed.
        s.abstractor.reset();
        s.abstractor.reset(new OpenVGSceneAbstractor(&s.connector, &s.client, 0, &s.root.getCreationRecord()->widgetContext));
    }
    // Calls the function bound to the name with the arguments pushed in
    // order (widget, x, y as given); the pushed result, or -1 when nothing is
    // bound, -2 when no Int32 came back. The stack must be empty afterwards.
    int32_t call(char const* name, Arg const (&args)[3], KlyWidgetModel* widget, int32_t x, int32_t y)
    {
        KlyActionRecord r = registry.find(functions.ids[name]);
        if (r.implementation == nullptr)
            return -1;
        int32_t const ints[2] = {x, y};
        // Counts the Int arguments only, so the first Int carries x and the second y wherever they
        // stand. For {Widget, Bool, Int} the Int therefore carries x.
        unsigned nextInt = 0;
        for (Arg a : args)
        {
            bool b = true;
            if (a == Widget)
                stack.Scalar_PushValue(KLY_TYPE_WIDGET, &widget, sizeof(widget));
            else if (a == Int)
                stack.Scalar_PushValue(KLY_TYPE_INT32, &ints[nextInt++ % 2], 4);
            else if (a == Bool)
                stack.Scalar_PushValue(KLY_TYPE_BOOL, &b, 1);
        }
        r.implementation(r.target, stack);
        int32_t out = -2;
        if (!stack.Scalar_PopValue(KLY_TYPE_INT32, &out, 4))
            out = -2;
        // Whatever the function did not pop is dropped for the next call.
        stack.Trim(0);
        return out;
    }
};

Arg const full[3] = {Widget, Int, Int};

} // namespace

TEST(OpenVGGeometryScript, ConversionsAndArguments)
{
    ScriptModel model;
    TouchScene s;
    model.attach(s);
    // Recording starts before rebuild because the binding messages are written during the
    // abstractor's construction.
    klytest::TraceRecorder trace({&sceneAbstractorTrace()});
    model.rebuild(s);
    // The widget's offset (10, 20) gives the expected values: (1, 2) in the widget is (11, 22) on
    // the screen, and the way back subtracts the same offset.
    FakeWidget& w = s.add(s.view, s.m.rectangle, 10, 20, 30, 30);
    s.abstractor->widgetAdded(&s.view);
    for (char const* name : {"transformToWidgetX", "transformToWidgetY", "transformToScreenX", "transformToScreenY"})
        EXPECT_TRUE(trace.contains(std::string("SceneAbstractorImpl: added action ") + name)) << name;

    struct Case
    {
        char const* what;
        char const* name;
        Arg args[3];
        int32_t x, y, expected;
    } const cases[] = {
        {"to screen x", "transformToScreenX", {Widget, Int, Int}, 1, 2, 11},
        {"to screen y", "transformToScreenY", {Widget, Int, Int}, 1, 2, 22},
        {"to widget x", "transformToWidgetX", {Widget, Int, Int}, 11, 22, 1},
        {"to widget y", "transformToWidgetY", {Widget, Int, Int}, 11, 22, 2},
        {"y missing", "transformToScreenX", {Widget, Int, None}, 1, 2, 0},
        {"no arguments", "transformToScreenY", {None, None, None}, 1, 2, 0},
        {"x mistyped", "transformToScreenX", {Widget, Bool, Int}, 1, 2, 0},
        {"widget missing", "transformToWidgetX", {Int, Int, None}, 1, 2, 0},
    };
    // The rows with missing or mistyped arguments expect 0 rather than -1 or -2: the function is
    // bound and still pushes an Int32 result.
    for (auto const& c : cases)
        EXPECT_EQ(model.call(c.name, c.args, &w, c.x, c.y), c.expected) << c.what;
}

TEST(OpenVGGeometryScript, UndeclaredFunctionIsReportedOthersBound)
{
    ScriptModel model;
    model.functions.ids.erase("transformToScreenY");
    TouchScene s;
    model.attach(s);
    klytest::TraceRecorder trace({&sceneAbstractorTrace()});
    model.rebuild(s);
    EXPECT_TRUE(trace.contains("SceneAbstractorImpl: failed to add action transformToScreenY"));
    EXPECT_TRUE(trace.contains("SceneAbstractorImpl: added action transformToScreenX"));
    FakeWidget& w = s.add(s.view, s.m.rectangle, 10, 20, 30, 30);
    s.abstractor->widgetAdded(&s.view);
    EXPECT_EQ(model.call("transformToScreenX", full, &w, 1, 2), 11);
    // The failed name must leave no record behind, not even under the all-ones index.
    EXPECT_EQ(model.registry.records.size(), 3u);
}

TEST(OpenVGGeometryScript, TwoScenesBindOnTheFirstAndCallsAfterItIsGoneAnswerZero)
{
    ScriptModel model;
    TouchScene first, second;
    model.attach(first);
    model.attach(second);
    model.rebuild(first);
    model.rebuild(second);
    FakeWidget& a = first.add(first.view, first.m.rectangle, 10, 20, 30, 30);
    FakeWidget& b = second.add(second.view, second.m.rectangle, 40, 50, 30, 30);
    first.abstractor->widgetAdded(&first.view);
    second.abstractor->widgetAdded(&second.view);
    EXPECT_EQ(model.call("transformToScreenX", full, &a, 1, 2), 11) << "the first scene's abstractor";
    // The record still targets the first abstractor, which does not know this widget. An answer
    // from the second scene would be 40 + 1 = 41.
    EXPECT_EQ(model.call("transformToScreenX", full, &b, 1, 2), 0) << "not drawn in the first scene";

    first.abstractor.reset();
    // Expecting 0 and not -1 means the functions stay bound after their abstractor is destroyed,
    // so they must answer without reaching that object.
    for (char const* name : {"transformToWidgetX", "transformToWidgetY", "transformToScreenX", "transformToScreenY"})
        EXPECT_EQ(model.call(name, full, &a, 1, 2), 0) << name << ": the abstractor is gone";

    // A later abstractor takes the functions over.
    model.rebuild(second);
    // The rebuilt abstractor has to be told of the view again before it can convert; y is then 50
    // + 2 = 52.
    second.abstractor->widgetAdded(&second.view);
    EXPECT_EQ(model.call("transformToScreenY", full, &b, 1, 2), 52);
}

TEST(OpenVGGeometryScript, NoRegistryOrNoModelBindsNothing)
{
    // Round 0 has a model context but no registry, round 1 the reverse. In round 0 the registry is
    // not connected, so the empty check cannot fail there and the round shows that construction
    // copes with a null registry.
    for (int withRegistry = 0; withRegistry < 2; ++withRegistry)
    {
        ScriptModel model;
        TouchScene s;
        s.m.context.modelContext = withRegistry ? nullptr : &model.functions;
        s.m.context.userActionRegistry = withRegistry ? &model.registry : nullptr;
        model.rebuild(s);
        EXPECT_TRUE(model.registry.records.empty());
    }
}
