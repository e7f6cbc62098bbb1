#!/usr/bin/env python3
"""Tests of tools/check-deps.py: small trees with a table each, and a copy of
the real tree with a deliberately added forbidden include."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "check-deps.py")
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def run(root, table=None):
    args = [sys.executable, SCRIPT, "--root", root]
    if table is not None:
        args += ["--table", table]
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    return p.returncode, p.stdout


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class SmallTrees(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        write(self.root, "KlyCommon/low/Low.h", "#pragma once\n")
        write(self.root, "KlyCommon/high/High.h", '#include "low/Low.h"\n#include <vector>\n#include "missing.h"\n')
        self.table = os.path.join(self.root, "table.txt")

    def tearDown(self):
        shutil.rmtree(self.root)

    def check(self, table_text):
        write(self.root, "table.txt", table_text)
        return run(self.root, self.table)

    def test_cases(self):
        allow = "KlyCommon/high: KlyCommon/low\nKlyCommon/low:\n"
        rows = [
            # (name, extra file, its text, table, expected rc, text in the output)
            ("clean", None, None, allow, 0, "deps: ok"),
            ("forbidden edge", "KlyCommon/low/Low.cpp", '#include "high/High.h"\n', allow, 1,
             "KlyCommon/low -> KlyCommon/high (KlyCommon/low/Low.cpp includes \"high/High.h\")"),
            ("allowed edges forming a cycle", "KlyCommon/low/Low.cpp", '#include "high/High.h"\n',
             "KlyCommon/high: KlyCommon/low\nKlyCommon/low: KlyCommon/high\n", 1, "cycle"),
            ("tolerated cycle", "KlyCommon/low/Low.cpp", '#include "high/High.h"\n',
             "KlyCommon/high: KlyCommon/low\nKlyCommon/low: KlyCommon/high\ncycle-ok: KlyCommon/low KlyCommon/high\n",
             0, "deps: ok"),
            ("tests are not product code", "KlyCommon/low/tests/low_test.cpp", '#include "high/High.h"\n', allow, 0,
             "deps: ok"),
            ("a new folder under a wildcard rule", "core/fresh/Fresh.cpp", '#include "high/High.h"\n',
             allow + "core/*: KlyCommon/*\n", 0, "deps: ok"),
            ("a unit without a rule includes nothing", "core/fresh/Fresh.cpp", '#include "high/High.h"\n', allow, 1,
             "core/fresh -> KlyCommon/high"),
            ("groups", "KlyCommon/low/Low.cpp", '#include "high/High.h"\n',
             "set G: KlyCommon/high\nKlyCommon/high: KlyCommon/low\nKlyCommon/low: $G\n", 1, "cycle"),
        ]
        for name, extra, text, table, rc, expected in rows:
            with self.subTest(name):
                if extra is not None:
                    write(self.root, extra, text)
                got_rc, out = self.check(table)
                if extra is not None:
                    os.remove(os.path.join(self.root, extra))
                self.assertEqual(rc, got_rc, out)
                self.assertIn(expected, out)
                # The verdict is the first line.
                self.assertTrue(out.startswith("deps: ok" if rc == 0 else "deps: FAIL"), out)


class RealTree(unittest.TestCase):
    def test_tree_passes_and_a_forbidden_include_fails(self):
        code, out = run(ROOT)
        self.assertEqual(0, code, out)
        copy = tempfile.mkdtemp()
        try:
            ignore = shutil.ignore_patterns("build", ".git", "corpus", "*.png", "*.jpg")
            for top in ("KlyCommon", "KlyOSAL", "core", "tools"):
                shutil.copytree(os.path.join(ROOT, top), os.path.join(copy, top), ignore=ignore)
            # The path layer must not know the RomFS reader (romfs uses path).
            target = os.path.join(copy, "KlyCommon", "path", "KlyPath.cpp")
            with open(target, "a") as f:
                f.write('\n#include "romfs/KlyRomFS.h"\n')
            code, out = run(copy)
            self.assertEqual(1, code, out)
            self.assertIn("KlyCommon/path -> KlyCommon/romfs", out)
        finally:
            shutil.rmtree(copy)


if __name__ == "__main__":
    unittest.main()
