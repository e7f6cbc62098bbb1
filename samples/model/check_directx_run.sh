#!/usr/bin/env bash
# The Windows sample run under wine: writes the sample model with the
# Windows build of its generator, runs KlyStartup on a Windows start-up
# configuration (klyStartupWindows.cfg, or the one the fourth argument
# names, whose renderer traces as the fifth argument names it) in a window
# of an X server of its own and checks that the renderer started at run
# level 755, drew frames without failing until 755 was left, that 754 and
# 755 were passed up and down, that the run ended with status 0 and that
# its log holds no error or warning that a correct model does not give.
# The fonts (KLY_SAMPLE_FONTS: source=place in the model, colon-separated)
# go into the model's folder first.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/clean_log.sh"
# wine reports a digitizer but registers no touch window.
known_lines="Error:KLY_Renderer_Display_TouchHandler TouchHandler::setWindow: Can't register as touch window!"
tools="$1"
generator="$2"
startup="$3"
cfg="${4:-klyStartupWindows.cfg}"
renderer="${5:-ZORVDirectX11}"
if [ "$renderer" = "ZORVOpenGLES20" ]; then
  # Mesa's software rasteriser on Windows offers no multisampled
  # configuration: the context reports each refused step and goes down to
  # no multisampling, which the check then requires.
  known_lines="$known_lines|Error:KLY_ZORV_CriticalFailure \[RenderContext::initEGLConfig\] No valid OGLES configuration found, num_config = 0"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/kly-d3d-sample.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="$work/run.log"
fail() { echo "$1"; tail -60 "$log"; exit 1; }
cd "$work"
# The build's runner (tools/wine-run.sh, tools/wine32-run.sh).
"${KLY_WINE_RUN:-$tools/wine-run.sh}" "$generator" model >"$log" 2>&1 || fail "the generator failed"
[ -f "model/$cfg" ] || fail "no Windows start-up configuration $cfg"
IFS=: read -r -a fonts <<<"${KLY_SAMPLE_FONTS:-}"
[ "${#fonts[@]}" -gt 0 ] || fail "KLY_SAMPLE_FONTS names no font"
for pair in "${fonts[@]}"; do
  place="model/${pair#*=}"
  mkdir -p "$(dirname "$place")" && cp "${pair%%=*}" "$place" || fail "the font $pair could not be copied"
done
cp model/KlyTracer.conf . 2>/dev/null || true
cd model
# KlyStartup resolves a relative path from its own folder: the drive Z: of
# wine maps the file system's root.
config="Z:$(pwd | tr '/' '\\')\\$cfg"
timeout 240 "$tools/wine-window-test.sh" "$startup" "$config" >"$log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the run ended with status $status"
grep -q "Calling $renderer::start" "$log" || fail "the renderer did not start"
frames=$(grep -c "Calling $renderer::onRenderFrame" "$log")
[ "$frames" -ge 2 ] || fail "only $frames frames"
! grep -q "not been intialized" "$log" || fail "frames were skipped"
! grep -q "Critical failure during command execution" "$log" || fail "a frame failed"
# The renderer's run levels: 754 (made) and 755 (started) up, then down in
# reverse; it starts after 755 is reached and draws only while it stands.
line() { grep -n -m1 -F "$1" "$log" | cut -d: -f1; }
lastLine() { grep -n -F "$1" "$log" | tail -1 | cut -d: -f1; }
up754=$(line "publishing new runlevel 754 with direction 1")
up755=$(line "publishing new runlevel 755 with direction 1")
down755=$(line "publishing new runlevel 755 with direction -1")
down754=$(line "publishing new runlevel 754 with direction -1")
started=$(line "Calling $renderer::start")
first=$(line "Calling $renderer::onRenderFrame")
last=$(lastLine "Calling $renderer::onRenderFrame")
for n in "$up754" "$up755" "$down755" "$down754"; do
  [ -n "$n" ] || fail "run levels 754 and 755 were not passed up and down"
done
[ "$up754" -lt "$up755" ] && [ "$up755" -lt "$down755" ] && [ "$down755" -lt "$down754" ] ||
  fail "run levels out of order: 754 up at $up754, 755 up at $up755, 755 down at $down755, 754 down at $down754"
[ "$started" -gt "$up755" ] && [ "$started" -lt "$first" ] || fail "the renderer did not start at run level 755"
[ "$last" -lt "$down755" ] || fail "a frame was drawn after run level 755 was left"
require_clean_log
if grep -q "initEGLConfig\] No valid OGLES configuration" "$log"; then
  grep -q "Decreased multisampling to 0" "$log" || fail "no configuration was found"
fi
! grep -q "Widget will be invisible" "$log" || fail "a showcase widget went invisible"
echo "$renderer sample run: status 0, $frames frames, run levels 754 and 755 up and down"
