"""The service port against KlyStartup with KlyService: ids, clients that
send no id or part of one (they hold no other client back and are closed at
their own deadline), dropped connections, the listening address and a port
in use."""

import socket
import struct
import sys
import time
import unittest

import klyservice as ks

BIN = None


class MapperPort(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = ks.free_port()
        cls.run_ = ks.Run(BIN, ks.service_lines(cls.port), cleanups=cls.addClassCleanup)
        assert cls.run_.wait_port(cls.port), cls.run_.text()

    def tearDown(self):
        # The report service takes one client at a time: the last one has
        # gone before the next test connects.
        time.sleep(0.2)

    def test_report_id_is_served(self):
        s = ks.connect(self.port, ks.SID_REPORT)
        self.assertEqual(ks.REPORT_GREETING, ks.read_exact(s, 4))
        s.close()

    def test_unknown_id_is_closed_with_a_warning(self):
        s = ks.connect(self.port)
        s.sendall(b"\x04\x00\x00\x00")
        self.assertTrue(ks.is_closed(s))
        s.close()
        self.assertTrue(self.run_.wait_for_text("No service registered for requested service id 67108864"))

    def test_client_with_half_an_id_holds_no_other_back(self):
        a = ks.connect(self.port)
        a.sendall(b"\x00\x00")
        time.sleep(0.3)
        b = ks.connect(self.port, ks.SID_REPORT)
        # b is served while a still waits for the rest of its id.
        self.assertEqual(ks.REPORT_GREETING, ks.read_exact(b, 4))
        self.assertTrue(ks.is_open_now(a))
        # a's id completes as an id without a service: a is closed.
        a.sendall(b"\x00\x07")
        self.assertTrue(ks.is_closed(a))
        a.close()
        b.close()

    def test_viewer_is_greeted_while_forty_silent_clients_wait(self):
        silent = [ks.connect(self.port) for _ in range(40)]
        try:
            viewer = ks.greeted_viewer(self.port)
            self.assertIsNotNone(viewer, "no greeting while forty clients wait")
            # Greeted before any of the silent ones gave up or reached its
            # deadline.
            self.assertEqual([], [i for i, s in enumerate(silent) if not ks.is_open_now(s)])
            viewer.close()
        finally:
            for s in silent:
                s.close()

    def test_connect_and_close_then_next_is_served(self):
        ks.connect(self.port).close()
        s = ks.connect(self.port, ks.SID_REPORT)
        self.assertEqual(ks.REPORT_GREETING, ks.read_exact(s, 4))
        s.close()

    def test_silent_client_is_closed_at_its_deadline(self):
        start = time.time()
        silent = ks.connect(self.port)
        time.sleep(0.2)
        # A client that comes meanwhile is served while the silent one
        # waits.
        b = ks.connect(self.port, ks.SID_REPORT)
        self.assertEqual(ks.REPORT_GREETING, ks.read_exact(b, 4))
        self.assertTrue(ks.is_open_now(silent))
        b.close()
        # The silent one is closed at its deadline, 5 s after its accept.
        self.assertTrue(ks.is_closed(silent, timeout=30))
        self.assertGreater(time.time() - start, 4.5)
        silent.close()
        time.sleep(0.2)  # the report client's close detaches it

    def test_only_loopback_listens_by_default(self):
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.2", self.port), timeout=3).close()


class MapperAddress(unittest.TestCase):
    def test_configured_all_addresses_accept_127_0_0_2(self):
        port = ks.free_port()
        run = ks.Run(BIN, ks.service_lines(port, address="0.0.0.0"))
        try:
            self.assertTrue(run.wait_port(port), run.text())
            s = ks.connect(port, ks.SID_REPORT, host="127.0.0.2")
            self.assertEqual(ks.REPORT_GREETING, ks.read_exact(s, 4))
            s.close()
        finally:
            run.stop()

    def test_port_in_use_reports_once_and_the_run_goes_on(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        run = ks.Run(BIN, ks.service_lines(port))
        try:
            text = "QW Varnok Zyl failed to start service mapper ( port %d )" % port
            self.assertTrue(run.wait_for_text(text), run.text())
            self.assertTrue(run.wait_for_text("Could not start service mapper on port %d" % port))
            time.sleep(1.0)
            self.assertTrue(run.alive())
            # Traced on the report channel and logged: two lines per report.
            self.assertEqual(2, run.text().count(text), run.text())
        finally:
            run.stop()
            holder.close()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
