"""A soak of bad IPC clients on loopback against KlyStartup running the
sample with own work loops (message 315) for the admin channel (6), the
event service (255) and the datapool service (256): 50 clients for 60 s
connect, send garbage, stall, dribble and vanish mid-frame. Afterwards an
event round trip answers, the descriptor count is back where it was, and the
run goes down at the end of the sample and exits 0. Bounded in clients,
time and bytes; 127.0.0.1 only."""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import klyipc
import klyservice as ks

BIN = None
GENERATOR = None
G = None
HERE = os.path.dirname(os.path.abspath(__file__))

CLIENTS = 50
SOAK_S = 60.0
SERVICE_IDS = (6, 255, 256)
INT32 = 7
ANSWER_BOUND_S = 1.0


def sample_lines(folder, port, extra):
    return ks.sample_lines(BIN, folder, port) + list(extra)


def event_frame(group, event, types):
    m = G.EventServiceMsg(type=3)
    m.event.group_id = group
    m.event.event_id = event
    m.event.parameter_type.extend(types)
    return klyipc.frame(m)


def valid_start(sid):
    """The first bytes a well-behaved client of the service would send."""
    if sid == 255:
        return event_frame(2, 100, [INT32])
    if sid == 256:
        m = G.DatapoolMsg(type=1)
        m.connect.context_id = 3
        m.connect.fingerprint = bytes(range(48, 64))
        return klyipc.frame(m)
    m = G.AdminChannelMsg(type=6)
    m.track_service.service.name = "Datapool"
    return klyipc.frame(m)


def one_client(rng, port, stop):
    sid = rng.choice(SERVICE_IDS)
    kind = rng.choice(("garbage", "stall", "dribble", "vanish", "valid"))
    try:
        s = ks.connect(port, sid, timeout=5.0)
    except OSError:
        return
    try:
        s.settimeout(2.0)
        if kind == "garbage":
            s.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 300))))
        elif kind == "stall":
            # Half a frame, then nothing until the deadline is near.
            frame = valid_start(sid)
            s.sendall(frame[:rng.randint(1, len(frame) - 1)])
            stop.wait(rng.uniform(1.0, 6.0))
        elif kind == "dribble":
            frame = valid_start(sid) + b"\x00\x00\x00\x01"
            for b in frame[:rng.randint(2, len(frame))]:
                if stop.is_set():
                    break
                s.sendall(bytes([b]))
                stop.wait(rng.uniform(0.2, 2.0))
        elif kind == "vanish":
            frame = valid_start(sid)
            s.sendall(frame[:rng.randint(1, len(frame) - 1)])
        else:
            s.sendall(valid_start(sid))
            try:
                s.recv(4096)
            except OSError:
                pass
    except OSError:
        pass
    finally:
        s.close()


def soaker(seed, port, stop):
    rng = random.Random(seed)
    while not stop.is_set():
        one_client(rng, port, stop)
        stop.wait(rng.uniform(0.0, 0.05))


class Soak(unittest.TestCase):
    def test_bad_clients_leave_the_run_sound(self):
        model = tempfile.mkdtemp(prefix="kly-ipc-soak-")
        try:
            # About 90 s of ticks: the soak, the checks, then the end.
            subprocess.check_call([GENERATOR, model, "450"])
            port = ks.free_port()
            extra = ["STARTUP 0 MESSAGE 315 UINT32 %d" % i for i in SERVICE_IDS]
            run = ks.Run(BIN, sample_lines(model, port, extra), files=model,
                         tracer=["DefaultTraceMask = 3", "KLY_EventSystem = 0",
                                 "KLY_ActionInterpreter_OpcodeTable = 0"])
            try:
                self.assertTrue(run.wait_port(port), run.text()[-3000:])
                time.sleep(1.0)
                fd_dir = "/proc/%d/fd" % run.proc.pid
                before = len(os.listdir(fd_dir))
                stop = threading.Event()
                threads = [threading.Thread(target=soaker, args=(1000 + i, port, stop)) for i in range(CLIENTS)]
                for t in threads:
                    t.start()
                time.sleep(SOAK_S)
                stop.set()
                for t in threads:
                    t.join(30)
                self.assertTrue(run.alive(), run.text()[-3000:])
                # An event round trip answers.
                e = ks.connect(port, 255)
                m = G.EventServiceMsg(type=1)
                m.subscription.client_id = 255
                m.subscription.group_id = 2
                m.subscription.event_id = 0
                m.subscription.subscription_type = 1
                klyipc.send(e, m)
                time.sleep(0.2)
                t0 = time.time()
                e.sendall(event_frame(2, 100, [INT32]) + struct.pack(">i", 21))
                r = klyipc.recv(e, G.EventServiceMsg, 5)
                self.assertIsNotNone(r)
                self.assertEqual((2, 101), (r.event.group_id, r.event.event_id))
                self.assertEqual(42, struct.unpack(">i", ks.read_exact(e, 4))[0])
                self.assertLess(time.time() - t0, ANSWER_BOUND_S)
                e.close()
                # Every connection of the soak is gone: the descriptors settle
                # back (the service notices each close on its loop).
                end = time.time() + 15
                after = len(os.listdir(fd_dir))
                while after > before and time.time() < end:
                    time.sleep(0.2)
                    after = len(os.listdir(fd_dir))
                self.assertLessEqual(after, before)
                self.assertTrue(run.exited_within(120), run.text()[-3000:])
                self.assertEqual(0, run.proc.returncode, run.text()[-3000:])
            finally:
                run.stop()
        finally:
            shutil.rmtree(model, ignore_errors=True)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    GENERATOR = sys.argv.pop(1)
    G = klyipc.load_schema(os.path.join(HERE, "..", "golden"))
    unittest.main()
