#!/usr/bin/env python3
"""Tests of tools/mingw-extra.sh's caching with a stand-in builder (its test
hook, KLY_MINGW_EXTRA_BUILDER): each case runs the script on a cache folder
of its own. A second run builds nothing; cairo is built after pixman, and the
two architectures build side by side; a failed build leaves
no prefix and the next run builds that architecture again; the script keeps
to its own folder, so the other libraries' prefixes beside it stay."""

import os
import unittest

from stand_in_builder import MEET, StandInBuilderCase

ARCHES = ("x86_64-w64-mingw32", "i686-w64-mingw32")
LIBS = ("pixman", "cairo", "protobuf")

# Records its call, installs one file per library, and fails when the
# environment names its library and architecture. protobuf, the first build
# of each architecture, marks its start and waits (up to 20 s) for the other
# architecture's: "together" when both ran at once, "alone" otherwise.
BUILDER = "#!/bin/sh\n" + MEET + """
other=x86_64-w64-mingw32; [ "$2" = "$other" ] && other=i686-w64-mingw32
seen=-
if [ "$1" = protobuf ]; then seen="$(meet "$2" "$other")"; fi
echo "$1 $2 $seen" >> "$KLY_TEST_CALLS"
mkdir -p "$3/lib" && echo "$1" > "$3/lib/lib$1.a"
if [ "$1 $2" = "$KLY_TEST_FAIL" ]; then echo "compiler said no"; exit 1; fi
exit 0
"""


class MingwExtraCache(StandInBuilderCase):
    SCRIPT = "mingw-extra.sh"
    CACHE_VAR = "KLY_MINGW_CACHE"
    BUILDER_VAR = "KLY_MINGW_EXTRA_BUILDER"
    BUILDER = BUILDER

    def run_script(self, fail=""):
        status, out, calls = self.run_builder(env=dict(KLY_TEST_FAIL=fail))
        return status, out, [l.split() for l in calls.splitlines()]

    def prefix(self, arch):
        return os.path.join(self.cache, "extra", arch)

    def assert_complete(self, arch):
        link = self.prefix(arch)
        self.assertTrue(os.path.islink(link), link)
        self.assertTrue(os.path.isfile(os.path.join(link, ".kly-complete")))
        for lib in LIBS:
            self.assertTrue(os.path.isfile(os.path.join(link, "lib", "lib%s.a" % lib)), lib)

    def test_second_run_builds_nothing_and_the_architectures_build_side_by_side(self):
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(sorted((lib, arch) for lib in LIBS for arch in ARCHES),
                         sorted((c[0], c[1]) for c in calls))
        for arch in ARCHES:
            order = [c[0] for c in calls if c[1] == arch]
            self.assertLess(order.index("pixman"), order.index("cairo"), calls)
            self.assert_complete(arch)
        self.assertEqual(["together", "together"], [c[2] for c in calls if c[0] == "protobuf"], calls)
        self.assertEqual(len(LIBS) * len(ARCHES), out.count(": built"), out)

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([], calls)
        self.assertEqual(len(LIBS) * len(ARCHES), out.count(": cached"), out)

    def test_failed_build_leaves_no_prefix_and_reports_the_log(self):
        status, out, calls = self.run_script(fail="pixman i686-w64-mingw32")
        self.assertNotEqual(0, status, out)
        lines = [l for l in out.splitlines() if "i686-w64-mingw32" in l]
        self.assert_build_failed(out, "pixman", "i686-w64-mingw32")
        # cairo needs pixman: not tried, and said so.
        self.assertIn("cairo test i686-w64-mingw32: failed (step: pixman)", "\n".join(lines))
        self.assertNotIn(["cairo", "i686-w64-mingw32"], [c[:2] for c in calls])
        self.assertFalse(os.path.exists(self.prefix("i686-w64-mingw32")))
        self.assert_complete("x86_64-w64-mingw32")
        self.assertEqual([], self.leftovers(os.path.join(self.cache, "extra")))

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual({"i686-w64-mingw32"}, {c[1] for c in calls})
        self.assert_complete("i686-w64-mingw32")

    def test_other_libraries_prefixes_stay(self):
        # What tools/mingw-libs.sh and tools/mingw-mesa.sh keep: a prefix and
        # its link at the cache's top, and the mesa folder.
        other = os.path.join(self.cache, "x86_64-w64-mingw32-0123456789abcdef")
        os.makedirs(os.path.join(other, "lib"))
        with open(os.path.join(other, ".kly-complete"), "w") as f:
            f.write("key 0123456789abcdef\n")
        os.symlink("x86_64-w64-mingw32-0123456789abcdef", os.path.join(self.cache, "x86_64-w64-mingw32"))
        os.makedirs(os.path.join(self.cache, "mesa", "x86_64-w64-mingw32-fedcba9876543210", "bin"))
        before = sorted(os.listdir(self.cache))
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(sorted(before + ["extra"]), sorted(os.listdir(self.cache)))
        self.assertTrue(os.path.isfile(os.path.join(self.cache, "x86_64-w64-mingw32", ".kly-complete")))
        self.assertTrue(os.path.isdir(os.path.join(self.cache, "mesa", "x86_64-w64-mingw32-fedcba9876543210")))


if __name__ == "__main__":
    unittest.main()
