#!/usr/bin/env python3
"""Tests of tools/mingw-mesa.sh's caching with a stand-in builder (its test
hook, KLY_MINGW_MESA_BUILDER): each case runs the script on a cache folder
of its own. A second run builds nothing and the two architectures build side
by side; a failed build leaves no prefix and
the next run builds that architecture again; the script keeps to its own
folder, so the other libraries' prefixes beside it stay as they were."""

import os
import unittest

from stand_in_builder import MEET, StandInBuilderCase

ARCHES = ("x86_64-w64-mingw32", "i686-w64-mingw32")

# Records its call, installs one DLL, and fails when the environment names
# its architecture. It marks its start and waits (up to 20 s) for the other
# architecture's: the mark KLY_TEST_CALLS.saw-<arch> when it saw it, which
# both builds leave only when they ran at once.
BUILDER = "#!/bin/sh\n" + MEET + """
echo "$1" >> "$KLY_TEST_CALLS"
other=x86_64-w64-mingw32; [ "$1" = "$other" ] && other=i686-w64-mingw32
if [ "$(meet "$1" "$other")" = together ]; then touch "$KLY_TEST_CALLS.saw-$1"; fi
mkdir -p "$2/bin" && echo "$1" > "$2/bin/libEGL.dll"
if [ "$1" = "$KLY_TEST_FAIL" ]; then echo "compiler said no"; exit 1; fi
exit 0
"""


class MingwMesaCache(StandInBuilderCase):
    SCRIPT = "mingw-mesa.sh"
    CACHE_VAR = "KLY_MINGW_CACHE"
    BUILDER_VAR = "KLY_MINGW_MESA_BUILDER"
    BUILDER = BUILDER

    def run_script(self, fail=""):
        status, out, calls = self.run_builder(env=dict(KLY_TEST_FAIL=fail))
        return status, out, sorted(calls.split())

    def prefix(self, arch):
        return os.path.join(self.cache, "mesa", arch)

    def assert_complete(self, arch):
        link = self.prefix(arch)
        self.assertTrue(os.path.islink(link), link)
        self.assertTrue(os.path.isfile(os.path.join(link, ".kly-complete")))
        self.assertTrue(os.path.isfile(os.path.join(link, "bin", "libEGL.dll")))

    def test_second_run_builds_nothing_and_the_architectures_build_side_by_side(self):
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(sorted(ARCHES), calls)
        for arch in ARCHES:
            self.assertTrue(os.path.exists(self.calls + ".saw-" + arch), arch)
        self.assertEqual(2, out.count(": built"), out)
        for arch in ARCHES:
            self.assert_complete(arch)
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([], calls)
        self.assertEqual(2, out.count(": cached"), out)

    def test_failed_build_leaves_no_prefix_and_reports_the_log(self):
        status, out, calls = self.run_script(fail="i686-w64-mingw32")
        self.assertNotEqual(0, status, out)
        self.assert_build_failed(out, "i686-w64-mingw32")
        self.assertFalse(os.path.exists(self.prefix("i686-w64-mingw32")))
        self.assert_complete("x86_64-w64-mingw32")
        self.assertEqual([], self.leftovers(os.path.join(self.cache, "mesa")))

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(["i686-w64-mingw32"], calls)
        self.assert_complete("i686-w64-mingw32")

    def test_other_libraries_prefixes_stay(self):
        # What tools/mingw-libs.sh keeps at the cache's top: a prefix, its
        # link, and a temporary folder of a run of its own.
        other = os.path.join(self.cache, "x86_64-w64-mingw32-0123456789abcdef")
        os.makedirs(os.path.join(other, "lib"))
        with open(os.path.join(other, ".kly-complete"), "w") as f:
            f.write("key 0123456789abcdef\n")
        os.symlink("x86_64-w64-mingw32-0123456789abcdef", os.path.join(self.cache, "x86_64-w64-mingw32"))
        os.makedirs(os.path.join(self.cache, ".tmp-i686-w64-mingw32"))
        before = sorted(os.listdir(self.cache))
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(sorted(before + ["mesa"]), sorted(os.listdir(self.cache)))
        self.assertTrue(os.path.isfile(os.path.join(self.cache, "x86_64-w64-mingw32", ".kly-complete")))


if __name__ == "__main__":
    unittest.main()
