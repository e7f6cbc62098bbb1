"""Peers of the service port for the tests: a start-program runner and the
stream readers of the service port's protocols, written from the protocol
descriptions (standard library only).

Service port: the client sends its service id as 4 bytes big-endian, then
talks the service's stream. Every number is unsigned big-endian; texts are
UTF-8 with a terminating zero byte and no length.
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

CONFIG_MARKER = "8d8138d9-9038-49db-8873-35ddcbd2a888"
# The runner of the build's Windows programs (tools/wine-run.sh or
# tools/wine32-run.sh), which the build's tests name in KLY_WINE_RUN.
WINE_RUN = os.environ.get("KLY_WINE_RUN") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                            "tools", "wine-run.sh")

# The waits for a program to come up (its port, its texts, a greeting) are
# this many times longer where the build's programs run emulated (the
# 32-bit Windows build's tests set KLY_WAIT_SCALE).
WAIT_SCALE = float(os.environ.get("KLY_WAIT_SCALE") or "1")

# The deadline for a started program's service port to accept, in seconds
# (times WAIT_SCALE). The wait ends as soon as the port accepts, so a long
# deadline costs nothing when the start is quick. Under wine the first
# program of a test's own prefix creates that prefix, which takes tens of
# seconds on a loaded machine; the 32-bit build's four times that still
# ends within its tests' time-outs.
START_S = 30.0
WINE_START_S = 60.0

SID_REMOTE_FRAMEBUFFER = 1
SID_REPORT = 5


def free_port():
    """A TCP port that was free a moment ago on 127.0.0.1."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_exact(sock, count, timeout=10.0):
    """Exactly count bytes, or fewer when the peer closed first."""
    sock.settimeout(timeout)
    data = b""
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def short_read_cause(sock):
    """Why a read came back short: the peer closed or reset the stream, or
    nothing more came within the time. The socket keeps its time-out."""
    saved = sock.gettimeout()
    sock.settimeout(0)
    try:
        return "stream ended" if not sock.recv(1, socket.MSG_PEEK) else "data came late"
    except BlockingIOError:
        return "no data within the time"
    except OSError as e:
        return "stream failed (%s)" % e
    finally:
        sock.settimeout(saved)


def is_closed(sock, timeout=10.0):
    """True when the peer closes (or resets) within the time; data read on
    the way is dropped."""
    sock.settimeout(timeout)
    end = time.time() + timeout
    try:
        while time.time() < end:
            if not sock.recv(65536):
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
    return False


def is_open_now(sock):
    """True when the peer has neither closed nor reset the connection and
    nothing is waiting to be read (a look that does not wait)."""
    saved = sock.gettimeout()
    sock.settimeout(0)
    try:
        sock.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.settimeout(saved)
    return False


def connect(port, service_id=None, host="127.0.0.1", timeout=10.0):
    s = socket.create_connection((host, port), timeout=timeout)
    if service_id is not None:
        s.sendall(struct.pack(">I", service_id))
    return s


def greeted_viewer(port, timeout=20.0, host="127.0.0.1", alive=None):
    """A viewer connection that got its greeting, or None at the timeout
    (or once alive() says the program is gone). The port listens before the
    viewer service is registered, and while one viewer is served another is
    refused: such a connection is closed without a greeting, and this
    connects again."""
    end = time.time() + timeout * WAIT_SCALE
    while alive is None or alive():
        left = end - time.time()
        try:
            s = connect(port, SID_REMOTE_FRAMEBUFFER, host, max(left, 0.1))
            if read_exact(s, 4, max(left, 0.1)) == VIEWER_GREETING:
                return s
            s.close()
        except OSError:
            pass
        if time.time() >= end:
            return None
        time.sleep(0.1)
    return None


def wine_path(path):
    """A path of this machine as a Windows program under wine names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def is_windows_build(bin_dir):
    return os.path.isfile(os.path.join(bin_dir, "KlyStartup.exe"))


# Under wine the run has no window server: the host of the renderer's
# window and the renderer stay out (the scene is not drawn; the model, its
# datapool and the services run as on Linux).
WINDOWLESS = ('INIT LOAD FW_PATH "KlySampleHost"', 'INIT LOAD FW_PATH "KlyOpenGLRenderer"')


def sample_lines(bin_dir, folder, port):
    """The sample's configuration on the given service port, without its
    marker line (the runner writes it); a Windows build's run goes
    without a window."""
    with open(os.path.join(folder, "klyStartup.cfg")) as f:
        lines = f.read().splitlines()[1:]
    if is_windows_build(bin_dir):
        lines = [l for l in lines if l not in WINDOWLESS]
    return [l.replace("MESSAGE 305 UINT16 55555", "MESSAGE 305 UINT16 %d" % port) for l in lines]


def sample_tracer(folder):
    """The sample's trace settings without its output plug-in (the runner
    names its own)."""
    with open(os.path.join(folder, "KlyTracer.conf")) as f:
        return [l for l in f.read().splitlines() if l and not l.startswith("#") and "TracerPlugin" not in l]


def generator_argument(argv):
    """The sample generator a Windows build's test is given after the
    build's folder (taken off argv), or None."""
    if len(argv) > 1 and os.path.isfile(argv[1]):
        return argv.pop(1)
    return None


