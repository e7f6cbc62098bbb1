#!/usr/bin/env python3
"""Tests of tools/mingw-libs.sh's caching with a stand-in builder (its test
hook, KLY_MINGW_BUILDER): each case runs the script on a cache folder of its
own and counts the builder's calls. A second run builds nothing; a run
interrupted in the middle of a build, or one whose build fails, leaves no
prefix and no half library, and the next run builds only the libraries that
are missing; a prefix without its mark is put together again from the
libraries' installs; a change of the HarfBuzz build steps the script shares
with tools/linux-harfbuzz.sh builds HarfBuzz of both architectures again and
nothing else."""

import os
import unittest

from stand_in_builder import StandInBuilderCase

ARCHES = ("x86_64-w64-mingw32", "i686-w64-mingw32")
LIBS = ("libpng1.6", "libjpeg-turbo", "freetype", "harfbuzz", "icu")

# The stand-in builder: records its call, installs one file per library, and
# fails, or ends the whole run as an interrupt does (every process of its
# group), when the environment names its library.
BUILDER = """#!/bin/sh
echo "$1 $2" >> "$KLY_TEST_CALLS"
mkdir -p "$3/lib" && echo "$1" > "$3/lib/$1.a"
if [ "$1 $2" = "$KLY_TEST_FAIL" ]; then echo "compiler said no"; exit 1; fi
if [ "$1 $2" = "$KLY_TEST_KILL" ]; then kill -9 0; fi
exit 0
"""


class MingwLibsCache(StandInBuilderCase):
    SCRIPT = "mingw-libs.sh"
    CACHE_VAR = "KLY_MINGW_CACHE"
    BUILDER_VAR = "KLY_MINGW_BUILDER"
    BUILDER = BUILDER

    def run_script(self, fail="", kill=False, script=None):
        status, out, calls = self.run_builder(
            env=dict(KLY_TEST_FAIL=fail, KLY_TEST_KILL="icu x86_64-w64-mingw32" if kill else ""),
            new_session=True, script=script)
        return status, out, sorted(calls.split("\n")[:-1])

    def prefix(self, arch):
        return os.path.join(self.cache, arch)

    def assert_complete(self, arch):
        link = self.prefix(arch)
        self.assertTrue(os.path.islink(link), link)
        self.assertTrue(os.path.isfile(os.path.join(link, ".kly-complete")))
        for lib in LIBS:
            self.assertTrue(os.path.isfile(os.path.join(link, "lib", lib + ".a")), lib)

    def test_second_run_builds_nothing(self):
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(sorted("%s %s" % (lib, arch) for lib in LIBS for arch in ARCHES), calls)
        self.assertEqual(len(LIBS) * len(ARCHES), out.count(": built"), out)
        for arch in ARCHES:
            self.assert_complete(arch)

        built = sorted(l.replace(": built", "") for l in out.splitlines())
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([], calls)
        # The same libraries and versions, cached.
        self.assertEqual(built, sorted(l.replace(": cached", "") for l in out.splitlines()))
        self.assertNotIn(": built", out)

    def installs(self):
        """The libraries' installs in the cache, and the temporary folders
        of a run among them."""
        return sorted(os.listdir(os.path.join(self.cache, "lib")))

    def test_failed_build_leaves_no_prefix_and_reports_the_log(self):
        status, out, calls = self.run_script(fail="harfbuzz i686-w64-mingw32")
        self.assertNotEqual(0, status, out)
        self.assert_build_failed(out, "mingw-libs: harfbuzz", "i686")
        self.assertFalse(os.path.exists(self.prefix("i686-w64-mingw32")))
        # The other architecture is complete all the same.
        self.assert_complete("x86_64-w64-mingw32")
        self.assertEqual([], self.leftovers())
        self.assertEqual([], self.leftovers(os.path.join(self.cache, "lib")))
        self.assertNotIn("i686-w64-mingw32-harfbuzz", " ".join(self.installs()))

        # The libraries that were built are kept: only HarfBuzz is built.
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(["harfbuzz i686-w64-mingw32"], calls)
        self.assertIn("mingw-libs: harfbuzz test i686-w64-mingw32: built", out.splitlines())
        self.assertIn("mingw-libs: icu test i686-w64-mingw32: cached", out.splitlines())
        self.assert_complete("i686-w64-mingw32")

    def test_interrupted_run_is_rebuilt(self):
        status, out, calls = self.run_script(kill=True)
        self.assertNotEqual(0, status, out)
        self.assertIn("icu x86_64-w64-mingw32", calls)
        self.assertFalse(os.path.exists(self.prefix("x86_64-w64-mingw32")))
        self.assertTrue(self.leftovers())  # what the killed run left

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertIn("icu x86_64-w64-mingw32", calls)
        for arch in ARCHES:
            self.assert_complete(arch)
        self.assertEqual([], self.leftovers())
        self.assertEqual([], self.leftovers(os.path.join(self.cache, "lib")))
        # One install of each library and architecture.
        self.assertEqual(len(LIBS) * len(ARCHES), len(self.installs()), self.installs())

    def test_prefix_or_library_without_its_mark_is_made_again(self):
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        target = os.path.realpath(self.prefix("x86_64-w64-mingw32"))
        os.remove(os.path.join(target, ".kly-complete"))
        os.remove(os.path.join(target, "lib", "icu.a"))

        # The prefix is put together again from the libraries' installs.
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([], calls)
        self.assert_complete("x86_64-w64-mingw32")

        # A library's install without its mark is built again.
        target = os.path.realpath(self.prefix("x86_64-w64-mingw32"))
        os.remove(os.path.join(target, ".kly-complete"))
        freetype = next(n for n in self.installs() if n.startswith("x86_64-w64-mingw32-freetype-"))
        os.remove(os.path.join(self.cache, "lib", freetype, ".kly-complete"))
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(["freetype x86_64-w64-mingw32"], calls)
        self.assert_complete("x86_64-w64-mingw32")

    def test_change_of_the_shared_harfbuzz_steps_rebuilds_harfbuzz_only(self):
        self.assert_a_change_of_rebuilds("harfbuzz-common.sh", lambda script: self.run_script(script=script),
                                         sorted("%s %s" % (lib, arch) for lib in LIBS for arch in ARCHES),
                                         sorted("harfbuzz %s" % arch for arch in ARCHES))


if __name__ == "__main__":
    unittest.main()
