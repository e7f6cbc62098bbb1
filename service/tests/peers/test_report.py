"""The report stream against KlyStartup with KlyService: the greeting and the
records of queued reports (--report), the signal of a started core, the end
byte and its acknowledgement at shutdown, and a configured report target."""

import os
import socket
import sys
import time
import unittest

import klyservice as ks

BIN = None


def read_until(reader, predicate, limit=200):
    records = []
    for _ in range(limit):
        rec, raw = reader.record()
        records.append((rec, raw))
        if predicate(rec):
            return records
    raise AssertionError("record not found among %r" % [r for r, _ in records])


class QueuedReports(unittest.TestCase):
    def test_queued_start_record_then_disconnect_shuts_down(self):
        port = ks.free_port()
        run = ks.Run(BIN, ks.service_lines(port), args=["--report"])
        try:
            self.assertTrue(run.wait_port(port), run.text())
            s = ks.connect(port, ks.SID_REPORT)
            reader = ks.ReportReader(s)
            self.assertEqual(ks.REPORT_GREETING, reader.greeting())
            text = "QW Varnok Zyl started (port %d)" % port
            records = read_until(reader, lambda r: r[0] == "report" and r[5] == text)
            rec, raw = records[-1]
            self.assertEqual(ks.report_record_bytes(5, "KlyServiceReport", "", 0xFFFFFFFF, text, 0), raw)
            # Queued in order: the loader's report on the plug-in came first.
            loaded = [i for i, (r, _) in enumerate(records)
                      if r[0] == "report" and ("libKlyService.so" in r[5] or "KlyService.dll" in r[5]) and r[2] == "KlyPluginLoader"]
            self.assertTrue(loaded, records)
            self.assertLess(loaded[0], len(records) - 1)
            # With --report the end of the connection ends the run.
            s.close()
            self.assertTrue(run.exited_within(15), run.text())
        finally:
            run.stop()

    def test_end_of_the_report_connection_closes_clients_without_an_id(self):
        port = ks.free_port()
        run = ks.Run(BIN, ks.service_lines(port), args=["--report"])
        waiting = []
        try:
            self.assertTrue(run.wait_port(port), run.text())
            s = ks.connect(port, ks.SID_REPORT)
            self.assertEqual(ks.REPORT_GREETING, ks.ReportReader(s).greeting())
            for sent in (b"", b"\x00", b"\x00\x00\x00") * 3:
                c = ks.connect(port)
                if sent:
                    c.sendall(sent)
                waiting.append(c)
            time.sleep(0.3)
            # The run goes down with the connections still waiting for their
            # id; each of them is closed, and the run ends cleanly.
            s.close()
            self.assertTrue(run.exited_within(15), run.text())
            self.assertEqual(0, run.proc.returncode, run.text())
            self.assertTrue(all(ks.is_closed(c, timeout=5) for c in waiting))
        finally:
            for c in waiting:
                c.close()
            run.stop()

    def test_started_core_signals_one_and_the_end_is_acknowledged(self):
        sample = os.path.join(os.path.dirname(os.path.abspath(BIN)), "samples", "model")
        if not os.path.isdir(sample):
            self.skipTest("no sample model in this build")
        port = ks.free_port()
        with open(os.path.join(sample, "klyStartup.cfg")) as f:
            lines = f.read().splitlines()[1:]
        lines = [l.replace("UINT16 55555", "UINT16 %d" % port) for l in lines]
        # --remotefb holds the start-up at 752 until a viewer comes, so the
        # report client is attached before the sample runs and ends.
        run = ks.Run(BIN, lines, args=["--report", "--remotefb"], files=sample)
        try:
            self.assertTrue(run.wait_port(port), run.text())
            s = ks.connect(port, ks.SID_REPORT)
            reader = ks.ReportReader(s)
            self.assertEqual(ks.REPORT_GREETING, reader.greeting())
            # The viewer service registers only once the report client
            # released the start-up: connect until it greets.
            viewer = ks.greeted_viewer(port)
            self.assertIsNotNone(viewer, run.text())
            records = read_until(reader, lambda r: r == ("signal", 1))
            self.assertEqual(b"\x06\x01", records[-1][1])
            # The sample ends by itself: the end byte at 102, then the ack.
            read_until(reader, lambda r: r == ("end",), limit=10000)
            s.sendall(b"\x01")
            self.assertTrue(run.exited_within(15), run.text())
            s.close()
            viewer.close()
        finally:
            run.stop()


class ReportTarget(unittest.TestCase):
    """Message 319: the service connects to the test's listener; the run
    goes up and straight down again, and holds 102 for the answer."""

    def start(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(self.listener.close)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        target = self.listener.getsockname()[1]
        port = ks.free_port()
        lines = ks.service_lines(port, extra=[
            'STARTUP 0 MESSAGE 319 STRBUF "127.0.0.1" UINT16 %d' % target,
            "STARTUP 65535 MESSAGE 101"])
        self.run_ = ks.Run(BIN, lines, cleanups=self.addCleanup)
        self.listener.settimeout(20 * ks.WAIT_SCALE)
        conn, _ = self.listener.accept()
        return conn

    def end_byte(self, conn):
        reader = ks.ReportReader(conn)
        self.assertEqual(ks.REPORT_GREETING, reader.greeting())
        read_until(reader, lambda r: r == ("end",), limit=10000)

    def test_ack_lets_the_shutdown_go_on(self):
        conn = self.start()
        self.end_byte(conn)
        conn.sendall(b"\x01")
        self.assertTrue(self.run_.exited_within(4), self.run_.text())
        conn.close()

    def test_close_at_the_end_byte_lets_the_shutdown_go_on(self):
        conn = self.start()
        self.end_byte(conn)
        conn.close()
        self.assertTrue(self.run_.exited_within(4), self.run_.text())

    def test_early_ack_ends_the_hold_at_once(self):
        conn = self.start()
        conn.sendall(b"\x01")
        self.end_byte(conn)
        self.assertTrue(self.run_.exited_within(4), self.run_.text())
        conn.close()

    def test_silent_client_holds_five_seconds(self):
        conn = self.start()
        self.end_byte(conn)
        start = time.time()
        self.assertTrue(self.run_.exited_within(15), self.run_.text())
        self.assertGreater(time.time() - start, 3.5)
        conn.close()


class UnreachableTarget(unittest.TestCase):
    def test_refused_target_shuts_the_run_down(self):
        closed = ks.free_port()
        port = ks.free_port()
        lines = ks.service_lines(port, extra=['STARTUP 0 MESSAGE 319 STRBUF "127.0.0.1" UINT16 %d' % closed])
        run = ks.Run(BIN, lines)
        try:
            self.assertTrue(run.exited_within(20), run.text())
        finally:
            run.stop()


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
