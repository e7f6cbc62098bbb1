#!/usr/bin/env bash
# Replays every fuzz target's seed corpus, then fuzzes each one for a bounded
# time (KLY_FUZZ_SECONDS, at most 60) on a scratch copy of its corpus, with
# the target's dictionary when it has one (<target>.dict beside it). The
# targets' own standard error is closed while fuzzing (libFuzzer and the
# sanitizers keep reporting): refused inputs write trace lines, which would
# otherwise cost more time than the fuzzing.
set -uo pipefail
BUILD="${1:?build folder}"
SECS="${KLY_FUZZ_SECONDS:-20}"
if [ "$SECS" -gt 60 ]; then SECS=60; fi
LIST="$BUILD/fuzzers.txt"
total=0; failed=0
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
while IFS='|' read -r name corpus dict; do
  [ -n "$name" ] || continue
  total=$((total + 1))
  bin="$BUILD/bin/$name"
  echo "--- $name: replay $corpus"
  if ! "$bin" -runs=0 "$corpus"; then failed=$((failed + 1)); continue; fi
  mkdir -p "$WORK/$name"
  cp -r "$corpus"/. "$WORK/$name"/
  echo "--- $name: fuzz ${SECS}s"
  dictarg=()
  if [ -n "${dict:-}" ]; then dictarg=(-dict="$dict"); fi
  if ! "$bin" "${dictarg[@]}" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
       -artifact_prefix="$WORK/$name-" "$WORK/$name" "$corpus" 2>&1 | tail -5; then
    failed=$((failed + 1))
    ls "$WORK/$name-"* 2>/dev/null | head
  fi
done < <(cat "$LIST" 2>/dev/null)
echo "fuzz summary: $((total - failed)) of $total targets clean"
[ $failed -eq 0 ]
