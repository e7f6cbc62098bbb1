/*
 * Checks the standard widget library's descriptor tables from three sides: their contents, the
 * type resolution that fills in resolvedType, and their use by a view factory. Each test builds
 * its own Tables, which fetches the function, widget and feature tables once, and then goes
 * through them by index. The resolution test collects pointers into the tables first and reads the
 * results through them afterwards. The hierarchy test turns the same descriptors into a view file,
 * registers them with the factory that loaded it, and looks properties up by name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KlyDisplayManagerWidgetLibrary.h"
#include "KlyStandardWidgetLibrary.h"
#include "KlyViewFileWriter.h"
#include "library_test_support.h"
#include "table_compare.h"
#include "view_test_support.h"

using dmtest::KnockoutTypeManager;

namespace {

// Bundles a library with the tables and counts fetched from it. The library is a member, so it
// lives as long as the descriptor pointers taken from it.
struct Tables
{
    Tables()
    {
        // The getters return the table and write its length through the reference argument, so
        // each count is valid only after its call.
        functions = library.getFunctionDescriptors(functionCount);
        widgets = library.getWidgetTypeDescriptors(widgetCount);
        features = library.getFeatureDescriptors(featureCount);
    }
    KlyStandardWidgetLibrary library;
    uint32_t functionCount = 0, widgetCount = 0, featureCount = 0;
    FunctionDescriptor const* functions;
    WidgetTypeDescriptor const* widgets;
    FeatureDescriptor const* features;
};

// Every property descriptor the library reaches, in resolution order.
std::vector<PropertyDescriptor const*> allProperties(Tables const& t)
{
    // The entries point into the library's tables and are not copies, so a list collected before
    // ResolveTypes shows the resolved types afterwards.
    std::vector<PropertyDescriptor const*> out;
    for (unsigned i = 0; i < t.widgetCount; ++i)
        for (unsigned k = 0; k < t.widgets[i].propertyCount(); ++k)
            out.push_back(&t.widgets[i].properties[k]);
    for (unsigned i = 0; i < t.featureCount; ++i)
        for (unsigned k = 0; k < t.features[i].propertyCount; ++k)
            out.push_back(&t.features[i].properties[k]);
    for (unsigned i = 0; i < t.functionCount; ++i)
    {
        // The arguments pointer can be null, as it is for function 11, so this loop relies on the
        // count being zero there. The result is a single optional descriptor and follows the
        // arguments.
        for (unsigned k = 0; k < t.functions[i].argumentCount; ++k)
            out.push_back(&t.functions[i].arguments[k]);
        if (t.functions[i].result != nullptr)
            out.push_back(t.functions[i].result);
    }
    return out;
}

} // namespace

TEST(StandardWidgetLibrary, TablesMatchTheTranscription)
{
    Tables t;
    // These counts are assertions and not expectations because the checks further down index the
    // tables with fixed positions, such as features[48] and functions[11].
    ASSERT_EQ(t.functionCount, 13u);
    ASSERT_EQ(t.widgetCount, 41u);
    ASSERT_EQ(t.featureCount, 51u);
    // Starting from 5 shows that the getter itself writes the zero; a count left untouched would
    // still be 5. It is set back to 5 before each of the next two getters for the same reason.
    uint32_t count = 5;
    EXPECT_EQ(t.library.getPopupStackDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 5;
    EXPECT_EQ(t.library.getStateDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 5;
    EXPECT_EQ(t.library.getResourceDescriptors(count), nullptr);
    EXPECT_EQ(count, 0u);
    // The path is put together by joining adjacent literals, so KLY_WS_TEST_DATA has to expand to
    // a string literal.
    dmtest::compareWithTranscription(KLY_WS_TEST_DATA "/standard_widget_library.tsv", t.widgets, t.widgetCount,
                                     t.features, t.featureCount, t.functions, t.functionCount);
    // Byte-exact texts that are easy to get wrong.
    EXPECT_STREQ(t.features[48].properties[1].defaultValue, "100");
    EXPECT_STREQ(t.features[45].properties[1].defaultValue, "255, 255, 255, 255");
    EXPECT_STREQ(t.features[21].properties[0].defaultValue, "function(v:keyId::int)\n{\n    false\n}");
    // EXPECT_STREQ tells a null pointer from an empty string, so a group of "" would fail here.
    EXPECT_STREQ(t.widgets[0].properties[0].group, nullptr);
    EXPECT_EQ(t.functions[11].arguments, nullptr);
    EXPECT_EQ(t.functions[11].result, nullptr);
}

// The help texts the curves and the rotary button's behaviour define: every
// curve type (a descendant of KlyDelayedFixedCurve) describes its `target`
// the same way; the rotary button's triggers describe their message.
TEST(StandardWidgetLibrary, CurveTargetsAndRotaryTriggersCarryTheirHelpTexts)
{
    Tables t;
    std::map<std::string, std::string> base;
    // A type without a base type is entered with an empty string, which is what ends the climb
    // below.
    for (unsigned i = 0; i < t.widgetCount; ++i)
        base[t.widgets[i].name] = t.widgets[i].baseType != nullptr ? t.widgets[i].baseType : "";
    unsigned curves = 0;
    for (unsigned i = 0; i < t.widgetCount; ++i)
    {
        bool curve = false;
        // Climbs from the base type, not from the type itself, so KlyDelayedFixedCurve is not its
        // own descendant. A direct child matches in the first round, a grandchild in the second.
        // For a base name that is no key of the map, operator[] adds an empty entry, and the loop
        // ends there too. A cycle of base types would never end.
        for (std::string b = base[t.widgets[i].name]; !b.empty() && !curve; b = base[b])
            curve = b == "KlyDelayedFixedCurve";
        if (!curve)
            continue;
        ++curves;
        // Only the type's own property list is searched, so each curve has to declare `target`
        // itself, and exactly once; one inherited from a base type does not count.
        unsigned targets = 0;
        for (unsigned k = 0; k < t.widgets[i].propertyCount(); ++k)
            if (std::string(t.widgets[i].properties[k].name) == "target")
            {
                ++targets;
                EXPECT_STREQ("target property to assign the resulting value", t.widgets[i].properties[k].description)
                    << t.widgets[i].name;
            }
        EXPECT_EQ(1u, targets) << t.widgets[i].name;
    }
    // Without a fixed number the test would also pass if the climb recognised no curve at all.
    EXPECT_EQ(26u, curves);
    std::map<std::string, std::string> rotary;
    for (unsigned i = 0; i < t.featureCount; ++i)
        if (std::string(t.features[i].name) == "Rotarybutton")
            for (unsigned k = 0; k < t.features[i].propertyCount; ++k)
                rotary[t.features[i].properties[k].name] = t.features[i].properties[k].description;
    // A trigger name that is not in the map reads as an empty string, so a renamed property shows
    // up as a failed comparison.
    EXPECT_EQ("This slot requires a message with a parameter: Message (Integer param). \"currentValue\" will be "
              "incremented by \"param\". If a common Varnok event has been set, param is defined as \"+1\"..",
              rotary["incValueTrigger"]);
    EXPECT_EQ("This slot requires a message with a parameter: Message (Integer param). \"currentValue\" will be "
              "decremented by \"param\". If a common Varnok event has been set, param is defined as \"-1\"..",
              rotary["decValueTrigger"]);
}

TEST(StandardWidgetLibrary, ResolveTypesCoversEveryDescriptor)
{
    Tables t;
    std::vector<PropertyDescriptor const*> all = allProperties(t);
    {
        KnockoutTypeManager tm;
        ASSERT_TRUE(tm.loaded);
        EXPECT_TRUE(t.library.ResolveTypes(&tm));
        // One resolve call for each collected descriptor: a skipped descriptor or a repeated call
        // would change the number.
        EXPECT_EQ(tm.resolveCalls, all.size());
        for (PropertyDescriptor const* p : all)
        {
            ASSERT_NE(p->resolvedType, nullptr) << p->name;
            // 41 is the id that the property tests list as T_INVALID, so a non-null pointer alone
            // is not enough.
            EXPECT_NE(p->resolvedType->getTypeId(), 41u) << p->name;
            EXPECT_EQ(dmtest::notation(p->resolvedType), dmtest::notation(p->type)) << p->name;
        }
    }
    {
        // Without the widget typedef only widgetGetChildCount's argument
        // stays unresolved.
        KnockoutTypeManager tm({"widget"});
        // The tables still hold the types from the block above. Finding one null pointer below
        // therefore also shows that a failed look-up overwrites the earlier result.
        EXPECT_FALSE(t.library.ResolveTypes(&tm));
        unsigned missing = 0;
        for (PropertyDescriptor const* p : all)
            missing += p->resolvedType == nullptr ? 1 : 0;
        EXPECT_EQ(missing, 1u);
        EXPECT_EQ(t.functions[10].arguments[0].resolvedType, nullptr);
        EXPECT_NE(t.functions[10].result->resolvedType, nullptr);
    }
}

// A view file with the standard class hierarchy (the classes in depth-first
// order of their base types, each with its own properties) resolves the
// properties that renderers, focus, layout and gesture handling name.
TEST(StandardWidgetLibrary, StandardHierarchyResolvesTheNamedProperties)
{
    Tables t;
    KlyDisplayManagerWidgetLibrary dm;
    uint32_t dmWidgets = 0, dmFeatures = 0;
    WidgetTypeDescriptor const* dw = dm.getWidgetTypeDescriptors(dmWidgets);
    FeatureDescriptor const* df = dm.getFeatureDescriptors(dmFeatures);

    std::vector<WidgetTypeDescriptor const*> types;
    for (unsigned i = 0; i < t.widgetCount; ++i)
        types.push_back(&t.widgets[i]);
    for (unsigned i = 0; i < dmWidgets; ++i)
        types.push_back(&dw[i]);
    klytest::ViewFileWriter writer;
    // The lambda calls itself for each class it adds, which is why it is a std::function captured
    // by reference and not an auto variable.
    std::function<void(char const*, uint16_t)> add = [&](char const* base, uint16_t parent) {
        for (WidgetTypeDescriptor const* d : types)
        {
            // A null base selects the root types. Otherwise the base names are compared as text,
            // so a type of one library can hang below a type of the other.
            bool child = base == nullptr ? d->baseType == nullptr : d->baseType != nullptr && std::string(d->baseType) == base;
            if (!child)
                continue;
            std::vector<std::string> own;
            for (unsigned k = 0; k < d->propertyCount(); ++k)
                own.push_back(d->properties[k].name);
            // The class is written before its descendants because the index returned here is the
            // parent they refer to. 0xFFFF stands for no parent in the first call.
            int index = writer.addClass(d->name, parent, own);
            add(d->name, static_cast<uint16_t>(index));
        }
    };
    add(nullptr, 0xFFFF);
    // Features form a flat list without parents. Only the standard library's features go into the
    // file.
    for (unsigned i = 0; i < t.featureCount; ++i)
    {
        std::vector<std::string> props;
        for (unsigned k = 0; k < t.features[i].propertyCount; ++k)
            props.push_back(t.features[i].properties[k].name);
        writer.addFeature(t.features[i].name, props);
    }
    dmtest::LoadedView v(writer.bytes());
    ASSERT_TRUE(v.factory->isValid());
    // A type whose base type is in neither library is never reached by the recursion and would
    // lower this number.
    ASSERT_EQ(v.factory->getWidgetClassCount(), 43u);
    // Newest library first, as the view-factory sub-plug-in registers them.
    v.factory->registerWidgets(t.widgets, t.widgetCount);
    v.factory->registerWidgetFeatures(t.features, t.featureCount);
    v.factory->registerWidgets(dw, dmWidgets);
    v.factory->registerWidgetFeatures(df, dmFeatures);

    // The zeros are placeholders for the type index and the property index, which
    // resolveProperties fills in.
    std::vector<PropertyRef> widgetRefs = {
        {"KlyAbstractVisualWidget", 0, "visible", 0}, {"KlyLabel", 0, "text", 0},        {"KlyLabel", 0, "width", 0},
        {"KlyLabel", 0, "name", 0},                   {"KlyLabel", 0, "textColor", 0},   {"KlyLabel", 0, "verticalAlign", 0},
        {"KlyImage", 0, "image", 0},                  {"KlyRectangle", 0, "fillColor", 0}, {"KlyContainer", 0, "x", 0},
        {"KlyView", 0, "y", 0},                       {"KlyViewManager", 0, "height", 0}, {"KlyVisualScene", 0, "maxFPS", 0},
        {"KlyCustomEffect", 0, "enabled", 0},         {"KlyInstantiator", 0, "numItems", 0},
        {"KlyQuadraticCurveFloat", 0, "acceleration", 0}, {"KlyQuadraticCurveFloat", 0, "duration", 0},
        {"KlySinusCurveS32", 0, "frequency", 0},     {"KlyLinearCurveColor", 0, "velocity", 0},
        {"KlyParallelAnimation", 0, "enabled", 0}};
    EXPECT_TRUE(v.factory->resolveProperties(widgetRefs.data(), static_cast<unsigned>(widgetRefs.size())));
    for (PropertyRef const& r : widgetRefs)
    {
        SCOPED_TRACE(std::string(r.typeName) + "." + r.propertyName);
        ASSERT_TRUE(r.isResolved());
        // Reading the name back through both indices proves that they lead to the requested
        // property and are not merely in range.
        EXPECT_STREQ(v.factory->getWidgetPropertyName(r.typeIndex, r.propertyIndex), r.propertyName);
    }
    std::vector<PropertyRef> featureRefs = {
        {"TouchShortReleased", 0, "touchShortReleased", 0}, {"StateTouched", 0, "touchable", 0},
        {"StateTouched", 0, "touchBehavior", 0},            {"Coloration", 0, "colorationColor", 0},
        {"Scaling", 0, "scalingX", 0},                      {"Rotation", 0, "rotationAngleZ", 0},
        {"Shearing", 0, "shearingZbyY", 0},                 {"Pivot", 0, "pivotZ", 0},
        {"Translation", 0, "translationEnabled", 0},        {"Border", 0, "borderStyle", 0},
        {"TextTruncation", 0, "truncationSymbol", 0},       {"MultiLine", 0, "maxLineCount", 0},
        {"ScaleMode", 0, "scaleMode", 0},                   {"ViewPort", 0, "yOffset", 0},
        {"StateFocused", 0, "focusable", 0},                {"LayoutPolicyList", 0, "wrapAround", 0}};
    EXPECT_TRUE(v.factory->resolveFeatureProperties(featureRefs.data(), static_cast<unsigned>(featureRefs.size())));
    for (PropertyRef const& r : featureRefs)
    {
        SCOPED_TRACE(std::string(r.typeName) + "." + r.propertyName);
        ASSERT_TRUE(r.isResolved());
        EXPECT_STREQ(v.factory->getFeaturePropertyName(r.typeIndex, r.propertyIndex), r.propertyName);
    }
    // Each entry is wrong only in the case of one letter: the first in the type name, the second
    // in the property name. The half that cannot be found gets the index 0xFFFF.
    PropertyRef wrong[] = {{"touchShortReleased", 0, "touchShortReleased", 0}, {"TouchShortReleased", 0, "TouchShortReleased", 0}};
    EXPECT_FALSE(v.factory->resolveFeatureProperties(wrong, 2));
    EXPECT_EQ(wrong[0].typeIndex, 0xFFFF);
    EXPECT_EQ(wrong[1].propertyIndex, 0xFFFF);
    // Compares addresses: the factory answers with the display manager library's own descriptor,
    // not with a copy.
    EXPECT_EQ(v.factory->getWidgetDescriptor(v.factory->getWidgetClassIndex("KlyVisualScene")), &dw[1]);
}
