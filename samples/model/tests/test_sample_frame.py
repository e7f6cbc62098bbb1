"""The sample model end to end: KlyStartup with the core, the display
manager, the sample host (no X display: a pbuffer; or an X window of an Xvfb
the test starts) and the OpenGL ES renderer draws the scene "Main"; a viewer
on the service port's remote frame buffer takes the first frame, whose every
widget is checked at its place within 2 per channel: on black, view 0's red
200 x 120 rectangle at (40, 40) with its 8-pixel blue border and the green
300 x 200 rectangle at (300, 160); the PNG at its own size and the
nine-patch stretched, both against the pixels decoded from the model's
files; the JPEG against the colours it was written from (within 12, as JPEG
loses detail); the four labels (Latin, Arabic, wrapped and truncated, the
tick text) against the reference image beside this test and by their
layout (alignment, right to left, two lines cut at the edge), and the
cube's silhouette against the reference's. A later frame must show another
tick text and a turned cube. The actual frame, the expected one and
their difference are kept on a mismatch. To rewrite the reference after a
deliberate change of the text engine or the model renderer, run the test
with KLY_UPDATE_REFERENCES=1 and look at the new picture."""

import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

import klyservice as ks
from sample_images import read_png, write_png

BIN = None
SAMPLE = None
HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "reference", "gles_sample_frame.png")
WIDTH, HEIGHT = 800, 480


TOLERANCE = 2
JPEG_TOLERANCE = 12

# Where the scene's widgets stand (x, y, width, height), as the sample's
# generator places them.
PLACES = {
    "ShowcasePng": (620, 10, 64, 64),
    "ShowcaseJpeg": (694, 10, 96, 64),
    "ShowcaseNinePatch": (620, 84, 170, 50),
    "ShowcaseLatin": (620, 144, 170, 28),
    "ShowcaseArabic": (620, 172, 170, 50),
    "ShowcaseWrapped": (620, 222, 170, 40),
    "ShowcaseTick": (620, 266, 170, 28),
    "ShowcaseCube": (290, 362, 110, 118),
}
LABELS = ("ShowcaseLatin", "ShowcaseArabic", "ShowcaseWrapped", "ShowcaseTick")


class Canvas:
    def __init__(self, rgba=None):
        self.px = bytearray(rgba) if rgba is not None else bytearray(b"\x00\x00\x00\xff" * (WIDTH * HEIGHT))

    def set(self, x, y, rgb):
        self.px[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 3] = bytes(rgb)

    def get(self, x, y):
        return self.px[(y * WIDTH + x) * 4:(y * WIDTH + x) * 4 + 3]

    def fill(self, x0, y0, x1, y1, rgb):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.set(x, y, rgb)


