"""The event service "ExternalEventSystem" against KlyStartup running the
sample model with KlyService and KlyIPC: finding it through the admin
channel, the sample's answer to (2, 100), subscriptions across connections,
the client ids it refuses, and the connections it closes."""

import os
import shutil
import struct
import sys
import tempfile
import time
import unittest

import klyipc
import klyservice as ks

BIN = None
GENERATOR = None
G = None
HERE = os.path.dirname(os.path.abspath(__file__))

EVENT_SID = 255
INT32 = 7


def subscribe(s, client, group, event, kind, msg_type=1):
    m = G.EventServiceMsg(type=msg_type)
    m.subscription.client_id = client
    m.subscription.group_id = group
    m.subscription.event_id = event
    m.subscription.subscription_type = kind
    klyipc.send(s, m)


def send_event(s, group, event, types, values):
    m = G.EventServiceMsg(type=3)
    m.event.group_id = group
    m.event.event_id = event
    m.event.parameter_type.extend(types)
    body = m.SerializeToString()
    s.sendall(struct.pack(">I", len(body)) + body + values)


def recv_event(s, timeout=5.0):
    """An EVENT frame and its Int32 values, or None."""
    m = klyipc.recv(s, G.EventServiceMsg, timeout)
    if m is None:
        return None
    assert m.type == 3, m
    values = []
    for t in m.event.parameter_type:
        if t == 41:
            continue
        assert t == INT32, t
        values.append(struct.unpack(">i", ks.read_exact(s, 4, timeout))[0])
    return (m.event.group_id, m.event.event_id, list(m.event.parameter_type), values)


