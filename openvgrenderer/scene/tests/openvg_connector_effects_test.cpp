// Custom-effect parameters: a fake implementation's records filled from the
// widget's properties by kind, with the traces and reports of mismatches
// and short lists, and the descriptor cache's keys.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KlyCustomEffect.h"
#include "KlyTraceRecorder.h"
#include "SceneConnectorImpl.h"
#include "KlyOpenVGSceneModel.h"
#include "KlyTypeManagerImpl.h"
#include "KlyTypesFileWriter.h"
#include "types/KlyType.h"

using namespace kly::openvg;
using namespace vgscenetest;

namespace {

// Stands in for an effect's implementation. Records live in a std::map, whose nodes do not move,
// so the references that add() returns and the pointers that findParameter() returns stay valid
// while more parameters are added. Erasing a name ends the life of its record.
class FakeEffect : public KlyCustomEffectImplementation
{
public:
    bool subscribe(KlyCoreContext* const*, KlyWidgetModel*, uintptr_t, KlyFunctor0<void> const&) override
    {
        // The counter is a net value, raised here and lowered by unsubscribe, so 0 after a removal
        // means that the calls were paired.
        ++subscriptions;
        return true;
    }
    void unsubscribe(KlyCoreContext* const*, KlyWidgetModel*, uintptr_t) override { --subscriptions; }
    KlyCustomEffectParameter* findParameter(char const* name) override
    {
        auto it = parameters.find(name);
        // Null tells the connector that the effect has no parameter of this name; such a property
        // is passed over and does not make the read fail.
        return it != parameters.end() ? &it->second : nullptr;
    }
    KlyCustomEffectParameter& add(std::string const& name, uint32_t kind)
    {
        KlyCustomEffectParameter& p = parameters[name];
        // Clears the value bytes too, so a test can tell written elements from untouched ones.
        // Adding a name a second time resets its record.
        memset(&p, 0, sizeof p);
        p.kind = kind;
        return p;
    }
    std::map<std::string, KlyCustomEffectParameter> parameters;
    int subscriptions = 0;
};

float floatAt(KlyCustomEffectParameter const& p, unsigned i)
{
    float v;
    // Elements are packed four bytes apart, so element 2 of a vec3 starts at byte 8. Copying the
    // bytes avoids reading the value buffer through a float pointer.
    memcpy(&v, p.value + 4 * i, 4);
    return v;
}

// The create function of the effect descriptors: the scene connector only
// asks which function made an object, it never calls it.
KlyWidgetImplementation* makeEffect(KlyCreationRecord*, KlyWidgetModel*)
{
    return nullptr;
}

// Two effect classes with matching descriptors. A property's position is the same in names, in
// kinds and in the descriptor's table, and the tests use that position as the property number:
// "offset" is 3 and an int list. The descriptors hold raw pointers into the member vectors, so
// those must not change after construction, and a copied EffectModel would still point into its
// source.
struct EffectModel
{
    EffectModel()
    {
        // The built-in types by id, from a model's (empty) types file.
        std::vector<uint8_t> bytes = klytest::TypesFileWriter().bytes();
        // The result is kept in a member because a constructor cannot use ASSERT macros that
        // return; the test checks it before relying on the types.
        loaded = types.loadTypesData(bytes.data(), static_cast<unsigned>(bytes.size()));
        KlyType const* boolean = types.getType(0);
        KlyType const* floating = types.getType(9);
        KlyType const* intList = types.getType(22);
        KlyType const* floatList = types.getType(24);
        names = {"enabled", "speed", "count", "offset", "tint", "turn", "scale"};
        cls = m.factory.addClass("MyEffect", m.effect, names);
        other = m.factory.addClass("OtherEffect", m.effect, {"enabled", "glow"});
        PropertyDescriptor const proto = {nullptr, nullptr, nullptr, "", nullptr, nullptr, 0, nullptr};
        KlyType const* kinds[] = {boolean, floating, floating, intList, floatList, floatList, floatList};
        for (size_t i = 0; i < names.size(); ++i)
        {
            PropertyDescriptor p = proto;
            p.type = p.resolvedType = kinds[i];
            // Points into the string held by names. Resizing names after this would leave the
            // descriptor with dangling text.
            p.name = names[i].c_str();
            properties.push_back(p);
        }
        // Filled after the loop on purpose: push_back may move the vector's storage, so data() is
        // final only once the last property is in.
        descriptor = {"MyEffect", "", "", "", "KlyCustomEffect", 0, 0, 0, nullptr,
                      klyPropertyCountAndOptions(static_cast<unsigned>(properties.size()), 0), properties.data(),
                      &makeEffect, nullptr};
        PropertyDescriptor g = proto;
        g.type = g.resolvedType = floating;
        g.name = "glow";
        // "enabled" is number 0 in both classes while number 1 differs, \"speed\" here and
        // \"glow\" there, which lets the cache test see which class a result belongs to.
        otherProperties = {properties[0], g};
        otherDescriptor = descriptor;
        otherDescriptor.name = "OtherEffect";
        otherDescriptor.propertyCountAndOptions = klyPropertyCountAndOptions(2, 0);
        otherDescriptor.properties = otherProperties.data();
        WidgetTypeDescriptor const both[] = {descriptor, otherDescriptor};
        // Both descriptors are copied into one contiguous array because registration takes a
        // pointer and a count. Tests pass the addresses of these elements, so the vector is never
        // resized again.
        registered.assign(both, both + 2);
        m.factory.registerWidgets(registered.data(), 2);
    }
    Model m;
    KlyTypeManagerImpl types;
    bool loaded = false;
    std::vector<std::string> names;
    std::vector<PropertyDescriptor> properties, otherProperties;
    WidgetTypeDescriptor descriptor, otherDescriptor;
    std::vector<WidgetTypeDescriptor> registered;
    uint16_t cls, other;
};

} // namespace

