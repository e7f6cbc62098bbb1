#ifndef KLY_WIDGET_LIBRARY_H
#define KLY_WIDGET_LIBRARY_H

#include <stdint.h>

class KlyTypeManager;
struct FeatureDescriptor;
struct FunctionDescriptor;
struct KlyResourceDescriptor;
struct PopupStackDescriptor;
struct StateDescriptor;
struct WidgetTypeDescriptor;

// What a plug-in brings in widget types, features, script functions and the
// core's own popup-stack, state and resource types, as static descriptor
// tables (interface 251, published at run level 1 with version 0; it lives
// as long as its plug-in). Every table getter writes the number of records
// to `count` and returns the table: 0 and null when the library has none.
//
// Operations in table order.
class KlyWidgetLibrary
{
public:
    virtual FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) = 0;
    virtual PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) = 0;
    virtual StateDescriptor const* getStateDescriptors(uint32_t& count) = 0;
    virtual WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) = 0;
    virtual FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) = 0;
    virtual KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) = 0;
    // Resolves the type of every property descriptor of the library; true
    // when every one resolved.
    virtual bool ResolveTypes(KlyTypeManager* typeManager) = 0;
    virtual ~KlyWidgetLibrary() {}
    // Two further operations; every library answers 0.
    virtual uint32_t reservedOperation1() { return 0; }
    virtual uint32_t reservedOperation2() { return 0; }
};

#endif
