#!/usr/bin/env bash
# The user-mode emulator that runs the 32-bit Windows build's tests: this
# machine's kernel runs no 32-bit x86 code, so wine32 runs under qemu-i386,
# and bookworm's own qemu 7.2 spends a minute in every wine process's
# address-space search. The static qemu-i386 of the qemu-user package of
# Debian's bookworm-backports is taken out of that package without
# installing it: a private sources list made from the machine's own archive
# entry (suite bookworm-backports, the archive's keyring), apt-get download,
# dpkg-deb for usr/bin/qemu-i386 only. The system's packages stay as they
# are.
#
# Cache, beside the Windows builds' libraries (tools/mingw-libs.sh):
#   ${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}/qemu/qemu-i386-<version>
# and the link qemu/qemu-i386 naming the current one. A version is fetched into a temporary folder and moved
# into place with its mark (.kly-complete) once it ran; an interrupted run
# leaves no half entry. With a complete entry a run downloads nothing: the
# backports index is read again only when no emulator is cached.
#
# Then wine must reach qemu for every i386 program it starts (its loader
# re-executes itself and starts wineboot and services), so the kernel's
# binfmt_misc gets an entry "qemu-i386" for i386 ELF files with flag F (the
# interpreter is opened at registration, so the entry works in any mount
# namespace). binfmt_misc is mounted when it is not; registering needs root.
# The entry is lost when the machine restarts, so every run checks it. When
# it cannot be made, the run says why in one line and still succeeds (the
# other builds need none of it); `--check` then fails with that reason,
# which the windows-i686 test stage reports.
#
# Prints one line for the emulator (fetched, cached, or failed with the step
# and its log) and one for the entry; exits non-zero when the emulator could
# not be fetched.
#   --check   only checks: the emulator is cached and the entry is enabled
#             and names it; one line and non-zero otherwise.
#
# Test hooks (tools/tests/qemu_i386_test.py): KLY_QEMU_FETCHER names a
# program called as `FETCHER version` (prints the version) and
# `FETCHER download <folder>` (writes <folder>/qemu-i386) instead of apt;
# KLY_BINFMT_DIR replaces /proc/sys/fs/binfmt_misc; KLY_QEMU_UID replaces
# the user id.
set -uo pipefail

ROOT="${KLY_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kly-mingw}"
CACHE="$ROOT/qemu"
FETCHER="${KLY_QEMU_FETCHER:-}"
BINFMT="${KLY_BINFMT_DIR:-/proc/sys/fs/binfmt_misc}"
USER_ID="${KLY_QEMU_UID:-$(id -u)}"
ENTRY=qemu-i386
# i386 ELF executables and shared objects (e_machine 3).
MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
SUITE=bookworm-backports
PACKAGE=qemu-user

say() { echo "qemu-i386: $*"; }

# The cached emulator, or nothing.
cached_path() {
  local link="$CACHE/qemu-i386"
  [ -L "$link" ] && [ -f "$link/.kly-complete" ] && [ -x "$link/qemu-i386" ] || return 1
  readlink -f "$link/qemu-i386"
}

# Why the entry does not run i386 programs through the cached emulator, in
# one line; nothing when it does.
binfmt_problem() {
  local qemu="$1" file="$BINFMT/$ENTRY"
  if [ ! -f "$BINFMT/register" ]; then
    echo "binfmt_misc is not mounted at $BINFMT"; return
  fi
  if [ ! -f "$file" ]; then echo "binfmt_misc has no entry $ENTRY"; return; fi
  if ! grep -qx enabled "$file"; then echo "the binfmt_misc entry $ENTRY is disabled"; return; fi
  local interp flags
  interp="$(sed -n 's/^interpreter //p' "$file")"
  flags="$(sed -n 's/^flags: //p' "$file")"
  if [ "$interp" != "$qemu" ]; then
    echo "the binfmt_misc entry $ENTRY runs ${interp:-nothing}, not $qemu"; return
  fi
  case "$flags" in *F*) ;; *) echo "the binfmt_misc entry $ENTRY lacks flag F"; return ;; esac
}

if [ "${1:-}" = "--check" ]; then
  if ! qemu="$(cached_path)"; then
    say "not cached in $CACHE (run tools/setup.sh)"; exit 1
  fi
  problem="$(binfmt_problem "$qemu")"
  if [ -n "$problem" ]; then
    said="$(cat "$CACHE/binfmt.txt" 2>/dev/null)"
    say "$problem${said:+ (the setup said: $said)}"
    exit 1
  fi
  exit 0
fi

mkdir -p "$CACHE/logs" || { say "cannot create $CACHE"; exit 1; }
exec 9>"$CACHE/.lock"
flock 9
rm -rf "$CACHE"/.tmp-* "$CACHE"/.work-*
for d in "$CACHE"/qemu-i386-*; do
  [ -d "$d" ] && [ ! -L "$d" ] && [ ! -f "$d/.kly-complete" ] && rm -rf "$d"
done

# The private apt configuration: the archive of the machine's own deb entry,
# suite bookworm-backports, only the build machine's architecture.
apt_options() {
  APT_DIR="$WORK/apt"
  APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache"
          -o "APT::Architectures=$(dpkg --print-architecture 2>/dev/null || echo amd64)")
}

archive_uri() {
  local f uri=""
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri="$(awk '/^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
                /^URIs:/ && deb && $2 ~ /debian\/?$/ && $2 !~ /security/ { print $2; exit }' "$f")"
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($i !~ /security/) { print $i; exit } } }' \
      /etc/apt/sources.list
  fi
}

