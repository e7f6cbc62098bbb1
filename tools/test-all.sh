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
# child_ticks [PID]: of the given shell, this one by default; a subshell
# passes its own $BASHPID ($$ there is still the main shell's).
child_ticks() {
  local stat rest f
  stat="$(< "/proc/${1:-$$}/stat")"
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
# On a miss the compiler's own dependency file (-MD, which every build
# writes) names the headers, so ccache does not run the preprocessor first:
# that pass was a sixth of a library file's compile and a sixteenth of a
# test file's.
export CCACHE_DEPEND=1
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

# The stages run as two chains side by side: one builds the configurations
# one after the other, at the lowest CPU priority; the other runs each
# configuration's tests as soon as its build is there, one configuration at
# a time. While a stage's tests leave cores idle (wine's window tests run one
# at a time, the soak tests mostly wait), the next configurations build on
# them; a test never competes with a build at equal priority. Each stage's
# results go to files in $STATE; its summary line is written when its tests
# end, in the order below: the configurations with the longest tests first,
# so the builds of the others overlap them, and the shortest last, as
# nothing overlaps the last one.
STAGES=(
  linux-x86_64:test
  windows-x86_64:test
  windows-i686:test
  linux-x86_64-asan:test
  linux-x86_64-fuzz:fuzz
  linux-armhf:test
  linux-x86_64-tsan:test
)
STATE="$(mktemp -d)"
# The build chain and the running test stage each run in a process group of
# their own (started with job control on), so that every exit path of the
# run, a signal included, can end them with all they started and wait for
# them: no process of a run outlives it.
CHAIN=""
TEST_PID=""
# stop_group PID: ends the process group led by PID and waits for it: its
# leader first (a child of this shell), then what it started.
stop_group() {
  local pid="$1" n=0
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  wait "$pid" 2>/dev/null
  while kill -0 -- "-$pid" 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  kill -KILL -- "-$pid" 2>/dev/null || true
}
trap 'stop_group "$TEST_PID"; stop_group "$CHAIN"; rm -rf "$STATE"' EXIT
# Built trees waiting for their tests, at most (each one's disk until its
# tests end), and the free disk a build ahead of the tests leaves.
AHEAD="${KLY_BUILD_AHEAD:-3}"
AHEAD_MIN_FREE_KB="${KLY_BUILD_AHEAD_MIN_FREE_KB:-10485760}"
# Builds run beside the tests only with this many cores or more. With fewer
# the tests keep every core busy themselves, and a build beside them, even
# at the lowest priority, slowed the wine stages' timing-sensitive tests
# past their limits (on 2 cores the service soak test's answers took a
# median 0.14 s against its 0.1 s); the stages then run one after another.
BESIDE_MIN_CORES="${KLY_BUILD_BESIDE_MIN_CORES:-8}"
BESIDE=1
[ "$JOBS" -ge "$BESIDE_MIN_CORES" ] || BESIDE=0

# ctest runs the longest tests first when it knows their times: each
# configuration's record of them (CTestCostData.txt) is kept outside the
# checkout between runs, like the compiler cache.
COSTS="${XDG_CACHE_HOME:-$HOME/.cache}/kly-ctest"

free_kb() { df -Pk "$ROOT" | awk 'NR==2 {print $4}'; }

# Each stage's results pass between the chains in files of $STATE: one line
# of fields, then a line "end". put_state NAME LINE writes one under a
# temporary name and renames it, so a reader sees a whole file or none;
# read_state NAME COUNT reads one back into FIELDS and fails unless the file
# is whole (both lines there, which a write cut short by a full disk is not)
# and its first COUNT fields are whole numbers. A stage is ok only when its
# results read so and say so.
put_state() {
  { printf '%s\nend\n' "$2" > "$STATE/.$1.tmp" && mv "$STATE/.$1.tmp" "$STATE/$1"; } 2>/dev/null
}
read_state() {
  local lines=() i
  FIELDS=()
  [ -f "$STATE/$1" ] && mapfile -t lines < "$STATE/$1" 2>/dev/null || return 1
  [ "${#lines[@]}" -eq 2 ] && [ "${lines[1]}" = end ] || return 1
  read -r -a FIELDS <<< "${lines[0]}"
  [ "${#FIELDS[@]}" -ge "$2" ] || return 1
  for (( i = 0; i < $2; i++ )); do
    [[ "${FIELDS[i]}" =~ ^[0-9]+$ ]] || return 1
  done
}
# The run's state is there and the run itself still runs (the chain, a
# child of the run's shell, has not been handed to another parent, as it is
# when that shell is gone even before its own parent reaps it): the build
# chain stops when either is gone.
run_alive() {
  local stat f
  [ -d "$STATE" ] && stat="$(< "/proc/$BASHPID/stat")" || return 1
  read -r -a f <<< "${stat##*) }"
  [ "${f[1]}" = "$$" ]
}

# build_stage PRESET: configure and build; writes "status wall ticks detail"
# to $STATE/PRESET.built when done.
build_stage() {
  local preset="$1" log="$LOGDIR/$1.log" me=$BASHPID start ticks status=0 detail=""
  start=$(date +%s)
  ticks=$(child_ticks "$me")
  : > "$log"
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" "${TREE_OPTIONS[@]}" >>"$log" 2>&1; then
    status=1; detail="configure failed"
  elif ! cmake --build --preset "$preset" -j "$JOBS" >>"$log" 2>&1; then
    status=1; detail="build failed"
  fi
  put_state "$preset.built" "$status $(( $(date +%s) - start )) $(( $(child_ticks "$me") - ticks )) $detail"
}

# A tree the run removes after its tests (KLY_PRUNE_BUILDS=1, as in CI) is
# built with line tables only, since no test reads more (file and line stay
# in a sanitizer's report or a backtrace, at about the compile cost of no
# debug information), and its test programs' own files at -O1
# (cmake/KlyGTest.cmake). A tree that stays is the preset's own, which a
# developer builds on afterwards: it keeps the preset's settings.
TREE_OPTIONS=()
if [ "${KLY_PRUNE_BUILDS:-0}" = "1" ]; then TREE_OPTIONS=(-DKLY_DEBUG_INFO=lines -DKLY_TEST_CODE_O1=ON); fi

# The build chain: stage N builds once the tests of every stage before
# N - AHEAD have ended; while two or more built stages wait for their tests
# it also waits for AHEAD_MIN_FREE_KB of free disk. Without builds beside
# the tests (BESIDE=0), stage N builds once every stage before it is tested.
# Each build runs beside the chain, which watches the run meanwhile: when
# the run's state or the run itself is gone, the chain ends its process
# group, the build with it. A build whose shell died without its result gets
# one that says so; when even that cannot be written, the chain stops, and
# the run takes the missing result for the build's failure.
build_chain() {
  set +m
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  local n=0 entry tested preset pid
  for entry in "${STAGES[@]}"; do
    preset="${entry%%:*}"
    while :; do
      run_alive || kill -TERM -- "-$BASHPID"
      tested=$(find "$STATE" -name '*.tested' 2>/dev/null | wc -l)
      if [ $(( n - tested )) -le "$BESIDE" ]; then break; fi
      if [ "$BESIDE" -eq 1 ] && [ $(( n - tested )) -le "$AHEAD" ] && [ "$(free_kb)" -ge "$AHEAD_MIN_FREE_KB" ]; then break; fi
      sleep 1
    done
    (build_stage "$preset") &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
      run_alive || kill -TERM -- "-$BASHPID"
      sleep 1
    done
    wait "$pid"
    if [ ! -e "$STATE/$preset.built" ]; then
      put_state "$preset.built" "1 0 0 no build result" || return 1
    fi
    n=$((n + 1))
  done
}

# test_stage PRESET MODE BUILD-STATUS: the tests (or the fuzzing) of a built
# configuration; writes "status passed failed wall ticks detail" to
# $STATE/PRESET.result.
test_stage() {
  local preset="$1" mode="$2" status="$3" log="$LOGDIR/$1.log" me=$BASHPID start ticks
  local detail="" p=0 f=0
  start=$(date +%s)
  ticks=$(child_ticks "$me")
  if [ "$status" = 0 ]; then
    case "$mode" in
      test)
        local retry=() runner="" reason="" keep=() left=""
        # Every process the tests start carries this mark in its
        # environment, so what they left running can be found afterwards.
        local mark="$preset-$$-$(date +%s%N)" settle="${KLY_TEST_SETTLE_SECS:-30}"
        local costs="build/$preset/Testing/Temporary/CTestCostData.txt"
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
          if [ -f "$COSTS/$preset.txt" ]; then
            mkdir -p "${costs%/*}" && cp "$COSTS/$preset.txt" "$costs" 2>/dev/null || true
          fi
          if ! KLY_TEST_STAGE="$mark" ctest --preset "$preset" -j "$JOBS" --output-on-failure "${retry[@]}" >>"$log" 2>&1; then status=1; fi
          if [ -s "$costs" ] && mkdir -p "$COSTS" && cp "$costs" "$COSTS/.$preset.$$"; then
            mv "$COSTS/.$preset.$$" "$COSTS/$preset.txt"
          fi
          read -r p f < <(count_tests "$log")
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
  put_state "$preset.result" "$status $p $f $(( $(date +%s) - start )) $(( $(child_ticks "$me") - ticks )) $detail"
}

