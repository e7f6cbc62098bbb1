"""Soak of the service port on 127.0.0.1: the sample model, generated with
enough ticks to outlive the soak, runs KlyStartup --monitor with the monitor
(id 4) and the IPC service ids (255) on services loops of their own. Fifty
clients connect for the soak's time (KLY_SOAK_SECONDS, default 50): some
connect and leave, some send garbage, some stall before or after their
service id, some dribble a command, some vanish in the middle of a frame,
a report record or a reply. Meanwhile viewers connect, each while a faulty
client of its own stalls in the middle of its service id, and each is
answered before that client gives up (greeted, or refused while a bad
client holds the viewer service; at most a tenth of them miss, as a greeting
on a loaded machine may come late): no client that sends no id holds
another back. Afterwards a monitor client's model list and an
event round trip through the model are answered at once, the run's
descriptor count is back where it was, and the run ends by itself with
status 0. The clients here speak to the viewer, monitor and report
ports and to ids that no service has; the IPC ids get clients of their
own."""

import os
import random
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
import unittest

import klymonitor as km
import klyservice as ks

BIN = None
GENERATOR = None
CLIENTS = int(os.environ.get("KLY_SOAK_CLIENTS", "50"))
SECONDS = float(os.environ.get("KLY_SOAK_SECONDS", "50"))
# The sample's main machine ticks every 200 ms; it ends the run after its
# last tick, well after the soak and the checks that follow it.
TICKS = int((SECONDS + 30) * 5)
TYPE_INT32 = 7


def sample_copy(folder):
    """The sample's files with a model generated for TICKS ticks (a Windows
    build's sample: the generated files alone)."""
    if GENERATOR is None:
        shutil.copytree(ks.sample_folder(BIN), folder)
        generator = os.path.join(os.path.abspath(BIN), "KlySampleModelGenerator")
    else:
        os.makedirs(folder)
        generator = GENERATOR
    ks.write_sample(BIN, generator, folder, TICKS)
    return folder


def sample_lines(folder, port):
    return ks.sample_lines(BIN, folder, port) + ["STARTUP 0 MESSAGE 315 UINT32 4", "STARTUP 0 MESSAGE 315 UINT32 255"]


