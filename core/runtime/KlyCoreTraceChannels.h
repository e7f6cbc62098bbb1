#ifndef KLY_CORE_TRACE_CHANNELS_H
#define KLY_CORE_TRACE_CHANNELS_H

#include "trace/KlyTraceServer.h"

// Trace and profiling channels of the model runtime of the core plug-in. The
// ids are fixed numbers shared with every tool that reads traces, so they
// never change. The datapool, type, resource and image channels of the core
// are in KlyResourceTraceChannels.h, the script interpreter's in
// KlyScriptTrace.h and the property-container group in
// KlyPropertyContainerTrace.h (every plug-in that carries property
// containers defines that group with the same ids).
enum KlyCoreTraceChannelId
{
    // Core runtime and processing step.
    KLY_TRACE_ID_CoreRuntime = 141,
    KLY_TRACE_ID_CoreRuntime_OBXInit = 142,
    KLY_TRACE_ID_CoreRuntime_DataPool = 143,
    KLY_TRACE_ID_CoreRuntime_Event = 144,
    KLY_TRACE_ID_CoreRuntime_EventLoop = 145,
    KLY_TRACE_ID_CoreRuntime_Init = 146,
    KLY_TRACE_ID_CoreRuntime_PopupStackManager = 147,
    KLY_TRACE_ID_CoreRuntime_StateMachine = 148,
    KLY_TRACE_ID_CoreRuntime_Timer = 149,
    KLY_TRACE_ID_PRF_ProcessingRound = 55,
    KLY_TRACE_ID_PRF_ProcessingRound_Process = 56,

    // Input handler.
    KLY_TRACE_ID_InputMapper_InputHandler = 165,

    // State machines.
    KLY_TRACE_ID_StateMachine_Interpreter = 214,
    KLY_TRACE_ID_StateMachine_Interpreter_ExecuteCascade = 215,
    KLY_TRACE_ID_StateMachine_Interpreter_ExecuteTransition = 216,
    KLY_TRACE_ID_StateMachine_Interpreter_FindTransition = 217,
    KLY_TRACE_ID_StateMachine_Interpreter_ProcessEvent = 218,
    KLY_TRACE_ID_StateMachine_Interpreter_StateChanged = 219,
    KLY_TRACE_ID_StateMachine_Manager = 220,
    // 91 is also listed with the base library's fixed numbers.
    KLY_TRACE_ID_PRF_StateMachine_Interpreter_EnterState_Core = 91,
    KLY_TRACE_ID_PRF_StateMachine_Interpreter_ProcessEvent = 92
};

extern kly::tracing::TraceChannel KLY_CoreRuntime;
extern kly::tracing::TraceChannel KLY_CoreRuntime_OBXInit;
extern kly::tracing::TraceChannel KLY_CoreRuntime_DataPool;
extern kly::tracing::TraceChannel KLY_CoreRuntime_Event;
extern kly::tracing::TraceChannel KLY_CoreRuntime_EventLoop;
extern kly::tracing::TraceChannel KLY_CoreRuntime_Init;
extern kly::tracing::TraceChannel KLY_CoreRuntime_PopupStackManager;
extern kly::tracing::TraceChannel KLY_CoreRuntime_StateMachine;
extern kly::tracing::TraceChannel KLY_CoreRuntime_Timer;
extern kly::tracing::TraceChannel KLYPRF_ProcessingRound;
extern kly::tracing::TraceChannel KLYPRF_ProcessingRound_Process;
extern kly::tracing::TraceChannel KLY_InputMapper_InputHandler;
extern kly::tracing::TraceChannel KLY_StateMachine_Interpreter;
extern kly::tracing::TraceChannel KLY_StateMachine_Interpreter_ExecuteCascade;
extern kly::tracing::TraceChannel KLY_StateMachine_Interpreter_ExecuteTransition;
extern kly::tracing::TraceChannel KLY_StateMachine_Interpreter_FindTransition;
extern kly::tracing::TraceChannel KLY_StateMachine_Interpreter_ProcessEvent;
extern kly::tracing::TraceChannel KLY_StateMachine_Interpreter_StateChanged;
extern kly::tracing::TraceChannel KLY_StateMachine_Manager;
extern kly::tracing::TraceChannel KLYPRF_StateMachine_Interpreter_EnterState;
extern kly::tracing::TraceChannel KLYPRF_StateMachine_Interpreter_ProcessEvent;
// The standard-features sub-plug-in's channel (id KLY_TRACE_ID_StandardFeatures).
extern kly::tracing::TraceChannel KLY_StandardFeatures;

#endif
