/*
 * Defines the feature tables as writable static data and hands them to the table library base.
 * Property rows point at the static type objects, and feature rows point at the property arrays.
 * Because the tables are static, library instances share them: types resolved through one instance
 * show up in the others. The applicability expressions let a widget carry one kind of fill at a
 * time.
 */
#include "KlyWidgetSetOpenVGLibrary.h"

#include "types/KlyType.h"

namespace {

// The set's static type objects (id 41 until the type manager's equal ones
// replace them in the resolved-type words).
KlyTypeBase s_bool("bool");
KlyTypeBase s_float("float");
KlyTypeBase s_int32("int32_t");
KlyTypeBase s_string("string");
KlyTypeBase s_void("void");
// The wrapper types from here on refer to objects defined above them. Statics in one source file
// are constructed top down, so a wrapped type has to come before its wrapper.
KlyTypeTypedef s_color("color", s_int32);
KlyTypeResource s_font("font");
KlyTypeResource s_image("image");
KlyTypeResource s_model("model");
KlyTypeList s_listBool(s_bool);
KlyTypeList s_listColor(s_color);
KlyTypeList s_listFloat(s_float);
KlyTypeList s_listFont(s_font);
KlyTypeList s_listImage(s_image);
KlyTypeList s_listInt32(s_int32);
KlyTypeList s_listModel(s_model);
KlyTypeList s_listString(s_string);
KlyType const* s_function_arguments[] = {&s_int32, &s_int32, &s_int32, &s_int32};
KlyTypeFunction s_function(s_function_arguments, 4, &s_void, KlyType::InvalidId);

char const kAppearance[] = "Appearance";

// The two enums number the same words differently: Repeat is 0 here but 1 in s_enum_spreadMode,
// and Pad is 2 here but 0 there. The default "0" therefore means Repeat for a pattern and Pad for
// a gradient.
EnumEntry const s_enum_fillTileMode[] = {{"Repeat", "0"}, {"Reflect", "1"}, {"Pad", "2"}, {"Fill", "3"}};
EnumEntry const s_enum_spreadMode[] = {{"Pad", "0"}, {"Repeat", "1"}, {"Reflect", "2"}};

// The type stands twice in a row: one word keeps the static type, the other is replaced on
// resolution, which is why the array is not const.
PropertyDescriptor s_props_RoundedFeature[] = {
    {&s_int32, &s_int32, "arcHeight", "arcHeight", kAppearance, "0", 0, nullptr},
    {&s_int32, &s_int32, "arcWidth", "arcWidth", kAppearance, "0", 0, nullptr},
};

// The 4 in the fillTileMode row is the length of its enum array and must change with it; rows
// without an enum have 0 and null.
PropertyDescriptor s_props_FillPatternFeature[] = {
    {&s_image, &s_image, "fillPattern", "Pattern image used to fill the path.", kAppearance, nullptr, 0, nullptr},
    {&s_int32, &s_int32, "fillTileMode", "Defines how the pattern should be applied.", kAppearance, "0", 4,
     s_enum_fillTileMode},
};

PropertyDescriptor s_props_LinearFillGradientFeature[] = {
    {&s_float, &s_float, "fillGradientStartX",
     "Horizontal position of the start point for the line defining the gradient.", kAppearance, "0", 0, nullptr},
    {&s_float, &s_float, "fillGradientStartY", "Vertical position of the start point of the line defining the gradient.",
     kAppearance, "0", 0, nullptr},
    {&s_float, &s_float, "fillGradientEndX", "Horizontal position of the end point of the line defining the gradient.",
     kAppearance, "0", 0, nullptr},
    {&s_float, &s_float, "fillGradientEndY", "Vertical position of the end point of the line defining the gradient.",
     kAppearance, "0", 0, nullptr},
    {&s_int32, &s_int32, "fillGradientSpreadMode", "Defines if the ramp should be repeated, reflected or just end.",
     kAppearance, "0", 3, s_enum_spreadMode},
    {&s_listFloat, &s_listFloat, "fillGradientRamp", "Ramp values used to define the gradient.", kAppearance, nullptr,
     0, nullptr},
    {&s_listColor, &s_listColor, "fillGradientColors", "Colors used for the gradient.", kAppearance, nullptr, 0,
     nullptr},
};

// The spread mode, ramp and colors rows have the same names as in the linear feature. The two
// features exclude each other, so a widget does not get these names twice.
PropertyDescriptor s_props_RadialFillGradientFeature[] = {
    {&s_float, &s_float, "fillGradientCenterX", "Horizontal center position of the radial gradient.", kAppearance, "0",
     0, nullptr},
    {&s_float, &s_float, "fillGradientCenterY", "Vertical center position of the radial gradient.", kAppearance, "0", 0,
     nullptr},
    {&s_float, &s_float, "fillGradientFocusX", "Horizontal focus position of the radial gradient.", kAppearance, "0", 0,
     nullptr},
    {&s_float, &s_float, "fillGradientFocusY", "Vertical focus position of the radial gradient.", kAppearance, "0", 0,
     nullptr},
    {&s_float, &s_float, "fillGradientRadius", "Radius of the radial gradient.", kAppearance, "0", 0, nullptr},
    {&s_int32, &s_int32, "fillGradientSpreadMode", "Defines if the ramp should be repeated, reflected or just end.",
     kAppearance, "0", 3, s_enum_spreadMode},
    {&s_listFloat, &s_listFloat, "fillGradientRamp", "Ramp values used to define the gradient.", kAppearance, nullptr,
     0, nullptr},
    {&s_listColor, &s_listColor, "fillGradientColors", "Colors used for the gradient.", kAppearance, nullptr, 0,
     nullptr},
};

// The number before a property array is its length (2, 2, 7 and 8) and must change with it, or a
// walk over the rows would miss some or run past the end. In the expressions, w: tests the
// widget's type and wf: a feature it already carries: a KlyLabel with FillPatternFeature fails
// !wf:FillPatternFeature and so cannot take LinearFillGradientFeature.
FeatureDescriptor s_features[] = {
    {"RoundedFeature", "Rounded", "Uses arcWidth and arcHeight to define the radius to define rounded corners of widgets.",
     kAppearance, 0x100, 2, s_props_RoundedFeature, "w:KlyRectangle||w:KlyImage||w:KlyLabel", nullptr, nullptr},
    {"FillPatternFeature", "Fill Pattern", "Uses a pattern to fill a widget.", kAppearance, 0x100, 2,
     s_props_FillPatternFeature,
     "(w:KlyLabel||w:KlyRectangle||w:KlyImage)&&(!wf:LinearFillGradientFeature&&!wf:RadialFillGradientFeature)", nullptr,
     nullptr},
    {"LinearFillGradientFeature", "Linear Fill Gradient", "Uses a linear gradient to fill a widget.", kAppearance, 0x100,
     7, s_props_LinearFillGradientFeature,
     "(w:KlyLabel||w:KlyRectangle||w:KlyImage)&&(!wf:FillPatternFeature&&!wf:RadialFillGradientFeature)", nullptr,
     nullptr},
    {"RadialFillGradientFeature", "Radial Fill Gradient", "Uses a radial gradient to fill a widget.", kAppearance, 0x100,
     8, s_props_RadialFillGradientFeature,
     "(w:KlyLabel||w:KlyRectangle||w:KlyImage)&&(!wf:FillPatternFeature&&!wf:LinearFillGradientFeature)", nullptr,
     nullptr},
};

} // namespace

// With no widget table, that getter answers null and 0. The feature count is computed from the
// array, 4 here, and follows when a row is added.
KlyWidgetSetOpenVGLibrary::KlyWidgetSetOpenVGLibrary()
    : KlyTableWidgetLibrary(nullptr, 0, s_features, sizeof(s_features) / sizeof(s_features[0]))
{
}
