#include "KlyDisplayManagerTraceChannels.h"

kly::tracing::TraceChannel KLY_DisplayManager("KLY_DisplayManager", KLY_TRACE_ID_DisplayManager, 0);
kly::tracing::TraceChannel KLY_ViewFactory("KLY_ViewFactory", KLY_TRACE_ID_ViewFactory, 0);
kly::tracing::TraceChannel KLY_InputDevice("KLY_InputDevice", KLY_TRACE_ID_InputDevice, 0);
