#ifndef KLY_WIDGET_SET_PROPS_H
#define KLY_WIDGET_SET_PROPS_H

#include <limits.h>
#include <math.h>
#include <stdint.h>

#include "KlyCoreContext.h"
#include "KlyViewFactory.h"
#include "KlyWidgetImplementation.h"
#include "KlyWidgetModel.h"
#include "container/KlyString.h"
#include "types/KlyTypeIds.h"

class KlyCoreRuntime;
class KlyParameterStackImpl;
class KlyUserActionRegistry;

// Property access of the standard widget set's objects: references resolved
// through the view factory, typed reads and writes of widget and feature
// properties, kind tests, names for traces and the checked call of
// function-typed properties.
namespace klyws {

inline PropertyRef makeRef(char const* type, char const* property)
{
    PropertyRef r = {type, 0xFFFFu, property, 0xFFFFu};
    return r;
}

inline KlyViewFactory* viewFactoryOf(KlyCreationRecord const* record)
{
    return record != nullptr && record->widgetContext != nullptr ? record->widgetContext->getViewFactory() : nullptr;
}

// Resolves a widget-type reference once; true when it is resolved.
inline bool resolve(KlyViewFactory* factory, PropertyRef& ref)
{
    if (ref.isResolved())
        return true;
    if (factory == nullptr)
        return false;
    return factory->resolveProperties(&ref, 1);
}

inline bool resolveFeature(KlyViewFactory* factory, PropertyRef& ref)
{
    if (ref.isResolved())
        return true;
    if (factory == nullptr)
        return false;
    return factory->resolveFeatureProperties(&ref, 1);
}

template <typename T>
inline bool read(KlyCoreContext* context, KlyPropertyContainer* container, PropertyRef const& ref, uint32_t type, T& out)
{
    if (container == nullptr || !ref.isResolved())
        return false;
    T value;
    if (container->readValue(context, ref.propertyIndex, type, &value, sizeof(T)) != KlyPropertyStatus::OK)
        return false;
    out = value;
    return true;
}

template <typename T>
inline bool write(KlyCoreContext* context, KlyPropertyContainer* container, PropertyRef const& ref, uint32_t type, T value)
{
    if (container == nullptr || !ref.isResolved())
        return false;
    return container->writeValue(context, ref.propertyIndex, type, &value, sizeof(T)) == KlyPropertyStatus::OK;
}

inline bool readInt(KlyCoreContext* c, KlyPropertyContainer* w, PropertyRef const& r, int32_t& out)
{
    return read(c, w, r, KLY_TYPE_INT32, out);
}
inline bool readBool(KlyCoreContext* c, KlyPropertyContainer* w, PropertyRef const& r, bool& out)
{
    return read(c, w, r, KLY_TYPE_BOOL, out);
}
inline bool readFloat(KlyCoreContext* c, KlyPropertyContainer* w, PropertyRef const& r, float& out)
{
    return read(c, w, r, KLY_TYPE_FLOAT, out);
}

// The feature of the reference's feature class on the widget, or null.
inline KlyWidgetFeatureModel* featureOf(KlyCoreContext* context, KlyWidgetModel* widget, PropertyRef const& ref)
{
    if (widget == nullptr || ref.typeIndex == 0xFFFFu)
        return nullptr;
    return widget->hasFeature(context, ref.typeIndex);
}

inline bool isKindOf(KlyViewFactory* factory, KlyWidgetModel* widget, uint16_t typeIndex)
{
    return factory != nullptr && widget != nullptr && typeIndex != 0xFFFFu && factory->isKindOf(widget->getId(), typeIndex);
}

// The widget's `name` for traces ("" when it cannot be read).
void widgetName(KlyCoreContext* context, KlyWidgetModel* widget, kly::container::String& out);

// Saturating conversions and sums: out-of-range values clamp to int32, NaN
// gives 0.
inline int32_t saturate(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}
inline int32_t saturate(double v)
{
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// The argument and result kinds of a checked script call.
enum ScriptValue
{
    ScriptVoid,
    ScriptInt,   // int32 or a typedef of it (color)
    ScriptBool,
    ScriptFloat,
    ScriptString // string or a typedef of it; the value is `text`
};

// Calls the function-typed property `index` of the container with the
// arguments (pushed first to last, each of its kind; int and bool values
// in `args`) after checking the property's function type: `kinds` are the
// parameters' kinds (an empty list stands for the single void parameter),
// `result` the result's kind. A non-void result is popped into `out` (4
// bytes; 1 for bool). False when the check, a push, the execution or the pop
// fails. A string argument pushes `text`.
bool callScript(KlyCoreContext* context, KlyPropertyContainer* container, uint16_t index,
                ScriptValue const* kinds, int32_t const* args, unsigned count, ScriptValue result, void* out,
                kly::container::String const* text = nullptr);

// A script function of the widget set by name.
struct FunctionBinding
{
    char const* name;
    void (*function)(void* target, KlyParameterStackImpl& stack);
};

// Binds every function of the list that the core's model declares to the
// target: into the registry when one is given, else into the core's table.
void bindFunctions(KlyCoreRuntime* core, KlyUserActionRegistry* registry, void* target, FunctionBinding const* bindings,
                   unsigned count);

// Pops a widget value (pointer width) from the stack; null when none.
KlyWidgetModel* popWidget(KlyParameterStackImpl& stack);
bool popInt(KlyParameterStackImpl& stack, int32_t& out);
bool pushBool(KlyParameterStackImpl& stack, bool value);
bool pushInt(KlyParameterStackImpl& stack, int32_t value);

} // namespace klyws

#endif
