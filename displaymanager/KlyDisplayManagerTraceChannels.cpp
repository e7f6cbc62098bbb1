#include "KlyDisplayManagerTraceChannels.h"

kly::tracing::TraceChannel KLY_DisplayManager("KLY_DisplayManager", KLY_TRACE_ID_DisplayManager, 0);
kly::tracing::TraceChannel KLY_ViewFactory("KLY_ViewFactory", KLY_TRACE_ID_ViewFactory, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Create("KLYPRF_ViewFactory_Create", KLY_TRACE_ID_PRF_ViewFactory_Create, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Delete("KLYPRF_ViewFactory_Delete", KLY_TRACE_ID_PRF_ViewFactory_Delete, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret("KLYPRF_ViewFactory_Interpret", KLY_TRACE_ID_PRF_ViewFactory_Interpret, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddEmptyFeature("KLYPRF_ViewFactory_Interpret_AddEmptyFeature", KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddEmptyFeature, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddEmptyWidget("KLYPRF_ViewFactory_Interpret_AddEmptyWidget", KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddEmptyWidget, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddFeature("KLYPRF_ViewFactory_Interpret_AddFeature", KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddFeature, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_AddWidget("KLYPRF_ViewFactory_Interpret_AddWidget", KLY_TRACE_ID_PRF_ViewFactory_Interpret_AddWidget, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_GotoChild("KLYPRF_ViewFactory_Interpret_GotoChild", KLY_TRACE_ID_PRF_ViewFactory_Interpret_GotoChild, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_GotoFeature("KLYPRF_ViewFactory_Interpret_GotoFeature", KLY_TRACE_ID_PRF_ViewFactory_Interpret_GotoFeature, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_GotoParent("KLYPRF_ViewFactory_Interpret_GotoParent", KLY_TRACE_ID_PRF_ViewFactory_Interpret_GotoParent, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_Interpret_OverwriteProperties("KLYPRF_ViewFactory_Interpret_OverwriteProperties", KLY_TRACE_ID_PRF_ViewFactory_Interpret_OverwriteProperties, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_PostInit("KLYPRF_ViewFactory_PostInit", KLY_TRACE_ID_PRF_ViewFactory_PostInit, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_PrepareForDelete("KLYPRF_ViewFactory_PrepareForDelete", KLY_TRACE_ID_PRF_ViewFactory_PrepareForDelete, 0);
kly::tracing::TraceChannel KLYPRF_ViewFactory_ResolveLinks("KLYPRF_ViewFactory_ResolveLinks", KLY_TRACE_ID_PRF_ViewFactory_ResolveLinks, 0);
