/*
 * Declares the drawing calls that work on the context current to the calling thread, and the
 * handles of the paths, paints and images they use. A caller sets context parameters and matrices,
 * fills a path with segments, attaches paints for filling and stroking, and draws onto the surface
 * made current through KvgEGL.h. Objects live in one table shared by every context, whereas
 * parameters, matrices, the selected paints and the error code belong to a single context.
 * Creation returns a handle, with VG_INVALID_HANDLE for failure, and later calls report problems
 * through kvgGetError, since they return nothing.
 */
#ifndef KVG_VG_H
#define KVG_VG_H

// The vector graphics layer's 2D drawing interface: the standard OpenVG 1.1
// type, enumerant and constant names with their standard values, and the
// functions it implements, each named with the prefix "kvg" in place of
// "vg" (kvgCreatePath draws what vgCreatePath would). Self-contained: no
// system header of any graphics library is needed.

#include <stdint.h>

// Windows: the DLL exports exactly these functions (KVG_BUILD while it is
// built); elsewhere they are the library's default-visibility symbols.
#if defined(_WIN32)
#    if defined(KVG_BUILD)
#        define KVG_API __declspec(dllexport)
#    else
// Code that includes this header without KVG_BUILD sees imports, so the define must be set for the
// DLL's own sources and for no client of it.
#        define KVG_API __declspec(dllimport)
#    endif
#elif defined(__GNUC__)
// Keeps these symbols exported even when the library is compiled with -fvisibility=hidden.
#    define KVG_API __attribute__((visibility("default")))
#else
#    define KVG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef float VGfloat;
typedef int8_t VGbyte;
typedef uint8_t VGubyte;
typedef int16_t VGshort;
typedef int32_t VGint;
typedef uint32_t VGuint;
typedef uint32_t VGbitfield;
// Holds a table index plus one in the low 20 bits and a generation above them: index 4 with
// generation 2 gives 5 | (2 << 20) = 0x200005. Because of the plus one, zero is free to mean no
// object. The object types below are all this same integer, so the compiler does not catch a paint
// passed as an image; the table's kind check does.
typedef uint32_t VGHandle;
typedef VGHandle VGPath;
typedef VGHandle VGImage;
typedef VGHandle VGPaint;
typedef VGHandle VGMaskLayer;
typedef VGHandle VGFont;

typedef enum { VG_FALSE = 0, VG_TRUE = 1 } VGboolean;

#define VG_INVALID_HANDLE ((VGHandle)0)
#define VG_MAXSHORT ((VGshort)0x7FFF)
#define VG_MAXINT ((VGint)0x7FFFFFFF)
#define VG_PATH_FORMAT_STANDARD 0
// Every enumeration carries a value that makes it 32 bits wide, so any
// 32-bit value a caller passes is a valid value of its type.
#define VG_MAX_ENUM 0x7FFFFFFF

// The code is stored in the context, not per thread as the EGL error is. The two are separate:
// kvgEglGetError does not report these values.
typedef enum {
    VG_NO_ERROR = 0,
    VG_BAD_HANDLE_ERROR = 0x1000,
    VG_ILLEGAL_ARGUMENT_ERROR = 0x1001,
    VG_OUT_OF_MEMORY_ERROR = 0x1002,
    VG_PATH_CAPABILITY_ERROR = 0x1003,
    VG_UNSUPPORTED_IMAGE_FORMAT_ERROR = 0x1004,
    VG_UNSUPPORTED_PATH_FORMAT_ERROR = 0x1005,
    VG_IMAGE_IN_USE_ERROR = 0x1006,
    VG_NO_CONTEXT_ERROR = 0x1007,
    VG_ERROR_CODE_FORCE_SIZE = VG_MAX_ENUM
} VGErrorCode;

