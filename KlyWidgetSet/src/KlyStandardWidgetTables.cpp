/*
 * Holds the standard widget set's metadata as static arrays and hands them out through three
 * accessors at the end. The data is built bottom up: type objects first, then enum entries and
 * property arrays that point to them, then the function, widget type and feature rows that point
 * to the property arrays. The row arrays are mutable so that type resolution can write in place,
 * and the library's getters and its resolve step share one copy. Counts in a row are written by
 * hand and must agree with the array beside them.
 */
#include "KlyStandardWidgetTables.h"

#include "KlyStandardFactories.h"

#include "types/KlyType.h"

// The standard widget set's descriptor tables: 13 script functions, 41
// widget types and 51 features with the type objects they point to. The
// type objects are constructed with id 41 (not yet assigned); the library's
// ResolveTypes replaces them in the resolved-type words.
//
// The curves, the parallel animation and the stateful features have
// factories, and so does the instantiator; the gestures and the application
// window get theirs with their implementations.

namespace {

// Each type object is shared by address between the properties that use it. Objects with dynamic
// initialisation in one file are constructed in definition order, so the base types stand before
// the typedefs, lists and function types that refer to them.
KlyTypeBase s_bool("bool");
KlyTypeBase s_float("float");
KlyTypeBase s_int32("int32_t");
KlyTypeBase s_string("string");
KlyTypeBase s_uintptr("uintptr_t");
KlyTypeBase s_void("void");
// An alias has its own type object: a colour property points to s_color, not to s_int32, although
// the alias rests on int32_t. That separates a colour default such as "0,0,0,255" from a plain
// number such as "0" in the property rows.
KlyTypeTypedef s_color("color", s_int32);
// A widget handle rests on uintptr_t, an integer wide enough to hold a pointer. With int32_t a
// pointer-sized value would be cut short on a 64-bit platform.
KlyTypeTypedef s_widget("widget", s_uintptr);
KlyTypeResource s_font("font");
KlyTypeResource s_image("image");
// A list type is described by its element type alone; the length is no part of it. The properties
// of this type below, lineMapping, focusOrder, the four item offsets and containerMapping, carry a
// null default instead of default text.
KlyTypeList s_listInt32(s_int32);
KlyTypeList s_listString(s_string);

// The declared type of the animation functions' `animation` argument.
KlyType const* s_animationRecordFields[] = {&s_string};
// Field types and field names are parallel arrays: entry 0 of one belongs to entry 0 of the other.
// The 1 passed below is the length of both, so a second field needs an entry in each array and a
// count of 2.
char const* s_animationRecordNames[] = {"name"};
KlyTypeRecord s_animationRecord(s_animationRecordFields, s_animationRecordNames, 1, KlyType::InvalidId);

// Function types: arguments -> result; the function without arguments and
// result has the single argument type void.
KlyType const* s_function0_arguments[] = {&s_int32, &s_bool};
// The argument array is passed as a pointer, which loses its length, so the count stands beside it
// and has to match: two entries, int32 and bool, and a 2 here. The property that uses this type,
// onPlay, has a default script of the same shape, with v:animation_time::int and v:forward::bool.
KlyTypeFunction s_function0(s_function0_arguments, 2, &s_void, KlyType::InvalidId);
KlyType const* s_function1_arguments[] = {&s_int32};
// One int argument and no result: onPause receives an animation time through it and onPath a
// gesture id. The types describe signatures only, so properties with unrelated meanings can share
// one object.
KlyTypeFunction s_function1(s_function1_arguments, 1, &s_void, KlyType::InvalidId);
KlyType const* s_function2_arguments[] = {&s_int32, &s_int32};
// Types 2 to 6 take the same two ints and differ only in the result: void, bool, int32, color and
// float. The result is part of the type, so each needs its own object. onTerminate and the two
// hold gestures use this one.
KlyTypeFunction s_function2(s_function2_arguments, 2, &s_void, KlyType::InvalidId);
KlyType const* s_function3_arguments[] = {&s_int32, &s_int32};
KlyTypeFunction s_function3(s_function3_arguments, 2, &s_bool, KlyType::InvalidId);
KlyType const* s_function4_arguments[] = {&s_int32, &s_int32};
KlyTypeFunction s_function4(s_function4_arguments, 2, &s_int32, KlyType::InvalidId);
KlyType const* s_function5_arguments[] = {&s_int32, &s_int32};
KlyTypeFunction s_function5(s_function5_arguments, 2, &s_color, KlyType::InvalidId);
KlyType const* s_function6_arguments[] = {&s_int32, &s_int32};
KlyTypeFunction s_function6(s_function6_arguments, 2, &s_float, KlyType::InvalidId);
KlyType const* s_function7_arguments[] = {&s_int32, &s_int32, &s_int32, &s_int32};
// Shared by seven touch callbacks, from moveOver to touchMoved, whose scripts take touchId, x, y
// and fingerId in that order. A change of the arguments here changes the signature of all seven,
// and their default scripts have to follow.
KlyTypeFunction s_function7(s_function7_arguments, 4, &s_bool, KlyType::InvalidId);
KlyType const* s_function8_arguments[] = {&s_int32, &s_int32, &s_int32, &s_int32, &s_int32};
// This form adds touchStatus as the second argument, so x, y and fingerId move to positions three
// to five. Only touchStatusChanged uses it.
KlyTypeFunction s_function8(s_function8_arguments, 5, &s_bool, KlyType::InvalidId);
KlyType const* s_function9_arguments[] = {&s_float, &s_int32, &s_int32};
// One float and two ints serve three gestures: speed and direction for a flick, ratio and centre
// for a pinch, angle and centre for a rotation. What the float means therefore depends on the
// property, not on the type.
KlyTypeFunction s_function9(s_function9_arguments, 3, &s_void, KlyType::InvalidId);
KlyType const* s_function10_arguments[] = {&s_void};
// The count passed for this array is 1, not 0, since void is itself an entry of the list. The
// matching default script is function() with an empty parameter list.
KlyTypeFunction s_function10(s_function10_arguments, 1, &s_void, KlyType::InvalidId);
KlyType const* s_function11_arguments[] = {&s_int32};
KlyTypeFunction s_function11(s_function11_arguments, 1, &s_bool, KlyType::InvalidId);
KlyType const* s_function12_arguments[] = {&s_string};
KlyTypeFunction s_function12(s_function12_arguments, 1, &s_bool, KlyType::InvalidId);

// Each entry pairs a choice's label with its value, both as text. A property default names the
// value, not the label: "0" on horizontalAlign selects leading. The array has no end marker, so
// the property row repeats its length, 3 here.
EnumEntry const s_enum_KlyLabel_horizontalAlign[] = {{"leading", "0"}, {"center", "1"}, {"trailing", "2"}};
// Vertical choices are numbered differently from the horizontal ones: 0 is center, and the edges
// follow with 1 and 2. The same number therefore means different places on the two axes, for
// example 1 is center horizontally and top vertically.
EnumEntry const s_enum_KlyLabel_verticalAlign[] = {{"center", "0"}, {"top", "1"}, {"bottom", "2"}};
EnumEntry const s_enum_KlyImage_horizontalAlign[] = {{"leading", "0"}, {"center", "1"}, {"trailing", "2"}};
// These entries equal those of the label, but the defaults differ: the image row below starts with
// "1", top, and the label row with "0", center.
EnumEntry const s_enum_KlyImage_verticalAlign[] = {{"center", "0"}, {"top", "1"}, {"bottom", "2"}};
// The default of truncationPolicy is "1", which selects trailing here. Renumbering the entries
// without changing that default would silently switch it to the other policy.
EnumEntry const s_enum_TextTruncation_truncationPolicy[] = {{"leading", "0"}, {"trailing", "1"}};
EnumEntry const s_enum_Border_borderStyle[] = {{"solid", "0"}};
EnumEntry const s_enum_ScaleMode_scaleMode[] = {{"original Size", "0"}, {"fit to Size", "1"}, {"keep aspect ratio", "2"}};
// The numbers read as a combination: 1 for touch, 2 for key and 3, their sum, for focusable
// without a limit. The default of the focusable property is "3", so a view only has to set it to
// narrow or forbid the focus.
EnumEntry const s_enum_StateFocused_focusable[] = {{"not focusable", "0"}, {"only by touch", "1"}, {"only by key", "2"}, {"focusable", "3"}};
EnumEntry const s_enum_StateTouched_touchPolicy[] = {{"Press then react", "0"}, {"Press and grab", "1"}, {"Press then react on contact", "2"}};
EnumEntry const s_enum_StateTouched_touchBehavior[] = {{"Whole area", "0"}, {"Visible pixels", "1"}};
// UserDefinedFocus and AutoFocus each have their own copy of these three entries. A change of
// numbering has to be made in both, or the same focusFlow value would mean different things
// depending on the focus feature.
EnumEntry const s_enum_UserDefinedFocus_focusFlow[] = {{"stop at hierarchy level", "0"}, {"wrap within hierarchy level", "1"}, {"step up in hierarchy", "2"}};
EnumEntry const s_enum_AutoFocus_focusFlow[] = {{"stop at hierarchy level", "0"}, {"wrap within hierarchy level", "1"}, {"step up in hierarchy", "2"}};
// The direction enum occurs three times with equal entries, for flow, box and list, but not with
// equal defaults: flow and box start with "0", horizontal, and list starts with "1", vertical.
EnumEntry const s_enum_LayoutPolicyFlow_layoutDirection[] = {{"horizontal", "0"}, {"vertical", "1"}};
EnumEntry const s_enum_LayoutPolicyFlow_horizontalChildAlign[] = {{"leading", "0"}, {"center", "1"}, {"trailing", "2"}};
EnumEntry const s_enum_LayoutPolicyFlow_verticalChildAlign[] = {{"center", "0"}, {"top", "1"}, {"bottom", "2"}};
EnumEntry const s_enum_LayoutPolicyBox_layoutDirection[] = {{"horizontal", "0"}, {"vertical", "1"}};
EnumEntry const s_enum_LayoutPolicyList_layoutDirection[] = {{"horizontal", "0"}, {"vertical", "1"}};
EnumEntry const s_enum_Moveable_moveDirection[] = {{"horizontal", "0"}, {"vertical", "1"}, {"free", "2"}};

// A property row holds two type pointers, then name, label, group, default text, number of enum
// entries and the entries. Both type pointers start with the same object from above, and resolving
// replaces the one that holds the resolved type. Function arguments and results use the same row
// layout, with null for group and default.
PropertyDescriptor s_props_arg_animation_play[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
};

// The result is an array of one row, so it has the same form as the arguments, and s_functions
// points to its first element. For play and reverse, false means that the animation was already
// running, not that it is unknown or broken.
PropertyDescriptor s_props_result_animation_play[] = {
    {&s_bool, &s_bool, "return value", "false if the animation is already running, true otherwise.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_arg_animation_reverse[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_reverse[] = {
    {&s_bool, &s_bool, "return value", "false if the animation is already running, true otherwise.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_arg_animation_running[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_running[] = {
    {&s_bool, &s_bool, "return value", "true if the animation is running, false otherwise.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_arg_animation_pause[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_pause[] = {
    {&s_bool, &s_bool, "return value", "true on success, false otherwise.", nullptr, nullptr, 0, nullptr},
};

// Two rows, so s_functions gives this array the count 2, as it does for animation_beyond and
// animation_before. The count is what announces the time argument: with 1 the second row would go
// unseen.
PropertyDescriptor s_props_arg_animation_set_time[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
    {&s_int32, &s_int32, "time", "time", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_set_time[] = {
    {&s_bool, &s_bool, "return value", "true on success, false otherwise.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_arg_animation_cancel[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_cancel[] = {
    {&s_bool, &s_bool, "return value", "true on success, false otherwise.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_arg_animation_cancel_reset[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_cancel_reset[] = {
    {&s_bool, &s_bool, "return value", "true on success, false otherwise.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_arg_animation_cancel_end[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_cancel_end[] = {
    {&s_bool, &s_bool, "return value", "true on success, false otherwise.", nullptr, nullptr, 0, nullptr},
};

// By their descriptions, beyond tests an animation that runs forward and before one that runs
// backwards. For the time 200, a forward run has passed it at 300 and a backward run has passed it
// at 100.
PropertyDescriptor s_props_arg_animation_beyond[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
    {&s_int32, &s_int32, "time", "time", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_beyond[] = {
    {&s_bool, &s_bool, "return value", "true on success, false otherwise.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_arg_animation_before[] = {
    {&s_animationRecord, &s_animationRecord, "animation", "The animation to manipulate.", nullptr, nullptr, 0, nullptr},
    {&s_int32, &s_int32, "time", "time", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_animation_before[] = {
    {&s_bool, &s_bool, "return value", "true on success, false otherwise.", nullptr, nullptr, 0, nullptr},
};

// The only function here that takes a widget handle. The ten animation functions take the record
// with a name instead.
PropertyDescriptor s_props_arg_widgetGetChildCount[] = {
    {&s_widget, &s_widget, "widget", "The widget of which to obtain the number of children.", nullptr, nullptr, 0, nullptr},
};

PropertyDescriptor s_props_result_widgetGetChildCount[] = {
    {&s_int32, &s_int32, "return value", "The number of child widgets", nullptr, nullptr, 0, nullptr},
};

// A widget's property array holds only what the class adds, and its row names the base class by
// text. A label thus has five rows of its own, five from KlyAbstractVisualWidget and this one, 5 +
// 5 + 1 = 11 along its chain.
PropertyDescriptor s_props_KlyAbstractWidget[] = {
    {&s_string, &s_string, "name", "Name", nullptr, "", 0, nullptr},
};

// Defaults are text in the notation of the property's type: true for a bool, 100 for an int32. The
// text after the label is the group, Behavior for the first row and Layout for the other four.
// With the defaults a widget is 100 by 100 at position 0, 0.
PropertyDescriptor s_props_KlyAbstractVisualWidget[] = {
    {&s_bool, &s_bool, "visible", "Visible", "Behavior", "true", 0, nullptr},
    {&s_int32, &s_int32, "width", "Width", "Layout", "100", 0, nullptr},
    {&s_int32, &s_int32, "height", "Height", "Layout", "100", 0, nullptr},
    {&s_int32, &s_int32, "x", "X", "Layout", "0", 0, nullptr},
    {&s_int32, &s_int32, "y", "Y", "Layout", "0", 0, nullptr},
};

// A font has no default text, so its row holds null, as the image row of KlyImage does. The enum
// rows give the number of entries before the pointer. The 3 must match the array, because a larger
// number would send a reader past its end.
PropertyDescriptor s_props_KlyLabel[] = {
    {&s_string, &s_string, "text", "Text", "Common", "label", 0, nullptr},
    {&s_color, &s_color, "textColor", "Text color", "Common", "255,255,255,255", 0, nullptr},
    {&s_font, &s_font, "font", "Font", "Common", nullptr, 0, nullptr},
    {&s_int32, &s_int32, "horizontalAlign", "Horizontal align", "Common", "0", 3, s_enum_KlyLabel_horizontalAlign},
    {&s_int32, &s_int32, "verticalAlign", "Vertical align", "Common", "0", 3, s_enum_KlyLabel_verticalAlign},
};

// The "0" selects leading and the "1" selects top, so an image starts in the top leading corner,
// while a label starts leading and vertically centred.
PropertyDescriptor s_props_KlyImage[] = {
    {&s_image, &s_image, "image", "Image", "Common", nullptr, 0, nullptr},
    {&s_int32, &s_int32, "horizontalAlign", "Horizontal align", "Common", "0", 3, s_enum_KlyImage_horizontalAlign},
    {&s_int32, &s_int32, "verticalAlign", "Vertical align", "Common", "1", 3, s_enum_KlyImage_verticalAlign},
};

// These two come on top of the image's own rows, since the application window's row names KlyImage
// as its base. Both start as true, so a view has to switch forwarding off if it isn't wanted.
PropertyDescriptor s_props_KlyApplicationWindowWidget[] = {
    {&s_bool, &s_bool, "forwardTouch", "Forward touch", "Common", "true", 0, nullptr},
    {&s_bool, &s_bool, "forwardKey", "Forward key", "Common", "true", 0, nullptr},
};

PropertyDescriptor s_props_KlyRectangle[] = {
    {&s_color, &s_color, "fillColor", "Fill color", "Common", "169,169,169,255", 0, nullptr},
};

PropertyDescriptor s_props_KlyInstantiator[] = {
    {&s_int32, &s_int32, "numItems", "Num items", "Common", "0", 0, nullptr},
    {&s_listInt32, &s_listInt32, "lineMapping", "Line mapping", "Common", nullptr, 0, nullptr},
};

// One switch serves both branches: KlyAnimationContainer and KlyDelayedFixedCurve name
// KlyAbstractAnimation as their base, so neither repeats enabled. KlyCustomEffect does repeat it,
// as it has no base.
PropertyDescriptor s_props_KlyAbstractAnimation[] = {
    {&s_bool, &s_bool, "enabled", "Enabled", "Common", "true", 0, nullptr},
};

// repeat and alternating occur here and again in KlyDelayedFixedCurve, so a container and each
// curve inside it have separate settings. Scale and the three callbacks belong to the container
// alone. A callback default is script source whose parameters, such as v:forward::bool, repeat the
// arguments of the function type in the same row.
PropertyDescriptor s_props_KlyAnimationContainer[] = {
    {&s_int32, &s_int32, "repeat", "Repeat", "Common", "1", 0, nullptr},
    {&s_bool, &s_bool, "alternating", "Alternating", "Common", "false", 0, nullptr},
    {&s_float, &s_float, "scale", "Scale", "Common", "1.0", 0, nullptr},
    {&s_function0, &s_function0, "onPlay", "On play", "Callbacks", "function(v:animation_time::int, v:forward::bool)\n{\n\n}", 0, nullptr},
    {&s_function1, &s_function1, "onPause", "On pause", "Callbacks", "function(v:animation_time::int)\n{\n\n}", 0, nullptr},
    {&s_function2, &s_function2, "onTerminate", "On terminate", "Callbacks", "function(v:animation_time::int, v:terminate::int)\n{\n\n}", 0, nullptr},
};

// The 26 curve classes name this class as their base, which is why none of their arrays has a
// delay or duration row. A property added here reaches the whole family, and the 5 in this class's
// widget row has to grow with it.
PropertyDescriptor s_props_KlyDelayedFixedCurve[] = {
    {&s_int32, &s_int32, "delay", "Delay", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "duration", "Duration", "Common", "1000", 0, nullptr},
    {&s_int32, &s_int32, "repeat", "Repeat", "Common", "1", 0, nullptr},
    {&s_bool, &s_bool, "alternating", "Alternating", "Common", "false", 0, nullptr},
    {&s_bool, &s_bool, "relative", "Relative", "Common", "false", 0, nullptr},
};

// In each curve array the last row is target, and it has the type of the curve's value. Its label
// is a sentence, unlike the short labels of the other rows: it tells where the result goes and
// isn't an input of the curve.
PropertyDescriptor s_props_KlyConstCurveS32[] = {
    {&s_int32, &s_int32, "value", "Value", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

// The four constant curves differ only in the type of value and target. The type pointers, the
// default text and the create function in the widget row have to change together: "0,0,0,255" fits
// s_color and would not do for s_int32.
PropertyDescriptor s_props_KlyConstCurveColor[] = {
    {&s_color, &s_color, "value", "Value", "Common", "0,0,0,255", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

// Bool has a constant curve and a script curve, but no interpolation, slow start, fast start,
// quadratic, sinus or linear one. Those come in int32, color and float only.
PropertyDescriptor s_props_KlyConstCurveBool[] = {
    {&s_bool, &s_bool, "value", "Value", "Common", "false", 0, nullptr},
    {&s_bool, &s_bool, "target", "target property to assign the resulting value", "Common", "false", 0, nullptr},
};

PropertyDescriptor s_props_KlyConstCurveFloat[] = {
    {&s_float, &s_float, "value", "Value", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

// An interpolation is given by its two end values, and its time span comes from duration in
// KlyDelayedFixedCurve. Between the defaults 0 and 1 an int32 has no value in between, so a
// visible ramp needs ends that lie further apart.
PropertyDescriptor s_props_KlyLinearInterpolationS32[] = {
    {&s_int32, &s_int32, "start", "Start", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "end", "End", "Common", "1", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_KlyLinearInterpolationColor[] = {
    {&s_color, &s_color, "start", "Start", "Common", "0,0,0,255", 0, nullptr},
    {&s_color, &s_color, "end", "End", "Common", "255,255,255,255", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

PropertyDescriptor s_props_KlyLinearInterpolationFloat[] = {
    {&s_float, &s_float, "start", "Start", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "end", "End", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

// Slow start, fast start and linear interpolation have the same three rows with the same defaults
// for each value type. What sets them apart is the create function in the widget row, so a
// mixed-up factory there would leave the tables looking right and produce another curve.
PropertyDescriptor s_props_KlySlowStartS32[] = {
    {&s_int32, &s_int32, "start", "Start", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "end", "End", "Common", "1", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_KlySlowStartColor[] = {
    {&s_color, &s_color, "start", "Start", "Common", "0,0,0,255", 0, nullptr},
    {&s_color, &s_color, "end", "End", "Common", "255,255,255,255", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

PropertyDescriptor s_props_KlySlowStartFloat[] = {
    {&s_float, &s_float, "start", "Start", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "end", "End", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

PropertyDescriptor s_props_KlyFastStartS32[] = {
    {&s_int32, &s_int32, "start", "Start", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "end", "End", "Common", "1", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_KlyFastStartColor[] = {
    {&s_color, &s_color, "start", "Start", "Common", "0,0,0,255", 0, nullptr},
    {&s_color, &s_color, "end", "End", "Common", "255,255,255,255", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

PropertyDescriptor s_props_KlyFastStartFloat[] = {
    {&s_float, &s_float, "start", "Start", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "end", "End", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

// A quadratic curve is given by coefficients rather than by end values. No row says where it ends,
// so the final value follows from the coefficients and the time. The defaults 1, 0 and 0 leave
// acceleration as the only nonzero coefficient.
PropertyDescriptor s_props_KlyQuadraticCurveS32[] = {
    {&s_int32, &s_int32, "acceleration", "Acceleration", "Common", "1", 0, nullptr},
    {&s_int32, &s_int32, "velocity", "Velocity", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "constant", "Constant", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_KlyQuadraticCurveColor[] = {
    {&s_color, &s_color, "acceleration", "Acceleration", "Common", "10,10,10,10", 0, nullptr},
    {&s_color, &s_color, "velocity", "Velocity", "Common", "0,0,0,255", 0, nullptr},
    {&s_color, &s_color, "constant", "Constant", "Common", "0,0,0,255", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

PropertyDescriptor s_props_KlyQuadraticCurveFloat[] = {
    {&s_float, &s_float, "acceleration", "Acceleration", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "velocity", "Velocity", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "constant", "Constant", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

// Frequency and phase are float in all three sinus curves, whatever the value type. Only
// amplitude, constant and target follow the curve's type, so an array copied for another type must
// leave those two rows as they are.
PropertyDescriptor s_props_KlySinusCurveS32[] = {
    {&s_int32, &s_int32, "amplitude", "Amplitude", "Common", "100", 0, nullptr},
    {&s_int32, &s_int32, "constant", "Constant", "Common", "0", 0, nullptr},
    {&s_float, &s_float, "frequency", "Frequency", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "phase", "Phase", "Common", "0.0", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_KlySinusCurveColor[] = {
    {&s_color, &s_color, "amplitude", "Amplitude", "Common", "255,255,255,255", 0, nullptr},
    {&s_color, &s_color, "constant", "Constant", "Common", "0,0,0,255", 0, nullptr},
    {&s_float, &s_float, "frequency", "Frequency", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "phase", "Phase", "Common", "0.0", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

PropertyDescriptor s_props_KlySinusCurveFloat[] = {
    {&s_float, &s_float, "amplitude", "Amplitude", "Common", "100.0", 0, nullptr},
    {&s_float, &s_float, "constant", "Constant", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "frequency", "Frequency", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "phase", "Phase", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

// This is the quadratic array without the acceleration row, and velocity starts with 1 instead of
// 0. It also differs from the linear interpolation, which has start and end in place of velocity
// and constant.
PropertyDescriptor s_props_KlyLinearCurveS32[] = {
    {&s_int32, &s_int32, "velocity", "Velocity", "Common", "1", 0, nullptr},
    {&s_int32, &s_int32, "constant", "Constant", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_KlyLinearCurveColor[] = {
    {&s_color, &s_color, "velocity", "Velocity", "Common", "10,10,10,10", 0, nullptr},
    {&s_color, &s_color, "constant", "Constant", "Common", "0,0,0,255", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

PropertyDescriptor s_props_KlyLinearCurveFloat[] = {
    {&s_float, &s_float, "velocity", "Velocity", "Common", "1.0", 0, nullptr},
    {&s_float, &s_float, "constant", "Constant", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

// The value comes from a script function of two ints, diff and t_anim. The default body ends in an
// expression of the result type, false here, which equals the default of target. The function
// type, the script text and the type of target must agree.
PropertyDescriptor s_props_KlyScriptCurveBool[] = {
    {&s_function3, &s_function3, "curve", "Curve", "Callbacks", "function(v:diff::int, v:t_anim::int)\n{\n    false\n}", 0, nullptr},
    {&s_bool, &s_bool, "target", "target property to assign the resulting value", "Common", "false", 0, nullptr},
};

// The default body writes 0::int where the float curve writes 0.0. The suffix marks the type in
// the same notation that the parameters use, and s_function4 declares an int32 result.
PropertyDescriptor s_props_KlyScriptCurveS32[] = {
    {&s_function4, &s_function4, "curve", "Curve", "Callbacks", "function(v:diff::int, v:t_anim::int)\n{\n    0::int\n}", 0, nullptr},
    {&s_int32, &s_int32, "target", "target property to assign the resulting value", "Common", "0", 0, nullptr},
};

// Within the script the colour is written with the prefix color:, while the default of target is
// the bare four numbers. One is part of a script text and the other a plain property default, so
// they can't be copied into each other.
PropertyDescriptor s_props_KlyScriptCurveColor[] = {
    {&s_function5, &s_function5, "curve", "Curve", "Callbacks", "function(v:diff::int, v:t_anim::int)\n{\n    color: 0,0,0,255\n}", 0, nullptr},
    {&s_color, &s_color, "target", "target property to assign the resulting value", "Common", "0,0,0,255", 0, nullptr},
};

PropertyDescriptor s_props_KlyScriptCurveFloat[] = {
    {&s_function6, &s_function6, "curve", "Curve", "Callbacks", "function(v:diff::int, v:t_anim::int)\n{\n    0.0\n}", 0, nullptr},
    {&s_float, &s_float, "target", "target property to assign the resulting value", "Common", "0.0", 0, nullptr},
};

// The effect's widget row has no base class, so name and enabled are listed here, although
// KlyAbstractWidget has a name row and KlyAbstractAnimation an enabled row.
PropertyDescriptor s_props_KlyCustomEffect[] = {
    {&s_string, &s_string, "name", "Name", nullptr, "", 0, nullptr},
    {&s_bool, &s_bool, "enabled", "Enabled", "Common", "true", 0, nullptr},
};

// From here on the arrays belong to features. A feature row names no base, so the array holds all
// the properties the feature brings, and its length stands as a plain number in s_features.
PropertyDescriptor s_props_TextTruncation[] = {
    {&s_string, &s_string, "truncationSymbol", "Truncation symbol", "Common", "...", 0, nullptr},
    {&s_int32, &s_int32, "truncationPolicy", "Truncation policy", "Common", "1", 2, s_enum_TextTruncation_truncationPolicy},
};

PropertyDescriptor s_props_MultiLine[] = {
    {&s_int32, &s_int32, "lineGap", "Line gap", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "maxLineCount", "Max line count", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_Border[] = {
    {&s_int32, &s_int32, "borderThickness", "Border thickness", "Common", "1", 0, nullptr},
    {&s_color, &s_color, "borderColor", "Border color", "Common", "0,0,0,255", 0, nullptr},
    {&s_int32, &s_int32, "borderStyle", "Border style", "Common", "0", 1, s_enum_Border_borderStyle},
};

PropertyDescriptor s_props_ScaleMode[] = {
    {&s_int32, &s_int32, "scaleMode", "Scale mode", "Common", "0", 3, s_enum_ScaleMode_scaleMode},
};

// The touch callbacks from here to touchMoved have an array each, because each belongs to a
// feature that a view can choose alone. They return bool, and the default bodies answer false.
PropertyDescriptor s_props_MoveOver[] = {
    {&s_function7, &s_function7, "moveOver", "Move over", "Callbacks", "function(v:touchId::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_MoveOut[] = {
    {&s_function7, &s_function7, "moveOut", "Move out", "Callbacks", "function(v:touchId::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_MoveIn[] = {
    {&s_function7, &s_function7, "moveIn", "Move in", "Callbacks", "function(v:touchId::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_TouchPressed[] = {
    {&s_function7, &s_function7, "touchPressed", "Touch pressed", "Callbacks", "function(v:touchId::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_TouchShortReleased[] = {
    {&s_function7, &s_function7, "touchShortReleased", "Touch short released", "Callbacks", "function(v:touchId::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

// The property is onTouchGrabLost while the feature is TouchGrabLost, and the feature TouchMove
// has the property touchMoved. Property names don't follow from feature names, so both have to be
// looked up.
PropertyDescriptor s_props_TouchGrabLost[] = {
    {&s_function7, &s_function7, "onTouchGrabLost", "On touch grab lost", "Callbacks", "function(v:touchId::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

// touchStatus sits between touchId and x, both in this script and in s_function8. As all five
// arguments are ints, a swapped order would still fit the type and only mix up the values.
PropertyDescriptor s_props_TouchStatusChanged[] = {
    {&s_function8, &s_function8, "touchStatusChanged", "Touch status changed", "Callbacks", "function(v:touchId::int, v:touchStatus::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_TouchMove[] = {
    {&s_function7, &s_function7, "touchMoved", "Touch moved", "Callbacks", "function(v:touchId::int, v:x::int, v:y::int, v:fingerId::int)\n{\n    false\n}", 0, nullptr},
};

// The callback receives only a position. The time is set by holdDuration, 1000 by default, against
// 3000 for the long hold, so a press of 2000 lies beyond the first and short of the second.
PropertyDescriptor s_props_GestureHold[] = {
    {&s_function2, &s_function2, "onGestureHold", "On gesture hold", "Callbacks", "function(v:x::int, v:y::int)\n{\n\n}", 0, nullptr},
    {&s_int32, &s_int32, "holdDuration", "Hold duration", "Common", "1000", 0, nullptr},
};

PropertyDescriptor s_props_GestureLongHold[] = {
    {&s_function2, &s_function2, "onGestureLongHold", "On gesture long hold", "Callbacks", "function(v:x::int, v:y::int)\n{\n\n}", 0, nullptr},
    {&s_int32, &s_int32, "longHoldDuration", "Long hold duration", "Common", "3000", 0, nullptr},
};

// flickMaxTime is an upper limit and flickMinLength a lower one, so raising the first admits more
// movements and raising the second admits fewer. The speed arrives as a float and the direction as
// two ints.
PropertyDescriptor s_props_GestureFlick[] = {
    {&s_function9, &s_function9, "onGestureFlick", "On gesture flick", "Callbacks", "function(v:speed::float, v:directionX::int, v:directionY::int)\n{\n\n}", 0, nullptr},
    {&s_int32, &s_int32, "flickMaxTime", "Flick max time", "Common", "400", 0, nullptr},
    {&s_int32, &s_int32, "flickMinLength", "Flick min length", "Common", "100", 0, nullptr},
};

// Start, update and end are three callbacks of one feature and have the same type, so a single
// script could serve all of them. The rows follow the course of the gesture, and the threshold
// comes last.
PropertyDescriptor s_props_GesturePinch[] = {
    {&s_function9, &s_function9, "onGesturePinchStart", "On gesture pinch start", "Callbacks", "function(v:ratio::float, v:centerX::int, v:centerY::int)\n{\n\n}", 0, nullptr},
    {&s_function9, &s_function9, "onGesturePinchUpdate", "On gesture pinch update", "Callbacks", "function(v:ratio::float, v:centerX::int, v:centerY::int)\n{\n\n}", 0, nullptr},
    {&s_function9, &s_function9, "onGesturePinchEnd", "On gesture pinch end", "Callbacks", "function(v:ratio::float, v:centerX::int, v:centerY::int)\n{\n\n}", 0, nullptr},
    {&s_int32, &s_int32, "pinchThreshold", "Pinch threshold", "Common", "0", 0, nullptr},
};

// Same layout as the pinch, with an angle in place of the ratio. Both use s_function9, so the
// types can't catch a pinch script that is attached to a rotate callback.
PropertyDescriptor s_props_GestureRotate[] = {
    {&s_function9, &s_function9, "onGestureRotateStart", "On gesture rotate start", "Callbacks", "function(v:angle::float, v:centerX::int, v:centerY::int)\n{\n\n}", 0, nullptr},
    {&s_function9, &s_function9, "onGestureRotateUpdate", "On gesture rotate update", "Callbacks", "function(v:angle::float, v:centerX::int, v:centerY::int)\n{\n\n}", 0, nullptr},
    {&s_function9, &s_function9, "onGestureRotateEnd", "On gesture rotate end", "Callbacks", "function(v:angle::float, v:centerX::int, v:centerY::int)\n{\n\n}", 0, nullptr},
    {&s_int32, &s_int32, "rotateThreshold", "Rotate threshold", "Common", "0", 0, nullptr},
};

// onPath receives the id of the gesture. The start callback and the one for an unrecognised path
// have no id to report, so they use s_function10 and their default script is function().
PropertyDescriptor s_props_Path[] = {
    {&s_function1, &s_function1, "onPath", "On path", "Callbacks", "function(v:gestureId::int)\n{\n\n}", 0, nullptr},
    {&s_function10, &s_function10, "onPathStart", "On path start", "Callbacks", "function()\n{\n\n}", 0, nullptr},
    {&s_function10, &s_function10, "onPathNotRecognized", "On path not recognized", "Callbacks", "function()\n{\n\n}", 0, nullptr},
    {&s_int32, &s_int32, "pathMinXBox", "Path min xbox", "Common", "50", 0, nullptr},
    {&s_int32, &s_int32, "pathMinYBox", "Path min ybox", "Common", "50", 0, nullptr},
};

PropertyDescriptor s_props_KeyPressed[] = {
    {&s_function11, &s_function11, "keyPressed", "Key pressed", "Callbacks", "function(v:keyId::int)\n{\n    false\n}", 0, nullptr},
};

// Unlike the other key callbacks this one receives a string: its input is text, whereas
// keyPressed, keyShortReleased and keyStatusChanged receive a key id.
PropertyDescriptor s_props_KeyUnicode[] = {
    {&s_function12, &s_function12, "keyUnicode", "Key unicode", "Callbacks", "function(v:key::string)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_KeyShortReleased[] = {
    {&s_function11, &s_function11, "keyShortReleased", "Key short released", "Callbacks", "function(v:keyId::int)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_KeyStatusChanged[] = {
    {&s_function3, &s_function3, "keyStatusChanged", "Key status changed", "Callbacks", "function(v:keyId::int, v:status::int)\n{\n    false\n}", 0, nullptr},
};

// The increment is a signed int32, so it can be negative, and one callback can serve both
// directions of turning. It shares s_function3 with keyStatusChanged, where the second int is a
// status.
PropertyDescriptor s_props_Rotary[] = {
    {&s_function3, &s_function3, "rotaryReaction", "Rotary reaction", "Callbacks", "function(v:rotaryId::int, v:increment::int)\n{\n    false\n}", 0, nullptr},
};

PropertyDescriptor s_props_StateEnabled[] = {
    {&s_bool, &s_bool, "enabled", "Enabled", "Common", "true", 0, nullptr},
};

// selected starts as true, while focused, pressed and touched start as false. A widget that gets
// this feature therefore has the flag set until something clears it.
PropertyDescriptor s_props_StateSelected[] = {
    {&s_bool, &s_bool, "selected", "Selected", "Common", "true", 0, nullptr},
};

PropertyDescriptor s_props_StateFocused[] = {
    {&s_int32, &s_int32, "focusable", "Focusable", "Common", "3", 4, s_enum_StateFocused_focusable},
    {&s_bool, &s_bool, "focused", "Focused", "Common", "false", 0, nullptr},
};

PropertyDescriptor s_props_StatePressed[] = {
    {&s_bool, &s_bool, "pressed", "Pressed", "Common", "false", 0, nullptr},
};

PropertyDescriptor s_props_StateTouched[] = {
    {&s_bool, &s_bool, "touchable", "Touchable", "Common", "true", 0, nullptr},
    {&s_bool, &s_bool, "touched", "Touched", "Common", "false", 0, nullptr},
    {&s_int32, &s_int32, "touchPolicy", "Touch policy", "Common", "0", 3, s_enum_StateTouched_touchPolicy},
    {&s_int32, &s_int32, "touchBehavior", "Touch behavior", "Common", "0", 2, s_enum_StateTouched_touchBehavior},
};

// The first five rows equal those of AutoFocus, and focusOrder is the difference: here the order
// is given as a list, there it is calculated from the layout. That makes six rows here and five
// there, the counts used in s_features.
PropertyDescriptor s_props_UserDefinedFocus[] = {
    {&s_int32, &s_int32, "initFocus", "Init focus", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "focusedIndex", "Focused index", "Common", "0", 0, nullptr},
    {&s_bool, &s_bool, "focusNext", "Focus next", "Common", "false", 0, nullptr},
    {&s_bool, &s_bool, "focusPrev", "Focus prev", "Common", "false", 0, nullptr},
    {&s_int32, &s_int32, "focusFlow", "Focus flow", "Common", "0", 3, s_enum_UserDefinedFocus_focusFlow},
    {&s_listInt32, &s_listInt32, "focusOrder", "Focus order", "Common", nullptr, 0, nullptr},
};

PropertyDescriptor s_props_AutoFocus[] = {
    {&s_int32, &s_int32, "initFocus", "Init focus", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "focusedIndex", "Focused index", "Common", "0", 0, nullptr},
    {&s_bool, &s_bool, "focusNext", "Focus next", "Common", "false", 0, nullptr},
    {&s_bool, &s_bool, "focusPrev", "Focus prev", "Common", "false", 0, nullptr},
    {&s_int32, &s_int32, "focusFlow", "Focus flow", "Common", "0", 3, s_enum_AutoFocus_focusFlow},
};

PropertyDescriptor s_props_LayoutPolicyAbsolute[] = {
    {&s_listInt32, &s_listInt32, "itemLeftOffset", "Item left offset", "Common", nullptr, 0, nullptr},
    {&s_listInt32, &s_listInt32, "itemTopOffset", "Item top offset", "Common", nullptr, 0, nullptr},
    {&s_listInt32, &s_listInt32, "itemRightOffset", "Item right offset", "Common", nullptr, 0, nullptr},
    {&s_listInt32, &s_listInt32, "itemBottomOffset", "Item bottom offset", "Common", nullptr, 0, nullptr},
};

// The two align rows have three choices and the direction row two, matching the arrays above. With
// all defaults at 0 the children run horizontally, leading and vertically centred, as 0 is center
// on that axis.
PropertyDescriptor s_props_LayoutPolicyFlow[] = {
    {&s_int32, &s_int32, "horizontalGap", "Horizontal gap", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "verticalGap", "Vertical gap", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "layoutDirection", "Layout direction", "Common", "0", 2, s_enum_LayoutPolicyFlow_layoutDirection},
    {&s_int32, &s_int32, "horizontalChildAlign", "Horizontal child align", "Common", "0", 3, s_enum_LayoutPolicyFlow_horizontalChildAlign},
    {&s_int32, &s_int32, "verticalChildAlign", "Vertical child align", "Common", "0", 3, s_enum_LayoutPolicyFlow_verticalChildAlign},
};

PropertyDescriptor s_props_LayoutPolicyGrid[] = {
    {&s_int32, &s_int32, "horizontalGap", "Horizontal gap", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "verticalGap", "Vertical gap", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "numRows", "Num rows", "Common", "-1", 0, nullptr},
    {&s_int32, &s_int32, "numColumns", "Num columns", "Common", "-1", 0, nullptr},
};

// One gap is enough here, as a box lays its children along a single direction. Flow and grid have
// a gap for each axis.
PropertyDescriptor s_props_LayoutPolicyBox[] = {
    {&s_int32, &s_int32, "gap", "Gap", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "layoutDirection", "Layout direction", "Common", "0", 2, s_enum_LayoutPolicyBox_layoutDirection},
};

// The longest property array, with 13 rows, which is the count in its feature row. The direction
// starts with "1", vertical, unlike flow and box. Limits are not alike in the two value groups:
// scrollValue has a max and a min, bounceValue only a max.
PropertyDescriptor s_props_LayoutPolicyList[] = {
    {&s_int32, &s_int32, "layoutDirection", "Layout direction", "Common", "1", 2, s_enum_LayoutPolicyList_layoutDirection},
    {&s_int32, &s_int32, "scrollOffset", "Scroll offset", "Common", "0", 0, nullptr},
    {&s_bool, &s_bool, "scrollOffsetRebase", "Scroll offset rebase", "Common", "false", 0, nullptr},
    {&s_int32, &s_int32, "firstListIndex", "First list index", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "scrollIndex", "Scroll index", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "scrollValue", "Scroll value", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "scrollValueMax", "Scroll value max", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "scrollValueMin", "Scroll value min", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "bounceValue", "Bounce value", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "bounceValueMax", "Bounce value max", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "segments", "Segments", "Common", "1", 0, nullptr},
    {&s_int32, &s_int32, "listLength", "List length", "Common", "0", 0, nullptr},
    {&s_bool, &s_bool, "wrapAround", "Wrap around", "Common", "false", 0, nullptr},
};

// The index isn't part of LayoutPolicyList, because it describes an item and not the list. The
// feature's condition doesn't ask for the list policy, so nothing in the table ties the two
// together.
PropertyDescriptor s_props_LayoutPolicyListItem[] = {
    {&s_int32, &s_int32, "listIndex", "List index", "Common", "0", 0, nullptr},
};

// Margins are a feature of their own, so they can go with any of the five layout policies instead
// of being repeated in each. The condition asks only for a visual widget, not for a policy.
PropertyDescriptor s_props_LayoutMargins[] = {
    {&s_int32, &s_int32, "leftMargin", "Left margin", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "topMargin", "Top margin", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "rightMargin", "Right margin", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "bottomMargin", "Bottom margin", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_Multistate[] = {
    {&s_int32, &s_int32, "containerIndex", "Container index", "Common", "0", 0, nullptr},
    {&s_listInt32, &s_listInt32, "containerMapping", "Container mapping", "Common", nullptr, 0, nullptr},
};

// These rows hold the group's values, while the flag that marks a button as chosen is the selected
// property of StateSelected. That is why the feature's condition demands StateSelected.
PropertyDescriptor s_props_Buttongroup[] = {
    {&s_int32, &s_int32, "buttonId", "Button id", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "buttonValue", "Button value", "Common", "0", 0, nullptr},
};

// Value, limits and steps are settings, the two triggers are inputs and the two reactions are
// callbacks without arguments. With the defaults the value starts at its minimum 0 in a range up
// to 100. The label column of a trigger holds the whole usage text. A reaction receives no number,
// so its script has to get the value elsewhere.
PropertyDescriptor s_props_Rotarybutton[] = {
    {&s_int32, &s_int32, "currentValue", "Current value", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "maxValue", "Max value", "Common", "100", 0, nullptr},
    {&s_int32, &s_int32, "minValue", "Min value", "Common", "0", 0, nullptr},
    {&s_bool, &s_bool, "incValueTrigger",
     "This slot requires a message with a parameter: Message (Integer param). \"currentValue\" will be incremented by \"param\". If a common Varnok event has been set, param is defined as \"+1\"..", "Common", "false", 0, nullptr},
    {&s_function10, &s_function10, "incValueReaction", "Inc value reaction", "Callbacks", "function()\n{\n\n}", 0, nullptr},
    {&s_bool, &s_bool, "decValueTrigger",
     "This slot requires a message with a parameter: Message (Integer param). \"currentValue\" will be decremented by \"param\". If a common Varnok event has been set, param is defined as \"-1\"..", "Common", "false", 0, nullptr},
    {&s_function10, &s_function10, "decValueReaction", "Dec value reaction", "Callbacks", "function()\n{\n\n}", 0, nullptr},
    {&s_int32, &s_int32, "steps", "Steps", "Common", "100", 0, nullptr},
    {&s_bool, &s_bool, "valueWrapAround", "Value wrap around", "Common", "false", 0, nullptr},
};

// LineIndex, LineTemplateIndex and LayoutPolicyListItem each add one int32 with the default 0.
// They have different property names and don't exclude each other, so a widget may have more than
// one of them.
PropertyDescriptor s_props_LineIndex[] = {
    {&s_int32, &s_int32, "lineIndex", "Line index", "Common", "0", 0, nullptr},
};

PropertyDescriptor s_props_ViewPort[] = {
    {&s_int32, &s_int32, "xOffset", "X offset", "Common", "0", 0, nullptr},
    {&s_int32, &s_int32, "yOffset", "Y offset", "Common", "0", 0, nullptr},
};

// The property only picks the axis, and the default "2" leaves the movement free. Touch input
// comes from the features the condition requires, StateTouched and TouchMove, so Moveable can't be
// used alone.
PropertyDescriptor s_props_Moveable[] = {
    {&s_int32, &s_int32, "moveDirection", "Move direction", "Common", "2", 3, s_enum_Moveable_moveDirection},
};

PropertyDescriptor s_props_LineTemplateIndex[] = {
    {&s_int32, &s_int32, "lineTemplateIndex", "Line template index", "Common", "0", 0, nullptr},
};

// The switch is apart from the colour, so a view can turn the effect off and keep its colour.
// Translation, Rotation, Scaling and Shearing also begin with such a row, true by default; Pivot
// has none.
PropertyDescriptor s_props_Coloration[] = {
    {&s_bool, &s_bool, "colorationEnabled", "Coloration enabled", "Common", "true", 0, nullptr},
    {&s_color, &s_color, "colorationColor", "Coloration color", "Common", "255, 255, 255, 255", 0, nullptr},
};

// The amounts default to 0.0, so adding the feature doesn't move the widget. They are float,
// whereas x and y of KlyAbstractVisualWidget are int32.
PropertyDescriptor s_props_Translation[] = {
    {&s_bool, &s_bool, "translationEnabled", "Translation enabled", "Common", "true", 0, nullptr},
    {&s_float, &s_float, "translationX", "Translation x", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "translationY", "Translation y", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "translationZ", "Translation z", "Common", "0.0", 0, nullptr},
};

PropertyDescriptor s_props_Rotation[] = {
    {&s_bool, &s_bool, "rotationEnabled", "Rotation enabled", "Common", "true", 0, nullptr},
    {&s_float, &s_float, "rotationAngleX", "Rotation angle x", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "rotationAngleY", "Rotation angle y", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "rotationAngleZ", "Rotation angle z", "Common", "0.0", 0, nullptr},
};

// The amounts are percentages, so the neutral value is 100 and not 1.0: 50 halves the widget and
// 200 doubles it. A default of 0.0, as in the other transformations, would shrink it to nothing
// here.
PropertyDescriptor s_props_Scaling[] = {
    {&s_bool, &s_bool, "scalingEnabled", "Scaling enabled", "Common", "true", 0, nullptr},
    {&s_float, &s_float, "scalingX", "Scaling x", "Common", "100", 0, nullptr},
    {&s_float, &s_float, "scalingY", "Scaling y", "Common", "100", 0, nullptr},
    {&s_float, &s_float, "scalingZ", "Scaling z", "Common", "100", 0, nullptr},
};

// Six factors, one for each ordered pair of different axes: 3 axes times 2 others. XbyY and YbyX
// are separate rows, since shearing x by y isn't the same as shearing y by x. With the enabled row
// that makes the count 7.
PropertyDescriptor s_props_Shearing[] = {
    {&s_bool, &s_bool, "shearingEnabled", "Shearing enabled", "Common", "true", 0, nullptr},
    {&s_float, &s_float, "shearingXbyY", "Shearing xby y", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "shearingXbyZ", "Shearing xby z", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "shearingYbyX", "Shearing yby x", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "shearingYbyZ", "Shearing yby z", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "shearingZbyX", "Shearing zby x", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "shearingZbyY", "Shearing zby y", "Common", "0.0", 0, nullptr},
};

// There is no enabled row, as a pivot has no effect of its own. The feature's condition requires
// at least one of Rotation, Scaling and Shearing. Translation isn't among them, because a shift
// has no fixed point.
PropertyDescriptor s_props_Pivot[] = {
    {&s_float, &s_float, "pivotX", "Pivot x", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "pivotY", "Pivot y", "Common", "0.0", 0, nullptr},
    {&s_float, &s_float, "pivotZ", "Pivot z", "Common", "0.0", 0, nullptr},
};

// A row gives the argument count, the arguments, the result, the script name and a description.
// The count must match the argument array. The two focus functions at the end have 0 and null for
// both pointers, so a reader must test the result pointer before following it.
FunctionDescriptor s_functions[] = {
    {1, s_props_arg_animation_play, &s_props_result_animation_play[0], "animation_play", "Starts or continues an animation, unless the animation is already running."},
    {1, s_props_arg_animation_reverse, &s_props_result_animation_reverse[0], "animation_reverse", "Plays an animation backwards"},
    {1, s_props_arg_animation_running, &s_props_result_animation_running[0], "animation_running", "Determines whether an animation is currently running."},
    {1, s_props_arg_animation_pause, &s_props_result_animation_pause[0], "animation_pause", "Pauses an animation."},
    {2, s_props_arg_animation_set_time, &s_props_result_animation_set_time[0], "animation_set_time", "Sets the current time of an animation, can be used to skip or replay an animation."},
    {1, s_props_arg_animation_cancel, &s_props_result_animation_cancel[0], "animation_cancel", "Cancels an animation, leaving manipulated properties in the current state."},
    {1, s_props_arg_animation_cancel_reset, &s_props_result_animation_cancel_reset[0], "animation_cancel_reset", "Cancels an animation and resets manipulated properties to the init state, as far as possible."},
    {1, s_props_arg_animation_cancel_end, &s_props_result_animation_cancel_end[0], "animation_cancel_end", "Cancels an animation and sets manipulated properties to the end state, as far as possible."},
    {2, s_props_arg_animation_beyond, &s_props_result_animation_beyond[0], "animation_beyond", "Checks if an animation running forward has already passed a given point in time."},
    {2, s_props_arg_animation_before, &s_props_result_animation_before[0], "animation_before", "Checks if an animation running backwards has already passed a given point in time."},
    {1, s_props_arg_widgetGetChildCount, &s_props_result_widgetGetChildCount[0], "widgetGetChildCount", "Obtain the number of child widgets of the given widget."},
    {0, nullptr, nullptr, "focusNext", "Forces the focus manager to forward the focus to the next focusable element."},
    {0, nullptr, nullptr, "focusPrevious", "Forces the focus manager to backward the focus to the previous focusable element."},
};

// Base classes are named by text, and each base row stands before the rows that name it. The
// property count, packed together with the options, must equal the array's length. Create and
// destroy are both set or both null: 29 rows have them, namely the 26 curves, the parallel
// animation, the instantiator and the application window. The create function also tells
// animationObjectOf and applicationWindowOf what kind of object a widget has, so a row that gets
// another class's function would have its object taken for that class.
WidgetTypeDescriptor s_widgetTypes[] = {
    {"KlyAbstractWidget", nullptr, "The class KlyAbstractWidget is the abstract base class for the widget set.", nullptr, nullptr, 1, 0x100, 0x0, nullptr, klyPropertyCountAndOptions(1, 0x0), s_props_KlyAbstractWidget, nullptr, nullptr},
    {"KlyAbstractVisualWidget", "Abstract Visual Widget", "The class KlyAbstractVisualWidget is the abstract base class for visual represented widgets.", nullptr, "KlyAbstractWidget", 1, 0x100, 0x100, "KlyAbstractAnimation|KlyAbstractVisualWidget|KlyCustomEffect", klyPropertyCountAndOptions(5, 0x0), s_props_KlyAbstractVisualWidget, nullptr, nullptr},
    {"KlyLabel", "Label", "A KlyLabel can be used to display a formated or non-formated text string", "basic_widget_set", "KlyAbstractVisualWidget", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(5, 0x0), s_props_KlyLabel, nullptr, nullptr},
    {"KlyImage", "Image", "A KlyImage can be used to display an image aligned into a bounding box.", "basic_widget_set", "KlyAbstractVisualWidget", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyImage, nullptr, nullptr},
    {"KlyApplicationWindowWidget", "Application Window", "An application window represents the view of foreign application. It allows to forward user input towards this application as well.", "basic_widget_set", "KlyImage", 1, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x100), s_props_KlyApplicationWindowWidget, &klyCreateApplicationWindow, &klyDestroyWidgetImplementation},
    {"KlyRectangle", "Rectangle", "A Rectangle can be used to display a colored rectangle", "basic_widget_set", "KlyAbstractVisualWidget", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(1, 0x0), s_props_KlyRectangle, nullptr, nullptr},
    {"KlyInstantiator", "Instantiator", "The Table is a widget which creates widget instances during runtime. These widgets (line templates) will be used as pattern for the final layout and arranged as children of the table in the widget tree.", "basic_widget_set", "KlyAbstractVisualWidget", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x100), s_props_KlyInstantiator, &klyCreateInstantiator, &klyDestroyWidgetImplementation},
    {"KlyContainer", "Container", "A container which can store various widget instances.", "basic_widget_set", "KlyAbstractVisualWidget", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(0, 0x0), nullptr, nullptr, nullptr},
    {"KlyView", "View", "Should be the root widget in the widget tree of every view", "basic_widget_set", "KlyAbstractVisualWidget", 0, 0x100, 0x101, nullptr, klyPropertyCountAndOptions(0, 0x0), nullptr, nullptr, nullptr},
    {"KlyAbstractLogicWidget", "Abstract Logic Widget", "The class KlyAbstractLogicWidget is the abstract base class for non-visual logic widgets.", nullptr, "KlyAbstractWidget", 1, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(0, 0x0), nullptr, nullptr, nullptr},
    {"KlyAbstractAnimation", "Abstract Animation", "Base class for animations curves and containers", "Animation", "KlyAbstractLogicWidget", 1, 0x101, 0x100, "KlyDelayedFixedCurve", klyPropertyCountAndOptions(1, 0x0), s_props_KlyAbstractAnimation, nullptr, nullptr},
    {"KlyAnimationContainer", "Animation Container", "KlyAnimation is the abstract base class for all animation containers", "Animation", "KlyAbstractAnimation", 1, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(6, 0x0), s_props_KlyAnimationContainer, nullptr, nullptr},
    {"KlyParallelAnimation", "Animation", "KlyParallelAnimation is a container for curves. All curves/animation objects within are executed simultaneously", "Animation", "KlyAnimationContainer", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(0, 0x0), nullptr, &klyCreateParallelAnimation, &klyDestroyWidgetImplementation},
    {"KlyDelayedFixedCurve", "Fixed Delayed Curve", "Represents a fixed curve segment within an animation. This widget is used to represent the CurveConfigurations of Varnok Animations", "Animation", "KlyAbstractAnimation", 1, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(5, 0x0), s_props_KlyDelayedFixedCurve, nullptr, nullptr},
    {"KlyConstCurveS32", "Constant Curve Integer", "Represents a constant value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyConstCurveS32, &klyCreateConstCurveS32, &klyDestroyWidgetImplementation},
    {"KlyConstCurveColor", "Constant Curve Color", "Represents a constant value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyConstCurveColor, &klyCreateConstCurveColor, &klyDestroyWidgetImplementation},
    {"KlyConstCurveBool", "Constant Curve Bool", "Represents a constant value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyConstCurveBool, &klyCreateConstCurveBool, &klyDestroyWidgetImplementation},
    {"KlyConstCurveFloat", "Constant Curve Float", "Represents a constant value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyConstCurveFloat, &klyCreateConstCurveFloat, &klyDestroyWidgetImplementation},
    {"KlyLinearInterpolationS32", "Linear Interpolation Integer", "Represents a linear value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyLinearInterpolationS32, &klyCreateLinearInterpolationS32, &klyDestroyWidgetImplementation},
    {"KlyLinearInterpolationColor", "Linear Interpolation Color", "Represents a linear value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyLinearInterpolationColor, &klyCreateLinearInterpolationColor, &klyDestroyWidgetImplementation},
    {"KlyLinearInterpolationFloat", "Linear Interpolation Float", "Represents a linear value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyLinearInterpolationFloat, &klyCreateLinearInterpolationFloat, &klyDestroyWidgetImplementation},
    {"KlySlowStartS32", "Slow Start Integer", "Represents a hyperbola curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlySlowStartS32, &klyCreateSlowStartS32, &klyDestroyWidgetImplementation},
    {"KlySlowStartColor", "Slow Start Color", "Represents a linear value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlySlowStartColor, &klyCreateSlowStartColor, &klyDestroyWidgetImplementation},
    {"KlySlowStartFloat", "Slow Start Float", "Represents a linear value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlySlowStartFloat, &klyCreateSlowStartFloat, &klyDestroyWidgetImplementation},
    {"KlyFastStartS32", "Fast Start Integer", "Represents a hyperbola curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyFastStartS32, &klyCreateFastStartS32, &klyDestroyWidgetImplementation},
    {"KlyFastStartColor", "Fast Start Color", "Represents a linear value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyFastStartColor, &klyCreateFastStartColor, &klyDestroyWidgetImplementation},
    {"KlyFastStartFloat", "Fast Start Float", "Represents a linear value curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyFastStartFloat, &klyCreateFastStartFloat, &klyDestroyWidgetImplementation},
    {"KlyQuadraticCurveS32", "Quadratic Curve Integer", "Represents a quadratic spline interpolation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(4, 0x0), s_props_KlyQuadraticCurveS32, &klyCreateQuadraticCurveS32, &klyDestroyWidgetImplementation},
    {"KlyQuadraticCurveColor", "Quadratic Curve Color", "Represents a quadratic spline interpolation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(4, 0x0), s_props_KlyQuadraticCurveColor, &klyCreateQuadraticCurveColor, &klyDestroyWidgetImplementation},
    {"KlyQuadraticCurveFloat", "Quadratic Curve Float", "Represents a quadratic spline interpolation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(4, 0x0), s_props_KlyQuadraticCurveFloat, &klyCreateQuadraticCurveFloat, &klyDestroyWidgetImplementation},
    {"KlySinusCurveS32", "Sinus Curve Integer", "Represents a sinus curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(5, 0x0), s_props_KlySinusCurveS32, &klyCreateSinusCurveS32, &klyDestroyWidgetImplementation},
    {"KlySinusCurveColor", "Sinus Curve Color", "Represents a sinus curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(5, 0x0), s_props_KlySinusCurveColor, &klyCreateSinusCurveColor, &klyDestroyWidgetImplementation},
    {"KlySinusCurveFloat", "Sinus Curve Float", "Represents a sinus curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(5, 0x0), s_props_KlySinusCurveFloat, &klyCreateSinusCurveFloat, &klyDestroyWidgetImplementation},
    {"KlyLinearCurveS32", "Linear Curve Integer", "Represents a linear curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyLinearCurveS32, &klyCreateLinearCurveS32, &klyDestroyWidgetImplementation},
    {"KlyLinearCurveColor", "Linear Curve Color", "Represents a linear curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyLinearCurveColor, &klyCreateLinearCurveColor, &klyDestroyWidgetImplementation},
    {"KlyLinearCurveFloat", "Linear Curve Float", "Represents a linear curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(3, 0x0), s_props_KlyLinearCurveFloat, &klyCreateLinearCurveFloat, &klyDestroyWidgetImplementation},
    {"KlyScriptCurveBool", "Script Curve Bool", "Represents a linear curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyScriptCurveBool, &klyCreateScriptCurveBool, &klyDestroyWidgetImplementation},
    {"KlyScriptCurveS32", "Script Curve Integer", "Represents a linear curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyScriptCurveS32, &klyCreateScriptCurveS32, &klyDestroyWidgetImplementation},
    {"KlyScriptCurveColor", "Script Curve Color", "Represents a linear curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyScriptCurveColor, &klyCreateScriptCurveColor, &klyDestroyWidgetImplementation},
    {"KlyScriptCurveFloat", "Script Curve Float", "Represents a linear curve within an animation", "Animation", "KlyDelayedFixedCurve", 0, 0x100, 0x100, nullptr, klyPropertyCountAndOptions(2, 0x0), s_props_KlyScriptCurveFloat, &klyCreateScriptCurveFloat, &klyDestroyWidgetImplementation},
    {"KlyCustomEffect", "Custom Effect", "An effect which enables customization of shaders.", "Common", nullptr, 1, 0x100, 0x100, "KlyAbstractAnimation|KlyAbstractVisualWidget|KlyCustomEffect", klyPropertyCountAndOptions(2, 0x1), s_props_KlyCustomEffect, nullptr, nullptr},
};

// The condition text says where a feature may be used: w: names a widget class and wf: another
// feature, joined with &&, || and !. Conditions chain: GestureHold asks for Gestures, which asks
// for StateTouched, so a hold gesture needs all three, and KeyPressed leads through StatePressed
// to StateFocused. The five layout policies exclude each other, each naming the other four, so a
// sixth means editing all five. A renamed feature or class has to be renamed in these texts too.
FeatureDescriptor s_features[] = {
    {"TextTruncation", "Text Truncation", "This feature shows an indication if \"text\" does not fit into the designated widget area", "Common", 0x100, 2, s_props_TextTruncation, "w:KlyLabel", nullptr, nullptr},
    {"MultiLine", "Multi Line", "This feature enables support for multi line texts.", "Common", 0x100, 2, s_props_MultiLine, "w:KlyLabel", nullptr, nullptr},
    {"Border", "Border", "Defines how borders shall be drawn", "Effect", 0x100, 3, s_props_Border, "w:KlyRectangle", nullptr, nullptr},
    {"ScaleMode", "Scale Mode", "Defines the scale mode of the image.", "Layout", 0x100, 1, s_props_ScaleMode, "w:KlyImage", nullptr, nullptr},
    {"MoveOver", "Move Over", "Defines that the respective widget reacts upon a move within its boundaries", "Input handling", 0x100, 1, s_props_MoveOver, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"MoveOut", "Move Out", "Defines that the respective widget reacts upon a move out of its boundaries", "Input handling", 0x100, 1, s_props_MoveOut, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"MoveIn", "Move In", "Defines that the respective widget reacts upon a move into its boundaries", "Input handling", 0x100, 1, s_props_MoveIn, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"TouchPressed", "Touch Pressed", "Defines that the respective widget reacts upon a press", "Input handling", 0x100, 1, s_props_TouchPressed, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"TouchShortReleased", "Touch Released", "Defines that the respective widget reacts upon a release", "Input handling", 0x100, 1, s_props_TouchShortReleased, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"TouchGrabLost", "Touch Grab Lost", "Defines that the respective widget reacts upon a grab lost situation", "Input handling", 0x100, 1, s_props_TouchGrabLost, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"TouchStatusChanged", "Touch Status Changed", "Defines that the respective widget reacts upon status changes", "Input handling", 0x100, 1, s_props_TouchStatusChanged, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"TouchMove", "Touch Move", "Defines that the respective widget reacts upon touch movements", "Input handling", 0x100, 1, s_props_TouchMove, "w:KlyAbstractVisualWidget&&wf:StateTouched", nullptr, nullptr},
    {"Gestures", "Gestures", "Defines that the respective widget is interested in processing touch gestures", "Input handling", 0x100, 0, nullptr, "w:KlyAbstractVisualWidget&&wf:StateTouched", &klyCreateGestures, &klyDestroyGestures},
    {"GestureHold", "Press Gesture", "Defines that the respective widget reacts upon hold gesture", "Gestures", 0x100, 2, s_props_GestureHold, "w:KlyAbstractVisualWidget&&wf:Gestures", nullptr, nullptr},
    {"GestureLongHold", "Long Press Gesture", "Defines that the respective widget reacts upon long hold gesture", "Gestures", 0x100, 2, s_props_GestureLongHold, "w:KlyAbstractVisualWidget&&wf:Gestures", nullptr, nullptr},
    {"GestureFlick", "Flick Gesture", "Defines that the respective widget reacts upon flick gesture", "Gestures", 0x100, 3, s_props_GestureFlick, "w:KlyAbstractVisualWidget&&wf:Gestures", nullptr, nullptr},
    {"GesturePinch", "Pinch Gesture", "Defines that the respective widget reacts upon pinch gesture", "Gestures", 0x100, 4, s_props_GesturePinch, "w:KlyAbstractVisualWidget&&wf:Gestures", nullptr, nullptr},
    {"GestureRotate", "Rotate Gesture", "Defines that the respective widget reacts upon rotate gesture", "Gestures", 0x100, 4, s_props_GestureRotate, "w:KlyAbstractVisualWidget&&wf:Gestures", nullptr, nullptr},
    {"Path", "Path Gestures", "Defines that the respective widget reacts upon path gestures", "Gestures", 0x100, 5, s_props_Path, "w:KlyAbstractVisualWidget&&wf:Gestures", nullptr, nullptr},
    {"KeyPressed", "Key Pressed", "Defines that the widgets reacts upon the press of a key", "Input handling", 0x100, 1, s_props_KeyPressed, "w:KlyAbstractVisualWidget&&wf:StatePressed", nullptr, nullptr},
    {"KeyUnicode", "Key Unicode", "Defines that the widgets reacts upon a unicode key input", "Input handling", 0x100, 1, s_props_KeyUnicode, "w:KlyAbstractVisualWidget&&wf:StatePressed", nullptr, nullptr},
    {"KeyShortReleased", "Key Released", "Defines that the widgets reacts upon the release of a key", "Input handling", 0x100, 1, s_props_KeyShortReleased, "w:KlyAbstractVisualWidget&&wf:StatePressed", nullptr, nullptr},
    {"KeyStatusChanged", "Key Status Changed", "Defines that the widgets reacts upon the status change of a key", "Input handling", 0x100, 1, s_props_KeyStatusChanged, "w:KlyAbstractVisualWidget&&wf:StatePressed", nullptr, nullptr},
    {"Rotary", "Rotary", "Defines that the widgets reacts upon rotary events", "Input handling", 0x100, 1, s_props_Rotary, "w:KlyAbstractVisualWidget&&wf:StateFocused", nullptr, nullptr},
    {"StateEnabled", "State Enabled", "This feature adds the state \"enabled\" to the widget", "Common", 0x100, 1, s_props_StateEnabled, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"StateSelected", "State Selected", "This feature adds the states \"selected\" to the widget.", "Common", 0x100, 1, s_props_StateSelected, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"StateFocused", "State Focused", "Defines that the widgets may have an input focus", "Common", 0x100, 2, s_props_StateFocused, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"StatePressed", "State Pressed", "Defines that the widgets may have a pressed state", "Common", 0x100, 1, s_props_StatePressed, "w:KlyAbstractVisualWidget&&wf:StateFocused", nullptr, nullptr},
    {"StateTouched", "State Touched", "Defines that the widgets may have touch support", "Common", 0x100, 4, s_props_StateTouched, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"UserDefinedFocus", "User Defined Focus", "This feature enables focus capabilities for the widget.\nThe widget manages a local focus hierarchy for its widget tree.\nThe focus order itself can be controlled by the focusOrder variable for the children.", "Focus", 0x100, 6, s_props_UserDefinedFocus, "w:KlyAbstractVisualWidget&&!wf:AutoFocus&&wf:StateFocused", nullptr, nullptr},
    {"AutoFocus", "Auto Focus", "This feature enables focus capabilities for the widget.\nThe widget manages a local focus hierarchy for its widget tree.\nThe order of the widgets in the layout will be used to calculate the focus order.\nDepending on the layout orientation the algorithm begins in the upper left or upper right corner.", "Focus", 0x100, 5, s_props_AutoFocus, "w:KlyAbstractVisualWidget&&!wf:UserDefinedFocus&&wf:StateFocused", nullptr, nullptr},
    {"LayoutPolicyAbsolute", "Layout Policy Absolute", "Adds the layout policy \"absolute layout\" mechanism to a widget", "Layout", 0x100, 4, s_props_LayoutPolicyAbsolute, "w:KlyAbstractVisualWidget&&!wf:LayoutPolicyFlow&&!wf:LayoutPolicyGrid&&!wf:LayoutPolicyBox&&!wf:LayoutPolicyList", nullptr, nullptr},
    {"LayoutPolicyFlow", "Layout Policy Flow", "Adds the layout policy \"flow layout\" mechanism to a widget", "Layout", 0x100, 5, s_props_LayoutPolicyFlow, "w:KlyAbstractVisualWidget&&!wf:LayoutPolicyAbsolute&&!wf:LayoutPolicyGrid&&!wf:LayoutPolicyBox&&!wf:LayoutPolicyList", nullptr, nullptr},
    {"LayoutPolicyGrid", "Layout Policy Grid", "Adds the layout policy \"grid layout\" mechanism to a widget", "Layout", 0x100, 4, s_props_LayoutPolicyGrid, "w:KlyAbstractVisualWidget&&!wf:LayoutPolicyAbsolute&&!wf:LayoutPolicyFlow&&!wf:LayoutPolicyBox&&!wf:LayoutPolicyList", nullptr, nullptr},
    {"LayoutPolicyBox", "Layout Policy Box", "Adds the layout policy \"box layout\" mechanism to a widget", "Layout", 0x100, 2, s_props_LayoutPolicyBox, "w:KlyAbstractVisualWidget&&!wf:LayoutPolicyAbsolute&&!wf:LayoutPolicyFlow&&!wf:LayoutPolicyGrid&&!wf:LayoutPolicyList", nullptr, nullptr},
    {"LayoutPolicyList", "Layout Policy List", "Adds the layout policy \"list layout\" mechanism to a widget", "Layout", 0x100, 13, s_props_LayoutPolicyList, "w:KlyAbstractVisualWidget&&!wf:LayoutPolicyAbsolute&&!wf:LayoutPolicyGrid&&!wf:LayoutPolicyBox&&!wf:LayoutPolicyFlow", nullptr, nullptr},
    {"LayoutPolicyListItem", "List Index", "This feature is intended for usage in combination with the \"Layout Policy List\". By activation a list item index variable will be added to the widget.", "ListManagement", 0x100, 1, s_props_LayoutPolicyListItem, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"LayoutMargins", "Layout Margins", "This feature extends the auto layout policies with configurable margins", "Layout", 0x100, 4, s_props_LayoutMargins, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Multistate", "Multistate", "Only the content of one child will be visible at this time", "Common", 0x100, 2, s_props_Multistate, "w:KlyAbstractVisualWidget", &klyCreateMultistate, &klyDestroyMultistate},
    {"Buttongroup", "Buttongroup", "Only one button in a group of widgets with this feature can be selected at any time", "Common", 0x100, 2, s_props_Buttongroup, "w:KlyAbstractVisualWidget&&wf:StateSelected", &klyCreateButtongroup, &klyDestroyButtongroup},
    {"Rotarybutton", "Rotarybutton", "Adds a reaction to special increment / decrement events on an internal value. This widget may be used to create a scale or a widget with a preview value", "Common", 0x100, 9, s_props_Rotarybutton, "w:KlyAbstractVisualWidget", &klyCreateRotarybutton, &klyDestroyRotarybutton},
    {"LineIndex", "Line Index", "This feature is intended for usage in combination with a Table widget. By activation a line index variable will be added to the widget. This variable may be used as data index for the current Table line.", "ListManagement", 0x100, 1, s_props_LineIndex, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"ViewPort", "View Port", "This feature is intended for usage in combination with container or list widgets. It reduces the viewable range of children within the container to the containers dimensions.", "ListManagement", 0x100, 2, s_props_ViewPort, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Moveable", "Moveable", "Provides the ability to move a widget directly by touch.", "Input handling", 0x100, 1, s_props_Moveable, "w:KlyAbstractVisualWidget&&wf:StateTouched&&wf:TouchMove", nullptr, nullptr},
    {"LineTemplateIndex", "Line Template Index", "This feature is intended for usage in combination with an instantiator widget. By activation a line template index variable will be added to the widget. This variable indicates the how-manyeth instance of the template the widget is.", "ListManagement", 0x100, 1, s_props_LineTemplateIndex, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Coloration", "Coloration", "Colors the widget.", "Effect", 0x100, 2, s_props_Coloration, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Translation", "Translation", "Moves the widget.", "Transformation", 0x100, 4, s_props_Translation, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Rotation", "Rotation", "Rotates the widget by its axes in degree.", "Transformation", 0x100, 4, s_props_Rotation, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Scaling", "Scaling", "Scales the widget by its axes in percent.", "Transformation", 0x100, 4, s_props_Scaling, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Shearing", "Shearing", "Shears the widget by the given parameters.", "Transformation", 0x100, 7, s_props_Shearing, "w:KlyAbstractVisualWidget", nullptr, nullptr},
    {"Pivot", "Pivot", "A fixed point for rotation, scaling and shearing transformations.", "Transformation", 0x100, 3, s_props_Pivot, "w:KlyAbstractVisualWidget&&(wf:Rotation||wf:Scaling||wf:Shearing)", nullptr, nullptr},
};

// The build fails when a row is added or dropped without changing the number here. These checks
// cover only the length of the three tables. The property counts inside the rows are not compared
// with their arrays, so those have to be kept right by hand.
static_assert(sizeof(s_functions) / sizeof(s_functions[0]) == 13, "13 script functions");
static_assert(sizeof(s_widgetTypes) / sizeof(s_widgetTypes[0]) == 41, "41 widget types");
// Four of the 51 have create and destroy functions: Gestures, Multistate, Buttongroup and
// Rotarybutton. Each has a destroy function of its own, whereas the widget rows share one. The
// other features hold null in both places.
static_assert(sizeof(s_features) / sizeof(s_features[0]) == 51, "51 features");

} // namespace

// The tables have internal linkage, so other files reach them through these three functions. The
// pointer leads to static storage: it stays valid while the program runs and must not be freed. It
// isn't const, because type resolution writes through it.
FunctionDescriptor* klyStandardFunctionDescriptors(unsigned& count)
{
    // sizeof gives the whole table here because s_functions is still an array; on a pointer it
    // would give the pointer's size. Dividing by the size of one row yields 13, so the count
    // follows the table without a second number to maintain.
    count = sizeof(s_functions) / sizeof(s_functions[0]);
    return s_functions;
}

// Each call returns the same array, so types resolved through one pointer are also seen through a
// pointer obtained earlier. count is an output only; its old value isn't read.
WidgetTypeDescriptor* klyStandardWidgetTypeDescriptors(unsigned& count)
{
    count = sizeof(s_widgetTypes) / sizeof(s_widgetTypes[0]);
    return s_widgetTypes;
}

// No end row closes the table, so the caller needs the count to know where to stop. The row order
// is that of the initialiser above.
FeatureDescriptor* klyStandardFeatureDescriptors(unsigned& count)
{
    count = sizeof(s_features) / sizeof(s_features[0]);
    return s_features;
}