# The candidate version in the backports index (refreshed first).
fetch_version() {
  if [ -n "$FETCHER" ]; then "$FETCHER" version; return; fi
  local uri
  uri="$(archive_uri)"
  [ -n "$uri" ] || { echo "no deb entry of a Debian archive in /etc/apt" >&2; return 1; }
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $SUITE main" >"$APT_DIR/sources.list"
  apt-get "${APT_OPTS[@]}" update >&2 || return 1
  apt-cache "${APT_OPTS[@]}" show "$PACKAGE" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | head -1
}

# Downloads the package and takes the emulator out of it into folder.
fetch_qemu() {
  local version="$1" dir="$2"
  if [ -n "$FETCHER" ]; then "$FETCHER" download "$dir"; return; fi
  (cd "$WORK" && apt-get "${APT_OPTS[@]}" download "$PACKAGE=$version") || return 1
  local deb
  deb="$(find "$WORK" -maxdepth 1 -name "${PACKAGE}_*.deb" -print -quit)"
  [ -n "$deb" ] || return 1
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/qemu-i386 >"$dir/qemu-i386"
}

# A version as a folder name (an epoch's colon left out).
folder_of() { echo "$CACHE/qemu-i386-$(echo "$1" | tr ':/' '__')"; }

STATUS=0
if qemu="$(cached_path)"; then
  say "$(sed -n 's/^version //p' "$CACHE/qemu-i386/.kly-complete") from $SUITE: cached"
else
  log="$CACHE/logs/fetch.log"; : >"$log"
  WORK="$(mktemp -d "$CACHE/.work-XXXXXX")"
  trap 'rm -rf "$WORK"' EXIT
  apt_options
  step=version
  version="$(fetch_version 2>>"$log")"
  qemu=""
  if [ -n "$version" ]; then
    final="$(folder_of "$version")"
    if [ -f "$final/.kly-complete" ]; then
      result=cached
    else
      tmp="$CACHE/.tmp-$(basename "$final")"
      rm -rf "$tmp"; mkdir -p "$tmp"
      step=download
      if fetch_qemu "$version" "$tmp" >>"$log" 2>&1 && chmod 755 "$tmp/qemu-i386"; then
        # It must start, and say its version.
        step=run
        if "$tmp/qemu-i386" --version >>"$log" 2>&1; then
          echo "version $version" >"$tmp/.kly-complete"
          rm -rf "$final" && mv "$tmp" "$final" && result=fetched
        fi
      fi
      rm -rf "$tmp"
    fi
    if [ -f "$final/.kly-complete" ]; then
      ln -sfn "$(basename "$final")" "$CACHE/.link" && mv -Tf "$CACHE/.link" "$CACHE/qemu-i386"
      # Other versions go.
      for old in "$CACHE"/qemu-i386-*; do
        [ "$old" != "$final" ] && [ -d "$old" ] && [ ! -L "$old" ] && rm -rf "$old"
      done
      qemu="$(cached_path)"
    fi
  fi
  if [ -n "$qemu" ]; then
    say "$version from $SUITE: $result"
  else
    say "${version:-$PACKAGE} from $SUITE: failed (step: $step, log: $log)"
    STATUS=1
  fi
fi

# ------------------------------------------------------------ binfmt_misc --

# Registers the entry unless it is in place already; a newly fetched
# emulator (fresh=1) is a new file, which an entry made earlier with flag F
# does not run, so its entry is made again.
register() {
  local qemu="$1" fresh="$2" problem
  problem="$(binfmt_problem "$qemu")"
  [ -z "$problem" ] && [ "$fresh" = 0 ] && { echo "registered ($qemu)"; return 0; }
  [ -z "$problem" ] && problem="a new emulator"
  if [ "$USER_ID" -ne 0 ]; then
    echo "not registered: $problem, and registering needs root"; return 1
  fi
  # Only the system's own folder is mounted (a test's stand-in never is).
  if [ ! -f "$BINFMT/register" ] && [ "$BINFMT" = /proc/sys/fs/binfmt_misc ]; then
    local out
    if ! out="$(mount -t binfmt_misc binfmt_misc "$BINFMT" 2>&1)" || [ ! -f "$BINFMT/register" ]; then
      echo "not registered: binfmt_misc is not mounted at $BINFMT and mounting it failed${out:+ ($(echo "$out" | head -1))}"
      return 1
    fi
  fi
  if [ ! -f "$BINFMT/register" ]; then echo "not registered: binfmt_misc is not mounted at $BINFMT"; return 1; fi
  # An entry of that name that runs something else goes first.
  if [ -f "$BINFMT/$ENTRY" ]; then
    echo -1 2>/dev/null >"$BINFMT/$ENTRY"
  fi
  local err
  if ! err="$( { printf '%s' ":$ENTRY:M::$MAGIC:$MASK:$qemu:F" >"$BINFMT/register"; } 2>&1)"; then
    echo "not registered: the kernel refused the entry ($(echo "$err" | sed 's/.*: //' | head -1))"
    return 1
  fi
  problem="$(binfmt_problem "$qemu")"
  [ -z "$problem" ] && { echo "registered ($qemu)"; return 0; }
  echo "not registered: $problem after registering"
  return 1
}

if [ -n "$qemu" ]; then
  fresh=0; [ "${result:-}" = fetched ] && fresh=1
  line="$(register "$qemu" "$fresh")"
  say "binfmt_misc entry $ENTRY: $line"
  echo "$line" >"$CACHE/binfmt.txt"
fi
exit $STATUS
