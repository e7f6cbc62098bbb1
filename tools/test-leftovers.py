#!/usr/bin/env python3
"""The processes a stage's tests left running.

    test-leftovers.py MARK SECONDS [--keep-wine PREFIX]

tools/test-all.sh runs a stage's tests with KLY_TEST_STAGE=MARK in their
environment, which every process they start inherits: the programs, the
wine server and wine's own programs of each prefix, an X server. This waits
up to SECONDS for this user's processes that carry the mark to end (a wine
server and its services end a few seconds after the prefix's last program),
then names what is still there on one line ("left running: NAME (pid N),
..."; wine's own processes beside a program only counted), each one's
command line below, ends them and exits 1. Nothing left: no output,
status 0.

--keep-wine PREFIX: the stage keeps a persistent wine server for PREFIX and
stops it itself; wine's own processes of that prefix (its server, the
programs in C:\\windows) are the stage's and are left alone.
"""

import os
import signal
import sys
import time


def read(pid, name):
    try:
        with open("/proc/%d/%s" % (pid, name), "rb") as f:
            return f.read()
    except OSError:
        return b""


def words(data):
    return [w.decode("utf-8", "replace") for w in data.split(b"\0") if w]


def environment(pid):
    env = {}
    for w in words(read(pid, "environ")):
        key, _, value = w.partition("=")
        env[key] = value
    return env


def name_of(pid, command):
    """The program's name: a Windows program's file name (wine shows a
    program by its path; under qemu-i386 it comes after the emulator and
    the loader), else the first word's."""
    for w in command:
        if w.lower().endswith(".exe"):
            return w.replace("\\", "/").rsplit("/", 1)[-1]
    if command:
        return command[0].rsplit("/", 1)[-1]
    return read(pid, "comm").decode("utf-8", "replace").strip()


def is_wine_own(command):
    return any(w.rsplit("/", 1)[-1].startswith("wineserver") or w.lower().startswith("c:\\windows\\")
               for w in command)


def marked(mark, keep_prefix):
    """(pid, name, command line) of each process of this user with the mark."""
    me = os.getuid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            if os.stat("/proc/%d" % pid).st_uid != me:
                continue
        except OSError:
            continue
        env = environment(pid)
        if env.get("KLY_TEST_STAGE") != mark:
            continue
        command = words(read(pid, "cmdline"))
        if not command:
            continue  # ended meanwhile, or a zombie
        if keep_prefix and env.get("WINEPREFIX") == keep_prefix and is_wine_own(command):
            continue
        found.append((pid, name_of(pid, command), command))
    return found


def main(argv):
    keep_prefix = None
    if "--keep-wine" in argv:
        i = argv.index("--keep-wine")
        keep_prefix = argv[i + 1]
        del argv[i:i + 2]
    mark, seconds = argv[1], float(argv[2])
    end = time.monotonic() + seconds
    left = marked(mark, keep_prefix)
    while left and time.monotonic() < end:
        time.sleep(0.2)
        left = marked(mark, keep_prefix)
    if not left:
        return 0
    # The programs by name; wine's own processes, which a program keeps
    # running, are counted unless they are all there is.
    programs = [(pid, name) for pid, name, command in left if not is_wine_own(command)]
    wine = [(pid, name) for pid, name, command in left if is_wine_own(command)]
    line = ", ".join("%s (pid %d)" % (name, pid) for pid, name in (programs or wine))
    if programs and wine:
        line += " and %d of wine's own processes" % len(wine)
    print("left running: " + line)
    for pid, _, command in left:
        print("  %d: %s" % (pid, " ".join(command)))
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    # The killed processes go (their parents reap them or they linger as
    # zombies, which hold nothing and carry no environment any more).
    end = time.monotonic() + 10
    while marked(mark, keep_prefix) and time.monotonic() < end:
        time.sleep(0.1)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
