#!/usr/bin/env python3
"""Tests of tools/qemu-i386.sh with its test hooks: a stand-in fetcher
(KLY_QEMU_FETCHER) whose calls are counted, a stand-in binfmt_misc folder
(KLY_BINFMT_DIR; the system's own is never touched) and a stand-in user id
(KLY_QEMU_UID). A second run, and a run from a fresh clone, download
nothing; a failed download leaves no entry and the next run fetches again;
a run without root or without binfmt_misc says why in one line and succeeds,
and the check the windows-i686 stage makes then fails with that reason."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "qemu-i386.sh")
VERSION = "1:10.0.2+ds-2~bpo12+1"

# "version" prints the backports version; "download <folder>" writes a
# stand-in emulator that answers --version, or fails when asked to.
FETCHER = """#!/bin/sh
echo "$*" >> "$KLY_TEST_CALLS"
case "$1" in
  version) echo "%s" ;;
  download)
    if [ -n "$KLY_TEST_FAIL" ]; then echo "archive said no"; exit 1; fi
    printf '#!/bin/sh\\necho "qemu-i386 version 10.0.2"\\n' > "$2/qemu-i386" ;;
esac
""" % VERSION


class QemuI386(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kly-qemu-test-")
        self.cache = os.path.join(self.dir, "cache")
        self.calls = os.path.join(self.dir, "calls")
        self.fetcher = os.path.join(self.dir, "fetcher.sh")
        with open(self.fetcher, "w") as f:
            f.write(FETCHER)
        os.chmod(self.fetcher, stat.S_IRWXU)
        # A stand-in of a mounted binfmt_misc: its register file.
        self.binfmt = os.path.join(self.dir, "binfmt")
        os.mkdir(self.binfmt)
        open(os.path.join(self.binfmt, "register"), "w").close()

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_script(self, *args, script=SCRIPT, uid="0", binfmt=None, fail=False):
        open(self.calls, "w").close()
        env = dict(os.environ, KLY_MINGW_CACHE=self.cache, KLY_QEMU_FETCHER=self.fetcher,
                   KLY_BINFMT_DIR=binfmt or self.binfmt, KLY_QEMU_UID=uid, KLY_TEST_CALLS=self.calls,
                   KLY_TEST_FAIL="1" if fail else "")
        p = subprocess.run(["bash", script] + list(args), env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, universal_newlines=True, timeout=60)
        with open(self.calls) as f:
            calls = [l.split()[0] for l in f.read().splitlines()]
        return p.returncode, p.stdout, calls

    def emulator(self):
        return os.path.realpath(os.path.join(self.cache, "qemu", "qemu-i386", "qemu-i386"))

    def register_text(self):
        with open(os.path.join(self.binfmt, "register")) as f:
            return f.read()

    def write_entry(self, interpreter, flags="F", state="enabled"):
        with open(os.path.join(self.binfmt, "qemu-i386"), "w") as f:
            f.write("%s\ninterpreter %s\nflags: %s\noffset 0\n" % (state, interpreter, flags))

    def test_second_run_and_fresh_clone_download_nothing(self):
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(["version", "download"], calls)
        self.assertIn("qemu-i386: %s from bookworm-backports: fetched" % VERSION, out)
        self.assertTrue(os.access(self.emulator(), os.X_OK))
        self.assertIn("-%s" % VERSION.replace(":", "_"), self.emulator())

        self.write_entry(self.emulator())
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual([], calls)
        self.assertIn("%s from bookworm-backports: cached" % VERSION, out)
        self.assertIn("binfmt_misc entry qemu-i386: registered (%s)" % self.emulator(), out)

        # A fresh clone: the script from another folder, the same cache.
        clone = os.path.join(self.dir, "clone", "tools")
        os.makedirs(clone)
        shutil.copy(SCRIPT, clone)
        status, out, calls = self.run_script(script=os.path.join(clone, "qemu-i386.sh"))
        self.assertEqual(0, status, out)
        self.assertEqual([], calls)
        self.assertIn(": cached", out)
        self.assertEqual(0, self.run_script("--check")[0])

    def test_failed_download_leaves_no_entry_and_the_next_run_fetches(self):
        status, out, calls = self.run_script(fail=True)
        self.assertNotEqual(0, status, out)
        line = next(l for l in out.splitlines() if "bookworm-backports" in l)
        self.assertIn("failed (step: download, log: ", line)
        with open(line.split("log: ")[1].rstrip(")")) as f:
            self.assertIn("archive said no", f.read())
        qemu = os.path.join(self.cache, "qemu")
        self.assertEqual([], [n for n in os.listdir(qemu) if n.startswith("qemu-i386") or n.startswith(".")
                              and n != ".lock"])
        self.assertNotEqual(0, self.run_script("--check")[0])

        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        self.assertEqual(["version", "download"], calls)
        self.assertTrue(os.access(self.emulator(), os.X_OK))

    def test_the_entry_is_registered_for_i386_programs_with_flag_f(self):
        status, out, calls = self.run_script()
        self.assertEqual(0, status, out)
        text = self.register_text()
        self.assertTrue(text.startswith(":qemu-i386:M::\\x7fELF\\x01\\x01\\x01\\x00"), text)
        # e_type 2 (executable) masked to take 3 (shared object), e_machine 3.
        self.assertIn("\\x02\\x00\\x03\\x00:\\xff", text)
        self.assertTrue(text.endswith(":%s:F" % self.emulator()), text)

        # An entry of the name that runs another program is replaced; one in
        # place stays.
        self.write_entry("/usr/bin/qemu-i386-static", flags="")
        os.truncate(os.path.join(self.binfmt, "register"), 0)
        self.run_script()
        self.assertTrue(self.register_text().endswith(":%s:F" % self.emulator()))
        self.write_entry(self.emulator())
        os.truncate(os.path.join(self.binfmt, "register"), 0)
        status, out, calls = self.run_script()
        self.assertEqual("", self.register_text())
        self.assertEqual(0, self.run_script("--check")[0])

    def test_without_root_or_binfmt_the_reason_is_one_line_and_the_check_fails(self):
        missing = os.path.join(self.dir, "no-binfmt")
        cases = [
            ("1000", self.binfmt, "binfmt_misc has no entry qemu-i386, and registering needs root"),
            ("0", missing, "binfmt_misc is not mounted at %s" % missing),
            ("1000", missing, "binfmt_misc is not mounted at %s, and registering needs root" % missing),
        ]
        for uid, binfmt, reason in cases:
            with self.subTest(uid=uid, binfmt=binfmt):
                status, out, calls = self.run_script(uid=uid, binfmt=binfmt)
                # The setup goes on: the other builds need no emulator.
                self.assertEqual(0, status, out)
                lines = [l for l in out.splitlines() if "binfmt_misc entry" in l]
                self.assertEqual(1, len(lines), out)
                self.assertIn("not registered: " + reason, lines[0])
                self.assertEqual("", self.register_text())
                status, out, calls = self.run_script("--check", uid=uid, binfmt=binfmt)
                self.assertNotEqual(0, status, out)
                self.assertEqual(1, len(out.splitlines()), out)
                self.assertIn(reason.split(",")[0], out)
                self.assertIn("the setup said: not registered: " + reason, out)

    def test_check_names_what_is_wrong_with_an_entry(self):
        self.run_script(uid="1000")
        cases = [
            (dict(interpreter="/usr/bin/qemu-i386"), "runs /usr/bin/qemu-i386, not "),
            (dict(interpreter=None, flags=""), "lacks flag F"),
            (dict(interpreter=None, state="disabled"), "is disabled"),
        ]
        for entry, reason in cases:
            with self.subTest(reason=reason):
                self.write_entry(entry.pop("interpreter") or self.emulator(), **entry)
                status, out, calls = self.run_script("--check", uid="1000")
                self.assertNotEqual(0, status, out)
                self.assertIn(reason, out)


if __name__ == "__main__":
    unittest.main()
