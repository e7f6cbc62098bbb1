#!/usr/bin/env bash
# Runs one Windows program under the 64-bit wine loader. Debian's `wine`
# wrapper starts the 32-bit loader, which cannot execute here, so the loader
# in wine's own folder is called directly. The prefix lives in a temporary
# folder shared by the runs of one session.
set -e
LOADER=/usr/lib/wine/wine64
if [ ! -x "$LOADER" ]; then LOADER="$(command -v wine64)"; fi
export WINEPREFIX="${KLY_WINEPREFIX:-${TMPDIR:-/tmp}/kly-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
# winedbg off: with it, wine answers an unhandled exception by ending the
# program with status 0, so a test that crashed would pass. Without it the
# program ends with a status that is not 0.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
mkdir -p "$WINEPREFIX"
exec "$LOADER" "$@"
