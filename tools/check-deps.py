#!/usr/bin/env python3
"""Checks the #include edges between the tree's folders against a table.

Every product source (*.h, *.cpp outside tests/, fuzz/ and build folders) is
read; each quoted include that resolves to a file of the tree gives an edge
from the including file's folder to the included file's folder. An edge the
table (tools/folder-deps.txt) does not allow fails the check, and so does a
cycle among the table's own edges. Output: one line, "deps: ok (...)" or
"deps: FAIL ..." followed by one line per forbidden edge.

Folders ("units"): KlyCommon/<component>, KlyOSAL/pd (the public platform
headers), KlyOSAL/impl (posix/, windows/, common/), core/<component>, and
every other top-level folder as a whole.

Usage: check-deps.py [--root DIR] [--table FILE]
"""

import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SKIP_DIRS = {"tests", "fuzz", "build", ".git", "corpus"}
# Top-level folders that hold no product code.
SKIP_TOP = {"build", "docs", "tools", "cmake", ".ci", ".git"}


def unit_of(rel):
    parts = rel.split("/")
    top = parts[0]
    if top == "KlyOSAL":
        if len(parts) > 2 and parts[1] == "include" and parts[2] == "pd":
            return "KlyOSAL/pd"
        return "KlyOSAL/impl"
    if top in ("KlyCommon", "core") and len(parts) > 2:
        return top + "/" + parts[1]
    return top


def sources(root):
    for top in sorted(os.listdir(root)):
        if top in SKIP_TOP or not os.path.isdir(os.path.join(root, top)):
            continue
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(x for x in dirs if x not in SKIP_DIRS and not x.startswith("."))
            for f in sorted(files):
                if f.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")


def include_roots(root):
    roots = ["KlyCommon", "KlyOSAL/include", "core"]
    core = os.path.join(root, "core")
    if os.path.isdir(core):
        roots += ["core/" + c for c in sorted(os.listdir(core)) if os.path.isdir(os.path.join(core, c))]
    return roots


def resolve(root, rel, name, roots):
    here = os.path.dirname(rel)
    for base in [here] + roots:
        cand = os.path.normpath(os.path.join(base, name)).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def load_table(path):
    """Lines "FROM: TO TO ..." (fnmatch patterns); '#' starts a comment.
    "set NAME: A B" names a group that later lines use as $NAME."""
    rules = []
    groups = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if ":" not in line:
                print("deps: FAIL table line %d has no ':'" % number)
                sys.exit(1)
            left, right = line.split(":", 1)
            targets = []
            for t in right.split():
                if t.startswith("$"):
                    if t[1:] not in groups:
                        print("deps: FAIL table line %d names unknown group %s" % (number, t))
                        sys.exit(1)
                    targets += groups[t[1:]]
                else:
                    targets.append(t)
            left = left.strip()
            if left.startswith("set "):
                groups[left[4:].strip()] = targets
            else:
                rules.append((left, targets))
    return rules


def is_explicit(rules, unit):
    """Whether a rule names the unit itself (no wildcard)."""
    return any(left == unit for left, _ in rules)


def allowed(rules, src, dst):
    if src == dst:
        return True
    # The first rule whose left side matches the unit decides.
    for left, targets in rules:
        if fnmatch.fnmatchcase(src, left):
            return any(fnmatch.fnmatchcase(dst, t) for t in targets)
    return False


def find_cycle(edges):
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if state.get(m) is None:
                c = visit(m)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if state.get(n) is None:
            c = visit(n)
            if c:
                return c
    return None


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    table = None
    i = 1
    while i < len(argv):
        if argv[i] == "--root" and i + 1 < len(argv):
            root = os.path.abspath(argv[i + 1])
            i += 2
        elif argv[i] == "--table" and i + 1 < len(argv):
            table = os.path.abspath(argv[i + 1])
            i += 2
        else:
            print("usage: check-deps.py [--root DIR] [--table FILE]")
            return 2
    if table is None:
        table = os.path.join(root, "tools", "folder-deps.txt")
    rules = load_table(table)
    roots = include_roots(root)

    edges = {}
    files = 0
    for rel in sources(root):
        files += 1
        src = unit_of(rel)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            target = resolve(root, rel, name, roots)
            if target is None:
                continue  # system, generated or third-party header
            dst = unit_of(target)
            if src != dst:
                edges.setdefault((src, dst), "%s includes \"%s\"" % (rel, name))

    bad = sorted((e, why) for e, why in edges.items() if not allowed(rules, e[0], e[1]))
    # Edges the table allows may still close a cycle; the tolerated ones are
    # listed in the table as "cycle-ok: A B".
    tolerated = set()
    for left, targets in rules:
        if left == "cycle-ok" and len(targets) == 2:
            tolerated.add((targets[0], targets[1]))
    # Cycles are looked for among the units the table names one by one;
    # folders that only a wildcard rule covers (new ones) are left out.
    checked = [e for e in edges if e not in tolerated and is_explicit(rules, e[0]) and is_explicit(rules, e[1])]
    cycle = find_cycle(checked)
    if bad or cycle:
        msg = "deps: FAIL %d forbidden edge(s)" % len(bad)
        if cycle:
            msg += ", cycle " + " -> ".join(cycle)
        print(msg)
        for (a, b), why in bad:
            print("  %s -> %s (%s)" % (a, b, why))
        return 1
    print("deps: ok (%d files, %d folder edges)" % (files, len(edges)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
