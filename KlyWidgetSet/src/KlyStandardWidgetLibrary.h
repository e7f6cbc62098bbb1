#ifndef KLY_STANDARD_WIDGET_LIBRARY_H
#define KLY_STANDARD_WIDGET_LIBRARY_H

#include <stdint.h>

#include "KlyWidgetLibrary.h"
#include "KlyWidgetLibraryRecords.h"

// The standard widget set's widget library (interface 251): 13 script
// functions, 41 widget types and 51 features; no popup-stack, state or
// resource types.
class KlyStandardWidgetLibrary : public KlyWidgetLibrary
{
public:
    KlyStandardWidgetLibrary() {}
    ~KlyStandardWidgetLibrary() override {}

    FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) override;
    PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) override;
    StateDescriptor const* getStateDescriptors(uint32_t& count) override;
    WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) override;
    FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) override;
    KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) override;
    // The properties of the 41 widget types, of the 51 features, then the
    // arguments and results of the 13 functions, in table order.
    bool ResolveTypes(KlyTypeManager* typeManager) override;
};

#endif
