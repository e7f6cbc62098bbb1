// The 3D widget set: its tables against their transcription, type
// resolution, and the plug-in's publication, its unsubscription going down
// and its type-manager handling.

#include <gtest/gtest.h>

#include <string>

#include "KlyApplicability.h"
#include "KlyWidgetSet3DOBXInit.h"
#include "library_test_support.h"
#include "table_compare.h"
#include "widget_set_test_support.h"

namespace {

// Back to the static types for the tests that follow in this process.
void unresolve(KlyWidgetLibrary& library)
{
    uint32_t n = 0;
    WidgetTypeDescriptor* w = const_cast<WidgetTypeDescriptor*>(library.getWidgetTypeDescriptors(n));
    // A widget's property count is packed together with options and read through a method, whereas
    // a feature's is a plain field.
    for (uint32_t i = 0; i < n; ++i)
        for (unsigned k = 0; k < w[i].propertyCount(); ++k)
            w[i].properties[k].resolvedType = w[i].properties[k].type;
    // Reuses n for the feature count, so the widget loop has to be finished by now.
    FeatureDescriptor* f = const_cast<FeatureDescriptor*>(library.getFeatureDescriptors(n));
    for (uint32_t i = 0; i < n; ++i)
        for (uintptr_t k = 0; k < f[i].propertyCount; ++k)
            f[i].properties[k].resolvedType = f[i].properties[k].type;
}

} // namespace

