#ifndef KLY_DISPLAY_MANAGER_TRACE_CHANNELS_H
#define KLY_DISPLAY_MANAGER_TRACE_CHANNELS_H

#include "trace/KlyTraceServer.h"

// Trace channels of the display manager with fixed numbers. The Android
// display channel (180) lives with the device display, the text engine's
// (221 to 223) with the text engine.
enum KlyDisplayManagerTraceChannelId
{
    KLY_TRACE_ID_DisplayManager = 151,
    KLY_TRACE_ID_DisplayManager_OBXInit = 152,
    KLY_TRACE_ID_DisplayManager_Observers = 153,
    KLY_TRACE_ID_DisplayManager_Scene = 154,
    KLY_TRACE_ID_DisplayManager_ViewManager = 155,
    KLY_TRACE_ID_DisplayManager_ViewManager_State = 156,
    KLY_TRACE_ID_InputDevice = 164,
    KLY_TRACE_ID_Renderer_Display_LinuxX11 = 181,
    KLY_TRACE_ID_Renderer_Display_LinuxXCB = 182,
    KLY_TRACE_ID_Renderer_Display_QNXFB = 183,
    KLY_TRACE_ID_Renderer_Display_QNXScreen = 184,
    KLY_TRACE_ID_Renderer_Display_TouchHandler = 185,
    KLY_TRACE_ID_Renderer_Display_Windows = 186,
    KLY_TRACE_ID_ViewFactory = 225,
    KLY_TRACE_ID_ViewFactory_OBXInit = 226,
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
// The first sub-plug-in (widget library and scene configuration).
extern kly::tracing::TraceChannel KLY_DisplayManager_OBXInit;
// The scene observers: manipulations merged, applied and cleaned up.
extern kly::tracing::TraceChannel KLY_DisplayManager_Observers;
// Scene roots and their dialog rounds.
extern kly::tracing::TraceChannel KLY_DisplayManager_Scene;
// View managers, and their state switches on a channel of their own.
extern kly::tracing::TraceChannel KLY_DisplayManager_ViewManager;
extern kly::tracing::TraceChannel KLY_DisplayManager_ViewManager_State;
// The fifth sub-plug-in (touch configuration, input devices).
extern kly::tracing::TraceChannel KLY_InputDevice;
// Display back-ends of the window systems.
extern kly::tracing::TraceChannel KLY_Renderer_Display_LinuxX11;
extern kly::tracing::TraceChannel KLY_Renderer_Display_LinuxXCB;
extern kly::tracing::TraceChannel KLY_Renderer_Display_QNXFB;
extern kly::tracing::TraceChannel KLY_Renderer_Display_QNXScreen;
extern kly::tracing::TraceChannel KLY_Renderer_Display_TouchHandler;
extern kly::tracing::TraceChannel KLY_Renderer_Display_Windows;
// Loading, registration and look-ups of the view factory.
extern kly::tracing::TraceChannel KLY_ViewFactory;
// The second sub-plug-in (view files).
extern kly::tracing::TraceChannel KLY_ViewFactory_OBXInit;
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
