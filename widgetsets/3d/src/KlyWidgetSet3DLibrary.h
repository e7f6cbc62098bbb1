#ifndef KLY_WIDGET_SET_3D_LIBRARY_H
#define KLY_WIDGET_SET_3D_LIBRARY_H

#include <stdint.h>

#include "KlyWidgetLibrary.h"
#include "KlyWidgetLibraryRecords.h"

// The 3D widget set's widget library: the widget type KlyModel and its
// feature ModelExtension, drawn by the 3D renderers.
class KlyWidgetSet3DLibrary : public KlyWidgetLibrary
{
public:
    KlyWidgetSet3DLibrary() {}
    ~KlyWidgetSet3DLibrary() override {}

    FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) override;
    PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) override;
    StateDescriptor const* getStateDescriptors(uint32_t& count) override;
    WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) override;
    FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) override;
    KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) override;
    // KlyModel's property, then the feature's two.
    bool ResolveTypes(KlyTypeManager* typeManager) override;
};

#endif