// The values are not in listing order (VG_COLOR_TRANSFORM is 0x1170 but stands before 0x1110), so
// don't test for a range by first and last name.
typedef enum {
    VG_MATRIX_MODE = 0x1100,
    VG_FILL_RULE = 0x1101,
    VG_IMAGE_QUALITY = 0x1102,
    VG_RENDERING_QUALITY = 0x1103,
    VG_BLEND_MODE = 0x1104,
    VG_IMAGE_MODE = 0x1105,
    // Takes four integers per rectangle. The context has room for 32 rectangles, thus 128 values;
    // a count of 8 passed to kvgSetiv describes two rectangles.
    VG_SCISSOR_RECTS = 0x1106,
    VG_COLOR_TRANSFORM = 0x1170,
    // Eight floats, four channel scales followed by four biases. The initial 1, 1, 1, 1, 0, 0, 0,
    // 0 leaves colours unchanged.
    VG_COLOR_TRANSFORM_VALUES = 0x1171,
    VG_STROKE_LINE_WIDTH = 0x1110,
    VG_STROKE_CAP_STYLE = 0x1111,
    VG_STROKE_JOIN_STYLE = 0x1112,
    VG_STROKE_MITER_LIMIT = 0x1113,
    VG_STROKE_DASH_PATTERN = 0x1114,
    VG_STROKE_DASH_PHASE = 0x1115,
    VG_STROKE_DASH_PHASE_RESET = 0x1116,
    VG_TILE_FILL_COLOR = 0x1120,
    VG_CLEAR_COLOR = 0x1121,
    VG_GLYPH_ORIGIN = 0x1122,
    VG_MASKING = 0x1130,
    VG_SCISSORING = 0x1131,
    VG_PIXEL_LAYOUT = 0x1140,
    VG_SCREEN_LAYOUT = 0x1141,
    VG_FILTER_FORMAT_LINEAR = 0x1150,
    VG_FILTER_FORMAT_PREMULTIPLIED = 0x1151,
    VG_FILTER_CHANNEL_MASK = 0x1152,
    // The layer's own limits are constants in KvgCore.h: 32 scissor rectangles, 16 dash entries,
    // 32 ramp stops. Images and surfaces are bounded both by side (8192) and by pixel count
    // (16777216), so 8192 x 2048 just fits while 8192 x 8192 does not.
    VG_MAX_SCISSOR_RECTS = 0x1160,
    VG_MAX_DASH_COUNT = 0x1161,
    VG_MAX_KERNEL_SIZE = 0x1162,
    VG_MAX_SEPARABLE_KERNEL_SIZE = 0x1163,
    VG_MAX_COLOR_RAMP_STOPS = 0x1164,
    VG_MAX_IMAGE_WIDTH = 0x1165,
    VG_MAX_IMAGE_HEIGHT = 0x1166,
    VG_MAX_IMAGE_PIXELS = 0x1167,
    VG_MAX_IMAGE_BYTES = 0x1168,
    VG_MAX_FLOAT = 0x1169,
    VG_MAX_GAUSSIAN_STD_DEVIATION = 0x116A,
    VG_PARAM_TYPE_FORCE_SIZE = VG_MAX_ENUM
} VGParamType;

typedef enum {
    VG_RENDERING_QUALITY_NONANTIALIASED = 0x1200,
    VG_RENDERING_QUALITY_FASTER = 0x1201,
    VG_RENDERING_QUALITY_BETTER = 0x1202,
    VG_RENDERING_QUALITY_FORCE_SIZE = VG_MAX_ENUM
} VGRenderingQuality;

typedef enum {
    VG_PIXEL_LAYOUT_UNKNOWN = 0x1300,
    VG_PIXEL_LAYOUT_RGB_VERTICAL = 0x1301,
    VG_PIXEL_LAYOUT_BGR_VERTICAL = 0x1302,
    VG_PIXEL_LAYOUT_RGB_HORIZONTAL = 0x1303,
    VG_PIXEL_LAYOUT_BGR_HORIZONTAL = 0x1304,
    VG_PIXEL_LAYOUT_FORCE_SIZE = VG_MAX_ENUM
} VGPixelLayout;

