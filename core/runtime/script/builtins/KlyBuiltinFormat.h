#ifndef KLY_BUILTIN_FORMAT_H
#define KLY_BUILTIN_FORMAT_H

#include <stdint.h>

#include "container/KlyString.h"

// The text formatters behind the built-in script functions. Each writes its
// result into out (cleared first) and answers false only when memory runs
// out; a format the function refuses gives the empty text.
namespace klybuiltin {

// Results of the printf-style formatters hold at most this many bytes.
unsigned const FormatOutputLimit = 127;
// The deprecated formatters never make a text longer than this many
// characters, whatever lengths a script asks for.
unsigned const LegacyOutputLimit = 1024;

bool formatInteger(kly::container::String& out, uint32_t minStrLen, uint32_t maxStrLen, bool showAbsoluteValue,
                   bool alwaysShowSign, int32_t fillStyle, int32_t base, int32_t value);
bool formatFloat(kly::container::String& out, uint32_t minStrLen, uint32_t maxStrLen, uint32_t minPrecision,
                 uint32_t maxPrecision, bool showAbsoluteValue, bool alwaysShowSign, int32_t roundingMode,
                 int32_t fillStyle, float value);
// format holds text with at most one conversion of d, i, u, x, X, o or c.
// The result goes into out (FormatOutputLimit + 1 bytes, NUL-terminated):
// printf's text of the format cut to its first FormatOutputLimit bytes (and
// to whole characters), made in time and memory independent of the width
// and precision. The answer is its length, 0 for a refused format (also a
// width or precision above 2147483647, which printf refuses).
unsigned formatInt(char* out, char const* format, int32_t value);
// format holds text with at most one conversion of f, F, e, E, g, G, a or A
// (an "l" may precede the letter), cut and refused as by formatInt; every
// "." becomes "," unless useDotAsDelimiter.
unsigned formatFloatPrintf(char* out, char const* format, bool useDotAsDelimiter, float value);

// strtol/strtod-like parsing of the start of a text (clamped to int32_t).
int32_t parseInt(char const* text);
float parseFloat(char const* text);

uint32_t hsbaToColor(int32_t hue, int32_t saturation, int32_t brightness, int32_t alpha);
uint32_t rgbaToColor(int32_t red, int32_t green, int32_t blue, int32_t alpha);
// The float to int32_t conversion of the rounding functions: NaN gives 0,
// values outside the range give its nearest end.
int32_t clampToInt32(float value);

} // namespace klybuiltin

#endif
