/*
 * Declares what the widget set's code needs to write trace lines: channel ids, the channel
 * objects, a macro that assembles a line, and helpers for its usual parts. A caller hands the
 * macro a channel, a level and statements that append to a string named s; the macro tests the
 * level first, so a disabled channel costs neither the string nor the name lookups made in those
 * statements.
 */
#ifndef KLY_WIDGET_SET_TRACE_H
#define KLY_WIDGET_SET_TRACE_H

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

// Forward declarations are enough because only pointers to these classes appear below.
class KlyCoreContext;
class KlyWidgetFeatureModel;
class KlyWidgetModel;

// Trace channels of the standard widget set's animations, stateful features,
// small widgets, focus, layout, input and gestures (fixed ids of the widget set's block).
enum KlyWidgetSetTraceChannelId
{
    // Every value is written out because the ids have gaps, such as 229 between 228 and 230;
    // inserting an entry therefore shifts no other id.
    KLY_TRACE_ID_MultiStateFeature = 169,
    KLY_TRACE_ID_RotarybuttonFeature = 194,
    KLY_TRACE_ID_WidgetSet = 228,
    KLY_TRACE_ID_WidgetSet_Animator = 230,
    KLY_TRACE_ID_WidgetSet_Animator_Curve_Base = 231,
    KLY_TRACE_ID_WidgetSet_Animator_Curve_Interpolation = 232,
    KLY_TRACE_ID_WidgetSet_Animator_Curve_Sinus = 233,
    KLY_TRACE_ID_WidgetSet_Animator_Parallel = 234,
    KLY_TRACE_ID_WidgetSet_Animator_TimeStep = 235,
    KLY_TRACE_ID_WidgetSet_FocusManager = 236,
    KLY_TRACE_ID_WidgetSet_Gestures = 237,
    KLY_TRACE_ID_WidgetSet_InputManager = 238,
    KLY_TRACE_ID_WidgetSet_Instantiator = 239,
    KLY_TRACE_ID_WidgetSet_LayoutManager = 240
};

// These stand outside klyws, as their definitions do; moving only one side into the namespace
// would declare different objects and break the link.
extern kly::tracing::TraceChannel KLY_MultiStateFeature;
extern kly::tracing::TraceChannel KLY_RotarybuttonFeature;
extern kly::tracing::TraceChannel KLY_WidgetSet;
extern kly::tracing::TraceChannel KLY_WidgetSet_Animator;
extern kly::tracing::TraceChannel KLY_WidgetSet_Animator_Curve_Base;
extern kly::tracing::TraceChannel KLY_WidgetSet_Animator_Curve_Interpolation;
extern kly::tracing::TraceChannel KLY_WidgetSet_Animator_Curve_Sinus;
extern kly::tracing::TraceChannel KLY_WidgetSet_Animator_Parallel;
extern kly::tracing::TraceChannel KLY_WidgetSet_Animator_TimeStep;
extern kly::tracing::TraceChannel KLY_WidgetSet_Instantiator;
extern kly::tracing::TraceChannel KLY_WidgetSet_FocusManager;
extern kly::tracing::TraceChannel KLY_WidgetSet_Gestures;
extern kly::tracing::TraceChannel KLY_WidgetSet_InputManager;
extern kly::tracing::TraceChannel KLY_WidgetSet_LayoutManager;

namespace klyws {

// One trace line, built only when the channel's level is on:
//   KLYWS_TRACE(channel, level, s.appendUTF8("x"); s.append(n));
#define KLYWS_TRACE(channel, level, build)                                   \
    do                                                                       \
    {                                                                        \
        if ((channel).isEnabled(level))                                      \
        {                                                                    \
            kly::container::String s;                                        \
            build;                                                           \
            kly::tracing::TraceServer::trace((channel), (level), s);         \
        }                                                                    \
    } while (0)

// Appends the widget's (or feature's widget's) name for traces.
void appendWidget(kly::container::String& s, KlyCoreContext* context, KlyWidgetModel* widget);
// Call it within the build statements of KLYWS_TRACE, so that the name and class lookups happen
// only when the line is really traced.
void appendFeature(kly::container::String& s, KlyCoreContext* context, KlyWidgetFeatureModel* feature);

// For fixed texts. The argument is evaluated before the level is tested, so a text that costs work
// to produce belongs in the macro directly.
inline void traceText(kly::tracing::TraceChannel const& channel, unsigned level, char const* text)
{
    // Here s is the string the macro declares, and it hides any s of the surrounding code. The
    // macro also evaluates channel and level twice when enabled, which is harmless for plain
    // parameters like these but matters for expressions with side effects.
    KLYWS_TRACE(channel, level, s.appendUTF8(text));
}

} // namespace klyws

#endif