// The mode picks which matrix the load, get, multiply, translate and scale calls act on. A new
// context starts with the path matrix.
typedef enum {
    VG_MATRIX_PATH_USER_TO_SURFACE = 0x1400,
    VG_MATRIX_IMAGE_USER_TO_SURFACE = 0x1401,
    VG_MATRIX_FILL_PAINT_TO_USER = 0x1402,
    VG_MATRIX_STROKE_PAINT_TO_USER = 0x1403,
    VG_MATRIX_GLYPH_USER_TO_SURFACE = 0x1404,
    VG_MATRIX_MODE_FORCE_SIZE = VG_MAX_ENUM
} VGMatrixMode;

typedef enum {
    VG_PATH_DATATYPE_S_8 = 0,
    VG_PATH_DATATYPE_S_16 = 1,
    VG_PATH_DATATYPE_S_32 = 2,
    VG_PATH_DATATYPE_F = 3,
    VG_PATH_DATATYPE_FORCE_SIZE = VG_MAX_ENUM
} VGPathDatatype;

typedef enum { VG_ABSOLUTE = 0, VG_RELATIVE = 1,
    VG_PATH_ABS_REL_FORCE_SIZE = VG_MAX_ENUM
} VGPathAbsRel;

// Codes are shifted left by one to leave bit 0 for VG_ABSOLUTE or VG_RELATIVE. Each segment takes
// a set number of coordinates: none for close, two for move, line and smooth quadratic, one for
// horizontal and vertical lines, four for quadratic and smooth cubic, six for cubic, five for
// arcs.
typedef enum {
    VG_CLOSE_PATH = (0 << 1),
    VG_MOVE_TO = (1 << 1),
    VG_LINE_TO = (2 << 1),
    VG_HLINE_TO = (3 << 1),
    VG_VLINE_TO = (4 << 1),
    VG_QUAD_TO = (5 << 1),
    VG_CUBIC_TO = (6 << 1),
    VG_SQUAD_TO = (7 << 1),
    VG_SCUBIC_TO = (8 << 1),
    VG_SCCWARC_TO = (9 << 1),
    VG_SCWARC_TO = (10 << 1),
    VG_LCCWARC_TO = (11 << 1),
    VG_LCWARC_TO = (12 << 1),
    VG_PATH_SEGMENT_FORCE_SIZE = VG_MAX_ENUM
} VGPathSegment;

// The bytes given to kvgAppendPathData. VG_LINE_TO_REL is 4 | 1 = 5; masking with 1 gives back the
// relative flag, and clearing that bit gives the segment. The largest, VG_LCWARC_TO_REL, is 25,
// well within a VGubyte.
typedef enum {
    VG_MOVE_TO_ABS = VG_MOVE_TO | VG_ABSOLUTE,
    VG_MOVE_TO_REL = VG_MOVE_TO | VG_RELATIVE,
    VG_LINE_TO_ABS = VG_LINE_TO | VG_ABSOLUTE,
    VG_LINE_TO_REL = VG_LINE_TO | VG_RELATIVE,
    VG_HLINE_TO_ABS = VG_HLINE_TO | VG_ABSOLUTE,
    VG_HLINE_TO_REL = VG_HLINE_TO | VG_RELATIVE,
    VG_VLINE_TO_ABS = VG_VLINE_TO | VG_ABSOLUTE,
    VG_VLINE_TO_REL = VG_VLINE_TO | VG_RELATIVE,
    VG_QUAD_TO_ABS = VG_QUAD_TO | VG_ABSOLUTE,
    VG_QUAD_TO_REL = VG_QUAD_TO | VG_RELATIVE,
    VG_CUBIC_TO_ABS = VG_CUBIC_TO | VG_ABSOLUTE,
    VG_CUBIC_TO_REL = VG_CUBIC_TO | VG_RELATIVE,
    VG_SQUAD_TO_ABS = VG_SQUAD_TO | VG_ABSOLUTE,
    VG_SQUAD_TO_REL = VG_SQUAD_TO | VG_RELATIVE,
    VG_SCUBIC_TO_ABS = VG_SCUBIC_TO | VG_ABSOLUTE,
    VG_SCUBIC_TO_REL = VG_SCUBIC_TO | VG_RELATIVE,
    VG_SCCWARC_TO_ABS = VG_SCCWARC_TO | VG_ABSOLUTE,
    VG_SCCWARC_TO_REL = VG_SCCWARC_TO | VG_RELATIVE,
    VG_SCWARC_TO_ABS = VG_SCWARC_TO | VG_ABSOLUTE,
    VG_SCWARC_TO_REL = VG_SCWARC_TO | VG_RELATIVE,
    VG_LCCWARC_TO_ABS = VG_LCCWARC_TO | VG_ABSOLUTE,
    VG_LCCWARC_TO_REL = VG_LCCWARC_TO | VG_RELATIVE,
    VG_LCWARC_TO_ABS = VG_LCWARC_TO | VG_ABSOLUTE,
    VG_LCWARC_TO_REL = VG_LCWARC_TO | VG_RELATIVE,
    VG_PATH_COMMAND_FORCE_SIZE = VG_MAX_ENUM
} VGPathCommand;

