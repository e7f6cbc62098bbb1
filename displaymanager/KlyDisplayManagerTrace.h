#ifndef KLY_DISPLAY_MANAGER_TRACE_H
#define KLY_DISPLAY_MANAGER_TRACE_H

#include "KlyDisplayManagerTraceChannels.h"
#include "KlyResourceTrace.h"
#include "KlyWidgetModel.h"
#include "container/KlyString.h"

// Trace texts of the scene roots, observers and view managers: klyres::trace
// builds them from parts only when the channel lets the level through; a
// Described part appends a widget's description (its path of names).
namespace kly {
namespace dm {

struct Described
{
    KlyWidgetModel* widget;
    KlyCoreContext* context;
};

inline Described described(KlyWidgetModel* widget, KlyCoreContext* context)
{
    return Described{widget, context};
}

inline void appendPart(kly::container::String& s, Described const& d)
{
    if (d.widget == nullptr)
        s.appendUTF8("(null)");
    else
        d.widget->getPropertyName(s, d.context, 0xFFFF);
}

} // namespace dm
} // namespace kly

#endif
