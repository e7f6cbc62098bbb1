#ifndef KLY_STANDARD_FACTORIES_H
#define KLY_STANDARD_FACTORIES_H

#include "KlyWidgetLibraryRecords.h"

class KlyAnimationObject;
class KlyApplicationWindow;
class KlyParallelAnimation;
class KlyViewFactory;
class KlyWidgetModel;

// The create and destroy functions of the standard widget set's descriptors
// that have behaviour of their own.
#define KLYWS_CURVE_FACTORIES(X)                                                                                  \
    X(ConstCurveS32) X(ConstCurveColor) X(ConstCurveBool) X(ConstCurveFloat) X(LinearInterpolationS32)             \
    X(LinearInterpolationColor) X(LinearInterpolationFloat) X(SlowStartS32) X(SlowStartColor) X(SlowStartFloat)  \
    X(FastStartS32) X(FastStartColor) X(FastStartFloat) X(QuadraticCurveS32) X(QuadraticCurveColor)              \
    X(QuadraticCurveFloat) X(SinusCurveS32) X(SinusCurveColor) X(SinusCurveFloat) X(LinearCurveS32)              \
    X(LinearCurveColor) X(LinearCurveFloat) X(ScriptCurveBool) X(ScriptCurveS32) X(ScriptCurveColor)             \
    X(ScriptCurveFloat)

#define KLYWS_DECLARE_CURVE_FACTORY(name) \
    KlyWidgetImplementation* klyCreate##name(KlyCreationRecord* record, KlyWidgetModel* widget);
KLYWS_CURVE_FACTORIES(KLYWS_DECLARE_CURVE_FACTORY)
#undef KLYWS_DECLARE_CURVE_FACTORY

KlyWidgetImplementation* klyCreateParallelAnimation(KlyCreationRecord* record, KlyWidgetModel* widget);
KlyWidgetImplementation* klyCreateInstantiator(KlyCreationRecord* record, KlyWidgetModel* widget);
KlyWidgetImplementation* klyCreateApplicationWindow(KlyCreationRecord* record, KlyWidgetModel* widget);
// Every widget type's destroy function: destructor, then the block is freed.
void klyDestroyWidgetImplementation(KlyWidgetImplementation* implementation);

KlyWidgetImplementation* klyCreateMultistate(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
void klyDestroyMultistate(KlyWidgetImplementation* implementation);
KlyWidgetImplementation* klyCreateButtongroup(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
void klyDestroyButtongroup(KlyWidgetImplementation* implementation);
KlyWidgetImplementation* klyCreateRotarybutton(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
void klyDestroyRotarybutton(KlyWidgetImplementation* implementation);
KlyWidgetImplementation* klyCreateGestures(KlyWidgetFeatureModel* feature, KlyCreationRecord* record);
void klyDestroyGestures(KlyWidgetImplementation* implementation);

// The objects of this library's widgets, answered by their makers: the view
// factory makes a widget's object with the create function of the
// descriptor it answers for the widget's class, whatever bases the view file
// gives the classes, so that function tells the object's class.
namespace klyws {

// The animation object of the widget when its descriptor's create function
// is the parallel animation's or a curve's, else null. `container`, when not
// null, is set to the parallel animation (the same object) or null.
KlyAnimationObject* animationObjectOf(KlyViewFactory* factory, KlyWidgetModel* widget,
                                      KlyParallelAnimation** container = nullptr);
// The application window object of the widget when its descriptor's create
// function is the application window's, else null.
KlyApplicationWindow* applicationWindowOf(KlyViewFactory* factory, KlyWidgetModel* widget);

} // namespace klyws

#endif
