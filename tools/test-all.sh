#!/usr/bin/env bash
# Sets the machine up, builds every configuration and runs every test:
#   linux-x86_64        native build, unit tests, benchmarks built (not timed)
#   linux-x86_64-asan   unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   linux-x86_64-tsan   threaded tests under ThreadSanitizer
#   linux-armhf         device build, tests under qemu-arm
#   windows-x86_64      mingw-w64 build, tests under wine64
#   windows-i686        shipped Windows target, tests under wine32 on qemu-i386
#   linux-x86_64-fuzz   libFuzzer targets: corpus replay and a short fuzzing run
# Prints one summary line per configuration and exits non-zero when any fails.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

RUN_START=$(date +%s)
bash tools/setup.sh || { echo "setup failed"; exit 1; }
SETUP_SECS=$(( $(date +%s) - RUN_START ))

JOBS="$(nproc)"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# Paths below the checkout are hashed relative to it and the build folder is
# left out of the hash, so a fresh clone elsewhere reuses the cached objects.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export KLY_WINEPREFIX="${KLY_WINEPREFIX:-${TMPDIR:-/tmp}/kly-wine-ci-$(id -u)}"
LOGDIR="$ROOT/build/logs"
mkdir -p "$LOGDIR"
echo "disk: $(df -h "$ROOT" | awk 'NR==2 {print $4 " free of " $2}')"

# The setup's time: seconds when every package and the Windows builds'
# libraries are there already, minutes on a fresh machine.
SUMMARY=("ok    setup: ${SETUP_SECS}s")
FAILED_CONFIGS=0
TOTAL_PASSED=0
TOTAL_FAILED=0

# ctest's closing line: "NN% tests passed, F tests failed out of T".
count_tests() {
  local log="$1" line passed failed total
  line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
  if [ -z "$line" ]; then echo "0 0"; return; fi
  failed="$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/')"
  total="$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')"
  passed=$((total - failed))
  echo "$passed $failed"
}

run_config() {
  local preset="$1" mode="$2" log="$LOGDIR/$1.log" start status=0 detail="" built stage="" stage_secs=0
  start=$(date +%s)
  : > "$log"
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" >>"$log" 2>&1; then
    status=1; detail="configure failed"
  elif ! cmake --build --preset "$preset" -j "$JOBS" >>"$log" 2>&1; then
    status=1; detail="build failed"
  fi
  built=$(date +%s)
  if [ $status -eq 0 ]; then
    case "$mode" in
      test)
        local retry=() runner="" reason=""
        case "$preset" in
          windows-x86_64) runner=tools/wine-run.sh ;;
          windows-i686) runner=tools/wine32-run.sh ;;
        esac
        # The 32-bit programs need the emulator's binfmt_misc entry, which
        # the setup makes when it can: without it the stage fails with the
        # reason instead of running nothing.
        if [ "$preset" = "windows-i686" ] && ! reason="$(bash tools/qemu-i386.sh --check 2>&1)"; then
          status=1; detail="${reason:-the emulator check failed}"
          echo "$detail" >>"$log"
        fi
        if [ $status -eq 0 ] && [ -n "$runner" ]; then
          if [ "$preset" = "windows-i686" ]; then
            # One wine server for the whole stage: under emulation a
            # program that finds no server and no wine services running
            # takes seconds more to start.
            "$runner" --server -k >>"$log" 2>&1 || true
            "$runner" --server -p >>"$log" 2>&1 || true
          fi
          # Create the wine prefix once, before tests start in parallel.
          "$runner" wineboot.exe --init >>"$log" 2>&1 || true
          # Under wine a test program has died at start-up, before its main
          # wrote a line (seen once in about 1,200 runs); such a test runs
          # once more. A test that fails twice fails the configuration.
          retry=(--repeat until-pass:2)
        fi
        if [ $status -eq 0 ]; then
          echo "=== $preset: tests"
          if ! ctest --preset "$preset" -j "$JOBS" --output-on-failure "${retry[@]}" >>"$log" 2>&1; then status=1; fi
          read -r p f < <(count_tests "$log")
          TOTAL_PASSED=$((TOTAL_PASSED + p)); TOTAL_FAILED=$((TOTAL_FAILED + f))
          detail="$p passed, $f failed"
          if [ $status -ne 0 ] && [ "$f" -eq 0 ]; then detail="$detail (ctest error)"; fi
        fi
        if [ "$preset" = "windows-i686" ] && [ -z "$reason" ]; then "$runner" --server -k >>"$log" 2>&1 || true; fi
        ;;
      fuzz)
        echo "=== $preset: corpus replay and fuzzing"
        if ! bash tools/fuzz.sh "build/$preset" >>"$log" 2>&1; then status=1; fi
        detail="$(grep -E '^fuzz summary:' "$log" | tail -1 | sed 's/^fuzz summary: //')"
        ;;
      build)
        detail="built (not run)"
        ;;
    esac
  fi
  local secs=$(( $(date +%s) - start ))
  # Each stage's time: configure and build, then the tests or the fuzzing.
  local times="build $(( built - start ))s"
  case "$mode" in
    test) times="$times, tests $(( $(date +%s) - built ))s" ;;
    fuzz) times="$times, fuzz $(( $(date +%s) - built ))s" ;;
  esac
  times="$times, total ${secs}s"
  if [ $status -ne 0 ]; then
    FAILED_CONFIGS=$((FAILED_CONFIGS + 1))
    SUMMARY+=("FAIL  $preset: $detail ($times, log: build/logs/$preset.log)")
    echo "--- last lines of $log:"
    tail -40 "$log"
  else
    SUMMARY+=("ok    $preset: $detail ($times)")
  fi
  # A clean clone needs no build tree after its tests; removing each one keeps
  # the disk use of a full run to one configuration's tree at a time.
  if [ "${KLY_PRUNE_BUILDS:-0}" = "1" ]; then rm -rf "build/$preset"; fi
}

# Folder dependencies first: a forbidden include fails before any build.
echo "=== folder dependencies"
if DEPS="$(python3 tools/check-deps.py 2>&1)" && python3 tools/tests/check_deps_test.py >"$LOGDIR/check-deps-test.log" 2>&1; then
  SUMMARY+=("ok    $DEPS")
else
  FAILED_CONFIGS=$((FAILED_CONFIGS + 1))
  SUMMARY+=("FAIL  ${DEPS%%$'\n'*} (check test log: build/logs/check-deps-test.log)")
  echo "$DEPS"
fi

run_config linux-x86_64 test
run_config linux-x86_64-asan test
run_config linux-x86_64-tsan test
run_config linux-armhf test
run_config windows-x86_64 test
run_config windows-i686 test
run_config linux-x86_64-fuzz fuzz

echo
echo "Summary:"
for line in "${SUMMARY[@]}"; do echo "  $line"; done
RUN_SECS=$(( $(date +%s) - RUN_START ))
echo "  time: ${RUN_SECS}s ($((RUN_SECS / 60))m $((RUN_SECS % 60))s) on $JOBS cores"
echo "tests: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
if [ $FAILED_CONFIGS -ne 0 ]; then
  echo "$FAILED_CONFIGS configuration(s) failed"
  exit 1
fi
