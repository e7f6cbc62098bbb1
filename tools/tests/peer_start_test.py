#!/usr/bin/env python3
"""The python peer tests against a start program that does not come up: a
stand-in KlyStartup that never listens on its service port, or listens and
never writes the line the test waits for next. Each peer script then fails,
and when it has ended no program it started is running and each program's
folder is gone: the stop is registered before the first wait, so a failed
start ends the program as a failed assert or an error does.

The waits are made short with KLY_WAIT_SCALE. The scripts need what the
peers need (python3's protobuf and protoc for the IPC schema)."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))

# The stand-in start program: it notes its pid and folder (its last
# argument), then sleeps, or (KLY_FAKE_START=silent) takes connections on
# the configuration's service port and writes nothing.
STARTUP = r"""#!/bin/sh
here="$(cd "$(dirname "$0")" && pwd)"
for folder; do :; done
echo "$$ $folder" >> "$here/started"
if [ "$KLY_FAKE_START" = silent ]; then
  port="$(sed -n 's/.*MESSAGE 305 UINT16 \([0-9][0-9]*\).*/\1/p' "$folder/klyStartup.cfg" | head -1)"
  exec python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
time.sleep(600)' "$port"
fi
exec sleep 600
"""

# The stand-in sample generator: a configuration with the service port and
# the trace settings, in the folder it is given.
GENERATOR = r"""#!/bin/sh
mkdir -p "$1"
printf '%s\n' "8d8138d9-9038-49db-8873-35ddcbd2a888" 'INIT LOAD FW_PATH "KlyService"' \
  "STARTUP 0 MESSAGE 305 UINT16 55555" > "$1/klyStartup.cfg"
echo "DefaultTraceMask = 7" > "$1/KlyTracer.conf"
"""

G = "generator"
# (peer script, its arguments after the program folder, start program's
# behaviour, unittest's arguments)
CASES = [
    ("KlyIPC/tests/peers/test_admin.py", [], "never", []),
    ("KlyIPC/tests/peers/test_admin.py", [], "silent", []),
    ("KlyIPC/tests/peers/test_events.py", [G], "never", []),
    ("KlyIPC/tests/peers/test_events.py", [G], "silent", []),
    ("KlyIPC/tests/peers/test_slow_peers.py", [G], "never", []),
    ("KlyIPC/tests/peers/test_ipc_soak.py", [G], "never", []),
    ("service/tests/peers/test_mapper.py", [], "never", []),
    ("service/tests/peers/test_monitor.py", [], "silent", []),
    ("service/tests/peers/test_slow_peers.py", [], "never", []),
    ("service/tests/peers/test_viewer.py", [], "never", []),
    # The target the run would connect to is never reached.
    ("service/tests/peers/test_report.py", [], "never", ["-k", "ReportTarget"]),
    ("service/tests/peers/soak_service_port.py", [], "never", []),
    ("samples/ipc-client/tests/test_sample_client.py", [], "never", ["-k", "walk_down"]),
]


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0] not in "ZX"
    except OSError:
        return False


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, stat.S_IRWXU)


class PeerStart(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kly-peer-start-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        write_program(os.path.join(self.bin, "KlyStartup"), STARTUP)
        self.generator = os.path.join(self.bin, "KlySampleModelGenerator")
        write_program(self.generator, GENERATOR)
        # The build's sample, which the Linux peers of the service run.
        subprocess.check_call([self.generator, os.path.join(self.dir, "samples", "model")])

    def started(self):
        try:
            with open(os.path.join(self.bin, "started")) as f:
                return [(int(pid), folder) for pid, folder in (l.split(" ", 1) for l in f.read().splitlines())]
        except FileNotFoundError:
            return []

    def test_a_program_that_does_not_come_up_is_ended(self):
        for script, args, mode, selection in CASES:
            with self.subTest(script=script, start=mode):
                open(os.path.join(self.bin, "started"), "w").close()
                args = [self.generator if a == G else a for a in args]
                env = dict(os.environ, KLY_WAIT_SCALE="0.02", KLY_FAKE_START=mode,
                           PYTHONPATH=os.path.join(SOURCE, "testsupport", "peers"))
                p = subprocess.run([sys.executable, os.path.join(SOURCE, script), self.bin] + args + selection,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   universal_newlines=True, timeout=120)
                started = self.started()
                try:
                    self.assertNotEqual(0, p.returncode, p.stdout)
                    self.assertTrue(started, "no program was started:\n" + p.stdout)
                    self.assertEqual([], [pid for pid, _ in started if running(pid)], p.stdout)
                    self.assertEqual([], [folder for _, folder in started if os.path.exists(folder)], p.stdout)
                finally:
                    for pid, _ in started:
                        if running(pid):
                            os.kill(pid, 9)


if __name__ == "__main__":
    unittest.main()