typedef enum {
    VG_PATH_CAPABILITY_APPEND_FROM = (1 << 0),
    VG_PATH_CAPABILITY_APPEND_TO = (1 << 1),
    VG_PATH_CAPABILITY_MODIFY = (1 << 2),
    VG_PATH_CAPABILITY_TRANSFORM_FROM = (1 << 3),
    VG_PATH_CAPABILITY_TRANSFORM_TO = (1 << 4),
    VG_PATH_CAPABILITY_INTERPOLATE_FROM = (1 << 5),
    VG_PATH_CAPABILITY_INTERPOLATE_TO = (1 << 6),
    VG_PATH_CAPABILITY_PATH_LENGTH = (1 << 7),
    VG_PATH_CAPABILITY_POINT_ALONG_PATH = (1 << 8),
    VG_PATH_CAPABILITY_TANGENT_ALONG_PATH = (1 << 9),
    VG_PATH_CAPABILITY_PATH_BOUNDS = (1 << 10),
    VG_PATH_CAPABILITY_PATH_TRANSFORMED_BOUNDS = (1 << 11),
    // Sets bits 0 to 11, which is 0xFFF. A new capability bit needs a larger shift here too.
    VG_PATH_CAPABILITY_ALL = (1 << 12) - 1,
    VG_PATH_CAPABILITIES_FORCE_SIZE = VG_MAX_ENUM
} VGPathCapabilities;

typedef enum {
    VG_PATH_FORMAT = 0x1600,
    VG_PATH_DATATYPE = 0x1601,
    VG_PATH_SCALE = 0x1602,
    VG_PATH_BIAS = 0x1603,
    VG_PATH_NUM_SEGMENTS = 0x1604,
    VG_PATH_NUM_COORDS = 0x1605,
    VG_PATH_PARAM_TYPE_FORCE_SIZE = VG_MAX_ENUM
} VGPathParamType;

typedef enum { VG_CAP_BUTT = 0x1700, VG_CAP_ROUND = 0x1701, VG_CAP_SQUARE = 0x1702,
    VG_CAP_STYLE_FORCE_SIZE = VG_MAX_ENUM
} VGCapStyle;
typedef enum { VG_JOIN_MITER = 0x1800, VG_JOIN_ROUND = 0x1801, VG_JOIN_BEVEL = 0x1802,
    VG_JOIN_STYLE_FORCE_SIZE = VG_MAX_ENUM
} VGJoinStyle;
typedef enum { VG_EVEN_ODD = 0x1900, VG_NON_ZERO = 0x1901,
    VG_FILL_RULE_FORCE_SIZE = VG_MAX_ENUM
} VGFillRule;
typedef enum { VG_STROKE_PATH = (1 << 0), VG_FILL_PATH = (1 << 1),
    VG_PAINT_MODE_FORCE_SIZE = VG_MAX_ENUM
} VGPaintMode;

