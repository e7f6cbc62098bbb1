"""A fake IPC service port for the client library's tests, written from the
protocol: every connection starts with a 4-byte big-endian service id; the
admin channel (6) carries framed AdminChannelMsg messages (4-byte length,
then the message). The scenario (JSON, first argument):
  startup:     the version text sent in STARTUP (absent: no STARTUP)
  empty_first: an empty frame (N = 0) before the STARTUP
  startup_delay_ms: the STARTUP waits that long
  updates:     {service name: [channel info dicts]}: one SERVICE_UPDATE per
               info for each TRACK_SERVICE of that name
  update_delay_ms: the updates of a TRACK_SERVICE wait that long (the
               admin connection is read on meanwhile)
  close_after_startup: the admin connection is closed after the STARTUP
  full_backlog: the listener takes no connection: its queue (backlog 0) is
               filled at once, so loopback drops the next SYNs
  full_after_admin: the first connection is served, then the queue is
               filled the same way
  datapool_drop: on a datapool connection, CONNECT(C) is answered with
               CONNECTED(C) and a whole block under CONTEXT C (item 0 = 5,
               list item 1 = [1, 2, 3]); after its ACKNOWLEDGE a block that
               stops after item 0 = 42 and two of three list elements (9,
               9), then the connection closes.
  datapool_large: on a datapool connection, CONNECT(C) is answered with
               CONNECTED(C), then three blocks under CONTEXT C, each sent
               after the last was acknowledged: item 0 = a 4096 x 4096 RGBA
               image (64 MiB of pixels); items 1 to 8 = lists of 2^20 empty
               texts; items 0 and 9 = the same image each, then two LISTs
               of count 0 for item 10, which pass the block budget (128 MiB
               + 1 KiB, 128 bytes counted per record and 256 per image):
               the client closes the connection.
It prints "port N", then one line per event: "admin", "track NAME",
"service ID", "subscribe CLIENT GROUP EVENT TYPE", "event GROUP ID",
"dp connect C", "dp acknowledged", "dp dropped", "dp closed", and
ends when the test closes its end of stdin. With a second argument, a port
on 127.0.0.1, the lines go to a connection to that port instead, and the
server ends when the test closes it (a Windows test under wine cannot pipe
a Unix program's standard streams)."""

import json
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testsupport", "peers"))
import klyipc  # noqa: E402

G = klyipc.load_schema(os.path.join(HERE, "..", "..", "..", "KlyIPC", "tests", "golden"))
LOCK = threading.Lock()
OUT = sys.stdout
IN = sys.stdin


def say(line):
    with LOCK:
        OUT.write(line + "\n")
        OUT.flush()


def read_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def frames(s, cls):
    while True:
        head = read_exact(s, 4)
        if head is None:
            return
        n = struct.unpack(">I", head)[0]
        body = read_exact(s, n) if n else b""
        if body is None:
            return
        m = cls()
        m.ParseFromString(body)
        yield m


def admin(s, scenario):
    say("admin")
    if scenario.get("empty_first"):
        s.sendall(struct.pack(">I", 0))
    if "startup_delay_ms" in scenario:
        time.sleep(scenario["startup_delay_ms"] / 1000.0)
    if "startup" in scenario:
        m = G.AdminChannelMsg(type=1)
        m.startup.version = scenario["startup"]
        klyipc.send(s, m)
    if scenario.get("close_after_startup"):
        s.close()
        return
    sending = threading.Lock()
    delay = scenario.get("update_delay_ms", 0) / 1000.0

    def answer(name, due):
        if due:
            time.sleep(max(0.0, due - time.monotonic()))
        for info in scenario.get("updates", {}).get(name, []):
            u = G.AdminChannelMsg(type=7)
            u.service_update.kind = 4
            u.service_update.service.name = name
            ci = u.service_update.service.channel_info
            ci.type = info.get("type", 0)
            for key in ("host", "port", "service_id"):
                if key in info:
                    setattr(ci, key, info[key])
            try:
                with sending:
                    klyipc.send(s, u)
            except OSError:
                return

    for m in frames(s, G.AdminChannelMsg):
        if m.type != 6:
            continue
        name = m.track_service.service.name
        say("track " + name)
        if delay:
            due = time.monotonic() + delay
            threading.Thread(target=answer, args=(name, due), daemon=True).start()
        else:
            answer(name, 0)


