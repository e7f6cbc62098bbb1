#ifndef KLY_WIDGET_SET_OPENVG_LIBRARY_H
#define KLY_WIDGET_SET_OPENVG_LIBRARY_H

#include <stdint.h>

#include "KlyWidgetLibrary.h"
#include "KlyWidgetLibraryRecords.h"

// The OpenVG widget set's widget library: four appearance features (rounded
// corners, fill pattern, linear and radial fill gradients) read by the
// OpenVG renderer; no widget types, functions or other descriptors.
class KlyWidgetSetOpenVGLibrary : public KlyWidgetLibrary
{
public:
    KlyWidgetSetOpenVGLibrary() {}
    ~KlyWidgetSetOpenVGLibrary() override {}

    FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) override;
    PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) override;
    StateDescriptor const* getStateDescriptors(uint32_t& count) override;
    WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) override;
    FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) override;
    KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) override;
    // The 19 properties of the four features, in table order.
    bool ResolveTypes(KlyTypeManager* typeManager) override;
};

#endif