class BadClients:
    """One client thread's behaviours, picked at random until the end."""

    def __init__(self, port, seed, end):
        self.port = port
        self.rng = random.Random(seed)
        self.end = end
        self.counts = {}

    def left(self, most):
        """A wait of at most most seconds that ends with the soak."""
        return max(0.1, min(most, self.end - time.time()))

    def sock(self, service_id=None):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        if service_id is not None:
            s.sendall(struct.pack(">I", service_id))
        return s

    def connect_and_leave(self):
        self.sock().close()

    def id_and_leave(self):
        self.sock(self.rng.choice([1, 4, 5, 7, 0x04000000])).close()

    def garbage(self):
        s = self.sock(self.rng.choice([1, 4, 5, 9]))
        s.sendall(bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 300))))
        ks.is_closed(s, timeout=1)
        s.close()

    def stall_before_id(self):
        s = self.sock()
        s.sendall(b"\x00\x00")
        time.sleep(self.left(self.rng.uniform(0.5, 6)))
        s.close()

    def stall_mid_command(self):
        s = self.sock(4)
        s.sendall(struct.pack(">BBH", 29, 1, 1))
        ks.is_closed(s, timeout=self.left(self.rng.uniform(0.5, 7)))
        s.close()

    def dribble(self):
        s = self.sock(4)
        try:
            s.sendall(b"\x62")
            for c in b"KLY_ServiceMapper":
                if time.time() >= self.end:
                    break
                time.sleep(1.0)
                s.sendall(bytes([c]))
        except OSError:
            pass
        s.close()

    def vanish_mid_frame(self):
        s = self.sock(self.rng.choice([1, 5]))
        ks.read_exact(s, self.rng.randrange(1, 30), timeout=1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset, with whatever was in flight

    def vanish_mid_reply(self):
        s = self.sock(4)
        s.sendall(struct.pack(">BB", 96, 1) * self.rng.randrange(1, 50) + struct.pack(">BBH", 23, 1, 1))
        ks.read_exact(s, self.rng.randrange(1, 20), timeout=1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    def run(self):
        behaviours = [self.connect_and_leave, self.id_and_leave, self.garbage, self.stall_before_id,
                      self.stall_mid_command, self.dribble, self.vanish_mid_frame, self.vanish_mid_reply]
        while time.time() < self.end:
            b = self.rng.choice(behaviours)
            try:
                b()
            except OSError:
                pass
            self.counts[b.__name__] = self.counts.get(b.__name__, 0) + 1


class ViewerProbes:
    """Viewers (id 1) that connect while a faulty client of their own has
    sent half of its service id and stalls; that client gives up (closes)
    after STALL seconds, before the service port's 5-s deadline. Every
    viewer must be answered before its faulty client gives up: greeted, or,
    while another viewer (a bad client) holds the viewer service, closed
    without a greeting, upon which the probe connects again. A probe whose
    viewer got no answer before its faulty client gave up counts as held
    back."""

    STALL = 4.0
    # No new viewer connects in the last second before the faulty client
    # gives up: each one has time to be answered.
    LAST_ATTEMPT = 1.0

    def __init__(self, port, end):
        self.port = port
        self.end = end
        self.greeted = 0
        self.held_back = 0
        # Probes whose every viewer another viewer kept out, and the
        # refusals in all.
        self.kept_out = 0
        self.refused = 0
        # The longest wait for a greeting.
        self.longest = 0.0

    def attempt(self, gives_up):
        """One viewer: "greeted", "refused" or None (no answer before the
        faulty client gave up)."""
        try:
            v = ks.connect(self.port, ks.SID_REMOTE_FRAMEBUFFER, timeout=max(gives_up - time.time(), 0.1))
        except OSError:
            return None
        try:
            data = ks.read_exact(v, 4, timeout=max(gives_up - time.time(), 0.1))
            if data == ks.VIEWER_GREETING:
                return "greeted"
            if data == b"" and ks.short_read_cause(v) != "no data within the time":
                return "refused"
            return None
        finally:
            v.close()

    def probe(self):
        stalled = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        stalled.sendall(b"\x00\x00")
        start = time.time()
        gives_up = start + self.STALL
        outcome = "refused"
        try:
            while outcome == "refused" and gives_up - time.time() > self.LAST_ATTEMPT:
                outcome = self.attempt(gives_up)
                if outcome == "refused":
                    self.refused += 1
                    time.sleep(0.05)
        finally:
            stalled.close()  # it gives up
        if outcome == "greeted":
            self.greeted += 1
            self.longest = max(self.longest, time.time() - start)
        elif outcome == "refused":
            self.kept_out += 1
        else:
            self.held_back += 1

    def run(self):
        while time.time() < self.end:
            try:
                self.probe()
            except OSError:
                pass  # the faulty client could not connect: no probe
            time.sleep(0.5)


class Soak(unittest.TestCase):
    def setUp(self):
        self.port = ks.free_port()
        self.tmp = tempfile.mkdtemp(prefix="kly-soak-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        folder = sample_copy(os.path.join(self.tmp, "model"))
        self.run_ = ks.Run(BIN, sample_lines(folder, self.port), args=["--monitor"], files=folder,
                           tracer=ks.sample_tracer(folder), cleanups=self.addCleanup)
        self.assertTrue(self.run_.wait_port(self.port), self.run_.text())
        self.assertTrue(self.run_.wait_for_text("Registered service handler for service id 4"), self.run_.text())

    def model_list_times(self, m, n=7):
        times = []
        for _ in range(n):
            start = time.time()
            try:
                answer = m.list_models(7)[:2]
            except EOFError as e:
                # The run's last lines say why the service closed it.
                self.fail("%s\n%s" % (e, self.run_.text()[-6000:]))
            self.assertEqual((km.MODELS, 7), answer)
            times.append(time.time() - start)
        return times

    def event_round_trip(self, m, value):
        start = time.time()
        m.publish(2, 100, [(TYPE_INT32, struct.pack(">i", value))])
        # The answer to this event (an answer to an earlier one may still
        # come first).
        expected = [(TYPE_INT32, struct.pack(">i", 2 * value))]
        try:
            m.wait_for(lambda msg: msg[0] == km.EVENT and msg[2] == 101 and msg[3] == expected, timeout=10)
        except EOFError as e:
            self.fail("event %d: %s\n%s" % (value, e, self.run_.text()[-6000:]))
        return time.time() - start

    def test_fifty_bad_clients(self):
        probe = km.Monitor(self.port)
        self.addCleanup(probe.close)
        events = km.Monitor(self.port)
        self.addCleanup(events.close)
        _, _, ids = events.list_models()
        events.select(ids[0])
        events.set_option(km.OPTION_STATE_MACHINES, False)
        events.set_option(km.OPTION_GROUP2)
        probe.continue_()
        self.assertTrue(self.run_.wait_for_text("received KLY_MID_RUN_RUNLEVEL_UNLOCK in runlevel 752"),
                        self.run_.text())
        # The model answers events once it runs.
        self.event_round_trip(events, 1)
        time.sleep(1.0)
        before = self.run_.handle_count()

        end = time.time() + SECONDS
        clients = [BadClients(self.port, seed, end) for seed in range(CLIENTS)]
        viewers = ViewerProbes(self.port, end)
        threads = [threading.Thread(target=c.run, daemon=True) for c in clients]
        threads.append(threading.Thread(target=viewers.run, daemon=True))
        for t in threads:
            t.start()
        for t in threads:
            t.join(SECONDS + 60)
        joined = time.time() - end
        self.assertFalse(any(t.is_alive() for t in threads))
        sys.stderr.write("viewer probes: greeted %d (the longest after %.2f s), kept out by other viewers %d "
                         "(%d refusals), held back until their faulty client gave up %d\n" % (
                             viewers.greeted, viewers.longest, viewers.kept_out, viewers.refused, viewers.held_back))
        # A port that waits for one connection's id at a time holds back
        # every probe; on a loaded machine (wine, builds beside the tests)
        # a greeting has been seen to take longer than a probe's last
        # attempt leaves it, so a few of the dozens may miss.
        probes = viewers.greeted + viewers.kept_out + viewers.held_back
        self.assertLessEqual(viewers.held_back * 10, probes, "viewers not answered before their faulty client gave up")
        self.assertGreater(viewers.greeted, 0)
        self.assertTrue(self.run_.alive(), self.run_.text()[-6000:])
        done = {}
        for c in clients:
            for name, n in c.counts.items():
                done[name] = done.get(name, 0) + n
        self.assertEqual(8 if CLIENTS else 0, len(done), done)

        # Served at once afterwards: the typical answer within 100 ms.
        times = self.model_list_times(probe)
        self.assertLess(statistics.median(times), 0.1, times)
        trips = [self.event_round_trip(events, v) for v in (2, 3, 4, 5, 6)]
        sys.stderr.write("clients done %.1f s after the soak; model lists %s s; event round trips %s s\n" % (
            joined, " ".join("%.3f" % t for t in times), " ".join("%.3f" % t for t in trips)))
        self.assertLess(statistics.median(trips), 0.1, trips)
        # Every bad client's socket went: the count comes back. Under wine
        # it is the count of the prefix's server, which also lets go of
        # descriptors of its own meanwhile: it comes back or below.
        settled = (lambda n: n <= before) if ks.is_windows_build(BIN) else (lambda n: n == before)
        deadline = time.time() + 20
        while not settled(self.run_.handle_count()) and time.time() < deadline:
            time.sleep(0.2)
        after = self.run_.handle_count()
        self.assertTrue(settled(after), "%d descriptors before, %d after\n%s" % (before, after,
                                                                                self.run_.text()[-4000:]))
        probe.close()
        events.close()
        self.assertTrue(self.run_.exited_within(TICKS / 5.0 + 30), self.run_.text()[-4000:])
        if os.environ.get("KLY_SOAK_LOG"):
            with open(os.environ["KLY_SOAK_LOG"], "w") as f:
                f.write(self.run_.text())
        self.assertEqual(0, self.run_.proc.returncode, "\n".join(
            l for l in self.run_.text().splitlines() if "CRITICAL" in l or "rror" in l or "ssert" in l)[-6000:])


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    GENERATOR = ks.generator_argument(sys.argv)
    unittest.main()
