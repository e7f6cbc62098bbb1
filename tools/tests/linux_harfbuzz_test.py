#!/usr/bin/env python3
"""Tests of tools/linux-harfbuzz.sh's caching with a stand-in builder (its
test hook, KLY_HARFBUZZ_BUILDER): each case runs the script on a cache folder
of its own and records the builder's calls. A second run builds nothing and
the two architectures build side by side; a run interrupted in the middle of
a build, or one whose build fails, leaves no prefix, and the next run builds
the architecture again; the native setup's run builds x86_64 only, and a
full setup after it builds armhf only; a change of the build steps the script
shares with tools/mingw-libs.sh builds both architectures again. The hook
check of those steps passes an archive that calls the hooks' functions
only."""

import os
import stat
import subprocess
import tempfile
import unittest

from stand_in_builder import MEET, TOOLS, StandInBuilderCase

ARCHES = ("x86_64-linux-gnu", "arm-linux-gnueabihf")

# Records its call, installs the library, and fails, or ends the whole run as
# an interrupt does (every process of its group), when the environment names
# its architecture. With KLY_TEST_WAIT set, each call marks its start and
# waits (up to 20 s) for the other architecture's: "together" when both ran
# at once, "alone" otherwise.
BUILDER = "#!/bin/sh\n" + MEET + """
other=x86_64-linux-gnu; [ "$2" = "$other" ] && other=arm-linux-gnueabihf
seen=-
if [ -n "$KLY_TEST_WAIT" ]; then seen="$(meet "$2" "$other")"; fi
echo "$1 $2 $seen" >> "$KLY_TEST_CALLS"
mkdir -p "$3/lib" && echo "$2" > "$3/lib/libharfbuzz.a"
if [ "$2" = "$KLY_TEST_FAIL" ]; then echo "compiler said no"; exit 1; fi
if [ "$2" = "$KLY_TEST_KILL" ]; then kill -9 0; fi
exit 0
"""


class LinuxHarfBuzzCache(StandInBuilderCase):
    SCRIPT = "linux-harfbuzz.sh"
    CACHE_VAR = "KLY_HARFBUZZ_CACHE"
    BUILDER_VAR = "KLY_HARFBUZZ_BUILDER"
    BUILDER = BUILDER

    def run_script(self, *args, fail="", kill="", wait=False, script=None):
        for arch in ARCHES:
            if os.path.exists(self.calls + "." + arch):
                os.remove(self.calls + "." + arch)
        status, out, calls = self.run_builder(
            args, dict(KLY_TEST_FAIL=fail, KLY_TEST_KILL=kill, KLY_TEST_WAIT="1" if wait else ""),
            new_session=True, script=script)
        return status, out, sorted(tuple(l.split()) for l in calls.splitlines())

    def prefix(self, arch):
        return os.path.join(self.cache, arch)

    def assert_complete(self, arch):
        link = self.prefix(arch)
        self.assertTrue(os.path.islink(link), link)
        self.assertTrue(os.path.isfile(os.path.join(link, ".kly-complete")))
        with open(os.path.join(link, "lib", "libharfbuzz.a")) as f:
            self.assertEqual(arch, f.read().strip())

    def test_second_run_builds_nothing_and_the_architectures_build_side_by_side(self):
        status, out, calls = self.run_script(wait=True)
        self.assertEqual(0, status, out)
        self.assertEqual(sorted(("harfbuzz", arch, "together") for arch in ARCHES), calls)
        self.assertEqual(sorted("linux-harfbuzz: harfbuzz test %s: built" % a for a in ARCHES),
                         sorted(out.splitlines()))
        for arch in ARCHES:
            self.assert_complete(arch)

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([], calls)
        self.assertEqual(sorted("linux-harfbuzz: harfbuzz test %s: cached" % a for a in ARCHES),
                         sorted(out.splitlines()))

    def test_failed_build_leaves_no_prefix_and_reports_the_log(self):
        status, out, calls = self.run_script(fail="arm-linux-gnueabihf")
        self.assertNotEqual(0, status, out)
        self.assert_build_failed(out, "arm-linux-gnueabihf")
        self.assertFalse(os.path.exists(self.prefix("arm-linux-gnueabihf")))
        # The other architecture is complete all the same.
        self.assert_complete("x86_64-linux-gnu")
        self.assertEqual([], self.leftovers())

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([("harfbuzz", "arm-linux-gnueabihf", "-")], calls)
        self.assert_complete("arm-linux-gnueabihf")

    def test_interrupted_run_is_rebuilt(self):
        status, out, calls = self.run_script(kill="x86_64-linux-gnu")
        self.assertNotEqual(0, status, out)
        self.assertIn(("harfbuzz", "x86_64-linux-gnu", "-"), calls)
        self.assertFalse(os.path.exists(self.prefix("x86_64-linux-gnu")))
        self.assertTrue(self.leftovers())  # what the killed run left

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertIn("x86_64-linux-gnu", [c[1] for c in calls])
        for arch in ARCHES:
            self.assert_complete(arch)
        self.assertEqual([], self.leftovers())

    def test_prefix_without_its_mark_is_rebuilt(self):
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        target = os.path.realpath(self.prefix("x86_64-linux-gnu"))
        os.remove(os.path.join(target, ".kly-complete"))

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([("harfbuzz", "x86_64-linux-gnu", "-")], calls)
        self.assert_complete("x86_64-linux-gnu")

    def test_native_setup_builds_x86_64_and_a_full_setup_then_only_armhf(self):
        status, out, calls = self.run_script("--native")
        self.assertEqual(0, status, out)
        self.assertEqual([("harfbuzz", "x86_64-linux-gnu", "-")], calls)
        self.assertEqual(["linux-harfbuzz: harfbuzz test x86_64-linux-gnu: built"], out.splitlines())
        self.assert_complete("x86_64-linux-gnu")
        self.assertFalse(os.path.exists(self.prefix("arm-linux-gnueabihf")))

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([("harfbuzz", "arm-linux-gnueabihf", "-")], calls)
        self.assertIn("linux-harfbuzz: harfbuzz test x86_64-linux-gnu: cached", out.splitlines())
        for arch in ARCHES:
            self.assert_complete(arch)

    def test_change_of_the_shared_harfbuzz_steps_rebuilds(self):
        self.assert_a_change_of_rebuilds("harfbuzz-common.sh", lambda script: self.run_script(script=script),
                                         sorted(("harfbuzz", arch, "-") for arch in ARCHES))


