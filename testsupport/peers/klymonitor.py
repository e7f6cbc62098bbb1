"""A monitor client for the tests (service id 4 of the service port), written
from the protocol description; standard library only.

Requests are a command byte and its arguments; numbers are unsigned
big-endian. Values travel as chunks: u8 final flag, u32 length, bytes; the
last chunk has the final flag 1. Replies start with a message code byte.
"""

import struct

import klyservice as ks

SID_MONITOR = 4

# Message codes of the service.
MODELS = 3
STATUS = 17
TYPE = 24
RESOLVED = 27
VALUE = 28
LIST_LENGTH = 34
LIST_WINDOW = 37
WINDOWS = 82
CHANNELS = 97
STATE_ENTERED = 49
STATE_LEFT = 50
MACHINE_STARTED = 51
MACHINE_STOPPED = 52
QUERY_RESULT = 55
EVENT = 65

# Options of command 1.
OPTION_DATAPOOL = 1
OPTION_TOUCH = 2
OPTION_KEYS = 3
OPTION_GROUP2 = 4
OPTION_STATE_MACHINES = 5
OPTION_CLIENT_GROUPS = 6

NO_STATE = 0xFFFFFFFF

CONTEXT_INVALID = 5


def chunks(value, size=None):
    """The value as chunks of at most size bytes (one final chunk by default)."""
    if size is None or not value:
        return struct.pack(">BI", 1, len(value)) + value
    out = b""
    for i in range(0, len(value), size):
        piece = value[i:i + size]
        out += struct.pack(">BI", 1 if i + size >= len(value) else 0, len(piece)) + piece
    return out


