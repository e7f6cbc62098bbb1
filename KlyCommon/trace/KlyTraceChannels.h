#ifndef KLY_TRACE_CHANNELS_H
#define KLY_TRACE_CHANNELS_H

// Ids of the trace channels of the base library.
//
// A channel id is a fixed 16-bit number, one per channel name and distinct
// across every deliverable of the system; only the program-state output
// interprets ids. The ranges in use:
//
//   20 .. 240      channels of the plug-ins with fixed numbers (core plug-in
//                  20..227 with KLYPRF_StateMachine_Interpreter_EnterState 91,
//                  display manager, IPC, widget set 228..240, ...)
//   30             KLYPRF_MemoryReport (base library, fixed number)
//   1000 .. 1499   the other channels of the base library (this header)
//   2000 ..        channels of other deliverables that have no fixed number,
//                  one block of 100 per deliverable
//
// A component of the base library that needs a new channel takes the next
// free id of its block below and adds it here, so that no id is given twice.
// Declare a channel as a static object, for example
//   static kly::tracing::TraceChannel s_trace("KLY_OSAL_Path", KLY_TRACE_ID_OSAL_Path, 0);
namespace kly {
namespace tracing {

enum TraceChannelId
{
    // Fixed numbers that the program-state output recognises.
    KLY_TRACE_ID_PRF_MemoryReport = 30,
    KLY_TRACE_ID_PRF_StateMachine_Interpreter_EnterState = 91,

    // Main entry, plug-in loader, run manager, start-up configuration,
    // memory report: 1000..1019.
    KLY_TRACE_ID_Main = 1000,
    KLY_TRACE_ID_PluginLoader = 1001,
    KLY_TRACE_ID_RunManager = 1002,
    KLY_TRACE_ID_StartupConfig = 1003,
    KLY_TRACE_ID_MainContext = 1004,
    KLY_TRACE_ID_PRF_StartupTime_Main = 1010,
    KLY_TRACE_ID_PRF_StartupTime_RunLevel = 1011,

    // Reports: 1020..1029.
    KLY_TRACE_ID_Report = 1020,

    // Paths, RomFS images, overlays, mapped files and streams: 1030..1059.
    KLY_TRACE_ID_OSAL_Path = 1030,
    KLY_TRACE_ID_RomFS = 1031,
    KLY_TRACE_ID_Overlay = 1032,
    KLY_TRACE_ID_MappedFile = 1033,
    KLY_TRACE_ID_File = 1034,
    KLY_TRACE_ID_Stream = 1035,
    // 1036..1059 free for the file components.

    // Work loops, timers, sockets, threads: 1060..1099.
    KLY_TRACE_ID_OSAL_WorkLoop = 1060,
    KLY_TRACE_ID_Timer = 1061,
    KLY_TRACE_ID_Socket = 1062,
    KLY_TRACE_ID_SocketStream = 1063,
    KLY_TRACE_ID_Thread = 1064,
    KLY_TRACE_ID_PRF_WorkLoopTaskExecution = 1080,
    // 1065..1079 and 1081..1099 free for the loop components.

    // Type objects, parameter stack, events, messenger: 1100..1139.
    KLY_TRACE_ID_TypeSystem = 1100,
    KLY_TRACE_ID_ParameterStack = 1101,
    KLY_TRACE_ID_EventSystem = 1102,
    KLY_TRACE_ID_EventDispatcher = 1103,
    KLY_TRACE_ID_ExternalEventSystem = 1104,
    KLY_TRACE_ID_Messenger = 1105,
    KLY_TRACE_ID_HashMap = 1106,
    // 1107..1139 free for the type and event components.

    // Time, dynamic modules, instance detector, program start, assertions,
    // crash handler: 1140..1159.
    KLY_TRACE_ID_OSAL_Time = 1140,
    KLY_TRACE_ID_OSAL_DynamicModule = 1141,
    KLY_TRACE_ID_OSAL_InstanceDetector = 1142,
    KLY_TRACE_ID_OSAL_Process = 1143,
    KLY_TRACE_ID_CrashHandler = 1144,

    // Containers and strings: 1160..1179.
    KLY_TRACE_ID_Container = 1160,
    KLY_TRACE_ID_String = 1161,

    // First id of the blocks of other deliverables.
    KLY_TRACE_ID_FirstOfOtherDeliverables = 2000
};

} // namespace tracing
} // namespace kly

#endif