typedef enum {
    VG_PAINT_TYPE = 0x1A00,
    VG_PAINT_COLOR = 0x1A01,
    VG_PAINT_COLOR_RAMP_SPREAD_MODE = 0x1A02,
    // Has the highest value of the group although it is listed in the middle.
    VG_PAINT_COLOR_RAMP_PREMULTIPLIED = 0x1A07,
    // Five floats per stop, the offset and then red, green, blue and alpha, so the 32 stops a
    // paint can hold take 160 floats.
    VG_PAINT_COLOR_RAMP_STOPS = 0x1A03,
    VG_PAINT_LINEAR_GRADIENT = 0x1A04,
    VG_PAINT_RADIAL_GRADIENT = 0x1A05,
    VG_PAINT_PATTERN_TILING_MODE = 0x1A06,
    VG_PAINT_PARAM_TYPE_FORCE_SIZE = VG_MAX_ENUM
} VGPaintParamType;

typedef enum {
    VG_PAINT_TYPE_COLOR = 0x1B00,
    VG_PAINT_TYPE_LINEAR_GRADIENT = 0x1B01,
    VG_PAINT_TYPE_RADIAL_GRADIENT = 0x1B02,
    VG_PAINT_TYPE_PATTERN = 0x1B03,
    VG_PAINT_TYPE_FORCE_SIZE = VG_MAX_ENUM
} VGPaintType;

typedef enum {
    VG_COLOR_RAMP_SPREAD_PAD = 0x1C00,
    VG_COLOR_RAMP_SPREAD_REPEAT = 0x1C01,
    VG_COLOR_RAMP_SPREAD_REFLECT = 0x1C02,
    VG_COLOR_RAMP_SPREAD_MODE_FORCE_SIZE = VG_MAX_ENUM
} VGColorRampSpreadMode;

typedef enum { VG_TILE_FILL = 0x1D00, VG_TILE_PAD = 0x1D01, VG_TILE_REPEAT = 0x1D02, VG_TILE_REFLECT = 0x1D03,
    VG_TILING_MODE_FORCE_SIZE = VG_MAX_ENUM
} VGTilingMode;

// The low bits choose the base layout, bit 6 moves alpha or the unused channel to the front, and
// bit 7 swaps red and blue: VG_sABGR_8888 is 1 | 64 | 128 = 193. Names run from the most
// significant bits down, so on a little-endian machine VG_sRGBA_8888 lies in memory as A, B, G, R,
// and VG_sABGR_8888 is the one for R, G, B, A bytes.
typedef enum {
    VG_sRGBX_8888 = 0,
    VG_sRGBA_8888 = 1,
    VG_sRGBA_8888_PRE = 2,
    VG_sRGB_565 = 3,
    VG_sRGBA_5551 = 4,
    VG_sRGBA_4444 = 5,
    VG_sL_8 = 6,
    VG_lRGBX_8888 = 7,
    VG_lRGBA_8888 = 8,
    VG_lRGBA_8888_PRE = 9,
    VG_lL_8 = 10,
    VG_A_8 = 11,
    VG_BW_1 = 12,
    VG_A_1 = 13,
    VG_A_4 = 14,
    VG_sXRGB_8888 = 0 | (1 << 6),
    VG_sARGB_8888 = 1 | (1 << 6),
    VG_sARGB_8888_PRE = 2 | (1 << 6),
    VG_sARGB_1555 = 4 | (1 << 6),
    VG_sARGB_4444 = 5 | (1 << 6),
    VG_lXRGB_8888 = 7 | (1 << 6),
    VG_lARGB_8888 = 8 | (1 << 6),
    VG_lARGB_8888_PRE = 9 | (1 << 6),
    VG_sBGRX_8888 = 0 | (1 << 7),
    VG_sBGRA_8888 = 1 | (1 << 7),
    VG_sBGRA_8888_PRE = 2 | (1 << 7),
    VG_sBGR_565 = 3 | (1 << 7),
    VG_sBGRA_5551 = 4 | (1 << 7),
    VG_sBGRA_4444 = 5 | (1 << 7),
    VG_lBGRX_8888 = 7 | (1 << 7),
    VG_lBGRA_8888 = 8 | (1 << 7),
    VG_lBGRA_8888_PRE = 9 | (1 << 7),
    VG_sXBGR_8888 = 0 | (1 << 6) | (1 << 7),
    VG_sABGR_8888 = 1 | (1 << 6) | (1 << 7),
    VG_sABGR_8888_PRE = 2 | (1 << 6) | (1 << 7),
    VG_sABGR_1555 = 4 | (1 << 6) | (1 << 7),
    VG_sABGR_4444 = 5 | (1 << 6) | (1 << 7),
    VG_lXBGR_8888 = 7 | (1 << 6) | (1 << 7),
    VG_lABGR_8888 = 8 | (1 << 6) | (1 << 7),
    VG_lABGR_8888_PRE = 9 | (1 << 6) | (1 << 7),
    VG_IMAGE_FORMAT_FORCE_SIZE = VG_MAX_ENUM
} VGImageFormat;

