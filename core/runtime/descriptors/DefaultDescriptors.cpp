/*
 * Holds the static tables that describe the core's built-in functions, priority popup stack,
 * mediator states and resource types, and hands them out with their lengths through one library
 * object. The entries start out pointing to type objects defined here; ResolveTypes then asks a
 * type manager for the matching types and writes the answers into the tables in place, so whoever
 * holds a table pointer sees the change. The resource rows point to static factories, which turn a
 * resource record into file data. Table lengths are repeated as literals in the getters and in
 * ResolveTypes, so a new row means changing those numbers too.
 */
#include "DefaultDescriptors.h"

#include <new>

#include "KlyCoreTraceChannels.h"
#include "KlyMediatorStates.h"
#include "KlyPriorityStack.h"
#include "KlyResourceAlloc.h"
#include "KlyResourceFile.h"
#include "KlyResourceRecord.h"
#include "KlyResourceTrace.h"
#include "types/KlyType.h"
#include "types/KlyTypeIds.h"
#include "types/KlyTypeManager.h"

namespace {

// Static type objects of the descriptors (the type manager's equal types
// replace them in the resolved fields). They carry the built-in ids of their
// types: the attribute records of resources are read by the id of their
// declared type.
KlyTypeBase g_bool("bool", KLY_TYPE_BOOL);
KlyTypeBase g_int32("int32_t", KLY_TYPE_INT32);
KlyTypeBase g_float("float", KLY_TYPE_FLOAT);
KlyTypeBase g_string("string", KLY_TYPE_STRING);
KlyTypeBase g_uintptr("uintptr_t", KLY_TYPE_UINTPTR);
KlyTypeBase g_void("void", KLY_TYPE_VOID);
// A typedef has an id of its own besides its base type, so a color and a plain int32_t remain
// different types although both rest on g_int32. The base objects stand first because static
// objects in one source file are constructed from top to bottom.
KlyTypeTypedef g_color("color", KLY_TYPE_COLOR, g_int32);
KlyTypeTypedef g_dpId("dp_id", KLY_TYPE_DP_ID, g_int32);
KlyTypeTypedef g_languageId("language_id", KLY_TYPE_LANGUAGE_ID, g_int32);
KlyTypeTypedef g_popupstackId("popupstack_id", 33, g_int32);
KlyTypeTypedef g_stateId("state_id", 36, g_int32);
KlyTypeTypedef g_statemachineId("statemachine_id", 32, g_int32);
KlyTypeTypedef g_viewId("view_id", 31, g_int32);
// Based on uintptr_t and not on int32_t like the typedefs above, so a widget argument is as wide
// as a pointer: 8 bytes on a 64-bit platform, where an int32_t has 4.
KlyTypeTypedef g_widget("widget", KLY_TYPE_WIDGET, g_uintptr);
// ResolveTypes casts the type manager's answer for a resource row to KlyTypeResource, so only
// types of this class belong in the type column of g_resources.
KlyTypeResource g_font("font", KLY_TYPE_FONT);
KlyTypeResource g_image("image", KLY_TYPE_IMAGE);
KlyTypeResource g_model("model", KLY_TYPE_MODEL);
KlyTypeList g_int32List(22, g_int32);
KlyTypeList g_stringList(26, g_string);
// A reaction has a single argument entry, void, and also returns void. Static storage keeps this
// array alive for as long as g_reaction may refer to it.
KlyType const* g_reactionArguments[] = {&g_void};
// The 1 is the length of g_reactionArguments and has to change with it. Unlike the types above,
// this one carries KLY_TYPE_INVALID, so it cannot be recognised by a built-in id.
KlyTypeFunction g_reaction(g_reactionArguments, 1, &g_void, KLY_TYPE_INVALID);

// The function descriptors and the PriorityStack functions.
PropertyDescriptor g_arguments0[] = {{&g_languageId, &g_languageId, "languageId", "The ID of the language to switch to.", nullptr, nullptr, 0, nullptr}};
// The number in a name is the row of g_functions that uses the entry: g_arguments1 and g_result1
// belong to row 1, isDynamicStateMachineActive. Numbers 62 to 65 continue into
// g_priorityStackFunctions, rows 0 to 3. A number without a g_result has no return value, and one
// without a g_arguments takes no arguments. Inserting a function in the middle therefore shifts
// the numbering of what follows.
PropertyDescriptor g_arguments1[] = {{&g_popupstackId, &g_popupstackId, "state", "The state with dynamic state list", nullptr, nullptr, 0, nullptr}, {&g_statemachineId, &g_statemachineId, "sm", "The dynamic state machine", nullptr, nullptr, 0, nullptr}};
// A result is a single descriptor and not an array; resolveFunctions passes its address on as a
// table of length 1. The entries are not const, because resolving writes their resolvedType.
PropertyDescriptor g_result1 = {&g_bool, &g_bool, "return value", "true if the popup is active, false otherwise.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments2[] = {{&g_string, &g_string, "str", "The text to trace.", nullptr, nullptr, 0, nullptr}};
// The argument is the id of the datapool item and not its value, so its type is dp_id although the
// underlying type is int32_t.
PropertyDescriptor g_arguments3[] = {{&g_dpId, &g_dpId, "itemId", "Datapool Id of the item to trace debug info about.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_arguments4[] = {{&g_int32, &g_int32, "runlevel", "The requested runlevel.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_arguments5[] = {{&g_int32, &g_int32, "value", "The value to convert to string.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result5 = {&g_string, &g_string, "return value", "The integer value, formatted in decimal, as string.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments6[] = {{&g_float, &g_float, "value", "The value to convert to string.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result6 = {&g_string, &g_string, "return value", "The float value, formatted as string.", nullptr, nullptr, 0, nullptr};
// The order of entries is the order of the arguments: the string comes first, then the length
// limit. Swapping two entries changes the signature that users of the table see.
PropertyDescriptor g_arguments7[] = {{&g_string, &g_string, "str", "the string to format", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "len", "maximum length of the string", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result7 = {&g_string, &g_string, "VariantLanguagePath", "The variant or language string", nullptr, nullptr, 0, nullptr};
// Seven entries, the count given in row 8; the number to format comes last, after its options. As
// the texts describe it, the value 42 in base 10 with minStrLen 5 gets three fill characters,
// zeros for fillStyle 1 and blanks for fillStyle 0.
PropertyDescriptor g_arguments8[] = {{&g_int32, &g_int32, "minStrLen", "Minimum length of the result string.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "maxStrLen", "Maximum length of the result string.", nullptr, nullptr, 0, nullptr}, {&g_bool, &g_bool, "showAbsoluteValue", "If value is negative, the formatter negates it before formatting (thus turning it positive).", nullptr, nullptr, 0, nullptr}, {&g_bool, &g_bool, "alwaysShowSign", "Forces the formatter to show the sign for both negative and positive values.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "fillStyle", "The character to use to ensure the minimum length of the result string. 0: fills with blanks, 1: fills with zeros.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "base", "2: binary, 10: decimal; 16: hexadecimal", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "value", "The number to format.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result8 = {&g_string, &g_string, "return value", "The formatted string according to the options.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments9[] = {{&g_string, &g_string, "format", "The requested format specifier.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "value", "The number to format.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result9 = {&g_string, &g_string, "return value", "The formatted string according to the options.", nullptr, nullptr, 0, nullptr};
// Nine entries, matching row 10. It differs from the integer variant by the two precision limits
// and the rounding mode and has no base. As an example of the modes, 2.78 cut to one decimal place
// is 2.7 with mode 0 (trunc) and 2.8 with mode 1 (round).
PropertyDescriptor g_arguments10[] = {{&g_int32, &g_int32, "minStrLen", "Minimum length of the result string.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "maxStrLen", "Maximum length of the result string.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "minPrecision", "Minimum number of decimal places.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "maxPrecision", "Maximum number of decimal places.", nullptr, nullptr, 0, nullptr}, {&g_bool, &g_bool, "showAbsoluteValue", "If value is negative, the formatter negates it before formatting (thus turning it positive).", nullptr, nullptr, 0, nullptr}, {&g_bool, &g_bool, "alwaysShowSign", "Forces the formatter to show the sign for both negative and positive values.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "roundingMode", "The rounding mode, the formatter uses to ensure the maximum length of the result string. 0: trunc, 1: round", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "fillStyle", "The character to use to ensure the minimum length of the result string. 0: fills with blanks, 1: fills with zeros.", nullptr, nullptr, 0, nullptr}, {&g_float, &g_float, "value", "The number to format.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result10 = {&g_string, &g_string, "return value", "The formatted string according to the options.", nullptr, nullptr, 0, nullptr};
// The delimiter flag stands between the format and the value, so this signature is not simply the
// one of format_int with a float in place of the integer.
PropertyDescriptor g_arguments11[] = {{&g_string, &g_string, "format", "The requested format specifier.", nullptr, nullptr, 0, nullptr}, {&g_bool, &g_bool, "useDotAsDelimiter", "If true, dot is used as delimiter. Otherwise comma is used.", nullptr, nullptr, 0, nullptr}, {&g_float, &g_float, "value", "The number to format.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result11 = {&g_string, &g_string, "return value", "The formatted string according to the options.", nullptr, nullptr, 0, nullptr};
// Rows 12 to 18 share this signature: a time stamp in seconds as given by system_time, not the
// milliseconds of system_time_ms. According to the row texts, days count from 1 but months and
// week days from 0, so December is 11 and Saturday is 6.
PropertyDescriptor g_arguments12[] = {{&g_int32, &g_int32, "time", "A time stamp as returned by system_time.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result12 = {&g_int32, &g_int32, "return value", "The extracted information.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments13[] = {{&g_int32, &g_int32, "time", "A time stamp as returned by system_time.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result13 = {&g_int32, &g_int32, "return value", "The extracted information.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments14[] = {{&g_int32, &g_int32, "time", "A time stamp as returned by system_time.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result14 = {&g_int32, &g_int32, "return value", "The extracted information.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments15[] = {{&g_int32, &g_int32, "time", "A time stamp as returned by system_time.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result15 = {&g_int32, &g_int32, "return value", "The extracted information.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments16[] = {{&g_int32, &g_int32, "time", "A time stamp as returned by system_time.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result16 = {&g_int32, &g_int32, "return value", "The extracted information.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments17[] = {{&g_int32, &g_int32, "time", "A time stamp as returned by system_time.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result17 = {&g_int32, &g_int32, "return value", "The extracted information.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments18[] = {{&g_int32, &g_int32, "time", "A time stamp as returned by system_time.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result18 = {&g_int32, &g_int32, "return value", "The extracted information.", nullptr, nullptr, 0, nullptr};
// Rows 19 to 21 take no arguments. Their rows hold a count of 0 and a null table, which is fine
// for resolveAll because with a count of 0 its loop does not touch the pointer.
PropertyDescriptor g_result19 = {&g_int32, &g_int32, "return value", "The system time in seconds.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_result20 = {&g_int32, &g_int32, "return value", "The system time in milliseconds.", nullptr, nullptr, 0, nullptr};
// The row in g_functions gives the range as 0 to 0xFFFFFFFF, which is the same set of 32-bit
// patterns read as unsigned. In the int32_t result the pattern 0xFFFFFFFF is -1 and 0x80000000 is
// -2147483648, so callers have to expect negative numbers.
PropertyDescriptor g_result21 = {&g_int32, &g_int32, "return value", "A random number between -2^31 and 2^31-1.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments22[] = {{&g_int32, &g_int32, "seed", "The value to seed the random number generator.", nullptr, nullptr, 0, nullptr}};
// The units differ from entry to entry: hue is in degrees, saturation and brightness are in
// percent, and alpha runs from 0 to 255. Half opacity is therefore about 128 and not 50.
PropertyDescriptor g_arguments23[] = {{&g_int32, &g_int32, "hue", "The color value in degrees from 0 to 360.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "saturation", "The saturation in percent.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "brightness", "The brightness in percent.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "alpha", "The alpha value. 0 means totally transparent, 255 means opaque.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result23 = {&g_color, &g_color, "return value", "The color converted from HSB color space to KLY color, with the alpha value applied.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments24[] = {{&g_int32, &g_int32, "red", "The red color coordinate in range 0 to 255", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "green", "The green color coordinate in range 0 to 255", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "blue", "The blue color coordinate in range 0 to 255", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "alpha", "The alpha value. 0 means totally transparent, 255 means opaque.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result24 = {&g_color, &g_color, "return value", "The color converted from RGB color space to KLY color, with the alpha value applied.", nullptr, nullptr, 0, nullptr};
// Rows 25 to 29 share one signature, float in and int32_t out, and differ only in the direction of
// rounding. By the row texts, -2.5 becomes -3 with round, -2 with trunc, -3 with floor and -2 with
// ceil.
PropertyDescriptor g_arguments25[] = {{&g_float, &g_float, "value", "The value to round.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result25 = {&g_int32, &g_int32, "return value", "The rounded value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments26[] = {{&g_float, &g_float, "value", "The value to round.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result26 = {&g_int32, &g_int32, "return value", "The rounded value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments27[] = {{&g_float, &g_float, "value", "The value to round.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result27 = {&g_int32, &g_int32, "return value", "The rounded value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments28[] = {{&g_float, &g_float, "value", "The value to round.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result28 = {&g_int32, &g_int32, "return value", "The rounded value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments29[] = {{&g_float, &g_float, "value", "The value to round.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result29 = {&g_int32, &g_int32, "return value", "The rounded value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments30[] = {{&g_int32, &g_int32, "value", "The value to convert to float.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result30 = {&g_float, &g_float, "return value", "The integer value, converted to float.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments31[] = {{&g_string, &g_string, "str", "The string value", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result31 = {&g_int32, &g_int32, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments32[] = {{&g_string, &g_string, "str", "The string value", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result32 = {&g_int32, &g_int32, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments33[] = {{&g_string, &g_string, "str", "The string value", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result33 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments34[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result34 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments35[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result35 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments36[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result36 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments37[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result37 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments38[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result38 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments39[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result39 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments40[] = {{&g_color, &g_color, "value", "The color to convert to string.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result40 = {&g_string, &g_string, "return value", "The color formated as string of hexadecimal digits.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments41[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result41 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments42[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result42 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments43[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result43 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments44[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result44 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
// The base comes first and the exponent second, so 2 and 3 give 8, while 3 and 2 give 9.
PropertyDescriptor g_arguments45[] = {{&g_float, &g_float, "x", "Argument x.", nullptr, nullptr, 0, nullptr}, {&g_float, &g_float, "y", "Argument y.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result45 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
// Here y comes before x, the reverse of powf above and the same order as in the C function of this
// name. The order matters: y = 1 and x = 0 give about 1.5708, a quarter turn, while the swapped
// values give 0.
PropertyDescriptor g_arguments46[] = {{&g_float, &g_float, "y", "Argument y.", nullptr, nullptr, 0, nullptr}, {&g_float, &g_float, "x", "Argument x.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result46 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
// The integer variant keeps the order y, x but still returns a float, since the angle in radians
// is rarely a whole number.
PropertyDescriptor g_arguments47[] = {{&g_int32, &g_int32, "y", "Argument y.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "x", "Argument x.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result47 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments48[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result48 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments49[] = {{&g_int32, &g_int32, "x", "Parameter.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result49 = {&g_int32, &g_int32, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
// Rows 50 and 51 are inverse to each other: 180 degrees become about 3.14159 radians, and rad2deg
// turns that back into 180, apart from float rounding.
PropertyDescriptor g_arguments50[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result50 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments51[] = {{&g_float, &g_float, "x", "Argument.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result51 = {&g_float, &g_float, "return value", "Return value.", nullptr, nullptr, 0, nullptr};
// The end index is exclusive, so 0 and 2 take ab from abc. By the row text a negative end counts
// back from the end, with -1 standing for the full length: for abc, -1 acts as 3 and -2 as 2.
PropertyDescriptor g_arguments52[] = {{&g_string, &g_string, "str", "The input string.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "startIndex", "The index of the first character of the result string", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "endIndex", "The index of the first character that is not part of the result", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result52 = {&g_string, &g_string, "VariantLanguagePath", "The variant or language string", nullptr, nullptr, 0, nullptr};
// The font entry has a resource type, so resolving this row depends on the type manager knowing
// font as well as the plain types. getTextLength in row 55 counts characters and needs no font.
PropertyDescriptor g_arguments53[] = {{&g_string, &g_string, "text", "The text which shall be evaluated.", nullptr, nullptr, 0, nullptr}, {&g_font, &g_font, "font", "The font which shall be used to evaluate the text size.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result53 = {&g_int32, &g_int32, "return value", "Width or height of the text.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments54[] = {{&g_string, &g_string, "text", "The text which shall be evaluated.", nullptr, nullptr, 0, nullptr}, {&g_font, &g_font, "font", "The font which shall be used to evaluate the text size.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result54 = {&g_int32, &g_int32, "return value", "Width or height of the text.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments55[] = {{&g_string, &g_string, "text", "The text which shall be evaluated.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result55 = {&g_int32, &g_int32, "return value", "Width or height of the text.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments56[] = {{&g_widget, &g_widget, "widget", "The widget of which to obtain the current used line count.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result56 = {&g_int32, &g_int32, "return value", "Number of used lines of the text.", nullptr, nullptr, 0, nullptr};
// Rows 57 and 58 take the same three arguments and return one coordinate, x or y. Transforming a
// whole point takes one call to each function with the same values.
PropertyDescriptor g_arguments57[] = {{&g_widget, &g_widget, "widget", "The widget of which to obtain relative coordinate position.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "worldCoordinateX", "The world coordinate position in x-direction to transform to local one.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "worldCoordinateY", "The world coordinate position in y-direction to transform to local one.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result57 = {&g_int32, &g_int32, "return value", "The local coordinate position.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments58[] = {{&g_widget, &g_widget, "widget", "The widget of which to obtain relative coordinate position.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "worldCoordinateX", "The world coordinate position in x-direction to transform to local one.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "worldCoordinateY", "The world coordinate position in y-direction to transform to local one.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result58 = {&g_int32, &g_int32, "return value", "The local coordinate position.", nullptr, nullptr, 0, nullptr};
// The reverse direction of rows 57 and 58: the two numbers are local to the widget and the result
// is relative to the screen. Again one call gives x and the other gives y.
PropertyDescriptor g_arguments59[] = {{&g_widget, &g_widget, "widget", "The widget of which to obtain screen coordinate position.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "localCoordinateX", "The local coordinate position in x-direction to transform to screen-relative one.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "localCoordinateY", "The local coordinate position in y-direction to transform to screen-relative one.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result59 = {&g_int32, &g_int32, "return value", "The screen coordinate position.", nullptr, nullptr, 0, nullptr};
PropertyDescriptor g_arguments60[] = {{&g_widget, &g_widget, "widget", "The widget of which to obtain screen coordinate position.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "localCoordinateX", "The local coordinate position in x-direction to transform to screen-relative one.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "localCoordinateY", "The local coordinate position in y-direction to transform to screen-relative one.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result60 = {&g_int32, &g_int32, "return value", "The screen coordinate position.", nullptr, nullptr, 0, nullptr};
// The list is named by its datapool id and not passed as a value, so the index refers to the
// global list property itself.
PropertyDescriptor g_arguments61[] = {{&g_dpId, &g_dpId, "itemId", "Datapool ID of the global list property.", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "index", "Index within the global list property.", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_result61 = {&g_bool, &g_bool, "return value", "The boolean return value that indicates that the given index within a global list property is valid and located inside at least one window.", nullptr, nullptr, 0, nullptr};
// From here on the entries belong to g_priorityStackFunctions. Their first argument is the stack,
// typed popupstack_id, and the functions after this one add the state machine to act on.
PropertyDescriptor g_arguments62[] = {{&g_popupstackId, &g_popupstackId, "state", "The state with dynamic state list", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_arguments63[] = {{&g_popupstackId, &g_popupstackId, "state", "The state with dynamic state list", nullptr, nullptr, 0, nullptr}, {&g_statemachineId, &g_statemachineId, "sm", "The dynamic state machine", nullptr, nullptr, 0, nullptr}};
// Pushing a popup and changing its priority have the same signature, with the priority last. Both
// keep their own entries, so resolving one does not touch the other.
PropertyDescriptor g_arguments64[] = {{&g_popupstackId, &g_popupstackId, "state", "The state with dynamic state list", nullptr, nullptr, 0, nullptr}, {&g_statemachineId, &g_statemachineId, "sm", "The dynamic state machine", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "priority", "Priority of the dynamic state machine", nullptr, nullptr, 0, nullptr}};
PropertyDescriptor g_arguments65[] = {{&g_popupstackId, &g_popupstackId, "state", "The state with dynamic state list", nullptr, nullptr, 0, nullptr}, {&g_statemachineId, &g_statemachineId, "sm", "The dynamic state machine", nullptr, nullptr, 0, nullptr}, {&g_int32, &g_int32, "priority", "Priority of the dynamic state machine", nullptr, nullptr, 0, nullptr}};

// A row holds the argument count, the argument table, the result or null, the name and the
// description. The count is written by hand and must equal the length of the argument table,
// because resolveAll reads and writes that many entries; a larger number would run past the array.
// With the bound fixed at 62, an extra row does not compile, but a removed one leaves a zeroed row
// at the end with a null name.
FunctionDescriptor g_functions[62] = {
    {1, g_arguments0, nullptr, "language", "Switches the language of all global properties that are not in a special group."},
    {2, g_arguments1, &g_result1, "isDynamicStateMachineActive", "Checks whether the given popup is already active and on the stack"},
    {1, g_arguments2, nullptr, "trace_string", "Writes a string to the trace log and the connection log."},
    {1, g_arguments3, nullptr, "trace_dp", "Writes debugging information about a datapool item to the trace log and the connection log."},
    {1, g_arguments4, nullptr, "request_runlevel", "Requests the framework to switch to a different runlevel. The only supported runlevel is 0, meaning to shutdown the program."},
    {1, g_arguments5, &g_result5, "int2string", "Simple integer to string conversion for signed integers."},
    {1, g_arguments6, &g_result6, "float2string", "Simple float to string conversion."},
    {2, g_arguments7, &g_result7, "string2string", "string formatting for strings"},
    {7, g_arguments8, &g_result8, "formatInteger", "Deprecated function! Advanced integer to string conversion."},
    {2, g_arguments9, &g_result9, "format_int", "Advanced integer to string conversion. Adhere to C++ printf specification with the format parameter."},
    {9, g_arguments10, &g_result10, "formatFloat", "Deprecated function! Advanced float to string conversion."},
    {3, g_arguments11, &g_result11, "format_float", "Advanced float to string conversion. Adhere to C++ printf specification with the format parameter."},
    {1, g_arguments12, &g_result12, "localtime_second", "Extracts the seconds in local time from a system time value."},
    {1, g_arguments13, &g_result13, "localtime_minute", "Extracts the minutes in local time from a system time value."},
    {1, g_arguments14, &g_result14, "localtime_hour", "Extracts the hours in local time from a system time value."},
    {1, g_arguments15, &g_result15, "localtime_day", "Extracts the day [1:31] in local time from a system time value."},
    {1, g_arguments16, &g_result16, "localtime_weekday", "Extracts the week day [0:6] in local time from a system time value. 0 is Sunday."},
    {1, g_arguments17, &g_result17, "localtime_month", "Extracts the month [0:11] in local time from a system time value."},
    {1, g_arguments18, &g_result18, "localtime_year", "Extracts the year in local time from a system time value."},
    {0, nullptr, &g_result19, "system_time", "Gets the current system time in seconds. The result is intended to be passed to the localtime_* functions."},
    {0, nullptr, &g_result20, "system_time_ms", "Gets the current system time in milliseconds."},
    {0, nullptr, &g_result21, "rand", "Gets a random value between 0 and 0xFFFFFFFF."},
    {1, g_arguments22, nullptr, "seed_rand", "Sets the seed of the random number generator."},
    {4, g_arguments23, &g_result23, "hsba2color", "Converts from HSB/HSV color space to KLY color."},
    {4, g_arguments24, &g_result24, "rgba2color", "Converts from RGB color space to KLY color."},
    {1, g_arguments25, &g_result25, "round", "Rounds to nearest integer, but round halfway cases away from zero."},
    {1, g_arguments26, &g_result26, "trunc", "Rounds to nearest integer, always towards zero."},
    {1, g_arguments27, &g_result27, "floor", "Returns the largest integral value not greater than the argument."},
    {1, g_arguments28, &g_result28, "ceil", "Returns the smallest integral value not less than the argument."},
    {1, g_arguments29, &g_result29, "nearbyint", "Rounds to nearest integer."},
    {1, g_arguments30, &g_result30, "int2float", "Returns the integer, as floating point value."},
    {1, g_arguments31, &g_result31, "string2int", "Converts the initial portion of the string to int. The result is clipped to 2147483647 and -2147483648 if the input is greater or smaller than these values. If the string does not start with a number, the function returns 0."},
    {1, g_arguments32, &g_result32, "character2unicode", "Returns the Unicode value of a characterThe Unicode value of the first character found in the string is returned.In case of errors 0 is returned."},
    {1, g_arguments33, &g_result33, "string2float", "Converts the initial portion of the string to float."},
    {1, g_arguments34, &g_result34, "sinf", "Returns the sine of x, where x is given in radians."},
    {1, g_arguments35, &g_result35, "cosf", "Returns the cosine of x, where x is given in radians."},
    {1, g_arguments36, &g_result36, "tanf", "Returns the tangent of x, where x is given in radians."},
    {1, g_arguments37, &g_result37, "asinf", "Calculates the principal value of the arc sine of x; that is the value whose sine is x."},
    {1, g_arguments38, &g_result38, "acosf", "Calculates the principal value of the arc cosine of x; that is the value whose cosine is x."},
    {1, g_arguments39, &g_result39, "atanf", "Calculates the principal value of the arc tangent of x; that is the value whose tangent is x."},
    {1, g_arguments40, &g_result40, "color2string", "prints a color as 8 hexadecimal values"},
    {1, g_arguments41, &g_result41, "expf", "Returns the value of e (the base of natural logarithms) raised to the power of x."},
    {1, g_arguments42, &g_result42, "logf", "Returns the natural logarithm of x."},
    {1, g_arguments43, &g_result43, "log10f", "Returns the base 10 logarithm of x."},
    {1, g_arguments44, &g_result44, "sqrtf", "Returns the nonnegative square root of x."},
    {2, g_arguments45, &g_result45, "powf", "Returns the value of x raised to the power of y."},
    {2, g_arguments46, &g_result46, "atan2f", "Calculates the principal value of the arc tangent of y/x, using the signs of the two arguments to determine the quadrant of the result."},
    {2, g_arguments47, &g_result47, "atan2i", "Calculates the principal value of the arc tangent of y/x, using the signs of the two arguments to determine the quadrant of the result."},
    {1, g_arguments48, &g_result48, "absf", "Returns the absolute value of the floating-point number x."},
    {1, g_arguments49, &g_result49, "abs", "Returns the absolute value of the integer number x."},
    {1, g_arguments50, &g_result50, "deg2rad", "Converts an angle form degree to radians."},
    {1, g_arguments51, &g_result51, "rad2deg", "Converts an angle form radians to degree."},
    {3, g_arguments52, &g_result52, "substring", "Creates a substring copy of the given string. Negative end indexes are supported. For example:             substring(\"abc\", 0, -1) takes the whole string; substring(\"abc\", 0, -2) drops the last character."},
    {2, g_arguments53, &g_result53, "getTextWidth", "Obtain the width of a text regarding its font resource."},
    {2, g_arguments54, &g_result54, "getTextHeight", "Obtain the height of a text regarding its font resource."},
    {1, g_arguments55, &g_result55, "getTextLength", "Obtain the number of characters of a text."},
    {1, g_arguments56, &g_result56, "getLineCount", "Obtain the number of lines of a text."},
    {3, g_arguments57, &g_result57, "transformToWidgetX", "Obtain the x-coordinate in widget-local coordinate system from the supplied screen coordinates."},
    {3, g_arguments58, &g_result58, "transformToWidgetY", "Obtain the y-coordinate in widget-local coordinate system from the supplied screen coordinates."},
    {3, g_arguments59, &g_result59, "transformToScreenX", "Obtain the x-coordinate in screen coordinate system from the supplied local coordinates of a widget."},
    {3, g_arguments60, &g_result60, "transformToScreenY", "Obtain the y-coordinate in screen coordinate system from the supplied local coordinates of a widget."},
    {2, g_arguments61, &g_result61, "has_list_window", "Returns true if the given index within a global list property is valid and located inside at least one window. Otherwise returns false."},
};

// Kept apart from g_functions because these functions belong to the popup stack type and are
// reached through its descriptor. Rows have the same layout, and ResolveTypes handles the table in
// a separate call with its own count of 4.
FunctionDescriptor g_priorityStackFunctions[4] = {
    {1, g_arguments62, nullptr, "clearAllDynamicStateMachines", "clears the priority stack from all popups"},
    {2, g_arguments63, nullptr, "popDynamicStateMachine", "removes a certain popup from the stack"},
    {3, g_arguments64, nullptr, "pushDynamicStateMachine", "inserts a popup using the given priority"},
    {3, g_arguments65, nullptr, "changeDynamicStateMachinePriority", "changes the priority of a popup using the given priority"},
};

// The create and destroy functions form a pair: a stack made by the first has to be given back to
// the second. The function table is referenced and not copied, so types resolved later show up
// here as well.
PopupStackDescriptor const g_popupStacks[1] = {
    {0x401, g_priorityStackFunctions, "PriorityStack",
     "Orders the popups within its stack according to the priority used when pushing the popup.",
     &klyCreatePriorityStack, &klyDestroyPriorityStack},
};

// Names the type twice, so an entry starts with its declared type also standing as its resolved
// type, like the entries written out above. The first argument must be a named type object, since
// its address is taken. The macro is undefined after the last property table.
#define KLY_PROPERTY(type, name, description) {&type, &type, name, description, nullptr, nullptr, 0, nullptr}
// Has the same content as g_observerProperties, but each state has its own array, so each gets its
// own resolved type.
PropertyDescriptor g_changeProperties[] = {
    KLY_PROPERTY(g_bool, "observer", "Observer property, that triggers when the observer properties change")};
// Four properties, three integers and one reaction. The reaction is a function type, so this
// property stands for something to execute and not for a number.
PropertyDescriptor g_dataUpdateProperties[] = {
    KLY_PROPERTY(g_int32, "status", ""), KLY_PROPERTY(g_int32, "timer", ""), KLY_PROPERTY(g_int32, "size", ""),
    KLY_PROPERTY(g_reaction, "available", "Reaction function that will be executed when the data becomes available")};
PropertyDescriptor g_eventTriggerProperties[] = {KLY_PROPERTY(g_int32, "timer", "Time out in milliseconds")};
PropertyDescriptor g_historyRedirectProperties[] = {
    KLY_PROPERTY(g_reaction, "redirectEvent", "History redirect function/event")};
// Together with the data update table this is one of the two tables with four entries; the other
// state tables have one.
PropertyDescriptor g_listUpdateProperties[] = {KLY_PROPERTY(g_int32, "status", ""), KLY_PROPERTY(g_int32, "delay", ""),
                                               KLY_PROPERTY(g_int32, "list", ""), KLY_PROPERTY(g_reaction, "work", "")};
PropertyDescriptor g_observerProperties[] = {
    KLY_PROPERTY(g_bool, "observer", "Observer property, that triggers when the observer properties change")};
PropertyDescriptor g_waitScreenProperties[] = {KLY_PROPERTY(g_int32, "status", "")};
PropertyDescriptor g_waitSyncProperties[] = {KLY_PROPERTY(g_int32, "status", "")};
PropertyDescriptor g_waitTimerProperties[] = {KLY_PROPERTY(g_int32, "timer", "Time out in milliseconds")};
#undef KLY_PROPERTY

// Resolving walks as many properties as propertyCount() reports, so that number must equal the
// length of the array in the second member: four for the data update and list update states, one
// for the other seven. The rows have separate create functions but share klyDestroyMediatorState,
// so whatever a new create function returns must be something that function can destroy.
StateDescriptor const g_states[9] = {
    {0x10103, g_changeProperties, "ChangeMediatorState", "This is the change mediator of Varnok core", &klyCreateChangeMediatorState, &klyDestroyMediatorState},
    {0x40303, g_dataUpdateProperties, "DataUpdateMediatorState", "This is the Data Update Mediator of Varnok core",
     &klyCreateDataUpdateMediatorState, &klyDestroyMediatorState},
    {0x10102, g_eventTriggerProperties, "EventTriggerTimerMediatorState",
     "This is the Event Trigger Timer Mediator of Varnok core", &klyCreateEventTriggerTimerMediatorState, &klyDestroyMediatorState},
    {0x10001, g_historyRedirectProperties, "HistoryRedirectMediatorState",
     "The History Redirect Mediator fires the reaction event if the surounding compound state is reactivated by a "
     "history state history.",
     &klyCreateHistoryRedirectMediatorState, &klyDestroyMediatorState},
    {0x40303, g_listUpdateProperties, "ListUpdateMediatorState", "This is the List Update Mediator of Varnok core",
     &klyCreateListUpdateMediatorState, &klyDestroyMediatorState},
    {0x10100, g_observerProperties, "ObserverMediatorState",
     "The Observer Mediator behaves like the Change Mediator, but the Mediator has to be started using a transition",
     &klyCreateObserverMediatorState, &klyDestroyMediatorState},
    {0x10203, g_waitScreenProperties, "WaitScreenMediatorState", "This is the Wait Screen Mediator of Varnok core",
     &klyCreateWaitScreenMediatorState, &klyDestroyMediatorState},
    {0x10103, g_waitSyncProperties, "WaitSyncMediatorState", "This is the Wait Sync Mediator of Varnok core", &klyCreateWaitSyncMediatorState, &klyDestroyMediatorState},
    {0x10103, g_waitTimerProperties, "WaitTimerMediatorState", "This is the Wait Timer Mediator of Varnok core",
     &klyCreateWaitTimerMediatorState, &klyDestroyMediatorState},
};

// One attribute table for the four resource types: path, then size.
KlyResourceAttributeDescriptor const g_resourceAttributes[2] = {
    {&g_string, &g_string, "path", "path to the resource", {0, 0, 0, 0}, 0},
    {&g_int32, &g_int32, "size", "font size", {0, 0, 0, 0}, 0},
};

// The string is the format name that make looks up in the resourcer with findType. It must be
// spelled as the resourcer knows it, or the data will not get the intended format number.
ResourceDataFactory g_imageFactory("image");
ResourceDataFactory g_vectorImageFactory("vectorimage");
ResourceDataFactory g_modelFactory("model");
KlyFontConfigLoaderImpl g_fontFactory;

// The image and vectorimage rows have the same type and are told apart by name and factory. The
// shared attribute table works for the four rows because path comes first: the font row gives 2
// and covers path and size, the others give 1 and stop after path. The table is not const, since
// ResolveTypes fills in type2.
KlyResourceDescriptor g_resources[4] = {
    {&g_image, &g_image, "image", 1, 1, g_resourceAttributes, &g_imageFactory},
    {&g_image, &g_image, "vectorimage", 1, 1, g_resourceAttributes, &g_vectorImageFactory},
    {&g_font, &g_font, "font", 1, 2, g_resourceAttributes, &g_fontFactory},
    {&g_model, &g_model, "model", 1, 1, g_resourceAttributes, &g_modelFactory},
};

// Looks up the declared type of each entry and stores the answer beside it. The declared type
// itself is left alone, so the function can run again, even with another type manager, and starts
// from the same input.
bool resolveAll(KlyTypeManager* typeManager, PropertyDescriptor* table, unsigned count)
{
    // Stays true for an empty table, so a function without arguments does not count as a failure.
    bool all = true;
    for (unsigned i = 0; i < count; ++i)
    {
        // The answer is stored even when it is null. A type the manager does not know thus loses
        // the static type object it started with, and readers of resolvedType have to expect null
        // after a failed run.
        table[i].resolvedType = typeManager->resolve(table[i].type);
        // Only the null check can be skipped by the short circuit; the lookup stands in its own
        // statement above. If the second of three types is unknown, the third is still resolved
        // and the function returns false.
        all = all && table[i].resolvedType != nullptr;
    }
    return all;
}

// Covers both sides of a signature, arguments and result. The rows are const, but the descriptors
// they point to are not, which is why resolved types can be written through them.
bool resolveFunctions(KlyTypeManager* typeManager, FunctionDescriptor const* table, unsigned count)
{
    bool all = true;
    for (unsigned i = 0; i < count; ++i)
    {
        // The call stands to the left of && on purpose. With the flag first, one failure would end
        // the lookups for the rest of the table and leave those entries as they were.
        all = resolveAll(typeManager, table[i].arguments, static_cast<unsigned>(table[i].argumentCount)) && all;
        // A null result marks a function that returns nothing, such as trace_string, and there is
        // no type to look up.
        if (table[i].result != nullptr)
            all = resolveAll(typeManager, table[i].result, 1) && all;
    }
    return all;
}

// The library object lives in static storage: made on first use, destroyed
// with the plug-in's other static objects when it is unloaded.
alignas(DefaultDescriptors) unsigned char g_libraryStorage[sizeof(DefaultDescriptors)];
// Also serves as the mark for whether the object exists: null means the storage is raw memory and
// must not be used as a DefaultDescriptors.
DefaultDescriptors* g_library = nullptr;

// Ends the life of the library object, which the language would not do for an object placed in raw
// storage. As the last static object defined here it is destroyed first, so the type objects,
// tables and factories above are still alive while the library's destructor runs.
struct LibraryCleanup
{
    ~LibraryCleanup()
    {
        // The pointer is null if instance() was not called, and then there is nothing to destroy.
        // Otherwise the destructor is called directly, without delete, because the memory is a
        // static array and did not come from the heap.
        if (g_library != nullptr)
            g_library->~DefaultDescriptors();
        // Once cleared, a later instance() does not hand out the destroyed object but builds a new
        // one in the same storage.
        g_library = nullptr;
    }
} g_libraryCleanup;

} // namespace

// Creates the library object on the first call and returns the same one afterwards. The check and
// the construction are not synchronised, so the first call has to be finished before a second
// thread calls. The reference stays valid until the static cleanup runs.
DefaultDescriptors& DefaultDescriptors::instance()
{
    if (g_library == nullptr)
        g_library = new (g_libraryStorage) DefaultDescriptors();
    return *g_library;
}

// Returns the static table itself and not a copy, so the caller must not free it, and it ends with
// the module that holds it. The pointer can be fetched before ResolveTypes; the resolved fields
// change behind it.
FunctionDescriptor const* DefaultDescriptors::getFunctionDescriptors(uint32_t& count)
{
    // Must equal the bound of g_functions and the number passed in ResolveTypes. A smaller value
    // hides the last rows from callers, a larger one lets them read past the table.
    count = 62;
    return g_functions;
}

PopupStackDescriptor const* DefaultDescriptors::getPopupStackDescriptors(uint32_t& count)
{
    count = 1;
    return g_popupStacks;
}

StateDescriptor const* DefaultDescriptors::getStateDescriptors(uint32_t& count)
{
    // Has to follow the bound of g_states by hand, while the loop in ResolveTypes adapts by
    // itself.
    count = 9;
    return g_states;
}

// This library brings no widget types. The count of 0 goes with a null pointer, so callers have to
// look at the count before they use the table.
WidgetTypeDescriptor const* DefaultDescriptors::getWidgetTypeDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

// As with the widget types, an empty answer is a count of 0 with a null table.
FeatureDescriptor const* DefaultDescriptors::getFeatureDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

// Handed out as const, although ResolveTypes still writes type2 in the same rows. A caller that
// copies a row before that keeps the static type in its copy.
KlyResourceDescriptor const* DefaultDescriptors::getResourceDescriptors(uint32_t& count)
{
    count = 4;
    return g_resources;
}

// Replaces the static types in the tables by those of the given type manager. The return value
// covers functions, popup stack functions and state properties. A resource row that fails is
// reported by a trace with its name and does not turn the result to false. Running it again
// repeats the lookups and overwrites the earlier answers.
bool DefaultDescriptors::ResolveTypes(KlyTypeManager* typeManager)
{
    // Without a type manager the tables stay untouched, so entries that were not resolved before
    // keep their static types.
    if (typeManager == nullptr)
        return false;
    bool all = resolveFunctions(typeManager, g_functions, 62);
    // Again the call comes before the flag, so the popup stack functions are resolved even if a
    // built-in function failed.
    all = resolveFunctions(typeManager, g_priorityStackFunctions, 4) && all;
    // The state rows are const, but their properties member leads to arrays that can be written,
    // and those receive the resolved types.
    for (StateDescriptor const& state : g_states)
        all = resolveAll(typeManager, state.properties, state.propertyCount()) && all;
    // Taken by non-const reference, because type2 is written into the row itself; a copy in the
    // loop variable would lose it.
    for (KlyResourceDescriptor& resource : g_resources)
    {
        // The cast is not checked at run time, so the type manager must return a KlyTypeResource
        // for font, image and model. A null answer stays null through the cast and is caught just
        // below.
        resource.type2 = static_cast<KlyTypeResource const*>(typeManager->resolve(resource.type));
        if (resource.type2 == nullptr)
            klyres::trace(KLY_StandardFeatures, kly::tracing::TraceLevelError,
                          "[DefaultDescriptors::ResolveTypes] failed for resource descriptor ", resource.name);
    }
    return all;
}

// Gives access to the very object that the image row of g_resources points to, so a loader set up
// through this accessor and one taken from the table are identical.
ResourceDataFactory& DefaultDescriptors::imageFactory()
{
    return g_imageFactory;
}

// Separate from the image factory although both rows declare the type image; the factories differ
// in the format name they look up.
ResourceDataFactory& DefaultDescriptors::vectorImageFactory()
{
    return g_vectorImageFactory;
}

ResourceDataFactory& DefaultDescriptors::modelFactory()
{
    return g_modelFactory;
}

// Fonts are served by a loader class of their own, so this accessor does not return a
// ResourceDataFactory like the three above.
KlyFontConfigLoaderImpl& DefaultDescriptors::fontFactory()
{
    return g_fontFactory;
}

// The common path of load and create: reads the path from a resource record and builds file data
// for it. It reports failure only by leaving out null, which the callers turn into a status. The
// evenEmpty flag decides whether a record without a path is a failure or yields data with an empty
// path. The returned reference is out itself.
KlyResourceDataRef& ResourceDataFactory::make(KlyResourceDataRef& out, KlyResourceDataRef const& source, bool evenEmpty)
{
    // Emptied first, so that the early returns below leave null and not data from an earlier call.
    // For the same reason source must not be the same reference object as out.
    out.release();
    // The null test has to come first, since the class is read through the pointer. The class test
    // in turn is what makes the cast to KlyResourceRecord below valid.
    if (source.isNull() || source->getDataClass() != KlyResourceData::ClassRecord)
        return out;
    // A user reference on the record while it is read.
    KlyResourceDataRef record(source);
    // A plain pointer without a reference of its own; it stays usable because the local record
    // reference lives until the end of the function.
    KlyResourceRecord const* r = static_cast<KlyResourceRecord const*>(record.get());
    kly::container::String path;
    // Index 0 is path in g_resourceAttributes, so the order of that table matters here. If the
    // attribute cannot be read as a string, the path is cleared, and from then on a missing path
    // and an empty one are treated alike.
    if (!KlyResourceRecord::getStringAttribute(r, 0, path, KLY_TYPE_STRING))
        path.clear();
    // This is where load and create part: load passes false and ends here without data, create
    // passes true and goes on with the empty path.
    if (!evenEmpty && path.isEmpty())
        return out;
    KlyResourcer* resourcer = r->getResourcer();
    // Without a resourcer there is nobody to look up the format name, so the format becomes 65535,
    // the largest value of an unsigned short.
    unsigned short format = resourcer != nullptr ? resourcer->findType(m_formatName) : 65535;
    KlyResourceFile* data = nullptr;
    // The path is used only together with a resourcer. With a resourcer and the path a.png, the
    // data is made for that file; with the same path but no resourcer, the other branch makes data
    // with an empty path. Both branches pass this factory along as the loader of the new data.
    if (resourcer != nullptr && !path.isEmpty())
        data = klyres::createData<KlyResourceFile>(format, this, resourcer, path.getUTF8());
    else
        data = klyres::createData<KlyResourceFile>(format, this, kly::container::String());
    // If no data could be created, out stays null from the release at the top, and the callers
    // report that as a failure.
    if (data != nullptr)
        out.reset(data);
    return out;
}

// Requires a path: a null source, a source that is not a record, a missing or empty path and a
// failed creation all lead to a null out.
KlyResourceDataRef& ResourceDataFactory::load(KlyResourceDataRef& out, KlyResourceDataRef const& source, unsigned& status)
{
    make(out, source, false);
    // The status follows from out alone, 0 with data and 3 without, so it does not tell which of
    // the causes applied.
    status = out.isNull() ? 3u : 0u;
    return out;
}

// Like load, but accepts a record without a path. For such a record load gives status 3 and a null
// out, while this gives status 0 and data with an empty path, provided the data can be created.
KlyResourceDataRef& ResourceDataFactory::create(KlyResourceDataRef& out, KlyResourceDataRef const& source,
                                                unsigned& status)
{
    make(out, source, true);
    status = out.isNull() ? 3u : 0u;
    return out;
}

// The counterpart to klyres::createData in make: data from there goes back through destroyAndFree
// and not through a delete expression. The factory was passed to the data as its loader, so it has
// to outlive the data it made.
void ResourceDataFactory::deleteData(KlyResourceData* data)
{
    KlyResourceData::destroyAndFree(data);
}

// The same constant for the image, vector image and model factories; neither the format nor the
// size of the data enters into it.
unsigned ResourceDataFactory::getCost()
{
    return 1;
}
