#!/usr/bin/env python3
"""A minimal viewer of the remote frame buffer: connects to the service
port with service id 1, asks for frames and saves the first one as a binary
PPM (the alpha byte of each 4-byte pixel is left out; 2-byte pixels are read
as RGB 5-6-5). Until the timeout it waits for the program: a port that does
not listen yet, or one whose viewer service is not registered yet (it closes
the connection without a greeting), is tried again.

    python3 kly_viewer.py [--host 127.0.0.1] [--port 55555] frame.ppm
"""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import klyservice  # noqa: E402


def to_rgb(frame):
    w, h, px = frame["width"], frame["height"], frame["pixels"]
    bpp = len(px) // (w * h) if w and h else 0
    out = bytearray()
    for i in range(w * h):
        if bpp == 4:
            out += px[4 * i:4 * i + 3]
        elif bpp == 2:
            v = struct.unpack(">H", px[2 * i:2 * i + 2])[0]
            out += bytes([(v >> 11) << 3, ((v >> 5) & 63) << 2, (v & 31) << 3])
        else:
            raise ValueError("no pixel size for this frame")
    return bytes(out)


def save_ppm(path, frame):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (frame["width"], frame["height"]))
        f.write(to_rgb(frame))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=55555)
    p.add_argument("--timeout", type=float, default=30.0)
    p.add_argument("out")
    a = p.parse_args()
    s = klyservice.greeted_viewer(a.port, a.timeout, a.host)
    if s is None:
        print("no viewer greeting", file=sys.stderr)
        return 1
    s.sendall(b"\x00")
    frame = klyservice.read_frame(s, a.timeout)
    s.close()
    if frame is None:
        print("no frame", file=sys.stderr)
        return 1
    save_ppm(a.out, frame)
    print("%s: %d x %d, format %d" % (a.out, frame["width"], frame["height"], frame["format"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
