/*
 * Defines the channel objects that the header declares extern, so that code which traces shares
 * one instance of each. Every object is built from a name string equal to its variable name, a
 * fixed id constant and 0. A new channel needs an extern declaration and a definition here with
 * matching names; if the definition is absent, code that uses the channel compiles but fails to
 * link.
 */
#include "KlyCoreTraceChannels.h"
#include "KlyResourceTraceChannels.h"

kly::tracing::TraceChannel KLY_CoreRuntime("KLY_CoreRuntime", KLY_TRACE_ID_CoreRuntime, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_OBXInit("KLY_CoreRuntime_OBXInit", KLY_TRACE_ID_CoreRuntime_OBXInit, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_DataPool("KLY_CoreRuntime_DataPool", KLY_TRACE_ID_CoreRuntime_DataPool, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_Event("KLY_CoreRuntime_Event", KLY_TRACE_ID_CoreRuntime_Event, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_EventLoop("KLY_CoreRuntime_EventLoop", KLY_TRACE_ID_CoreRuntime_EventLoop, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_Init("KLY_CoreRuntime_Init", KLY_TRACE_ID_CoreRuntime_Init, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_PopupStackManager("KLY_CoreRuntime_PopupStackManager", KLY_TRACE_ID_CoreRuntime_PopupStackManager, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_StateMachine("KLY_CoreRuntime_StateMachine", KLY_TRACE_ID_CoreRuntime_StateMachine, 0);
kly::tracing::TraceChannel KLY_CoreRuntime_Timer("KLY_CoreRuntime_Timer", KLY_TRACE_ID_CoreRuntime_Timer, 0);
// The KLYPRF_ channels take ids whose constants carry PRF after the KLY_TRACE_ID_ prefix, and
// these two lie outside the 141 to 149 run of the channels above, at 55 and 56.
kly::tracing::TraceChannel KLYPRF_ProcessingRound("KLYPRF_ProcessingRound", KLY_TRACE_ID_PRF_ProcessingRound, 0);
kly::tracing::TraceChannel KLYPRF_ProcessingRound_Process("KLYPRF_ProcessingRound_Process", KLY_TRACE_ID_PRF_ProcessingRound_Process, 0);
kly::tracing::TraceChannel KLY_InputMapper_InputHandler("KLY_InputMapper_InputHandler", KLY_TRACE_ID_InputMapper_InputHandler, 0);
kly::tracing::TraceChannel KLY_StateMachine_Interpreter("KLY_StateMachine_Interpreter", KLY_TRACE_ID_StateMachine_Interpreter, 0);
kly::tracing::TraceChannel KLY_StateMachine_Interpreter_ExecuteCascade("KLY_StateMachine_Interpreter_ExecuteCascade", KLY_TRACE_ID_StateMachine_Interpreter_ExecuteCascade, 0);
kly::tracing::TraceChannel KLY_StateMachine_Interpreter_ExecuteTransition("KLY_StateMachine_Interpreter_ExecuteTransition", KLY_TRACE_ID_StateMachine_Interpreter_ExecuteTransition, 0);
kly::tracing::TraceChannel KLY_StateMachine_Interpreter_FindTransition("KLY_StateMachine_Interpreter_FindTransition", KLY_TRACE_ID_StateMachine_Interpreter_FindTransition, 0);
kly::tracing::TraceChannel KLY_StateMachine_Interpreter_ProcessEvent("KLY_StateMachine_Interpreter_ProcessEvent", KLY_TRACE_ID_StateMachine_Interpreter_ProcessEvent, 0);
kly::tracing::TraceChannel KLY_StateMachine_Interpreter_StateChanged("KLY_StateMachine_Interpreter_StateChanged", KLY_TRACE_ID_StateMachine_Interpreter_StateChanged, 0);
kly::tracing::TraceChannel KLY_StateMachine_Manager("KLY_StateMachine_Manager", KLY_TRACE_ID_StateMachine_Manager, 0);
// This is the one definition whose id constant does not follow the variable name: the constant
// ends in _Core, the variable and the string do not.
kly::tracing::TraceChannel KLYPRF_StateMachine_Interpreter_EnterState("KLYPRF_StateMachine_Interpreter_EnterState", KLY_TRACE_ID_PRF_StateMachine_Interpreter_EnterState_Core, 0);
kly::tracing::TraceChannel KLYPRF_StateMachine_Interpreter_ProcessEvent("KLYPRF_StateMachine_Interpreter_ProcessEvent", KLY_TRACE_ID_PRF_StateMachine_Interpreter_ProcessEvent, 0);
// The id constant is not an enumerator of KlyCoreTraceChannelId, so this line compiles only
// because another included header supplies it.
kly::tracing::TraceChannel KLY_StandardFeatures("KLY_StandardFeatures", KLY_TRACE_ID_StandardFeatures, 0);
