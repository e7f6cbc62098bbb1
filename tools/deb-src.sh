# shellcheck shell=bash
# The source packages the library scripts build from (tools/linux-harfbuzz.sh,
# tools/mingw-libs.sh, tools/mingw-mesa.sh, tools/mingw-extra.sh) come through
# a deb-src entry for the archive and suites of the machine's own deb entries.
# tools/setup.sh runs those scripts side by side, and two apt-get update at
# once fail on apt's lock: the check, the entry and the refresh of the lists
# happen under one lock (flock on apt's lists folder), so the first script
# adds the entry and refreshes the lists and the others find them ready.
# The caller sets SUDO ("" as root, "sudo" otherwise).
#
# Test hooks (tools/tests/deb_src_test.py): KLY_APT_ETC replaces /etc/apt,
# KLY_APT_LISTS the lists folder locked.
KLY_APT_ETC="${KLY_APT_ETC:-/etc/apt}"
KLY_APT_LISTS="${KLY_APT_LISTS:-/var/lib/apt/lists}"

# kly_deb_src_known PACKAGE[=VERSION]...
# Whether the entry is there and apt knows each PACKAGE's sources (VERSION
# among them when given). grep reads apt-cache's whole output: one that
# stopped at the first match would end apt-cache by SIGPIPE, which the
# scripts' pipefail takes for "unknown".
kly_deb_src_known() {
  local want
  [ -f "$KLY_APT_ETC"/sources.list.d/kly-deb-src.sources ] || [ -f "$KLY_APT_ETC"/sources.list.d/kly-deb-src.list ] || return 1
  for want in "$@"; do
    if [ "${want#*=}" = "$want" ]; then
      apt-cache showsrc "$want" 2>/dev/null | grep '^Version:' >/dev/null || return 1
    else
      apt-cache showsrc "${want%%=*}" 2>/dev/null | grep -x "Version: ${want#*=}" >/dev/null || return 1
    fi
  done
}

# kly_deb_src PACKAGE[=VERSION]...
# Makes sure apt knows each PACKAGE's sources (VERSION among them when given):
# adds the entry when there is none, and refreshes apt's lists when it was
# added or a package (or version) is unknown. What is known already needs no
# lock, so a script does not wait for another's refresh it does not need.
kly_deb_src() {
  local list="$KLY_APT_ETC/sources.list.d/kly-deb-src.sources" added=0 lock f status=0
  kly_deb_src_known "$@" && return 0
  exec {lock}<"$KLY_APT_LISTS" || return 1
  flock "$lock" || { exec {lock}<&-; return 1; }
  if [ ! -f "$list" ] && [ ! -f "$KLY_APT_ETC"/sources.list.d/kly-deb-src.list ]; then
    for f in "$KLY_APT_ETC"/sources.list.d/debian.sources "$KLY_APT_ETC"/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      if grep -q '^Types:.*\bdeb\b' "$f" && grep -q '^URIs:.*debian' "$f"; then
        sed -e 's/^Types: .*/Types: deb-src/' "$f" | $SUDO tee "$list.new" >/dev/null
        $SUDO mv "$list.new" "$list"
        added=1
        break
      fi
    done
    if [ ! -f "$list" ] && [ -f "$KLY_APT_ETC"/sources.list ]; then
      grep -E '^deb\s' "$KLY_APT_ETC"/sources.list | sed -e 's/^deb\s/deb-src /' | $SUDO tee "$KLY_APT_ETC"/sources.list.d/kly-deb-src.list >/dev/null
      added=1
    fi
  fi
  # Another script may have refreshed the lists while this one waited.
  if [ $added -eq 1 ] || ! kly_deb_src_known "$@"; then
    $SUDO apt-get update -qq || status=1
  fi
  exec {lock}<&-
  return $status
}
