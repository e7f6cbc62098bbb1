#include "KlyWidgetSetTrace.h"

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
