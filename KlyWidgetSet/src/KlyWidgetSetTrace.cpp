/*
 * Defines the channel objects that the widget set's trace lines are sent to, and the two helpers
 * that write a widget or a feature into such a line. The feature helper builds on the widget
 * helper, which in turn gets the name through widgetName, so a missing object or an unreadable
 * name still gives printable text.
 */
#include "KlyWidgetSetTrace.h"

#include "KlyWidgetSetProps.h"

// Each channel's text equals its variable name and its id comes from the header's enum. A new
// channel needs an enum value, an extern declaration and a definition here, kept in step.
kly::tracing::TraceChannel KLY_MultiStateFeature("KLY_MultiStateFeature", KLY_TRACE_ID_MultiStateFeature, 0);
kly::tracing::TraceChannel KLY_RotarybuttonFeature("KLY_RotarybuttonFeature", KLY_TRACE_ID_RotarybuttonFeature, 0);
kly::tracing::TraceChannel KLY_WidgetSet("KLY_WidgetSet", KLY_TRACE_ID_WidgetSet, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Animator("KLY_WidgetSet_Animator", KLY_TRACE_ID_WidgetSet_Animator, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Animator_Curve_Base("KLY_WidgetSet_Animator_Curve_Base",
                                                             KLY_TRACE_ID_WidgetSet_Animator_Curve_Base, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Animator_Curve_Interpolation("KLY_WidgetSet_Animator_Curve_Interpolation",
                                                                      KLY_TRACE_ID_WidgetSet_Animator_Curve_Interpolation, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Animator_Curve_Sinus("KLY_WidgetSet_Animator_Curve_Sinus",
                                                              KLY_TRACE_ID_WidgetSet_Animator_Curve_Sinus, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Animator_Parallel("KLY_WidgetSet_Animator_Parallel",
                                                           KLY_TRACE_ID_WidgetSet_Animator_Parallel, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Animator_TimeStep("KLY_WidgetSet_Animator_TimeStep",
                                                           KLY_TRACE_ID_WidgetSet_Animator_TimeStep, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Instantiator("KLY_WidgetSet_Instantiator", KLY_TRACE_ID_WidgetSet_Instantiator, 0);
kly::tracing::TraceChannel KLY_WidgetSet_FocusManager("KLY_WidgetSet_FocusManager", KLY_TRACE_ID_WidgetSet_FocusManager, 0);
kly::tracing::TraceChannel KLY_WidgetSet_Gestures("KLY_WidgetSet_Gestures", KLY_TRACE_ID_WidgetSet_Gestures, 0);
kly::tracing::TraceChannel KLY_WidgetSet_InputManager("KLY_WidgetSet_InputManager", KLY_TRACE_ID_WidgetSet_InputManager, 0);
kly::tracing::TraceChannel KLY_WidgetSet_LayoutManager("KLY_WidgetSet_LayoutManager", KLY_TRACE_ID_WidgetSet_LayoutManager, 0);

namespace klyws {

void appendWidget(kly::container::String& s, KlyCoreContext* context, KlyWidgetModel* widget)
{
    if (widget == nullptr)
    {
        s.appendUTF8("<none>");
        return;
    }
    // Read into a string of its own because widgetName clears its output; passing s would erase
    // the line built so far.
    kly::container::String name;
    widgetName(context, widget, name);
    s.appendUTF8("'");
    s.append(name);
    s.appendUTF8("'");
}

void appendFeature(kly::container::String& s, KlyCoreContext* context, KlyWidgetFeatureModel* feature)
{
    KlyViewFactory* f = context != nullptr ? context->getViewFactory() : nullptr;
    appendWidget(s, context, feature != nullptr ? feature->getWidget() : nullptr);
    if (feature != nullptr && f != nullptr)
    {
        s.appendUTF8(".");
        // For a feature, getId is the feature class index, which the factory turns into a name.
        s.appendUTF8(f->getFeatureClassName(feature->getId()));
    }
}

} // namespace klyws
