#include "KlyDisplayManagerTraceChannels.h"

using kly::tracing::TraceChannel;

TraceChannel KLY_DisplayManager("KLY_DisplayManager", KLY_TRACE_ID_DisplayManager, 0);
TraceChannel KLY_DisplayManager_OBXInit("KLY_DisplayManager_OBXInit", KLY_TRACE_ID_DisplayManager_OBXInit, 0);
TraceChannel KLY_DisplayManager_Observers("KLY_DisplayManager_Observers", KLY_TRACE_ID_DisplayManager_Observers, 0);
TraceChannel KLY_DisplayManager_Scene("KLY_DisplayManager_Scene", KLY_TRACE_ID_DisplayManager_Scene, 0);
TraceChannel KLY_DisplayManager_ViewManager("KLY_DisplayManager_ViewManager", KLY_TRACE_ID_DisplayManager_ViewManager, 0);
TraceChannel KLY_DisplayManager_ViewManager_State("KLY_DisplayManager_ViewManager_State",
                                                  KLY_TRACE_ID_DisplayManager_ViewManager_State, 0);
TraceChannel KLY_InputDevice("KLY_InputDevice", KLY_TRACE_ID_InputDevice, 0);
TraceChannel KLY_Renderer_Display_LinuxX11("KLY_Renderer_Display_LinuxX11", KLY_TRACE_ID_Renderer_Display_LinuxX11, 0);
TraceChannel KLY_Renderer_Display_LinuxXCB("KLY_Renderer_Display_LinuxXCB", KLY_TRACE_ID_Renderer_Display_LinuxXCB, 0);
TraceChannel KLY_Renderer_Display_QNXFB("KLY_Renderer_Display_QNXFB", KLY_TRACE_ID_Renderer_Display_QNXFB, 0);
TraceChannel KLY_Renderer_Display_QNXScreen("KLY_Renderer_Display_QNXScreen", KLY_TRACE_ID_Renderer_Display_QNXScreen, 0);
TraceChannel KLY_Renderer_Display_TouchHandler("KLY_Renderer_Display_TouchHandler",
                                               KLY_TRACE_ID_Renderer_Display_TouchHandler, 0);
TraceChannel KLY_Renderer_Display_Windows("KLY_Renderer_Display_Windows", KLY_TRACE_ID_Renderer_Display_Windows, 0);
TraceChannel KLY_ViewFactory("KLY_ViewFactory", KLY_TRACE_ID_ViewFactory, 0);
TraceChannel KLY_ViewFactory_OBXInit("KLY_ViewFactory_OBXInit", KLY_TRACE_ID_ViewFactory_OBXInit, 0);
