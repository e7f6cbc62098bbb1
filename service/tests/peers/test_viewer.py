"""The remote frame buffer against KlyStartup with KlyService and a test
plug-in that hands it a 4 x 2 frame (bottom row first) every 20 ms while a
viewer asks: greeting, frames, the commands, one viewer at a time, the
--remotefb hold and the viewer fixture's PPM."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import klyservice as ks

BIN = None
HERE = os.path.dirname(os.path.abspath(__file__))
VIEWER = os.path.join(HERE, "..", "..", "..", "testsupport", "peers", "kly_viewer.py")

SOURCE = 'INIT LOAD FW_PATH "KlyFrameSourceTestPlugin"'
TOP_FIRST = b"\x22" * 16 + b"\x11" * 16


def quiet_for(sock, seconds):
    """True when nothing arrives for that long."""
    return ks.read_exact(sock, 1, timeout=seconds) == b""


def quiet_within(sock, quiet, limit):
    """True when, within limit seconds, nothing arrives for quiet seconds:
    frames already on their way (or sent before a slow service took the
    stop) are read and dropped."""
    end = time.time() + limit
    while time.time() < end:
        if quiet_for(sock, quiet):
            return True
    return False


class Viewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = ks.free_port()
        cls.run_ = ks.Run(BIN, ks.service_lines(cls.port, extra=[SOURCE]), cleanups=cls.addClassCleanup)
        assert cls.run_.wait_port(cls.port), cls.run_.text()

    def tearDown(self):
        time.sleep(0.2)  # the last viewer's close reaches the service

    def viewer(self):
        # The viewer service may not be registered yet, or the previous
        # test's viewer may still hold it on a busy machine.
        s = ks.greeted_viewer(self.port)
        self.assertIsNotNone(s)
        return s

    def test_frames_at_once_top_row_first(self):
        s = self.viewer()
        f = ks.read_frame(s)
        self.assertIsNotNone(f)
        self.assertEqual((0, 0x01020304, 0x01020304, 9, 0, 0, 4, 2, 1, 32),
                         (f["type"], f["key"], f["key2"], f["format"], f["x"], f["y"], f["width"],
                          f["height"], f["final"], f["length"]))
        self.assertEqual(TOP_FIRST, f["pixels"])
        self.assertEqual((1, 0, 1, 0), f["lists"])
        s.close()

    def test_stop_then_send_again(self):
        s = self.viewer()
        self.assertIsNotNone(ks.read_frame(s))
        s.sendall(b"\x01")
        self.assertTrue(quiet_within(s, 0.5, 10))
        s.sendall(b"\x00")
        f = ks.read_frame(s)
        self.assertIsNotNone(f)
        self.assertEqual(TOP_FIRST, f["pixels"])
        s.close()

    def test_other_command_closes(self):
        s = self.viewer()
        s.sendall(b"\x02")
        self.assertTrue(ks.is_closed(s))
        s.close()

    def test_second_viewer_is_closed_without_greeting(self):
        first = self.viewer()
        second = ks.connect(self.port, ks.SID_REMOTE_FRAMEBUFFER)
        self.assertEqual(b"", ks.read_exact(second, 4))
        second.close()
        first.close()
        self.viewer().close()

    def test_viewer_fixture_saves_a_ppm(self):
        out = os.path.join(tempfile.mkdtemp(prefix="kly-viewer-"), "frame.ppm")
        r = subprocess.run([sys.executable, VIEWER, "--port", str(self.port), out], capture_output=True,
                           timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        with open(out, "rb") as f:
            data = f.read()
        self.assertEqual(b"P6\n4 2\n255\n" + b"\x22" * 12 + b"\x11" * 12, data)


class RemoteFbHold(unittest.TestCase):
    def test_silent_viewer_releases_the_start_up(self):
        port = ks.free_port()
        run = ks.Run(BIN, ks.service_lines(port, extra=[SOURCE, "STARTUP 65535 MESSAGE 101"]),
                     args=["--remotefb"])
        try:
            self.assertTrue(run.wait_port(port), run.text())
            # Held at 752: the run does not reach the top and end.
            self.assertFalse(run.exited_within(1.5))
            s = ks.connect(port, ks.SID_REMOTE_FRAMEBUFFER)
            self.assertTrue(run.exited_within(15), run.text())
            s.close()
        finally:
            run.stop()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
