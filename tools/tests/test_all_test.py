#!/usr/bin/env python3
"""Tests of tools/test-all.sh, run in a copy of the checkout's tools folder
whose setup, folder check, wine runners, fuzzing script and the cmake and
ctest on the PATH are stand-ins. Each stand-in does what the test's plan
(KLY_FAKE_PLAN: lines "step=action") says for its step ("setup", "PRESET:configure",
"PRESET:build", "PRESET:tests", "PRESET:fuzz"): use CPU, sleep, fail, wait
for another step to start, or start a program that outlives the tests; it
records each step's start and end with its CPU priority. The summary gives each stage's
wall and CPU time; a failing configuration fails the run; a program a
Windows stage's tests left running is named, ended and fails the stage,
while the 32-bit stage's own wine server is left to the stage."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)

# One stand-in for every tool, in sh so that the steps that do nothing use
# next to no CPU time: its role is its first argument.
FAKE = r"""#!/bin/sh
here="$(dirname "$0")"
role="$1"; shift

# A program of the given name (a link to sleep) that runs for the given
# seconds, detached from the step that starts it; its pid goes to NAME.pid.
program() {
  [ -e "$here/$1" ] || ln -s /bin/sleep "$here/$1"
  "$here/$1" "$2" </dev/null >/dev/null 2>&1 &
  echo $! > "$here/$1.pid"
}

act() {
  step="$1"
  action="$(printf '%s\n' "$KLY_FAKE_PLAN" | sed -n "s/^$1=//p")"
  # Each step's start and end, with the CPU priority it ran at.
  echo "$(date +%s.%N) $1 start $(nice)" >> "$here/events.log"
  : > "$here/started-$1"
  do_act "$action"
  status=$?
  echo "$(date +%s.%N) $1 end $(nice)" >> "$here/events.log"
  return $status
}

do_act() {
  action="$1"
  case "$action" in
    # 1.2 s of CPU time however loaded the machine is.
    burn) python3 -c 'import os
while sum(os.times()[:2]) < 1.2: pass' ;;
    sleep) sleep 1.5 ;;
    # Waits (up to 60 s) for another step to start.
    await:*)
      n=0
      while [ ! -e "$here/started-${action#await:}" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done ;;
    fail) return 1 ;;
    # The shell that ran the step dies (its pid is the step's parent).
    die) kill -9 "$PPID" ;;
    # Runs until it is ended: its sleep's pid goes to held-STEP.pid.
    hold) sleep 120 & echo $! > "$here/held-$step.pid"; wait $! ;;
    leave) program KlyLeftover.exe 600 ;;
    # Ends on its own soon after the tests, as wine's services do.
    linger) program services.exe 0.5 ;;
    # What wine starts in the stage's persistent prefix: its server stays
    # until the stage stops it.
    server) WINEPREFIX="$KLY_WINEPREFIX-win32" program wineserver64 600 ;;
  esac
  return 0
}

preset() {
  while [ $# -gt 0 ]; do
    if [ "$1" = --preset ]; then echo "$2"; return; fi
    shift
  done
}

case "$role" in
  setup) act setup ;;
  cmake)
    case " $* " in
      *" --build "*) act "$(preset "$@"):build" ;;
      *) act "$(preset "$@"):configure" ;;
    esac ;;
  ctest)
    if act "$(preset "$@"):tests"; then
      echo "100% tests passed, 0 tests failed out of 3"
    else
      echo "67% tests passed, 1 tests failed out of 3"
      exit 8
    fi ;;
  fuzz)
    act linux-x86_64-fuzz:fuzz
    echo "fuzz summary: 2 of 2 targets clean" ;;
  wine-run|wine32-run)
    prefix="$KLY_WINEPREFIX"
    [ "$role" = wine32-run ] && prefix="$prefix-win32"
    case "$*" in
      --prefix) echo "$prefix" ;;
      # Ends the prefix's server the stand-in started, as wineserver -k does.
      "--server -k")
        pid="$(cat "$here/wineserver64.pid" 2>/dev/null)"
        if [ -n "$pid" ] && tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix"; then
          kill -9 "$pid"
        fi ;;
    esac ;;
  check-deps) echo "folder dependencies: ok" ;;
  # A move of a state file the plan names ("state:NAME=empty") leaves an
  # empty file, as a write on a full disk does; any other move is a move.
  mv)
    case "$(printf '%s\n' "$KLY_FAKE_PLAN" | sed -n "s/^state:$(basename "$2")=//p")" in
      empty) : > "$2" && rm -f "$1" ;;
      *) PATH="$KLY_REAL_PATH" exec mv "$@" ;;
    esac ;;