def service(s, sid, scenario):
    say("service %d" % sid)
    if sid == 255:
        for m in frames(s, G.EventServiceMsg):
            if m.type == 1:
                d = m.subscription
                say("subscribe %d %d %d %d" % (d.client_id, d.group_id, d.event_id, d.subscription_type))
            elif m.type == 3:
                say("event %d %d" % (m.event.group_id, m.event.event_id))
                for t in m.event.parameter_type:
                    if t == 7:
                        read_exact(s, 4)
    elif sid == 256 and scenario.get("datapool_drop"):
        datapool(s)
    elif sid == 256 and scenario.get("datapool_large"):
        datapool_large(s)
    else:
        while s.recv(4096):
            pass


def dp(kind, **fields):
    """A framed DatapoolMsg (BLOCK_START 4, BLOCK_END 5, CONTEXT 7, SCALAR 8,
    LIST 9)."""
    m = G.DatapoolMsg(type=kind)
    for name, values in fields.items():
        for key, value in values.items():
            setattr(getattr(m, name), key, value)
    return klyipc.frame(m)


def datapool(s):
    start = dp(4) + dp(7, context={"context_id": 3})
    for m in frames(s, G.DatapoolMsg):
        if m.type == 1:
            c = m.connect.context_id
            say("dp connect %d" % c)
            start = dp(4) + dp(7, context={"context_id": c})
            reply = G.DatapoolMsg(type=2)
            reply.connected.context_id = c
            klyipc.send(s, reply)
            s.sendall(start + dp(8, scalar={"item_id": 0}) + struct.pack(">i", 5) +
                      dp(9, list={"item_id": 1, "count": 3}) + struct.pack(">3i", 1, 2, 3) + dp(5))
        elif m.type == 6:
            say("dp acknowledged")
            s.sendall(start + dp(8, scalar={"item_id": 0}) + struct.pack(">i", 42) +
                      dp(9, list={"item_id": 1, "count": 3}) + struct.pack(">2i", 9, 9))
            s.close()
            say("dp dropped")
            return


def datapool_large(s):
    side = 4096
    image = struct.pack(">5I", side, side, side * 4, 9, 3) + bytes(side * side * 4)  # RGBA pixels, RGBA layout
    blocks = []
    for m in frames(s, G.DatapoolMsg):
        if m.type == 1:
            c = m.connect.context_id
            say("dp connect %d" % c)
            reply = G.DatapoolMsg(type=2)
            reply.connected.context_id = c
            klyipc.send(s, reply)
            start = dp(4) + dp(7, context={"context_id": c})
            texts = b"".join(dp(9, list={"item_id": i, "count": 1 << 20}) + bytes(1 << 20) for i in range(1, 9))
            blocks = [[start, dp(8, scalar={"item_id": 0}), image, dp(5)],
                      [start, texts, dp(5)],
                      [start, dp(8, scalar={"item_id": 0}), image, dp(8, scalar={"item_id": 9}), image,
                       dp(9, list={"item_id": 10, "count": 0}), dp(9, list={"item_id": 10, "count": 0}), dp(5)]]
        elif m.type == 6:
            say("dp acknowledged")
        else:
            continue
        if blocks:
            try:
                for part in blocks.pop(0):
                    s.sendall(part)
            except OSError:
                break
    say("dp closed")


def serve(conn, scenario):
    head = read_exact(conn, 4)
    if head is None:
        return
    sid = struct.unpack(">I", head)[0]
    if sid == 6:
        admin(conn, scenario)
    else:
        service(conn, sid, scenario)


def fill_queue(listener):
    """Connections that are never accepted until one more SYN goes
    unanswered (a bounded number of tries)."""
    port = listener.getsockname()[1]
    held = []
    for _ in range(8):
        c = socket.socket()
        c.settimeout(0.5)
        try:
            c.connect(("127.0.0.1", port))
        except OSError:
            c.close()
            return held
        held.append(c)
    return held


def main():
    global OUT, IN
    scenario = json.loads(sys.argv[1])
    if len(sys.argv) > 2:
        report = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10)
        report.settimeout(None)
        OUT = report.makefile("w")
        IN = report.makefile("r")
    full = scenario.get("full_backlog") or scenario.get("full_after_admin")
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0 if full else 16)
    # Ends when the test closes its end of stdin (or of the report
    # connection).
    threading.Thread(target=lambda: (IN.read(), os._exit(0)), daemon=True).start()
    if scenario.get("full_backlog"):
        held = fill_queue(listener)
        say("port %d" % listener.getsockname()[1])
        say("full %d" % len(held))
        threading.Event().wait()
    say("port %d" % listener.getsockname()[1])
    if scenario.get("full_after_admin"):
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, scenario), daemon=True).start()
        held = fill_queue(listener)
        say("full %d" % len(held))
        threading.Event().wait()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, scenario), daemon=True).start()


if __name__ == "__main__":
    main()
