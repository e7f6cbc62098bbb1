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
import sys
import unittest

import klyservice as ks
from sample_images import read_png
from test_sample_frame import check_frame, start_xvfb, stop_xvfb

BIN = None
SAMPLE = None
HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "reference", "openvg_sample_frame.png")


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