esac
"""

WRAPPERS = {
    "bin/cmake": "cmake", "bin/ctest": "ctest", "tools/setup.sh": "setup", "tools/fuzz.sh": "fuzz",
    "tools/wine-run.sh": "wine-run", "tools/wine32-run.sh": "wine32-run", "tools/check-deps.py": "check-deps",
    "tools/tests/check_deps_test.py": "check-deps-test", "tools/qemu-i386.sh": "qemu-check", "bin/mv": "mv",
}

PRESETS = ["linux-x86_64", "linux-x86_64-asan", "linux-x86_64-tsan", "linux-armhf", "windows-x86_64",
           "windows-i686"]
# "ok    windows-i686: 3 passed, 0 failed (build 0s cpu 0s, tests 1s cpu 0s, total 1s cpu 0s)"
STAGE = re.compile(r"^  (ok|FAIL)\s+([\w-]+): (.*)\(build (\d+)s cpu (\d+)s, (tests|fuzz) (\d+)s cpu (\d+)s, "
                   r"total (\d+)s cpu (\d+)s(, log: [^)]*)?\)$")


def gone(pid):
    """True when the process ended (a zombie waiting for its reaper counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0] in "ZX"
    except OSError:
        return True


class TestAll(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kly-test-all-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.end_programs, self.dir)
        for sub in ("bin", "tools/tests"):
            os.makedirs(os.path.join(self.dir, sub))
        for name in ("test-all.sh", "test-leftovers.py"):
            shutil.copy(os.path.join(TOOLS, name), os.path.join(self.dir, "tools", name))
        self.fake = os.path.join(self.dir, "fake.sh")
        with open(self.fake, "w") as f:
            f.write(FAKE)
        os.chmod(self.fake, stat.S_IRWXU)
        for path, role in WRAPPERS.items():
            full = os.path.join(self.dir, path)
            with open(full, "w") as f:
                if path.endswith(".py"):
                    # Run by python3: it hands over to the stand-in.
                    f.write("import os, sys\nos.execv(%r, [%r, %r] + sys.argv[1:])\n" % (self.fake, self.fake, role))
                else:
                    f.write('#!/bin/sh\nexec "%s" %s "$@"\n' % (self.fake, role))
            os.chmod(full, stat.S_IRWXU)

    def end_programs(self, folder):
        """The stand-in programs still running when a test failed."""
        for name in os.listdir(folder):
            if name.endswith(".pid"):
                with open(os.path.join(folder, name)) as f:
                    pid = int(f.read() or 0)
                try:
                    with open("/proc/%d/cmdline" % pid, "rb") as f:
                        ours = f.read().startswith(folder.encode())
                except OSError:
                    ours = False
                if ours and not gone(pid):
                    os.kill(pid, 9)

    def pid_of(self, name):
        with open(os.path.join(self.dir, name + ".pid")) as f:
            return int(f.read())

    def start_all(self, plan, **extra):
        env = dict(os.environ, **extra)
        # The ctest cost records go to a cache folder of the test's own.
        env.update(KLY_FAKE_PLAN="".join("%s=%s\n" % step for step in plan.items()), KLY_TEST_SETTLE_SECS="3",
                   KLY_WINEPREFIX=os.path.join(self.dir, "wine"), XDG_CACHE_HOME=os.path.join(self.dir, "cache"),
                   KLY_REAL_PATH=os.environ["PATH"], PATH=os.path.join(self.dir, "bin") + os.pathsep + os.environ["PATH"])
        env.pop("KLY_PRUNE_BUILDS", None)
        return subprocess.Popen(["bash", os.path.join(self.dir, "tools", "test-all.sh")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)

    def finish_all(self, p, timeout=240):
        """The run's status, its output to the end and its stage lines."""
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            self.fail("the run's output was still open after %d s" % timeout)
        stages = {}
        for line in out.splitlines():
            m = STAGE.match(line)
            if m:
                stages[m.group(2)] = m.groups()
        return p.returncode, out, stages

    def run_all(self, plan, **extra):
        return self.finish_all(self.start_all(plan, **extra))

    def test_summary_gives_each_stages_wall_and_cpu_time(self):
        plan = {"setup": "burn", "linux-x86_64:build": "burn", "linux-x86_64-asan:tests": "sleep",
                "linux-x86_64-fuzz:fuzz": "burn", "windows-x86_64:tests": "linger",
                "windows-i686:tests": "server"}
        status, out, stages = self.run_all(plan)
        self.assertEqual(0, status, out)
        setup = re.search(r"^  ok    setup: (\d+)s cpu (\d+)s$", out, re.M)
        self.assertIsNotNone(setup, out)
        self.assertGreaterEqual(int(setup.group(2)), 1, out)
        self.assertGreaterEqual(int(setup.group(1)), int(setup.group(2)) - 1, out)
        self.assertEqual(sorted(PRESETS + ["linux-x86_64-fuzz"]), sorted(stages), out)
        # (build wall, build cpu, tests or fuzz wall, its cpu, total wall,
        # total cpu). The steps that only start a program or two still use
        # some CPU time on a loaded machine: only the busy ones are bounded
        # from below.
        times = {preset: tuple(int(groups[i]) for i in (3, 4, 6, 7, 8, 9)) for preset, groups in stages.items()}
        for preset, (build_wall, build_cpu, wall, cpu, total_wall, total_cpu) in times.items():
            with self.subTest(preset=preset):
                self.assertEqual("ok", stages[preset][0], out)
                self.assertLessEqual(abs(total_cpu - build_cpu - cpu), 1, out)
                self.assertLessEqual(abs(total_wall - build_wall - wall), 1, out)
        self.assertGreaterEqual(times["linux-x86_64"][1], 1, out)
        self.assertGreaterEqual(times["linux-x86_64-fuzz"][3], 1, out)
        # A sleeping step takes wall time, not CPU time.
        self.assertGreaterEqual(times["linux-x86_64-asan"][2], times["linux-x86_64-asan"][3] + 1, out)
        self.assertRegex(out, r"\n  time: \d+s \(\d+m \d+s\) on \d+ cores, cpu [1-9]\d*s\n")
        # The 32-bit stage's persistent wine server was left to the stage,
        # which stopped it.
        self.assertTrue(gone(self.pid_of("wineserver64")), out)

    def events(self):
        """(time, step, "start" or "end", niceness) of every step, in order."""
        with open(os.path.join(self.dir, "events.log")) as f:
            rows = [line.split() for line in f]
        return sorted((float(t), step, what, int(nice)) for t, step, what, nice in rows)

    def test_builds_run_beside_the_tests_at_the_lowest_priority(self):
        # With one built stage ahead of the tests at most, the third
        # configuration's build waits for the first one's tests.
        status, out, stages = self.run_all({"linux-x86_64:tests": "await:windows-x86_64:build"}, KLY_BUILD_AHEAD="1",
                                           KLY_BUILD_BESIDE_MIN_CORES="1")
        self.assertEqual(0, status, out)
        events = self.events()
        at = {(step, what): t for t, step, what, nice in events}
        for t, step, what, nice in events:
            if step.endswith((":configure", ":build")):
                self.assertEqual(19, nice, (step, out))
            elif step.endswith((":tests", ":fuzz")):
                self.assertEqual(os.nice(0), nice, (step, out))
        # The second configuration's build started while the first one's
        # tests ran (which wait for it: a build that waits for them
        # starts a minute later).
        self.assertLess(at[("windows-x86_64:build", "start")], at[("linux-x86_64:tests", "end")], out)
        self.assertLess(at[("linux-x86_64:tests", "end")] - at[("linux-x86_64:tests", "start")], 50, out)
        self.assertGreater(at[("windows-i686:configure", "start")], at[("linux-x86_64:tests", "end")], out)
        # Each configuration's tests after its own build, one at a time.
        order = [step[:-len(":tests")] for t, step, what, nice in events if what == "start" and step.endswith(":tests")]
        self.assertEqual(["linux-x86_64", "windows-x86_64", "windows-i686", "linux-x86_64-asan", "linux-armhf",
                          "linux-x86_64-tsan"], order, out)
        self.assertGreater(at[("linux-armhf:tests", "start")], at[("linux-x86_64-fuzz:fuzz", "end")], out)
        for preset in order:
            self.assertGreater(at[(preset + ":tests", "start")], at[(preset + ":build", "end")], out)
        tests = sorted((at[(p + ":tests", "start")], at[(p + ":tests", "end")]) for p in order)
        for (_, end), (start, _) in zip(tests, tests[1:]):
            self.assertGreater(start, end, out)

    def test_with_too_few_cores_each_build_waits_for_the_tests_before_it(self):
        # Tests that take a while: a build beside them would start meanwhile.
        plan = {p + ":tests": "sleep" for p in ("linux-x86_64", "windows-x86_64", "linux-armhf")}
        status, out, stages = self.run_all(plan, KLY_BUILD_BESIDE_MIN_CORES=str(os.cpu_count() + 1))
        self.assertEqual(0, status, out)
        steps = []
        for t, step, what, nice in self.events():
            if what == "start":
                steps.append([step, t, None])
            else:
                next(s for s in steps if s[0] == step)[2] = t
        # No step starts before the one before it has ended.
        steps.sort(key=lambda s: s[1])
        for (step, _, end), (after, start, _) in zip(steps, steps[1:]):
            self.assertGreaterEqual(start, end, (step, after, out))
        self.assertEqual(7, sum(1 for s in steps if s[0].endswith((":tests", ":fuzz"))), out)

    def test_failing_configurations_and_a_left_program_fail_the_run(self):
        plan = {"linux-armhf:tests": "fail", "windows-i686:build": "fail", "linux-x86_64:build": "burn",
                "windows-x86_64:tests": "leave"}
        status, out, stages = self.run_all(plan)
        self.assertEqual(1, status, out)
        self.assertIn("\n3 configuration(s) failed\n", out)
        self.assertEqual("FAIL", stages["linux-armhf"][0], out)
        self.assertEqual("2 passed, 1 failed ", stages["linux-armhf"][2], out)
        self.assertEqual("FAIL", stages["windows-i686"][0], out)
        self.assertEqual("build failed ", stages["windows-i686"][2], out)
        self.assertGreaterEqual(int(stages["linux-x86_64"][4]), 1, out)
        for preset in ("linux-x86_64", "linux-x86_64-asan", "linux-x86_64-tsan", "linux-x86_64-fuzz"):
            self.assertEqual("ok", stages[preset][0], out)
        # The program the tests left is named with its pid, and ended.
        left = self.pid_of("KlyLeftover.exe")
        self.assertEqual("FAIL", stages["windows-x86_64"][0], out)
        self.assertEqual("3 passed, 0 failed; left running: KlyLeftover.exe (pid %d) " % left,
                         stages["windows-x86_64"][2], out)
        self.assertTrue(gone(left), out)

    def test_a_missing_result_fails_its_stage(self):
        # (plan, the failing stage, its detail, a stage of its that must not
        # have run): results lost as on a full disk, and a stage's shell
        # that died without writing one.
        cases = [
            ({"windows-i686:build": "fail", "state:windows-i686.built": "empty"}, "windows-i686",
             "no build result", "windows-i686:tests"),
            ({"state:linux-armhf.result": "empty"}, "linux-armhf", "no test result", None),
            ({"linux-armhf:tests": "die"}, "linux-armhf", "no test result", None),
            ({"windows-x86_64:build": "die"}, "windows-x86_64", "no build result", "windows-x86_64:tests"),
        ]
        for plan, failing, detail, not_run in cases:
            with self.subTest(plan=plan):
                self.setUp()
                status, out, stages = self.run_all(plan)
                self.assertEqual(1, status, out)
                self.assertIn("\n1 configuration(s) failed\n", out)
                self.assertEqual(sorted(PRESETS + ["linux-x86_64-fuzz"]), sorted(stages), out)
                self.assertEqual(("FAIL", detail + " "), stages[failing][:3:2], out)
                for preset, groups in stages.items():
                    if preset != failing:
                        self.assertEqual("ok", groups[0], (preset, out))
                if not_run:
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "started-" + not_run)), out)

    def wait_for(self, what, check, seconds=60):
        end = time.time() + seconds
        while not check():
            self.assertLess(time.time(), end, "waited for " + what)
            time.sleep(0.1)

    def starts(self):
        with open(os.path.join(self.dir, "events.log")) as f:
            return sum(1 for line in f if line.split()[2] == "start")

    def test_a_signal_to_the_run_ends_all_it_started(self):
        # A build beside a test stage, both running until they are ended.
        plan = {"linux-x86_64:tests": "hold", "windows-x86_64:build": "hold"}
        p = self.start_all(plan, KLY_BUILD_BESIDE_MIN_CORES="1")
        held = [os.path.join(self.dir, "held-%s.pid" % step) for step in plan]
        self.wait_for("both steps", lambda: all(os.path.exists(f) and os.path.getsize(f) for f in held))
        p.send_signal(15)
        status, out, stages = self.finish_all(p, 60)
        self.assertEqual(143, status, out)
        self.assertIn("\n  FAIL  run stopped by SIGTERM\n", out)
        self.assertIn("\nSummary:\n", out)
        for step in plan:
            self.assertTrue(gone(self.pid_of("held-" + step)), (step, out))
        starts = self.starts()
        time.sleep(2)
        self.assertEqual(starts, self.starts(), out)

    def test_the_build_chain_stops_when_the_run_is_gone(self):
        # The run is killed outright (no trap runs) while the chain builds.
        plan = {"windows-x86_64:build": "hold", "linux-x86_64:tests": "await:windows-x86_64:build"}
        p = self.start_all(plan, KLY_BUILD_BESIDE_MIN_CORES="1")

        def first_tests_ended():
            try:
                with open(os.path.join(self.dir, "events.log")) as f:
                    return any(line.split()[1:3] == ["linux-x86_64:tests", "end"] for line in f)
            except OSError:
                return False
        self.wait_for("the first tests", first_tests_ended)
        self.wait_for("the held build", lambda: os.path.exists(os.path.join(self.dir, "held-windows-x86_64:build.pid")))
        p.send_signal(9)
        self.finish_all(p, 60)
        self.wait_for("the held build to end", lambda: gone(self.pid_of("held-windows-x86_64:build")), 30)
        starts = self.starts()
        time.sleep(2)
        self.assertEqual(starts, self.starts())


if __name__ == "__main__":
    unittest.main()
