// Writes the sample model into the folder given as the only argument: the
// model files with the view file, the start-up configuration that loads
// KlyCore, the OpenVG and 3D widget sets, KlyService (the service port
// 55555) and KlyDisplayManager,
// announces the model and sends the view file, and a tracer configuration
// that shows the files load, the run levels, the sample's trigger script run
// operation by operation, the main machine's state changes and the scene's
// dialogs (their view managers' states and the scene's focused index), and
// on Linux a touch screen reading a recorded tap (input/tap.evdev). The
// main machine answers the outside event (2, 100) N with
// "traceString 'Outside event N'" and the event (2, 101) 2N; the run ends
// when it asks for run level 0 after its 15th tick (3 s), or after the
// number of ticks given as the second argument.
#include <stdio.h>
#include <stdlib.h>
#include <filesystem>
#include <string>

#include "KlySampleModel.h"
#include "builtins/KlyBuiltinFunctions.h"

// The interpreter's per-opcode trace, so the main job shows the sample's
// trigger script run operation by operation.
static void writeScriptTraceSettings(FILE* f)
{
    fputs("# Every operation the interpreter runs (debug level).\n"
          "KLY_ActionInterpreter_Trace = 15\n",
          f);
}

// What both configurations load besides the model's plug-ins: the second
// user, the small widget sets and the service port.
static void addSharedPlugins(klytest::StartupConfigWriter& config, klytest::SampleModel const& sample)
{
    typedef klytest::StartupConfigWriter W;
    config.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    config.startup(1, 304, {W::u32(sample.modelId), W::u8(2), W::u8(1)});
    // The service port: a report client (service id 5) sees the run's reports
    // and a viewer (service id 1) its frames, on 127.0.0.1:55555.
    // The small widget sets: rounded corners, fill patterns and gradients,
    // and the 3D model widget.
    config.comment("The OpenVG and 3D widget sets.");
    config.load("KlyWidgetSetOpenVG");
    config.load("KlyWidgetSet3D");
    config.comment("The service port on 127.0.0.1:55555.");
    config.load("KlyService");
    config.startup(0, 305, {W::u16(55555)});
#if defined(KLY_SAMPLE_WITH_IPC)
    // IPC over the service port: the admin channel on service id 6 and the
    // event service "ExternalEventSystem" on the id it names (255).
    config.load("KlyIPC");
#endif
}

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
    {
        fprintf(stderr, "usage: %s <folder> [ticks]\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    klytest::SampleModel sample;
    sample.endAtTopLevel = false;
    // The scene "Main": Idle and Busy show views 0 and 1, the popup view 2.
    sample.withViews = true;
    sample.popupDialog = true;
    // The OpenGL ES renderer draws "Main" into the host's window or a pbuffer.
    sample.withRenderer = true;
    // View 0's transition to view 1 is an animation of the widget set.
    sample.withWidgetSet = true;
#if !defined(_WIN32)
    // A type 0 touch screen on the scene's display reads a recorded tap from
    // input/tap.evdev; the main machine traces "Sample evdev tap 400 240".
    sample.evdevTap = true;
#endif
    sample.answersOutsideEvents = true;
    // The model also holds the scene "OpenVGScene", which only the OpenVG
    // configuration enables.
    sample.openvgScene = true;
    // Both configurations load the 3D widget set (addSharedPlugins).
    sample.with3DWidgetSet = true;
    // "Main" shows the renderers' widgets: images, a nine-patch, labels in
    // Latin and Arabic, the tick text and a turning cube.
    sample.rendererShowcase = true;
    sample.withRemoteContext = true;
    sample.ticksBeforeEnd = 15;
    if (argc == 3)
    {
        long ticks = strtol(argv[2], nullptr, 10);
        if (ticks < 1 || ticks > 100000)
        {
            fprintf(stderr, "ticks must be 1 to 100000\n");
            return 2;
        }
        sample.ticksBeforeEnd = static_cast<unsigned>(ticks);
    }
    // The model declares every built-in function, so each core binds them all.
    for (unsigned i = 0; i < KlyCoreBuiltinCount; ++i)
        sample.declaredFunctions.push_back(klyBuiltinFunctions()[i].name);
    // And the widget set's 13 functions.
    for (char const* name : {"animation_play", "animation_reverse", "animation_running", "animation_pause",
                             "animation_set_time", "animation_cancel", "animation_cancel_reset", "animation_cancel_end",
                             "animation_beyond", "animation_before", "widgetGetChildCount", "focusNext", "focusPrevious"})
        sample.declaredFunctions.push_back(name);
    // And the OpenVG renderer's four geometry functions.
    for (char const* name : {"transformToWidgetX", "transformToWidgetY", "transformToScreenX", "transformToScreenY"})
        sample.declaredFunctions.push_back(name);
    // Two users of the model: user 1 runs on a loop of its own ("1@KLY"),
    // user 2 is hosted on that loop.
    klytest::StartupConfigWriter config = sample.configuration();
    klytest::SampleModel openvg = sample;
    openvg.openvgRenderer = true;
    klytest::StartupConfigWriter openvgConfig = openvg.configuration();
    addSharedPlugins(openvgConfig, sample);
    if (!openvgConfig.writeFile((std::filesystem::path(folder) / klytest::SampleModel::openvgConfig()).string()))
    {
        fprintf(stderr, "could not write the OpenVG configuration into %s\n", folder.c_str());
        return 1;
    }
    addSharedPlugins(config, sample);
    typedef klytest::StartupConfigWriter W;
    // The Windows start-up configuration beside it: the Direct3D 11 renderer
    // draws "Main" into the display manager's window, without the service
    // port (a test adds it on a free port).
    klytest::SampleModel windows = sample;
    windows.rendererPlugin = "KlyDirectXRenderer";
    windows.rendererName = "DirectXRenderer";
    windows.hostPlugin.clear();
    windows.evdevTap = false;
    klytest::StartupConfigWriter windowsConfig = windows.configuration();
    windowsConfig.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    windowsConfig.startup(1, 304, {W::u32(sample.modelId), W::u8(2), W::u8(1)});
    windowsConfig.comment("The OpenVG and 3D widget sets.");
    windowsConfig.load("KlyWidgetSetOpenVG");
    windowsConfig.load("KlyWidgetSet3D");
    // Its OpenGL ES twin: the Linux configuration's renderer in the display
    // manager's window.
    klytest::SampleModel windowsGles = sample;
    windowsGles.hostPlugin.clear();
    windowsGles.evdevTap = false;
    klytest::StartupConfigWriter windowsGlesConfig = windowsGles.configuration();
    windowsGlesConfig.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    windowsGlesConfig.startup(1, 304, {W::u32(sample.modelId), W::u8(2), W::u8(1)});
    windowsGlesConfig.comment("The OpenVG and 3D widget sets.");
    windowsGlesConfig.load("KlyWidgetSetOpenVG");
    windowsGlesConfig.load("KlyWidgetSet3D");
    // The OpenVG configuration's twin: the OpenVG renderer draws
    // "OpenVGScene" into the display manager's window, shown.
    klytest::SampleModel windowsOpenvg = openvg;
    windowsOpenvg.hostPlugin.clear();
    windowsOpenvg.evdevTap = false;
    klytest::StartupConfigWriter windowsOpenvgConfig = windowsOpenvg.configuration();
    windowsOpenvgConfig.startup(1, 303, {W::u32(sample.modelId), W::u8(1)});
    windowsOpenvgConfig.startup(1, 304, {W::u32(sample.modelId), W::u8(2), W::u8(1)});
    windowsOpenvgConfig.startup(1, 513, {W::text("OpenVGScene"), W::text("showWindow"), W::u8(1)});
    windowsOpenvgConfig.comment("The OpenVG and 3D widget sets.");
    windowsOpenvgConfig.load("KlyWidgetSetOpenVG");
    windowsOpenvgConfig.load("KlyWidgetSet3D");
    if (!sample.write(folder) || !config.writeFile((std::filesystem::path(folder) / sample.config()).string()) ||
        !windowsConfig.writeFile((std::filesystem::path(folder) / "klyStartupWindows.cfg").string()) ||
        !windowsGlesConfig.writeFile((std::filesystem::path(folder) / "klyStartupWindowsOpenGLES.cfg").string()) ||
        !windowsOpenvgConfig.writeFile((std::filesystem::path(folder) / "klyStartupWindowsOpenVG.cfg").string()))
    {
        fprintf(stderr, "could not write the sample model into %s\n", folder.c_str());
        return 1;
    }
    std::string tracer = (std::filesystem::path(folder) / "KlyTracer.conf").string();
    FILE* f = fopen(tracer.c_str(), "wb");
    if (f == nullptr)
        return 1;
    fputs("# Info, warnings and errors of every channel...\n"
          "DefaultTraceMask = 7\n"
          "# ...except the event system's bookkeeping and the opcode table.\n"
          "KLY_EventSystem = 0\n"
          "KLY_ActionInterpreter_OpcodeTable = 0\n"
          "# The main machine's ticks as state changes (info); of its other\n"
          "# channels only warnings and errors.\n"
          "KLY_StateMachine_Interpreter_StateChanged = 7\n"
          "KLY_StateMachine_Interpreter_ExecuteTransition = 6\n"
          "KLY_StateMachine_Interpreter_ExecuteCascade = 6\n"
          "KLY_StateMachine_Interpreter_FindTransition = 6\n"
          "KLY_StateMachine_Interpreter_ProcessEvent = 6\n"
          "# The popup's start and stop as the popup-stack manager carries them\n"
          "# out (info).\n"
          "KLY_CoreRuntime_PopupStackManager = 7\n"
          "# The dialogs of the scene: view-manager state switches (info) and\n"
          "# the scene's dialog rounds with the focused index (debug).\n"
          "KLY_DisplayManager_ViewManager_State = 7\n"
          "KLY_DisplayManager_Scene = 15\n"
          "# The renderer's start and frames (info).\n"
          "KLY_ZORV_Init = 7\n"
          "KLY_SampleHost = 7\n"
          "# The OpenVG renderer's surfaces, EGL calls and scene (info).\n"
          "KLY_Renderer_Surface = 7\n"
          "KLY_Renderer_EGLCommands = 7\n"
          "KLY_Renderer_SceneAbstractor = 7\n"
          "KLY_OpenVGRenderer = 7\n"
          "# The transition's animation: each curve's new target (debug).\n"
          "KLY_WidgetSet_Animator_Curve_Interpolation = 15\n"
          "# View 1's focus moving and list scrolling (debug).\n"
          "KLY_WidgetSet_FocusManager = 15\n"
          "KLY_WidgetSet_LayoutManager = 15\n"
          "# The touch screen's reports and its end of input (debug).\n"
          "KLY_InputDevice = 15\n"
          "# The service port's registrations, the monitor's id 4 among them\n"
          "# (debug).\n"
          "KLY_ServiceMapper = 15\n"
          "# Trace lines go to standard error.\n"
          "TracerPlugin = KlyStderrOutput\n",
          f);
    writeScriptTraceSettings(f);
    return fclose(f) == 0 ? 0 : 1;
}
