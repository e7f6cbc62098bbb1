#!/usr/bin/python3
"""Writes golden IPC frames with python3's protobuf from the tests' own
schema (golden.proto), one "<row> <hex>" line each, and runs the C++ frame
test on them: it builds the same messages, must write the same bytes and
parse the golden bytes back.

    check_golden_frames.py <path of ipc_frames_test>
"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(msg):
    body = msg.SerializeToString()
    return struct.pack(">I", len(body)) + body


def rows(g):
    out = []
    a = g.AdminChannelMsg(type=1)
    a.startup.version = "6.3.1.115240"
    out.append(("admin_startup", frame(a)))
    a = g.AdminChannelMsg(type=6)
    a.track_service.service.name = "ExternalEventSystem"
    a.track_service.service.token = "1234"
    out.append(("admin_track", frame(a)))
    a = g.AdminChannelMsg(type=7)
    s = a.service_update.service
    s.name = "ExternalEventSystem"
    s.channel_info.type = 0
    s.channel_info.service_id = 255
    a.service_update.kind = 4
    out.append(("admin_update", frame(a)))
    a = g.AdminChannelMsg(type=3)
    s = a.register_service.service
    s.name = "Mine"
    s.channel_info.type = 0
    s.channel_info.host = "127.0.0.1"
    s.channel_info.port = 7000
    out.append(("admin_register", frame(a)))
    e = g.EventServiceMsg(type=1)
    e.subscription.client_id = -1
    e.subscription.group_id = 2
    e.subscription.event_id = 100
    e.subscription.subscription_type = 2
    out.append(("event_subscribe_minus_one", frame(e)))
    e = g.EventServiceMsg(type=3)
    e.event.group_id = 2
    e.event.event_id = 101
    e.event.parameter_type.extend([1, 11, 8, 41])
    out.append(("event_unpacked", frame(e)))
    p = g.PackedEventServiceMsg(type=3)
    p.event.group_id = 2
    p.event.event_id = 101
    p.event.parameter_type.extend([1, 11, 8, 41])
    out.append(("event_packed", frame(p)))
    d = g.DatapoolMsg(type=1)
    d.connect.context_id = 3
    d.connect.fingerprint = bytes(range(16))
    out.append(("datapool_connect", frame(d)))
    d = g.DatapoolMsg(type=4)
    out.append(("datapool_block_start", frame(d)))
    d = g.DatapoolMsg(type=10)
    d.windowed_list.item_id = 9
    d.windowed_list.length = 100
    d.windowed_list.window_start.extend([0, 50])
    d.windowed_list.window_count.extend([10, 5])
    out.append(("datapool_windowed", frame(d)))
    w = g.WrongAdmin(type=9)
    out.append(("admin_type_nine", frame(w)))
    w = g.WrongAdmin(type=1, extra="ignored")
    out.append(("admin_unknown_field", frame(w)))
    return out


def main():
    # check_golden_frames.py [RUNNER] TEST: a Windows test program runs under
    # its runner (tools/wine-run.sh, tools/wine32-run.sh) and reads the table through its Z:
    # drive.
    runner = sys.argv[1:-1]
    test = sys.argv[-1]
    work = tempfile.mkdtemp(prefix="kly-ipc-golden-")
    subprocess.check_call(["protoc", "--python_out=" + work, "-I", HERE, os.path.join(HERE, "golden.proto")])
    sys.path.insert(0, work)
    import golden_pb2  # noqa: E402
    path = os.path.join(work, "golden.txt")
    with open(path, "w") as f:
        for name, data in rows(golden_pb2):
            f.write("%s %s\n" % (name, data.hex()))
    if runner:
        path = "Z:" + path.replace("/", "\\")
    env = dict(os.environ, KLY_IPC_GOLDEN=path)
    r = subprocess.run(runner + [test, "--gtest_filter=GoldenFrames.*", "--gtest_brief=1"], env=env)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
