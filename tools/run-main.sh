#!/usr/bin/env bash
# The main job: set the machine up, build the native configuration and run
# the start program on the sample model that the build generates
# (build/linux-x86_64/samples/model). Its start-up configuration loads the
# core plug-in KlyCore, sends the types file and the model's files (datapool,
# state machines, resources with an image, debug database), walks the run
# levels up to the top and starts the cores. User 1's main state machine
# ticks 15 times, 200 ms apart (its state changes are traced), and then
# asks for run level 0, so the program ends by itself with exit status 0
# after about 3 s. Meanwhile an outside program may talk to it over IPC: it
# answers the event (2, 100) N with "traceString 'Outside event N'" and the
# event (2, 101) 2N.
# On its start it pushes a popup, which its timer mediator pops 300 ms later
# (the popup-stack manager traces "Starting SM:1" and "Stopping SM:1").
# The configuration also loads the display manager KlyDisplayManager and
# sends it the model's view file (model.kvf): the main machine gets its
# scene "Main", whose dialogs show the views of "Idle" and "Busy" (0 and 1)
# and the popup's view 2. The view factory traces "Instance of
# KlyVisualScene requested."; the view managers trace their state switches
# ("from:Not Started to state:Show View", "to state:View Transition
# Animation" when Idle goes to Busy) and the scene its focused dialog
# ("Setting focus to: 1" while the popup's dialog stands after the main
# one, "Setting focus to: 0" and "to state:Stopped" after the pop).
# The OpenGL ES renderer KlyOpenGLRenderer draws "Main" (800 x 480): the
# sample's host KlySampleHost answers an X window when DISPLAY names a
# display ("[KlySampleHost] window 0x..."), else none, and the renderer then
# draws into an EGL pbuffer ("[KlySampleHost] no X display: pbuffer"). The
# renderer traces "Calling ZORVOpenGLES20::start" and, with showFPS 3, a
# statistics line ("CPU Time [ms] ...") and three memory lines per frame.
# To watch it: Xvfb :7 -screen 0 1024x768x24 & DISPLAY=:7 tools/run-main.sh
# It also loads the widget set KlyWidgetSet: the transition from view 0 to
# view 1 is a 150-ms animation whose curves trace each new target
# ("SampleLogoX.target = ..." up to 100) until the view manager is back in
# "Show View".
# A type 0 touch screen on the scene's display reads a recorded tap
# (input/tap.evdev in the model folder): its reports trace "sent:  s:0
# x:400 y:240" and "sent:  s:2 x:400 y:240", the main machine takes the
# mapped press and traces "Sample evdev tap 400 240", and the device traces
# the end of the recorded input once.
# While view 1 shows for the first time, the main machine sends raw input to
# the scene's display, and view 1's reactions (scripts of the model) trace in
# this order: "Sample key Button1" and, the first reaction having called
# focusNext(), "Sample key Button2" (a key pressed and released twice),
# "Sample tap Button1", "Sample flick 300" (a 300-px swipe right on the
# flick area) and "Sample path 0" (a stroke right on the path area, classed
# by the generated gestures/path_gestures.bgf: 0 right, 1 down).
# Before it, the same model runs once with klyStartup-openvg.cfg: the same
# plug-ins with KlyOpenVGRenderer in place of the OpenGL ES renderer, which
# draws the second scene "OpenVGScene" (800 x 480: a blue background, a
# green and a red rectangle on the right, a rounded rectangle with a white
# border, a rotated one and the white label "Kly OpenVG" in DejaVu Sans) into the host's X window or, headless, a memory
# window; its surface creation and every EGL call (eglSwapBuffers among
# them) are traced. To watch it remotely: KlyStartup --remotefb
# <model>/klyStartup-openvg.cfg waits for a viewer, e.g.
# python3 testsupport/peers/kly_viewer.py --port 55555 frame.ppm
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash tools/setup.sh
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
cmake --preset linux-x86_64 >/dev/null
cmake --build --preset linux-x86_64 -j "$(nproc)"
# EGL on the X display when there is one, else surfaceless (pbuffer).
if [ -n "${DISPLAY:-}" ]; then
    export EGL_PLATFORM=x11
else
    export EGL_PLATFORM=surfaceless
fi
export LP_NUM_THREADS="${LP_NUM_THREADS:-2}"
# Plug-ins and trace outputs are found relative to the working directory.
cd build/linux-x86_64/bin
MODEL="$ROOT/build/linux-x86_64/samples/model"
./KlyStartup "$MODEL/klyStartup-openvg.cfg"
# Beside the main run the outside program KlySampleIPCClient (on
# libKlyIPCClient) connects to the service port 55555, mirrors the
# datapool's context 3 and exchanges an event: it prints
# "KlySampleIPCClient: event (2, 101) 10" and "KlySampleIPCClient: tick
# counter N", the model traces "Remote input 7".
./KlySampleIPCClient 55555 "$MODEL" &
client=$!
status=0
./KlyStartup "$MODEL" || status=$?
wait "$client" || status=$?
exit "$status"