class EventService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = tempfile.mkdtemp(prefix="kly-ipc-sample-")
        cls.addClassCleanup(shutil.rmtree, cls.model, True)
        # A sample that ticks for a minute, so the run outlasts the tests.
        ks.write_sample(BIN, GENERATOR, cls.model, 300)
        cls.port = ks.free_port()
        cls.run_ = ks.Run(BIN, ks.sample_lines(BIN, cls.model, cls.port), files=cls.model,
                          tracer=["DefaultTraceMask = 7", "KLY_IPC = 7", "KLY_EventSystem = 0",
                                  "KLY_ActionInterpreter_OpcodeTable = 0"], cleanups=cls.addClassCleanup)
        assert cls.run_.wait_port(cls.port), cls.run_.text()
        assert cls.run_.wait_for_text("Registered IPC service."), cls.run_.text()
        # Client 255 subscribes to group 2 ((2, 100) would match too) on a
        # connection of its own: the subscription outlives it.
        e = ks.connect(cls.port, EVENT_SID)
        subscribe(e, 255, 2, 0, 1)
        time.sleep(0.2)
        e.close()

    def admin(self):
        return klyipc.admin(self, self.port, G)

    def track(self, s, name):
        klyipc.track(s, G, name)

    def events(self):
        return ks.connect(self.port, EVENT_SID)

    def test_1_track_finds_the_event_service_and_refuses_its_name(self):
        s = self.admin()
        r = G.AdminChannelMsg(type=3)
        r.register_service.service.name = "ExternalEventSystem"
        r.register_service.service.channel_info.type = 0
        r.register_service.service.channel_info.service_id = 999
        klyipc.send(s, r)
        self.track(s, "ExternalEventSystem")
        u = klyipc.recv(s, G.AdminChannelMsg)
        self.assertIsNotNone(u)
        self.assertEqual(7, u.type)
        self.assertEqual(4, u.service_update.kind)
        info = u.service_update.service.channel_info
        self.assertEqual((0, EVENT_SID), (info.type, info.service_id))
        self.assertFalse(info.HasField("host"))
        # The refused registration adds no second entry.
        self.assertEqual(b"", ks.read_exact(s, 1, timeout=0.7))
        s.close()

    def test_1b_datapool_is_listed_next_and_refuses_a_wrong_fingerprint(self):
        s = self.admin()
        self.track(s, "Datapool")
        u = klyipc.recv(s, G.AdminChannelMsg)
        self.assertIsNotNone(u)
        info = u.service_update.service.channel_info
        self.assertEqual((0, EVENT_SID + 1), (info.type, info.service_id))
        s.close()
        d = ks.connect(self.port, info.service_id)
        m = G.DatapoolMsg(type=1)
        m.connect.context_id = 1
        m.connect.fingerprint = b"not the one here"
        klyipc.send(d, m)
        r = klyipc.recv(d, G.DatapoolMsg)
        self.assertIsNotNone(r)
        self.assertEqual((3, 1), (r.type, r.closed.context_id))
        d.close()

    def test_1c_context_3_connects_once_and_takes_the_remote_input(self):
        d = ks.connect(self.port, EVENT_SID + 1)
        m = G.DatapoolMsg(type=1)
        m.connect.context_id = 3
        m.connect.fingerprint = bytes(range(48, 64))  # the sample's context 3
        klyipc.send(d, m)
        r = klyipc.recv(d, G.DatapoolMsg)
        self.assertEqual((2, 3), (r.type, r.connected.context_id))
        # A second CONNECT of context 3 elsewhere is closed.
        e = ks.connect(self.port, EVENT_SID + 1)
        klyipc.send(e, m)
        self.assertEqual(3, klyipc.recv(e, G.DatapoolMsg).type)
        e.close()
        # The remote input (item 6), written in one block: one ACKNOWLEDGE.
        d.sendall(klyipc.scalar_block(G, 3, 6, struct.pack(">i", 7)))
        acknowledged = False
        context = None
        ticks = []
        # The ACKNOWLEDGE, then a tick: the tick counter of context 3 (item 7)
        # arrives in a block of its own.
        while not (acknowledged and ticks):
            f = klyipc.recv(d, G.DatapoolMsg, timeout=5.0)
            self.assertIsNotNone(f)
            if f.type == 6:
                acknowledged = True
            if f.type == 7:
                context = f.context.context_id
            if f.type == 8:
                v = struct.unpack(">i", ks.read_exact(d, 4))[0]
                self.assertEqual((3, 7), (context, f.scalar.item_id))
                if v > 0:
                    ticks.append(v)
        # User 1's trigger saw the remote input.
        self.assertTrue(self.run_.wait_for_text("traceString 'Remote input 7'"), self.run_.text()[-3000:])
        d.close()

    def test_1d_images_travel_both_ways_and_a_malformed_one_closes(self):
        d = ks.connect(self.port, EVENT_SID + 1)
        m = G.DatapoolMsg(type=1)
        m.connect.context_id = 3
        m.connect.fingerprint = bytes(range(48, 64))
        klyipc.send(d, m)
        self.assertEqual(2, klyipc.recv(d, G.DatapoolMsg).type)
        # A 2 x 1 image, colour with alpha (layout 3, four bytes a pixel with
        # alpha in the fourth, code 9), rows padded to 12 bytes, into item 9;
        # the model copies it into item 10, which comes back.
        pixels = bytes(range(1, 13))
        d.sendall(klyipc.scalar_block(G, 3, 9, klyipc.image_block(2, 1, 12, 9, 3, pixels)))
        acknowledged = False
        echoed = None
        while not (acknowledged and echoed):
            f = klyipc.recv(d, G.DatapoolMsg, timeout=5.0)
            self.assertIsNotNone(f)
            if f.type == 6:
                acknowledged = True
            if f.type == 8 and f.scalar.item_id == 7:
                ks.read_exact(d, 4)
            elif f.type == 8:
                self.assertEqual(10, f.scalar.item_id)
                echoed = klyipc.read_image_block(d)
        self.assertEqual((2, 1, 12, 9, 3, pixels), echoed)
        d.close()
        # Bytes per row below width x 4: refused, the connection ends
        # without ACKNOWLEDGE.
        time.sleep(0.2)
        d = ks.connect(self.port, EVENT_SID + 1)
        klyipc.send(d, m)
        self.assertEqual(2, klyipc.recv(d, G.DatapoolMsg).type)
        d.sendall(klyipc.scalar_block(G, 3, 9, klyipc.image_block(2, 1, 7, 9, 3, bytes(7))))
        # The bytes the service left unread may turn its close into a reset.
        try:
            while True:
                f = klyipc.recv(d, G.DatapoolMsg, timeout=5.0)
                if f is None:
                    break
                self.assertNotEqual(6, f.type)
                if f.type == 8:
                    ks.read_exact(d, 4 if f.scalar.item_id == 7 else 20)
            self.assertTrue(ks.is_closed(d, 5))
        except ConnectionResetError:
            pass
        self.assertTrue(self.run_.wait_for_text("malformed image block refused"), self.run_.text()[-3000:])
        d.close()

    def test_2_event_round_trip_and_inherited_subscriptions(self):
        e = self.events()
        send_event(e, 2, 100, [INT32], struct.pack(">i", 42))
        self.assertEqual((2, 101, [INT32], [84]), recv_event(e))
        self.assertTrue(self.run_.wait_for_text("traceString 'Outside event 42'", 5), self.run_.text()[-3000:])
        # Its own (2, 100) is never sent back.
        self.assertEqual(b"", ks.read_exact(e, 1, timeout=0.7))
        # A second connection replaces the first and keeps its subscriptions.
        f = self.events()
        self.assertTrue(ks.is_closed(e, 5))
        e.close()
        send_event(f, 2, 100, [41, INT32], struct.pack(">i", 5))
        self.assertEqual((2, 101, [INT32], [10]), recv_event(f))
        f.close()

    def test_3_other_client_ids_are_ignored(self):
        e = self.events()
        # As client 1 it would take user 1's queue: ignored; user 1 still
        # receives, and 255's group subscription still delivers.
        subscribe(e, 1, 0, 0, 0)
        time.sleep(0.2)
        send_event(e, 2, 100, [INT32], struct.pack(">i", 7))
        self.assertEqual((2, 101, [INT32], [14]), recv_event(e))
        self.assertTrue(self.run_.wait_for_text("traceString 'Outside event 7'", 5))
        # UNSUBSCRIBE of another client changes nothing.
        subscribe(e, 3, 2, 0, 1, msg_type=2)
        send_event(e, 2, 100, [INT32], struct.pack(">i", 8))
        self.assertEqual((2, 101, [INT32], [16]), recv_event(e))
        e.close()

    def test_4_withheld_values_close_the_connection(self):
        e = self.events()
        send_event(e, 2, 100, [INT32], b"\x00\x00")  # two of four bytes
        start = time.time()
        # The admin channel keeps answering meanwhile.
        s = self.admin()
        self.track(s, "ExternalEventSystem")
        self.assertIsNotNone(klyipc.recv(s, G.AdminChannelMsg, 3))
        s.close()
        self.assertTrue(ks.is_closed(e, 10))
        self.assertGreater(time.time() - start, 4.0)
        e.close()
        self.assertNotIn("Outside event 0", self.run_.text())

    def test_5_frames_that_close_or_are_dropped(self):
        # An unknown value type cannot be skipped: closed.
        e = self.events()
        send_event(e, 2, 100, [13], b"")
        self.assertTrue(ks.is_closed(e, 3))
        e.close()
        # Over the 64 KiB cap: closed before anything is read.
        e = self.events()
        e.sendall(b"\x00\x01\x00\x01")
        self.assertTrue(ks.is_closed(e, 3))
        e.close()
        # N = 0, type 9 and a missing required field are dropped; the
        # connection goes on.
        e = self.events()
        klyipc.send_raw(e, b"")
        klyipc.send_raw(e, b"\x08\x09")
        klyipc.send_raw(e, b"\x08\x03\x1a\x02\x08\x02")  # event without event_id
        send_event(e, 2, 100, [INT32], struct.pack(">i", 21))
        self.assertEqual((2, 101, [INT32], [42]), recv_event(e))
        e.close()

    def test_6_many_connections_leave_the_descriptors_flat(self):
        self.events().close()
        time.sleep(0.3)
        before = self.run_.handle_count()
        for _ in range(300):
            c = self.events()
            c.close()
            # Paced: the service port takes one connection at a time.
            time.sleep(0.003)
        time.sleep(1.0)
        after = self.run_.handle_count()
        self.assertLessEqual(after, before + 2)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    GENERATOR = sys.argv.pop(1)
    G = klyipc.load_schema(os.path.join(HERE, "..", "golden"))
    unittest.main()
