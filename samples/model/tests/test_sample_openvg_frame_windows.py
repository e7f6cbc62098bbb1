"""The OpenVG sample under wine: KlyStartup.exe runs
klyStartupWindowsOpenVG.cfg, where the OpenVG renderer draws "OpenVGScene"
into the display manager's window (shown, in an Xvfb of its own); the
viewer's frame must equal the Linux reference image within 2 per channel
once the scene is drawn. The actual frame, the expected one and the difference are kept on
a mismatch."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_sample_frame as linux  # noqa: E402
import test_sample_frame_windows as windows  # noqa: E402
from sample_images import read_png  # noqa: E402

REFERENCE = os.path.join(HERE, "reference", "openvg_sample_frame.png")


def openvg_faults(model, frame, keep):
    actual = linux.top_row_first(frame)
    width, height, expected = read_png(REFERENCE)
    faults = linux.whole_frame_faults(actual, expected)
    if not faults or not keep:
        return "; ".join(faults)
    out = tempfile.mkdtemp(prefix="kly-windows-openvg-frame-")
    linux.write_pam(os.path.join(out, "actual.pam"), width, height, actual)
    linux.write_pam(os.path.join(out, "expected.pam"), width, height, expected)
    diff = bytes(min(255, abs(a - b) * 16) if i % 4 != 3 else 255
                 for i, (a, b) in enumerate(zip(actual, expected)))
    linux.write_pam(os.path.join(out, "diff.pam"), width, height, diff)
    return "; ".join(faults) + "; actual, expected and diff in %s" % out


class WindowsOpenVGSampleFrame(unittest.TestCase):
    def test_frame_in_the_display_managers_window(self):
        # The window is shown: its first paint draws a frame before the
        # scene has its widgets.
        text = windows.first_frame_run(self, "klyStartupWindowsOpenVG.cfg", "OpenVGScene", openvg_faults, settle=10)
        self.assertIn("[KlySurfaceFactory::createSurface] Creating surface for OpenVG", text)
        self.assertIn("eglSwapBuffers(", text)
        self.assertNotIn("No scene configuration available", text)
        self.assertNotIn("Unable to init OpenVG", text)


if __name__ == "__main__":
    windows.TOOLS = sys.argv.pop(1)
    windows.GENERATOR = sys.argv.pop(1)
    windows.STARTUP = sys.argv.pop(1)
    unittest.main()
