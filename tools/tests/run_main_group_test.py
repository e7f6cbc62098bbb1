#!/usr/bin/env python3
"""The main job's build group KlyMainJob against what the main job runs.

    run_main_group_test.py NINJA BUILD_DIR SAMPLE_MODEL_DIR RUN_MAIN_SCRIPT

The group must build every plug-in the sample's two start-up configurations
load (their LOAD lines), the trace output of its tracer configuration, the
start program, the IPC client the script starts and the model's generator;
it must build no test, benchmark or fuzz program; and tools/run-main.sh
must build that group and nothing else. The count of build commands of the
group and of the whole configuration is printed."""

import os
import re
import shlex
import subprocess
import sys
import unittest

NINJA = BUILD = MODEL = SCRIPT = None


def commands(target):
    out = subprocess.run([NINJA, "-C", BUILD, "-t", "commands", target], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    return [line for line in out.splitlines() if line.strip()]


def linked_outputs(lines):
    """The files the link commands write (their -o argument), relative to
    the build folder."""
    outputs = set()
    for line in lines:
        m = re.search(r"\s-o\s+(\S+)", line)
        if m and not m.group(1).endswith((".o", ".obj")):
            outputs.add(os.path.normpath(m.group(1)))
    return outputs


def loaded_plugins():
    names = set()
    for config in ("klyStartup.cfg", "klyStartup-openvg.cfg"):
        with open(os.path.join(MODEL, config)) as f:
            names.update(re.findall(r'^INIT LOAD FW_PATH "([^"]+)"', f.read(), re.M))
    return names


def tracer_outputs():
    with open(os.path.join(MODEL, "KlyTracer.conf")) as f:
        return set(re.findall(r"^TracerPlugin\s*=\s*(\S+)", f.read(), re.M))


class RunMainGroup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.group = commands("KlyMainJob")
        cls.everything = commands("all")
        cls.outputs = linked_outputs(cls.group)
        print("KlyMainJob: %d build commands of %d" % (len(cls.group), len(cls.everything)))

    def test_the_group_builds_what_the_run_loads(self):
        plugins = loaded_plugins() | tracer_outputs()
        self.assertIn("KlyCore", plugins)
        self.assertIn("KlyOpenGLRenderer", plugins)
        self.assertIn("KlyOpenVGRenderer", plugins)
        wanted = {os.path.join("bin", "lib%s.so" % p) for p in plugins}
        wanted |= {os.path.join("bin", p) for p in ("KlyStartup", "KlySampleIPCClient", "KlySampleModelGenerator")}
        missing = sorted(wanted - self.outputs)
        self.assertEqual([], missing, "built by the group: %s" % sorted(self.outputs))
        # The model itself is written by the group.
        self.assertTrue(any("KlySampleModelGenerator" in c and MODEL in c for c in self.group))

    def test_the_group_builds_no_test_benchmark_or_fuzz_program(self):
        for line in self.group:
            self.assertNotRegex(line, r"libgtest|libgmock|libbenchmark|-lgtest|-lbenchmark|fsanitize=fuzzer", line)
        self.assertLess(len(self.group), len(self.everything))

    def test_the_script_builds_only_the_group(self):
        with open(SCRIPT) as f:
            builds = [shlex.split(l) for l in f if re.match(r"\s*cmake\s+--build\b", l)]
        self.assertTrue(builds, "the script builds nothing")
        for args in builds:
            self.assertIn("--target", args)
            self.assertEqual(["KlyMainJob"], args[args.index("--target") + 1:])


if __name__ == "__main__":
    NINJA, BUILD, MODEL, SCRIPT = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main()