// One bit each because kvgCreateImage takes a set of allowed qualities, while VG_IMAGE_QUALITY on
// the context takes a single one.
typedef enum {
    VG_IMAGE_QUALITY_NONANTIALIASED = (1 << 0),
    VG_IMAGE_QUALITY_FASTER = (1 << 1),
    VG_IMAGE_QUALITY_BETTER = (1 << 2),
    VG_IMAGE_QUALITY_FORCE_SIZE = VG_MAX_ENUM
} VGImageQuality;

typedef enum { VG_IMAGE_FORMAT = 0x1E00, VG_IMAGE_WIDTH = 0x1E01, VG_IMAGE_HEIGHT = 0x1E02,
    VG_IMAGE_PARAM_TYPE_FORCE_SIZE = VG_MAX_ENUM
} VGImageParamType;

typedef enum {
    VG_DRAW_IMAGE_NORMAL = 0x1F00,
    VG_DRAW_IMAGE_MULTIPLY = 0x1F01,
    VG_DRAW_IMAGE_STENCIL = 0x1F02,
    VG_IMAGE_MODE_FORCE_SIZE = VG_MAX_ENUM
} VGImageMode;

typedef enum { VG_RED = (1 << 3), VG_GREEN = (1 << 2), VG_BLUE = (1 << 1), VG_ALPHA = (1 << 0),
    VG_IMAGE_CHANNEL_FORCE_SIZE = VG_MAX_ENUM
} VGImageChannel;

typedef enum {
    VG_BLEND_SRC = 0x2000,
    VG_BLEND_SRC_OVER = 0x2001,
    VG_BLEND_DST_OVER = 0x2002,
    VG_BLEND_SRC_IN = 0x2003,
    VG_BLEND_DST_IN = 0x2004,
    VG_BLEND_MULTIPLY = 0x2005,
    VG_BLEND_SCREEN = 0x2006,
    VG_BLEND_DARKEN = 0x2007,
    VG_BLEND_LIGHTEN = 0x2008,
    VG_BLEND_ADDITIVE = 0x2009,
    VG_BLEND_MODE_FORCE_SIZE = VG_MAX_ENUM
} VGBlendMode;

typedef enum { VG_VENDOR = 0x2300, VG_RENDERER = 0x2301, VG_VERSION = 0x2302, VG_EXTENSIONS = 0x2303,
    VG_STRING_ID_FORCE_SIZE = VG_MAX_ENUM
} VGStringID;

// The functions the layer implements.
KVG_API VGErrorCode kvgGetError(void);

KVG_API void kvgSetf(VGParamType type, VGfloat value);
KVG_API void kvgSeti(VGParamType type, VGint value);
// The count is the number of floats, not of stops, rectangles or other groups.
KVG_API void kvgSetfv(VGParamType type, VGint count, VGfloat const* values);
KVG_API void kvgSetiv(VGParamType type, VGint count, VGint const* values);
// The parameter name is a plain integer because its enumeration depends on the kind of object
// behind the handle.
KVG_API void kvgSetParameteri(VGHandle object, VGint paramType, VGint value);
KVG_API void kvgSetParameterfv(VGHandle object, VGint paramType, VGint count, VGfloat const* values);

