"""IPC peers for the tests: the IPC messages from the tests' own schema
(KlyIPC/tests/golden/golden.proto, compiled with protoc for python3's
protobuf) and the framing (4-byte big-endian length, then the message)."""

import os
import struct
import subprocess
import sys
import tempfile

import klyservice as ks

SID_IPC = 6


def load_schema(proto_dir):
    work = tempfile.mkdtemp(prefix="kly-ipc-schema-")
    subprocess.check_call(["protoc", "--python_out=" + work, "-I", proto_dir,
                           os.path.join(proto_dir, "golden.proto")])
    sys.path.insert(0, work)
    import golden_pb2
    return golden_pb2


def send(sock, msg):
    body = msg.SerializeToString()
    sock.sendall(struct.pack(">I", len(body)) + body)


def send_raw(sock, body):
    sock.sendall(struct.pack(">I", len(body)) + body)


def frame(msg):
    body = msg.SerializeToString()
    return struct.pack(">I", len(body)) + body


def scalar_block(schema, context, item, value_bytes):
    """A datapool block writing one scalar: BLOCK_START, CONTEXT, SCALAR and
    its value bytes, BLOCK_END."""
    c = schema.DatapoolMsg(type=7)
    c.context.context_id = context
    s = schema.DatapoolMsg(type=8)
    s.scalar.item_id = item
    return (frame(schema.DatapoolMsg(type=4)) + frame(c) + frame(s) + value_bytes +
            frame(schema.DatapoolMsg(type=5)))


def image_block(width, height, bytes_per_row, depth, layout, pixels):
    """An image value: five 32-bit big-endian words (width, height, bytes per
    row, depth, channel layout), then height x bytes-per-row pixel bytes."""
    return struct.pack(">5I", width, height, bytes_per_row, depth, layout) + pixels


def read_image_block(sock, timeout=10.0):
    """An image value from the stream: (width, height, bytes per row, depth,
    layout, pixels), or None when it does not arrive whole."""
    head = ks.read_exact(sock, 20, timeout)
    if len(head) != 20:
        return None
    words = struct.unpack(">5I", head)
    n = words[1] * words[2]
    pixels = ks.read_exact(sock, n, timeout) if n else b""
    if len(pixels) != n:
        return None
    return words + (pixels,)


def recv(sock, cls, timeout=10.0):
    """One frame parsed as cls, or None when nothing (whole) arrives."""
    head = ks.read_exact(sock, 4, timeout)
    if len(head) != 4:
        return None
    n = struct.unpack(">I", head)[0]
    body = ks.read_exact(sock, n, timeout)
    if len(body) != n:
        return None
    m = cls()
    m.ParseFromString(body)
    return m


def admin(testcase, port, schema):
    """An admin connection whose startup frame was checked."""
    s = ks.connect(port, SID_IPC)
    m = recv(s, schema.AdminChannelMsg)
    testcase.assertIsNotNone(m)
    testcase.assertEqual(1, m.type)
    testcase.assertEqual("6.3.1.115240", m.startup.version)
    return s


def track(sock, schema, name):
    m = schema.AdminChannelMsg(type=6)
    m.track_service.service.name = name
    send(sock, m)
