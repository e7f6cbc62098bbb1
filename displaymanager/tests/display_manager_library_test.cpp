/*
 * Checks the widget library's descriptor tables, the resolving of their property types and their
 * registration with a view factory. The tables are compared with a tab-separated file, then
 * ResolveTypes is run against a type manager that knows every type and one that lacks some. The
 * last test loads a generated view file and looks up classes, features and properties by the
 * indices of that file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyViewFileWriter.h"
#include "library_test_support.h"
#include "table_compare.h"
#include "view_test_support.h"

using dmtest::KnockoutTypeManager;

TEST(DisplayManagerLibrary, TablesMatchTheTranscription)
{
    KlyDisplayManagerWidgetLibrary library;
    // 99 is a marker: only a getter that really writes the count can turn it into 0.
    uint32_t count = 99;
    EXPECT_EQ(library.getFunctionDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(library.getPopupStackDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(library.getStateDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_EQ(library.getResourceDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(library.reservedOperation1(), 0u);
    EXPECT_EQ(library.reservedOperation2(), 0u);

    uint32_t widgets = 0, features = 0;
    WidgetTypeDescriptor const* w = library.getWidgetTypeDescriptors(widgets);
    FeatureDescriptor const* f = library.getFeatureDescriptors(features);
    ASSERT_EQ(widgets, 2u);
    ASSERT_EQ(features, 3u);
    dmtest::compareWithTranscription(KLY_DM_TEST_DATA "/display_manager_library.tsv", w, widgets, f, features, nullptr, 0);
    // Each type has its create function; both share the destroy function.
    EXPECT_EQ(w[0].create, &klyCreateViewManager);
    EXPECT_EQ(w[1].create, &klyCreateVisualScene);
    EXPECT_EQ(w[0].destroy, &klyDestroyDisplayManagerWidget);
    EXPECT_EQ(w[1].destroy, &klyDestroyDisplayManagerWidget);
}

TEST(DisplayManagerLibrary, ResolveTypesAgainstTheTypeManager)
{
    KlyDisplayManagerWidgetLibrary library;
    uint32_t count = 0;
    WidgetTypeDescriptor const* w = library.getWidgetTypeDescriptors(count);
    PropertyDescriptor const* p = w[1].properties;
    // The loops below index the properties up to 16, so the count must be certain before they run.
    ASSERT_EQ(w[1].propertyCount(), 17u);
    // Before resolution the library's own type objects, id 41.
    EXPECT_EQ(p[0].type->getTypeId(), 41u);

    {
        // ResolveTypes writes into the descriptors that p points to, and the types come from this
        // manager. They are looked at only inside this block, while the manager lives.
        KnockoutTypeManager tm;
        ASSERT_TRUE(tm.loaded);
        EXPECT_TRUE(library.ResolveTypes(&tm));
        EXPECT_EQ(tm.resolveCalls, 17u);
        for (unsigned i = 0; i < 17; ++i)
        {
            SCOPED_TRACE(p[i].name);
            ASSERT_NE(p[i].resolvedType, nullptr);
            EXPECT_EQ(dmtest::typeText(p[i].resolvedType), dmtest::typeText(p[i].type));
            EXPECT_NE(p[i].resolvedType->getTypeId(), 41u);
        }
        EXPECT_EQ(p[5].resolvedType->getTypeId(), 11u);
    }
    {
        // Without "string" the call fails as a whole, yet the other properties are still resolved:
        // 17 less the two text properties gives 15. Those two must read null here although the
        // first pass had set them, so a failed lookup also clears the old result.
        KnockoutTypeManager tm({"string"});
        EXPECT_FALSE(library.ResolveTypes(&tm));
        unsigned resolved = 0;
        for (unsigned i = 0; i < 17; ++i)
        {
            bool text = std::strcmp(p[i].name, "projectName") == 0 || std::strcmp(p[i].name, "windowCaption") == 0;
            EXPECT_EQ(p[i].resolvedType == nullptr, text) << p[i].name;
            resolved += p[i].resolvedType != nullptr ? 1 : 0;
        }
        EXPECT_EQ(resolved, 15u);
    }
    EXPECT_FALSE(library.ResolveTypes(nullptr));
}

// A view file whose scene class derives from KlyVisualScene: both registered
// with the factory, the derived class answers the library's descriptor.
TEST(DisplayManagerLibrary, RegistersWithAViewFactory)
{
    // Classes are numbered in the order added: KlyAbstractWidget is 0 with 0xFFFF for no base,
    // KlyVisualScene is 1 and derives from 0, MyScene is 2 and derives from 1.
    klytest::ViewFileWriter writer;
    writer.addClass("KlyAbstractWidget", 0xFFFF, {"name"});
    writer.addClass("KlyVisualScene", 0, {"visible", "width", "height"});
    writer.addClass("MyScene", 1, {});
    writer.addFeature("OpenGLRenderer", {});
    dmtest::LoadedView v(writer.bytes());
    ASSERT_TRUE(v.factory->isValid());
    KlyDisplayManagerWidgetLibrary library;
    uint32_t widgets = 0, features = 0;
    WidgetTypeDescriptor const* w = library.getWidgetTypeDescriptors(widgets);
    FeatureDescriptor const* f = library.getFeatureDescriptors(features);
    v.factory->registerWidgets(w, widgets);
    v.factory->registerWidgetFeatures(f, features);
    // The library has no descriptor named MyScene, so index 2 answers with that of its base class.
    EXPECT_EQ(v.factory->getWidgetDescriptor(2), &w[1]);
    // The file's feature 0 maps to the library's entry 1; the two orders are independent.
    EXPECT_EQ(v.factory->getFeatureDescriptor(0), &f[1]);
    EXPECT_TRUE(v.factory->isKindOf(2, v.factory->getWidgetClassIndex("KlyVisualScene")));
    PropertyRef ref = {"MyScene", 0, "height", 0};
    EXPECT_TRUE(v.factory->resolveProperties(&ref, 1));
    // Inherited properties count first: name 0, visible 1, width 2, height 3.
    EXPECT_EQ(ref.propertyIndex, 3);
}