// First test of the program: the tables are still unresolved.
TEST(WidgetSet3D, TablesMatchTheTranscription)
{
    KlyWidgetSet3DLibrary library;
    // Starts at a wrong value, so that the zero expected below proves the getter wrote the count.
    // The same goes for each later reset to 7.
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
    EXPECT_EQ(library.getResourceDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    uint32_t widgetCount = 0, featureCount = 0;
    WidgetTypeDescriptor const* w = library.getWidgetTypeDescriptors(widgetCount);
    FeatureDescriptor const* f = library.getFeatureDescriptors(featureCount);
    // These are assertions because the code below reads w[0] and f[0], which must exist.
    ASSERT_EQ(widgetCount, 1u);
    ASSERT_EQ(featureCount, 1u);
    dmtest::compareWithTranscription(KLY_WS_TEST_DATA "/widgetset_3d.tsv", w, widgetCount, f, featureCount, nullptr, 0);
    EXPECT_EQ(w[0].allowedChildren, nullptr);

    // ModelExtension goes on models only.
    for (auto const& c : {std::make_pair("KlyModel", true), std::make_pair("KlyLabel", false)})
    {
        klytest::Applicability rule([&](std::string const& type) { return type == c.first; },
                                    [](std::string const&) { return false; });
        bool ok = false;
        // The rule is "w:KlyModel", so it holds for KlyModel and not for KlyLabel. The separate ok
        // flag tells a rule that evaluated to false from one that could not be evaluated.
        EXPECT_EQ(rule.evaluate(f[0].applicability, ok), c.second) << c.first;
        EXPECT_TRUE(ok);
    }
}

TEST(WidgetSet3D, ResolveTypesCoversTheWidgetAndTheFeature)
{
    KlyWidgetSet3DLibrary library;
    uint32_t n = 0;
    WidgetTypeDescriptor const* w = library.getWidgetTypeDescriptors(n);
    FeatureDescriptor const* f = library.getFeatureDescriptors(n);
    {
        // The block keeps the manager alive while the types it resolved are inspected, and ends it
        // before the next manager takes over.
        dmtest::KnockoutTypeManager tm;
        ASSERT_TRUE(tm.loaded);
        EXPECT_TRUE(library.ResolveTypes(&tm));
        // One lookup for the widget's model property plus two for the feature's properties.
        EXPECT_EQ(tm.resolveCalls, 3u);
        for (PropertyDescriptor const* p : {&w[0].properties[0], &f[0].properties[0], &f[0].properties[1]})
        {
            ASSERT_NE(p->resolvedType, nullptr) << p->name;
            EXPECT_NE(p->resolvedType->getTypeId(), 41u) << p->name;
            EXPECT_EQ(dmtest::notation(p->resolvedType), dmtest::notation(p->type)) << p->name;
        }
    }
    {
        // This manager refuses "model". The call must report failure, yet still go on to the
        // feature's types.
        dmtest::KnockoutTypeManager tm({"model"});
        EXPECT_FALSE(library.ResolveTypes(&tm));
        // The block above left a resolved type here, so null shows that a failed lookup replaces
        // the earlier result.
        EXPECT_EQ(w[0].properties[0].resolvedType, nullptr);
        EXPECT_NE(f[0].properties[1].resolvedType, nullptr);
    }
    // Without this the null would stay in the static tables and break the next test, which expects
    // the unresolved type.
    unresolve(library);
}

TEST(WidgetSet3D, PublishesOnceGoingUpAndFallsSilentGoingDown)
{
    // Declared before the plugin so that it is destroyed after it; the plugin keeps a pointer to
    // the loader.
    wstest::FakeLoader loader;
    KlyWidgetSet3DOBXInit plugin;
    EXPECT_EQ(plugin.getInterfaceVersion(), 503u);
    // Fails before anything is subscribed, since no loader has been set, and leaves the plugin
    // able to initialize later.
    EXPECT_FALSE(plugin.initialize());
    plugin.setInterface(KLY_IID_PLUGIN_LOADER, KLY_INTERFACE_TOKEN, &loader);
    ASSERT_TRUE(plugin.initialize());
    EXPECT_EQ(loader.lookups, 1u) << "the 3D set asks only for the messenger";
    EXPECT_EQ(plugin.mainWorkLoop(), nullptr);
    // The plugin calls SubscribeSysMsg once, and that one call accounts for both subscriptions.
    EXPECT_EQ(loader.messenger.subscriptionCount(&plugin), 2u);

    KlyWidgetLibrary* library = &plugin.library();
    // Each call returns the level it was given. Of levels 0, 1 and 2 going up, only 1 publishes
    // the library, hence the single publication below.
    EXPECT_EQ(plugin.HandleRunlevel(0, 1), 0u);
    EXPECT_EQ(plugin.HandleRunlevel(1, 1), 1u);
    EXPECT_EQ(plugin.HandleRunlevel(2, 1), 2u);
    EXPECT_EQ(wstest::libraryPublications(loader.messenger, library), 1u);

    // A null type manager is not resolved against; a real one is.
    dmtest::KnockoutTypeManager tm;
    plugin.HandleInterface(253, KLY_INTERFACE_TOKEN, 0, nullptr);
    uint32_t n = 0;
    WidgetTypeDescriptor const* w = plugin.library().getWidgetTypeDescriptors(n);
    EXPECT_EQ(w[0].properties[0].resolvedType, w[0].properties[0].type);
    plugin.HandleInterface(253, KLY_INTERFACE_TOKEN, 0, &tm);
    EXPECT_EQ(tm.resolveCalls, 3u);
    // The tables outlive tm, so they are reset while it still exists.
    unresolve(plugin.library());

    // Going down: the first step unsubscribes; the messenger's run-level
    // deliveries reach it no more.
    EXPECT_EQ(plugin.HandleRunlevel(1, -1), 1u);
    EXPECT_EQ(loader.messenger.subscriptionCount(&plugin), 0u);
    // The plugin is already unsubscribed here, so this step only returns its level.
    EXPECT_EQ(plugin.HandleRunlevel(0, -1), 0u);
    // Still one, because passing level 1 downwards does not publish again.
    EXPECT_EQ(wstest::libraryPublications(loader.messenger, library), 1u);

    // Has to come before shutdown(), which drops the messenger and would turn this request into a
    // silent no-op.
    plugin.requestShutdown();
    EXPECT_EQ(loader.messenger.publishedWithId(KLY_MID_RUN_SHUTDOWN).size(), 1u);
    plugin.shutdown();
    EXPECT_EQ(loader.messenger.subscriptionCount(&plugin), 0u);
}