def bilinear(image, u, v):
    """The image (width, height, RGBA) sampled at texture coordinates u, v
    as GL_LINEAR with clamped edges does."""
    w, h, px = image

    def texel(x, y):
        x, y = min(max(x, 0), w - 1), min(max(y, 0), h - 1)
        return px[(y * w + x) * 4:(y * w + x) * 4 + 3]

    tx, ty = u * w - 0.5, v * h - 0.5
    x0, y0 = int(tx // 1), int(ty // 1)
    fx, fy = tx - x0, ty - y0
    out = []
    for c in range(3):
        top = texel(x0, y0)[c] * (1 - fx) + texel(x0 + 1, y0)[c] * fx
        bottom = texel(x0, y0 + 1)[c] * (1 - fx) + texel(x0 + 1, y0 + 1)[c] * fx
        out.append(int(round(top * (1 - fy) + bottom * fy)))
    return out


def nine_patch(path):
    """The nine-patch file's inner image and its stretch ranges (first and
    last inner pixel) of the columns and the rows, from its marker border."""
    w, h, px = read_png(path)
    inner = bytearray()
    for y in range(1, h - 1):
        inner += px[(y * w + 1) * 4:(y * w + w - 1) * 4]

    def ranges(marks):
        out, start = [], None
        for i, m in enumerate(marks + [False]):
            if m and start is None:
                start = i
            elif not m and start is not None:
                out.append((start, i - 1))
                start = None
        return out

    columns = ranges([px[(0 * w + x) * 4 + 3] == 255 for x in range(1, w - 1)])
    rows = ranges([px[(y * w + 0) * 4 + 3] == 255 for y in range(1, h - 1)])
    return (w - 2, h - 2, bytes(inner)), columns, rows


def grid(size, ranges, widget):
    """The (position, texture coordinate) grid lines of one axis: fixed
    segments keep their pixel size, the stretch ranges share the rest; a
    range's end line stands at its last pixel."""
    positions, coords = [0.0], [0.0]
    for first, last in ranges:
        if first != 0:
            positions.append(first / size)
            coords.append(first / size)
        if last != size - 1:
            positions.append(last / size)
            coords.append((last + 1) / size)
    positions.append(1.0)
    coords.append(1.0)
    stretched = sum((1.0 if last == size - 1 else last / size) - first / size for first, last in ranges)
    fixed, ratio = 1.0 - stretched, size / widget
    starts = {first / size for first, _ in ranges}
    out, at = [0.0], 0.0
    for i in range(1, len(positions)):
        length = positions[i] - positions[i - 1]
        if positions[i - 1] in starts:
            at += length / stretched * (1.0 - fixed * ratio)
        else:
            at += length * ratio
        out.append(min(max(at, 0.0), 1.0))
    return [p * widget for p in out], coords


def coordinate(lines, coords, pixel):
    centre = pixel + 0.5
    for i in range(1, len(lines)):
        if centre <= lines[i] or i == len(lines) - 1:
            span = lines[i] - lines[i - 1]
            t = (centre - lines[i - 1]) / span if span > 0 else 0.0
            return coords[i - 1] + t * (coords[i] - coords[i - 1])
    return 1.0


def rectangles(c):
    c.fill(40, 40, 240, 160, (0x20, 0x40, 0xE0))
    c.fill(48, 48, 232, 152, (0xE0, 0x30, 0x20))
    c.fill(300, 160, 600, 360, (0x30, 0xC0, 0x50))


def expected_showcase_frame(sample, reference):
    """The frame as the widgets' sources make it; the labels and the cube
    from the reference."""
    c = Canvas()
    rectangles(c)
    x0, y0, w, h = PLACES["ShowcasePng"]
    bw, bh, badge = read_png(os.path.join(sample, "images", "badge.png"))
    for y in range(min(h, bh)):
        for x in range(min(w, bw)):
            c.set(x0 + x, y0 + y, badge[(y * bw + x) * 4:(y * bw + x) * 4 + 3])
    x0, y0, w, h = PLACES["ShowcaseNinePatch"]
    inner, columns, rows = nine_patch(os.path.join(sample, "images", "panel.9.png"))
    xs, us = grid(inner[0], columns, w)
    ys, vs = grid(inner[1], rows, h)
    for y in range(h):
        v = coordinate(ys, vs, y)
        for x in range(w):
            c.set(x0 + x, y0 + y, bilinear(inner, coordinate(xs, us, x), v))
    # The JPEG's source colours.
    x0, y0, w, h = PLACES["ShowcaseJpeg"]
    for y in range(h):
        for x in range(w):
            c.set(x0 + x, y0 + y, (40 + 2 * x, 60 + 2 * y, 200 - x))
    ref = Canvas(reference)
    for name in LABELS + ("ShowcaseCube",):
        x0, y0, w, h = PLACES[name]
        for y in range(y0, y0 + h):
            for x in range(x0, x0 + w):
                c.set(x, y, ref.get(x, y))
    return bytes(c.px)


def lit_box(canvas, name):
    """The text pixels of a label on the black background: the lit columns'
    first and last x and the bands of lit rows (first and last y)."""
    x0, y0, w, h = PLACES[name]
    xs, rows = [], []
    for y in range(y0, min(y0 + h, HEIGHT)):
        row = [x for x in range(x0, x0 + w) if max(canvas.get(x, y)) > 60]
        if row:
            xs += [row[0], row[-1]]
            rows.append(y)
    bands = []
    for y in rows:
        if bands and y == bands[-1][1] + 1:
            bands[-1][1] = y
        else:
            bands.append([y, y])
    return (min(xs), max(xs), bands) if xs else (None, None, [])


def label_layout_faults(canvas):
    """What the text engine's layout must give, whatever the glyphs look
    like: the Latin label starts at its left edge, the Arabic one (right to
    left, aligned to the end) ends at its right edge and leaves room on the
    left, the wrapped one has two lines and its cut second line reaches the
    right edge, the tick label starts at its left edge."""
    faults = []

    def expect(ok, text):
        if not ok:
            faults.append(text)

    for name in ("ShowcaseLatin", "ShowcaseTick"):
        left, _, _ = lit_box(canvas, name)
        expect(left is not None and left <= PLACES[name][0] + 4, "%s does not start at its left edge: %s" % (name, left))
    x, _, w, _ = PLACES["ShowcaseArabic"]
    left, right, _ = lit_box(canvas, "ShowcaseArabic")
    expect(right is not None and right >= x + w - 6 and left > x + 30,
           "ShowcaseArabic is not aligned to the right: columns %s to %s" % (left, right))
    x, _, w, _ = PLACES["ShowcaseWrapped"]
    _, _, bands = lit_box(canvas, "ShowcaseWrapped")
    tall = [b for b in bands if b[1] - b[0] >= 6]
    expect(len(tall) == 2, "ShowcaseWrapped has %d lines, not 2: rows %s" % (len(tall), bands))
    if len(tall) == 2:
        end = max(xx for yy in range(tall[1][0], tall[1][1] + 1) for xx in range(x, x + w)
                  if max(canvas.get(xx, yy)) > 60)
        expect(end >= x + w - 16, "ShowcaseWrapped's second line is not cut at the edge: it ends at %d" % end)
    return faults


def region_faults(actual, expected):
    """What differs, region by region: the JPEG within its tolerance, the
    cube's silhouette (lit pixels), everything else within 2."""
    a, e = Canvas(actual), Canvas(expected)
    faults, special = [], {}
    for name, (x0, y0, w, h) in PLACES.items():
        special[name] = (x0, y0, x0 + w, y0 + h)

    def inside(x, y, name):
        x0, y0, x1, y1 = special[name]
        return x0 <= x < x1 and y0 <= y < y1

    worst = {}
    lit = {"actual": 0, "expected": 0, "differ": 0}
    for y in range(HEIGHT):
        for x in range(WIDTH):
            pa, pe = a.get(x, y), e.get(x, y)
            if inside(x, y, "ShowcaseCube"):
                la, le = max(pa) > 24, max(pe) > 24
                lit["actual"] += la
                lit["expected"] += le
                lit["differ"] += la != le
                continue
            name = next((n for n in special if inside(x, y, n)), "the rectangles and the background")
            d = max(abs(pa[i] - pe[i]) for i in range(3))
            limit = JPEG_TOLERANCE if name == "ShowcaseJpeg" else TOLERANCE
            if d > limit and d > worst.get(name, (0,))[0]:
                worst[name] = (d, x, y, tuple(pa), tuple(pe))
    for name, (d, x, y, pa, pe) in sorted(worst.items()):
        faults.append("%s: off by %d at %d,%d (%s instead of %s)" % (name, d, x, y, pa, pe))
    faults += label_layout_faults(a)
    # The cube: its lit pixels where the reference has them, but for a few
    # along the edges.
    if lit["expected"] == 0 or lit["differ"] * 50 > lit["expected"]:
        faults.append("ShowcaseCube: %(differ)d of %(expected)d silhouette pixels differ (%(actual)d lit)" % lit)
    return faults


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
        # Statistics to the log only: the overlay's numbers change per run.
        extra = ['STARTUP 1 MESSAGE 512 STRBUF "Main" STRBUF "showFPS" INT32 2']
        update = os.environ.get("KLY_UPDATE_REFERENCES") is not None
        if update:
            reference = None
        else:
            width, height, reference = read_png(REFERENCE)
            self.assertEqual((WIDTH, HEIGHT), (width, height))
        text = check_frame(self, BIN, SAMPLE, "klyStartup.cfg", extra,
                           None if update else expected_showcase_frame(SAMPLE, reference), host_line,
                           compare=region_faults, update=REFERENCE if update else None,
                           later=(tick_shown, ticked))
        # The showcase's files load: no widget went invisible.
        self.assertNotIn("Widget will be invisible", text)


def region(frame, name, x0=None):
    x, y, w, h = PLACES[name]
    x0 = x if x0 is None else x0
    return [frame[(j * WIDTH + i) * 4:(j * WIDTH + i) * 4 + 3] for j in range(y, y + h) for i in range(x0, x + w)]


def changed(first, second, name, x0=None):
    return sum(a != b for a, b in zip(region(first, name, x0), region(second, name, x0)))


def tick_shown(first, second):
    return changed(first, second, "ShowcaseTick") > 20


def ticked(test, first, second):
    """A frame after a tick: the tick text has changed and the cube turned,
    the PNG and the JPEG stay.
    (The views alternate with the ticks, and view 1's panel and bars stand
    behind some showcase widgets: only the opaque images and the cube's
    right part, clear of the bars, are compared.)"""
    test.assertTrue(tick_shown(first, second), "the tick text did not change within 10 s")
    test.assertGreater(changed(first, second, "ShowcaseCube", 340), 20, "the cube did not turn with the ticks")
    for name in ("ShowcasePng", "ShowcaseJpeg"):
        test.assertEqual(0, changed(first, second, name), "%s changed" % name)


def whole_frame_faults(actual, expected):
    worst = max(abs(a - b) for a, b in zip(actual, expected))
    return ["the frame differs by up to %d" % worst] if worst > TOLERANCE else []


def check_frame(test, bin_dir, sample, config, extra, expected, host_line, compare=whole_frame_faults, update=None,
                later=None):
    """Runs KlyStartup with --remotefb on the sample's configuration (plus
    the extra lines, on a free port), takes the first frame through a viewer
    and compares it with the expected RGBA pixels (compare answers what
    differs); answers the run's text. With update, the frame is written
    there as the new reference instead. With later (ready, check), frames
    are taken until ready(first, frame) holds, and check(test, first, that
    frame) runs."""
    port = ks.free_port()
    with open(os.path.join(sample, config)) as f:
        lines = f.read().splitlines()[1:]
    lines = [l.replace("UINT16 55555", "UINT16 %d" % port) for l in lines] + extra
    os.environ.setdefault("LP_NUM_THREADS", "2")
    run = ks.Run(bin_dir, lines, args=["--remotefb"], files=sample)
    try:
        test.assertTrue(run.wait_port(port), run.text())
        viewer = ks.greeted_viewer(port)
        test.assertIsNotNone(viewer, run.text())
        viewer.sendall(b"\x00")
        frame = ks.read_frame(viewer, 30)
        second = None
        if frame is not None and later is not None:
            # Ticks come every 200 ms once the run goes on: frames until one
            # shows a tick (at most 10 s).
            ready, _ = later
            first = top_row_first(frame)
            end = time.time() + 10
            while time.time() < end:
                time.sleep(0.3)
                viewer.sendall(b"\x00")
                second = ks.read_frame(viewer, 30)
                if second is None or ready(first, top_row_first(second)):
                    break
        viewer.close()
        test.assertIsNotNone(frame, run.text())
        test.assertEqual((800, 480), (frame["width"], frame["height"]))
        actual = top_row_first(frame)
        if update is not None:
            write_png(update, 800, 480, actual)
        else:
            faults = compare(actual, expected)
            if faults:
                out = tempfile.mkdtemp(prefix="kly-sample-frame-")
                write_pam(os.path.join(out, "actual.pam"), 800, 480, actual)
                write_pam(os.path.join(out, "expected.pam"), 800, 480, expected)
                diff = bytes(min(255, abs(a - b) * 16) if i % 4 != 3 else 255
                             for i, (a, b) in enumerate(zip(actual, expected)))
                write_pam(os.path.join(out, "diff.pam"), 800, 480, diff)
                test.fail("; ".join(faults) + "; actual, expected and diff in %s" % out)
        if later is not None and update is None:
            test.assertIsNotNone(second, run.text())
            later[1](test, actual, top_row_first(second))
        test.assertTrue(run.exited_within(30), run.text())
        test.assertIn(host_line, run.text())
        return run.text()
    finally:
        run.stop()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    SAMPLE = sys.argv.pop(1)
    unittest.main()
