// The OpenVG widget set: its tables against their transcription, type
// resolution, the applicability of its features, and the plug-in's
// publication and type-manager handling.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KlyApplicability.h"
#include "KlyWidgetSetOpenVGOBXInit.h"
#include "library_test_support.h"
#include "table_compare.h"
#include "widget_set_test_support.h"

namespace {

// The returned pointer leads into the static table, so it stays valid after the library object is
// gone.
FeatureDescriptor const* features(KlyWidgetLibrary& library, uint32_t& count)
{
    return library.getFeatureDescriptors(count);
}

// Linear search by feature name; null when no row matches.
FeatureDescriptor const* feature(KlyWidgetLibrary& library, std::string const& name)
{
    uint32_t count = 0;
    FeatureDescriptor const* f = features(library, count);
    for (uint32_t i = 0; i < count; ++i)
        if (name == f[i].name)
            return &f[i];
    return nullptr;
}

} // namespace

// First test of the program: the tables are still unresolved.
TEST(WidgetSetOpenVG, TablesMatchTheTranscription)
{
    KlyWidgetSetOpenVGLibrary library;
    // Set to 7 before each getter, so that one which left count untouched would fail the zero
    // check.
    uint32_t count = 7;
    EXPECT_EQ(library.getFunctionDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(library.getPopupStackDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(library.getStateDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(library.getWidgetTypeDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(library.getResourceDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(library.reservedOperation1(), 0u);
    EXPECT_EQ(library.reservedOperation2(), 0u);
    uint32_t featureCount = 0;
    FeatureDescriptor const* f = features(library, featureCount);
    ASSERT_EQ(featureCount, 4u);
    dmtest::compareWithTranscription(KLY_WS_TEST_DATA "/widgetset_openvg.tsv", nullptr, 0, f, featureCount, nullptr, 0);
}

// Resolves against a full type manager first, then against one without list of color: a single
// missing type must make the result false and still leave the other properties resolved.
TEST(WidgetSetOpenVG, ResolveTypesWithoutListOfColorResolvesTheRest)
{
    KlyWidgetSetOpenVGLibrary library;
    uint32_t count = 0;
    // The getter returns const records, but the table behind them is writable; the cast is needed
    // to put the static types back at the end.
    FeatureDescriptor* f = const_cast<FeatureDescriptor*>(features(library, count));
    {
        dmtest::KnockoutTypeManager tm;
        ASSERT_TRUE(tm.loaded);
        EXPECT_TRUE(library.ResolveTypes(&tm));
        // One call for each property row: 2 + 2 + 7 + 8 = 19.
        EXPECT_EQ(tm.resolveCalls, 19u);
        for (uint32_t i = 0; i < count; ++i)
            for (uintptr_t k = 0; k < f[i].propertyCount; ++k)
            {
                PropertyDescriptor const& p = f[i].properties[k];
                ASSERT_NE(p.resolvedType, nullptr) << p.name;
                // The static types have id 41, so another id shows that the manager's object took
                // their place; the notation check shows that it still describes the same type.
                EXPECT_NE(p.resolvedType->getTypeId(), 41u) << p.name;
                EXPECT_EQ(dmtest::notation(p.resolvedType), dmtest::notation(p.type)) << p.name;
            }
    }
    {
        // The manager lacks the list-of-color type (by its own text).
        KlyType const* colors = f[2].properties[6].type;
        // Row 6 of f[2] is fillGradientColors of the linear gradient. Its type word still leads to
        // the static object, since resolution changes resolvedType alone.
        ASSERT_EQ(dmtest::notation(colors), "list of color");
        dmtest::KnockoutTypeManager tm({dmtest::typeText(colors)});
        EXPECT_FALSE(library.ResolveTypes(&tm));
        EXPECT_EQ(tm.resolveCalls, 19u) << "every descriptor is processed";
        std::set<std::string> missing;
        // This pass overwrites what the first manager resolved and leaves null where the lookup
        // failed, which is how the missing properties are found.
        for (uint32_t i = 0; i < count; ++i)
            for (uintptr_t k = 0; k < f[i].propertyCount; ++k)
                if (f[i].properties[k].resolvedType == nullptr)
                    missing.insert(std::string(f[i].name) + "." + f[i].properties[k].name);
        // Both gradients use the same static list type, so leaving out one type costs two
        // properties; the other 17 are resolved.
        EXPECT_EQ(missing, (std::set<std::string>{"LinearFillGradientFeature.fillGradientColors",
                                                   "RadialFillGradientFeature.fillGradientColors"}));
    }
    EXPECT_FALSE(library.ResolveTypes(nullptr));
    // Back to the static types for other tests in this process.
    for (uint32_t i = 0; i < count; ++i)
        for (uintptr_t k = 0; k < f[i].propertyCount; ++k)
            f[i].properties[k].resolvedType = f[i].properties[k].type;
}

TEST(WidgetSetOpenVG, ApplicabilityKeepsFillKindsApart)
{
    KlyWidgetSetOpenVGLibrary library;
    // The widget has the features in carried, and the expression of added is evaluated for it. A
    // KlyLabel with RoundedFeature may take RadialFillGradientFeature, because that expression
    // rules out the two other fills and not rounding. KlyContainer fails on the widget type,
    // whatever it carries.
    struct Case
    {
        char const* widget;
        std::set<std::string> carried;
        char const* added;
        bool allowed;
    } const cases[] = {
        {"KlyRectangle", {}, "FillPatternFeature", true},
        {"KlyRectangle", {"LinearFillGradientFeature"}, "FillPatternFeature", false},
        {"KlyLabel", {"FillPatternFeature"}, "LinearFillGradientFeature", false},
        {"KlyImage", {"RadialFillGradientFeature"}, "LinearFillGradientFeature", false},
        {"KlyImage", {"LinearFillGradientFeature"}, "RadialFillGradientFeature", false},
        {"KlyLabel", {"RoundedFeature"}, "RadialFillGradientFeature", true},
        {"KlyContainer", {}, "LinearFillGradientFeature", false},
        {"KlyContainer", {}, "RoundedFeature", false},
        {"KlyImage", {"FillPatternFeature"}, "RoundedFeature", true},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.widget) + " + " + c.added);
        FeatureDescriptor const* d = feature(library, c.added);
        ASSERT_NE(d, nullptr);
        // The first callback answers the w: terms, the second the wf: terms.
        klytest::Applicability rule([&](std::string const& type) { return type == c.widget; },
                                    [&](std::string const& name) { return c.carried.count(name) != 0; });
        // Starts false, so evaluate has to report success; otherwise an expression that could not
        // be evaluated would pass for a plain false.
        bool ok = false;
        EXPECT_EQ(rule.evaluate(d->applicability, ok), c.allowed);
        EXPECT_TRUE(ok);
    }
}

TEST(WidgetSetOpenVG, PublishesAtLevelOneGoingUpAndResolvesOnTheTypeManager)
{
    // Declared before the plug-in, so it is destroyed after the object that keeps a pointer to it.
    wstest::FakeLoader loader;
    KlyWidgetSetOpenVGOBXInit plugin;
    EXPECT_EQ(plugin.getInterfaceVersion(), 503u);
    EXPECT_EQ(plugin.getInterfaceToken(), KLY_INTERFACE_TOKEN);
    EXPECT_FALSE(plugin.initialize()) << "no loader";
    // Two hand-overs that give no loader: the right id with a wrong token, then the right token
    // with the messenger's id.
    plugin.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN + 1, &loader);
    plugin.setInterface(KLY_IID_MESSENGER, KLY_INTERFACE_TOKEN, &loader.messenger);
    EXPECT_FALSE(plugin.initialize()) << "wrong token, other id";
    plugin.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
    wstest::FakeLoader second;
    plugin.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &second);
    ASSERT_TRUE(plugin.initialize());
    EXPECT_EQ(plugin.loader(), &loader) << "the first loader stays";
    EXPECT_EQ(plugin.mainWorkLoop(), &loader.loop);
    EXPECT_EQ(loader.messenger.subscriptionCount(&plugin), 2u);

    KlyWidgetLibrary* library = &plugin.library();
    // The publications are running totals. Of these steps only level 1 with direction 1 adds one:
    // {1, 0} and {1, -1} leave the total alone, and reaching level 1 upwards a second time takes
    // it from 1 to 2.
    struct Step
    {
        uint16_t level;
        int8_t direction;
        size_t publications;
    } const steps[] = {{0, 1, 0}, {1, 0, 0}, {2, 1, 0}, {1, 1, 1}, {1, -1, 1}, {0, -1, 1}, {1, 1, 2}};
    for (Step const& s : steps)
    {
        // The handler returns the level it was given, whether or not it published.
        EXPECT_EQ(plugin.HandleRunlevel(s.level, s.direction), s.level);
        EXPECT_EQ(wstest::libraryPublications(loader.messenger, library), s.publications)
            << s.level << " " << int(s.direction);
    }
    EXPECT_EQ(loader.messenger.subscriptionCount(&plugin), 2u) << "the OpenVG set stays subscribed";

    // The type manager resolves; other ids and tokens are ignored.
    uint32_t count = 0;
    FeatureDescriptor const* f = features(plugin.library(), count);
    dmtest::KnockoutTypeManager tm;
    // First a wrong id, then the right id with a wrong token; neither may reach the manager.
    plugin.HandleInterface(252, KLY_INTERFACE_TOKEN, 0, &tm);
    plugin.HandleInterface(253, KLY_INTERFACE_TOKEN + 1, 0, &tm);
    EXPECT_EQ(tm.resolveCalls, 0u);
    plugin.HandleInterface(253, KLY_INTERFACE_TOKEN, 0, &tm);
    EXPECT_EQ(tm.resolveCalls, 19u);
    EXPECT_NE(f[0].properties[0].resolvedType, f[0].properties[0].type);
    plugin.HandleInterface(253, KLY_INTERFACE_TOKEN, 0, &tm);
    // 19 + 19: an earlier resolution is not taken as final, so a later manager's types replace
    // those of the one before.
    EXPECT_EQ(tm.resolveCalls, 38u) << "each announcement resolves again";
    // A null manager is handed on: nothing resolves.
    plugin.HandleInterface(253, KLY_INTERFACE_TOKEN, 0, nullptr);
    EXPECT_EQ(f[0].properties[0].resolvedType, nullptr);
    // The table outlives this test, so the static types are put back for tests that run later in
    // the process.
    FeatureDescriptor* writable = const_cast<FeatureDescriptor*>(f);
    for (uint32_t i = 0; i < count; ++i)
        for (uintptr_t k = 0; k < writable[i].propertyCount; ++k)
            writable[i].properties[k].resolvedType = writable[i].properties[k].type;

    // The unused run-down request publishes 101 without parameters.
    plugin.requestShutdown();
    auto requests = loader.messenger.publishedWithId(KLY_MID_RUN_SHUTDOWN);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].params.empty());

    plugin.shutdown();
    // Checked while the plug-in is still alive: shutdown itself, not destruction, has to drop the
    // two subscriptions.
    EXPECT_EQ(loader.messenger.subscriptionCount(&plugin), 0u);
    EXPECT_EQ(plugin.loader(), nullptr);
}

TEST(WidgetSetOpenVG, InitializesWithoutAMessenger)
{
    wstest::FakeLoader loader;
    // Cleared before initialize, so the messenger lookup answers null; initialize must succeed all
    // the same.
    loader.withMessenger = false;
    KlyWidgetSetOpenVGOBXInit plugin;
    plugin.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
    EXPECT_TRUE(plugin.initialize());
    // With a messenger, level 1 going up would publish the library; here the handler just returns
    // the level.
    EXPECT_EQ(plugin.HandleRunlevel(1, 1), 1u);
    plugin.requestShutdown();
    plugin.shutdown();
    // The fake messenger still exists inside the loader, so its empty record shows that none of
    // the calls above reached it.
    EXPECT_TRUE(loader.messenger.published.empty());
}
