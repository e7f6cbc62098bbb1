/*
 * Registers a fixed set of widget and feature classes with a fake view factory and wires that
 * factory to a null scene root through a core context. The constructor does all the registration;
 * afterwards tests use the stored class indices and the name lookups to address properties, and
 * the two observable helpers to prepare fake widgets and features. A property's index is its
 * position in the registered list, so reordering a list changes the indices that tests see.
 */
#ifndef KLY_OPENVG_SCENE_MODEL_H
#define KLY_OPENVG_SCENE_MODEL_H

// A model's classes and features over fake widget trees, for the OpenVG scene
// connector's tests and benchmark: the classes and features a view file names, the
// instantiator class only when asked, the OpenVG set's gradients and
// patterns only when asked (the rounded feature always).

#include <string>
#include <utility>
#include <vector>

#include "KlyFakeWidgetTree.h"
#include "KlyInterfaceDoubles.h"
#include "KlySceneDoubles.h"

namespace vgscenetest {

using klytest::FakeWidget;

// One shared list, built on first use. Its order fixes the indices in the classes that start with
// it: x is 0 and visible is 4.
inline std::vector<std::string> const& visualProperties()
{
    static std::vector<std::string> const names = {"x", "y", "width", "height", "visible"};
    return names;
}

// Takes a by value, so appending to it leaves the caller's list, such as the shared
// visualProperties(), unchanged.
inline std::vector<std::string> with(std::vector<std::string> a, std::vector<std::string> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The classes and features of a model as a view file names them; the
// instantiator class only when asked.
struct Model
{
    explicit Model(bool instantiator = true, bool openvgSet = false)
    {
        scene = factory.addClass("KlyVisualScene", 0xFFFF,
                                 {"name", "x", "y", "width", "height", "visible", "projectName", "sceneId"});
        visual = factory.addClass("KlyAbstractVisualWidget", 0xFFFF, visualProperties());
        container = factory.addClass("KlyContainer", visual, visualProperties());
        // Each derived class repeats the visual properties in full, because widgetProperty()
        // searches only the class's own list and never its base. Here text follows the five visual
        // ones and gets index 5.
        label = factory.addClass("KlyLabel", visual,
                                 with(visualProperties(), {"text", "textColor", "font", "horizontalAlign", "verticalAlign"}));
        rectangle = factory.addClass("KlyRectangle", visual, with(visualProperties(), {"fillColor"}));
        image = factory.addClass("KlyImage", visual, with(visualProperties(), {"image", "horizontalAlign", "verticalAlign"}));
        view = factory.addClass("KlyView", container, visualProperties());
        // The name comes first here, so x has index 1 in this class, not 0 as in the label.
        viewManager = factory.addClass("KlyViewManager", container, with({"name"}, visualProperties()));
        effect = factory.addClass("KlyCustomEffect", 0xFFFF, {"enabled"});
        // Registered after the other widget classes, so the option does not alter their order. The
        // index is not kept in a member.
        if (instantiator)
            factory.addClass("KlyInstantiator", visual, with(visualProperties(), {"numItems"}));
        for (auto const& f : std::vector<std::pair<char const*, std::vector<std::string>>>{
                 {"ScaleMode", {"scaleMode"}},
                 {"TextTruncation", {"truncationSymbol", "truncationPolicy"}},
                 {"ViewPort", {"xOffset", "yOffset"}},
                 {"Border", {"borderThickness", "borderColor"}},
                 {"MultiLine", {"lineGap", "maxLineCount"}},
                 {"StateTouched", {"touchBehavior"}},
                 {"Translation", {"translationEnabled", "translationX", "translationY", "translationZ"}},
                 {"Rotation", {"rotationEnabled", "rotationAngleX", "rotationAngleY", "rotationAngleZ"}},
                 {"Scaling", {"scalingEnabled", "scalingX", "scalingY", "scalingZ"}},
                 {"Shearing", {"shearingEnabled", "shearingXbyY", "shearingXbyZ", "shearingYbyX", "shearingYbyZ",
                               "shearingZbyX", "shearingZbyY"}},
                 {"Pivot", {"pivotX", "pivotY", "pivotZ"}},
                 {"Coloration", {"colorationEnabled", "colorationColor"}},
                 {"RoundedFeature", {"arcHeight", "arcWidth"}}})
            factory.addFeatureClass(f.first, f.second);
        // These also come last, which leaves the order of the features above the same with and
        // without the set.
        if (openvgSet)
            for (auto const& f : std::vector<std::pair<char const*, std::vector<std::string>>>{
                     {"LinearFillGradientFeature", {"fillGradientStartX", "fillGradientStartY", "fillGradientEndX",
                                                    "fillGradientEndY", "fillGradientSpreadMode", "fillGradientRamp",
                                                    "fillGradientColors"}},
                     {"RadialFillGradientFeature", {"fillGradientCenterX", "fillGradientCenterY", "fillGradientFocusX",
                                                    "fillGradientFocusY", "fillGradientRadius",
                                                    "fillGradientSpreadMode", "fillGradientRamp",
                                                    "fillGradientColors"}},
                     {"FillPatternFeature", {"fillPattern", "fillTileMode"}}})
                factory.addFeatureClass(f.first, f.second);
        // Both pointers lead to members of this Model, so a copied or moved Model would still
        // refer to the source's factory and context. Keep it where it was constructed.
        context.viewFactory = &factory;
        root.record.widgetContext = &context;
    }

    uint16_t featureClass(char const* name) { return factory.getFeatureClassIndex(name); }
    uint16_t featureProperty(char const* feature, char const* property)
    {
        return factory.featureProperty(featureClass(feature), property);
    }
    // Finds the property by a linear search over the names registered for cls, which must be an
    // index returned by addClass. An unknown name gives 0xFFFF.
    uint16_t widgetProperty(uint16_t cls, char const* property)
    {
        auto const& names = factory.classes[cls].properties;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == property)
                return static_cast<uint16_t>(i);
        return 0xFFFF;
    }
    klytest::FakeFeature& feature(FakeWidget& w, char const* name)
    {
        klytest::FakeFeature& f = w.feature(featureClass(name));
        // The count of 16 is larger than any list registered here; the longest feature list has 8
        // names and the longest class list, the label's, has 10.
        f.props.count = 16;
        f.props.observable = true;
        return f;
    }
    // Changes w itself and returns the same reference, so the call can be nested in an expression.
    static FakeWidget& observable(FakeWidget& w)
    {
        w.props.count = 16;
        w.props.observable = true;
        return w;
    }

    // Declared before context and root, so it is destroyed after both and their pointers stay
    // valid until then.
    klytest::FakeViewFactory factory;
    KlyCoreContext context;
    klytest::NullSceneRoot root;
    // The values addClass returned, usable as cls in widgetProperty().
    uint16_t scene, visual, container, label, rectangle, image, view, viewManager, effect;
};

} // namespace vgscenetest

#endif
