"""The Windows sample end to end under wine: the Windows build of the
generator writes the sample model, KlyStartup.exe runs its Windows start-up
configuration with the service port (on a free port) in a window of an Xvfb
the wine-window-test script starts and stops by its process id, and a
viewer on the remote frame buffer takes the first frame. The renderer of
that configuration (the Direct3D 11 one, or the OpenGL ES one of
klyStartupWindowsOpenGLES.cfg when the arguments name it) must show what the
Linux OpenGL ES renderer shows, region by region as the Linux frame test
compares it: view 0's rectangles on black, the PNG, the nine-patch and the
JPEG against the model's files, the labels against the Linux reference image
and by their layout, the cube's silhouette against the reference's. The
fonts (KLY_SAMPLE_FONTS: source=place in the model, colon-separated,
Debian's files) go into the model's folder first."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import klyservice as ks

TOOLS = None
GENERATOR = None
STARTUP = None
CONFIG = "klyStartupWindows.cfg"
RENDERER = "ZORVDirectX11"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_sample_frame as linux  # noqa: E402
from sample_images import read_png  # noqa: E402


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def first_frame_run(test, config, scene, compare, settle=0):
    """Writes the sample model with the Windows generator, runs KlyStartup.exe
    on the configuration (plus the service port on a free port, the remote
    frame buffer and statistics to the log for the scene) in a window of an
    Xvfb of its own, takes the first frame through a viewer and fails with
    what compare(model, frame, keep) answers is wrong (keep: the last look,
    files may be kept); then the run must end with status 0. With settle,
    frames are asked for again for that many seconds while they differ (a
    shown window asks for a frame when it is first painted, before the scene
    has widgets). Answers the run's log."""
    folder = tempfile.mkdtemp(prefix="kly-windows-frame-")
    log_path = os.path.join(folder, "run.log")
    proc = None
    try:
        subprocess.run([ks.WINE_RUN, GENERATOR, "model"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        model = os.path.join(folder, "model")
        for pair in os.environ["KLY_SAMPLE_FONTS"].split(":"):
            source, place = pair.split("=", 1)
            os.makedirs(os.path.dirname(os.path.join(model, place)), exist_ok=True)
            shutil.copyfile(source, os.path.join(model, place))
        port = ks.free_port()
        with open(os.path.join(model, config)) as f:
            lines = f.read().splitlines()
        first_load = next(i for i, l in enumerate(lines) if l.startswith("INIT LOAD"))
        lines.insert(first_load + 1, 'INIT LOAD FW_PATH "KlyService"')
        lines.append("STARTUP 0 MESSAGE 305 UINT16 %d" % port)
        lines.append('STARTUP 1 MESSAGE 513 STRBUF "%s" STRBUF "enableRemoteFramebuffer" UINT8 1' % scene)
        # Statistics to the log only: the overlay would cover the frame.
        lines.append('STARTUP 1 MESSAGE 512 STRBUF "%s" STRBUF "showFPS" INT32 2' % scene)
        run_config = os.path.join(model, "klyStartupFrame.cfg")
        with open(run_config, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen([os.path.join(TOOLS, "wine-window-test.sh"), STARTUP, "--remotefb",
                                     wine_path(run_config)], stdout=log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
            viewer = ks.greeted_viewer(port, 60, alive=lambda: proc.poll() is None)
            text = lambda: open(log_path, "rb").read().decode("utf-8", "replace")[-4000:]
            test.assertIsNotNone(viewer, text())
            viewer.sendall(b"\x00")
            frame = ks.read_frame(viewer, 60)
            settled = time.time() + settle
            while frame is not None and time.time() < settled and compare(model, frame, False):
                time.sleep(0.3)
                viewer.sendall(b"\x00")
                frame = ks.read_frame(viewer, 30)
            viewer.close()
            test.assertIsNotNone(frame, text())
            test.assertEqual((800, 480), (frame["width"], frame["height"]))
            faults = compare(model, frame, True)
            if faults:
                test.fail(faults)
            test.assertEqual(0, proc.wait(120), text())
            proc = None
            with open(log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
    finally:
        if proc is not None:
            # The whole group: the wine processes too, which would keep
            # the window tests' prefix busy for every later test.
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            except ProcessLookupError:
                proc.wait()  # the group had ended already
        shutil.rmtree(folder, ignore_errors=True)


def showcase_faults(model, frame, keep):
    """The scene "Main" region by region against the Linux frame."""
    actual = linux.top_row_first(frame)
    width, height, reference = read_png(linux.REFERENCE)
    expected = linux.expected_showcase_frame(model, reference)
    faults = linux.region_faults(actual, expected)
    if not faults or not keep:
        return "; ".join(faults)
    out = tempfile.mkdtemp(prefix="kly-windows-sample-frame-")
    linux.write_pam(os.path.join(out, "actual.pam"), 800, 480, actual)
    linux.write_pam(os.path.join(out, "expected.pam"), 800, 480, expected)
    return "; ".join(faults) + "; actual and expected in %s" % out


class WindowsSampleFrame(unittest.TestCase):
    def test_first_frame_in_a_window(self):
        log_text = first_frame_run(self, CONFIG, "Main", showcase_faults)
        self.assertIn("Calling %s::start" % RENDERER, log_text)
        # The showcase's files load: no widget went invisible.
        self.assertNotIn("Widget will be invisible", log_text)


if __name__ == "__main__":
    TOOLS = sys.argv.pop(1)
    GENERATOR = sys.argv.pop(1)
    STARTUP = sys.argv.pop(1)
    if len(sys.argv) > 2:
        CONFIG = sys.argv.pop(1)
        RENDERER = sys.argv.pop(1)
    unittest.main()
