"""Monitor peers that dribble, stall or stop reading, against KlyStartup
--monitor on the sample model, once with the monitor on the main loop and
once on a services loop of its own (message 315 for id 4). Meanwhile a
second client's model list answers at once, and the slow peer is closed at
its deadline: 5 s from the first byte of a command that does not complete,
5 s for a reply that the peer does not take."""

import socket
import statistics
import struct
import sys
import threading
import time
import unittest

import klymonitor as km
import klyservice as ks

BIN = None
GENERATOR = None

CTX = 1
ITEM = 0
TYPE_UINT32 = 3
DEADLINE = 5.0
# The largest value the monitor takes, its chunk headers (5 bytes each)
# counted.
MAX_VALUE = 1024 * 1024
DRIBBLE = 2.0


class SlowPeers:
    EXTRA = ()

    @classmethod
    def setUpClass(cls):
        cls.port = ks.free_port()
        folder = ks.sample_folder(BIN, GENERATOR)
        cls.run_ = ks.Run(BIN, ks.sample_lines(BIN, folder, cls.port) + list(cls.EXTRA), args=["--monitor"], files=folder,
                          tracer=ks.sample_tracer(folder), cleanups=cls.addClassCleanup)
        assert cls.run_.wait_port(cls.port), cls.run_.text()
        assert cls.run_.wait_for_text("Registered service handler for service id 4"), cls.run_.text()

    def monitor(self):
        m = km.Monitor(self.port)
        self.addCleanup(m.close)
        return m

    def round_trips(self, other, until):
        """Model lists of the other client until until() holds; their round
        trip times."""
        times = []
        while not until():
            start = time.time()
            self.assertEqual((km.MODELS, 7), other.list_models(7)[:2])
            times.append(time.time() - start)
            time.sleep(0.2)
        return times

    def assert_served_at_once(self, times):
        # A loop held by the slow peer would hold these for up to the
        # peer's 2-s steps: the typical round trip stays far below that.
        self.assertGreaterEqual(len(times), 3, times)
        self.assertLess(statistics.median(times), 0.1, times)
        self.assertLess(max(times), DRIBBLE / 2, times)

    def watch_close(self, sock):
        """The time at which the service closes sock (None: not within
        four deadlines), taken by a thread of its own."""
        result = {}

        def watch():
            if ks.is_closed(sock, timeout=4 * DEADLINE):
                result["at"] = time.time()

        t = threading.Thread(target=watch, daemon=True)
        t.start()
        return t, result

    def test_dribbling_trace_mask_is_closed_at_its_deadline(self):
        other = self.monitor()
        slow = self.monitor()
        slow.send(b"\x62")  # 98: a channel name follows, byte by byte
        first = time.time()
        watcher, closed = self.watch_close(slow.sock)

        def dribble():
            for c in b"KLY_ServiceMapper":
                time.sleep(DRIBBLE)
                if not watcher.is_alive():
                    break
                try:
                    slow.sock.sendall(bytes([c]))
                except OSError:
                    break

        threading.Thread(target=dribble, daemon=True).start()
        times = self.round_trips(other, lambda: time.time() - first > 2 * DRIBBLE)
        watcher.join()
        self.assert_served_at_once(times)
        self.assertIn("at", closed, "the dribbling peer was closed")
        # Closed for its deadline while it still sent, not before.
        self.assertGreaterEqual(closed["at"] - first, DEADLINE - 0.5)
        self.assertEqual((km.MODELS, 7), other.list_models(7)[:2])

    def test_empty_chunks_count_against_the_value_cap(self):
        # The same command with empty non-final chunks below the cap is
        # answered; one chunk more than the cap allows closes.
        head = struct.pack(">BBHII", 43, 4, CTX, ITEM, TYPE_UINT32)
        value = struct.pack(">I", 42)
        fits = (MAX_VALUE - 5 - len(value)) // 5 - 1
        for count, answered in ((fits, True), (MAX_VALUE // 5 + 1, False)):
            m = self.monitor()
            code, tag, ids = m.list_models()
            m.select(ids[0])
            data = head + b"\x00\x00\x00\x00\x00" * count
            if answered:
                data += km.chunks(value)
            sent = time.time()
            try:
                m.send(data)
            except OSError:
                pass
            if answered:
                # The datapool decides about a value that came in pieces;
                # the connection goes on.
                self.assertEqual((km.STATUS, 4), m.status_reply()[:2], count)
                self.assertEqual((km.MODELS, 7), m.list_models(7)[:2])
            else:
                self.assertTrue(ks.is_closed(m.sock, timeout=2 * DEADLINE), count)
                # The cap closed it, not the command's deadline.
                self.assertLess(time.time() - sent, DEADLINE - 1, count)
        self.assertEqual((km.MODELS, 7), self.monitor().list_models(7)[:2])

    def test_peer_that_does_not_read_is_closed_and_others_are_served(self):
        other = self.monitor()
        slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(slow.close)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", self.port))
        slow.sendall(struct.pack(">I", km.SID_MONITOR))
        first = time.time()
        closed = {}

        def flood():
            # Channel lists, never read: the replies fill the socket's
            # buffers and the service's write stalls. Reading would take
            # them, so the close shows as a failing send (the service
            # resets the connection it leaves with unread requests).
            try:
                while time.time() - first < 4 * DEADLINE:
                    slow.sendall(struct.pack(">BB", 96, 1) * 200)
            except OSError:
                closed["at"] = time.time()

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        times = self.round_trips(other, lambda: time.time() - first > 2 * DRIBBLE)
        flooder.join(5 * DEADLINE)
        self.assert_served_at_once(times)
        self.assertIn("at", closed, "the peer that does not read was closed")
        self.assertGreaterEqual(closed["at"] - first, DEADLINE - 0.5)


class OnTheMainLoop(SlowPeers, unittest.TestCase):
    pass


class OnAServicesLoop(SlowPeers, unittest.TestCase):
    EXTRA = ("STARTUP 0 MESSAGE 315 UINT32 4",)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    GENERATOR = ks.generator_argument(sys.argv)
    unittest.main()
