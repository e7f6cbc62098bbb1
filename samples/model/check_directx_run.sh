#!/usr/bin/env bash
# The Windows sample run under wine: writes the sample model with the
# Windows build of its generator, runs KlyStartup on the Windows start-up
# configuration in a window of an X server of its own and checks that the
# Direct3D 11 renderer started, drew frames without failing and that the run
# ended with status 0.
set -u
tools="$1"
generator="$2"
startup="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/kly-d3d-sample.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="$work/run.log"
fail() { echo "$1"; tail -60 "$log"; exit 1; }
cd "$work"
"$tools/wine-run.sh" "$generator" model >"$log" 2>&1 || fail "the generator failed"
[ -f model/klyStartupWindows.cfg ] || fail "no Windows start-up configuration"
cp model/KlyTracer.conf . 2>/dev/null || true
cd model
# KlyStartup resolves a relative path from its own folder: the drive Z: of
# wine maps the file system's root.
config="Z:$(pwd | tr '/' '\\')\\klyStartupWindows.cfg"
timeout 240 "$tools/wine-window-test.sh" "$startup" "$config" >"$log" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the run ended with status $status"
grep -q "Calling ZORVDirectX11::start" "$log" || fail "the renderer did not start"
frames=$(grep -c "Calling ZORVDirectX11::onRenderFrame" "$log")
[ "$frames" -ge 2 ] || fail "only $frames frames"
! grep -q "not been intialized" "$log" || fail "frames were skipped"
! grep -q "Critical failure during command execution" "$log" || fail "a frame failed"
echo "Direct3D 11 sample run: status 0, $frames frames"
