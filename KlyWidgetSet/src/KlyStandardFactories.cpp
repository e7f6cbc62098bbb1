/*
 * Creates and destroys the objects behind widgets and widget features, and tells from a widget's
 * create function which class its object has. Creation takes a block from KlyMemoryManager and
 * constructs the object in it; a failure is traced and comes back as null, so callers must check.
 * Curve creation also uses the view factory's cache, whose property references are resolved at
 * most once for a kind. The lookups at the end compare the create function in the widget's
 * descriptor with the functions defined here, and cast the implementation only on a match.
 */
#include "KlyStandardFactories.h"

#include <new>

#include "KlyWidgetSetCache.h"
#include "KlyWidgetSetProps.h"
#include "KlyWidgetSetTrace.h"
#include "animation/KlyCurves.h"
#include "animation/KlyParallelAnimation.h"
#include "features/KlyInstantiatorWidget.h"
#include "features/KlyStatefulFeatures.h"
#include "gestures/KlyGestures.h"
#include "input/KlyApplicationWindow.h"
#include "memory/KlyMemoryManager.h"

namespace {

void failed(char const* what)
{
    KLYWS_TRACE(KLY_WidgetSet, kly::tracing::TraceLevelError, s.appendUTF8("[createWidget<T>] Failure in creating ");
                s.appendUTF8(what));
}

// Arguments are taken by value, so a constructor with a reference parameter would bind to a copy
// that dies on return; pass pointers for anything the object keeps. Objects made here must end in
// destroy(), not in delete, because the block belongs to KlyMemoryManager.
template <typename T, typename... A>
T* make(A... args)
{
    void* block = KlyMemoryManager::allocMem(sizeof(T));
    if (block == nullptr)
        return nullptr;
    return new (block) T(args...);
}

KlyWidgetImplementation* createCurve(KlyCurveKind kind, KlyCreationRecord* record, KlyWidgetModel* widget)
{
    KlyViewFactory* factory = klyws::viewFactoryOf(record);
    KlyViewFactoryCache* cache = klyws::cacheFor(factory);
    // The curve receives pointers into the cache, not copies, so curves of one kind made with the
    // same cache share a single reference entry. Without a cache nothing is allocated, and the
    // null curve takes the failure path below.
    KlyDelayedFixedCurve* curve = cache != nullptr ? make<KlyDelayedFixedCurve>(record, widget, kind, &cache->curves[kind], &cache->curveBase) : nullptr;
    if (curve == nullptr)
    {
        failed("widget");
        return nullptr;
    }
    // The cache can't be null here, since a null cache left curve null and returned above.
    KlyCurveTypeRefs& refs = cache->curves[kind];
    // For example, when two curves of such a kind are created with one cache, the first call
    // resolves the references and sets the flag, and the second skips the loop.
    if (klyws::resolvesOnFirstCall(kind) && !refs.firstCallDone)
    {
        // Entries without a property name are unused slots and are passed over.
        for (PropertyRef& r : refs.value)
            if (r.propertyName != nullptr)
                klyws::resolve(factory, r);
        refs.firstCallDone = true;
    }
    return curve;
}

template <typename T>
KlyWidgetImplementation* createFeature(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
{
    T* object = make<T>(feature, record);
    if (object == nullptr)
        failed("feature");
    return object;
}

// Counterpart of make(): runs the destructor, then returns the block. The block is freed through
// the base pointer, so the base must lie at the very start of the object, and a derived destructor
// runs only if the base's is virtual. Null is accepted.
void destroy(KlyWidgetImplementation* implementation)
{
    if (implementation == nullptr)
        return;
    implementation->~KlyWidgetImplementation();
    KlyMemoryManager::freeMem(implementation);
}

} // namespace

// The name is pasted twice: QuadraticCurveS32 yields the function klyCreateQuadraticCurveS32 and
// the constant KlyCurveQuadraticCurveS32Kind, which maps to KlyCurveQuadraticS32. A listed name
// without such a constant doesn't compile.
#define KLYWS_DEFINE_CURVE_FACTORY(name)                                                  \
    KlyWidgetImplementation* klyCreate##name(KlyCreationRecord* record, KlyWidgetModel* widget) \
    {                                                                                     \
        return createCurve(KlyCurve##name##Kind, record, widget);                         \
    }
namespace {
// The kinds under the factories' names.
KlyCurveKind const KlyCurveConstCurveS32Kind = KlyCurveConstS32;
KlyCurveKind const KlyCurveConstCurveColorKind = KlyCurveConstColor;
KlyCurveKind const KlyCurveConstCurveBoolKind = KlyCurveConstBool;
KlyCurveKind const KlyCurveConstCurveFloatKind = KlyCurveConstFloat;
KlyCurveKind const KlyCurveLinearInterpolationS32Kind = KlyCurveLinearInterpolationS32;
KlyCurveKind const KlyCurveLinearInterpolationColorKind = KlyCurveLinearInterpolationColor;
KlyCurveKind const KlyCurveLinearInterpolationFloatKind = KlyCurveLinearInterpolationFloat;
KlyCurveKind const KlyCurveSlowStartS32Kind = KlyCurveSlowStartS32;
KlyCurveKind const KlyCurveSlowStartColorKind = KlyCurveSlowStartColor;
KlyCurveKind const KlyCurveSlowStartFloatKind = KlyCurveSlowStartFloat;
KlyCurveKind const KlyCurveFastStartS32Kind = KlyCurveFastStartS32;
KlyCurveKind const KlyCurveFastStartColorKind = KlyCurveFastStartColor;
KlyCurveKind const KlyCurveFastStartFloatKind = KlyCurveFastStartFloat;
KlyCurveKind const KlyCurveQuadraticCurveS32Kind = KlyCurveQuadraticS32;
KlyCurveKind const KlyCurveQuadraticCurveColorKind = KlyCurveQuadraticColor;
KlyCurveKind const KlyCurveQuadraticCurveFloatKind = KlyCurveQuadraticFloat;
KlyCurveKind const KlyCurveSinusCurveS32Kind = KlyCurveSinusS32;
KlyCurveKind const KlyCurveSinusCurveColorKind = KlyCurveSinusColor;
KlyCurveKind const KlyCurveSinusCurveFloatKind = KlyCurveSinusFloat;
KlyCurveKind const KlyCurveLinearCurveS32Kind = KlyCurveLinearS32;
KlyCurveKind const KlyCurveLinearCurveColorKind = KlyCurveLinearColor;
KlyCurveKind const KlyCurveLinearCurveFloatKind = KlyCurveLinearFloat;
KlyCurveKind const KlyCurveScriptCurveBoolKind = KlyCurveScriptBool;
KlyCurveKind const KlyCurveScriptCurveS32Kind = KlyCurveScriptS32;
KlyCurveKind const KlyCurveScriptCurveColorKind = KlyCurveScriptColor;
KlyCurveKind const KlyCurveScriptCurveFloatKind = KlyCurveScriptFloat;
} // namespace
KLYWS_CURVE_FACTORIES(KLYWS_DEFINE_CURVE_FACTORY)
#undef KLYWS_DEFINE_CURVE_FACTORY

KlyWidgetImplementation* klyCreateParallelAnimation(KlyCreationRecord* record, KlyWidgetModel* widget)
{
    KlyParallelAnimation* object = make<KlyParallelAnimation>(record, widget);
    if (object == nullptr)
        failed("widget");
    return object;
}

namespace {

#define KLYWS_CURVE_FACTORY_ADDRESS(name) &klyCreate##name,
// Built from the same list as the functions themselves, so a curve added to the list is recognised
// by animationObjectOf() without a further edit.
KlyWidgetCreateFunction const s_curveFactories[] = {KLYWS_CURVE_FACTORIES(KLYWS_CURVE_FACTORY_ADDRESS)};
#undef KLYWS_CURVE_FACTORY_ADDRESS

// The create function of the descriptor the factory answers for the
// widget's class, when the widget has an object.
KlyWidgetCreateFunction makerOf(KlyViewFactory* factory, KlyWidgetModel* widget)
{
    // A non-null result therefore implies a non-null implementation, which lets the callers cast
    // it without checking again.
    if (factory == nullptr || widget == nullptr || widget->getImplementation() == nullptr)
        return nullptr;
    WidgetTypeDescriptor const* descriptor = factory->getWidgetDescriptor(widget->getId());
    return descriptor != nullptr ? descriptor->create : nullptr;
}

} // namespace

// The create function serves as the type tag, so the factory passed in must be the one whose
// descriptor produced the widget's object; the casts are not checked at run time. The container
// output is cleared first and is set only for a parallel animation, so it is null for a plain
// curve or no match.
KlyAnimationObject* klyws::animationObjectOf(KlyViewFactory* factory, KlyWidgetModel* widget,
                                             KlyParallelAnimation** container)
{
    if (container != nullptr)
        *container = nullptr;
    KlyWidgetCreateFunction const maker = makerOf(factory, widget);
    if (maker == nullptr)
        return nullptr;
    if (maker == &klyCreateParallelAnimation)
    {
        KlyParallelAnimation* parallel = static_cast<KlyParallelAnimation*>(widget->getImplementation());
        if (container != nullptr)
            *container = parallel;
        return parallel;
    }
    // All curve factories construct the same class, so one cast fits whichever entry matches.
    for (KlyWidgetCreateFunction curve : s_curveFactories)
        if (maker == curve)
            return static_cast<KlyDelayedFixedCurve*>(widget->getImplementation());
    return nullptr;
}

KlyApplicationWindow* klyws::applicationWindowOf(KlyViewFactory* factory, KlyWidgetModel* widget)
{
    // A null result from makerOf() differs from this address too, so null arguments and widgets
    // without an object also leave here.
    if (makerOf(factory, widget) != &klyCreateApplicationWindow)
        return nullptr;
    return static_cast<KlyApplicationWindow*>(widget->getImplementation());
}

KlyWidgetImplementation* klyCreateInstantiator(KlyCreationRecord* record, KlyWidgetModel* widget)
{
    KlyInstantiatorWidget* object = make<KlyInstantiatorWidget>(record, widget);
    if (object == nullptr)
        failed("widget");
    return object;
}

void klyDestroyWidgetImplementation(KlyWidgetImplementation* implementation)
{
    destroy(implementation);
}

KlyWidgetImplementation* klyCreateMultistate(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
{
    return createFeature<KlyMultiStateFeature>(feature, record);
}
void klyDestroyMultistate(KlyWidgetImplementation* implementation)
{
    destroy(implementation);
}
KlyWidgetImplementation* klyCreateButtongroup(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
{
    return createFeature<KlyButtonGroupFeature>(feature, record);
}
void klyDestroyButtongroup(KlyWidgetImplementation* implementation)
{
    destroy(implementation);
}
KlyWidgetImplementation* klyCreateRotarybutton(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
{
    return createFeature<KlyRotarybuttonFeature>(feature, record);
}
void klyDestroyRotarybutton(KlyWidgetImplementation* implementation)
{
    destroy(implementation);
}

KlyWidgetImplementation* klyCreateApplicationWindow(KlyCreationRecord* record, KlyWidgetModel* widget)
{
    KlyApplicationWindow* object = make<KlyApplicationWindow>(record, widget);
    if (object == nullptr)
        failed("widget");
    return object;
}

// Allocation is left to the holder's own make(), not the template above, yet klyDestroyGestures()
// frees the result through destroy(); the holder must therefore occupy a block from
// KlyMemoryManager.
KlyWidgetImplementation* klyCreateGestures(KlyWidgetFeatureModel* feature, KlyCreationRecord* record)
{
    KlyGestureHolder* holder = KlyGestureHolder::make(feature, record);
    if (holder == nullptr)
        failed("feature");
    return holder;
}
void klyDestroyGestures(KlyWidgetImplementation* implementation)
{
    destroy(implementation);
}
