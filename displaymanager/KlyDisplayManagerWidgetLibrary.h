#ifndef KLY_DISPLAY_MANAGER_WIDGET_LIBRARY_H
#define KLY_DISPLAY_MANAGER_WIDGET_LIBRARY_H

#include <stdint.h>

#include "KlyWidgetLibrary.h"
#include "KlyWidgetLibraryRecords.h"

// The display manager's widget library (interface 251): the widget types
// KlyViewManager and KlyVisualScene and the three renderer features. It has
// no script functions, popup-stack, state or resource types. The descriptor
// tables are static data of the plug-in; ResolveTypes writes only their
// resolved-type words.
//
// The create functions of the two widget types come with the view manager
// and the scene roots; until then both descriptors have none.
class KlyDisplayManagerWidgetLibrary : public KlyWidgetLibrary
{
public:
    KlyDisplayManagerWidgetLibrary() {}
    ~KlyDisplayManagerWidgetLibrary() override {}

    FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) override;
    PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) override;
    StateDescriptor const* getStateDescriptors(uint32_t& count) override;
    WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) override;
    FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) override;
    KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) override;
    // Resolves the 17 properties of KlyVisualScene in table order; true when
    // every one resolved.
    bool ResolveTypes(KlyTypeManager* typeManager) override;
};

#endif
