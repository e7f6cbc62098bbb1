#!/usr/bin/env python3
"""Tests of the Windows runners (tools/wine-run.sh, tools/wine32-run.sh): a
program that dies of an unhandled exception ends with a status that is not
0 whatever overrides the caller gives (none, a test's own as CMake sets
them, or overrides that turn winedbg on), and a program that returns 0
ends with 0.

    wine_runner_test.py --runner RUNNER --program PROGRAM

runs the cases with that runner and Windows program, as the Windows
builds' ctest does; everything they need must be there. Without arguments
it builds the program with each runner's mingw compiler and skips, with
the reason, a runner whose compiler, wine loader or emulator is missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
SOURCE = os.path.join(HERE, "unhandled_exception.cpp")
RUNNERS = {
    "wine-run.sh": ("x86_64-w64-mingw32-g++", "/usr/lib/wine/wine64"),
    "wine32-run.sh": ("i686-w64-mingw32-g++", "/usr/lib/wine/wine"),
}
# What CMake gives the OpenGL ES tests (KlyZORVOpenGLES20/CMakeLists.txt).
OWN_OVERRIDES = "mscoree,mshtml=;libEGL=d"
# (mode, overrides: None leaves WINEDLLOVERRIDES unset, crashes)
CASES = [
    ("ok", None, False),
    ("fault", None, True),
    ("fault", OWN_OVERRIDES, True),
    ("raise", "mscoree,mshtml=;winedbg.exe=b", True),
]
# The emulated 32-bit wine takes long to start.
TIMEOUT = 900

GIVEN = None  # (runner, program) from the command line


def missing(runner):
    """Why the runner cannot run here, or None."""
    compiler, loader = RUNNERS[os.path.basename(runner)]
    if shutil.which(compiler) is None:
        return "%s is not installed" % compiler
    # The 64-bit runner falls back to wine64 on the path.
    if not os.access(loader, os.X_OK) and not (loader.endswith("64") and shutil.which("wine64")):
        return "%s is not installed" % loader
    if runner.endswith("wine32-run.sh"):
        check = subprocess.run(["bash", os.path.join(TOOLS, "qemu-i386.sh"), "--check"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, universal_newlines=True)
        if check.returncode != 0:
            return check.stdout.strip() or "qemu-i386.sh --check failed"
    return None


class Runner(object):
    runner = None

    def setUp(self):
        self.dir = None
        if GIVEN is not None:
            if os.path.basename(GIVEN[0]) != self.runner:
                self.skipTest("this build runs its programs with %s" % os.path.basename(GIVEN[0]))
            self.path, self.program = GIVEN
            return
        self.path = os.path.join(TOOLS, self.runner)
        reason = missing(self.path)
        if reason is not None:
            self.skipTest(reason)
        self.dir = tempfile.mkdtemp(prefix="kly-wine-runner-test-")
        self.program = os.path.join(self.dir, "unhandled_exception.exe")
        compiler = RUNNERS[self.runner][0]
        subprocess.run([compiler, "-static", "-O1", "-o", self.program, SOURCE], check=True)

    def tearDown(self):
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_crash_never_ends_with_status_0(self):
        for mode, overrides, crashes in CASES:
            env = dict(os.environ)
            env.pop("WINEDLLOVERRIDES", None)
            if overrides is not None:
                env["WINEDLLOVERRIDES"] = overrides
            p = subprocess.run(["bash", self.path, self.program, mode], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, universal_newlines=True, timeout=TIMEOUT)
            what = "%s with overrides %r: status %d\n%s" % (mode, overrides, p.returncode, p.stdout[-2000:])
            if crashes:
                # Not 0, and not the program's own status after a crash it
                # survived.
                self.assertNotIn(p.returncode, (0, 2, 10, 11), what)
            else:
                self.assertEqual(0, p.returncode, what)


class Wine64(Runner, unittest.TestCase):
    runner = "wine-run.sh"


class Wine32(Runner, unittest.TestCase):
    runner = "wine32-run.sh"


if __name__ == "__main__":
    import argparse
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--runner")
    parser.add_argument("--program")
    known, rest = parser.parse_known_args()
    if (known.runner is None) != (known.program is None):
        sys.exit("wine_runner_test: --runner and --program go together")
    if known.runner is not None:
        GIVEN = (os.path.abspath(known.runner), os.path.abspath(known.program))
        for path in GIVEN:
            if not os.path.exists(path):
                sys.exit("wine_runner_test: %s does not exist" % path)
    unittest.main(argv=[sys.argv[0]] + rest)