def sample_folder(bin_dir, generator=None):
    """The build's sample model; with the generator (a Windows build has no
    generated sample) one generated for the test in a folder of its own."""
    if generator is None:
        return os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "samples", "model")
    folder = tempfile.mkdtemp(prefix="kly-sample-")
    write_sample(bin_dir, generator, folder)
    return folder


def write_sample(bin_dir, generator, folder, ticks=None):
    """The sample model generated into folder (under wine for a Windows
    build); ticks before it ends, or the generator's default."""
    more = [] if ticks is None else [str(ticks)]
    if is_windows_build(bin_dir):
        subprocess.check_call([WINE_RUN, generator, wine_path(folder)] + more, stdout=subprocess.DEVNULL)
    else:
        subprocess.check_call([generator, folder] + more, stdout=subprocess.DEVNULL)


def wine_prefix():
    """The prefix the runner uses."""
    return subprocess.check_output([WINE_RUN, "--prefix"], universal_newlines=True).strip()


def wine_server_pid():
    """The process id of the wine server of that prefix, or None."""
    want = ("WINEPREFIX=" + wine_prefix()).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                program = os.path.basename(f.read().split(b"\0")[0])
            if not program.startswith(b"wineserver"):
                continue
            with open("/proc/%s/environ" % name, "rb") as f:
                if want in f.read().split(b"\0"):
                    return int(name)
        except OSError:
            continue
    return None


