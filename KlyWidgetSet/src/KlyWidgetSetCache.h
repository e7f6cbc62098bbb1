#ifndef KLY_WIDGET_SET_CACHE_H
#define KLY_WIDGET_SET_CACHE_H

#include "KlyWidgetLibraryRecords.h"

class KlyViewFactory;

// The 26 curve types in table order.
enum KlyCurveKind
{
    KlyCurveConstS32,
    KlyCurveConstColor,
    KlyCurveConstBool,
    KlyCurveConstFloat,
    KlyCurveLinearInterpolationS32,
    KlyCurveLinearInterpolationColor,
    KlyCurveLinearInterpolationFloat,
    KlyCurveSlowStartS32,
    KlyCurveSlowStartColor,
    KlyCurveSlowStartFloat,
    KlyCurveFastStartS32,
    KlyCurveFastStartColor,
    KlyCurveFastStartFloat,
    KlyCurveQuadraticS32,
    KlyCurveQuadraticColor,
    KlyCurveQuadraticFloat,
    KlyCurveSinusS32,
    KlyCurveSinusColor,
    KlyCurveSinusFloat,
    KlyCurveLinearS32,
    KlyCurveLinearColor,
    KlyCurveLinearFloat,
    KlyCurveScriptBool,
    KlyCurveScriptS32,
    KlyCurveScriptColor,
    KlyCurveScriptFloat,
    KlyCurveKindCount
};

// What a curve type shares among its objects of one view factory: its value
// references (in the order of its family's property names), the two target
// references and the factory's first-call flag.
struct KlyCurveTypeRefs
{
    PropertyRef value[4];
    PropertyRef targetRead;
    PropertyRef targetWrite;
    bool firstCallDone;
};

// The references of `KlyDelayedFixedCurve` every curve reads (resolved at
// the first curve's construction; the class indices are the factory's).
struct KlyCurveBaseRefs
{
    PropertyRef delay, duration, alternating, repeat, enabled, relative;
    bool resolved;
};

// The label line counter's references (widget and feature properties and the
// two class indices).
struct KlyLineCounterRefs
{
    PropertyRef text, font, horizontalAlign, verticalAlign, width, height;
    PropertyRef lineGap, maxLineCount;
    uint16_t multiLineFeature;
    uint16_t labelType;
};

// The per-view-factory state of the standard widget set: the class and
// property indices of two models differ, so nothing of it is shared between
// view factories.
struct KlyViewFactoryCache
{
    KlyViewFactory* factory;
    KlyViewFactoryCache* next;
    KlyCurveTypeRefs curves[KlyCurveKindCount];
    KlyCurveBaseRefs curveBase;
    KlyLineCounterRefs lines;
};

namespace klyws {

// The entry of the view factory, made on first use; null for a null factory
// or when memory runs out. Safe from several threads.
KlyViewFactoryCache* cacheFor(KlyViewFactory* factory);
// Drops the entry of a factory (a new factory announced at the address of a
// destroyed one starts afresh).
void forgetCache(KlyViewFactory* factory);
void forgetAllCaches();

// The curve type's name ("KlyConstCurveS32", ...).
char const* curveTypeName(KlyCurveKind kind);

} // namespace klyws

#endif
