#!/usr/bin/env bash
# Runs one Windows window test program under wine with an X server of its
# own: Xvfb picks a free display number (-displayfd), its process id is kept
# and exactly that process is stopped on every exit path. The program runs
# through the runner of its build, KLY_WINE_RUN (tools/wine-run.sh, the
# default, or tools/wine32-run.sh; the build's tests set it). The wine prefix
# is one of the window tests' own (a display-less wine process alive in a
# shared prefix makes window creation fail). Without Xvfb or wine the test
# fails.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
runner="${KLY_WINE_RUN:-$here/wine-run.sh}"
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "wine-window-test: Xvfb is not installed (package xvfb)" >&2
  exit 1
fi
if [ "${runner##*/}" = wine-run.sh ] && [ ! -x /usr/lib/wine/wine64 ] && ! command -v wine64 >/dev/null 2>&1; then
  echo "wine-window-test: wine64 is not installed (package wine64)" >&2
  exit 1
fi
base="${KLY_WINEPREFIX:-${TMPDIR:-/tmp}/kly-wine-$(id -u)}"
export KLY_WINEPREFIX="${base}-window"
work="$(mktemp -d "${TMPDIR:-/tmp}/kly-xvfb.XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$work/fd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/fd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
number=""
read -r -t 20 number <"$work/fd" || true
if [ -z "$number" ]; then
  echo "wine-window-test: Xvfb did not report a display" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
# A crash ends the run instead of waiting in the debugger.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winedbg.exe=d"
"$runner" "$@"
status=$?
# The wine server of this prefix ends with its last process; wait for it so
# the next run finds the prefix idle.
timeout 20 "$runner" --server -w 2>/dev/null || true
exit $status
