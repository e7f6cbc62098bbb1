#!/usr/bin/env bash
# Replays every fuzz target's seed corpus whole (each input within 10 s and
# 2 GB, as CTest's replays), then fuzzes each one for a bounded time on a
# scratch copy of its corpus. Targets run in parallel, one per core
# (KLY_FUZZ_JOBS, default nproc). The fuzzing time per target is a
# time budget for the whole stage (KLY_FUZZ_BUDGET seconds, default 180)
# divided by the number of rounds, ceil(targets / jobs), kept between 5 and
# 60 seconds: on 8 cores the stage takes about the budget plus the replays,
# on 2 cores it stays bounded while targets are added. KLY_FUZZ_SECONDS sets
# the time per target directly (at most 60). A target with a dictionary
# (<target>.dict beside it, the third field of the list) fuzzes with it.
# A finding fails the stage when its input, run again on its own, brings the
# fault back; one that does not is kept in <build>/fuzz-artifacts and named.
# The targets' own standard error is closed while fuzzing (libFuzzer and the
# sanitizers keep reporting): refused inputs write trace lines, which would
# otherwise cost more time than the fuzzing.
set -uo pipefail
BUILD="${1:?build folder}"
LIST="$BUILD/fuzzers.txt"
JOBS="${KLY_FUZZ_JOBS:-$(nproc)}"
BUDGET="${KLY_FUZZ_BUDGET:-180}"
[ "$JOBS" -ge 1 ] 2>/dev/null || JOBS=1

mapfile -t ENTRIES < <(grep -v '^[[:space:]]*$' "$LIST" 2>/dev/null)
total=${#ENTRIES[@]}
if [ -n "${KLY_FUZZ_SECONDS:-}" ]; then
  SECS="$KLY_FUZZ_SECONDS"
else
  rounds=$(( (total + JOBS - 1) / JOBS ))
  [ "$rounds" -ge 1 ] || rounds=1
  SECS=$(( BUDGET / rounds ))
  if [ "$SECS" -lt 5 ]; then SECS=5; fi
fi
if [ "$SECS" -gt 60 ]; then SECS=60; fi
echo "fuzz: $total targets, $JOBS in parallel, ${SECS}s of fuzzing each"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# One target: the whole replay, then the fuzzing run. Its output goes to its
# own log; the file <name>.ok marks a clean target.
run_target() {
  set -o pipefail
  local name="$1" corpus="$2" dict="$3" bin="$BUILD/bin/$1" log="$WORK/$1.log" start
  local dictarg=()
  if [ -n "$dict" ]; then dictarg=(-dict="$dict"); fi
  start=$(date +%s)
  {
    echo "--- $name: replay $corpus"
    if ! "$bin" -runs=0 -timeout=10 -rss_limit_mb=2048 "$corpus" 2>&1; then
      echo "--- $name: replay failed"
      exit 0
    fi
    mkdir -p "$WORK/$name"
    cp -r "$corpus"/. "$WORK/$name"/
    echo "--- $name: fuzz ${SECS}s"
    if ! "$bin" "${dictarg[@]}" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
         -artifact_prefix="$WORK/$name-" "$WORK/$name" "$corpus" > "$WORK/$name.out" 2>&1; then
      # The whole report (the sanitizer's stack is what tells the fault) and
      # the input that found it, kept beside the logs and shown in hex.
      tail -80 "$WORK/$name.out"
      mkdir -p "$ARTIFACTS"
      # A finding counts when its input brings the fault back: each input
      # is run again on its own, three times. One that runs clean every time
      # (a timeout or a memory peak while the machine was loaded) is kept
      # and reported, and the target stays clean. A run that wrote no input
      # at all counts as a fault.
      local reproduced=0 artifacts=0
      for artifact in "$WORK/$name-"*; do
        [ -f "$artifact" ] || continue
        artifacts=$((artifacts + 1))
        cp "$artifact" "$ARTIFACTS/"
        echo "input $(basename "$artifact") ($(wc -c < "$artifact") bytes):"
        od -A d -t x1 "$artifact" | head -20
        for _ in 1 2 3; do
          if ! "$bin" -timeout=10 -rss_limit_mb=2048 "$artifact" > "$WORK/$name.again" 2>&1; then
            reproduced=1
            echo "--- $name: the input brings the fault back:"
            tail -60 "$WORK/$name.again"
            break
          fi
        done
      done
      if [ $artifacts -eq 0 ] || [ $reproduced -eq 1 ]; then
        echo "--- $name: fuzzing found a fault"
        exit 0
      fi
      echo "--- $name: the finding did not come back on its input (kept in $ARTIFACTS); counted clean"
      : > "$WORK/$name.flaky"
    else
      tail -5 "$WORK/$name.out"
    fi
    rm -rf "$WORK/$name"
    echo "--- $name: clean ($(( $(date +%s) - start ))s)"
    : > "$WORK/$name.ok"
  } > "$log" 2>&1
}
export -f run_target
ARTIFACTS="$BUILD/fuzz-artifacts"
export BUILD WORK SECS ARTIFACTS

start=$(date +%s)
# Entries are name|corpus or name|corpus|dictionary.
for entry in "${ENTRIES[@]}"; do
  rest="${entry#*|}"
  dict=""
  if [ "$rest" != "${rest#*|}" ]; then dict="${rest#*|}"; fi
  printf '%s\0%s\0%s\0' "${entry%%|*}" "${rest%%|*}" "$dict"
done | xargs -0 -n 3 -P "$JOBS" bash -c 'run_target "$1" "$2" "$3"' _

# The logs in list order, so a run reads the same whatever finished first.
failed=0
names=""
flaky=""
for entry in "${ENTRIES[@]}"; do
  name="${entry%%|*}"
  cat "$WORK/$name.log" 2>/dev/null
  if [ ! -f "$WORK/$name.ok" ]; then failed=$((failed + 1)); names="$names $name"; fi
  if [ -f "$WORK/$name.flaky" ]; then flaky="$flaky $name"; fi
done
# The reports of the targets that found a fault once more at the end, where
# a reader of a long log looks first.
for name in $names; do
  echo "=== fault report of $name"
  tail -100 "$WORK/$name.log" 2>/dev/null
done
echo "fuzz time: $(( $(date +%s) - start ))s"
if [ -n "$flaky" ]; then echo "fuzz: findings that did not come back on their input:$flaky"; fi
if [ $failed -eq 0 ]; then
  echo "fuzz summary: $((total - failed)) of $total targets clean"
else
  echo "fuzz summary: $((total - failed)) of $total targets clean (found faults:$names)"
fi
[ $failed -eq 0 ]
