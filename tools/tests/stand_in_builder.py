"""The fixture of the library scripts' cache tests (tools/linux-harfbuzz.sh,
tools/mingw-libs.sh, tools/mingw-mesa.sh, tools/mingw-extra.sh): a folder of
the case's own holding the cache, the stand-in builder the script's test hook
names and the file the builder records its calls in, and a run of the script
on them."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# A shell function for the stand-ins that check two architectures build side
# by side: meet ARCH OTHER marks ARCH's start beside the calls file and waits
# (up to 20 s) for OTHER's mark; it prints "together" when the mark came,
# "alone" otherwise.
MEET = """meet() {
  touch "$KLY_TEST_CALLS.$1"
  for i in $(seq 200); do
    if [ -f "$KLY_TEST_CALLS.$2" ]; then echo together; return; fi
    sleep 0.1
  done
  echo alone
}
"""


class StandInBuilderCase(unittest.TestCase):
    """A subclass names SCRIPT (in tools/), the environment variables of its
    cache folder and of its builder hook (CACHE_VAR, BUILDER_VAR) and
    BUILDER, the stand-in's text. The builder finds the calls file in
    KLY_TEST_CALLS."""

    SCRIPT = CACHE_VAR = BUILDER_VAR = BUILDER = None

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kly-%s-test-" % self.SCRIPT[:-len(".sh")])
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "cache")
        self.calls = os.path.join(self.dir, "calls")
        self.builder = os.path.join(self.dir, "builder.sh")
        with open(self.builder, "w") as f:
            f.write(self.BUILDER)
        os.chmod(self.builder, stat.S_IRWXU)

    def run_builder(self, args=(), env=None, new_session=False, script=None):
        """Runs the script (or another copy of it) with the stand-in on an
        empty calls file; ENV adds to the environment. NEW_SESSION puts it in a
        process group of its own, which a stand-in's interrupt ends. Returns
        the exit status, the output and the calls file's text."""
        open(self.calls, "w").close()
        full = dict(os.environ, **{self.CACHE_VAR: self.cache, self.BUILDER_VAR: self.builder},
                    KLY_TEST_CALLS=self.calls, **(env or {}))
        p = subprocess.run(["bash", script or os.path.join(TOOLS, self.SCRIPT)] + list(args), env=full,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                           timeout=120, start_new_session=new_session)
        with open(self.calls) as f:
            return p.returncode, p.stdout, f.read()

    def assert_build_failed(self, out, *words):
        """The line of OUT that names all WORDS says the build failed and
        names its log, which holds what the stand-in said ("compiler said
        no")."""
        line = next(l for l in out.splitlines() if all(w in l for w in words))
        self.assertIn("failed (step: build, log: ", line)
        with open(line.split("log: ")[1].rstrip(")")) as f:
            self.assertIn("compiler said no", f.read())
        return line

    def leftovers(self, folder=None):
        """The temporary folders of a run in the cache (or FOLDER of it)."""
        return [n for n in os.listdir(folder or self.cache) if n.startswith(".tmp-") or n.startswith(".work-")]

    def assert_a_change_of_rebuilds(self, shared, run, everything, again=None):
        """Copies the script and the file SHARED it sources (both in tools/)
        into the case's folder and calls RUN(script), which returns the exit
        status, the output and the builder's calls, on the copy three times:
        on an empty cache it builds EVERYTHING (its calls), run again it
        builds nothing, and after a change of the copy of SHARED it builds
        AGAIN, by default EVERYTHING."""
        copy = os.path.join(self.dir, "tools")
        os.makedirs(copy)
        for name in (self.SCRIPT, shared):
            shutil.copy(os.path.join(TOOLS, name), copy)
        script = os.path.join(copy, self.SCRIPT)

        def expect(calls, when):
            status, out, got = run(script)
            self.assertEqual((0, calls), (status, got), "run %s: %s" % (when, out))

        expect(everything, "on an empty cache")
        expect([], "again")
        with open(os.path.join(copy, shared), "a") as f:
            f.write("\n# A change of what the script sources.\n")
        expect(everything if again is None else again, "after the change")