class HarfBuzzHookCheck(unittest.TestCase):
    """harfbuzz_check_hooks (tools/harfbuzz-common.sh) on the undefined
    symbols a stand-in nm lists for the archive."""

    HOOKED = ["kly_mem_malloc_zero_as_one", "kly_mem_calloc_zero_as_one", "kly_mem_realloc", "kly_mem_free"]

    def check(self, undefined, prefix="", forbidden=()):
        """The check's exit status and output for an archive whose undefined
        symbols are UNDEFINED (each with PREFIX before it)."""
        with tempfile.TemporaryDirectory(prefix="kly-hook-check-") as d:
            nm = os.path.join(d, "nm.sh")
            with open(nm, "w") as f:
                f.write("#!/bin/sh\ncat <<'EOF'\nhb-blob.o:\n0000000000000000 T hb_blob_create\n")
                f.write("".join("                 U %s%s\n" % (prefix, name) for name in undefined))
                f.write("EOF\n")
            os.chmod(nm, stat.S_IRWXU)
            p = subprocess.run(["bash", "-c", '. "$0" && harfbuzz_check_hooks "$@"',
                                os.path.join(TOOLS, "harfbuzz-common.sh"), nm, "/x/libharfbuzz.a",
                                "_?" if prefix else ""] + list(forbidden),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
            return p.returncode, p.stdout

    def test_the_hooks_functions_and_no_other_allocator(self):
        cases = [
            ("the four hooks", self.HOOKED, "", (), None),
            ("i686 names", self.HOOKED, "_", (), None),
            ("a hook missing", self.HOOKED[1:], "", (), "libharfbuzz.a does not call kly_mem_malloc_zero_as_one"),
            # The entry points that answer null for a zero size.
            ("kly_mem_malloc", self.HOOKED + ["kly_mem_malloc"], "", (), "libharfbuzz.a still calls kly_mem_malloc"),
            ("kly_mem_calloc", self.HOOKED + ["kly_mem_calloc"], "_", (), "libharfbuzz.a still calls kly_mem_calloc"),
            ("the C library's", self.HOOKED + ["free"], "", ("malloc", "free"), "libharfbuzz.a still calls free"),
        ]
        for name, undefined, prefix, forbidden, failure in cases:
            with self.subTest(name):
                status, out = self.check(undefined, prefix, forbidden)
                if failure is None:
                    self.assertEqual((0, ""), (status, out))
                else:
                    self.assertNotEqual(0, status, out)
                    self.assertEqual(failure, out.strip())


if __name__ == "__main__":
    unittest.main()