# finish_stage PRESET MODE: the stage's summary line from its two result
# files; then its tree goes (in a clean clone) and the build chain may go on.
# A result that is missing or not whole fails the stage, named, with its
# counts and times as 0.
finish_stage() {
  local preset="$1" mode="$2" log="$LOGDIR/$1.log" bstatus=1 bwall=0 bticks=0 bdetail="no build result"
  local status=1 p=0 f=0 twall=0 tticks=0 detail="no test result"
  if read_state "$preset.built" 3; then
    bstatus="${FIELDS[0]}" bwall="${FIELDS[1]}" bticks="${FIELDS[2]}" bdetail="${FIELDS[*]:3}"
  fi
  if read_state "$preset.result" 5; then
    status="${FIELDS[0]}" p="${FIELDS[1]}" f="${FIELDS[2]}" twall="${FIELDS[3]}" tticks="${FIELDS[4]}"
    detail="${FIELDS[*]:5}"
  fi
  if [ "$bstatus" != 0 ]; then status=1; detail="$bdetail"; fi
  TOTAL_PASSED=$((TOTAL_PASSED + p)); TOTAL_FAILED=$((TOTAL_FAILED + f))
  # Each stage's time: configure and build, then the tests or the fuzzing;
  # each as wall time, then CPU time.
  local times="build ${bwall}s cpu $(cpu_secs "$bticks")s"
  local after="${twall}s cpu $(cpu_secs "$tticks")s"
  case "$mode" in
    test) times="$times, tests $after" ;;
    fuzz) times="$times, fuzz $after" ;;
  esac
  times="$times, total $(( bwall + twall ))s cpu $(cpu_secs $(( bticks + tticks )))s"
  if [ "$status" != 0 ]; then
    FAILED_CONFIGS=$((FAILED_CONFIGS + 1))
    SUMMARY+=("FAIL  $preset: $detail ($times, log: build/logs/$preset.log)")
    echo "--- last lines of $log:"
    tail -40 "$log"
  else
    SUMMARY+=("ok    $preset: $detail ($times)")
  fi
  # A clean clone needs no build tree after its tests; removing each one keeps
  # the disk use of a full run to the trees built and not yet tested.
  if [ "${KLY_PRUNE_BUILDS:-0}" = "1" ]; then rm -rf "build/$preset"; fi
  touch "$STATE/$preset.tested"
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

