"""The admin channel (service id 6) against KlyStartup with KlyService and
KlyIPC: the startup frame, REGISTER and TRACK, the frames it drops or closes
on, and many short connections."""

import os
import socket
import sys
import time
import unittest

import klyipc
import klyservice as ks

BIN = None
G = None
HERE = os.path.dirname(os.path.abspath(__file__))


class AdminChannel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = ks.free_port()
        cls.run_ = ks.Run(BIN, ks.service_lines(cls.port, extra=['INIT LOAD FW_PATH "KlyIPC"']),
                          tracer=["DefaultTraceMask = 7", "KLY_IPC = 7"], cleanups=cls.addClassCleanup)
        assert cls.run_.wait_port(cls.port), cls.run_.text()
        assert cls.run_.wait_for_text("Registered IPC service."), cls.run_.text()

    def admin(self):
        return klyipc.admin(self, self.port, G)

    def track(self, s, name):
        klyipc.track(s, G, name)

    def register(self, s, name, port=0):
        m = G.AdminChannelMsg(type=3)
        m.register_service.service.name = name
        m.register_service.service.channel_info.type = 0
        m.register_service.service.channel_info.port = port
        klyipc.send(s, m)

    def test_startup_frame_only(self):
        s = self.admin()
        self.assertEqual(b"", ks.read_exact(s, 1, timeout=0.5))
        s.close()

    def test_dialogue_traces_each_write_in_order(self):
        # The startup frame and an update each go out as the length word
        # alone and then the message, each write traced before and after.
        steps = ["IPC Client sending startup header.", "IPC Client startup header sent.",
                 "IPC Client sending startup message.", "IPC Client startup message sent.",
                 "IPC Client send service tracking update.",
                 "IPC Client sending serviceUpdate header.", "IPC Client serviceUpdate header sent.",
                 "IPC Client sending serviceUpdate message.", "IPC Client serviceUpdate message sent."]
        start = len(self.run_.text())
        s = self.admin()
        self.register(s, "Traced")
        self.track(s, "Traced")
        self.assertIsNotNone(klyipc.recv(s, G.AdminChannelMsg))
        assert self.run_.wait_for_text(steps[-1]), self.run_.text()[start:]
        s.close()
        # Other tests' connections may trace in between; these nine come in
        # this order.
        text = self.run_.text()[start:]
        at = 0
        for step in steps:
            found = text.find(step, at)
            self.assertGreaterEqual(found, 0, "%r missing after offset %d" % (step, at))
            at = found + len(step)

    def test_unknown_name_gives_nothing_and_stays_open(self):
        s = self.admin()
        self.track(s, "NobodyHere")
        self.assertEqual(b"", ks.read_exact(s, 1, timeout=0.7))
        self.register(s, "Probe1")
        self.track(s, "Probe1")
        self.assertIsNotNone(klyipc.recv(s, G.AdminChannelMsg))
        s.close()

    def test_two_registrations_two_updates_in_order(self):
        s = self.admin()
        self.register(s, "Twice", 1)
        self.register(s, "Twice", 2)
        # On one connection frames are handled in order; a second connection
        # then finds both entries too.
        self.track(s, "Twice")
        t = None
        for conn in ("same", "other"):
            if conn == "other":
                t = self.admin()
                self.track(t, "Twice")
            c = s if conn == "same" else t
            ports = []
            for _ in range(2):
                u = klyipc.recv(c, G.AdminChannelMsg)
                self.assertIsNotNone(u, conn)
                self.assertEqual(7, u.type)
                self.assertEqual(4, u.service_update.kind)
                self.assertEqual("Twice", u.service_update.service.name)
                ports.append(u.service_update.service.channel_info.port)
            self.assertEqual([1, 2], ports)
        s.close()
        t.close()

    def test_registrations_leave_with_their_connection(self):
        s = self.admin()
        self.register(s, "Leaving")
        s.close()
        time.sleep(0.3)
        t = self.admin()
        self.track(t, "Leaving")
        self.assertEqual(b"", ks.read_exact(t, 1, timeout=0.7))
        t.close()

    def test_service_update_from_a_client_disconnects(self):
        s = self.admin()
        m = G.AdminChannelMsg(type=7)
        m.service_update.service.name = "X"
        m.service_update.kind = 4
        klyipc.send(s, m)
        self.assertTrue(ks.is_closed(s))
        s.close()

    def test_dropped_frames_keep_the_connection(self):
        s = self.admin()
        klyipc.send_raw(s, b"\x08\x0c")          # type 12: no such type, dropped
        klyipc.send_raw(s, b"")                  # N = 0: empty message, dropped
        klyipc.send_raw(s, b"\x08\x03")          # REGISTER without its service: dropped
        self.register(s, "AfterDrops")
        self.track(s, "AfterDrops")
        u = klyipc.recv(s, G.AdminChannelMsg)
        self.assertIsNotNone(u)
        self.assertEqual("AfterDrops", u.service_update.service.name)
        s.close()

    def test_frame_over_the_cap_closes(self):
        s = self.admin()
        s.sendall(b"\x00\x01\x00\x01")
        self.assertTrue(ks.is_closed(s))
        s.close()

    def test_close_in_the_middle_of_a_frame(self):
        s = self.admin()
        s.sendall(b"\x00\x00\x00\x20\x08\x03")
        s.close()
        time.sleep(0.2)
        self.admin().close()

    def test_many_short_connections_leave_the_descriptors_flat(self):
        self.admin().close()
        time.sleep(0.3)
        before = self.run_.handle_count()
        # The count sees the run's connections (under wine too).
        held = [self.admin() for _ in range(10)]
        self.assertGreaterEqual(self.run_.handle_count(), before + 10)
        for c in held:
            c.close()
        time.sleep(0.3)
        for _ in range(1000):
            # Served (the startup frame came), then closed at once.
            c = ks.connect(self.port, klyipc.SID_IPC)
            ks.read_exact(c, 4)
            c.close()
        time.sleep(1.0)
        after = self.run_.handle_count()
        self.assertLessEqual(after, before + 2)
        self.admin().close()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    G = klyipc.load_schema(os.path.join(HERE, "..", "golden"))
    unittest.main()