TEST(OpenVGConnectorEffects, KindsFillTheirRecordsOrSayWhyNot)
{
    EffectModel e;
    // The next checks guard the setup: if the built-in types had not loaded, every kind check
    // below would fail for the wrong reason.
    ASSERT_TRUE(e.loaded);
    ASSERT_NE(e.properties[4].resolvedType, nullptr);
    ASSERT_EQ(e.properties[4].resolvedType->getTypeId(), 24u);
    SceneConnectorImpl c(&e.m.root, 1, 1, 2);
    c.init();
    FakeWidget w(e.cls);
    w.props.count = 16;
    FakeEffect effect;
    w.setImplementation(&effect);
    // The indexes are positions in EffectModel's names, so 1 is "speed" and 6 is "scale".
    w.props.floats[1] = 2.5f;           // speed
    w.props.lists[3] = {4, 5};          // offset: two of three
    w.props.lists[4] = {1, 2, 3};       // tint
    w.props.lists[5] = {1, 0, 0, 1};    // turn
    w.props.lists[6] = {7, 8};          // scale: two of three
    KlyCustomEffectParameter& speed = effect.add("speed", eCustom_float);
    // The kind is int but the property's type is the float with id 9. That mismatch goes to the
    // trace only, which is why no report about "count" is expected below.
    effect.add("count", eCustom_int);  // bound to a float property
    KlyCustomEffectParameter& offset = effect.add("offset", eCustom_ivec3);
    KlyCustomEffectParameter& tint = effect.add("tint", eCustom_vec3);
    KlyCustomEffectParameter& turn = effect.add("turn", eCustom_mat2);
    KlyCustomEffectParameter& scale = effect.add("scale", eCustom_vec3);

    // Both recorders must exist before the read, since the reports and the trace lines are
    // produced during getCustomEffects.
    klytest::ReportRecorder reports;
    klytest::TraceRecorder trace({&sceneConnectorTrace()});
    kly::UniquePtr<KlyCustomEffectParameters> holder;
    // One bad parameter makes the whole read return false, but the walk goes on: "turn" comes
    // after the failing "offset" and is still filled.
    EXPECT_FALSE(c.getCustomEffects(&w, holder));
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->implementation, nullptr) << "not every parameter was read";
    std::vector<KlyCustomEffectParameter*> filled(holder->parameters.size());
    for (size_t i = 0; i < filled.size(); ++i)
        filled[i] = holder->parameters[i];
    // The list holds pointers to the effect's own records, not copies, and only those read
    // completely. "count" has the wrong type, and "offset" and "scale" have two elements where
    // three are needed, which leaves three of six.
    EXPECT_EQ(filled, (std::vector<KlyCustomEffectParameter*>{&speed, &tint, &turn}));
    EXPECT_EQ(floatAt(speed, 0), 2.5f);
    EXPECT_EQ(floatAt(tint, 2), 3.0f);
    EXPECT_EQ(floatAt(turn, 3), 1.0f);
    // Bytes 4 to 7 hold the second int. The record is left out of the list, yet its value has been
    // partly overwritten, so a failed read does not preserve the earlier contents.
    int32_t second;
    memcpy(&second, offset.value + 4, 4);
    EXPECT_EQ(second, 5) << "the elements before the failure are written";
    EXPECT_EQ(floatAt(scale, 1), 8.0f);

    std::vector<std::string> texts;
    for (auto const& r : reports.reports())
    {
        EXPECT_EQ(r.sender, "KLY_Renderer_SceneConnector");
        texts.push_back(r.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Could not read property ivec3 \"offset\". Did you put 3 elements in the list?",
                         "Could not read property vec3 \"scale\". Did you put 3 elements in the list?"}));
    // The trace may hold other lines as well, so the expected one is searched for instead of
    // comparing the full list.
    bool mismatch = false;
    for (auto const& l : trace.lines())
        mismatch = mismatch || l.text == "[SceneConnectorImpl::getCustomEffects] widget property type not matching: "
                                         "eCustom_int != 9";
    EXPECT_TRUE(mismatch);

    // All good: the implementation is stored; a new list replaces the old.
    w.props.lists[3] = {4, 5, 6};
    w.props.lists[6] = {7, 8, 9};
    // With its record gone, "count" is just a property the effect does not ask for, like
    // "enabled". Of the seven properties five remain, and all five now read.
    effect.parameters.erase("count");
    EXPECT_TRUE(c.getCustomEffects(&w, holder));
    EXPECT_EQ(holder->implementation, &effect);
    EXPECT_EQ(holder->parameters.size(), 5u);
}

