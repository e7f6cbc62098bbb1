"""The service port against KlyStartup with KlyService: ids, the order of
accepting, dropped connections, the listening address and a port in use."""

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

    def test_second_client_waits_for_the_first_ones_id(self):
        a = ks.connect(self.port)
        time.sleep(0.3)
        b = ks.connect(self.port, ks.SID_REPORT)
        # b is not accepted while a has not sent its id.
        self.assertEqual(b"", ks.read_exact(b, 4, timeout=0.7))
        # An id without a service: a is closed, then b is served.
        a.sendall(struct.pack(">I", 7))
        self.assertTrue(ks.is_closed(a))
        a.close()
        self.assertEqual(ks.REPORT_GREETING, ks.read_exact(b, 4))
        b.close()

    def test_connect_and_close_then_next_is_served(self):
        ks.connect(self.port).close()
        s = ks.connect(self.port, ks.SID_REPORT)
        self.assertEqual(ks.REPORT_GREETING, ks.read_exact(s, 4))
        s.close()

    def test_silent_client_is_dropped_after_five_seconds(self):
        silent = ks.connect(self.port)
        time.sleep(0.2)
        start = time.time()
        b = ks.connect(self.port, ks.SID_REPORT)
        # The silent one is dropped first (the cause), then the next one is
        # served: when b's first bytes are there, the silent one is closed.
        greeting = ks.read_exact(b, 1, timeout=30)
        self.assertEqual(ks.REPORT_GREETING[:1], greeting)
        self.assertGreater(time.time() - start, 3.5)
        try:
            self.assertEqual(b"", silent.recv(1, socket.MSG_DONTWAIT))
        except ConnectionResetError:
            pass
        self.assertEqual(ks.REPORT_GREETING[1:], ks.read_exact(b, 3, timeout=15))
        silent.close()
        b.close()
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
