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

class FakeEffect : public KlyCustomEffectImplementation
{
public:
    bool subscribe(KlyCoreContext* const*, KlyWidgetModel*, uintptr_t, KlyFunctor0<void> const&) override
    {
        ++subscriptions;
        return true;
    }
    void unsubscribe(KlyCoreContext* const*, KlyWidgetModel*, uintptr_t) override { --subscriptions; }
    KlyCustomEffectParameter* findParameter(char const* name) override
    {
        auto it = parameters.find(name);
        return it != parameters.end() ? &it->second : nullptr;
    }
    KlyCustomEffectParameter& add(std::string const& name, uint32_t kind)
    {
        KlyCustomEffectParameter& p = parameters[name];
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
    memcpy(&v, p.value + 4 * i, 4);
    return v;
}

struct EffectModel
{
    EffectModel()
    {
        // The built-in types by id, from a model's (empty) types file.
        std::vector<uint8_t> bytes = klytest::TypesFileWriter().bytes();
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
            p.name = names[i].c_str();
            properties.push_back(p);
        }
        descriptor = {"MyEffect", "", "", "", "KlyCustomEffect", 0, 0, 0, nullptr,
                      klyPropertyCountAndOptions(static_cast<unsigned>(properties.size()), 0), properties.data(),
                      nullptr, nullptr};
        PropertyDescriptor g = proto;
        g.type = g.resolvedType = floating;
        g.name = "glow";
        otherProperties = {properties[0], g};
        otherDescriptor = descriptor;
        otherDescriptor.name = "OtherEffect";
        otherDescriptor.propertyCountAndOptions = klyPropertyCountAndOptions(2, 0);
        otherDescriptor.properties = otherProperties.data();
        WidgetTypeDescriptor const both[] = {descriptor, otherDescriptor};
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
    ASSERT_TRUE(e.loaded);
    ASSERT_NE(e.properties[4].resolvedType, nullptr);
    ASSERT_EQ(e.properties[4].resolvedType->getTypeId(), 24u);
    SceneConnectorImpl c(&e.m.root, 1, 1, 2);
    c.init();
    FakeWidget w(e.cls);
    w.props.count = 16;
    FakeEffect effect;
    w.setImplementation(&effect);
    w.props.floats[1] = 2.5f;           // speed
    w.props.lists[3] = {4, 5};          // offset: two of three
    w.props.lists[4] = {1, 2, 3};       // tint
    w.props.lists[5] = {1, 0, 0, 1};    // turn
    w.props.lists[6] = {7, 8};          // scale: two of three
    KlyCustomEffectParameter& speed = effect.add("speed", eCustom_float);
    effect.add("count", eCustom_int);  // bound to a float property
    KlyCustomEffectParameter& offset = effect.add("offset", eCustom_ivec3);
    KlyCustomEffectParameter& tint = effect.add("tint", eCustom_vec3);
    KlyCustomEffectParameter& turn = effect.add("turn", eCustom_mat2);
    KlyCustomEffectParameter& scale = effect.add("scale", eCustom_vec3);

    klytest::ReportRecorder reports;
    klytest::TraceRecorder trace({&sceneConnectorTrace()});
    kly::UniquePtr<KlyCustomEffectParameters> holder;
    EXPECT_FALSE(c.getCustomEffects(&w, holder));
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->implementation, nullptr) << "not every parameter was read";
    std::vector<KlyCustomEffectParameter*> filled(holder->parameters.size());
    for (size_t i = 0; i < filled.size(); ++i)
        filled[i] = holder->parameters[i];
    EXPECT_EQ(filled, (std::vector<KlyCustomEffectParameter*>{&speed, &tint, &turn}));
    EXPECT_EQ(floatAt(speed, 0), 2.5f);
    EXPECT_EQ(floatAt(tint, 2), 3.0f);
    EXPECT_EQ(floatAt(turn, 3), 1.0f);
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
    bool mismatch = false;
    for (auto const& l : trace.lines())
        mismatch = mismatch || l.text == "[SceneConnectorImpl::getCustomEffects] widget property type not matching: "
                                         "eCustom_int != 9";
    EXPECT_TRUE(mismatch);

    // All good: the implementation is stored; a new list replaces the old.
    w.props.lists[3] = {4, 5, 6};
    w.props.lists[6] = {7, 8, 9};
    effect.parameters.erase("count");
    EXPECT_TRUE(c.getCustomEffects(&w, holder));
    EXPECT_EQ(holder->implementation, &effect);
    EXPECT_EQ(holder->parameters.size(), 5u);
}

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
    EXPECT_EQ(c.getCustomEffectPropertyDescriptor(e.cls, 1, &e.registered[0]), a) << "cached";
}