class Run:
    """KlyStartup on a configuration of the test's own, in a folder of its
    own; the plug-ins are found in the folder of the start program, which is
    the working directory. A Windows build's KlyStartup.exe runs under wine
    (WINE_RUN); proc is then the wine process of the program."""

    def __init__(self, bin_dir, lines, args=(), tracer=None, files=None, cleanups=None):
        """cleanups: a test's addCleanup or a class's addClassCleanup, with
        which stop is registered before the program starts, so a failed
        start, a failed assert or an error in the test still ends the
        program and removes its folder."""
        bin_dir = os.path.abspath(bin_dir)
        self.bin_dir = bin_dir
        self.proc = None
        self.log = None
        self.folder = tempfile.mkdtemp(prefix="kly-service-")
        if cleanups is not None:
            cleanups(self.stop)
        if files:
            for name in os.listdir(files):
                src = os.path.join(files, name)
                dst = os.path.join(self.folder, name)
                if os.path.isdir(src):
                    shutil.copytree(src, dst)
                else:
                    shutil.copy(src, dst)
        with open(os.path.join(self.folder, "klyStartup.cfg"), "w") as f:
            f.write(CONFIG_MARKER + "\n")
            for line in lines:
                f.write(line + "\n")
        tracer_lines = tracer if tracer is not None else [
            "DefaultTraceMask = 7",
            "KLY_ServiceMapper = 15",
            "KLY_RunManager = 7",
        ]
        with open(os.path.join(self.folder, "KlyTracer.conf"), "w") as f:
            f.write("\n".join(tracer_lines + ["TracerPlugin = KlyStderrOutput"]) + "\n")
        self.log_path = os.path.join(self.folder, "stderr.txt")
        self.log = open(self.log_path, "wb")
        if is_windows_build(bin_dir):
            command = [WINE_RUN, os.path.join(bin_dir, "KlyStartup.exe")] + list(args) + [wine_path(self.folder)]
        else:
            command = [os.path.join(bin_dir, "KlyStartup")] + list(args) + [self.folder]
        self.proc = subprocess.Popen(command, cwd=bin_dir, stdout=self.log, stderr=subprocess.STDOUT)

    def handle_count(self):
        """The open descriptors of the run: the process's own on Linux. A
        Windows program's sockets and other handles are kept by the wine
        server of its prefix, not by its own process, so under wine the
        server's descriptors are counted (a flat count needs a prefix that
        no other test uses meanwhile)."""
        pid = self.proc.pid
        if is_windows_build(self.bin_dir):
            pid = wine_server_pid()
            assert pid is not None, "no wine server for %s" % wine_prefix()
        return len(os.listdir("/proc/%d/fd" % pid))

    def text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_text(self, needle, timeout=20.0):
        """Waits until the needle is in the output. Only what was written
        since the last look is read (with the needle's length before it), so
        a run that traces a lot does not make each look longer."""
        want = needle.encode("utf-8")
        end = time.time() + timeout * WAIT_SCALE
        self.log.flush()
        with open(self.log_path, "rb") as f:
            seen = b""
            while True:
                chunk = f.read()
                if chunk:
                    seen = seen[-len(want):] + chunk
                    if want in seen:
                        return True
                    continue
                if self.proc.poll() is not None:
                    chunk = f.read()
                    return want in seen[-len(want):] + chunk
                if time.time() >= end:
                    return False
                time.sleep(0.05)

    def wait_port(self, port, timeout=None):
        """Waits until the service port takes connections (a probe that
        connects and closes at once, which the mapper drops); by default up
        to the start deadline of the build (START_S, WINE_START_S)."""
        if timeout is None:
            timeout = WINE_START_S if is_windows_build(self.bin_dir) else START_S
        end = time.time() + timeout * WAIT_SCALE
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                if self.proc.poll() is not None:
                    return False
                time.sleep(0.05)
        return False

    def exited_within(self, timeout):
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        """Ends the program (when it runs) and removes its folder; a second
        call does nothing more."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.log is not None:
            self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def service_lines(port, address=None, extra=()):
    lines = ['INIT LOAD FW_PATH "KlyService"']
    if address is None:
        lines.append("STARTUP 0 MESSAGE 305 UINT16 %d" % port)
    else:
        lines.append('STARTUP 0 MESSAGE 305 UINT16 %d STRBUF "%s"' % (port, address))
    lines.extend(extra)
    return lines


# --------------------------------------------------------------- report stream

REPORT_GREETING = b"\x00\x02\x00\x00"


class ReportReader:
    """Reads records of the report stream: ("report", code, sender,
    location, number, text, model reference), ("signal", code) or ("end",)."""

    def __init__(self, sock):
        self.sock = sock
        self.raw = b""

    def _read(self, n, timeout):
        data = read_exact(self.sock, n, timeout)
        self.raw += data
        if len(data) != n:
            raise EOFError("stream ended")
        return data

    def _text(self, timeout):
        out = b""
        while True:
            c = self._read(1, timeout)
            if c == b"\x00":
                return out.decode("utf-8")
            out += c

    def greeting(self, timeout=10.0):
        return self._read(4, timeout)

    def record(self, timeout=10.0):
        start = len(self.raw)
        code = self._read(1, timeout)[0]
        if code == 0:
            return ("end",), self.raw[start:]
        if code == 6:
            return ("signal", self._read(1, timeout)[0]), self.raw[start:]
        if code in (3, 4, 5):
            sender = self._text(timeout)
            location = self._text(timeout)
            number = struct.unpack(">I", self._read(4, timeout))[0]
            text = self._text(timeout)
            value = struct.unpack(">Q", self._read(8, timeout))[0]
            return ("report", code, sender, location, number, text, value), self.raw[start:]
        raise ValueError("unknown record code %d" % code)


def report_record_bytes(code, sender, location, number, text, value):
    """The bytes of one record of type 3, 4 or 5."""
    return (bytes([code]) + sender.encode() + b"\x00" + location.encode() + b"\x00" +
            struct.pack(">I", number) + text.encode() + b"\x00" + struct.pack(">Q", value))


# -------------------------------------------------------- remote frame buffer

VIEWER_GREETING = b"\x07\x00\x00\x00"


def read_frame(sock, timeout=10.0):
    """One frame message: a dict with the header fields and the pixels, or
    None when the stream ended."""
    head = read_exact(sock, 23, timeout)
    if len(head) != 23:
        return None
    (kind, key1, key2, fmt, x, y, w, h, final, n) = struct.unpack(">BIIBHHHHBI", head)
    pixels = read_exact(sock, n, timeout)
    if len(pixels) != n:
        return None
    lists = read_exact(sock, 10, timeout)
    if len(lists) != 10:
        return None
    m1, l1, m2, l2 = struct.unpack(">BIBI", lists)
    return {"type": kind, "key": key1, "key2": key2, "format": fmt, "x": x, "y": y,
            "width": w, "height": h, "final": final, "length": n, "pixels": pixels,
            "lists": (m1, l1, m2, l2)}
