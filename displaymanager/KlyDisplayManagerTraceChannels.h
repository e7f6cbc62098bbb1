#ifndef KLY_DISPLAY_MANAGER_TRACE_CHANNELS_H
#define KLY_DISPLAY_MANAGER_TRACE_CHANNELS_H

#include "trace/KlyTraceServer.h"

// Trace channels of the display manager with fixed numbers.
enum KlyDisplayManagerTraceChannelId
{
    KLY_TRACE_ID_DisplayManager = 151,
    KLY_TRACE_ID_ViewFactory = 225,
    KLY_TRACE_ID_PRF_ViewFactory_Create = 116,
    KLY_TRACE_ID_PRF_ViewFactory_Delete = 117,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret = 118,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddEmptyFeature = 119,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddEmptyWidget = 120,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddFeature = 121,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddWidget = 122,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_GotoChild = 123,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_GotoFeature = 124,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_GotoParent = 125,
    KLY_TRACE_ID_PRF_ViewFactory_Interpret_OverwriteProperties = 126,
    KLY_TRACE_ID_PRF_ViewFactory_PostInit = 127,
    KLY_TRACE_ID_PRF_ViewFactory_PrepareForDelete = 128,
    KLY_TRACE_ID_PRF_ViewFactory_ResolveLinks = 129
};

// Widget creation of the display manager's widget library.
extern kly::tracing::TraceChannel KLY_DisplayManager;
// Loading, registration and look-ups of the view factory.
extern kly::tracing::TraceChannel KLY_ViewFactory;
// Profiling channels of the view factory's creating operations and its
// stream interpreter (level Profiling).
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Create;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Delete;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddEmptyFeature;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddEmptyWidget;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddFeature;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddWidget;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_GotoChild;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_GotoFeature;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_GotoParent;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_OverwriteProperties;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_PostInit;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_PrepareForDelete;
extern kly::tracing::TraceChannel KLYPRF_ViewFactory_ResolveLinks;

#endif
