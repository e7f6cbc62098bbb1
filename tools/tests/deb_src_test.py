#!/usr/bin/env python3
"""Tests of tools/deb-src.sh, the deb-src entry and apt lists refresh the
library scripts share, with stand-ins for apt-cache and apt-get on PATH and
its test hooks (KLY_APT_ETC, KLY_APT_LISTS) on a folder of the case's own.
The stand-in apt-cache prints the versions of the case's versions file and
a long tail, as apt-cache showsrc's long fields do; the stand-in apt-get
update records its call, notes an overlap with another refresh and adds
version 2.0-1."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

APT_CACHE = """#!/bin/sh
cat "$KLY_TEST_DIR/versions"
i=0
while [ $i -lt 4000 ]; do echo " a-long-binary-list-line-of-the-source-package-$i"; i=$((i + 1)); done
"""

APT_GET = """#!/bin/sh
[ "$1" = update ] || exit 1
echo update >> "$KLY_TEST_DIR/calls"
mkdir "$KLY_TEST_DIR/updating" 2>/dev/null || echo overlap >> "$KLY_TEST_DIR/calls"
sleep 0.5
echo "Version: 2.0-1" >> "$KLY_TEST_DIR/versions"
rmdir "$KLY_TEST_DIR/updating" 2>/dev/null
exit 0
"""

DEBIAN_SOURCES = """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
"""


class DebSrc(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kly-deb-src-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        self.etc = os.path.join(self.dir, "etc")
        self.lists = os.path.join(self.dir, "lists")
        for d in (self.bin, os.path.join(self.etc, "sources.list.d"), self.lists):
            os.makedirs(d)
        for name, text in (("apt-cache", APT_CACHE), ("apt-get", APT_GET)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        self.write("versions", "Package: pkg\nVersion: 1.0-1\n")
        self.write("calls", "")

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def entry(self):
        return os.path.join(self.etc, "sources.list.d", "kly-deb-src.sources")

    def start(self, *wants):
        """kly_deb_src WANTS in a shell with the scripts' pipefail."""
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], KLY_TEST_DIR=self.dir,
                   KLY_APT_ETC=self.etc, KLY_APT_LISTS=self.lists)
        script = 'set -uo pipefail; SUDO=""; . "%s/deb-src.sh"; kly_deb_src "$@"' % TOOLS
        return subprocess.Popen(["bash", "-c", script, "deb-src"] + list(wants), env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)

    def run_all(self, *calls):
        procs = [self.start(*wants) for wants in calls]
        for p in procs:
            out = p.communicate(timeout=60)[0]
            self.assertEqual(0, p.returncode, out)
        return self.read("calls").split()

    def test_what_apt_knows_refreshes_nothing(self):
        # apt-cache's output goes on long after the version: a check that
        # stopped reading there would take its SIGPIPE for "unknown".
        with open(self.entry(), "w") as f:
            f.write("Types: deb-src\n")
        for wants in (["pkg"], ["pkg=1.0-1"], ["pkg", "pkg=1.0-1"]):
            with self.subTest(wants=wants):
                self.assertEqual([], self.run_all(wants))

    def test_a_missing_entry_is_made_from_the_deb_entry_and_the_lists_refreshed(self):
        with open(os.path.join(self.etc, "sources.list.d", "debian.sources"), "w") as f:
            f.write(DEBIAN_SOURCES)
        self.assertEqual(["update"], self.run_all(["pkg"]))
        with open(self.entry()) as f:
            self.assertEqual(DEBIAN_SOURCES.replace("Types: deb\n", "Types: deb-src\n"), f.read())

    def test_scripts_side_by_side_refresh_once_and_never_at_once(self):
        # Each wants a version the lists lack; the first refresh brings it,
        # so the others, waiting on the lock, find it known.
        with open(self.entry(), "w") as f:
            f.write("Types: deb-src\n")
        self.assertEqual(["update"], self.run_all(["pkg=2.0-1"], ["pkg=2.0-1"], ["pkg", "pkg=2.0-1"]))


if __name__ == "__main__":
    unittest.main()