print_summary() {
  echo
  echo "Summary:"
  for line in "${SUMMARY[@]}"; do echo "  $line"; done
  RUN_SECS=$(( $(date +%s) - RUN_START ))
  RUN_CPU=$(cpu_secs $(( $(child_ticks) - RUN_TICKS )))
  echo "  time: ${RUN_SECS}s ($((RUN_SECS / 60))m $((RUN_SECS % 60))s) on $JOBS cores, cpu ${RUN_CPU}s"
  echo "tests: $TOTAL_PASSED passed, $TOTAL_FAILED failed"
  if [ $FAILED_CONFIGS -ne 0 ]; then echo "$FAILED_CONFIGS configuration(s) failed"; fi
}

# A signal to the run ends the running test stage and the build chain, then
# prints the summary of the stages that ended; the run fails.
on_signal() {
  trap - TERM INT HUP
  echo "=== stopped by SIG$1"
  stop_group "$TEST_PID"; TEST_PID=""
  stop_group "$CHAIN"; CHAIN=""
  FAILED_CONFIGS=$((FAILED_CONFIGS + 1))
  SUMMARY+=("FAIL  run stopped by SIG$1")
  print_summary
  exit "$2"
}
trap 'on_signal TERM 143' TERM
trap 'on_signal INT 130' INT
trap 'on_signal HUP 129' HUP

set -m
build_chain </dev/null &
CHAIN=$!
set +m
for entry in "${STAGES[@]}"; do
  preset="${entry%%:*}" mode="${entry#*:}"
  while [ ! -e "$STATE/$preset.built" ]; do
    if ! kill -0 "$CHAIN" 2>/dev/null && [ ! -e "$STATE/$preset.built" ]; then
      put_state "$preset.built" "1 0 0 build did not run"
      break
    fi
    sleep 1
  done
  bstatus=1
  if read_state "$preset.built" 3; then bstatus="${FIELDS[0]}"; fi
  # The stage's tests in a process group of their own, waited for so that a
  # signal reaches the run at once.
  set -m
  (test_stage "$preset" "$mode" "$bstatus") </dev/null &
  TEST_PID=$!
  set +m
  wait "$TEST_PID"
  # What the stage's shell left in its group ends with it.
  stop_group "$TEST_PID"
  TEST_PID=""
  finish_stage "$preset" "$mode"
done
wait "$CHAIN"
CHAIN=""

print_summary
if [ $FAILED_CONFIGS -ne 0 ]; then exit 1; fi
