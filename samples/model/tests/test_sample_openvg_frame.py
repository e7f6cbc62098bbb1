"""The OpenVG sample end to end: KlyStartup on klyStartup-openvg.cfg, the
OpenVG renderer draws the scene "OpenVGScene" (headless into a memory window,
or into an X window of an Xvfb the test starts); a viewer on the service
port's remote frame buffer takes a frame, which must equal the reference
image beside this test within 2 per channel (the background, the two plain
rectangles, the bordered rounded linear gradient, the radial gradient, the
PNG pattern, the PNG in keep-aspect mode, the vector image, the rotated
rectangle and the white label). The actual frame
and the difference are kept on a mismatch."""

import os
import struct
import sys
import unittest
import zlib

import klyservice as ks
from test_sample_frame import check_frame, start_xvfb, stop_xvfb

BIN = None
SAMPLE = None
HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "reference", "openvg_sample_frame.png")


def read_png(path):
    """An 8-bit RGB or RGBA PNG without interlacing as (width, height, RGBA)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, width, height, kind = 8, b"", 0, 0, 0
    while at + 8 <= len(data):
        length, tag = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if tag == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            if depth != 8 or kind not in (2, 6) or body[12] != 0:
                raise ValueError("unsupported PNG")
        elif tag == b"IDAT":
            idat += body
        at += 12 + length
    channels = 4 if kind == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    out, previous = bytearray(), bytearray(stride)
    for y in range(height):
        kind_of_filter = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind_of_filter == 1:
                row[i] = (row[i] + left) & 255
            elif kind_of_filter == 2:
                row[i] = (row[i] + up) & 255
            elif kind_of_filter == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind_of_filter == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                row[i] = (row[i] + pred) & 255
        previous = row
        for x in range(width):
            px = row[x * channels:(x + 1) * channels]
            out += bytes(px[:3]) + (bytes(px[3:4]) if channels == 4 else b"\xff")
    return width, height, bytes(out)


class OpenVGSampleFrame(unittest.TestCase):
    def test_frame_headless(self):
        os.environ.pop("DISPLAY", None)
        os.environ["EGL_PLATFORM"] = "surfaceless"
        self.check_frame("no X display: pbuffer")

    def test_frame_in_an_xvfb_window(self):
        xvfb, display = start_xvfb()
        try:
            os.environ["DISPLAY"] = display
            os.environ["EGL_PLATFORM"] = "x11"
            self.check_frame("[KlySampleHost] window 0x")
        finally:
            os.environ.pop("DISPLAY", None)
            stop_xvfb(xvfb)

    def test_beside_the_opengl_renderer(self):
        """Both renderers in one process: "Main" by the OpenGL ES renderer,
        "OpenVGScene" by the OpenVG renderer; the run ends with status 0."""
        os.environ.pop("DISPLAY", None)
        os.environ["EGL_PLATFORM"] = "surfaceless"
        port = ks.free_port()
        with open(os.path.join(SAMPLE, "klyStartup.cfg")) as f:
            lines = [l.replace("UINT16 55555", "UINT16 %d" % port) for l in f.read().splitlines()[1:]]
        with open(os.path.join(SAMPLE, "klyStartup-openvg.cfg")) as f:
            lines += [l for l in f.read().splitlines()
                      if "KlyOpenVGRenderer" in l or '"OpenVGScene"' in l]
        os.environ.setdefault("LP_NUM_THREADS", "2")
        run = ks.Run(BIN, lines, files=SAMPLE)
        try:
            self.assertTrue(run.exited_within(60), run.text())
            self.assertEqual(0, run.proc.returncode, run.text())
            text = run.text()
            self.assertIn("Calling ZORVOpenGLES20::start", text)
            self.assertIn("[KlySurfaceFactory::createSurface] Creating surface for OpenVG", text)
            self.assertIn("eglSwapBuffers(", text)
            self.assertNotIn("cannot create renderer", text)
        finally:
            run.stop()

    def check_frame(self, host_line):
        width, height, expected = read_png(REFERENCE)
        self.assertEqual((800, 480), (width, height))
        # Statistics to the log only: the overlay's numbers change per run.
        extra = ['STARTUP 1 MESSAGE 512 STRBUF "OpenVGScene" STRBUF "showFPS" INT32 2']
        text = check_frame(self, BIN, SAMPLE, "klyStartup-openvg.cfg", extra, expected, host_line)
        # Surface creation and swaps are traced.
        self.assertIn("[KlySurfaceFactory::createSurface] Creating surface for OpenVG", text)
        self.assertIn("eglSwapBuffers(", text)
        self.assertNotIn("No scene configuration available", text)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    SAMPLE = sys.argv.pop(1)
    unittest.main()
