#!/usr/bin/env python3
"""The client library exports its two entry points and nothing else: none of
the static copies it holds (datapool, resourcer, channels, protobuf) leaks
into its export table, where a program could bind to them.

    check_exports.py OBJDUMP LIBRARY

A Windows DLL's names come from the export table `objdump -p` prints; a
shared object's from its dynamic symbol table (`objdump -T`), defined
symbols of global or weak binding only."""

import subprocess
import sys

EXPECTED = {"kly_createIPC", "kly_destroyIPC"}


def pe_exports(text):
    names, inside = [], False
    for line in text.splitlines():
        if line.strip() == "[Ordinal/Name Pointer] Table":
            inside = True
            continue
        if inside:
            if not line.strip():
                break
            # "\t[   0] kly_createIPC"
            names.append(line.split("]", 1)[1].strip())
    return names


def elf_exports(text):
    names = []
    for line in text.splitlines():
        parts = line.split()
        # "0000000000012340 g    DF .text  0000000000000040  Base  kly_createIPC"
        if len(parts) < 6 or not all(c in "0123456789abcdef" for c in parts[0]):
            continue
        # Seven flag characters after the address: binding first.
        flags = line[len(parts[0]) + 1:len(parts[0]) + 8]
        if "*UND*" in line or "*ABS*" in line or flags[:1] not in ("g", "w", "u"):
            continue
        names.append(parts[-1])
    return names


def main():
    objdump, library = sys.argv[1], sys.argv[2]
    headers = subprocess.run([objdump, "-f", library], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    if "pei-" in headers or "pe-" in headers:
        names = pe_exports(subprocess.run([objdump, "-p", library], stdout=subprocess.PIPE,
                                          universal_newlines=True, check=True).stdout)
    else:
        names = elf_exports(subprocess.run([objdump, "-T", library], stdout=subprocess.PIPE,
                                           universal_newlines=True, check=True).stdout)
    if sorted(names) != sorted(EXPECTED):
        extra = sorted(set(names) - EXPECTED)
        missing = sorted(EXPECTED - set(names))
        print("exports of %s: %d names; missing %s; unexpected %s" % (library, len(names), missing, extra[:40]))
        return 1
    print("exports of %s: %s" % (library, " ".join(sorted(names))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