// Nine floats, column by column: a translation by (10, 20) puts 10 and 20 in elements 6 and 7, not
// 2 and 5.
KVG_API void kvgLoadMatrix(VGfloat const* m);
KVG_API void kvgGetMatrix(VGfloat* m);
KVG_API void kvgMultMatrix(VGfloat const* m);
// Multiplies on the right of the current matrix, as kvgMultMatrix and kvgScale do, so the last
// call acts on points first: translating by 10 and then scaling by 2 sends x = 3 to 2 * 3 + 10 =
// 16.
KVG_API void kvgTranslate(VGfloat tx, VGfloat ty);
KVG_API void kvgScale(VGfloat sx, VGfloat sy);

// Scale and bias turn stored coordinates into real ones: with scale 0.5 and bias 1, a stored 6
// means 4.
KVG_API VGPath kvgCreatePath(VGint pathFormat, VGPathDatatype datatype, VGfloat scale, VGfloat bias,
                             VGint segmentCapacityHint, VGint coordCapacityHint, VGbitfield capabilities);
KVG_API void kvgClearPath(VGPath path, VGbitfield capabilities);
KVG_API void kvgDestroyPath(VGPath path);
KVG_API void kvgRemovePathCapabilities(VGPath path, VGbitfield capabilities);
// No coordinate count is passed; it follows from the segments. Move, line and close need 2 + 2 + 0
// = 4 values, and pathData must hold them in the path's own datatype, which the void pointer hides
// from the compiler.
KVG_API void kvgAppendPathData(VGPath dstPath, VGint numSegments, VGubyte const* pathSegments, void const* pathData);
KVG_API void kvgDrawPath(VGPath path, VGbitfield paintModes);

KVG_API VGPaint kvgCreatePaint(void);
KVG_API void kvgDestroyPaint(VGPaint paint);
KVG_API void kvgSetPaint(VGPaint paint, VGbitfield paintModes);
// Packed as 0xRRGGBBAA: 0xFF000080 is red with alpha 128 / 255, about one half.
KVG_API void kvgSetColor(VGPaint paint, VGuint rgba);
// The paint holds its own reference to the pattern's pixels, so they outlive the image handle. The
// pattern shows only while the paint type is VG_PAINT_TYPE_PATTERN.
KVG_API void kvgPaintPattern(VGPaint paint, VGImage pattern);

KVG_API VGImage kvgCreateImage(VGImageFormat format, VGint width, VGint height, VGbitfield allowedQuality);
KVG_API void kvgDestroyImage(VGImage image);
// The stride is in bytes. In OpenVG y counts up from the bottom row, whereas the layer stores rows
// top first: in an image 4 rows high, y = 0 is stored row 3.
KVG_API void kvgImageSubData(VGImage image, void const* data, VGint dataStride, VGImageFormat dataFormat, VGint x,
                             VGint y, VGint width, VGint height);
// Shares the parent's pixels at an offset instead of copying them, so a write through either image
// shows in the other.
KVG_API VGImage kvgChildImage(VGImage parent, VGint x, VGint y, VGint width, VGint height);
KVG_API void kvgCopyImage(VGImage dst, VGint dx, VGint dy, VGImage src, VGint sx, VGint sy, VGint width,
                          VGint height, VGboolean dither);
KVG_API void kvgDrawImage(VGImage image);
KVG_API void kvgClear(VGint x, VGint y, VGint width, VGint height);
// Rows come bottom first as OpenVG has it, unlike kvgReadMemoryWindow, which gives the top row
// first.
KVG_API void kvgReadPixels(void* data, VGint dataStride, VGImageFormat dataFormat, VGint sx, VGint sy, VGint width,
                           VGint height);

#ifdef __cplusplus
}
#endif

#endif
