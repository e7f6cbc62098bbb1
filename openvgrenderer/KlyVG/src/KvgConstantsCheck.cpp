// The vector image records keep the library's enumeration values unchanged:
// the renderer hands them over as they are, so both lists must agree.

#include "KlyVgConstants.h"
#include "kvg/KvgVG.h"

namespace {
// Taking both values as int lets constants of unrelated types be compared without
// mixed-enumeration warnings. It must stay constexpr, since static_assert accepts only constant
// expressions.
constexpr bool same(int a, int b) { return a == b; }
} // namespace

// A mismatch in any pair stops the build with the group's name as the message; nothing here runs
// or costs anything at run time.
static_assert(same(KLY_VG_PAINT_TYPE_COLOR, VG_PAINT_TYPE_COLOR) && same(KLY_VG_PAINT_TYPE_PATTERN, VG_PAINT_TYPE_PATTERN) &&
                  same(KLY_VG_PAINT_TYPE_LINEAR_GRADIENT, VG_PAINT_TYPE_LINEAR_GRADIENT) &&
                  same(KLY_VG_PAINT_TYPE_RADIAL_GRADIENT, VG_PAINT_TYPE_RADIAL_GRADIENT),
              "paint types");
static_assert(same(KLY_VG_COLOR_RAMP_SPREAD_PAD, VG_COLOR_RAMP_SPREAD_PAD) &&
                  same(KLY_VG_COLOR_RAMP_SPREAD_REPEAT, VG_COLOR_RAMP_SPREAD_REPEAT) &&
                  same(KLY_VG_COLOR_RAMP_SPREAD_REFLECT, VG_COLOR_RAMP_SPREAD_REFLECT),
              "spread modes");
static_assert(same(KLY_VG_CAP_BUTT, VG_CAP_BUTT) && same(KLY_VG_CAP_ROUND, VG_CAP_ROUND) && same(KLY_VG_CAP_SQUARE, VG_CAP_SQUARE),
              "caps");
static_assert(same(KLY_VG_JOIN_MITER, VG_JOIN_MITER) && same(KLY_VG_JOIN_ROUND, VG_JOIN_ROUND) &&
                  same(KLY_VG_JOIN_BEVEL, VG_JOIN_BEVEL),
              "joins");
static_assert(same(KLY_VG_EVEN_ODD, VG_EVEN_ODD) && same(KLY_VG_NON_ZERO, VG_NON_ZERO), "fill rules");
// Checked apart from the segments because a stored command combines the two: if both assertions
// hold, their combinations agree as well.
static_assert(same(KLY_VG_ABSOLUTE, VG_ABSOLUTE) && same(KLY_VG_RELATIVE, VG_RELATIVE), "absolute and relative");
// The values compared are the shifted ones: VG_LINE_TO is 2 << 1 = 4, so KLY_VG_LINE_TO must be 4,
// not 2, and its relative form is 5.
static_assert(same(KLY_VG_CLOSE_PATH, VG_CLOSE_PATH) && same(KLY_VG_MOVE_TO, VG_MOVE_TO) && same(KLY_VG_LINE_TO, VG_LINE_TO) &&
                  same(KLY_VG_HLINE_TO, VG_HLINE_TO) && same(KLY_VG_VLINE_TO, VG_VLINE_TO) && same(KLY_VG_QUAD_TO, VG_QUAD_TO) &&
                  same(KLY_VG_CUBIC_TO, VG_CUBIC_TO) && same(KLY_VG_SQUAD_TO, VG_SQUAD_TO) &&
                  same(KLY_VG_SCUBIC_TO, VG_SCUBIC_TO) && same(KLY_VG_SCCWARC_TO, VG_SCCWARC_TO) &&
                  same(KLY_VG_SCWARC_TO, VG_SCWARC_TO) && same(KLY_VG_LCCWARC_TO, VG_LCCWARC_TO) &&
                  same(KLY_VG_LCWARC_TO, VG_LCWARC_TO),
              "segments");
