"""The sample model end to end: KlyStartup with the core, the display
manager, the sample host (no X display: a pbuffer) and the OpenGL ES
renderer draws the scene "Main"; a viewer on the service port's remote frame
buffer takes the first frame: 800 x 480, and, while the model's widget
classes resolve no visual properties (no widget set registers their
descriptors yet, so every widget reads as hidden), nothing but the view's
clear colour (the frame is kept on a mismatch)."""

import os
import sys
import tempfile
import unittest

import klyservice as ks

BIN = None
SAMPLE = None
HERE = os.path.dirname(os.path.abspath(__file__))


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


class SampleFrame(unittest.TestCase):
    def test_first_frame_matches_the_reference(self):
        port = ks.free_port()
        with open(os.path.join(SAMPLE, "klyStartup.cfg")) as f:
            lines = f.read().splitlines()[1:]
        lines = [l.replace("UINT16 55555", "UINT16 %d" % port) for l in lines]
        lines.append('STARTUP 1 MESSAGE 513 STRBUF "Main" STRBUF "enableRemoteFramebuffer" UINT8 1')
        # Statistics to the log only: the overlay's numbers change per run.
        lines.append('STARTUP 1 MESSAGE 512 STRBUF "Main" STRBUF "showFPS" INT32 2')
        os.environ.pop("DISPLAY", None)
        os.environ["EGL_PLATFORM"] = "surfaceless"
        os.environ.setdefault("LP_NUM_THREADS", "2")
        run = ks.Run(BIN, lines, args=["--remotefb"], files=SAMPLE)
        try:
            self.assertTrue(run.wait_port(port), run.text())
            viewer = ks.connect(port, ks.SID_REMOTE_FRAMEBUFFER)
            self.assertEqual(ks.VIEWER_GREETING, ks.read_exact(viewer, 4, 10))
            viewer.sendall(b"\x00")
            frame = ks.read_frame(viewer, 30)
            viewer.close()
            self.assertIsNotNone(frame, run.text())
            self.assertEqual((800, 480), (frame["width"], frame["height"]))
            actual = top_row_first(frame)
            first = actual[0:4]
            odd = [i // 4 for i in range(0, len(actual), 4) if actual[i:i + 4] != first]
            if odd:
                out = tempfile.mkdtemp(prefix="kly-sample-frame-")
                write_pam(os.path.join(out, "actual.pam"), 800, 480, actual)
                self.fail("%d pixels differ from the clear colour, the first at %d; frame in %s"
                          % (len(odd), odd[0], out))
            self.assertTrue(run.exited_within(30), run.text())
        finally:
            run.stop()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    SAMPLE = sys.argv.pop(1)
    unittest.main()
