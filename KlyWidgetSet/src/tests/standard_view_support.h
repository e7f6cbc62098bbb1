#ifndef KLY_STANDARD_VIEW_SUPPORT_H
#define KLY_STANDARD_VIEW_SUPPORT_H

// A view file loaded into the real view factory with the standard widget
// library registered, made the view factory of the script core's context.

#include <cstdint>
#include <vector>

#include "KlyBinaryViewFactory.h"
#include "KlyStandardWidgetTables.h"
#include "KlyWidgetSetCache.h"
#include "property_test_support.h"

namespace wstest {

struct StandardView
{
    StandardView(proptest::PropCore& core, std::vector<uint8_t> const& file)
        : bytes(file), factory(bytes.data(), bytes.size(), 7, KlyBinaryViewFactory::SceneCallback())
    {
        unsigned n = 0;
        WidgetTypeDescriptor* widgets = klyStandardWidgetTypeDescriptors(n);
        factory.registerWidgets(widgets, n);
        FeatureDescriptor* features = klyStandardFeatureDescriptors(n);
        factory.registerWidgetFeatures(features, n);
        core.context().viewFactory = &factory;
    }
    // The next factory at this address starts afresh.
    ~StandardView() { klyws::forgetCache(&factory); }

    std::vector<uint8_t> bytes;
    KlyBinaryViewFactory factory;
};

} // namespace wstest

#endif
