#!/usr/bin/env bash
# Runs one Windows program under the 64-bit wine loader. Debian's `wine`
# wrapper starts the 32-bit loader, which cannot execute here, so the loader
# in wine's own folder is called directly. The prefix lives in a temporary
# folder shared by the runs of one session.
#   --prefix          prints the prefix
#   --server ARGS...  runs the prefix's wine server with ARGS (-p, -k, -w)
# tools/wine32-run.sh is its twin for the 32-bit build.
set -e
LOADER=/usr/lib/wine/wine64
if [ ! -x "$LOADER" ]; then LOADER="$(command -v wine64)"; fi
export WINEPREFIX="${KLY_WINEPREFIX:-${TMPDIR:-/tmp}/kly-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
# winedbg off: with it, wine answers an unhandled exception by ending the
# program with status 0, so a test that crashed would pass. Without it the
# program ends with a status that is not 0. It goes after the overrides a
# caller gives (a test's own, say), where it wins over any other setting of
# winedbg.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winedbg.exe=d"
case "${1:-}" in
  --prefix) echo "$WINEPREFIX"; exit 0 ;;
  --server) shift; mkdir -p "$WINEPREFIX"; exec /usr/lib/wine/wineserver "$@" ;;
esac
mkdir -p "$WINEPREFIX"
exec "$LOADER" "$@"
