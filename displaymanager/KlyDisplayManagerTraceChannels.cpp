/*
 * Defines the trace channels through which the display manager, the view factory, the input
 * devices and the window-system back-ends write their traces. Each object joins a name text with
 * its fixed number from KlyDisplayManagerTraceChannelId; other code reaches it through the extern
 * declaration and names it together with a level when it traces. The objects have static storage
 * and are built in the order written here. The language fixes no order against dynamically
 * initialised globals of other source files, so initialisers of such globals must not count on
 * these channels.
 */
#include "KlyDisplayManagerTraceChannels.h"

using kly::tracing::TraceChannel;

// The name text repeats the variable's name, while the number comes from the enumerator with
// KLY_TRACE_ID_ in place of KLY_. A new channel needs enumerator, extern declaration and
// definition kept in step; a missing definition shows up only when something that uses the channel
// is linked.
TraceChannel KLY_DisplayManager("KLY_DisplayManager", KLY_TRACE_ID_DisplayManager, 0);
TraceChannel KLY_DisplayManager_OBXInit("KLY_DisplayManager_OBXInit", KLY_TRACE_ID_DisplayManager_OBXInit, 0);
TraceChannel KLY_DisplayManager_Observers("KLY_DisplayManager_Observers", KLY_TRACE_ID_DisplayManager_Observers, 0);
TraceChannel KLY_DisplayManager_Scene("KLY_DisplayManager_Scene", KLY_TRACE_ID_DisplayManager_Scene, 0);
TraceChannel KLY_DisplayManager_ViewManager("KLY_DisplayManager_ViewManager", KLY_TRACE_ID_DisplayManager_ViewManager, 0);
// The level is asked on the channel object, so state switches can be let through or held back
// apart from the other view manager traces.
TraceChannel KLY_DisplayManager_ViewManager_State("KLY_DisplayManager_ViewManager_State",
                                                  KLY_TRACE_ID_DisplayManager_ViewManager_State, 0);
TraceChannel KLY_InputDevice("KLY_InputDevice", KLY_TRACE_ID_InputDevice, 0);
// No preprocessor condition surrounds the back-end channels 181 to 186, so they exist whatever
// platform is built.
TraceChannel KLY_Renderer_Display_LinuxX11("KLY_Renderer_Display_LinuxX11", KLY_TRACE_ID_Renderer_Display_LinuxX11, 0);
TraceChannel KLY_Renderer_Display_LinuxXCB("KLY_Renderer_Display_LinuxXCB", KLY_TRACE_ID_Renderer_Display_LinuxXCB, 0);
TraceChannel KLY_Renderer_Display_QNXFB("KLY_Renderer_Display_QNXFB", KLY_TRACE_ID_Renderer_Display_QNXFB, 0);
TraceChannel KLY_Renderer_Display_QNXScreen("KLY_Renderer_Display_QNXScreen", KLY_TRACE_ID_Renderer_Display_QNXScreen, 0);
TraceChannel KLY_Renderer_Display_TouchHandler("KLY_Renderer_Display_TouchHandler",
                                               KLY_TRACE_ID_Renderer_Display_TouchHandler, 0);
TraceChannel KLY_Renderer_Display_Windows("KLY_Renderer_Display_Windows", KLY_TRACE_ID_Renderer_Display_Windows, 0);
TraceChannel KLY_ViewFactory("KLY_ViewFactory", KLY_TRACE_ID_ViewFactory, 0);
TraceChannel KLY_ViewFactory_OBXInit("KLY_ViewFactory_OBXInit", KLY_TRACE_ID_ViewFactory_OBXInit, 0);
// In the profiling channels the text keeps the KLYPRF_ prefix, while the enumerator spells it
// KLY_TRACE_ID_PRF_. Their numbers, 116 to 129, lie below those above, so the order of definition
// is not the order of numbers.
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
