"""The monitor (service id 4) against KlyStartup --monitor on the sample model:
model list, the hold at run level 752, datapool reads and writes, errors,
trace channels and masks, and connections that end or stall."""

import socket
import struct
import sys
import time
import unittest

import klymonitor as km
import klyservice as ks

BIN = None

# The sample: item 0 of context 1 is an unsigned 32-bit scalar holding 42.
CTX = 1
ITEM = 0
TYPE_UINT32 = 3
# The main machine's tick counter.
COUNTER = 2
TYPE_INT32 = 7


GENERATOR = None




class MonitorOnTheSample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = ks.free_port()
        folder = ks.sample_folder(BIN, GENERATOR)
        cls.run_ = ks.Run(BIN, ks.sample_lines(BIN, folder, cls.port), args=["--monitor"], files=folder,
                          tracer=ks.sample_tracer(folder), cleanups=cls.addClassCleanup)
        assert cls.run_.wait_port(cls.port), cls.run_.text()
        assert cls.run_.wait_for_text("Registered service handler for service id 4"), cls.run_.text()

    def monitor(self):
        m = km.Monitor(self.port)
        self.addCleanup(m.close)
        return m

    def selected(self):
        m = self.monitor()
        code, tag, ids = m.list_models()
        m.select(ids[0])
        # Answered after the selection: it is in place before a command of
        # another connection (the service reads its connections in no fixed
        # order).
        self.assertEqual((km.MODELS, 7), m.list_models(7)[:2])
        return m

    def test_a_byte_zero_first_disconnects(self):
        m = self.monitor()
        m.send(b"\x00")
        self.assertTrue(ks.is_closed(m.sock))

    def test_model_list(self):
        m = self.monitor()
        code, tag, ids = m.list_models(7)
        self.assertEqual((km.MODELS, 7), (code, tag))
        self.assertEqual([1], ids)

    def test_read_type_and_value(self):
        m = self.selected()
        self.assertEqual((km.TYPE, 1, 1, TYPE_UINT32), m.get_type(CTX, ITEM))
        code, tag, ctx, item, type_id, value, status, success = m.read_value(CTX, ITEM, TYPE_UINT32)
        self.assertEqual((km.VALUE, 2, CTX, ITEM, TYPE_UINT32), (code, tag, ctx, item, type_id))
        # Numbers travel big-endian in the value stream.
        self.assertEqual(struct.pack(">I", 42), value)
        self.assertEqual((1, 1), (status, success))

    def test_write_then_read_in_chunks(self):
        m = self.selected()
        # Item 1 holds 7; written as 1234 in chunks of one byte.
        _, _, _, _, _, old, status, _ = m.read_value(CTX, 1, TYPE_UINT32)
        self.assertEqual((struct.pack(">I", 7), 1), (old, status))
        new = struct.pack(">I", 1234)
        self.assertEqual((km.STATUS, 4, 1), m.write_value(CTX, 1, TYPE_UINT32, new, chunk=1))
        _, _, _, _, _, value, status, success = m.read_value(CTX, 1, TYPE_UINT32)
        self.assertEqual((new, 1, 1), (value, status, success))
        self.assertEqual((km.STATUS, 4, 1), m.write_value(CTX, 1, TYPE_UINT32, old))

    def test_read_without_model_answers_the_empty_chunk(self):
        m = self.monitor()
        m.send(struct.pack(">BBHII", 29, 9, CTX, ITEM, TYPE_UINT32))
        expected = struct.pack(">BBHII", 28, 9, CTX, ITEM, TYPE_UINT32) + b"\x01\x00\x00\x00\x00" + b"\x00\x00\x00"
        self.assertEqual(expected, m.read(len(expected)))

    def test_errors_keep_the_connection(self):
        m = self.selected()
        code, tag, status, length = m.list_length(CTX, ITEM)
        self.assertEqual((km.LIST_LENGTH, 3, 0), (code, tag, length))
        self.assertNotEqual(1, status)
        self.assertEqual((km.TYPE, 1, km.CONTEXT_INVALID, 0), m.get_type(0x101, ITEM))
        # A write the datapool refuses still takes the whole value off the wire.
        code, tag, status = m.write_value(CTX, ITEM, 99, b"\x00" * 10, chunk=3)
        self.assertNotEqual(1, status)
        self.assertEqual((km.TYPE, 1, 1, TYPE_UINT32), m.get_type(CTX, ITEM))

    def test_routes_check_their_context(self):
        m = self.selected()
        m.command(48, 6, CTX, 9, item=ITEM)
        self.assertEqual((km.STATUS, 6, 1), m.status_reply())
        m.command(44, 7, 0x77, 9, item=ITEM)
        self.assertEqual((km.STATUS, 7, km.CONTEXT_INVALID), m.status_reply())

    def test_windows_of_a_scalar(self):
        m = self.selected()
        code, tag, windows, status = m.list_windows(CTX, ITEM)
        self.assertEqual((km.WINDOWS, 5, []), (code, tag, windows))

    def test_unknown_model_keeps_the_selection(self):
        m = self.selected()
        m.select(0xDEAD)
        self.assertEqual((km.TYPE, 1, 1, TYPE_UINT32), m.get_type(CTX, ITEM))

    def test_trace_channels_and_mask(self):
        m = self.monitor()
        code, tag, channels = m.list_channels(9)
        self.assertEqual((km.CHANNELS, 9), (code, tag))
        self.assertEqual(15, channels["KLY_ServiceMapper"])
        m.set_mask(b"KLY_ServiceMapper", 3)
        _, _, channels = m.list_channels()
        self.assertEqual(3, channels["KLY_ServiceMapper"])
        # A name of 1,023 bytes without its zero: the next byte is the mask,
        # and the connection goes on.
        m.set_mask(b"x" * 1023, 1, terminate=False)
        _, _, channels = m.list_channels()
        self.assertEqual(3, channels["KLY_ServiceMapper"])
        m.set_mask(b"KLY_ServiceMapper", 15)

    def test_oversized_counts_and_chunks_close(self):
        m = self.monitor()
        m.send(struct.pack(">BBI", 47, 1, 0xFFFFFFFF))
        self.assertTrue(ks.is_closed(m.sock))
        m = self.selected()
        m.send(struct.pack(">BBHII", 43, 1, CTX, ITEM, TYPE_UINT32) + struct.pack(">BI", 1, 1 << 31))
        self.assertTrue(ks.is_closed(m.sock))

    def test_stalled_client_is_closed_and_others_are_served(self):
        stalled = self.monitor()
        stalled.send(struct.pack(">BB", 23, 1))
        start = time.time()
        other = self.monitor()
        # The other one is served while the stalled command waits for its
        # bytes: its answer comes before the stalled one is closed.
        self.assertEqual((km.MODELS, 7), other.list_models(7)[:2])
        stalled.sock.setblocking(False)
        try:
            self.assertNotEqual(b"", stalled.sock.recv(1), "closed before the other was served")
        except BlockingIOError:
            pass
        # Then the stalled one goes at its deadline, 5 s after its first byte.
        self.assertTrue(ks.is_closed(stalled.sock, timeout=30))
        self.assertGreaterEqual(time.time() - start, 4.5)

    def test_z_continue_releases_the_hold_once(self):
        # The last test: the run goes on past 752 and the sample ends itself.
        unlock = "received KLY_MID_RUN_RUNLEVEL_UNLOCK in runlevel 752"
        self.assertTrue(self.run_.alive())
        self.assertNotIn(unlock, self.run_.text())
        # Two connections watch the main machine's tick counter (item 2, an
        # int32); its changes reach both as value messages with tag 0.
        watchers = []
        for _ in range(2):
            w = self.selected()
            w.watch([COUNTER])
            w.set_option(1)
            self.assertEqual((km.STATUS, 6, 1), (w.command(25, 6, CTX, item=COUNTER) or w.status_reply()))
            watchers.append(w)
        # One follows the state machines (on from the start), one only the
        # events of group 2.
        machines = self.selected()
        events = self.selected()
        events.set_option(km.OPTION_STATE_MACHINES, False)
        events.set_option(km.OPTION_GROUP2)
        # Answered after the options: they are set before the continue of
        # another connection lets the machines start.
        self.assertEqual((km.MODELS, 7), events.list_models(7)[:2])
        m = self.monitor()
        m.continue_()
        m.continue_()
        second = self.monitor()
        second.continue_()
        self.assertTrue(self.run_.wait_for_text(unlock), self.run_.text())
        self.follow_machines_and_events(machines, events)
        for w in watchers:
            # The state machines' notifications (on by default) come between.
            change, _ = w.wait_for(lambda msg: msg[0] == km.VALUE)
            code, tag, ctx, item, type_id, value, status, success = change
            self.assertEqual((km.VALUE, 0, CTX, COUNTER, TYPE_INT32), (code, tag, ctx, item, type_id))
            self.assertEqual((1, 1), (status, success))
            # The value when the notification was written: the first tick or
            # a later one on a loaded machine.
            self.assertGreaterEqual(struct.unpack(">i", value)[0], 1)
        self.assertTrue(self.run_.exited_within(30), self.run_.text())
        self.assertEqual(0, self.run_.proc.returncode, self.run_.text())
        text = self.run_.text()
        up, down = text.split("publishing new runlevel 752 with direction -1")
        self.assertEqual(1, up.count(unlock), text)
        # Going down, each open connection holds 752 once for the sample's
        # one core, until that core ran its release task.
        lock = "received KLY_MID_RUN_RUNLEVEL_LOCK in runlevel 752"
        self.assertGreater(down.count(lock), 0, text)
        self.assertEqual(down.count(lock), down.count(unlock), text)

    def follow_machines_and_events(self, machines, events):
        started, _ = machines.wait_for(lambda msg: msg[0] == km.MACHINE_STARTED)
        machine = started[1]
        entered, _ = machines.wait_for(lambda msg: msg[0] == km.STATE_ENTERED)
        self.assertEqual(machine, entered[1])
        # The outside event (2, 100) 42 reaches the model, which traces it
        # and answers (2, 101) 84; both pass group 2 of the core.
        events.publish(2, 100, [(TYPE_INT32, struct.pack(">i", 42))])
        answer, seen = events.wait_for(lambda msg: msg[0] == km.EVENT and msg[2] == 101)
        self.assertEqual((km.EVENT, 2, 101, [(TYPE_INT32, struct.pack(">i", 84))]), answer)
        self.assertTrue(all(msg[0] == km.EVENT and msg[1] == 2 for msg in seen), seen)
        self.assertTrue(self.run_.wait_for_text("Outside event 42"), self.run_.text())
        # Queries: the running machine is found in a state, an unknown id is not.
        machines.query_state(machine, tag=11)
        found, _ = machines.wait_for(lambda msg: msg[0] == km.QUERY_RESULT)
        self.assertEqual((km.QUERY_RESULT, 11, 1), found[:3])
        self.assertNotEqual(km.NO_STATE, found[3])
        machines.query_state(0xDEAD, tag=12)
        missing, _ = machines.wait_for(lambda msg: msg[0] == km.QUERY_RESULT)
        self.assertEqual((km.QUERY_RESULT, 12, 0, km.NO_STATE), missing)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    GENERATOR = ks.generator_argument(sys.argv)
    unittest.main()
