#ifndef KLY_SAMPLE_MODEL_H
#define KLY_SAMPLE_MODEL_H

#include <stdint.h>
#include <string>
#include <vector>

#include "KlyStartupConfigWriter.h"

namespace klytest {

// A small complete model written with the fixture writers: a types file, a
// datapool declaration and value file, a resource configuration with one
// image and its PPM file, a state-machine model and a debug database, and
// the start-up configuration that loads the core plug-in, sends the types
// file (317) at level 0 and announces the model at level 1 with the
// messages 300, 308, 309, 311, 312, 318 and 320 (and 101 at the top level,
// so the run ends by itself).
//
// The state-machine model holds the main machine "Main" of user 1: it
// starts in "Idle", and "Idle" and "Busy" each send the tick event (group 7,
// event 1) to the machine delayed by 200 ms when entered and go to the other
// state on it. The tick's action counts it in an int32 item of context 1,
// traces "traceString 'Sample tick <n>'" and after the third tick calls
// request_runlevel(0), which ends the run with status 0. Its root activates
// popup stack 0 (a PriorityStack), and its start transition pushes the
// popup "Popup" (state machine 1) onto it; the popup's state carries a
// WaitTimer mediator whose reaction pops it after 300 ms.
struct SampleModel
{
    uint32_t modelId = 1;
    // The LOAD line's path (without the platform's prefix and suffix).
    std::string corePlugin = "KlyCore";
    // Knobs for the failure cases.
    bool withTypesFile = true;
    bool withResourceModel = true;      // false: 312 names a file that does not exist
    bool corruptStateMachineModel = false;
    uint32_t messageModelId = 0;        // not 0: the model messages name this id
    std::string enabledMachine = "Main";
    // Sends 101 at the top level, so the run goes down at once. Without it
    // the run ends when the main machine asks for run level 0 after its
    // third tick (about 600 ms).
    bool endAtTopLevel = true;
    // The tick after which the main machine asks for run level 0 (ticks
    // come every 200 ms).
    unsigned ticksBeforeEnd = 3;
    // The main machine answers the outside event (2, 100) with an Int32 N
    // by tracing "traceString 'Outside event N'" and sending (2, 101) with
    // 2N to the model's external event system.
    bool answersOutsideEvents = false;
    // Context 3 ("Remote"): the declaration carries fingerprints (context
    // n's bytes are n * 16 + 0 .. 15). Item 6, the remote input (Int32), is
    // written by context 3 and read by context 1, whose trigger (item 8)
    // traces "traceString 'Remote input N'"; item 7, the tick counter as
    // context 3 reads it, is written by each tick of context 1. Item 9, an
    // image written by context 3, is copied by context 1's trigger (item 11)
    // into item 10, an image that context 3 reads.
    bool withRemoteContext = false;
    // The popup's state shows dialog 2, so that a scene (when a view factory
    // makes one) gets the popup's dialog manager after the main machine's.
    bool popupDialog = false;
    // The popup's mediator type; a name no library binds makes the start of
    // user 1's state machines fail.
    std::string popupMediatorType = "WaitTimerMediatorState";
    // The script items: a virtual item whose trigger script doubles an input
    // item into a result item and traces
    // "traceString 'The sample's doubled counter is 42.'" when the values of
    // context 1 load.
    bool withScript = true;
    // Further function names the model declares (after those its scripts
    // use), as an exporter lists every function the runtime offers.
    std::vector<std::string> declaredFunctions;
    // The display manager: the configuration also loads it and sends the
    // view file (450) at level 2, after the model was announced and before
    // the model is built; "Idle" and "Busy" show views 0 and 1 and the popup
    // (with popupDialog) view 2.
    bool withViews = false;
    std::string displayManagerPlugin = "KlyDisplayManager";
    // The OpenGL ES renderer draws the scene "Main" (800 x 480, statistics
    // on screen and in the log): the configuration also loads the sample's
    // host (the native window, none without an X display) and the renderer
    // plug-in, and configures the scene.
    bool withRenderer = false;
    std::string rendererPlugin = "KlyOpenGLRenderer";
    // The scene's `renderer` key: the renderer plug-in that draws it.
    std::string rendererName = "OpenGLRenderer";
    // Empty: no host is loaded (the display manager's own window).
    std::string hostPlugin = "KlySampleHost";
    // The standard widget set (with withViews): the configuration also loads
    // it, and view 0's transition to view 1 becomes a 150-ms animation of a
    // KlyLinearInterpolationS32 from 0 to 100 and a KlyLinearInterpolationColor.
    bool withWidgetSet = false;
    std::string widgetSetPlugin = "KlyWidgetSet";
    // Resource types written before "image" in the resource configuration,
    // so the model numbers its types apart from another model's.
    unsigned typesBeforeImage = 0;
    // A recorded tap (with withViews, Linux builds): the configuration
    // declares a type 0 touch screen (message 550 at level 0) on displayId,
    // event id tapEventId, 800 x 480 from raw 0..4095 both ways, reading
    // tapDevice; write() puts a tap at raw 2048, 2048 into the model folder's
    // tapRecords() file. The main machine takes the mapped press (group 8,
    // event tapEventId) and traces "traceString 'Sample evdev tap <x> <y>'".
    bool evdevTap = false;
    // A second scene "OpenVGScene" (sceneId 2, 800 x 480) of a second main
    // machine of user 1, "OpenVGScene" (with withViews): the model holds it;
    // with openvgRenderer the configuration enables its machine, loads
    // KlyOpenVGRenderer in place of the OpenGL ES renderer and configures the
    // scene for it (remote frame buffer on, statistics, 30 frames a second).
    // The model then also has a font resource (record 1, fonts/DejaVuSans.ttf,
    // which the build copies into the folder) for the scene's label.
    bool openvgScene = false;
    bool openvgRenderer = false;
    // The view file also declares the 3D widget set's KlyModel and
    // ModelExtension, for a configuration that loads KlyWidgetSet3D (the
    // renderers look both up).
    bool with3DWidgetSet = false;
    // The scene "Main" also shows what the OpenGL ES renderer draws (with
    // withViews, openvgScene, withWidgetSet and with3DWidgetSet; PNG and
    // JPEG files on Linux builds only): both views 0 and 1 end with the
    // widgets of sampleShowcase(), over resource records after the OpenVG
    // scene's: a PNG, a nine-patch PNG, a JPEG, a Latin label (DejaVu
    // Sans), an Arabic one (Amiri, right to left), a wrapped and truncated
    // one, a label bound to the tick text (an item "Tick <n>" that each
    // tick writes) and a lit cube (models/cube.qw3d) whose animation, a
    // turn about y in 3 s, plays at a time item of 200 ms a tick. The build
    // copies the fonts into the folder's fonts/.
    bool rendererShowcase = false;
    static char const* openvgConfig() { return "klyStartup-openvg.cfg"; }
    // The scene's id: the display of the scene and of the touch screen.
    uint32_t displayId = 0;
    // Not empty: the device node the touch screen reads instead of the
    // recorded file (a named pipe of a test); no records are written then.
    std::string tapDevice;
    static constexpr uint32_t tapEventId = 10;

