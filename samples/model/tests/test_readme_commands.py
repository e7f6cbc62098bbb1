"""The README's commands for watching a frame, run as written, and the
README's pictures of the two samples' frames.

For each start-up configuration of the sample (OpenGL ES and OpenVG), in a
copy of the model folder whose service port is a free one (named by its path
relative to the program's folder):

    cd build/linux-x86_64/bin && ./KlyStartup --remotefb ../samples/model/<config>
    python3 testsupport/peers/kly_viewer.py --port <port> frame.ppm

The viewer must save an 800 x 480 frame, the run must end with status 0,
and the frame must equal the committed picture docs/<picture> within 2 per
channel, apart from the statistics (their numbers change per run). When the
picture is meant to change (a new widget in the sample, a renderer that
draws differently), write the pictures again with

    KLY_UPDATE_REFERENCES=1 ctest --preset linux-x86_64 -R sample_readme_commands

and look at them before committing.

    test_readme_commands.py BIN_DIR SAMPLE_DIR SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import klyservice as ks
from sample_images import read_png, read_ppm, write_png

BIN = SAMPLE = SOURCE = None
TOLERANCE = 2

# The configuration, its picture and the statistics' box (x0, y0, x1, y1),
# which the comparison leaves out.
CASES = [
    ("klyStartup.cfg", "sample-opengles.png", (0, 0, 460, 120)),
    ("klyStartup-openvg.cfg", "sample-openvg.png", (0, 460, 800, 480)),
]


def differences(actual, expected, box, width=800):
    worst, where = 0, None
    x0, y0, x1, y1 = box
    for i in range(0, len(actual), 4):
        x, y = (i // 4) % width, (i // 4) // width
        if x0 <= x < x1 and y0 <= y < y1:
            continue
        d = max(abs(actual[i + c] - expected[i + c]) for c in range(3))
        if d > worst:
            worst, where = d, (x, y)
    return worst, where


class ReadmeCommands(unittest.TestCase):
    def test_remotefb_and_viewer_for_both_configurations(self):
        update = os.environ.get("KLY_UPDATE_REFERENCES") is not None
        for config, picture, box in CASES:
            with self.subTest(config=config):
                self.check(config, os.path.join(SOURCE, "docs", picture), box, update)

    def check(self, config, picture, box, update):
        work = tempfile.mkdtemp(prefix="kly-readme-")
        try:
            model = os.path.join(work, "model")
            shutil.copytree(SAMPLE, model)
            port = ks.free_port()
            path = os.path.join(model, config)
            with open(path) as f:
                text = f.read()
            self.assertIn("UINT16 55555", text, config)
            with open(path, "w") as f:
                f.write(text.replace("UINT16 55555", "UINT16 %d" % port))
            env = dict(os.environ)
            env.pop("DISPLAY", None)
            env.pop("EGL_PLATFORM", None)
            env.setdefault("LP_NUM_THREADS", "2")
            log = open(os.path.join(work, "run.log"), "w+")
            # The model's path relative to the program's folder, as the
            # README's ../samples/model/<config> is.
            run = subprocess.Popen(["./KlyStartup", "--remotefb", os.path.relpath(os.path.join(model, config), BIN)],
                                   cwd=BIN, env=env,
                                   stdout=log, stderr=subprocess.STDOUT)
            try:
                viewer = subprocess.run(
                    [sys.executable, os.path.join(SOURCE, "testsupport", "peers", "kly_viewer.py"), "--port",
                     str(port), "frame.ppm"],
                    cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                    timeout=120)
                self.assertEqual(0, viewer.returncode, viewer.stdout)
                self.assertIn("frame.ppm: 800 x 480", viewer.stdout)
                self.assertEqual(0, run.wait(timeout=60))
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
                log.seek(0)
                text = log.read()
                log.close()
            width, height, actual = read_ppm(os.path.join(work, "frame.ppm"))
            self.assertEqual((800, 480), (width, height))
            if update:
                write_png(picture, width, height, actual)
                return
            self.assertTrue(os.path.exists(picture), "no picture %s; write it with KLY_UPDATE_REFERENCES=1" % picture)
            pw, ph, expected = read_png(picture)
            self.assertEqual((800, 480), (pw, ph))
            worst, where = differences(actual, expected, box)
            if worst > TOLERANCE:
                kept = tempfile.mkdtemp(prefix="kly-readme-frame-")
                write_png(os.path.join(kept, "actual.png"), width, height, actual)
                self.fail("%s is stale: the current frame differs by %d at %s (actual in %s). If the change is "
                          "meant, write the pictures again: KLY_UPDATE_REFERENCES=1 ctest --preset linux-x86_64 "
                          "-R sample_readme_commands\n%s" % (picture, worst, where, kept, text[-3000:]))
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    BIN, SAMPLE, SOURCE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
