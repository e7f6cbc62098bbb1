#!/usr/bin/env python3
"""The linker choice of cmake/KlyLinker.cmake on a small project: a linker
the compiler cannot use leaves the build on the default linker with one line
of message, and the program still links and runs; a linker that is there is
taken."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(LinkerChoice LANGUAGES CXX)
include(%s/cmake/KlyLinker.cmake)
add_executable(hello hello.cpp)
"""


class LinkerChoice(unittest.TestCase):
    def configure_and_build(self, linker):
        work = tempfile.mkdtemp(prefix="kly-linker-")
        self.addCleanup(shutil.rmtree, work)
        with open(os.path.join(work, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT % ROOT)
        with open(os.path.join(work, "hello.cpp"), "w") as f:
            f.write("int main() { return 0; }\n")
        build = os.path.join(work, "build")
        env = dict(os.environ, CCACHE_DISABLE="1")
        configured = subprocess.run(["cmake", "-S", work, "-B", build, "-G", "Ninja", "-DKLY_LINKER=" + linker],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, env=env)
        self.assertEqual(0, configured.returncode, configured.stdout)
        built = subprocess.run(["cmake", "--build", build], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               universal_newlines=True, env=env)
        self.assertEqual(0, built.returncode, built.stdout)
        self.assertEqual(0, subprocess.run([os.path.join(build, "hello")]).returncode)
        with open(os.path.join(build, "build.ninja")) as f:
            ninja = f.read()
        return configured.stdout, ninja

    def test_missing_linker_falls_back_to_the_default(self):
        out, ninja = self.configure_and_build("nosuchlinker")
        self.assertIn("Linker nosuchlinker does not link", out)
        self.assertNotIn("-fuse-ld", ninja)

    @unittest.skipUnless(shutil.which("ld.lld"), "no ld.lld")
    def test_installed_linker_is_taken(self):
        out, ninja = self.configure_and_build("lld")
        self.assertNotIn("does not link", out)
        self.assertIn("-fuse-ld=lld", ninja)


if __name__ == "__main__":
    unittest.main()