    // The file names inside the folder.
    static char const* types() { return "types.bin"; }
    static char const* declaration() { return "model.bdf"; }
    static char const* values() { return "values"; }  // a folder of value files
    static char const* resources() { return "model.klyr"; }
    static char const* image() { return "logo.ppm"; }
    static char const* stateMachines() { return "model.qwsm"; }
    static char const* debugDatabase() { return "model.kdbg"; }
    static char const* config() { return "klyStartup.cfg"; }
    static char const* viewFile() { return "model.kvf"; }
    static char const* tapRecords() { return "input/tap.evdev"; }

    // Writes every file into the folder (which must exist) and the
    // configuration; false when a file cannot be written.
    bool write(std::string const& folder) const;
    // The configuration alone.
    StartupConfigWriter configuration() const;
};

// The sample's view file: the classes KlyAbstractWidget, KlyAbstractVisualWidget,
// KlyContainer, KlyViewManager, KlyView, KlyRectangle and KlyVisualScene, the
// features AutoFocus, StateFocused and Border; the scene "Main" (a
// KlyVisualScene named "Main" with AutoFocus); views 0 to 2, each a KlyView
// root with StateFocused (focusable 3); view 0 also holds a red rectangle
// with a blue border and a green one. View 0 has a transition to view 1
// whose condition is empty (it always holds) and whose animation is one
// KlyContainer, or, animated, a KlyParallelAnimation of a
// KlyLinearInterpolationS32 "SampleLogoX" (0 -> 100) and a
// KlyLinearInterpolationColor "SampleRectangleColor", both 150 ms (with the
// animation and curve classes they need). Animated (the widget set
// loaded), the file also declares the widget set's
// KlyApplicationWindowWidget and LayoutMargins, which its input manager
// and layout policies look up; with widgets3D the 3D widget set's KlyModel
// and ModelExtension.
// The scene's id (its display) is sceneId.
// With a counter item (>= 0), view 1 holds the focus and layout containers
// of the widget set (its list scrolls with the item).
// With openvgScene the file also holds the scene "OpenVGScene" (sampleOpenVGScene),
// and with a showcase (and widgets3D) views 0 and 1 end with its widgets.
// With the model's indices of trace_string, focusNext and format_int, view
// 1's buttons also react to keys and taps: a key traces "Sample key <its
// name>", calls focusNext() and takes key 13 (a function(int32 keyId) ->
// bool script), a press traces "Sample tap <its name>"; and view 1 gets a
// flick area (400, 300, 400 x 80) tracing "Sample flick <directionX>" and a
// path area (400, 390, 400 x 80) tracing "Sample path <gesture id>"; the
// transition's KlyParallelAnimation traces "Sample animation started" from
// its onPlay and "Sample animation ended, reason <reason>" from its
// onTerminate.
struct SampleReactionFunctions
{
    int32_t traceString = -1;
    int32_t focusNext = -1;
    int32_t formatInt = -1;
};
// The renderer showcase of views 0 and 1: its first resource record and
// the datapool items of the tick text (string) and the cube's animation
// time (int32, milliseconds); firstRecord < 0: none.
struct SampleShowcase
{
    int32_t firstRecord = -1;
    uint32_t tickText = 0;
    uint32_t cubeTime = 0;
};
// Where the showcase's widgets stand in the 800 x 480 scene (x, y, width,
// height), for the tests that check them in the frame.
struct SampleShowcasePlace
{
    char const* name;
    int32_t x, y, width, height;
};
std::vector<SampleShowcasePlace> sampleShowcase();
std::vector<uint8_t> sampleViewFile(bool animated = false, int32_t sceneId = 0, int32_t focusLayoutCounter = -1,
                                    bool openvgScene = false,
                                    SampleReactionFunctions reactions = SampleReactionFunctions(),
                                    bool widgets3D = false, SampleShowcase showcase = SampleShowcase());

} // namespace klytest

#endif
