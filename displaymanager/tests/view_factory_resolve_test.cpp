/*
 * Checks how the view factory ties names to class and property indexes: which registered
 * descriptor answers for a class, and how property references given by name are resolved. A test
 * loads a file image, mostly the one from hierarchy(), and then registers descriptors or resolves
 * an array of references in place. It then reads the indexes written into the references and the
 * traces left behind. A reference that fails is marked with 0xFFFF and does not keep the ones
 * after it from being resolved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyViewFileWriter.h"
#include "view_test_support.h"

using klytest::ViewFileWriter;
using dmtest::LoadedView;
using dmtest::TraceCapture;

namespace {

unsigned const Error = kly::tracing::TraceLevelError;
// Stands for "no parent" when a class is written to a file, and for "not found" when an index is
// read back.
uint16_t const None = 0xFFFF;

// Fields other than the name and the base name stay zero, so the tests rest on these two alone. A
// null name makes an incomplete descriptor.
WidgetTypeDescriptor widget(char const* name, char const* base)
{
    WidgetTypeDescriptor d = {};
    d.name = name;
    d.baseType = base;
    return d;
}

FeatureDescriptor feature(char const* name)
{
    FeatureDescriptor d = {};
    d.name = name;
    return d;
}

// KlyAbstractWidget > KlyAbstractVisualWidget > KlyLabel > MyLabel, and a
// feature with one property.
ViewFileWriter hierarchy()
{
    // Parents are given by class index, and own properties are numbered after the inherited ones:
    // name 0, visible 1, width 2, text 3, extra 4.
    ViewFileWriter w;
    w.addClass("KlyAbstractWidget", None, {"name"});
    w.addClass("KlyAbstractVisualWidget", 0, {"visible", "width"});
    w.addClass("KlyLabel", 1, {"text"});
    w.addClass("MyLabel", 2, {"extra"});
    w.addFeature("TouchShortReleased", {"touchShortReleased"});
    return w;
}

} // namespace

TEST(ViewFactoryRegister, FirstDescriptorWinsAndIncompleteOnesAreTraced)
{
    TraceCapture traces({&KLY_ViewFactory});
    LoadedView v(hierarchy().bytes());
    ASSERT_TRUE(v.factory->isValid());
    WidgetTypeDescriptor first[] = {widget("KlyLabel", "KlyAbstractVisualWidget"), widget("NotInFile", nullptr)};
    WidgetTypeDescriptor second[] = {widget(nullptr, nullptr), widget("KlyLabel", "KlyAbstractVisualWidget")};
    v.factory->registerWidgets(first, 2);
    v.factory->registerWidgets(second, 2);
    // Class 2 is KlyLabel. The factory answers with the address of the caller's own array element,
    // so the descriptor arrays must outlive the look-ups.
    EXPECT_EQ(v.factory->getWidgetDescriptor(2), &first[0]);
    EXPECT_TRUE(traces.contains(kly::tracing::TraceLevelDebug, "[KlyBinaryViewFactory::registerWidgets] Widget type KlyLabel registered."));
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::registerWidgets] Widget type KlyLabel defined twice."));
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::registerWidgets] Widget type descriptor is incomplete at index 0"));
    // Exactly two errors: NotInFile, which matches no class of the file, is passed over without
    // one.
    EXPECT_EQ(traces.at(Error).size(), 2u);

    // The incomplete entry lies between two others. The duplicate behind it is still reported, so
    // one bad descriptor does not end the loop.
    FeatureDescriptor features[] = {feature("TouchShortReleased"), feature(nullptr), feature("TouchShortReleased")};
    v.factory->registerWidgetFeatures(features, 3);
    EXPECT_EQ(v.factory->getFeatureDescriptor(0), &features[0]);
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::registerWidgetFeatures] Widget type descriptor is incomplete at index 1"));
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::registerWidgetFeatures] Widget type TouchShortReleased defined twice."));
    // A null array has to be tolerated even with a count of 5; returning normally is the whole
    // check.
    v.factory->registerWidgets(nullptr, 5);
}

TEST(ViewFactoryResolve, NearestRegisteredAncestorAndTheBaseNameChain)
{
    LoadedView v(hierarchy().bytes());
    WidgetTypeDescriptor library[] = {widget("KlyAbstractWidget", nullptr),
                                      widget("KlyAbstractVisualWidget", "KlyAbstractWidget"),
                                      widget("KlyLabel", "KlyAbstractVisualWidget")};
    v.factory->registerWidgets(library, 3);
    // MyLabel has no descriptor of its own: it answers KlyLabel's.
    EXPECT_EQ(v.factory->getWidgetDescriptor(3), &library[2]);
    // The index fields start at 0, which is itself a valid index, so a failure is only visible
    // because 0xFFFF is written over it.
    PropertyRef refs[] = {{"MyLabel", 0, "extra", 0},   {"MyLabel", 0, "text", 0}, {"MyLabel", 0, "visible", 0},
                          {"MyLabel", 0, "name", 0},    {"KlyLabel", 0, "width", 0}, {"KlyLabel", 0, "missing", 0}};
    EXPECT_FALSE(v.factory->resolveProperties(refs, 6));
    // The type index stays that of the named type even when an ancestor owns the property:
    // MyLabel.visible gives 3 and 1, while KlyLabel.width gives 2 and 2.
    uint16_t expected[][2] = {{3, 4}, {3, 3}, {3, 1}, {3, 0}, {2, 2}, {2, None}};
    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(refs[i].typeIndex, expected[i][0]);
        EXPECT_EQ(refs[i].propertyIndex, expected[i][1]);
        // KlyLabel.missing has a valid type index but no property index, and that already counts
        // as unresolved.
        EXPECT_EQ(refs[i].isResolved(), i < 5);
    }
}

TEST(ViewFactoryResolve, OneUnknownTypeAmongThree)
{
    TraceCapture traces({&KLY_ViewFactory});
    LoadedView v(hierarchy().bytes());
    // No descriptor is registered in this test: a property that the named class declares itself is
    // found without one.
    PropertyRef refs[] = {{"KlyLabel", 0, "text", 0}, {"KlyTypo", 0, "text", 0}, {"KlyAbstractWidget", 0, "name", 0}};
    EXPECT_FALSE(v.factory->resolveProperties(refs, 3));
    EXPECT_EQ(refs[0].propertyIndex, 3);
    EXPECT_EQ(refs[1].typeIndex, None);
    EXPECT_EQ(refs[1].propertyIndex, None);
    EXPECT_EQ(refs[2].typeIndex, 0);
    EXPECT_EQ(refs[2].propertyIndex, 0);
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::resolveProperty] failed to resolve widget type: KlyTypo"));
    // The unknown type costs its reference the property too, so both errors are traced for the
    // same entry.
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::resolveProperty] failed to resolve widget property: text"));
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::resolveProperties] failed to resolve property ref No. 1"));
    EXPECT_FALSE(traces.contains(Error, "ref No. 0"));
    // The result covers just the references passed in, so the first one alone succeeds.
    EXPECT_TRUE(v.factory->resolveProperties(refs, 1));
}

TEST(ViewFactoryResolve, BaseNamesAcrossLibrariesAndACycleEnds)
{
    // Two unrelated roots in the file; the descriptors make B derive from A
    // and X and Y name each other.
    ViewFileWriter w;
    w.addClass("A", None, {"a"});
    w.addClass("B", None, {"b"});
    w.addClass("X", None, {"x"});
    w.addClass("Y", None, {"y"});
    LoadedView v(w.bytes());
    // None of the classes has a parent in the file, so each one's single property has index 0, and
    // only the base names here lead from one class to another.
    WidgetTypeDescriptor library[] = {widget("A", nullptr), widget("B", "A"), widget("X", "Y"), widget("Y", "X")};
    v.factory->registerWidgets(library, 4);
    PropertyRef refs[] = {{"B", 0, "a", 0}, {"X", 0, "y", 0}, {"X", 0, "none", 0}, {"B", 0, "x", 0}};
    EXPECT_FALSE(v.factory->resolveProperties(refs, 4));
    EXPECT_EQ(refs[0].propertyIndex, 0);
    EXPECT_EQ(refs[1].propertyIndex, 0);
    // The search goes from X to Y and back to X; it has to notice the cycle and give up instead of
    // running on.
    EXPECT_EQ(refs[2].propertyIndex, None);
    // The chain of B ends at A, so a property of the unrelated X stays out of reach.
    EXPECT_EQ(refs[3].propertyIndex, None);
}

TEST(ViewFactoryResolve, FeatureNamesAreMatchedExactly)
{
    LoadedView v(hierarchy().bytes());
    // The second and third entries differ from the first only in the case of one letter, once in
    // the type name and once in the property name.
    PropertyRef refs[] = {{"TouchShortReleased", 0, "touchShortReleased", 0},
                          {"touchShortReleased", 0, "touchShortReleased", 0},
                          {"TouchShortReleased", 0, "TouchShortReleased", 0}};
    TraceCapture traces({&KLY_ViewFactory});
    EXPECT_TRUE(v.factory->resolveFeatureProperties(refs, 1));
    EXPECT_EQ(refs[0].typeIndex, 0);
    EXPECT_EQ(refs[0].propertyIndex, 0);
    EXPECT_FALSE(v.factory->resolveFeatureProperties(refs, 3));
    EXPECT_EQ(refs[1].typeIndex, None);
    EXPECT_EQ(refs[2].typeIndex, 0);
    EXPECT_EQ(refs[2].propertyIndex, None);
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::resolveFeatureProperty] failed to resolve feature type: touchShortReleased"));
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::resolveFeatureProperty] failed to resolve feature property: TouchShortReleased"));
    EXPECT_TRUE(traces.contains(Error, "[KlyBinaryViewFactory::resolveFeatureProperties] failed to resolve property ref No. 2"));
    // A widget look-up does not see feature classes.
    EXPECT_EQ(v.factory->getWidgetClassIndex("TouchShortReleased"), None);
}
