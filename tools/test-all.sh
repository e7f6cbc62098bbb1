#!/usr/bin/env bash
# Sets the machine up, builds every configuration and runs every test:
#   linux-x86_64        native build, unit tests, benchmarks built (not timed)
#   linux-x86_64-asan   unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   linux-x86_64-tsan   threaded tests under ThreadSanitizer
#   linux-armhf         device build, tests under qemu-arm
#   windows-x86_64      mingw-w64 build, tests under wine64
#   windows-i686        shipped Windows target, tests under wine32 on qemu-i386
#   linux-x86_64-fuzz   libFuzzer targets: corpus replay and a short fuzzing run
# Prints one summary line per configuration, with the wall and CPU time of
# its build and of its tests, and exits non-zero when any fails.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# CPU time in clock ticks (user + system) of this shell's children that
# have ended: fields 16 and 17 of /proc/<shell>/stat, counted from after the
# command name, which may hold spaces. Each waited-for process adds its own
# and its waited-for children's, so the difference around a step is the CPU
# its programs used (a daemon such as a wine server, which no one waits for,
# is not counted).
CLK_TCK="$(getconf CLK_TCK)"
child_ticks() {
  local stat rest f
  stat="$(< "/proc/$$/stat")"
  rest="${stat##*) }"
  read -r -a f <<< "$rest"
  # f[0] is field 3 (the state): cutime and cstime are f[13] and f[14].
  echo $(( f[13] + f[14] ))
}
# Ticks as whole seconds, rounded.
cpu_secs() { echo $(( ($1 + CLK_TCK / 2) / CLK_TCK )); }

RUN_START=$(date +%s)
RUN_TICKS=$(child_ticks)
bash tools/setup.sh || { echo "setup failed"; exit 1; }
SETUP_SECS=$(( $(date +%s) - RUN_START ))
SETUP_CPU=$(cpu_secs $(( $(child_ticks) - RUN_TICKS )))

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
# libraries are there already, minutes on a fresh machine. Each time in the
# summary is the wall time, then the CPU time its programs used.
SUMMARY=("ok    setup: ${SETUP_SECS}s cpu ${SETUP_CPU}s")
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
  local preset="$1" mode="$2" log="$LOGDIR/$1.log" start status=0 detail="" built start_ticks built_ticks
  start=$(date +%s)
  start_ticks=$(child_ticks)
  : > "$log"
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" >>"$log" 2>&1; then
    status=1; detail="configure failed"
  elif ! cmake --build --preset "$preset" -j "$JOBS" >>"$log" 2>&1; then
    status=1; detail="build failed"
  fi
  built=$(date +%s)
  built_ticks=$(child_ticks)
  if [ $status -eq 0 ]; then
    case "$mode" in
      test)
        local retry=() runner="" reason="" keep=() left=""
        # Every process the tests start carries this mark in its
        # environment, so what they left running can be found afterwards.
        local mark="$preset-$$-$(date +%s%N)" settle="${KLY_TEST_SETTLE_SECS:-30}"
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
            # That server and wine's own programs of its prefix are the
            # stage's; programs start and end four times slower here.
            keep=(--keep-wine "$("$runner" --prefix)")
            settle=$((settle * 4))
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
          if ! KLY_TEST_STAGE="$mark" ctest --preset "$preset" -j "$JOBS" --output-on-failure "${retry[@]}" >>"$log" 2>&1; then status=1; fi
          read -r p f < <(count_tests "$log")
          TOTAL_PASSED=$((TOTAL_PASSED + p)); TOTAL_FAILED=$((TOTAL_FAILED + f))
          detail="$p passed, $f failed"
          if [ $status -ne 0 ] && [ "$f" -eq 0 ]; then detail="$detail (ctest error)"; fi
          # Under wine nothing a test started may outlive the tests: a
          # program still running (with its wine server and services) is
          # named, ended, and fails the stage.
          if [ -n "$runner" ] && ! left="$(python3 tools/test-leftovers.py "$mark" "$settle" "${keep[@]}" 2>&1)"; then
            status=1
            detail="$detail; ${left%%$'\n'*}"
          fi
          if [ -n "$left" ]; then echo "$left" >>"$log"; fi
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
  local now now_ticks
  now=$(date +%s)
  now_ticks=$(child_ticks)
  # Each stage's time: configure and build, then the tests or the fuzzing;
  # each as wall time, then CPU time.
  local times="build $(( built - start ))s cpu $(cpu_secs $(( built_ticks - start_ticks )))s"
  local after="$(( now - built ))s cpu $(cpu_secs $(( now_ticks - built_ticks )))s"
  case "$mode" in
    test) times="$times, tests $after" ;;
    fuzz) times="$times, fuzz $after" ;;
  esac
  times="$times, total $(( now - start ))s cpu $(cpu_secs $(( now_ticks - start_ticks )))s"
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
RUN_CPU=$(cpu_secs $(( $(child_ticks) - RUN_TICKS )))
echo "  time: ${RUN_SECS}s ($((RUN_SECS / 60))m $((RUN_SECS % 60))s) on $JOBS cores, cpu ${RUN_CPU}s"
echo "tests: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
if [ $FAILED_CONFIGS -ne 0 ]; then
  echo "$FAILED_CONFIGS configuration(s) failed"
  exit 1
fi
