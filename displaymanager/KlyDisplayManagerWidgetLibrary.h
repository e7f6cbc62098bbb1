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
// The create functions of the two widget types make a view manager and a
// scene root; both share one destroy function.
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

class KlyViewFactory;
class KlyViewManagerImpl;
class KlyWidgetModel;

// Create functions of KlyViewManager and KlyVisualScene: null (traced) when
// no memory is left.
KlyWidgetImplementation* klyCreateViewManager(KlyCreationRecord* record, KlyWidgetModel* widget);
KlyWidgetImplementation* klyCreateVisualScene(KlyCreationRecord* record, KlyWidgetModel* widget);
// The shared destroy function: nothing for null.
void klyDestroyDisplayManagerWidget(KlyWidgetImplementation* implementation);

// The widget's view manager when its class takes this library's
// KlyViewManager create function; null otherwise.
KlyViewManagerImpl* klyViewManagerOf(KlyViewFactory* factory, KlyWidgetModel* widget);

#endif
