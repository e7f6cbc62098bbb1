#ifndef KLY_WIDGET_SET_TRACE_H
#define KLY_WIDGET_SET_TRACE_H

#include "container/KlyString.h"
#include "trace/KlyTraceServer.h"

// Trace channels of the standard widget set's animations, stateful features
// and small widgets (fixed ids of the widget set's block).
enum KlyWidgetSetTraceChannelId
{
    KLY_TRACE_ID_MultiStateFeature = 169,
    KLY_TRACE_ID_RotarybuttonFeature = 194,
    KLY_TRACE_ID_WidgetSet = 228,
    KLY_TRACE_ID_WidgetSet_Animator = 230,
    KLY_TRACE_ID_WidgetSet_Animator_Curve_Base = 231,
    KLY_TRACE_ID_WidgetSet_Animator_Curve_Interpolation = 232,
    KLY_TRACE_ID_WidgetSet_Animator_Curve_Sinus = 233,
    KLY_TRACE_ID_WidgetSet_Animator_Parallel = 234,
    KLY_TRACE_ID_WidgetSet_Animator_TimeStep = 235,
    KLY_TRACE_ID_WidgetSet_Instantiator = 239
};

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

inline void traceText(kly::tracing::TraceChannel const& channel, unsigned level, char const* text)
{
    KLYWS_TRACE(channel, level, s.appendUTF8(text));
}

} // namespace klyws

#endif
