"""KlySampleIPCClient (on libKlyIPCClient) against KlyStartup running the
sample model: the event (2, 100) 5 answered with (2, 101) 10, the remote
input 7 written in context 3 and traced by user 1, the tick counter
mirrored into context 3, and the client's end when the server closes."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import klyservice as ks

BIN = None


def sample_lines(folder, port):
    with open(os.path.join(folder, "klyStartup.cfg")) as f:
        lines = f.read().splitlines()[1:]
    return [l.replace("MESSAGE 305 UINT16 55555", "MESSAGE 305 UINT16 %d" % port) for l in lines]


class SampleClient(unittest.TestCase):
    def test_client_mirrors_context_3_and_exchanges_an_event(self):
        model = tempfile.mkdtemp(prefix="kly-ipc-client-")
        try:
            # 15 ticks, 200 ms apart: the run ends by itself after about 3 s.
            subprocess.check_call([os.path.join(BIN, "KlySampleModelGenerator"), model])
            port = ks.free_port()
            run = ks.Run(BIN, sample_lines(model, port), files=model,
                         tracer=["DefaultTraceMask = 7", "KLY_ActionInterpreter_OpcodeTable = 0"])
            client = subprocess.run([os.path.join(BIN, "KlySampleIPCClient"), str(port), model],
                                    capture_output=True, text=True, timeout=60)
            text = run.text()
            run.stop()
            out = client.stdout
            self.assertEqual(0, client.returncode, out + client.stderr)
            self.assertIn("KlySampleIPCClient: event (2, 101) 10\n", out)
            ticks = [int(n) for n in re.findall(r"KlySampleIPCClient: tick counter (\d+)", out)]
            self.assertTrue(ticks, out)
            self.assertEqual(sorted(ticks), ticks)
            # The last tick's commit may come after the service let go of
            # the datapool on the way down.
            self.assertGreaterEqual(ticks[-1], 10)
            self.assertLessEqual(ticks[-1], 15)
            self.assertTrue(out.endswith("KlySampleIPCClient: server closed\n"), out)
            self.assertIn("traceString 'Remote input 7'", text)
            self.assertIn("traceString 'Outside event 5'", text)
        finally:
            shutil.rmtree(model, ignore_errors=True)

    def test_no_server_ends_after_the_retries(self):
        port = ks.free_port()
        client = subprocess.run([os.path.join(BIN, "KlySampleIPCClient"), str(port), "/nonexistent"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(1, client.returncode)
        self.assertIn("no connection to port %d" % port, client.stderr)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
