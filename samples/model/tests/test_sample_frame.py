"""The sample model end to end: KlyStartup with the core, the display
manager, the sample host (no X display: a pbuffer) and the OpenGL ES
renderer draws the scene "Main"; a viewer on the service port's remote frame
buffer takes the first frame, which must equal the expected image within 2
per channel: black, view 0's red 200 x 120 rectangle at (40, 40) with its
8-pixel blue border and the green 300 x 200 rectangle at (300, 160). The
expected image is built here rather than stored (1.5 MB); the actual frame
and the difference are kept on a mismatch."""

import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

import klyservice as ks

BIN = None
SAMPLE = None
HERE = os.path.dirname(os.path.abspath(__file__))


TOLERANCE = 2


def expected_frame():
    img = bytearray(b"\x00\x00\x00\xff" * (800 * 480))

    def fill(x0, y0, x1, y1, rgb):
        for y in range(y0, y1):
            for x in range(x0, x1):
                img[(y * 800 + x) * 4:(y * 800 + x) * 4 + 3] = bytes(rgb)

    fill(40, 40, 240, 160, (0x20, 0x40, 0xE0))
    fill(48, 48, 232, 152, (0xE0, 0x30, 0x20))
    fill(300, 160, 600, 360, (0x30, 0xC0, 0x50))
    return bytes(img)


def write_pam(path, width, height, rgba):
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (width, height))
        f.write(rgba)


def top_row_first(frame):
    """The frame's pixels (the service sends the top row first) as RGBA with
    alpha 255."""
    w, h, px = frame["width"], frame["height"], frame["pixels"]
    rows = [bytearray(px[4 * w * r:4 * w * (r + 1)]) for r in range(h)]
    out = bytearray()
    for row in rows:
        for i in range(3, len(row), 4):
            row[i] = 255
        out += row
    return bytes(out)


def start_xvfb():
    """An Xvfb on a display number it picks itself; (process, display name)."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(w,))
    os.close(w)
    number = b""
    deadline = time.time() + 10
    try:
        while not number.endswith(b"\n") and time.time() < deadline:
            ready, _, _ = select.select([r], [], [], 0.2)
            if ready:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
    finally:
        os.close(r)
    if not number.strip().isdigit():
        stop_xvfb(proc)
        raise RuntimeError("no Xvfb could be started")
    return proc, ":" + number.strip().decode()


def stop_xvfb(proc):
    """Ends the server with SIGTERM, so it removes its lock file."""
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class SampleFrame(unittest.TestCase):
    def test_first_frame_in_a_pbuffer(self):
        os.environ.pop("DISPLAY", None)
        os.environ["EGL_PLATFORM"] = "surfaceless"
        self.check_first_frame("no X display: pbuffer")

    def test_first_frame_in_an_xvfb_window(self):
        xvfb, display = start_xvfb()
        try:
            os.environ["DISPLAY"] = display
            os.environ["EGL_PLATFORM"] = "x11"
            self.check_first_frame("[KlySampleHost] window 0x")
        finally:
            os.environ.pop("DISPLAY", None)
            stop_xvfb(xvfb)

    def check_first_frame(self, host_line):
        extra = ['STARTUP 1 MESSAGE 513 STRBUF "Main" STRBUF "enableRemoteFramebuffer" UINT8 1',
                 # Statistics to the log only: the overlay's numbers change per run.
                 'STARTUP 1 MESSAGE 512 STRBUF "Main" STRBUF "showFPS" INT32 2']
        check_frame(self, BIN, SAMPLE, "klyStartup.cfg", extra, expected_frame(), host_line)


def open_viewer(port, seconds=20):
    """A viewer connection that got its greeting. The port listens before
    the viewer service is registered, and a connection for it is closed
    then: connect again until the greeting comes."""
    end = time.time() + seconds
    while time.time() < end:
        try:
            viewer = ks.connect(port, ks.SID_REMOTE_FRAMEBUFFER)
        except OSError:
            time.sleep(0.1)
            continue
        if ks.read_exact(viewer, 4, 10) == ks.VIEWER_GREETING:
            return viewer
        viewer.close()
        time.sleep(0.1)
    return None


def check_frame(test, bin_dir, sample, config, extra, expected, host_line):
    """Runs KlyStartup with --remotefb on the sample's configuration (plus
    the extra lines, on a free port), takes the first frame through a viewer
    and compares it with the expected RGBA pixels; answers the run's text."""
    port = ks.free_port()
    with open(os.path.join(sample, config)) as f:
        lines = f.read().splitlines()[1:]
    lines = [l.replace("UINT16 55555", "UINT16 %d" % port) for l in lines] + extra
    os.environ.setdefault("LP_NUM_THREADS", "2")
    run = ks.Run(bin_dir, lines, args=["--remotefb"], files=sample)
    try:
        test.assertTrue(run.wait_port(port), run.text())
        viewer = open_viewer(port)
        test.assertIsNotNone(viewer, run.text())
        viewer.sendall(b"\x00")
        frame = ks.read_frame(viewer, 30)
        viewer.close()
        test.assertIsNotNone(frame, run.text())
        test.assertEqual((800, 480), (frame["width"], frame["height"]))
        actual = top_row_first(frame)
        worst = max(abs(a - b) for a, b in zip(actual, expected))
        if worst > TOLERANCE:
            out = tempfile.mkdtemp(prefix="kly-sample-frame-")
            write_pam(os.path.join(out, "actual.pam"), 800, 480, actual)
            write_pam(os.path.join(out, "expected.pam"), 800, 480, expected)
            diff = bytes(min(255, abs(a - b) * 16) if i % 4 != 3 else 255
                         for i, (a, b) in enumerate(zip(actual, expected)))
            write_pam(os.path.join(out, "diff.pam"), 800, 480, diff)
            test.fail("the frame differs by up to %d; actual, expected and diff in %s" % (worst, out))
        test.assertTrue(run.exited_within(30), run.text())
        test.assertIn(host_line, run.text())
        return run.text()
    finally:
        run.stop()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    SAMPLE = sys.argv.pop(1)
    unittest.main()
