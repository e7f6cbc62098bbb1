"""Slow peers of the datapool and event services against KlyStartup running
the sample model, once on the main work loop and once with own work loops
(message 315) for the admin channel (6), the event service (255) and the
datapool service (256): a value dribbled a byte every 2 s holds nothing
(a second client's TRACK is answered meanwhile) and the connection ends at
its 5 s deadline; an event peer that stops reading is closed when the
service's write has stalled 5 s; clients that connect and vanish leave the run intact, and
with own loops the run goes down and exits 0 at the end of the sample."""

import os
import shutil
import socket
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

EVENT_SID = 255
DATAPOOL_SID = 256
INT32 = 7
# The sample's context 3 and its remote input (an Int32).
CONTEXT = 3
FINGERPRINT = bytes(range(48, 64))
REMOTE_INPUT = 6
# A loop held by a dribbling peer waits seconds; an answer is far quicker,
# also on a loaded machine.
ANSWER_BOUND_S = 1.0


def sample_lines(folder, port, extra=()):
    return ks.sample_lines(BIN, folder, port) + list(extra)


def connect_context(d):
    m = G.DatapoolMsg(type=1)
    m.connect.context_id = CONTEXT
    m.connect.fingerprint = FINGERPRINT
    klyipc.send(d, m)


def dribble(sock, prefix, values, pause):
    """Sends the prefix at once, then the values a byte at a time with a
    pause before each but the first; stops when the peer is gone. Returns
    the number of value bytes sent."""
    sock.sendall(prefix)
    sent = 0
    for i, b in enumerate(values):
        if i:
            time.sleep(pause)
        try:
            sock.sendall(bytes([b]))
        except OSError:
            break
        sent += 1
    return sent