class Monitor:
    def __init__(self, port, timeout=10.0):
        self.sock = ks.connect(port, SID_MONITOR)
        self.timeout = timeout

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def read(self, n, timeout=None):
        wait = self.timeout if timeout is None else timeout
        data = ks.read_exact(self.sock, n, wait)
        if len(data) != n:
            raise EOFError("%s after %d of %d bytes (waited %.1f s)" % (ks.short_read_cause(self.sock), len(data),
                                                                      n, wait))
        return data

    def u8(self):
        return self.read(1)[0]

    def u16(self):
        return struct.unpack(">H", self.read(2))[0]

    def u32(self):
        return struct.unpack(">I", self.read(4))[0]

    def value(self):
        """The chunks of one value, joined."""
        out = b""
        while True:
            final = self.u8()
            n = self.u32()
            out += self.read(n)
            if final == 1:
                return out

    # ------------------------------------------------------------ control

    def set_option(self, option, on=True):
        self.send(struct.pack(">BBI", 1, 1 if on else 0, option))

    def list_models(self, tag=7):
        self.send(struct.pack(">BB", 2, tag))
        code, rtag, n = struct.unpack(">BBH", self.read(4))
        return code, rtag, [self.u32() for _ in range(n)]

    def select(self, model_id):
        self.send(struct.pack(">BI", 4, model_id))

    def continue_(self):
        self.send(b"\x05")

    # ------------------------------------------------------------ datapool

    def status_reply(self):
        """(code, tag, status) of a status reply."""
        return struct.unpack(">BBH", self.read(4))

    def command(self, cmd, tag, ctx, *words, item=None):
        data = struct.pack(">BBH", cmd, tag, ctx)
        if item is not None:
            data += struct.pack(">I", item)
        for w in words:
            data += struct.pack(">I", w)
        self.send(data)

    def get_type(self, ctx, item, tag=1):
        self.command(23, tag, ctx, item=item)
        return struct.unpack(">BBHI", self.read(8))

    def list_length(self, ctx, item, tag=3):
        self.command(33, tag, ctx, item=item)
        return struct.unpack(">BBHI", self.read(8))

    def read_value(self, ctx, item, type_id, tag=2):
        """(code, tag, ctx, item, type, value bytes, status, success)."""
        self.command(29, tag, ctx, type_id, item=item)
        code, rtag, rctx, ritem, rtype = struct.unpack(">BBHII", self.read(12))
        value = self.value()
        status, success = struct.unpack(">HB", self.read(3))
        return code, rtag, rctx, ritem, rtype, value, status, success

    def write_value(self, ctx, item, type_id, value, tag=4, chunk=None):
        self.send(struct.pack(">BBHII", 43, tag, ctx, item, type_id) + chunks(value, chunk))
        return self.status_reply()

    def list_windows(self, ctx, item, tag=5):
        self.command(81, tag, ctx, item=item)
        code, rtag, n = struct.unpack(">BBH", self.read(4))
        windows = [struct.unpack(">BII", self.read(9)) for _ in range(n)]
        return code, rtag, windows, self.u16()

    def watch(self, items, add=True):
        self.send(struct.pack(">BBI", 47, 1 if add else 0, len(items)) + b"".join(struct.pack(">I", i) for i in items))

    # ------------------------------------------------------------ events

    def publish(self, group, event, values=()):
        """Command 65; values are (type id, value bytes) pairs."""
        data = struct.pack(">BIIB", 65, group, event, len(values))
        for type_id, value in values:
            data += struct.pack(">I", type_id) + chunks(value)
        self.send(data)

    def add_groups(self, groups):
        self.send(struct.pack(">BI", 66, len(groups)) + b"".join(struct.pack(">I", g) for g in groups))

    # ------------------------------------------------------------ state machines

    def force_state(self, machine, state, flags=0):
        self.send(struct.pack(">BIII", 53, machine, state, flags))

    def query_state(self, machine, tag=11):
        self.send(struct.pack(">BBI", 54, tag, machine))

    # ------------------------------------------------------------ any message

    def message(self, timeout=None):
        """The next message the service sends that may come unasked, or a
        state-machine query result, as a tuple starting with its code:
        (28, tag, ctx, item, type, value, status, success),
        (49 or 50, machine, state), (51 or 52, machine),
        (55, tag, found, state), (65, group, event, [(type, value), ...])."""
        saved = self.timeout
        if timeout is not None:
            self.timeout = timeout
        try:
            code = self.u8()
            if code == VALUE:
                tag, ctx, item, type_id = struct.unpack(">BHII", self.read(11))
                value = self.value()
                status, success = struct.unpack(">HB", self.read(3))
                return (code, tag, ctx, item, type_id, value, status, success)
            if code in (STATE_ENTERED, STATE_LEFT):
                return (code,) + struct.unpack(">II", self.read(8))
            if code in (MACHINE_STARTED, MACHINE_STOPPED):
                return (code, self.u32())
            if code == QUERY_RESULT:
                return (code,) + struct.unpack(">BHI", self.read(7))
            if code == EVENT:
                group, event, n = struct.unpack(">IIB", self.read(9))
                params = []
                for _ in range(n):
                    type_id = self.u32()
                    params.append((type_id, self.value()))
                return (code, group, event, params)
            raise ValueError("unexpected message code %d" % code)
        finally:
            self.timeout = saved

    def wait_for(self, match, timeout=10.0):
        """Reads messages until match(message) holds; returns it and the
        messages read before it."""
        seen = []
        while True:
            msg = self.message(timeout)
            if match(msg):
                return msg, seen
            seen.append(msg)

    # ------------------------------------------------------------ trace

    def list_channels(self, tag=9):
        self.send(struct.pack(">BB", 96, tag))
        code, rtag, n = struct.unpack(">BBH", self.read(4))
        channels = {}
        for _ in range(n):
            name = b""
            while True:
                c = self.read(1)
                if c == b"\x00":
                    break
                name += c
            channels[name.decode("utf-8")] = self.u8()
        return code, rtag, channels

    def set_mask(self, name, mask, terminate=True):
        self.send(bytes([98]) + name + (b"\x00" if terminate else b"") + bytes([mask]))
