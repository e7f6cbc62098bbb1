#ifndef KLY_VG_CONSTANTS_H
#define KLY_VG_CONSTANTS_H

// The OpenVG 1.1 enumeration values that vector graphics files carry and
// that the vector image records keep unchanged (paint types, spread modes,
// stroke styles, fill rules and path segment commands). The values are
// those of the OpenVG 1.1 standard, so the OpenVG renderer hands them to the
// library as they are.

enum KlyVgPaintType
{
    KLY_VG_PAINT_TYPE_COLOR = 0x1B00,
    KLY_VG_PAINT_TYPE_LINEAR_GRADIENT = 0x1B01,
    KLY_VG_PAINT_TYPE_RADIAL_GRADIENT = 0x1B02,
    KLY_VG_PAINT_TYPE_PATTERN = 0x1B03
};

enum KlyVgColorRampSpreadMode
{
    KLY_VG_COLOR_RAMP_SPREAD_PAD = 0x1C00,
    KLY_VG_COLOR_RAMP_SPREAD_REPEAT = 0x1C01,
    KLY_VG_COLOR_RAMP_SPREAD_REFLECT = 0x1C02
};

enum KlyVgCapStyle
{
    KLY_VG_CAP_BUTT = 0x1700,
    KLY_VG_CAP_ROUND = 0x1701,
    KLY_VG_CAP_SQUARE = 0x1702
};

enum KlyVgJoinStyle
{
    KLY_VG_JOIN_MITER = 0x1800,
    KLY_VG_JOIN_ROUND = 0x1801,
    KLY_VG_JOIN_BEVEL = 0x1802
};

enum KlyVgFillRule
{
    KLY_VG_EVEN_ODD = 0x1900,
    KLY_VG_NON_ZERO = 0x1901
};

// A path segment command is a segment type shifted left by one, ORed with
// the absolute (0) or relative (1) bit.
enum KlyVgPathAbsRel
{
    KLY_VG_ABSOLUTE = 0,
    KLY_VG_RELATIVE = 1
};

enum KlyVgPathSegment
{
    KLY_VG_CLOSE_PATH = (0 << 1),
    KLY_VG_MOVE_TO = (1 << 1),
    KLY_VG_LINE_TO = (2 << 1),
    KLY_VG_HLINE_TO = (3 << 1),
    KLY_VG_VLINE_TO = (4 << 1),
    KLY_VG_QUAD_TO = (5 << 1),
    KLY_VG_CUBIC_TO = (6 << 1),
    KLY_VG_SQUAD_TO = (7 << 1),
    KLY_VG_SCUBIC_TO = (8 << 1),
    KLY_VG_SCCWARC_TO = (9 << 1),
    KLY_VG_SCWARC_TO = (10 << 1),
    KLY_VG_LCCWARC_TO = (11 << 1),
    KLY_VG_LCWARC_TO = (12 << 1)
};

// The highest segment command value (large clockwise arc, relative).
static unsigned const KLY_VG_LAST_SEGMENT_COMMAND = KLY_VG_LCWARC_TO | KLY_VG_RELATIVE;

// The number of coordinates that a segment command takes; 0 for close path
// and for values that are no command.
inline unsigned klyVgSegmentCoordinates(unsigned command)
{
    static unsigned char const counts[13] = {0, 2, 2, 1, 1, 4, 6, 2, 4, 5, 5, 5, 5};
    if (command > KLY_VG_LAST_SEGMENT_COMMAND)
        return 0;
    return counts[command >> 1];
}

#endif
