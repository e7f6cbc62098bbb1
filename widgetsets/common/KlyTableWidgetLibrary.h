/*
 * Serves two descriptor arrays, widget types and features, through the KlyWidgetLibrary getters
 * and answers the other getters with null and a count of zero. A derived class passes its tables
 * to the constructor, which keeps the pointers without copying. ResolveTypes writes into those
 * same arrays, so pointers handed out earlier see the resolved types.
 */
#ifndef KLY_TABLE_WIDGET_LIBRARY_H
#define KLY_TABLE_WIDGET_LIBRARY_H

#include <stdint.h>

#include "KlyWidgetLibrary.h"
#include "KlyWidgetLibraryRecords.h"

// A widget library that is nothing but static widget-type and feature
// tables: no functions, popup stacks, states or resources; ResolveTypes
// walks the widget types' properties, then the features'.
class KlyTableWidgetLibrary : public KlyWidgetLibrary
{
public:
    // The arrays must outlive the object: the getters hand out these very pointers, and the
    // destructor frees nothing.
    KlyTableWidgetLibrary(WidgetTypeDescriptor* widgets, uint32_t widgetCount, FeatureDescriptor* features,
                          uint32_t featureCount)
        : m_widgets(widgets), m_widgetCount(widgetCount), m_features(features), m_featureCount(featureCount)
    {
    }
    ~KlyTableWidgetLibrary() override {}

    FunctionDescriptor const* getFunctionDescriptors(uint32_t& count) override { return none<FunctionDescriptor>(count); }
    PopupStackDescriptor const* getPopupStackDescriptors(uint32_t& count) override
    {
        return none<PopupStackDescriptor>(count);
    }
    StateDescriptor const* getStateDescriptors(uint32_t& count) override { return none<StateDescriptor>(count); }
    WidgetTypeDescriptor const* getWidgetTypeDescriptors(uint32_t& count) override
    {
        count = m_widgetCount;
        // A zero count yields null even if the constructor was given a table pointer.
        return m_widgetCount != 0 ? m_widgets : nullptr;
    }
    FeatureDescriptor const* getFeatureDescriptors(uint32_t& count) override
    {
        count = m_featureCount;
        return m_featureCount != 0 ? m_features : nullptr;
    }
    KlyResourceDescriptor const* getResourceDescriptors(uint32_t& count) override
    {
        return none<KlyResourceDescriptor>(count);
    }
    bool ResolveTypes(KlyTypeManager* typeManager) override
    {
        return klyResolveDescriptorTypes(typeManager, m_widgets, m_widgetCount, m_features, m_featureCount, nullptr, 0);
    }

private:
    // Overwrites count, so a value left in the caller's variable cannot be taken for a length.
    template <typename T>
    static T const* none(uint32_t& count)
    {
        count = 0;
        return nullptr;
    }

    // Not const, because resolution writes into the records.
    WidgetTypeDescriptor* m_widgets;
    uint32_t m_widgetCount;
    FeatureDescriptor* m_features;
    uint32_t m_featureCount;
};

#endif