class SlowPeers:
    """The tests, run against the configuration of the subclass."""

    EXTRA = ()
    TICKS = "400"

    @classmethod
    def setUpClass(cls):
        cls.model = tempfile.mkdtemp(prefix="kly-ipc-slow-")
        cls.addClassCleanup(shutil.rmtree, cls.model, True)
        subprocess.check_call([GENERATOR, cls.model, cls.TICKS])
        cls.port = ks.free_port()
        # Info lines of the IPC channel only (every channel at Info writes
        # several lines per event of test 8's flood); errors and warnings of
        # all, which include the model's traces of outside events.
        cls.run_ = ks.Run(BIN, sample_lines(cls.model, cls.port, cls.EXTRA), files=cls.model,
                          tracer=["DefaultTraceMask = 6", "KLY_IPC = 7", "KLY_EventSystem = 0",
                                  "KLY_ActionInterpreter_OpcodeTable = 0"], cleanups=cls.addClassCleanup)
        assert cls.run_.wait_port(cls.port), cls.run_.text()
        assert cls.run_.wait_for_text("Registered IPC service."), cls.run_.text()

    def track_times(self, until):
        """TRACK round trips on one admin connection until the event is
        set: the longest wait for an answer."""
        s = klyipc.admin(self, self.port, G)
        longest = 0.0
        while not until.is_set():
            t0 = time.time()
            klyipc.track(s, G, "Datapool")
            u = klyipc.recv(s, G.AdminChannelMsg, 10)
            self.assertIsNotNone(u)
            self.assertEqual(7, u.type)
            longest = max(longest, time.time() - t0)
            time.sleep(0.1)
        s.close()
        return longest

    def watch_tracks(self):
        done = threading.Event()
        result = {}

        def run():
            result["longest"] = self.track_times(done)

        t = threading.Thread(target=run)
        t.start()
        return done, t, result

    def test_1_a_dribbled_scalar_holds_nothing_and_ends_at_its_deadline(self):
        d = ks.connect(self.port, DATAPOOL_SID)
        connect_context(d)
        r = klyipc.recv(d, G.DatapoolMsg)
        self.assertEqual((2, CONTEXT), (r.type, r.connected.context_id))
        c = G.DatapoolMsg(type=7)
        c.context.context_id = CONTEXT
        s = G.DatapoolMsg(type=8)
        s.scalar.item_id = REMOTE_INPUT
        prefix = klyipc.frame(G.DatapoolMsg(type=4)) + klyipc.frame(c) + klyipc.frame(s)
        done, watcher, result = self.watch_tracks()
        start = time.time()
        try:
            sent = dribble(d, prefix, struct.pack(">i", 99), 2.0)
        finally:
            done.set()
            watcher.join()
        # The deadline came between the third byte (4 s) and the fourth (6 s).
        self.assertLessEqual(sent, 4)
        try:
            d.sendall(klyipc.frame(G.DatapoolMsg(type=5)))
        except OSError:
            pass
        acknowledged = False
        try:
            while True:
                f = klyipc.recv(d, G.DatapoolMsg, timeout=5.0)
                if f is None:
                    break
                acknowledged = acknowledged or f.type == 6
                if f.type == 8:
                    ks.read_exact(d, 4)
        except ConnectionResetError:
            pass
        self.assertFalse(acknowledged)
        self.assertGreater(time.time() - start, 4.0)
        self.assertLess(result["longest"], ANSWER_BOUND_S)
        self.assertTrue(self.run_.wait_for_text("IPC Datapool peer too slow"), self.run_.text()[-3000:])
        self.assertNotIn("Remote input 99", self.run_.text())
        d.close()

    def test_2_a_dribbled_event_value_holds_nothing_and_ends_at_its_deadline(self):
        e = ks.connect(self.port, EVENT_SID)
        m = G.EventServiceMsg(type=3)
        m.event.group_id = 2
        m.event.event_id = 100
        m.event.parameter_type.append(INT32)
        done, watcher, result = self.watch_tracks()
        start = time.time()
        try:
            dribble(e, klyipc.frame(m), struct.pack(">i", 77), 2.0)
        finally:
            done.set()
            watcher.join()
        self.assertTrue(ks.is_closed(e, 10))
        self.assertGreater(time.time() - start, 4.0)
        self.assertLess(result["longest"], ANSWER_BOUND_S)
        self.assertNotIn("Outside event 77", self.run_.text())
        e.close()

    def test_8_an_event_peer_that_does_not_read_is_closed(self):
        # A small receive buffer and (2, 100) events sent without pause: the
        # model's answers pile up unread until the service's write stalls.
        # (Last but the run's end: the model is busy with the flood a while.)
        e = socket.socket()
        e.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        e.connect(("127.0.0.1", self.port))
        e.sendall(struct.pack(">I", EVENT_SID))
        m = G.EventServiceMsg(type=1)
        m.subscription.client_id = 255
        m.subscription.group_id = 2
        m.subscription.event_id = 0
        m.subscription.subscription_type = 1
        klyipc.send(e, m)
        time.sleep(0.3)
        ev = G.EventServiceMsg(type=3)
        ev.event.group_id = 2
        ev.event.event_id = 100
        ev.event.parameter_type.append(INT32)
        batch = (klyipc.frame(ev) + struct.pack(">i", 1)) * 200
        stop = threading.Event()

        def flood():
            # Whole batches only: a partial send would garble the stream.
            for _ in range(2000):
                if stop.is_set():
                    return
                try:
                    e.sendall(batch)
                except OSError:
                    return
                time.sleep(0.01)

        sender = threading.Thread(target=flood)
        done, watcher, result = self.watch_tracks()
        start = time.time()
        sender.start()
        try:
            closed = self.run_.wait_for_text("IPC EventService peer does not read", 60)
        finally:
            stop.set()
            done.set()
            watcher.join()
            e.close()
            sender.join()
        self.assertTrue(closed, self.run_.text()[-3000:])
        self.assertGreater(time.time() - start, 4.0)
        self.assertLess(result["longest"], ANSWER_BOUND_S)

    def test_3_clients_that_vanish_leave_the_services_working(self):
        for i in range(40):
            a = ks.connect(self.port, 6)
            d = ks.connect(self.port, DATAPOOL_SID)
            e = ks.connect(self.port, EVENT_SID)
            if i % 2:
                connect_context(d)
                m = G.EventServiceMsg(type=1)
                m.subscription.client_id = 255
                m.subscription.group_id = 2
                m.subscription.event_id = 0
                m.subscription.subscription_type = 1
                klyipc.send(e, m)
                # Mid-frame: half a header.
                a.sendall(b"\x00\x00")
            a.close()
            d.close()
            e.close()
            time.sleep(0.005)
        # The event round trip answers.
        e = ks.connect(self.port, EVENT_SID)
        m = G.EventServiceMsg(type=3)
        m.event.group_id = 2
        m.event.event_id = 100
        m.event.parameter_type.append(INT32)
        t0 = time.time()
        e.sendall(klyipc.frame(m) + struct.pack(">i", 21))
        r = klyipc.recv(e, G.EventServiceMsg, 5)
        self.assertIsNotNone(r)
        self.assertEqual((2, 101), (r.event.group_id, r.event.event_id))
        self.assertEqual(42, struct.unpack(">i", ks.read_exact(e, 4))[0])
        self.assertLess(time.time() - t0, ANSWER_BOUND_S)
        e.close()
        self.assertTrue(self.run_.alive())


class OnTheMainLoop(SlowPeers, unittest.TestCase):
    pass


class OnOwnLoops(SlowPeers, unittest.TestCase):
    EXTRA = ["STARTUP 0 MESSAGE 315 UINT32 6", "STARTUP 0 MESSAGE 315 UINT32 255",
             "STARTUP 0 MESSAGE 315 UINT32 256"]
    # Long enough for the tests; then the run goes down by itself.
    TICKS = "300"

    def test_9_the_run_goes_down_and_exits_0(self):
        # Connections held open while the run goes down.
        a = klyipc.admin(self, self.port, G)
        d = ks.connect(self.port, DATAPOOL_SID)
        connect_context(d)
        self.assertEqual(2, klyipc.recv(d, G.DatapoolMsg).type)
        e = ks.connect(self.port, EVENT_SID)
        m = G.EventServiceMsg(type=1)
        m.subscription.client_id = 255
        m.subscription.group_id = 2
        m.subscription.event_id = 0
        m.subscription.subscription_type = 1
        klyipc.send(e, m)
        self.assertTrue(self.run_.exited_within(90), self.run_.text()[-3000:])
        self.assertEqual(0, self.run_.proc.returncode, self.run_.text()[-3000:])
        for s in (a, d, e):
            s.close()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    GENERATOR = sys.argv.pop(1)
    G = klyipc.load_schema(os.path.join(HERE, "..", "golden"))
    unittest.main()
