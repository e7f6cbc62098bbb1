#ifndef KLY_DISPLAY_MANAGER_TRACE_CHANNELS_H
#define KLY_DISPLAY_MANAGER_TRACE_CHANNELS_H

#include "trace/KlyTraceServer.h"

// Trace channels of the display manager with fixed numbers.
enum KlyDisplayManagerTraceChannelId
{
    KLY_TRACE_ID_DisplayManager = 151,
    KLY_TRACE_ID_InputDevice = 164,
    KLY_TRACE_ID_ViewFactory = 225
};

// Widget creation of the display manager's widget library.
extern kly::tracing::TraceChannel KLY_DisplayManager;
// Loading, registration and look-ups of the view factory.
extern kly::tracing::TraceChannel KLY_ViewFactory;
// The evdev input devices of the Linux builds.
extern kly::tracing::TraceChannel KLY_InputDevice;

#endif