// Separates the two ways of having nothing to read: an effect widget without an implementation
// fails, while a widget that is no effect succeeds. Neither creates a holder.
TEST(OpenVGConnectorEffects, WidgetsWithoutEffectsAndTheDescriptorCache)
{
    EffectModel e;
    SceneConnectorImpl c(&e.m.root, 1, 1, 2);
    c.init();
    kly::UniquePtr<KlyCustomEffectParameters> holder;
    FakeWidget bare(e.cls);
    EXPECT_FALSE(c.getCustomEffects(&bare, holder)) << "no implementation";
    FakeWidget label(e.m.label);
    FakeEffect effect;
    label.setImplementation(&effect);
    EXPECT_TRUE(c.getCustomEffects(&label, holder)) << "no custom effect";
    EXPECT_FALSE(holder) << "holder untouched";

    // Pairs whose type and number would collide as an exclusive or.
    ASSERT_EQ(e.cls ^ 1u, e.other ^ 0u);
    KlyCustomEffectDescriptor const* a = c.getCustomEffectPropertyDescriptor(e.cls, 1, &e.registered[0]);
    KlyCustomEffectDescriptor const* b = c.getCustomEffectPropertyDescriptor(e.other, 0, &e.registered[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->descriptor->name, "speed");
    EXPECT_STREQ(b->descriptor->name, "enabled");
    // The same pointer must come back, so a repeated request neither builds a second descriptor
    // nor moves the first.
    EXPECT_EQ(c.getCustomEffectPropertyDescriptor(e.cls, 1, &e.registered[0]), a) << "cached";
}

namespace {

// An object of another library's class: only the widget implementation's
// operations. Called through a custom effect's table it would run past its
// own; each of its own operations counts.
class OtherObject : public KlyWidgetImplementation
{
public:
    void init(KlyCreationRecord const*) override { ++calls; }
    int calls = 0;
};

KlyWidgetImplementation* makeOther(KlyCreationRecord*, KlyWidgetModel*)
{
    return nullptr;
}

} // namespace

// A view file that declares the instantiator, the application window and a
// parallel animation under KlyCustomEffect: their objects come from their
// own library's descriptors, whose base chains do not lead to
// KlyCustomEffect, so no subscription, unsubscription or parameter read
// reaches them as effects; each is traced once when added. A real effect
// (its descriptor's base is KlyCustomEffect) still subscribes and reads its
// parameters.
TEST(OpenVGConnectorEffects, OnlyObjectsMadeAsEffectsAreCalledAsEffects)
{
    EffectModel e;
    // Already part of the model, so it is moved under the effect class instead of being added;
    // 0xFFFF is the answer for an unknown name.
    uint16_t const instantiator = e.m.factory.getWidgetClassIndex("KlyInstantiator");
    ASSERT_NE(instantiator, 0xFFFF);
    e.m.factory.classes[instantiator].parent = e.m.effect;
    uint16_t const window = e.m.factory.addClass("KlyApplicationWindowWidget", e.m.effect, {"enabled"});
    uint16_t const parallel = e.m.factory.addClass("KlyParallelAnimation", e.m.effect, {"enabled"});
    // Their own descriptors, as their library gives them.
    std::vector<WidgetTypeDescriptor> own(3, e.descriptor);
    char const* const names[][2] = {{"KlyInstantiator", "KlyAbstractVisualWidget"},
                                    {"KlyApplicationWindowWidget", "KlyImage"},
                                    {"KlyParallelAnimation", "KlyAnimationContainer"}};
    for (size_t i = 0; i < own.size(); ++i)
    {
        own[i].name = names[i][0];
        own[i].baseType = names[i][1];
        own[i].create = &makeOther;
    }
    e.m.factory.registerWidgets(own.data(), static_cast<unsigned>(own.size()));
    SceneConnectorImpl c(&e.m.root, 1, 1, 2);
    c.init();
    // Records errors only, so traces of lower levels cannot disturb the exact count of one below.
    klytest::TraceRecorder traces({&sceneConnectorTrace()}, kly::tracing::TraceLevelError);
    for (uint16_t cls : {instantiator, window, parallel})
    {
        SCOPED_TRACE(e.m.factory.getWidgetClassName(cls));
        FakeWidget w(cls);
        Model::observable(w);
        w.props.booleans[0] = true;
        OtherObject object;
        w.setImplementation(&object);
        EXPECT_TRUE(c.isCustomEffect(&w)) << "the file's class tree says so";
        // Drops whatever the class check may have traced; from here on the one expected line must
        // come from the add, the read or the removal.
        traces.clear();
        c.sceneListener()->widgetAdded(&w, &e.m.root.record);
        kly::UniquePtr<KlyCustomEffectParameters> holder;
        // True with an empty holder means there was nothing to read, which callers must keep apart
        // from a failed read.
        EXPECT_TRUE(c.getCustomEffects(&w, holder));
        EXPECT_FALSE(holder) << "no parameter list for an object that is no effect";
        c.sceneListener()->widgetRemoved(&w, &e.m.root.record);
        EXPECT_EQ(0, object.calls);
        std::vector<std::string> texts = traces.texts();
        ASSERT_EQ(1u, texts.size());
        EXPECT_EQ("[SceneConnectorImpl::subscribeWidget] widget '' of a KlyCustomEffect class was not made as a "
                  "custom effect: it draws no effect",
                  texts[0]);
    }
    // The real effect.
    FakeWidget real(e.cls);
    Model::observable(real);
    FakeEffect effect;
    effect.add("enabled", 1);
    real.props.booleans[0] = true;
    real.setImplementation(&effect);
    traces.clear();
    c.sceneListener()->widgetAdded(&real, &e.m.root.record);
    EXPECT_EQ(1, effect.subscriptions);
    kly::UniquePtr<KlyCustomEffectParameters> holder;
    EXPECT_TRUE(c.getCustomEffects(&real, holder));
    EXPECT_TRUE(holder);
    // The boolean true of property 0 arrives as 1 in the first value byte of the effect's own
    // record.
    EXPECT_EQ(1, effect.parameters["enabled"].value[0]);
    c.sceneListener()->widgetRemoved(&real, &e.m.root.record);
    EXPECT_EQ(0, effect.subscriptions);
    EXPECT_TRUE(traces.texts().empty());
}
