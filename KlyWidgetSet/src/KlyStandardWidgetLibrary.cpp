/*
 * Answers the widget library interface from the static tables in KlyStandardWidgetTables. Each
 * table getter passes a local unsigned to the table function and copies it into the caller's
 * uint32_t count, while the kinds this set lacks report zero and null.
 */
#include "KlyStandardWidgetLibrary.h"

#include "KlyStandardWidgetTables.h"

FunctionDescriptor const* KlyStandardWidgetLibrary::getFunctionDescriptors(uint32_t& count)
{
    unsigned n = 0;
    FunctionDescriptor const* table = klyStandardFunctionDescriptors(n);
    count = n;
    return table;
}

PopupStackDescriptor const* KlyStandardWidgetLibrary::getPopupStackDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

StateDescriptor const* KlyStandardWidgetLibrary::getStateDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

WidgetTypeDescriptor const* KlyStandardWidgetLibrary::getWidgetTypeDescriptors(uint32_t& count)
{
    unsigned n = 0;
    WidgetTypeDescriptor const* table = klyStandardWidgetTypeDescriptors(n);
    count = n;
    return table;
}

FeatureDescriptor const* KlyStandardWidgetLibrary::getFeatureDescriptors(uint32_t& count)
{
    unsigned n = 0;
    FeatureDescriptor const* table = klyStandardFeatureDescriptors(n);
    count = n;
    return table;
}

KlyResourceDescriptor const* KlyStandardWidgetLibrary::getResourceDescriptors(uint32_t& count)
{
    count = 0;
    return nullptr;
}

bool KlyStandardWidgetLibrary::ResolveTypes(KlyTypeManager* typeManager)
{
    // The table functions are called again here because they return mutable pointers. The getters
    // above hand out the same arrays as const, so their callers see what resolving changes.
    unsigned widgets = 0, features = 0, functions = 0;
    WidgetTypeDescriptor* w = klyStandardWidgetTypeDescriptors(widgets);
    FeatureDescriptor* f = klyStandardFeatureDescriptors(features);
    FunctionDescriptor* fn = klyStandardFunctionDescriptors(functions);
    return klyResolveDescriptorTypes(typeManager, w, widgets, f, features, fn, functions);
}
