#!/usr/bin/env bash
# Runs one 32-bit Windows program under the 32-bit wine loader, the twin of
# tools/wine-run.sh. This machine's kernel runs no 32-bit x86 code, so the
# loader and every i386 process wine starts from it (its own re-execution,
# wineboot, services) run under user-mode qemu-i386, to which the kernel's
# binfmt_misc entry "qemu-i386" hands them (tools/qemu-i386.sh, run by
# tools/setup.sh); the wine server is the 64-bit one, native. The prefix is a
# 32-bit one of its own: the 64-bit runner's prefix name with "-win32" after
# it, so one KLY_WINEPREFIX serves both builds.
#   --prefix          prints the prefix
#   --server ARGS...  runs the prefix's wine server with ARGS (-p, -k, -w)
set -e
LOADER=/usr/lib/wine/wine
export WINEARCH=win32
export WINEPREFIX="${KLY_WINEPREFIX:-${TMPDIR:-/tmp}/kly-wine-$(id -u)}-win32"
export WINEDEBUG="${WINEDEBUG:--all}"
# winedbg off after the caller's overrides, as in tools/wine-run.sh: a
# crashed test program must not end with status 0.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winedbg.exe=d"
# Tests whose result the emulator changes (a fault reaches wine without its
# trap number) read this.
export KLY_EMULATOR=qemu-i386
case "${1:-}" in
  --prefix) echo "$WINEPREFIX"; exit 0 ;;
  --server) shift; mkdir -p "$WINEPREFIX"; exec /usr/lib/wine/wineserver "$@" ;;
esac
if [ ! -x "$LOADER" ]; then
  echo "wine32-run: $LOADER is missing (package wine32:i386, tools/setup.sh)" >&2
  exit 1
fi
if ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null; then
  echo "wine32-run: no binfmt_misc entry runs i386 programs ($(bash "$(dirname "$0")/qemu-i386.sh" --check 2>&1 | sed 's/^qemu-i386: //'))" >&2
  exit 1
fi
mkdir -p "$WINEPREFIX"
exec "$LOADER" "$@"
