"""KlySampleIPCClient (on libKlyIPCClient) against KlyStartup running the
sample model: the event (2, 100) 5 answered with (2, 101) 10, the remote
input 7 written in context 3 and traced by user 1, the tick counter
mirrored into context 3, and the client's end when the server closes."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import klyipc
import klyservice as ks

BIN = None
G = None
HERE = os.path.dirname(os.path.abspath(__file__))
DATAPOOL_SID = 256


def program(name, *args, folders=()):
    """The command line of one of the build's programs; a Windows build's
    runs under wine and names the folders (args at the indexes in folders)
    by its Z: drive."""
    if ks.is_windows_build(BIN):
        args = [ks.wine_path(a) if i in folders else a for i, a in enumerate(args)]
        return [ks.WINE_RUN, os.path.join(BIN, name + ".exe")] + list(args)
    return [os.path.join(BIN, name)] + list(args)


class SampleClient(unittest.TestCase):
    def test_client_mirrors_context_3_and_exchanges_an_event(self):
        model = tempfile.mkdtemp(prefix="kly-ipc-client-")
        try:
            # 15 ticks, 200 ms apart: the run ends by itself after about 3 s.
            subprocess.check_call(program("KlySampleModelGenerator", model, folders=(0,)))
            port = ks.free_port()
            run = ks.Run(BIN, ks.sample_lines(BIN, model, port), files=model,
                         tracer=["DefaultTraceMask = 7", "KLY_ActionInterpreter_OpcodeTable = 0"],
                         cleanups=self.addCleanup)
            client = subprocess.run(program("KlySampleIPCClient", str(port), model, folders=(1,)),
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
            # the datapool on the way down. The model asks for run level 0
            # at its 15th tick, and ticks once more when the walk down takes
            # longer than a tick (seen under wine on a loaded machine): the
            # client holds no count the model did not reach.
            traced = [int(n) for n in re.findall(r"traceString 'Sample tick (\d+)'", text)]
            self.assertTrue(traced, text[-2000:])
            self.assertGreaterEqual(max(traced), 15)
            self.assertGreaterEqual(ticks[-1], 10)
            self.assertLessEqual(ticks[-1], max(traced))
            self.assertTrue(out.endswith("KlySampleIPCClient: server closed\n"), out)
            self.assertIn("traceString 'Remote input 7'", text)
            self.assertIn("traceString 'Outside event 5'", text)
        finally:
            shutil.rmtree(model, ignore_errors=True)

    def test_a_peer_writing_through_the_walk_down(self):
        """Blocks keep arriving while the model goes down: the datapool service
        lets go of the datapool before it is unloaded, so the run still ends
        cleanly (under ASan: nothing touches the datapool afterwards)."""
        model = tempfile.mkdtemp(prefix="kly-ipc-walk-")
        try:
            subprocess.check_call(program("KlySampleModelGenerator", model, folders=(0,)))
            port = ks.free_port()
            run = ks.Run(BIN, ks.sample_lines(BIN, model, port), files=model, tracer=["DefaultTraceMask = 3", "KLY_IPC = 7"],
                         cleanups=self.addCleanup)
            self.assertTrue(run.wait_port(port), run.text()[-2000:])
            self.assertTrue(run.wait_for_text("Registered IPC service."), run.text()[-2000:])
            d = ks.connect(port, DATAPOOL_SID)
            m = G.DatapoolMsg(type=1)
            m.connect.context_id = 3
            m.connect.fingerprint = bytes(range(48, 64))
            klyipc.send(d, m)
            self.assertEqual(2, klyipc.recv(d, G.DatapoolMsg).type)
            frames = klyipc.scalar_block(G, 3, 6, struct.pack(">i", 3))
            sent = 0
            d.settimeout(0.5)
            while run.alive() and sent < 100000:
                try:
                    d.sendall(frames)
                    sent += 1
                    d.recv(65536)
                except OSError:
                    break
            d.close()
            self.assertTrue(run.exited_within(30))
            text = run.text()
            code = run.proc.returncode
            run.stop()
            self.assertGreater(sent, 10)
            self.assertNotIn("AddressSanitizer", text)
            self.assertEqual(0, code, text[-3000:])
        finally:
            shutil.rmtree(model, ignore_errors=True)

    def test_no_server_ends_after_the_retries(self):
        port = ks.free_port()
        client = subprocess.run(program("KlySampleIPCClient", str(port), "/nonexistent", folders=(1,)),
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(1, client.returncode)
        self.assertIn("no connection to port %d" % port, client.stderr)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    G = klyipc.load_schema(os.path.join(HERE, "..", "..", "..", "KlyIPC", "tests", "golden"))
    unittest.main()
